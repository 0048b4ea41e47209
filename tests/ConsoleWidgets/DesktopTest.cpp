/*
 * Checks the desktop helpers: colour conversion and shading, fitting a font size to a box, which
 * shell targets may be opened, calls to desktop D-Bus services that never reply, and message and
 * error boxes. Opening is observed rather than performed: TOpenedUrls takes over file: URLs from
 * QDesktopServices. TSilentDesktopBus starts a private dbus-daemon whose service swallows every
 * call, so the code's own timeouts and fallbacks run. Message boxes are either answered by a
 * handler set on TDialogMessage, recorded by TRecordedMessages, or found and closed by a polling
 * timer while they are modal.
 */
#include "GUI.Desktop.h"

#include "Common.Exceptions.h"

#include "GUI.Error.h"

#include "RecordedMessages.h"
#include "Support/ChildProcess.h"
#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

// Takes the addresses QDesktopServices would open.
class TOpenedUrls final : public QObject {
  Q_OBJECT

public:
  // QDesktopServices invokes the slot named "Open" by name for every file: URL while this object
  // lives, so a folder the code opens is recorded instead of launched; the destructor removes the
  // handler so later tests are unaffected.
  TOpenedUrls() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "Open"); }
  ~TOpenedUrls() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  QList<QUrl> Urls;

public slots:
  void Open(const QUrl& Url) { Urls.append(Url); }
};

namespace {

// TColor keeps red in the low byte: 42495 is 0x00A5FF, so red 0xFF, green 0xA5 and blue 0 give
// (255, 165, 0), and (154, 205, 50) packs back to 0x32CD9A, which is 3329434. A high byte of 0xFF
// makes the value a palette lookup, so each of those cases expects the colour set in the palette
// above.
TEST(ColorTest, ColoursConvertAndSystemColoursComeFromThePalette) {
  QPalette palette;
  palette.setColor(QPalette::Active, QPalette::Button, QColor(1, 2, 3));
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(4, 5, 6));
  EXPECT_EQ(ColorToQColor(42495, palette), QColor(255, 165, 0));
  EXPECT_EQ(ColorToQColor(static_cast<TColor>(0xFF00000Fu), palette), QColor(1, 2, 3)); // button face
  EXPECT_EQ(ColorToQColor(static_cast<TColor>(0xFF000011u), palette), QColor(4, 5, 6)); // grey text
  EXPECT_EQ(QColorToColor(QColor(154, 205, 50)), 3329434);
}

// Each channel moves the given percent of the way to white or black and is clamped. For example,
// lightening 0x000064 by 75 takes red from 100 to about 216 (0xD8) and green and blue from 0 to
// about 191 (0xBF).
TEST(ColorTest, LightenAndDarkenStayWithinTheChannelRange) {
  struct TColorCase {
    const char* Name;
    TColor Actual;
    TColor Expected;
  };
  const TColor black = 0;
  const TColor white = 0xFFFFFF;
  const TColorCase cases[] = {
      {"LightenBlackByHalf", LightenColor(black, 50), 0x808080},
      {"DarkenWhiteByHalf", DarkenColor(white, 50), 0x7F7F7F},
      {"LightenByThreeQuarters", LightenColor(0x000064, 75), 0xBFBFD8},
      {"LightenPastWhiteClamps", LightenColor(0x0000C8, 200), 0xFFFFFF},
      {"DarkenPastBlackClamps", DarkenColor(0x646464, 150), 0},
      {"ZeroKeepsTheColour", DarkenColor(0x123456, 0), 0x123456},
  };
  for (const TColorCase& item : cases)
    EXPECT_EQ(item.Actual, item.Expected) << item.Name;
}

// Measures Text at a given point size with the same family FitFontSize is given, so the test can
// check its answer one point either side.
QSize Extent(int PointSize, const QString& Text) {
  QFont font("DejaVu Sans");
  font.setPointSize(PointSize);
  return QFontMetrics(font).size(Qt::TextSingleLine, Text);
}

bool Fits(QSize Extent, QSize Box) { return Extent.width() <= Box.width() && Extent.height() <= Box.height(); }

