// The taskbar display's owner on the offscreen platform, fed by a panel source the tests
// drive: when the display is made, where it goes, how it follows the panel.
#include "GUI.Taskbar.h"

#include "GUI.Desktop.h"
#include "GUI.Main.h"

#include "Support/QtPrinters.h"
#include "Support/TempFolder.h"
#include "TaskbarMouse.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <ostream>

// Lets gtest print a QRect as "x,y wxh" in failure messages; it is kept outside the anonymous
// namespace so gtest's lookup for QRect finds it.
inline void PrintTo(const QRect& R, std::ostream* Stream) {
  *Stream << R.x() << "," << R.y() << " " << R.width() << "x" << R.height();
}

namespace {

// The screen is 1280×800. The bottom panel leaves a 40-pixel strip below the work area, and the
// left one leaves a 48-pixel strip beside it.
const QRect Screen(0, 0, 1280, 800);
const QRect BottomPanel(0, 0, 1280, 760);
const QRect LeftPanel(48, 0, 1232, 800);

// A panel source whose work area the test sets. SetWorkArea emits Changed, and the tests read
// geometry right after, so the element reacts during that emit.
class TFedPanelSource final : public TPanelSource {
public:
  QScreen* Screen() const override { return QGuiApplication::primaryScreen(); }
  QRect ScreenGeometry() const override { return ::Screen; }
  QRect WorkArea() const override { return FWorkArea; }
  // Set by SetWorkArea's second argument; the strut test passes false to get an empty strut.
  bool StripReservable() const override { return FReservable; }
  void SetWorkArea(const QRect& Value, bool Reservable = true) {
    FWorkArea = Value;
    FReservable = Reservable;
    emit Changed();
  }

private:
  QRect FWorkArea = BottomPanel;
  bool FReservable = true;
};

// The displays on the screen (a display that went is hidden at once, deleted later).
int ShownDisplays() {
  int count = 0;
  for (QWidget* window : QApplication::topLevelWidgets())
    count += qobject_cast<TfmTaskbar*>(window) != nullptr && window->isVisible() ? 1 : 0;
  return count;
}

class TaskbarElementTest : public testing::Test {
protected:
  // Flushes deferred deletions, so displays freed with deleteLater are gone before the next test
  // counts them.
  ~TaskbarElementTest() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // Writes the [Deskband] section the element reads, creating the folder first.
  void Store(const QByteArray& Deskband) {
    std::filesystem::create_directories(Folder.Path() / "Orvindel");
    QFile file(SettingsPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Deskband]\n" + Deskband);
  }
  // Source keeps a raw pointer to the panel source whose ownership moves into the element; it is
  // valid only while that element lives.
  std::unique_ptr<TTaskbarElement> MakeElement() {
    auto source = std::make_unique<TFedPanelSource>();
    Source = source.get();
    return std::make_unique<TTaskbarElement>(std::move(source), SettingsPath);
  }
  // Runs the queued creation.
  static void Settle() { QCoreApplication::processEvents(); }

