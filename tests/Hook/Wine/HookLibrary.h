#pragma once

#include <windows.h>

#include <string>

// The library under test, as the console handles it: QVGUI.dll beside the program,
// loaded by path, its export installed as a shell hook.

constexpr wchar_t LibraryFile[] = L"QVGUI.dll";

std::wstring ProgramPath();
std::wstring LibraryPath();
// Whether the library is mapped into this process.
bool LibraryMapped();

// Loads the library for the scope; Free unloads it earlier.
class TLibrary {
public:
  TLibrary();
  ~TLibrary() { Free(); }
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;

  HMODULE Module() const { return FModule; }
  HOOKPROC HookProc() const;
  void Free();

private:
  HMODULE FModule;
};

// A shell hook for the scope.
class TShellHook {
public:
  TShellHook(HOOKPROC Procedure, HMODULE Module, DWORD ThreadId);
  ~TShellHook();
  TShellHook(const TShellHook&) = delete;
  TShellHook& operator=(const TShellHook&) = delete;

  bool Installed() const { return FHook != nullptr; }

private:
  HHOOK FHook;
};
