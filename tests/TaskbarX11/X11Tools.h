#pragma once

#include <QApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

// What the X server says about windows and the root, through the X utilities.
namespace qvtest {

// Skips the test without an X display (the tests run under xvfb-run).
#define QV_REQUIRE_X11_DISPLAY()                                                                                       \
  if (qApp == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)"

// The standard output of a program, or empty when it failed.
inline QString RunTool(const QString& Program, const QStringList& Arguments) {
  QProcess process;
  process.start(Program, Arguments);
  if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    return {};
  return QString::fromUtf8(process.readAllStandardOutput());
}

inline QString WindowInfo(const QWidget& Window) {
  return RunTool("xwininfo", {"-id", QString::number(Window.winId())});
}

inline QString WindowProperties(const QWidget& Window) {
  return RunTool("xprop", {"-id", QString::number(Window.winId())});
}

} // namespace qvtest
