/*
 * Builds the fake taskbar on the calling thread and gives the tests ways to drive it. Each helper
 * posts a message or resizes the rebar, then pumps this thread's messages, so the effect has
 * happened before it returns. The shell window's procedure serves the console process's requests.
 * RebarSizeMessage gives both processes the same registered message.
 */
#include "FakeTaskbar.h"

#include <commctrl.h>

#include <stdexcept>

namespace {

constexpr wchar_t ShellClass[] = L"Shell_TrayWnd";
constexpr wchar_t TopLevelClass[] = L"HookLibraryTestWindow";

LRESULT CALLBACK ShellWindowProc(HWND Window, UINT Message, WPARAM wParam, LPARAM lParam) {
  if (Message == TFakeTaskbar::CreateTopLevelRequest || Message == TFakeTaskbar::SyncRequest) {
    // Creating a top-level window on this thread is what calls a shell hook installed on it.
    if (Message == TFakeTaskbar::CreateTopLevelRequest) CreateTopLevelWindow();
    PostThreadMessageW(static_cast<DWORD>(lParam), TFakeTaskbar::RequestDone, 0, 0);
    return 0;
  }
  return DefWindowProcW(Window, Message, wParam, lParam);
}

void RegisterWindowClass(const wchar_t* Name, WNDPROC Procedure) {
  WNDCLASSW Class{};
  Class.lpfnWndProc = Procedure;
  Class.hInstance = GetModuleHandleW(nullptr);
  Class.lpszClassName = Name;
  // A class that already exists is accepted, because the taskbar is built more than once per run
  // and CreateTopLevelWindow is called again.
  if (RegisterClassW(&Class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw std::runtime_error("cannot register a window class");
}

HWND CreateWindowOrThrow(const wchar_t* Class, DWORD ExStyle, DWORD Style, int Width, int Height, HWND Parent) {
  HWND Window = CreateWindowExW(ExStyle, Class, L"", Style, 0, 0, Width, Height, Parent, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (Window == nullptr) throw std::runtime_error("cannot create a window: Wine needs a display (run under xvfb-run)");
  return Window;
}

void AddBand(HWND Rebar, const wchar_t* Text) {
  REBARBANDINFOW Band{};
  Band.cbSize = sizeof(Band);
  Band.fMask = RBBIM_TEXT | RBBIM_SIZE;
  Band.lpText = const_cast<wchar_t*>(Text);
  Band.cx = 100;
  // Index -1 appends the band; RB_INSERTBANDW returns zero on failure.
  if (SendMessageW(Rebar, RB_INSERTBANDW, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&Band)) == 0)
    throw std::runtime_error("cannot add a band to the rebar");
}

} // namespace

UINT RebarSizeMessage() {
  // RegisterWindowMessageW gives the same value for the same string in every process of the
  // session, so both processes post the same message.
  static const UINT Message = RegisterWindowMessageW(L"SetRebarSize");
  return Message;
}

void PumpMessages() {
  MSG Message;
  while (PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&Message);
    DispatchMessageW(&Message);
  }
}

void CreateTopLevelWindow() {
  RegisterWindowClass(TopLevelClass, DefWindowProcW);
  DestroyWindow(CreateWindowOrThrow(TopLevelClass, 0, WS_POPUP, 10, 10, nullptr));
}

TFakeTaskbar::TFakeTaskbar() {
  // Registers the rebar class; without it, the REBARCLASSNAMEW window below cannot be created.
  const INITCOMMONCONTROLSEX Controls{sizeof(INITCOMMONCONTROLSEX), ICC_COOL_CLASSES};
  if (!InitCommonControlsEx(&Controls)) throw std::runtime_error("cannot initialise the rebar control");
  RegisterWindowClass(ShellClass, ShellWindowProc);
  // Topmost like the shell's own, and so found before the hidden "Shell_TrayWnd" that
  // Wine's desktop process keeps.
  FShell = CreateWindowOrThrow(ShellClass, WS_EX_TOPMOST, WS_POPUP | WS_VISIBLE, 1000, 1000, nullptr);
  try {
    // CCS_NORESIZE and CCS_NOPARENTALIGN keep the rebar at the size it is given instead of fitting
    // it to the shell window.
    FRebar = CreateWindowOrThrow(REBARCLASSNAMEW, 0, WS_CHILD | WS_VISIBLE | CCS_NORESIZE | CCS_NOPARENTALIGN, 300, 40,
                                 FShell);
    AddBand(FRebar, L"Tasks");
    AddBand(FRebar, L"Links");
  } catch (...) {
    DestroyWindow(FShell);
    throw;
  }
  PumpMessages();
}

TFakeTaskbar::~TFakeTaskbar() {
  // Destroying the shell window also destroys its child rebar.
  DestroyWindow(FShell);
  PumpMessages();
}

void TFakeTaskbar::PostLimits(WPARAM MaxWidth, LPARAM MaxHeight) const {
  PostMessageW(FRebar, RebarSizeMessage(), MaxWidth, MaxHeight);
  PumpMessages();
}

RECT TFakeTaskbar::SetRebarPos(int X, int Y, int Width, int Height, UINT Flags) const {
  SetWindowPos(FRebar, nullptr, X, Y, Width, Height, Flags | SWP_NOZORDER | SWP_NOACTIVATE);
  PumpMessages();
  return RebarRect();
}

RECT TFakeTaskbar::RebarRect() const {
  RECT Rect{};
  GetWindowRect(FRebar, &Rect);
  // The RECT is treated as two points, its corners, and turned from screen coordinates into the
  // shell window's client coordinates.
  MapWindowPoints(HWND_DESKTOP, FShell, reinterpret_cast<POINT*>(&Rect), 2);
  return Rect;
}
