/*
 * Tests the floating graph window. It is built with a fake global hotkey that counts installs,
 * refuses chosen chords and fires presses on demand, and with a settings file in a temporary
 * folder. The fixture writes the [Graph] section before the window is made and reads it back from
 * disk to see what the window saved and when. The tests cover the defaults, applying and saving
 * stored values, the hotkey dialog, toggling by hotkey, missing hotkey support, an unreadable
 * file, the view switch, the delayed saving of the window's place, the transparency slider,
 * settings copied from the main chart and the rate bar. The process view's painting is tested on
 * its own.
 */
#include "GUI.FloatingGraph.h"

#include "GUI.FloatingGraph.Hotkey.h"
#include "GUI.FloatingGraph.SliderScale.h"
#include "GUI.Frame.ModalCtl.Wide.h"
#include "HotkeyKeys.h"

#include "RecordedMessages.h"
#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <set>

namespace {

constexpr uint16_t CtrlAltK = HotkeyCtrl | HotkeyAlt | 0x4B;
constexpr uint16_t CtrlAltG = HotkeyCtrl | HotkeyAlt | 0x47;

// The desktop's hotkeys as a test drives them: chords it refuses, the one held, presses.
class TFakeHotkey final : public TGlobalHotkey {
public:
  // IsAvailable returns this value. Refused lists the chords whose Install throws, Held is the
  // chord currently grabbed (0 when none), and Installs counts every Install call.
  bool Available = true;
  std::set<uint16_t> Refused;
  uint16_t Held = 0;
  int Installs = 0;

  bool IsAvailable() const override { return Available; }
  void Install(uint16_t Hotkey) override {
    ++Installs;
    // Cleared before the check, so a refused chord leaves nothing held, as after Remove.
    Held = 0;
    if (Refused.count(Hotkey) != 0)
      throw EHotkeyError("The hotkey " + HotkeyText(Hotkey).toStdString() + " cannot be registered: system error 10",
                         10);
    Held = Hotkey;
  }
  void Remove() override { Held = 0; }
  // Fires Pressed as the desktop would when the held chord is pressed.
  void Press() const { Pressed(); }
};

// The fixture owns the temporary folder and the options to copy into the fake hotkey; Hotkey
// points to the fake that the window owns.
class FloatingGraphTest : public testing::Test {
protected:
  QString SettingsPath() const { return QString::fromStdString((Folder.Path() / "Quorvane.ini").string()); }

  // Writes the whole file before MakeWindow so that the new window reads it.
  void Store(const QByteArray& Text) {
    TSettingsStore store(SettingsPath());
    store.Ini() = TIniFile::Parse(Text);
    store.Save();
  }
  // Opens the file again on each call, so it shows what the window has saved so far.
  QList<TIniEntry> StoredGraph() const { return TSettingsStore(SettingsPath()).Ini().ReadSectionValues(u"Graph"); }
  QString Stored(const QString& Name) const {
    // "(none)" marks a key that is not stored at all.
    return TSettingsStore(SettingsPath()).Ini().ReadString(u"Graph", Name, QStringLiteral("(none)"));
  }

  std::unique_ptr<TfmFloatingGraph> MakeWindow() {
    auto hotkey = std::make_unique<TFakeHotkey>();
    // HotkeyAvailable and Refused are copied when the window is made, so tests must set them
    // before calling MakeWindow.
    hotkey->Available = HotkeyAvailable;
    hotkey->Refused = Refused;
    Hotkey = hotkey.get();
    TFloatingGraphParts parts;
    parts.SettingsPath = SettingsPath();
    parts.Hotkey = std::move(hotkey);
    return std::make_unique<TfmFloatingGraph>(std::move(parts));
  }

