/*
 * Runs the console from start to message loop: it ignores SIGPIPE, creates the application, and
 * lets only the first instance per user go on, while later ones notify it and exit. The first
 * instance asks the desktop for a dark theme, builds the data module and the main window through
 * the caller's factory, and routes repeat starts to ShowOrAlert. DarkStyle records whether the
 * dark palette was applied.
 */
#include "GUI.Startup.h"

#include "GUI.CommandLine.h"
#include "GUI.Desktop.h"
#include "GUI.Install.h"
#include "GUI.UsageReport.h"

#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <csignal>
#include <cstdio>
#include <exception>

bool DarkStyle = false;

namespace {

constexpr QStringView ApplicationTitle = u"Quorvane";
constexpr QStringView DarkStyleName = u"Fusion";
constexpr int NotifyTimeoutMs = 5000;

// The disabled colours are set after the others, because setColor without a group sets the colour
// for every group.
QPalette DarkPalette() {
  const QColor window(53, 53, 53);
  const QColor base(42, 42, 42);
  const QColor highlight(42, 130, 218);
  const QColor disabledText(127, 127, 127);
  QPalette palette;
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, Qt::white);
  palette.setColor(QPalette::Base, base);
  palette.setColor(QPalette::AlternateBase, window);
  palette.setColor(QPalette::ToolTipBase, window);
  palette.setColor(QPalette::ToolTipText, Qt::white);
  palette.setColor(QPalette::PlaceholderText, disabledText);
  palette.setColor(QPalette::Text, Qt::white);
  palette.setColor(QPalette::Button, window);
  palette.setColor(QPalette::ButtonText, Qt::white);
  palette.setColor(QPalette::BrightText, Qt::red);
  palette.setColor(QPalette::Link, highlight);
  palette.setColor(QPalette::Highlight, highlight);
  palette.setColor(QPalette::HighlightedText, Qt::black);
  palette.setColor(QPalette::Light, QColor(80, 80, 80));
  palette.setColor(QPalette::Midlight, QColor(66, 66, 66));
  palette.setColor(QPalette::Mid, QColor(40, 40, 40));
  palette.setColor(QPalette::Dark, QColor(35, 35, 35));
  palette.setColor(QPalette::Shadow, QColor(20, 20, 20));
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, disabledText);
  palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
  palette.setColor(QPalette::Disabled, QPalette::HighlightedText, disabledText);
  return palette;
}

int RunFirstConsole(QApplication& Application, TInstallMutex& Mutex, const TMainWindowFactory& CreateMainWindow) {
  // The desktop's answer comes while the window shows; the style changes then.
  QueryDarkTheme(&Application, [&Application](bool Dark) {
    // DarkStyle keeps the style from being applied twice, and a light answer never reverts it.
    if (Dark && !DarkStyle) DarkStyle = ApplyDarkStyle(Application);
  });
  // dataModule and main live on this frame until exec returns, which is what lets the lambda below
  // capture main by reference.
  TdmMain dataModule;
  TConsoleWindow main = CreateMainWindow(dataModule);
  dataModule.SetMainWindow(main.Window.get());
  QObject::connect(&Mutex, &TInstallMutex::AnotherStart, main.Window.get(),
                   [&main] { ShowOrAlert(*main.Window, main.ShowApp); });
  // With the auto switch the window stays hidden; setQuitOnLastWindowClosed(false) keeps the loop
  // running without it.
  if (!FindCmdLineSwitch(Application.arguments(), AutoSwitch)) main.ShowApp();
  return Application.exec();
}

} // namespace

bool ApplyDarkStyle(QApplication& Application) {
  QStyle* style = QStyleFactory::create(DarkStyleName.toString());
  // A missing style leaves both the style and the palette unchanged.
  if (style == nullptr) return false;
  Application.setStyle(style);
  Application.setPalette(DarkPalette());
  return true;
}

void ShowOrAlert(QWidget& Window, const std::function<void()>& ShowApp) {
  // A minimised window counts as visible, yet on a desktop without a task list or a
  // notification area a flash would leave it out of reach: it comes back as a hidden one.
  if (Window.isVisible() && !Window.isMinimized())
    QApplication::alert(&Window, 0);
  else
    ShowApp();
}

int RunConsole(int& Argc, char** Argv, const TMainWindowFactory& CreateMainWindow) {
  // The command client writes without MSG_NOSIGNAL: a service that closes its end must
  // fail the request, not end the console.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication application(Argc, Argv);
  QApplication::setApplicationName(ApplicationTitle.toString());
  QApplication::setQuitOnLastWindowClosed(false);
  InitUsageReports();
  try {
    TInstallMutex mutex;
    // Only the first instance runs. A later one returns 0 when the first was told within the
    // timeout, else 1.
    if (!mutex.IsFirst()) return mutex.NotifyFirst(NotifyTimeoutMs) ? 0 : 1;
    return RunFirstConsole(application, mutex, CreateMainWindow);
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "%s\n", Error.what());
    return 1;
  }
}
