/*
 * Maps an executable's resolved path to the name and icon of the desktop entry that starts it.
 * ParseDesktopEntry reads the first "[Desktop Entry]" group of a file's text. TDesktopEntryIndex
 * walks its folders (ApplicationFolders gives the XDG ones) and parses each .desktop file. It
 * resolves the entry's Exec program and TryExec to canonical files through the search path and
 * keys the facts by those paths. Describe and IconName take the mutex and go through Find, which
 * rebuilds the whole map when the folders' change times differ.
 */
#include "Core.DesktopEntries.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

constexpr std::string_view EntryGroup = "[Desktop Entry]";
constexpr std::string_view DefaultSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::string_view DesktopExtension = ".desktop";
// A desktop entry is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t MaxEntrySize = 256 * 1024;
// How long a look at the folders' change times stands.
constexpr auto FolderCheckInterval = std::chrono::seconds(1);

// Strips "\r" as well, so files with CR LF line ends parse like the rest. An all-blank line gives
// an empty view.
std::string_view Trim(std::string_view Text) {
  const size_t first = Text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = Text.find_last_not_of(" \t\r");
  return Text.substr(first, last - first + 1);
}

// The value with the escapes of the desktop-entry format ("\s", "\t", "\\") undone.
std::string Unescape(std::string_view Value) {
  std::string text;
  for (size_t i = 0; i < Value.size(); ++i) {
    // A lone backslash at the end is kept as it is. An unknown escape keeps its character: "\q"
    // gives "q" and "\\" gives one backslash. For example, "a\sb" gives "a b".
    if (Value[i] != '\\' || i + 1 == Value.size()) {
      text += Value[i];
      continue;
    }
    const char next = Value[++i];
    text += next == 's' ? ' ' : next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return text;
}

// The arguments of an Exec line: separated by blanks, a double-quoted argument taken
// whole with its backslash escapes undone.
std::vector<std::string> SplitArguments(std::string_view Line) {
  std::vector<std::string> arguments;
  size_t i = 0;
  while (i < Line.size()) {
    while (i < Line.size() && (Line[i] == ' ' || Line[i] == '\t'))
      ++i;
    if (i == Line.size()) break;
    std::string argument;
    // Inside quotes a backslash takes the next character literally. An unclosed quote takes the
    // rest of the line, and the ++i past the end then ends the outer loop. A quote inside an
    // unquoted argument is an ordinary character.
    if (Line[i] == '"') {
      for (++i; i < Line.size() && Line[i] != '"'; ++i) {
        if (Line[i] == '\\' && i + 1 < Line.size()) ++i;
        argument += Line[i];
      }
      ++i; // the closing quote
    } else {
      while (i < Line.size() && Line[i] != ' ' && Line[i] != '\t')
        argument += Line[i++];
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

// The program an Exec line starts; "env NAME=value ... program" starts the program.
std::string ProgramOf(std::string_view Exec) {
  const std::vector<std::string> arguments = SplitArguments(Exec);
  size_t i = 0;
  // For example, "env A=1 B=2 /opt/x %U" gives "/opt/x". An Exec of only "env" and assignments
  // gives an empty program.
  if (i < arguments.size() && arguments[i] == "env") {
    ++i;
    while (i < arguments.size() && arguments[i].find('=') != std::string::npos)
      ++i;
  }
  return i < arguments.size() ? arguments[i] : std::string();
}

std::string EnvironmentOr(const char* Name, std::string_view Default) {
  const char* value = std::getenv(Name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(Default);
}

std::vector<std::string> SplitColons(const std::string& Text) {
  std::vector<std::string> parts;
  std::stringstream stream(Text);
  std::string part;
  // Empty parts are dropped, so "::/usr/bin" gives only "/usr/bin".
  while (std::getline(stream, part, ':'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

} // namespace

std::optional<TDesktopEntry> ParseDesktopEntry(std::string_view Text) {
  TDesktopEntry entry;
  bool inGroup = false;
  bool seenGroup = false;
  bool hidden = false;
  std::string exec;
  while (!Text.empty()) {
    const size_t end = Text.find('\n');
    const std::string_view line = Trim(Text.substr(0, end));
    Text = end == std::string_view::npos ? std::string_view() : Text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Groups before the entry group are only skipped. Once inside it, the next header ends the
      // parse, so keys of later groups never count.
      if (seenGroup && inGroup) break; // only the first such group counts
      inGroup = line == EntryGroup;
      seenGroup = seenGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    // The first Name, Exec, TryExec and Icon each win, while the last Hidden wins. A key written
    // "Name[de]" differs from "Name" and is ignored.
    const std::string value = Unescape(Trim(line.substr(equals + 1)));
    // Localised keys ("Name[de]") are not the program's own name.
    if (key == "Name" && entry.Name.empty())
      entry.Name = value;
    else if (key == "Exec" && exec.empty())
      exec = value;
    else if (key == "TryExec" && entry.TryExec.empty())
      entry.TryExec = value;
    else if (key == "Icon" && entry.Icon.empty())
      entry.Icon = value;
    else if (key == "Hidden")
      hidden = value == "true";
  }
  entry.Program = ProgramOf(exec);
  // An entry is dropped when it is hidden, has no name, or has neither a program nor a TryExec to
  // match a running executable against.
  if (hidden || entry.Name.empty() || (entry.Program.empty() && entry.TryExec.empty())) return std::nullopt;
  return entry;
}

std::vector<std::filesystem::path> ApplicationFolders() {
  std::vector<std::filesystem::path> folders;
  // The user's data folder comes first, then each XDG_DATA_DIRS folder in order. For example, with
  // only HOME=/home/u set, the result is /home/u/.local/share/applications,
  // /usr/local/share/applications and /usr/share/applications.
  std::string dataHome = EnvironmentOr("XDG_DATA_HOME", "");
  if (dataHome.empty()) {
    const std::string home = EnvironmentOr("HOME", "");
    if (!home.empty()) dataHome = home + "/.local/share";
  }
  if (!dataHome.empty()) folders.emplace_back(std::filesystem::path(dataHome) / "applications");
  for (const std::string& folder : SplitColons(EnvironmentOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share")))
    folders.emplace_back(std::filesystem::path(folder) / "applications");
  return folders;
}

TDesktopEntryIndex::TDesktopEntryIndex(std::vector<std::filesystem::path> Folders, std::string SearchPath)
    : FFolders(std::move(Folders)),
      FSearchPath(SearchPath.empty() ? std::string(DefaultSearchPath) : std::move(SearchPath)) {}

std::string TDesktopEntryIndex::Describe(const std::string& ImagePath) {
  std::lock_guard guard(FMutex);
  const TEntryFacts* facts = Find(ImagePath);
  return facts == nullptr ? std::string() : facts->Name;
}

std::string TDesktopEntryIndex::IconName(const std::string& ImagePath) {
  std::lock_guard guard(FMutex);
  const TEntryFacts* facts = Find(ImagePath);
  return facts == nullptr ? std::string() : facts->Icon;
}

const TDesktopEntryIndex::TEntryFacts* TDesktopEntryIndex::Find(const std::string& ImagePath) {
  const TClock::time_point now = TClock::now();
  // The first call always stamps the folders. Later calls within one second use the map as it
  // stands.
  if (!FLastCheck || now - *FLastCheck >= FolderCheckInterval) {
    FLastCheck = now;
    TFolderStamps stamps = StampFolders();
    // The whole list is compared, order included. A folder that appears, vanishes or changes its
    // time causes a full rebuild.
    if (stamps != FStamps) {
      FStamps = std::move(stamps);
      Rebuild();
    }
  }
  const auto found = FEntries.find(ImagePath);
  return found == FEntries.end() ? nullptr : &found->second;
}

TDesktopEntryIndex::TFolderStamps TDesktopEntryIndex::StampFolders() const {
  TFolderStamps stamps;
  for (const std::filesystem::path& folder : FFolders) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(folder, error);
    // An error while walking ends that folder's walk quietly, with the stamps gathered so far
    // kept.
    if (error) continue; // a missing folder adds nothing; its appearance is a change
    stamps.emplace_back(folder, time);
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code ignored;
      if (it->is_directory(ignored))
        stamps.emplace_back(it->path(), std::filesystem::last_write_time(it->path(), ignored));
    }
  }
  return stamps;
}

void TDesktopEntryIndex::Rebuild() {
  FEntries.clear();
  for (const std::filesystem::path& folder : FFolders) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code ignored;
      if (it->path().extension() == DesktopExtension && it->is_regular_file(ignored)) files.push_back(it->path());
    }
    // Sorting fixes the order within a folder. When two files resolve to the same executable, the
    // one that sorts first keeps it.
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files)
      AddEntry(file);
  }
}

void TDesktopEntryIndex::AddEntry(const std::filesystem::path& File) {
  std::error_code error;
  // An entry file over 256 KiB, or one whose size cannot be read, is skipped without being opened.
  if (std::filesystem::file_size(File, error) > MaxEntrySize || error) return;
  std::ifstream stream(File, std::ios::binary);
  std::stringstream text;
  text << stream.rdbuf();
  const std::optional<TDesktopEntry> entry = ParseDesktopEntry(text.str());
  if (!entry) return;
  // An entry of a folder earlier in the list takes precedence.
  for (const std::string& program : {entry->Program, entry->TryExec}) {
    const std::string executable = Resolve(program);
    if (!executable.empty()) FEntries.emplace(executable, TEntryFacts{entry->Name, entry->Icon});
  }
}

std::string TDesktopEntryIndex::Resolve(const std::string& Program) const {
  if (Program.empty()) return {};
  std::vector<std::filesystem::path> candidates;
  // A program with a slash is taken as a path; otherwise each search-path folder is tried in
  // order. For example, "gimp" with the default path tries /usr/local/sbin/gimp first.
  if (Program.find('/') != std::string::npos)
    candidates.emplace_back(Program);
  else
    for (const std::string& folder : SplitColons(FSearchPath))
      candidates.push_back(std::filesystem::path(folder) / Program);
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code error;
    // The running program's path has every link resolved; so must the entry's.
    const std::filesystem::path resolved = std::filesystem::canonical(candidate, error);
    // A candidate that does not exist fails canonical and is passed over, as is a directory. The
    // first regular file wins.
    if (!error && std::filesystem::is_regular_file(resolved, error)) return resolved.string();
  }
  return {};
}
