#pragma once

#include <windows.h>

#include <string>
#include <vector>

// What a loaded module's image offers and needs, read from its export and import
// directories.
struct TModuleImage {
  DWORD ExportCount = 0;                  // exported functions, by name or by ordinal only
  std::vector<std::string> ExportNames;   // the names among them
  std::vector<std::string> ImportedFiles; // the libraries it imports from
};

TModuleImage ReadModuleImage(HMODULE Module);
