#include "Core.DesktopIcons.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "Common.Text.h"
#include "Core.DesktopEntries.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view EntryGroupLine = "[Desktop Entry]";
constexpr std::string_view IconKey = "Icon";
constexpr std::string_view DesktopExtension = ".desktop";
constexpr std::string_view ThemeFolder = "icons/hicolor";
constexpr std::string_view ThemeAppsFolder = "apps";
constexpr std::string_view ScalableFolder = "scalable";
constexpr std::string_view PixmapsFolder = "pixmaps";
constexpr std::string_view PngExtension = ".png";
constexpr std::string_view SvgExtension = ".svg";
// A desktop entry is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t MaxEntrySize = 256 * 1024;

std::string ReadEntryFile(const fs::path& File) {
  std::error_code error;
  if (fs::file_size(File, error) > MaxEntrySize || error) return {};
  std::ifstream stream(File, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The executable a program of an entry starts, every link resolved as in the path of
// a running program; empty when it names no file.
fs::path ResolveProgram(const std::string& Program, const std::string& SearchPath) {
  if (Program.empty()) return {};
  std::vector<fs::path> candidates;
  if (Program.find('/') != std::string::npos)
    candidates.emplace_back(Program);
  else {
    std::stringstream folders(SearchPath);
    for (std::string folder; std::getline(folders, folder, ':');)
      if (!folder.empty()) candidates.push_back(fs::path(folder) / Program);
  }
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    fs::path resolved = fs::canonical(candidate, error);
    if (!error && fs::is_regular_file(resolved, error)) return resolved;
  }
  return {};
}

// The desktop entry files below Folder, in name order.
std::vector<fs::path> EntryFiles(const fs::path& Folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(Folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->path().extension() == DesktopExtension && it->is_regular_file(ignored)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The pixel size of a theme folder "NxN"; nothing for any other name.
std::optional<int> ThemeFolderSize(std::string_view Name) {
  const size_t cross = Name.find('x');
  if (cross == std::string_view::npos || Name.substr(0, cross) != Name.substr(cross + 1)) return std::nullopt;
  int size = 0;
  const auto [end, error] = std::from_chars(Name.data(), Name.data() + cross, size);
  if (error != std::errc() || end != Name.data() + cross || size <= 0) return std::nullopt;
  return size;
}

bool IsFile(const fs::path& Path) {
  std::error_code error;
  return fs::is_regular_file(Path, error);
}

// How well an icon file of the theme suits a request for Size pixels; lower is better.
struct TIconCandidate {
  int Rank = 0;     // 0 exact, 1 scalable, 2 larger, 3 smaller
  int Distance = 0; // from the requested size, within the rank
  fs::path File;

  bool operator<(const TIconCandidate& Other) const {
    return Rank != Other.Rank ? Rank < Other.Rank : Distance < Other.Distance;
  }
};

std::optional<TIconCandidate> BestThemeIcon(const std::string& IconName, int Size, const fs::path& ThemeRoot) {
  std::optional<TIconCandidate> best;
  std::error_code error;
  for (fs::directory_iterator it(ThemeRoot, error), end; !error && it != end; it.increment(error)) {
    const std::string folder = it->path().filename().string();
    TIconCandidate candidate;
    if (folder == ScalableFolder) {
      candidate = {1, 0, it->path() / ThemeAppsFolder / (IconName + std::string(SvgExtension))};
    } else if (const std::optional<int> size = ThemeFolderSize(folder)) {
      const int rank = *size == Size ? 0 : *size > Size ? 2 : 3;
      candidate = {rank, std::abs(*size - Size), it->path() / ThemeAppsFolder / (IconName + std::string(PngExtension))};
    } else {
      continue;
    }
    // The earlier data folder wins a tie, and so does the earlier-found candidate.
    if ((!best || candidate < *best) && IsFile(candidate.File)) best = std::move(candidate);
  }
  return best;
}

} // namespace

std::string DesktopEntryIcon(std::string_view Text) {
  bool inGroup = false;
  while (!Text.empty()) {
    const size_t end = Text.find('\n');
    const std::string_view line = Trim(Text.substr(0, end));
    Text = end == std::string_view::npos ? std::string_view() : Text.substr(end + 1);
    if (line.starts_with('[')) {
      if (inGroup) break; // only the entry's own group counts
      inGroup = line == EntryGroupLine;
      continue;
    }
    const size_t equals = line.find('=');
    if (inGroup && equals != std::string_view::npos && Trim(line.substr(0, equals)) == IconKey)
      return std::string(Trim(line.substr(equals + 1)));
  }
  return {};
}

std::string FindDesktopIconName(const std::string& ImagePath, const std::vector<fs::path>& ApplicationFolders,
                                const std::string& SearchPath) {
  if (ImagePath.empty()) return {};
  for (const fs::path& folder : ApplicationFolders)
    for (const fs::path& file : EntryFiles(folder)) {
      const std::string text = ReadEntryFile(file);
      const std::optional<TDesktopEntry> entry = ParseDesktopEntry(text);
      if (!entry) continue;
      for (const std::string& program : {entry->Program, entry->TryExec})
        if (ResolveProgram(program, SearchPath) == fs::path(ImagePath)) return DesktopEntryIcon(text);
    }
  return {};
}

std::optional<fs::path> FindThemeIcon(const std::string& IconName, int Size, const std::vector<fs::path>& DataFolders) {
  if (IconName.empty()) return std::nullopt;
  const fs::path named(IconName);
  if (named.is_absolute()) return IsFile(named) ? std::optional<fs::path>(named) : std::nullopt;
  // A bare name only: "../x" must not lead out of the icon folders.
  if (named.has_parent_path() || IconName == "." || IconName == "..") return std::nullopt;

  std::optional<TIconCandidate> best;
  for (const fs::path& folder : DataFolders)
    if (std::optional<TIconCandidate> found = BestThemeIcon(IconName, Size, folder / ThemeFolder))
      if (!best || *found < *best) best = std::move(found);
  if (best) return best->File;

  // Older programs name a file of the pixmaps folder, with or without its extension.
  const bool hasExtension = named.extension() == PngExtension || named.extension() == SvgExtension;
  for (const fs::path& folder : DataFolders) {
    if (hasExtension && IsFile(folder / PixmapsFolder / named)) return folder / PixmapsFolder / named;
    for (const std::string_view extension : {PngExtension, SvgExtension}) {
      const fs::path file = folder / PixmapsFolder / (IconName + std::string(extension));
      if (IsFile(file)) return file;
    }
  }
  return std::nullopt;
}
