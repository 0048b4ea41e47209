#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Common.Types.h"
#include "Core.Reference.h"

// The icons of executables as the console asks for them: by the executable's path,
// exactly as sent (case-sensitive), to the bytes of a one-image .ico file, empty for
// an executable without icon. An executable's icon is made once, at the size first
// asked for, and kept while the service runs, an empty one included. Callers hold the
// cache's lock, and hold no other lock with it.
class TProcessIcon : public TLockableDictionary<std::string, std::vector<uint8_t>> {
public:
  // Icons of the desktop entries in ApplicationFolders() (programs found through
  // $PATH), from the icon themes of the data folders that hold those folders.
  TProcessIcon();
  TProcessIcon(std::vector<std::filesystem::path> ApplicationFolders, std::string SearchPath);

  // The icon of the executable Key, Size x Size pixels when it is made now. Key is
  // only compared with the programs of desktop entries: the file it names is never
  // opened. A Size outside 1..256 raises when an icon has to be made.
  std::vector<uint8_t> GetIconData(const std::string& Key, int32_t Size);

private:
  std::vector<uint8_t> MakeIcon(const std::string& ImagePath, int32_t Size) const;

  const std::vector<std::filesystem::path> FApplicationFolders;
  const std::vector<std::filesystem::path> FDataFolders;
  const std::string FSearchPath;
};

// The service's icon cache, published by the engine while it exists.
extern TComponentReference<TProcessIcon> GProcessIcon;