  qvtest::TempFolder Folder;
  bool HotkeyAvailable = true;
  std::set<uint16_t> Refused;
  TFakeHotkey* Hotkey = nullptr;
};

// Answers the next modal dialog with Answer once the event loop shows it.
void AnswerHotkeyDialog(const std::function<void(TfmGlobalHotkey&)>& Answer) {
  // Runs once the triggered action's modal loop has shown the dialog.
  QTimer::singleShot(0, [Answer] {
    auto* dialog = dynamic_cast<TfmGlobalHotkey*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    Answer(*dialog);
  });
}

TEST_F(FloatingGraphTest, NoSectionGivesTheDefaultWindow) {
  const auto window = MakeWindow();
  const QRect workArea = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window->size(), QSize(500, 200));
  // Centred in the work area: half the work area minus half the 500 by 200 size, hence the 250 and
  // 100.
  EXPECT_EQ(window->pos(),
            QPoint(workArea.left() + workArea.width() / 2 - 250, workArea.top() + workArea.height() / 2 - 100));
  EXPECT_EQ(window->windowTitle(), "Quorvane");
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::Tool));
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->Histogram().isHidden());
  EXPECT_TRUE(window->ProcessView().isHidden());
  EXPECT_DOUBLE_EQ(window->windowOpacity(), 1.0);
  EXPECT_EQ(window->Hotkey(), 0);
  EXPECT_EQ(Hotkey->Installs, 0);
  EXPECT_FALSE(window->AutoOpen());
  EXPECT_EQ(window->StateSwitch().Items(), (QStringList{"Graph", "Applications"}));
  EXPECT_EQ(window->StateSwitch().width(), 200);
  EXPECT_TRUE(StoredGraph().isEmpty()); // made, not saved
}

TEST_F(FloatingGraphTest, StoredSettingsAreAppliedAndSavedBackInOrder) {
  Store("[Graph]\nHeight=150\nWidth=300\nLeft=20\nTop=10\nHotkey=" + QByteArray::number(CtrlAltK) +
        "\nTransparency=100\nProcessMode=1\nStayOnTop=1\nAutoOpen=1\n");
  const auto window = MakeWindow();
  EXPECT_EQ(window->geometry().size(), QSize(300, 150));
  EXPECT_EQ(window->pos(), QPoint(20, 10));
  EXPECT_TRUE(window->AutoOpen());
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(window->Histogram().isHidden());
  EXPECT_FALSE(window->ProcessView().isHidden());
  EXPECT_EQ(window->StateSwitch().ItemIndex(), 1);
  // The opacity is Transparency over 255, here 100/255.
  EXPECT_DOUBLE_EQ(window->windowOpacity(), 100 / 255.0);
  EXPECT_EQ(Hotkey->Held, CtrlAltK);

  // The save writes every key in this fixed order, starting with AutoOpen, whatever order the file
  // had.
  window->acAutoOpen().trigger(); // unchecks and saves
  const QList<TIniEntry> expected = {{"AutoOpen", "0"},
                                     {"StayOnTop", "1"},
                                     {"ProcessMode", "1"},
                                     {"Transparency", "100"},
                                     {"Hotkey", QString::number(CtrlAltK)},
                                     {"Top", "10"},
                                     {"Left", "20"},
                                     {"Width", "300"},
                                     {"Height", "150"}};
  EXPECT_EQ(StoredGraph(), expected);
}

TEST_F(FloatingGraphTest, ARefusedHotkeyAtCreationKeepsTheStoredViewAndValue) {
  Store("[Graph]\nHotkey=" + QByteArray::number(CtrlAltK) + "\nTransparency=120\nProcessMode=1\nStayOnTop=1\n");
  Refused = {CtrlAltK};
  const TRecordedMessages messages;
  const auto window = MakeWindow();
  // The refusal is reported later, from the event loop, and processEvents delivers it.
  EXPECT_TRUE(messages.Texts().isEmpty()); // not from inside the constructor
  QCoreApplication::processEvents();

  ASSERT_EQ(messages.Texts().size(), 1);
  EXPECT_TRUE(messages.Texts()[0].contains("Ctrl+Alt+K")) << messages.Texts()[0].toStdString();
  EXPECT_TRUE(messages.Texts()[0].contains("10"));
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_FALSE(window->ProcessView().isHidden());
  EXPECT_DOUBLE_EQ(window->windowOpacity(), 120 / 255.0);
  // The window keeps the stored chord although nothing is held, so the next save writes it back
  // unchanged.
  EXPECT_EQ(window->Hotkey(), CtrlAltK);
  EXPECT_EQ(Hotkey->Held, 0);
  window->acStayOnTop().trigger();
  EXPECT_EQ(Stored("Hotkey"), QString::number(CtrlAltK));
}