TEST(FitFontSizeTest, FindsTheLargestSizeThatFits) {
  QFont font("DejaVu Sans");
  font.setPointSize(10);
  const QString text = "12.5 KB/s";
  const QSize atTen = Extent(10, text);
  // An empty extent means no usable font, and every size comparison below would be meaningless.
  ASSERT_FALSE(atTen.isEmpty()) << "no font to measure with (fonts-dejavu-core)";

  // Growing or shrinking, the result fits and one point more does not; a box the text
  // fills exactly keeps the size, and a box nothing fits in gives the smallest size.
  enum class TFit { Grows, Exact, Shrinks, Tiny };
  struct TFitCase {
    const char* Name;
    QSize Box;
    TFit Fit;
  };
  const TFitCase cases[] = {{"Grows", atTen * 3, TFit::Grows},
                            {"Exact", atTen, TFit::Exact},
                            {"Shrinks", atTen / 2, TFit::Shrinks},
                            {"Tiny", {1, 1}, TFit::Tiny}};
  for (const TFitCase& item : cases) {
    const int size = FitFontSize(font, text, item.Box);
    switch (item.Fit) {
    case TFit::Exact:
      EXPECT_EQ(size, 10);
      break;
    case TFit::Tiny:
      EXPECT_EQ(size, 1);
      break;
    case TFit::Grows:
    case TFit::Shrinks:
      EXPECT_TRUE(Fits(Extent(size, text), item.Box)) << item.Name << " at " << size;
      EXPECT_FALSE(Fits(Extent(size + 1, text), item.Box)) << item.Name << " at " << size;
      EXPECT_EQ(size > 10, item.Fit == TFit::Grows) << item.Name << " at " << size;
      break;
    }
  }
  // FitFontSize must leave the caller's font at its own size.
  EXPECT_EQ(font.pointSize(), 10);
}

// ShellTarget throws Exception for anything it will not hand to the shell. Web addresses, plain
// documents and folders pass. Files with the owner execute bit, scripts, desktop entries, other
// schemes, relative paths and a URL with no host are refused, including an executable given as a
// file: URL.
TEST(ShellOpenTest, OpensOnlyWebAddressesAndDocuments) {
  QTemporaryDir folder;
  const auto makeFile = [&](const QString& Name, bool Executable, const QByteArray& Content) {
    QFile file(folder.filePath(Name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Content);
    file.close();
    // The execute bit is set after writing and closing, so it applies to the finished file.
    if (Executable) file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return file.fileName();
  };
  const QString document = makeFile("report.txt", false, "usage\n");
  const QString program = makeFile("tool", true, "#!/bin/sh\n");
  const QString script = makeFile("run.sh", false, "#!/bin/sh\necho\n");
  const QString entry = makeFile("app.desktop", false, "[Desktop Entry]\nExec=sh\n");

  struct TTargetCase {
    QString Target;
    bool Accepted;
  };
  const TTargetCase cases[] = {
      {"https://example.org/manual?q=a%20b", true},
      {"http://192.0.2.1:8080/", true},
      {document, true},
      {QUrl::fromLocalFile(document).toString(), true},
      {folder.path(), true},
      {program, false},
      {script, false},
      {entry, false},
      {QUrl::fromLocalFile(program).toString(), false},
      {"/usr/bin/env", false},
      {"ftp://example.org/file", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.org", false},
      {"relative/report.txt", false},
      {"http://", false},
  };
  for (const TTargetCase& item : cases) {
    bool accepted = true;
    try {
      ShellTarget(item.Target);
    } catch (const Exception&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, item.Accepted) << item.Target.toStdString();
  }
  // A path that does not exist is refused before anything is opened.
  EXPECT_THROW(OpenFileLocation(folder.filePath("missing.txt")), Exception);
  // The box quoting a path shows what could disguise it.
  try {
    // The name hides an invisible control character; the message must write it out as the <U+...>
    // escape so the box cannot show a misleading name.
    OpenFileLocation(folder.filePath(QString::fromUtf8("missing\xE2\x80\xAEtxt.exe")));
    ADD_FAILURE() << "a missing file";
  } catch (const Exception& Error) {
    EXPECT_NE(Error.Message().find("missing<U+202E>txt.exe"), std::string::npos) << Error.Message();
  }
}

// A bus of the test's own (dbus-daemon) where a service takes every call on one object
// path and never answers: a desktop service that hangs.
class TSilentDesktopBus {
public:
  // If dbus-daemon cannot be started, or prints no address line within 5 s, the constructor
  // returns early with FReady false and the test skips. The two named connections join the same
  // private bus, so a call on the client connection goes through the daemon to the server's
  // object. The server claims both the object path and the service name.
  TSilentDesktopBus(const QString& Service, const QString& Path) {
    try {
      FDaemon.emplace("dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
                      qvtest::ChildSetup{.Environment = {}, .PipeOutput = true});
    } catch (const std::system_error&) {
      return;
    }
    const std::string& output = FDaemon->Output();
    if (!FDaemon->WaitForOutput([&output] { return output.find('\n') != std::string::npos; }, std::chrono::seconds(5)))
      return;
    const QString address = QString::fromStdString(output.substr(0, output.find('\n')));
    FClient = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("client")));
    FServer = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("server")));
    if (FServer->isConnected() && FServer->registerVirtualObject(Path, &FObject) &&
        FServer->interface()->registerService(Service).isValid())
      FReady = true;
  }
  // The connection objects are dropped before the named connections are disconnected; the daemon
  // member is destroyed only after this body, so the connections close first.
  ~TSilentDesktopBus() {
    FClient.reset();
    FServer.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("server"));
  }
  TSilentDesktopBus(const TSilentDesktopBus&) = delete;
  TSilentDesktopBus& operator=(const TSilentDesktopBus&) = delete;

  bool Ready() const { return FReady; }
  const QDBusConnection& Client() const { return *FClient; }
  int Calls() const { return FObject.Calls; }

