// Checks the taskbar hook library QVGUI.dll as Windows code, under Wine on a virtual
// display: the test's own process plays the shell with a fake taskbar, and a second
// process of this program plays the console (argument "--console").

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Checks.h"
#include "ConsoleProcess.h"
#include "FakeTaskbar.h"
#include "HookLibrary.h"
#include "ModuleImage.h"

namespace {

struct TSize {
  int Width, Height;
};

TSize SizeOf(const RECT& Rect) { return {Rect.right - Rect.left, Rect.bottom - Rect.top}; }

void CheckSize(std::string_view Row, const RECT& Rect, TSize Expected, int Line) {
  const TSize Actual = SizeOf(Rect);
  CurrentChecks().Check(Actual.Width == Expected.Width && Actual.Height == Expected.Height,
                        std::string(Row) + ": size " + std::to_string(Actual.Width) + "x" +
                            std::to_string(Actual.Height) + ", expected " + std::to_string(Expected.Width) + "x" +
                            std::to_string(Expected.Height),
                        __FILE__, Line);
}

// Every resize starts from this size at the taskbar's corner, without limits.
constexpr TSize StartSize{300, 40};

void ResetRebar(const TFakeTaskbar& Taskbar) {
  Taskbar.PostLimits(0, 0);
  Taskbar.SetRebarPos(0, 0, StartSize.Width, StartSize.Height, 0);
}

// Wine's desktop process keeps a hidden "Shell_TrayWnd" of its own: loaded before the
// test's taskbar exists, the library finds that one or none, and must leave a taskbar
// made later alone.
void LoadedBeforeTheTaskbarClampsNothing() {
  const TLibrary Library;
  const TFakeTaskbar Taskbar;
  Taskbar.PostLimits(500, 30);
  CheckSize("after the limits", Taskbar.SetRebarPos(0, 0, 700, 40, SWP_NOMOVE), {700, 40}, __LINE__);
}

void ExportsOnlyHookProcAndImportsOnlySystemLibraries() {
  const TLibrary Library;
  const TModuleImage Image = ReadModuleImage(Library.Module());
  CHECK(Image.ExportCount == 1);
  CHECK(Image.ExportNames == std::vector<std::string>{"HookProc"});
  // No runtime library of the compiler: the shell's process has none of them.
  const std::vector<std::string> SystemLibraries{"kernel32.dll", "user32.dll", "comctl32.dll", "msvcrt.dll"};
  for (std::string File : Image.ImportedFiles) {
    std::transform(File.begin(), File.end(), File.begin(), [](char c) { return static_cast<char>(tolower(c)); });
    CurrentChecks().Check(std::find(SystemLibraries.begin(), SystemLibraries.end(), File) != SystemLibraries.end(),
                          "imports only system libraries, not " + File, __FILE__, __LINE__);
  }
}

std::wstring VersionText(const std::vector<BYTE>& Block, const std::wstring& Path) {
  void* Value = nullptr;
  UINT Length = 0;
  if (!VerQueryValueW(Block.data(), Path.c_str(), &Value, &Length) || Length == 0) return L"(missing)";
  return static_cast<const wchar_t*>(Value);
}

void VersionBlockNamesTheLibraryAndTheProductVersion() {
  const std::wstring Path = LibraryPath();
  DWORD Handle = 0;
  std::vector<BYTE> Block(GetFileVersionInfoSizeW(Path.c_str(), &Handle));
  CHECK(!Block.empty() && GetFileVersionInfoW(Path.c_str(), 0, static_cast<DWORD>(Block.size()), Block.data()));
  if (Block.empty()) return;

  VS_FIXEDFILEINFO* Fixed = nullptr;
  UINT Length = 0;
  CHECK(VerQueryValueW(Block.data(), L"\\", reinterpret_cast<void**>(&Fixed), &Length) && Fixed != nullptr);
  if (Fixed != nullptr) {
    const DWORD High = MAKELONG(QV_VERSION_MINOR, QV_VERSION_MAJOR);
    const DWORD Low = MAKELONG(QV_VERSION_BUILD, QV_VERSION_RELEASE);
    CHECK(Fixed->dwFileVersionMS == High && Fixed->dwFileVersionLS == Low);
    CHECK(Fixed->dwProductVersionMS == High && Fixed->dwProductVersionLS == Low);
  }

  WORD* Translation = nullptr;
  CHECK(VerQueryValueW(Block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&Translation), &Length) &&
        Length >= 2 * sizeof(WORD));
  if (Translation == nullptr) return;
  wchar_t Language[9];
  swprintf(Language, 9, L"%04x%04x", Translation[0], Translation[1]);
  const std::wstring Strings = std::wstring(L"\\StringFileInfo\\") + Language + L"\\";
  const std::wstring Version = std::to_wstring(QV_VERSION_MAJOR) + L"." + std::to_wstring(QV_VERSION_MINOR) + L"." +
                               std::to_wstring(QV_VERSION_RELEASE) + L"." + std::to_wstring(QV_VERSION_BUILD);
  CHECK(VersionText(Block, Strings + L"FileDescription") == L"Quorvane Taskbar Extension");
  CHECK(VersionText(Block, Strings + L"FileVersion") == Version);
  CHECK(VersionText(Block, Strings + L"ProductVersion") == Version);
}