TEST_F(FloatingGraphTest, TheHotkeyDialogReplacesTheGrabOnOkOnly) {
  Store("[Graph]\nHotkey=" + QByteArray::number(CtrlAltK) + "\n");
  Refused = {HotkeyAlt | 0x52}; // Alt+R
  const TRecordedMessages messages;
  const auto window = MakeWindow();
  ASSERT_EQ(Hotkey->Held, CtrlAltK);

  // Cancel: nothing changes.
  AnswerHotkeyDialog([](TfmGlobalHotkey& Dialog) {
    EXPECT_EQ(Dialog.hkHotkey()->Hotkey(), CtrlAltK);
    // The dialog opens with the current chord and focus on the hotkey field.
    EXPECT_EQ(Dialog.focusWidget(), Dialog.hkHotkey());
    Dialog.hkHotkey()->SetHotkey(CtrlAltG);
    Dialog.reject();
  });
  window->acGlobalHotkey().trigger();
  EXPECT_EQ(window->Hotkey(), CtrlAltK);
  EXPECT_EQ(Hotkey->Held, CtrlAltK);

  // OK: the new chord is held and saved.
  AnswerHotkeyDialog([](TfmGlobalHotkey& Dialog) {
    Dialog.hkHotkey()->SetHotkey(CtrlAltG);
    Dialog.fmModalCtlWide()->btnOK()->click();
  });
  window->acGlobalHotkey().trigger();
  EXPECT_EQ(window->Hotkey(), CtrlAltG);
  EXPECT_EQ(Hotkey->Held, CtrlAltG);
  EXPECT_EQ(Stored("Hotkey"), QString::number(CtrlAltG));

  // Refused: the new value is held by the window, the error shown, nothing saved.
  AnswerHotkeyDialog([](TfmGlobalHotkey& Dialog) {
    QTest::keyClick(Dialog.hkHotkey(), Qt::Key_R); // a lone key gets Alt
    Dialog.fmModalCtlWide()->btnOK()->click();
  });
  window->acGlobalHotkey().trigger();
  EXPECT_EQ(window->Hotkey(), HotkeyAlt | 0x52);
  // A refused chord becomes the window's value and one message is shown, but the file keeps the
  // last chord that was accepted.
  EXPECT_EQ(Hotkey->Held, 0);
  EXPECT_EQ(messages.Texts().size(), 1);
  EXPECT_EQ(Stored("Hotkey"), QString::number(CtrlAltG));
  EXPECT_TRUE(messages.Texts().value(0).contains("Alt+R"));
}

TEST_F(FloatingGraphTest, PressesToggleTheWindow) {
  const auto window = MakeWindow();
  Hotkey->Press();
  // Each press toggles visibility: shown, hidden, shown.
  EXPECT_TRUE(window->isVisible());
  Hotkey->Press();
  EXPECT_FALSE(window->isVisible());
  Hotkey->Press();
  EXPECT_TRUE(window->isVisible());
}

