/*
 * Reads a loaded module's export and import tables straight from its mapped image. The DOS
 * header's e_lfanew leads to the NT headers and their data directories. Every address found there
 * is relative to the module's base.
 */
#include "ModuleImage.h"

namespace {

const IMAGE_DATA_DIRECTORY& Directory(const BYTE* Base, int Entry) {
  const auto& Dos = *reinterpret_cast<const IMAGE_DOS_HEADER*>(Base);
  const auto& Nt = *reinterpret_cast<const IMAGE_NT_HEADERS*>(Base + Dos.e_lfanew);
  return Nt.OptionalHeader.DataDirectory[Entry];
}

} // namespace

TModuleImage ReadModuleImage(HMODULE Module) {
  const auto* Base = reinterpret_cast<const BYTE*>(Module);
  TModuleImage Image;

  if (const IMAGE_DATA_DIRECTORY& Exports = Directory(Base, IMAGE_DIRECTORY_ENTRY_EXPORT); Exports.Size != 0) {
    const auto& Table = *reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(Base + Exports.VirtualAddress);
    // NumberOfFunctions also counts exports that have only an ordinal, so it can exceed the number
    // of names.
    Image.ExportCount = Table.NumberOfFunctions;
    const auto* Names = reinterpret_cast<const DWORD*>(Base + Table.AddressOfNames);
    for (DWORD i = 0; i < Table.NumberOfNames; ++i)
      Image.ExportNames.emplace_back(reinterpret_cast<const char*>(Base + Names[i]));
  }

  if (const IMAGE_DATA_DIRECTORY& Imports = Directory(Base, IMAGE_DIRECTORY_ENTRY_IMPORT); Imports.Size != 0) {
    // The descriptor list ends at an entry whose Name is zero.
    for (const auto* Entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(Base + Imports.VirtualAddress);
         Entry->Name != 0; ++Entry)
      Image.ImportedFiles.emplace_back(reinterpret_cast<const char*>(Base + Entry->Name));
  }
  return Image;
}
