#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The programs' names for people and their icons, as their desktop entries give them.

// What a desktop entry says of the program it starts.
struct TDesktopEntry {
  std::string Name;    // "Name" of the "[Desktop Entry]" group
  std::string Program; // the program of "Exec" (its first argument)
  std::string TryExec; // "TryExec", when given
  std::string Icon;    // "Icon", when given: a name of the icon theme, or a file
};

// Reads the "[Desktop Entry]" group of a desktop entry file's text. Nothing when the
// group is missing, it has no Name, it is hidden, or it starts no program.
std::optional<TDesktopEntry> ParseDesktopEntry(std::string_view Text);

// The folders where desktop entries of applications lie: "applications" under
// $XDG_DATA_HOME (or ~/.local/share) and under each folder of $XDG_DATA_DIRS (or
// /usr/local/share and /usr/share), in that order of precedence.
std::vector<std::filesystem::path> ApplicationFolders();

// The Name and Icon of the desktop entry of each executable, read from the
// application folders into one index, which the process descriptions and the icons
// share. The index is read anew only when a folder has changed (looked at no more than
// once a second), never per look-up. Any thread may ask; its own lock is innermost
// (taken under the icon cache's lock, nothing taken under it).
class TDesktopEntryIndex {
public:
  // SearchPath: the folders where a program named without a folder is found ($PATH;
  // a common default when empty).
  TDesktopEntryIndex(std::vector<std::filesystem::path> Folders, std::string SearchPath);

  // The Name of the entry whose program resolves to the executable ImagePath; empty
  // when there is none.
  std::string Describe(const std::string& ImagePath);
  // The Icon of that entry; empty when there is no entry or it names no icon.
  // ImagePath is only a key: the file it names is never opened.
  std::string IconName(const std::string& ImagePath);

  // The application folders read, in order of precedence.
  const std::vector<std::filesystem::path>& Folders() const { return FFolders; }

private:
  // What the index keeps of an executable's entry.
  struct TEntryFacts {
    std::string Name;
    std::string Icon;
  };

  using TClock = std::chrono::steady_clock;
  // Every folder below the application folders, with the time it was last changed.
  using TFolderStamps = std::vector<std::pair<std::filesystem::path, std::filesystem::file_time_type>>;

  // The facts of ImagePath's entry, the index first brought up to date; the caller
  // holds FMutex.
  const TEntryFacts* Find(const std::string& ImagePath);
  TFolderStamps StampFolders() const;
  void Rebuild();
  void AddEntry(const std::filesystem::path& File);
  std::string Resolve(const std::string& Program) const;

  const std::vector<std::filesystem::path> FFolders;
  const std::string FSearchPath;
  std::mutex FMutex;
  std::map<std::string, TEntryFacts> FEntries; // by executable path
  TFolderStamps FStamps;
  std::optional<TClock::time_point> FLastCheck;
};
