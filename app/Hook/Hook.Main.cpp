#include "Hook.Main.h"

#include <commctrl.h>

#include <cstdint>

#include "Hook.Rebar.h"

// Everything here runs inside other programs, the taskbar's among them: it calls only
// Win32 functions, which raise no C++ exceptions, so nothing can escape into the host.

namespace {

constexpr wchar_t ShellWindowClass[] = L"Shell_TrayWnd";
constexpr wchar_t RebarWindowClass[] = L"ReBarWindow32";
constexpr wchar_t RebarSizeMessageName[] = L"SetRebarSize";
constexpr UINT_PTR RebarSubclassId = 0;

// One set per process that loads the library.
HWND ShellWnd = nullptr;
HWND RebarWnd = nullptr;
UINT RebarSizeMsg = 0;
std::int32_t MaxWidth = 0; // written only on the rebar's thread, by the posted message
std::int32_t MaxHeight = 0;
DWORD ShellProcessId = 0;
bool DetachProcInstalled = false;

LRESULT CALLBACK RebarSubclassProc(HWND Window, UINT Message, WPARAM wParam, LPARAM lParam, UINT_PTR /*SubclassId*/,
                                   DWORD_PTR /*RefData*/) noexcept {
  if (Message == WM_WINDOWPOSCHANGING && lParam != 0) {
    WINDOWPOS& Position = *reinterpret_cast<WINDOWPOS*>(lParam);
    const TRebarSize Size = ClampRebarChange(
        {MaxWidth, MaxHeight}, {Position.x, Position.y, Position.cx, Position.cy, (Position.flags & SWP_NOSIZE) == 0});
    Position.cx = Size.Width;
    Position.cy = Size.Height;
  } else if (RebarSizeMsg != 0 && Message == RebarSizeMsg) {
    MaxWidth = RebarLimitFromParameter(wParam);
    MaxHeight = RebarLimitFromParameter(static_cast<std::uint64_t>(lParam));
  }
  return DefSubclassProc(Window, Message, wParam, lParam);
}

void LibraryDetachProc(DWORD Reason) noexcept {
  if (Reason == DLL_PROCESS_DETACH) RemoveWindowSubclass(RebarWnd, RebarSubclassProc, RebarSubclassId);
}

// In the taskbar's process the library subclasses the rebar; in every other process it
// only registers the message. Without a taskbar it does nothing at all.
void LibraryLoad() noexcept {
  ShellWnd = FindWindowW(ShellWindowClass, nullptr);
  if (ShellWnd != nullptr) RebarWnd = FindWindowExW(ShellWnd, nullptr, RebarWindowClass, nullptr);
  if (ShellWnd == nullptr || GetWindowThreadProcessId(ShellWnd, &ShellProcessId) == 0 || ShellProcessId == 0) return;
  RebarSizeMsg = RegisterWindowMessageW(RebarSizeMessageName);
  if (ShellProcessId == GetCurrentProcessId() && SetWindowSubclass(RebarWnd, RebarSubclassProc, RebarSubclassId, 0))
    DetachProcInstalled = true;
}

} // namespace

extern "C" LRESULT CALLBACK HookProc(int Code, WPARAM wParam, LPARAM lParam) {
  return CallNextHookEx(nullptr, Code, wParam, lParam);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE /*Instance*/, DWORD Reason, LPVOID /*Reserved*/) noexcept {
  if (Reason == DLL_PROCESS_ATTACH)
    LibraryLoad();
  else if (DetachProcInstalled)
    LibraryDetachProc(Reason);
  return TRUE;
}
