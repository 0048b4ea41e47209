#pragma once

#include "PanelPlacement.h"

class QWidget;

// What the console's small windows tell an X window manager about themselves. All do
// nothing on other platforms.

// Keeps Window out of the panel's task list and the pager (_NET_WM_STATE_SKIP_TASKBAR and
// _NET_WM_STATE_SKIP_PAGER). Call before the window is mapped.
void SkipTaskList(QWidget& Window);
// The rate display, as a panel is: out of the task list and the pager, on every virtual
// desktop (_NET_WM_DESKTOP 0xFFFFFFFF), and marked as a rate display, whose strip no
// console takes for part of the panel. Call before the window is first shown.
void PlaceAsPanel(QWidget& Window);
// Reserves Strut for Window (_NET_WM_STRUT_PARTIAL, and _NET_WM_STRUT for window managers
// that know only that), so that maximised windows end before it, as they end before the
// panel.
void ReserveStrut(QWidget& Window, const TStrut& Strut);
