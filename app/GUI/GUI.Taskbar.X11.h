#pragma once

#include "PanelPlacement.h"

class QWidget;

// What the taskbar display tells an X window manager about its window. Both do nothing
// on other platforms.

// Keeps Window out of the panel's task list and the pager (_NET_WM_STATE_SKIP_TASKBAR and
// _NET_WM_STATE_SKIP_PAGER). Call before the window is first shown.
void SkipTaskList(QWidget& Window);
// Reserves Strut for Window (_NET_WM_STRUT_PARTIAL, and _NET_WM_STRUT for window managers
// that know only that), so that maximised windows end before it, as they end before the
// panel.
void ReserveStrut(QWidget& Window, const TStrut& Strut);
