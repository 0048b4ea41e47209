/*
 * Plays the console from a second process. It finds the taskbar window and its rebar by class,
 * hooks the rebar's thread with the library's export, posts limits, resizes the rebar and reports
 * the result by its exit code. The first process starts it with RunConsoleProcess and keeps
 * pumping its own thread meanwhile. That thread owns the taskbar windows, which answer each
 * AskShell request by posting RequestDone back.
 */
#include "ConsoleProcess.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FakeTaskbar.h"
#include "HookLibrary.h"

namespace {

constexpr DWORD ConsoleTimeoutMs = 60000;

// Waits for a message posted to this thread, handling everything else meanwhile.
bool WaitForThreadMessage(UINT Expected, DWORD TimeoutMs) {
  const ULONGLONG Deadline = GetTickCount64() + TimeoutMs;
  for (;;) {
    MSG Message;
    while (PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
      // Only a thread message (one with no window) of the expected kind ends the wait; every other
      // message is dispatched, so this thread's windows keep working.
      if (Message.hwnd == nullptr && Message.message == Expected) return true;
      DispatchMessageW(&Message);
    }
    const ULONGLONG Now = GetTickCount64();
    if (Now >= Deadline) return false;
    // Deadline - Now is below TimeoutMs here, so it fits a DWORD.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(Deadline - Now), QS_ALLINPUT);
  }
}

// Asks the shell process for Request and waits until it has handled it, and with it
// every message posted to its thread before.
void AskShell(HWND Shell, UINT Request) {
  // The shell posts RequestDone to the thread id carried in lParam.
  PostMessageW(Shell, Request, 0, static_cast<LPARAM>(GetCurrentThreadId()));
  if (!WaitForThreadMessage(TFakeTaskbar::RequestDone, ConsoleTimeoutMs))
    throw std::runtime_error("the shell process does not answer");
}

std::wstring ToWide(std::string_view Ascii) { return {Ascii.begin(), Ascii.end()}; }

} // namespace

int RunAsConsole() {
  try {
    MSG Message;
    // Without a queue, the shell's RequestDone post to this thread could not be delivered.
    PeekMessageW(&Message, nullptr, 0, 0, PM_NOREMOVE); // gives this thread its queue
    const HWND Shell = FindWindowW(L"Shell_TrayWnd", nullptr);
    const HWND Rebar = FindWindowExW(Shell, nullptr, L"ReBarWindow32", nullptr);
    const DWORD Thread = GetWindowThreadProcessId(Rebar, nullptr);
    if (Shell == nullptr || Rebar == nullptr || Thread == 0) throw std::runtime_error("no taskbar found");
    const TLibrary Library;
    const TShellHook Hook(Library.HookProc(), Library.Module(), Thread);
    if (!Hook.Installed()) throw std::runtime_error("cannot hook the taskbar's thread");
    // The system maps the library into the shell when the hooked thread makes a window.
    AskShell(Shell, TFakeTaskbar::CreateTopLevelRequest);

    PostMessageW(Rebar, RebarSizeMessage(), 500, 30);
    // The sync makes sure the 500x30 limits are handled before the resize below.
    AskShell(Shell, TFakeTaskbar::SyncRequest);
    SetWindowPos(Rebar, nullptr, 0, 0, 700, 40, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT Rect{};
    GetWindowRect(Rebar, &Rect);
    // Limits of 0, 0 are posted and synced afterwards, so the first process's later steps start
    // without limits.
    PostMessageW(Rebar, RebarSizeMessage(), 0, 0);
    AskShell(Shell, TFakeTaskbar::SyncRequest);
    // 700x40 is wider than high, so the 500 width limit holds it to 500 while the height stays 40.
    const long Width = Rect.right - Rect.left, Height = Rect.bottom - Rect.top;
    if (Width != 500 || Height != 40) {
      std::printf("  console: the rebar is %ldx%ld, expected 500x40\n", Width, Height);
      return 1;
    }
    return 0;
  } catch (const std::exception& Error) {
    std::printf("  console: %s\n", Error.what());
    return 1;
  }
}

DWORD RunConsoleProcess() {
  std::wstring CommandLine = L"\"" + ProgramPath() + L"\" " + ToWide(ConsoleArgument);
  STARTUPINFOW Startup{};
  Startup.cb = sizeof(Startup);
  PROCESS_INFORMATION Process{};
  if (!CreateProcessW(nullptr, CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Startup, &Process))
    throw std::runtime_error("cannot start the console process");
  CloseHandle(Process.hThread);
  const ULONGLONG Deadline = GetTickCount64() + ConsoleTimeoutMs;
  DWORD Wait = WAIT_TIMEOUT;
  // The taskbar lives on this thread, so it must keep handling messages or the console's requests
  // go unanswered. The wait wakes on input or every 100 ms.
  while (Wait != WAIT_OBJECT_0 && GetTickCount64() < Deadline) {
    PumpMessages();
    Wait = MsgWaitForMultipleObjects(1, &Process.hProcess, FALSE, 100, QS_ALLINPUT);
  }
  // On a time-out the process is terminated and ExitCode stays STILL_ACTIVE, which is nonzero.
  DWORD ExitCode = STILL_ACTIVE;
  if (Wait == WAIT_OBJECT_0)
    GetExitCodeProcess(Process.hProcess, &ExitCode);
  else
    TerminateProcess(Process.hProcess, 1);
  CloseHandle(Process.hProcess);
  return ExitCode;
}
