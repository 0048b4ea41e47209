#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Where the picture of a program lies: the "Icon" of its desktop entry (kept by the
// desktop-entry index) looked up in the "hicolor" icon theme and the "pixmaps" folders
// of the data folders.

// The file of the icon IconName best suited to Size pixels: a PNG of exactly that size,
// else a scalable SVG, else the nearest larger PNG, else the largest smaller one, from
// "icons/hicolor" under the data folders; failing those, a PNG or SVG of that name in
// their "pixmaps" folders. An IconName that is an absolute path names the file itself.
std::optional<std::filesystem::path> FindThemeIcon(const std::string& IconName, int Size,
                                                   const std::vector<std::filesystem::path>& DataFolders);
