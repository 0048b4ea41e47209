#include "Core.ProcessIcon.h"

#include <optional>
#include <utility>

#include "Common.Exceptions.h"
#include "Common.Format.h"
#include "Core.DesktopIcons.h"
#include "Core.IconImage.h"

namespace {

constexpr const char* IncorrectIconSizeText = "Incorrect icon size: %d (1 to %d expected)";
constexpr const char* UnitName = "Core.ProcessIcon";

// The data folders whose "applications" folders the index reads.
std::vector<std::filesystem::path> DataFoldersOf(const TDesktopEntryIndex* DesktopEntries) {
  Assert(DesktopEntries != nullptr, UnitName, __LINE__);
  std::vector<std::filesystem::path> folders;
  folders.reserve(DesktopEntries->Folders().size());
  for (const std::filesystem::path& folder : DesktopEntries->Folders())
    folders.push_back(folder.parent_path());
  return folders;
}

} // namespace

TComponentReference<TProcessIcon> GProcessIcon;

TProcessIcon::TProcessIcon(std::shared_ptr<TDesktopEntryIndex> DesktopEntries)
    : FDesktopEntries(std::move(DesktopEntries)), FDataFolders(DataFoldersOf(FDesktopEntries.get())) {}

std::vector<uint8_t> TProcessIcon::GetIconData(const std::string& Key, int32_t Size) {
  if (const std::vector<uint8_t>* cached = Find(Key)) return *cached;
  // A size no icon can have is the request's fault, not the executable's: nothing is kept.
  if (Size < 1 || Size > MaxIcoSide) throw Exception(Format(IncorrectIconSizeText, Size, MaxIcoSide));
  std::vector<uint8_t> icon = MakeIcon(Key, Size);
  Add(Key, icon);
  return icon;
}

std::vector<uint8_t> TProcessIcon::MakeIcon(const std::string& ImagePath, int32_t Size) const {
  const std::string iconName = FDesktopEntries->IconName(ImagePath);
  const std::optional<std::filesystem::path> file = FindThemeIcon(iconName, Size, FDataFolders);
  if (!file) return {};
  const std::optional<TIconImage> image = LoadIconImage(*file, Size);
  return image ? EncodeIcoFile(*image) : std::vector<uint8_t>();
}