TEST_F(FloatingGraphTest, WithoutHotkeysTheActionIsDisabledAndTheValueKept) {
  Store("[Graph]\nHotkey=70000\n");
  HotkeyAvailable = false;
  const TRecordedMessages messages;
  const auto window = MakeWindow();
  QCoreApplication::processEvents();
  EXPECT_FALSE(window->acGlobalHotkey().isEnabled());
  // Without hotkey support nothing is installed, and the stored value is written back as it was
  // read.
  EXPECT_EQ(Hotkey->Installs, 0);
  window->acStayOnTop().trigger();
  EXPECT_EQ(Stored("Hotkey"), "70000");
  EXPECT_TRUE(messages.Texts().isEmpty());
  // The real factory is also checked on the offscreen platform the tests run on.
  EXPECT_FALSE(CreateGlobalHotkey()->IsAvailable()) << "the offscreen platform has no system-wide hotkeys";
}

TEST_F(FloatingGraphTest, AnUnreadableSettingsFileGivesTheDefaultsAndIsLeftAlone) {
  // A folder in place of the file makes loading fail: one message, and the defaults apply.
  std::filesystem::create_directory(SettingsPath().toStdString()); // no file can be read there
  const TRecordedMessages messages;
  const auto window = MakeWindow();
  QCoreApplication::processEvents();
  EXPECT_EQ(messages.Texts().size(), 1);
  EXPECT_EQ(window->size(), QSize(500, 200));

  // The save then fails as well and shows a second message; the folder stays where it was.
  window->acStayOnTop().trigger(); // its save fails and says so
  EXPECT_EQ(messages.Texts().size(), 2);
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(std::filesystem::is_directory(SettingsPath().toStdString()));
}

TEST_F(FloatingGraphTest, StayOnTopKeepsAShownWindowShown) {
  const auto window = MakeWindow();
  window->show();
  // Changing a window's flags in Qt hides it, so the test checks that the window is still visible
  // after each change of StayOnTop.
  for (const bool onTop : {true, false}) {
    window->acStayOnTop().trigger();
    EXPECT_EQ(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint), onTop);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(Stored("StayOnTop"), onTop ? "1" : "0");
  }
}

TEST_F(FloatingGraphTest, TheSwitchChangesTheViewOnTheOtherItemAndTabToggles) {
  const auto window = MakeWindow();
  window->show();
  TStateSwitch& viewSwitch = window->StateSwitch();
  // grab paints the switch, which fills Rects with the cells the clicks aim at.
  viewSwitch.grab(); // paints: the cells are those of the last paint
  ASSERT_EQ(viewSwitch.Rects().size(), 2u);

  // Clicking the item that is already current changes nothing and saves nothing.
  QTest::mouseClick(&viewSwitch, Qt::LeftButton, {}, viewSwitch.Rects()[0].center());
  EXPECT_FALSE(window->acProcessMode().isChecked());
  EXPECT_TRUE(StoredGraph().isEmpty());

  QTest::mouseClick(&viewSwitch, Qt::LeftButton, {}, viewSwitch.Rects()[1].center());
  EXPECT_EQ(viewSwitch.ItemIndex(), 1);
  EXPECT_TRUE(window->acProcessMode().isChecked());
  EXPECT_TRUE(window->Histogram().isHidden());
  EXPECT_FALSE(window->ProcessView().isHidden());
  EXPECT_EQ(Stored("ProcessMode"), "1");

  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // Tab in the active window switches to the other item and saves it.
  QTest::keyClick(window.get(), Qt::Key_Tab);
  EXPECT_EQ(viewSwitch.ItemIndex(), 0);
  EXPECT_FALSE(window->ProcessView().isVisible());
  EXPECT_EQ(Stored("ProcessMode"), "0");

  // Indexes outside 0..1 throw "Invalid item index" and leave the current item unchanged.
  EXPECT_THROW(
      {
        try {
          viewSwitch.SetItemIndex(2);
        } catch (const Exception& Error) {
          EXPECT_EQ(Error.Message(), "Invalid item index");
          throw;
        }
      },
      Exception);
  EXPECT_THROW(viewSwitch.SetItemIndex(-1), Exception);
  EXPECT_EQ(viewSwitch.ItemIndex(), 0);
}