private:
  struct TSilentObject final : QDBusVirtualObject {
    // Returning true marks the message as handled without sending a reply, so the caller waits
    // until its own timeout expires.
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
      ++Calls;
      return true; // taken, never answered
    }
    QString introspect(const QString&) const override { return {}; }
    // Atomic, because the test thread polls the count while messages are handled by the
    // connection.
    std::atomic<int> Calls = 0;
  };

  std::optional<qvtest::ChildProcess> FDaemon;
  std::unique_ptr<QDBusConnection> FClient;
  std::unique_ptr<QDBusConnection> FServer;
  TSilentObject FObject;
  bool FReady = false;
};

// OpenFileLocation must ask the file manager without blocking. It gives the file manager its time,
// then opens the containing folder through QDesktopServices.
TEST(DesktopCallsTest, AFileManagerThatNeverAnswersHoldsNothingAndTheFolderOpensAfterItsTime) {
  const TSilentDesktopBus bus(QStringLiteral("org.freedesktop.FileManager1"),
                              QStringLiteral("/org/freedesktop/FileManager1"));
  if (!bus.Ready()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  const QTemporaryDir folder;
  QFile file(folder.filePath(QStringLiteral("report.txt")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  TOpenedUrls opened;

  QElapsedTimer asking;
  asking.start();
  OpenFileLocation(file.fileName(), bus.Client());
  // Waiting for the file manager would take its 3 s.
  EXPECT_LT(asking.elapsed(), 1000) << "the call does not wait for the file manager";
  // The single call shows the request reached the silent service.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bus.Calls() == 1; }, 5000));
  EXPECT_TRUE(opened.Urls.isEmpty()) << "the file manager has its time";
  // Once the file manager's wait runs out, the fallback opens the folder, which TOpenedUrls
  // records.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.Urls.isEmpty(); }, 10000));
  EXPECT_EQ(opened.Urls, QList<QUrl>{QUrl::fromLocalFile(folder.path())});
}

TEST(DesktopCallsTest, ASilentSettingsPortalHoldsNothingAndReadsAsLight) {
  const TSilentDesktopBus bus(QStringLiteral("org.freedesktop.portal.Desktop"),
                              QStringLiteral("/org/freedesktop/portal/desktop"));
  if (!bus.Ready()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  QObject context;
  std::optional<bool> dark;
  QElapsedTimer asking;
  asking.start();
  // The callback is delivered later through context; a portal that never replies must end in a
  // light answer rather than none.
  QueryDarkTheme(
      &context, [&dark](bool Dark) { dark = Dark; }, bus.Client());
  // Waiting for the portal would take its second.
  EXPECT_LT(asking.elapsed(), 500) << "start-up does not wait for the portal";
  ASSERT_TRUE(QTest::qWaitFor([&] { return bus.Calls() == 1; }, 5000));
  EXPECT_FALSE(dark.has_value());
  ASSERT_TRUE(QTest::qWaitFor([&] { return dark.has_value(); }, 10000));
  EXPECT_FALSE(*dark);
}

// Nested QDBusVariant layers are unwrapped. Only an unsigned 1 counts as dark; 0, 2, a string or
// an empty reply do not.
TEST(DarkThemeTest, OnlyColourSchemeOneIsDark) {
  const std::pair<QVariant, bool> cases[] = {
      {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(1u)))), true},
      {QVariant::fromValue(QDBusVariant(1u)), true},
      {QVariant::fromValue(QDBusVariant(0u)), false},
      {QVariant::fromValue(QDBusVariant(2u)), false},
      {QVariant::fromValue(QDBusVariant(QString("dark"))), false},
      {QVariant(), false},
  };
  for (const auto& [reply, dark] : cases)
    EXPECT_EQ(IsDarkColorScheme(reply), dark);
}

TEST(DialogMessageTest, BoxesAreAnsweredThroughTheHandler) {
  struct TShown {
    TMessageKind Kind;
    QString Caption;
    QString Text;
  };
  QList<TShown> shown;
  // The handler replaces real boxes. It answers yes only to a confirmation whose text starts with
  // "End", so the first Confirm returns true and "Remove?" returns false.
  TDialogMessage::SetHandler([&](TMessageKind Kind, const QString& Caption, const QString& Text) {
    shown.append({Kind, Caption, Text});
    return Kind == TMessageKind::mkConfirm && Text.startsWith("End");
  });
  EXPECT_TRUE(TDialogMessage::Confirm("End %s?", {"a, b"}));
  EXPECT_FALSE(TDialogMessage::Confirm("Remove?"));
  // Arguments are substituted once: the "%d" argument appears as is and is not expanded again.
  TDialogMessage::Error("Incorrect input: %s", {"%d"});
  TDialogMessage::Warning("Version mismatch");
  // Clearing the handler restores real boxes for the tests that follow.
  TDialogMessage::SetHandler({});

  ASSERT_EQ(shown.size(), 4);
  EXPECT_EQ(shown[0].Caption, "Orvindel Quorvane");
  EXPECT_EQ(shown[0].Text, "End a, b?");
  EXPECT_EQ(shown[2].Kind, TMessageKind::mkError);
  EXPECT_EQ(shown[2].Caption, "Orvindel Quorvane") << "one caption for every box";
  EXPECT_EQ(shown[2].Text, "Incorrect input: %d");
  EXPECT_EQ(shown[3].Kind, TMessageKind::mkWarning);
  EXPECT_EQ(shown[3].Caption, "Orvindel Quorvane");
}

// Each show() blocks in the box's own event loop. The 5 ms timer runs inside that loop, finds the
// visible QMessageBox, reads its title and width, and closes it so show() returns.
TEST(DialogMessageTest, EveryBoxShowsTheCaptionWholeHoweverShortItsText) {
  const std::vector<std::pair<const char*, std::function<void()>>> boxes = {
      {"confirm", [] { TDialogMessage::Confirm("End a?"); }},
      {"error", [] { TDialogMessage::Error("Failed"); }},
      {"warning", [] { TDialogMessage::Warning("No"); }},
  };
  for (const auto& [name, show] : boxes) {
    SCOPED_TRACE(name);
    QString title;
    int width = 0;
    int needed = 0;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* box : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox*>(box) == nullptr || !box->isVisible()) continue;
        poll.stop();
        title = box->windowTitle();
        width = box->width();
        QFont bold = box->font();
        bold.setBold(true);
        // The caption is measured bold; the box must be wider than that plus 60 pixels of room for
        // the title bar's buttons.
        needed = QFontMetrics(bold).horizontalAdvance(title);
        box->close();
      }
    });
    poll.start();
    show();
    EXPECT_EQ(title, "Orvindel Quorvane");
    EXPECT_GT(width, needed + 60) << "room for the caption beside the title bar's buttons";
  }
}