  qvtest::TempFolder Folder;
  QString SettingsPath = QString::fromStdString((Folder.Path() / "Orvindel" / "Quorvane.ini").string());
  QMenu Menu;
  TFedPanelSource* Source = nullptr;
};

TEST_F(TaskbarElementTest, NothingExistsBeforeTheQueuedCreationAndAFreedElementMakesNone) {
  {
    auto element = MakeElement();
    element->Step(100, 200);
    element->Load(TFlowInfo::CreateLarge(), TFlowInfo::CreateLarge());
    element->SetTransparent(false);
    element->Update();
    // Before the queued creation runs, every call finds no display: nothing is drawn or saved, and
    // the getters give false and a default font.
    EXPECT_FALSE(element->DisplayExists());
    EXPECT_FALSE(element->GetTransparent());
    EXPECT_EQ(element->GetFont(), TTaskbarFont());
    EXPECT_FALSE(QFile::exists(SettingsPath)) << "nothing saved without a display";
  }
  Settle();
  EXPECT_EQ(ShownDisplays(), 0) << "the creation went with the element";

  auto element = MakeElement();
  Settle();
  ASSERT_TRUE(element->DisplayExists());
  EXPECT_TRUE(element->GetTransparent());
  EXPECT_EQ(element->GetFont().Size, 9);
  EXPECT_EQ(ShownDisplays(), 1);
}

TEST_F(TaskbarElementTest, DisplayFollowsThePanelAcrossEdgesAndItsAbsence) {
  Store("Width=150\nHeight=90\n");
  auto element = MakeElement();
  Settle();
  TfmTaskbar* display = element->Display();
  ASSERT_NE(display, nullptr);
  EXPECT_FALSE(display->Vertical());
  // The right edge is at 1278, two pixels short of the screen; the maximum width of 1276 leaves
  // two pixels at each end.
  EXPECT_EQ(display->geometry(), QRect(1128, 722, 150, 36));
  EXPECT_EQ(display->maximumWidth(), 1276);

  // A thicker bottom panel: the same display, placed anew.
  Source->SetWorkArea(QRect(0, 0, 1280, 750));
  EXPECT_EQ(element->Display(), display);
  // The height follows the strip, four pixels less: a 40-pixel strip gives 36 and a 50-pixel one
  // gives 46.
  EXPECT_EQ(display->geometry(), QRect(1128, 702, 150, 46));

  // Moved to the left: a vertical display with the stored height.
  Source->SetWorkArea(LeftPanel);
  ASSERT_NE(element->Display(), nullptr);
  EXPECT_TRUE(element->Display()->Vertical());
  // Vertical: the 48-wide strip gives width 44, and the stored height of 90 ends at y 798, two
  // above the screen's bottom.
  EXPECT_EQ(element->Display()->geometry(), QRect(50, 708, 44, 90));
  EXPECT_EQ(ShownDisplays(), 1);

  // Gone (auto-hidden, say), then back.
  Source->SetWorkArea(Screen);
  // A work area as large as the screen means there is no panel, so the display is taken away.
  EXPECT_FALSE(element->DisplayExists());
  EXPECT_EQ(ShownDisplays(), 0);
  element->Step(1, 2); // ignored
  Source->SetWorkArea(BottomPanel);
  ASSERT_TRUE(element->DisplayExists());
  EXPECT_EQ(element->Display()->geometry(), QRect(1128, 722, 150, 36));
  EXPECT_EQ(ShownDisplays(), 1);
}

TEST_F(TaskbarElementTest, UserResizeBecomesTheUserWidthWithinThePanel) {
  Store("Width=120\n");
  auto element = MakeElement();
  Settle();
  TfmTaskbar* display = element->Display();
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(display->geometry(), QRect(1158, 722, 120, 36));
  auto drag = [&](int FromX, int ToX) { qvtest::DragWithin(*display, QPoint(FromX, 10), QPoint(ToX, 10)); };
  drag(4, -46);
  // Dragging the left edge 50 pixels left widens 120 to 170 and moves x from 1158 to 1108, keeping
  // the right edge.
  EXPECT_EQ(display->geometry(), QRect(1108, 722, 170, 36));
  // The width stays the user's when the panel changes.
  Source->SetWorkArea(QRect(0, 0, 1280, 750));
  EXPECT_EQ(display->geometry(), QRect(1108, 702, 170, 46));
  // No longer than the panel.
  drag(4, -3000);
  // The width clamps to the maximum of 1276, which puts x at 2.
  EXPECT_EQ(display->geometry(), QRect(2, 702, 1276, 46));
}

TEST_F(TaskbarElementTest, TransparencyAndFontReachTheDisplayAndItsSettings) {
  auto element = MakeElement();
  Settle();
  ASSERT_TRUE(element->DisplayExists());
  element->SetTransparent(false);
  const TTaskbarFont font{"DejaVu Serif", 11, TTaskbarFont::Bold};
  element->SetFont(font);
  EXPECT_FALSE(element->GetTransparent());
  EXPECT_EQ(element->GetFont(), font);
  QFile file(SettingsPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Setting transparency or the font rewrites the file with all keys in this order, the current
  // width included.
  EXPECT_EQ(QString::fromUtf8(file.readAll()),
            QStringLiteral("[Deskband]\nTransparent=0\nFontName=DejaVu Serif\nFontSize=11\nFontStyle=1\nWidth=%1\n")
                .arg(element->Display()->width()));
}

TEST_F(TaskbarElementTest, TrayMenuReachesEveryDisplayMade) {
  auto element = MakeElement();
  element->SetPopupMenu(&Menu);
  Menu.addAction("Exit");
  Settle();
  // Moving to the left panel makes the display vertical; the menu must pop on either orientation.
  for (const QRect& workArea : {BottomPanel, LeftPanel}) {
    Source->SetWorkArea(workArea);
    TfmTaskbar* display = element->Display();
    ASSERT_NE(display, nullptr);
    const QPoint inside(display->width() - 5, display->height() - 5);
    QContextMenuEvent event(QContextMenuEvent::Mouse, inside, display->mapToGlobal(inside));
    QApplication::sendEvent(display, &event);
    EXPECT_TRUE(Menu.isVisible()) << (display->Vertical() ? "vertical" : "horizontal");
    Menu.hide();
  }
}

TEST_F(TaskbarElementTest, MainWindowSwitchMakesAndFreesTheDisplay) {
  TdmMain dataModule;
  TMainWindowParts parts;
  parts.SettingsPath = SettingsPath;
  // The window makes its taskbar display through this hook, so the fake panel source is used.
  parts.CreateTaskbarDisplay = [this]() -> std::unique_ptr<ITaskbarDisplay> { return MakeElement(); };
  TfmQuorvane window(dataModule, std::move(parts));
  // Stopped so that no timer tick runs during the test.
  window.MainTimer().stop();
  ASSERT_TRUE(window.acTaskbar().isChecked()) << "on by default";
  Settle();
  EXPECT_EQ(ShownDisplays(), 1);
  window.acTaskbar().trigger();
  // Switching off takes effect at once; switching on again waits for the queued creation, hence
  // the Settle call.
  EXPECT_EQ(ShownDisplays(), 0);
  window.acTaskbar().trigger();
  Settle();
  EXPECT_EQ(ShownDisplays(), 1);
}

} // namespace

TEST_F(TaskbarElementTest, ElementFreedInsideTheDisplaysErrorBoxLeavesTheDisplayUntilItsHandlerReturns) {
  auto element = MakeElement();
  Settle();
  ASSERT_TRUE(element->DisplayExists());
  QPointer<TfmTaskbar> display = element->Display();
  // The settings folder becomes a file: saving after a drag fails with an error box.
  std::filesystem::remove_all(Folder.Path() / "Orvindel");
  // A file placed where the settings folder was makes the save after a drag fail.
  std::ofstream(Folder.Path() / "Orvindel") << "not a folder";
  bool aliveInBox = false;
  TDialogMessage::SetHandler([&](TMessageKind, const QString&, const QString&) {
    // The operator turns the display off from the tray while the box is open.
    element.reset();
    // Records whether the display still exists right after the element is freed inside the
    // handler.
    aliveInBox = !display.isNull();
    return true;
  });
  qvtest::DragWithin(*display, QPoint(4, 10), QPoint(-20, 10));
  TDialogMessage::SetHandler({});
  EXPECT_TRUE(aliveInBox) << "freed inside its own handler";
  ASSERT_FALSE(display.isNull()) << "still there when its handler returns";
  // Hidden at once and deleted later, when deferred deletions are flushed.
  EXPECT_FALSE(display->isVisible());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(display.isNull()) << "freed once the event loop gets there";
}

TEST_F(TaskbarElementTest, DisplayReservesItsStripOnlyBesideAPanelOfItsOwnStrut) {
  Store("Width=120\n");
  auto element = MakeElement();
  Settle();
  TfmTaskbar* display = element->Display();
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(display->geometry(), QRect(1158, 722, 120, 36));
  ASSERT_TRUE(element->Strut().has_value());
  // 78 is 800 − 722, the distance from the display's top to the screen's bottom; 1158 and 1277 are
  // its first and last x.
  EXPECT_EQ(*element->Strut(), (TStrut{0, 0, 0, 78, 0, 0, 0, 0, 0, 0, 1158, 1277}));
  // A panel known only from the window manager's work area: a strip would come back in it.
  Source->SetWorkArea(QRect(0, 0, 1280, 750), false);
  EXPECT_EQ(display->geometry(), QRect(1158, 702, 120, 46));
  // Not reservable: the strut is still present but empty.
  EXPECT_EQ(*element->Strut(), TStrut{});
  Source->SetWorkArea(BottomPanel);
  // Back beside a reservable panel, the strut returns.
  EXPECT_EQ(*element->Strut(), (TStrut{0, 0, 0, 78, 0, 0, 0, 0, 0, 0, 1158, 1277}));
}