TEST_F(FloatingGraphTest, APlaceIsSavedOnceItSettles) {
  Store("[Graph]\nLeft=40\nTop=30\nWidth=320\nHeight=160\n");
  const auto window = MakeWindow();
  window->show();
  // Showing at the stored place saves nothing; the 700 ms wait leaves time for any save to happen.
  QTest::qWait(700);
  EXPECT_TRUE(StoredGraph().size() == 4) << "showing at the stored place saves nothing";

  window->move(60, 50);
  window->resize(330, 170);
  QTest::qWait(100);
  // 100 ms after the move the old place is still stored; after 600 ms more the new one is, and the
  // save writes all nine keys.
  EXPECT_EQ(Stored("Left"), "40"); // still moving
  QTest::qWait(600);
  EXPECT_EQ(Stored("Left"), "60");
  EXPECT_EQ(Stored("Top"), "50");
  EXPECT_EQ(Stored("Width"), "330");
  EXPECT_EQ(Stored("Height"), "170");
  EXPECT_EQ(StoredGraph().size(), 9);
}

TEST_F(FloatingGraphTest, TheSliderSetsTheAlphaAndSavesOnRelease) {
  const auto window = MakeWindow();
  window->show();
  TSimpleSlider& slider = window->Transparency();
  const QRect track = SliderTrack(slider.size());
  ASSERT_GT(track.width(), 0);
  struct TCase {
    QPoint Point;
    int Pos;
  };
  // Left of the track clamps to 50 and right of it to 255. The middle maps the 205 steps across
  // the track: at width 200, 205/200×100 = 102.5, which rounds half-even to 102, so the position
  // is 152.
  const TCase cases[] = {
      {{track.left() - 1, track.center().y()}, 50},
      {{track.right() + 1, track.center().y()}, 255},
      {{track.left(), track.center().y()}, 50},
      {{track.left() + track.width() / 2, track.center().y()},
       50 + RoundHalfEven(205.0 / track.width() * (track.width() / 2))},
  };
  for (const TCase& test : cases) {
    const QString before = Stored("Transparency");
    QTest::mousePress(&slider, Qt::LeftButton, {}, test.Point);
    EXPECT_EQ(slider.Pos(), test.Pos);
    EXPECT_EQ(Stored("Transparency"), before);
    EXPECT_DOUBLE_EQ(window->windowOpacity(), test.Pos / 255.0);
    // Moving above the track keeps the position, and nothing is saved until the button is
    // released.
    QTest::mouseMove(&slider, QPoint(test.Point.x(), -5)); // above the track: stays
    EXPECT_EQ(slider.Pos(), test.Pos);
    EXPECT_EQ(Stored("Transparency"), before);
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(test.Point.x(), -5));
    EXPECT_EQ(Stored("Transparency"), QString::number(test.Pos));
  }
}

TEST_F(FloatingGraphTest, GraphSettingsComeFromTheMainChart) {
  const auto window = MakeWindow();
  // Asking for the settings without a main chart fails an assertion.
  EXPECT_THROW(window->GetGraphSettings(), EAssertionFailed);

  THistogram mainChart;
  mainChart.SetLineType(2);
  mainChart.SetRecvColor(0x112233);
  mainChart.SetSendColor(0x445566);
  mainChart.SetBackColor(0x778899);
  mainChart.SetTextColor(0xAABBCC);
  mainChart.SetTickColor(0x010203);
  mainChart.SetMultiplier(1000);
  mainChart.SetLogarithmic(true);
  mainChart.SetTitle("Main");
  window->SetOnGetBottomChart([&mainChart] { return &mainChart; });
  window->GetGraphSettings();

  const THistogram& graph = window->Histogram();
  EXPECT_EQ(graph.LineType(), 2);
  EXPECT_EQ(graph.RecvColor(), 0x112233);
  EXPECT_EQ(graph.SendColor(), 0x445566);
  EXPECT_EQ(graph.BackColor(), 0x778899);
  EXPECT_EQ(graph.TextColor(), 0xAABBCC);
  EXPECT_EQ(graph.Multiplier(), 1000);
  EXPECT_TRUE(graph.Logarithmic());
  // Line type, colours, multiplier and log scale are copied; the tick colour and the title are
  // not. The scroll time is hidden and the time axis shown.
  EXPECT_NE(graph.TickColor(), 0x010203);
  EXPECT_TRUE(graph.Title().isEmpty());
  EXPECT_FALSE(graph.ShowScrollTime());
  EXPECT_TRUE(graph.ShowTimeAxis);
}