void LoadedInTheTaskbarsProcessClampsTheRebar(const TFakeTaskbar& Taskbar) {
  constexpr int Marker = 2147483647;
  constexpr UINT NoMove = SWP_NOMOVE;
  struct TRow {
    const char* Name;
    WPARAM MaxWidth;
    LPARAM MaxHeight;
    int X, Y, Width, Height;
    UINT Flags;
    TSize Expected;
  };
  const TRow Rows[] = {
      {"no limits", 0, 0, 0, 0, 700, 40, NoMove, {700, 40}},
      {"only a width limit", 500, 0, 0, 0, 700, 40, NoMove, {700, 40}},
      {"only a height limit", 0, 500, 0, 0, 40, 700, NoMove, {40, 700}},
      {"horizontal: width held, height not", 500, 30, 0, 0, 700, 40, NoMove, {500, 40}},
      {"horizontal within the limit", 500, 30, 0, 0, 400, 40, NoMove, {400, 40}},
      {"vertical: height held, width not", 30, 500, 0, 0, 40, 700, NoMove, {40, 500}},
      {"as wide as high", 30, 30, 0, 0, 700, 700, NoMove, {700, 700}},
      {"held width turns it vertical", 30, 500, 0, 0, 700, 600, NoMove, {30, 500}},
      {"the console's marked resize", 500, 30, Marker, Marker, 700, 40, NoMove, {700, 40}},
      {"marked in x only", 500, 30, Marker, 0, 700, 40, NoMove, {700, 40}},
      {"marked in y only", 500, 30, 0, Marker, 700, 40, NoMove, {700, 40}},
      {"limits are the parameters' low 32 bits",
       static_cast<WPARAM>(0xFFFFFFFF000001F4ull),
       static_cast<LPARAM>(0x100000001Eull),
       0,
       0,
       700,
       40,
       NoMove,
       {500, 40}},
      {"a pure move", 500, 30, 10, 5, 700, 40, SWP_NOSIZE, StartSize},
  };
  for (const TRow& Row : Rows) {
    ResetRebar(Taskbar);
    Taskbar.PostLimits(Row.MaxWidth, Row.MaxHeight);
    const RECT Rect = Taskbar.SetRebarPos(Row.X, Row.Y, Row.Width, Row.Height, Row.Flags);
    CheckSize(Row.Name, Rect, Row.Expected, __LINE__);
    if (Row.Flags & SWP_NOSIZE)
      CurrentChecks().Check(Rect.left == Row.X && Rect.top == Row.Y, std::string(Row.Name) + ": moved", __FILE__,
                            __LINE__);
  }
}

