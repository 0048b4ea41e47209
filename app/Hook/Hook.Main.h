#pragma once

#include <windows.h>

// The library's only export. The console installs it as a shell hook on the taskbar's
// thread so that the system maps the library into the taskbar's process; it passes every
// call on unchanged.
extern "C" LRESULT CALLBACK HookProc(int Code, WPARAM wParam, LPARAM lParam);