TEST_F(FloatingGraphTest, TheRateBarIsBlankUpTo1024BytesInEitherView) {
  const auto window = MakeWindow();
  struct TCase {
    uint64_t Rate;
    bool Blank;
  };
  const TCase cases[] = {{0, true}, {1024, true}, {1025, false}, {2'000'000, false}};
  for (const bool processMode : {false, true}) {
    window->acProcessMode().setChecked(processMode);
    for (const TCase& test : cases) {
      if (processMode) {
        // The two rows split each direction so that the halves add back to Rate: 1025 becomes 512
        // and 513.
        window->UpdateProcessView(
            {{"a", {}, test.Rate / 2, test.Rate - test.Rate / 2}, {"b", {}, test.Rate - test.Rate / 2, test.Rate / 2}});
      } else {
        // Five equal steps make the five-second mean exactly Rate.
        for (int second = 0; second < 5; ++second) // the rate is the mean of five seconds
          window->Step(test.Rate, test.Rate);
      }
      const std::string name = std::to_string(test.Rate) + (processMode ? " list" : " graph");
      EXPECT_EQ(window->RateView().RecvRate(), test.Rate) << name;
      EXPECT_EQ(window->RateView().SendRate(), test.Rate) << name;
      // 1024 and below leave both texts blank; from 1025 each text begins with its own direction
      // mark.
      EXPECT_EQ(window->RateView().RecvText().isEmpty(), test.Blank) << name;
      EXPECT_EQ(window->RateView().SendText().isEmpty(), test.Blank) << name;
      if (!test.Blank) {
        EXPECT_TRUE(window->RateView().RecvText().startsWith(QChar(0x25BC))) << name;
        EXPECT_TRUE(window->RateView().SendText().startsWith(QChar(0x25B2))) << name;
      }
    }
  }
}

TEST(ProcessViewTest, RowsStopAtTheHeightButTheFirstIsAlwaysDrawn) {
  TProcessView view;
  std::vector<TProcessViewItem>& items = view.ProcessViewList().Items;
  for (int i = 0; i < 10; ++i)
    items.push_back({QStringLiteral("program %1").arg(i), {}, 5000, 6000});
  // Icons of 16 pixels: the first row at 6, then every 22 pixels, while it fits.
  const std::pair<int, int> cases[] = {{10, 1}, {21, 1}, {44, 2}, {49, 2}, {66, 3}, {1000, 10}};
  QImage image;
  for (const auto& [height, rows] : cases) {
    view.PaintTo(image, QSize(300, height));
    EXPECT_EQ(view.RowsDrawn(), rows) << height;
    EXPECT_EQ(image.height(), height);
  }
  // A width of zero draws no rows.
  view.PaintTo(image, QSize(0, 50));
  EXPECT_EQ(view.RowsDrawn(), 0);
}

TEST(ProcessViewTest, AnEmptyListShowsItsText) {
  TProcessView view;
  QImage empty;
  view.PaintTo(empty, QSize(300, 60));
  EXPECT_EQ(view.RowsDrawn(), 0);
  const QRgb background = empty.pixel(0, 0);
  int textPixels = 0;
  for (int x = 0; x < empty.width(); ++x)
    textPixels += empty.pixel(x, 30) != background ? 1 : 0;
  EXPECT_GT(textPixels, 10); // "No active connections" across the middle
}

} // namespace
