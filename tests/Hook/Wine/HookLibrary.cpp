/*
 * Finds, loads and hooks the library as the console does. Each handle is owned by an object that
 * releases it at the end of its scope.
 */
#include "HookLibrary.h"

#include <stdexcept>

std::wstring ProgramPath() {
  std::wstring Path(MAX_PATH, L'\0');
  const DWORD Length = GetModuleFileNameW(nullptr, Path.data(), static_cast<DWORD>(Path.size()));
  // The returned length leaves out the terminating null, so the resize drops the unused part of
  // the buffer.
  Path.resize(Length);
  return Path;
}

// Beside this program, as the console keeps it beside itself.
std::wstring LibraryPath() {
  const std::wstring Program = ProgramPath();
  // With no backslash in the path, npos + 1 wraps to 0 and the result is the bare file name.
  return Program.substr(0, Program.find_last_of(L'\\') + 1) + LibraryFile;
}

bool LibraryMapped() { return GetModuleHandleW(LibraryFile) != nullptr; }

TLibrary::TLibrary() : FModule(LoadLibraryW(LibraryPath().c_str())) {
  if (FModule == nullptr)
    throw std::runtime_error("cannot load QVGUI.dll (error " + std::to_string(GetLastError()) + ")");
}

// Through void (*)(), the generic function pointer, to the export's own type.
HOOKPROC TLibrary::HookProc() const {
  return reinterpret_cast<HOOKPROC>(reinterpret_cast<void (*)()>(GetProcAddress(FModule, "HookProc")));
}

void TLibrary::Free() {
  if (FModule != nullptr) FreeLibrary(FModule);
  // Cleared so that the destructor's Free, after an earlier Free, releases nothing a second time.
  FModule = nullptr;
}

TShellHook::TShellHook(HOOKPROC Procedure, HMODULE Module, DWORD ThreadId)
    : FHook(SetWindowsHookExW(WH_SHELL, Procedure, Module, ThreadId)) {}

TShellHook::~TShellHook() {
  if (FHook != nullptr) UnhookWindowsHookEx(FHook);
}
