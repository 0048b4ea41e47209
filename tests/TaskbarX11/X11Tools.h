#pragma once

#include "PanelPlacement.h"
#include "Support/ChildProcess.h"

#include <QApplication>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// What the X server says about windows and the root, through the X utilities.
namespace qvtest {

// Skips the test without an X display (the tests run under xvfb-run).
#define QV_REQUIRE_X11_DISPLAY()                                                                                       \
  if (qApp == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)"

// The standard output of a program that ends well within 10 s, or empty otherwise.
inline QString RunTool(const QString& Program, const QStringList& Arguments) {
  std::vector<std::string> arguments;
  for (const QString& argument : Arguments)
    arguments.push_back(argument.toStdString());
  try {
    ChildProcess tool(Program.toStdString(), std::move(arguments), {.Environment = {}, .PipeOutput = true});
    constexpr std::chrono::seconds Within(10);
    if (!tool.WaitForOutput([&tool] { return tool.OutputEnded(); }, Within) || !tool.EndedWell(Within)) return {};
    return QString::fromStdString(tool.Output());
  } catch (const std::system_error&) {
    return {};
  }
}

inline QString WindowInfo(const QWidget& Window) {
  return RunTool("xwininfo", {"-id", QString::number(Window.winId())});
}

inline QString WindowProperties(const QWidget& Window) {
  return RunTool("xprop", {"-id", QString::number(Window.winId())});
}

// One property of the root window as xprop prints it ("NAME(TYPE) = values").
inline QString RootProperty(const QString& Name) { return RunTool("xprop", {"-root", Name}).trimmed(); }

// How xprop prints a strut: "_NET_WM_STRUT_PARTIAL(CARDINAL) = 0, 0, 0, 58, ...".
inline QString StrutText(const TStrut& Strut) {
  QStringList values;
  for (const uint32_t value : Strut)
    values << QString::number(value);
  return "_NET_WM_STRUT_PARTIAL(CARDINAL) = " + values.join(", ");
}

inline QString WorkAreaText(const QRect& Area) {
  return QStringLiteral("_NET_WORKAREA(CARDINAL) = %1, %2, %3, %4")
      .arg(Area.x())
      .arg(Area.y())
      .arg(Area.width())
      .arg(Area.height());
}

} // namespace qvtest
