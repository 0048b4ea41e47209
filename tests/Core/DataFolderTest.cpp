// Hostile data folders, built from real files: links in place of the folder, the
// database or its journals, files and folders of another user or open to every user, a
// folder where the file belongs, files of a newer version. Each is refused with a message
// naming the path, and the folder is left exactly as it was found.
#include "Core.DB.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "Common.Format.h"
#include "Core.Settings.h"
#include "RawDatabaseFile.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// The user "nobody": another user than the service's.
constexpr uid_t OtherUser = 65534;

// Everything about the entries below Folder (and Folder itself) that a refusal must
// leave alone: kind, mode, owner, and the bytes of files or the target of links.
std::map<std::string, std::string> Snapshot(const fs::path& Folder) {
  std::map<std::string, std::string> entries;
  const auto note = [&](const fs::path& Path) {
    struct stat status {};
    if (lstat(Path.c_str(), &status) != 0) return;
    std::string what = Format("%06o %u ", static_cast<unsigned>(status.st_mode), static_cast<unsigned>(status.st_uid));
    if (S_ISLNK(status.st_mode)) what += "-> " + fs::read_symlink(Path).string();
    if (S_ISREG(status.st_mode)) what += qvtest::FileBytes(Path);
    entries[Path.string()] = what;
  };
  note(Folder);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(Folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    note(it->path());
  return entries;
}

// A database of the current version as the service leaves it (write-ahead mode, no
// journals once closed), with rows.
void MakeServiceFile(const fs::path& File) {
  qvtest::MakeCurrentFile(File);
  qvtest::TRawFile(File).Value("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::string Uid() { return std::to_string(geteuid()); }

struct TFolderCase {
  const char* Name;
  // Builds the hostile folder below Root; the data folder is Root/"data".
  std::function<void(const fs::path& Root)> Build;
  // The refusal's message, in which "%d" stands for the data folder and "%f" for the file.
  std::string Message;
  bool NeedsRoot = false;
};

std::string Expand(std::string Text, const fs::path& Folder, const fs::path& File) {
  for (const auto& [mark, value] : {std::pair{std::string("%f"), File.string()}, {"%d", Folder.string()}})
    for (size_t at = Text.find(mark); at != std::string::npos; at = Text.find(mark, at + value.size()))
      Text.replace(at, mark.size(), value);
  return Text;
}

const std::string FolderRefused = "The data folder %d cannot be used and is left as it is: it ";
const std::string FileRefused = "The database %f cannot be used and is left as it is: it ";
const std::string JournalRefused = "The database %f cannot be used and is left as it is: its journal %f";

// The data folder below Root, the service's alone, with a database of the service's.
fs::path ServiceFolder(const fs::path& Root, bool WithDatabase = true) {
  fs::create_directory(Root / "data");
  fs::permissions(Root / "data", fs::perms(0700));
  if (WithDatabase) MakeServiceFile(Root / "data" / "Quorvane.DB");
  return Root / "data";
}

// Makes Path belong to the other user.
void GiveAway(const fs::path& Path) { ASSERT_EQ(lchown(Path.c_str(), OtherUser, OtherUser), 0) << Path; }

const TFolderCase FolderCases[] = {
    {"the data folder is a link to a system folder",
     [](const fs::path& Root) {
       fs::create_directory(Root / "etc");
       fs::permissions(Root / "etc", fs::perms(0755));
       std::ofstream(Root / "etc" / "passwd") << "root:x:0:0";
       fs::create_directory_symlink(Root / "etc", Root / "data");
     },
     FolderRefused + "is a symbolic link"},
    {"the data folder is a link to nowhere",
     [](const fs::path& Root) { fs::create_directory_symlink(Root / "elsewhere", Root / "data"); },
     FolderRefused + "is a symbolic link"},
    {"the data folder belongs to another user and is open to all",
     [](const fs::path& Root) {
       fs::create_directory(Root / "data");
       fs::permissions(Root / "data", fs::perms(0777));
       GiveAway(Root / "data");
     },
     FolderRefused + "belongs to another user (uid 65534; the service runs as uid " + Uid() + ")", true},
    {"the database is a link to a missing file",
     [](const fs::path& Root) { fs::create_symlink(Root / "readable.DB", ServiceFolder(Root, false) / "Quorvane.DB"); },
     FileRefused + "is a symbolic link"},
    {"the database is a link to a database open to all",
     [](const fs::path& Root) {
       MakeServiceFile(Root / "shared.DB");
       fs::permissions(Root / "shared.DB", fs::perms(0644));
       fs::create_symlink(Root / "shared.DB", ServiceFolder(Root, false) / "Quorvane.DB");
     },
     FileRefused + "is a symbolic link"},
    {"the database belongs to another user",
     [](const fs::path& Root) {
       const fs::path file = ServiceFolder(Root) / "Quorvane.DB";
       fs::permissions(file, fs::perms(0644));
       GiveAway(file);
     },
     FileRefused + "belongs to another user (uid 65534; the service runs as uid " + Uid() + ")", true},
    {"the database can be written by every user",
     [](const fs::path& Root) { fs::permissions(ServiceFolder(Root) / "Quorvane.DB", fs::perms(0666)); },
     FileRefused + "can be written by other users (mode 0666)"},
    {"the write-ahead journal is a link",
     [](const fs::path& Root) { fs::create_symlink(Root / "stolen-wal", ServiceFolder(Root) / "Quorvane.DB-wal"); },
     JournalRefused + "-wal is a symbolic link"},
    {"the shared-memory index is a link",
     [](const fs::path& Root) { fs::create_symlink(Root / "stolen-shm", ServiceFolder(Root) / "Quorvane.DB-shm"); },
     JournalRefused + "-shm is a symbolic link"},
    {"the write-ahead journal belongs to another user",
     [](const fs::path& Root) {
       const fs::path journal = ServiceFolder(Root) / "Quorvane.DB-wal";
       std::ofstream{journal};
       GiveAway(journal);
     },
     JournalRefused + "-wal belongs to another user (uid 65534; the service runs as uid " + Uid() + ")", true},
    {"a folder stands where the database belongs",
     [](const fs::path& Root) { fs::create_directory(ServiceFolder(Root, false) / "Quorvane.DB"); },
     FileRefused + "is a folder, not a file"},
};

// Names the case in test lists instead of dumping its bytes.
void PrintTo(const TFolderCase& Case, std::ostream* Out) { *Out << Case.Name; }

class HostileDataFolder : public ::testing::TestWithParam<TFolderCase> {};

TEST_P(HostileDataFolder, IsRefusedNamingThePathAndLeftAsItWas) {
  const TFolderCase& c = GetParam();
  if (c.NeedsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  qvtest::TempFolder root;
  fs::permissions(root.Path(), fs::perms(0755));
  c.Build(root.Path());
  const fs::path folder = root.Path() / "data";
  const fs::path file = folder / "Quorvane.DB";
  const auto before = Snapshot(root.Path());
  try {
    TDatabase database(file);
    ADD_FAILURE() << "accepted";
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()), Expand(c.Message, folder, file));
  }
  EXPECT_EQ(Snapshot(root.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileDataFolder, ::testing::ValuesIn(FolderCases), [](const auto& Info) {
  // "the data folder is a link" -> "TheDataFolderIsALink"
  std::string name;
  bool wordStart = true;
  for (const char c : std::string(Info.param.Name)) {
    const bool letter = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (letter) name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    wordStart = !letter;
  }
  return name;
});

// A file another version of the program wrote, or one found damaged, is left byte for
// byte as it was, and without the -wal and -shm that reading it made.
TEST(RefusedDatabase, NewerOrDamagedFileIsLeftByteForByteWithoutJournals) {
  const struct {
    const char* Name;
    std::function<void(const fs::path& File)> Spoil;
    std::string Message;
  } cases[] = {
      {"schema version 5", [](const fs::path& File) { qvtest::TRawFile(File).Exec("PRAGMA user_version = 5"); },
       "The database %f has the schema version 5, which a newer version of this program wrote; this one reads "
       "versions up to 4. It is left as it is"},
      {"schema version 99", [](const fs::path& File) { qvtest::TRawFile(File).Exec("PRAGMA user_version = 99"); },
       "The database %f has the schema version 99, which a newer version of this program wrote; this one reads "
       "versions up to 4. It is left as it is"},
      {"a damaged page", [](const fs::path& File) { qvtest::OverwritePage(File, 3); },
       "The database %f is damaged and is left as it is: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    qvtest::TempFolder folder;
    const fs::path file = folder.Path() / "Quorvane.DB";
    MakeServiceFile(file);
    c.Spoil(file);
    ASSERT_EQ(qvtest::TRawFile(file).Value("PRAGMA journal_mode"), "wal");
    const auto before = Snapshot(folder.Path());
    try {
      TDatabase database(file, CheckStoredSettings);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& E) {
      EXPECT_EQ(std::string(E.what()).rfind(Expand(c.Message, folder.Path(), file), 0), 0u) << E.what();
    }
    EXPECT_EQ(Snapshot(folder.Path()), before);
  }
}

// A journal with pages in it (a start after a crash) is the file's own: a refusal keeps
// it as it was, and removes only the index that reading made.
TEST(RefusedDatabase, AJournalThatWasThereIsKept) {
  qvtest::TempFolder folder;
  const fs::path file = folder.Path() / "Quorvane.DB";
  MakeServiceFile(file);
  qvtest::TRawFile(file).Exec("PRAGMA user_version = 9");
  {
    // What a crash leaves: the journal with a committed change, never copied back.
    qvtest::TRawFile writer(file);
    writer.Exec("PRAGMA wal_autocheckpoint = 0; INSERT INTO PROCESS (ID, FILE_NAME) VALUES (9, '/usr/bin/late')");
    fs::copy_file(file, folder.Path() / "copy.DB");
    fs::copy_file(fs::path(file.string() + "-wal"), folder.Path() / "copy.DB-wal");
  }
  fs::remove(file);
  fs::rename(folder.Path() / "copy.DB", file);
  fs::rename(folder.Path() / "copy.DB-wal", fs::path(file.string() + "-wal"));
  const auto before = Snapshot(folder.Path());
  EXPECT_THROW(TDatabase database(file), Exception);
  EXPECT_EQ(Snapshot(folder.Path()), before);
}

// What the service may mend stays mended: its own folder and files left open to others
// by an earlier version are made private; a shared folder with the sticky bit keeps its
// mode (DatabaseFiles in DatabaseTest).
TEST(DataFolder, AFolderOfTheServicesOwnIsMendedThroughItsDescriptor) {
  qvtest::TempFolder root;
  const fs::path folder = root.Path() / "data";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0777));
  MakeServiceFile(folder / "Quorvane.DB");
  fs::permissions(folder / "Quorvane.DB", fs::perms(0644));
  { TDatabase database(folder / "Quorvane.DB"); }
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(folder / "Quorvane.DB").permissions(), fs::perms(0600));
}

} // namespace