// RunWithErrorBox must never let an exception out. EAbort, EInputError and EValueNeeded end
// without a box. Exception shows its message unexpanded, with "%s" and markup kept, and a standard
// exception shows what().
TEST(ErrorBoxTest, SilentExceptionsEndQuietlyAndOthersShowTheirMessageAsIs) {
  struct TCase {
    const char* Name;
    std::function<void()> Handler;
    QStringList Boxes;
  };
  const TCase cases[] = {
      {"returns", [] {}, {}},
      {"silent", [] { throw EAbort(); }, {}},
      {"input error", [] { throw EInputError("handled by the dialog"); }, {}},
      {"value needed", [] { throw EValueNeeded("handled by the dialog"); }, {}},
      {"failure", [] { throw Exception("100%s <b>done</b>"); }, {"100%s <b>done</b>"}},
      {"library",
       [] { throw std::system_error(ENETUNREACH, std::generic_category(), "send"); },
       {QString::fromStdString(std::system_error(ENETUNREACH, std::generic_category(), "send").what())}},
  };
  for (const TCase& test : cases) {
    // Made inside the loop, so each case starts with no recorded boxes.
    const TRecordedMessages messages;
    EXPECT_NO_THROW(RunWithErrorBox(test.Handler)) << test.Name;
    EXPECT_EQ(messages.Texts(), test.Boxes) << test.Name;
    for (const auto& shown : messages.Shown()) {
      EXPECT_EQ(shown.Kind, TMessageKind::mkError) << test.Name;
      EXPECT_EQ(shown.Caption, "Orvindel Quorvane") << test.Name;
    }
  }
}

} // namespace

#include "DesktopTest.moc"
