#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The programs' names for people, as their desktop entries give them.

// What a desktop entry says of the program it starts.
struct TDesktopEntry {
  std::string Name;    // "Name" of the "[Desktop Entry]" group
  std::string Program; // the program of "Exec" (its first argument)
  std::string TryExec; // "TryExec", when given
};

// Reads the "[Desktop Entry]" group of a desktop entry file's text. Nothing when the
// group is missing, it has no Name, it is hidden, or it starts no program.
std::optional<TDesktopEntry> ParseDesktopEntry(std::string_view Text);

// The folders where desktop entries of applications lie: "applications" under
// $XDG_DATA_HOME (or ~/.local/share) and under each folder of $XDG_DATA_DIRS (or
// /usr/local/share and /usr/share), in that order of precedence.
std::vector<std::filesystem::path> ApplicationFolders();

// The Name of the desktop entry of each executable, read from the application
// folders into one index. The index is read anew only when a folder has changed
// (looked at no more than once a second), never per look-up. Any thread may ask.
class TDesktopEntryIndex {
public:
  // SearchPath: the folders where a program named without a folder is found ($PATH).
  TDesktopEntryIndex(std::vector<std::filesystem::path> Folders, std::string SearchPath);

  // The Name of the entry whose program resolves to the executable ImagePath; empty
  // when there is none.
  std::string Describe(const std::string& ImagePath);

private:
  using TClock = std::chrono::steady_clock;
  // Every folder below the application folders, with the time it was last changed.
  using TFolderStamps = std::vector<std::pair<std::filesystem::path, std::filesystem::file_time_type>>;

  TFolderStamps StampFolders() const;
  void Rebuild();
  void AddEntry(const std::filesystem::path& File);
  std::string Resolve(const std::string& Program) const;

  const std::vector<std::filesystem::path> FFolders;
  const std::string FSearchPath;
  std::mutex FMutex;
  std::map<std::string, std::string> FNames; // executable path -> Name
  TFolderStamps FStamps;
  std::optional<TClock::time_point> FLastCheck;
};
