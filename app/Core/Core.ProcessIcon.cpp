/*
 * Turns an executable path into .ico bytes. The desktop entry naming the program gives an icon
 * name, the icon themes under the data folders give a file, and that file is loaded at the
 * requested size and encoded. GetIconData keeps every result, empty ones included, in the
 * dictionary it inherits.
 */
#include "Core.ProcessIcon.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "Common.Format.h"
#include "Core.DesktopEntries.h"
#include "Core.DesktopIcons.h"
#include "Core.IconImage.h"

namespace {

constexpr const char* IncorrectIconSizeText = "Incorrect icon size: %d (1 to %d expected)";
constexpr const char* FallbackSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The data folders whose "applications" folders these are.
std::vector<std::filesystem::path> DataFoldersOf(const std::vector<std::filesystem::path>& ApplicationFolders) {
  std::vector<std::filesystem::path> folders;
  folders.reserve(ApplicationFolders.size());
  for (const std::filesystem::path& folder : ApplicationFolders)
    folders.push_back(folder.parent_path());
  return folders;
}

std::string ProgramSearchPath() {
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to the fixed list.
  return path != nullptr && *path != '\0' ? std::string(path) : std::string(FallbackSearchPath);
}

} // namespace

TComponentReference<TProcessIcon> GProcessIcon;

TProcessIcon::TProcessIcon() : TProcessIcon(ApplicationFolders(), ProgramSearchPath()) {}

TProcessIcon::TProcessIcon(std::vector<std::filesystem::path> ApplicationFolders, std::string SearchPath)
    : FApplicationFolders(std::move(ApplicationFolders)), FDataFolders(DataFoldersOf(FApplicationFolders)),
      FSearchPath(std::move(SearchPath)) {}

std::vector<uint8_t> TProcessIcon::GetIconData(const std::string& Key, int32_t Size) {
  // The cache is looked up before the size check, so a cached key answers whatever Size is asked.
  if (const std::vector<uint8_t>* cached = Find(Key)) return *cached;
  // A size no icon can have is the request's fault, not the executable's: nothing is kept.
  if (Size < 1 || Size > MaxIcoSide) throw Exception(Format(IncorrectIconSizeText, Size, MaxIcoSide));
  std::vector<uint8_t> icon = MakeIcon(Key, Size);
  Add(Key, icon);
  return icon;
}

std::vector<uint8_t> TProcessIcon::MakeIcon(const std::string& ImagePath, int32_t Size) const {
  const std::string iconName = FindDesktopIconName(ImagePath, FApplicationFolders, FSearchPath);
  const std::optional<std::filesystem::path> file = FindThemeIcon(iconName, Size, FDataFolders);
  // Both a missing theme file and an unloadable image give empty bytes, which are then cached.
  if (!file) return {};
  const std::optional<TIconImage> image = LoadIconImage(*file, Size);
  return image ? EncodeIcoFile(*image) : std::vector<uint8_t>();
}
