#pragma once

#include "GUI.DataModule.h"

#include <QApplication>
#include <QWidget>

#include <functional>
#include <memory>

// The console program's main sequence: QVGUI's main only calls RunConsole.

// The dark style was applied at start; the tree and the usage window paint with it in
// mind. False until RunConsole sets it.
extern bool DarkStyle;

// Switches the application to the Fusion style with a dark palette; false (nothing
// changed) when the style is missing.
bool ApplyDarkStyle(QApplication& Application);

// Another start was attempted: ShowApp (the window's "show": restored, raised and
// activated) when the window is hidden or minimised, else the window asks for attention
// (its taskbar entry flashes) until it is activated.
void ShowOrAlert(QWidget& Window, const std::function<void()>& ShowApp);

// What the start-up needs of the main window.
struct TConsoleWindow {
  std::unique_ptr<QWidget> Window; // made hidden
  std::function<void()> ShowApp;   // shows, raises and activates it
};
using TMainWindowFactory = std::function<TConsoleWindow(TdmMain& DataModule)>;

// In this order: the application object (title "Quorvane"; closing the last window,
// such as a message box while the main window is hidden, does not end it); one console
// per user (GUI.Install: a later start tells the first and ends with 0, or 1 when the
// first could not be reached); the dark style when the desktop prefers a dark theme; the
// data module; the main window, shown unless the command line carries "auto"; the message
// loop until the application quits (the Exit command). A failure at start is written to
// standard error and ends with 1.
int RunConsole(int& Argc, char** Argv, const TMainWindowFactory& CreateMainWindow);
