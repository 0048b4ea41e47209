#pragma once

#include <windows.h>

// The console's side of the test, played by a second process of the test program: it
// hooks the fake taskbar's thread in the first process, posts limits and resizes the
// rebar from outside, as the console does.

constexpr char ConsoleArgument[] = "--console";

// The body of the second process; its exit code is 0 when its resize of the rebar to
// 700 was held to the posted width limit 500.
int RunAsConsole();

// Starts the second process and handles this thread's messages (the taskbar's) until it
// ends; returns its exit code, or 1 when it had to be stopped.
DWORD RunConsoleProcess();