// The console's hook: the library's export, installed as a shell hook, passes every call
// on to the next hook.
// Installed before the library's hook, and so called after it: it sees a call only when
// HookProc passes it on.
int WindowsCreatedSeen = 0;

LRESULT CALLBACK CountWindowsCreated(int Code, WPARAM wParam, LPARAM lParam) {
  if (Code == HSHELL_WINDOWCREATED) ++WindowsCreatedSeen;
  return CallNextHookEx(nullptr, Code, wParam, lParam);
}

void HookProcInstallsAsAShellHookAndPassesCallsOn(const TLibrary& Library) {
  const TShellHook Next(CountWindowsCreated, nullptr, GetCurrentThreadId());
  CHECK(Next.Installed());
  const HOOKPROC HookProc = Library.HookProc();
  CHECK(HookProc != nullptr);
  const TShellHook Hook(HookProc, Library.Module(), GetCurrentThreadId());
  CHECK(Hook.Installed());
  CreateTopLevelWindow();
  CHECK(WindowsCreatedSeen == 1);
}

void FreedLibraryLeavesTheRebarAlone(const TFakeTaskbar& Taskbar, TLibrary& Library) {
  Library.Free();
  CHECK(!LibraryMapped());
  ResetRebar(Taskbar);
  Taskbar.PostLimits(500, 30);
  CheckSize("after FreeLibrary", Taskbar.SetRebarPos(0, 0, 700, 40, SWP_NOMOVE), {700, 40}, __LINE__);
}

// The console's road: a second process hooks the taskbar's thread, which maps the library
// into this one, and its posted limits hold its own resize of the rebar.
void AnotherProcessHooksTheTaskbarAndSetsItsLimits(const TFakeTaskbar& Taskbar) {
  CHECK(!LibraryMapped());
  ResetRebar(Taskbar);
  CHECK(RunConsoleProcess() == 0); // the console saw 700 held to 500
  CHECK(LibraryMapped());
}

// A crash (say, a subclass left behind in an unloaded library) ends the program at once
// with a message, instead of starting Wine's debugger, which waits for the time-out.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* Exception) {
  std::printf("crashed: exception 0x%08lx at %p\n", Exception->ExceptionRecord->ExceptionCode,
              Exception->ExceptionRecord->ExceptionAddress);
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int main(int argc, char** argv) {
  SetUnhandledExceptionFilter(ReportCrash);
  if (argc > 1 && argv[1] == std::string_view(ConsoleArgument)) return RunAsConsole();

  TChecks& Checks = CurrentChecks();
  Checks.Run("LoadedBeforeTheTaskbarClampsNothing", LoadedBeforeTheTaskbarClampsNothing);
  Checks.Run("ExportsOnlyHookProcAndImportsOnlySystemLibraries", ExportsOnlyHookProcAndImportsOnlySystemLibraries);
  Checks.Run("VersionBlockNamesTheLibraryAndTheProductVersion", VersionBlockNamesTheLibraryAndTheProductVersion);
  try {
    const TFakeTaskbar Taskbar;
    TLibrary Library;
    Checks.Run("LoadedInTheTaskbarsProcessClampsTheRebar", [&] { LoadedInTheTaskbarsProcessClampsTheRebar(Taskbar); });
    Checks.Run("HookProcInstallsAsAShellHookAndPassesCallsOn",
               [&] { HookProcInstallsAsAShellHookAndPassesCallsOn(Library); });
    Checks.Run("FreedLibraryLeavesTheRebarAlone", [&] { FreedLibraryLeavesTheRebarAlone(Taskbar, Library); });
    Checks.Run("AnotherProcessHooksTheTaskbarAndSetsItsLimits",
               [&] { AnotherProcessHooksTheTaskbarAndSetsItsLimits(Taskbar); });
  } catch (const std::exception& Error) {
    std::printf("%s\n", Error.what());
    return 1;
  }
  std::printf("%s\n", Checks.AllPassed() ? "all passed" : (std::to_string(Checks.FailedCases()) + " failed").c_str());
  return Checks.AllPassed() ? 0 : 1;
}
