#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the picture of a program lies: the "Icon" of its desktop entry, looked up in
// the "hicolor" icon theme and the "pixmaps" folders of the data folders.

// The "Icon" of the "[Desktop Entry]" group of a desktop entry file's text; empty when
// there is none.
std::string DesktopEntryIcon(std::string_view Text);

// The "Icon" of the desktop entry whose program (Exec or TryExec, found through
// SearchPath when named without a folder) is the executable ImagePath. Folders are
// searched in order of precedence. Empty when no entry names the executable. Only the
// entries' files are read: ImagePath is compared, never opened.
std::string FindDesktopIconName(const std::string& ImagePath,
                                const std::vector<std::filesystem::path>& ApplicationFolders,
                                const std::string& SearchPath);

// The file of the icon IconName best suited to Size pixels: a PNG of exactly that size,
// else a scalable SVG, else the nearest larger PNG, else the largest smaller one, from
// "icons/hicolor" under the data folders; failing those, a PNG or SVG of that name in
// their "pixmaps" folders. An IconName that is an absolute path names the file itself.
std::optional<std::filesystem::path> FindThemeIcon(const std::string& IconName, int Size,
                                                   const std::vector<std::filesystem::path>& DataFolders);
