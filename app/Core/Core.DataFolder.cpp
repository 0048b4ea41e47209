#include "Core.DataFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "Common.Exceptions.h"
#include "Common.Format.h"
#include "Core.FileDescriptor.h"

namespace {

constexpr const char* FolderRefusedText = "The data folder %s cannot be used and is left as it is: it %s";
constexpr const char* FileRefusedText = "The database %s cannot be used and is left as it is: it %s";
constexpr const char* JournalRefusedText = "The database %s cannot be used and is left as it is: its journal %s %s";
constexpr const char* CannotCreateFolderText = "Cannot create the folder %s: %s";
constexpr const char* CannotCreateFileText = "Cannot create the database %s: %s";
constexpr const char* CannotProtectText = "Cannot keep %s from other users: %s";

constexpr const char* SymbolicLinkReason = "is a symbolic link";
constexpr const char* NotAFolderReason = "is not a folder";
constexpr const char* FolderNotFileReason = "is a folder, not a file";
constexpr const char* NotARegularFileReason = "is not a regular file";
constexpr const char* OtherOwnerReason = "belongs to another user (uid %u; the service runs as uid %u)";
constexpr const char* WritableByOthersReason = "can be written by other users (mode %04o)";

// The folder and the file with its journals are the service's alone.
constexpr mode_t PrivateFolderMode = S_IRWXU;
constexpr mode_t PrivateFileMode = S_IRUSR | S_IWUSR;
constexpr mode_t OthersAccess = S_IRWXG | S_IRWXO;
constexpr mode_t OthersWrite = S_IWGRP | S_IWOTH;

[[noreturn]] void RaiseCannotProtect(const std::filesystem::path& Path) {
  throw Exception(Format(CannotProtectText, Path.c_str(), std::strerror(errno)));
}

std::string OtherOwner(const struct stat& Status) {
  return Format(OtherOwnerReason, static_cast<unsigned>(Status.st_uid), static_cast<unsigned>(geteuid()));
}

// Why the service may not keep its data in the file Status describes; empty when it may.
std::string FileRefusal(const struct stat& Status) {
  if (S_ISLNK(Status.st_mode)) return SymbolicLinkReason;
  if (S_ISDIR(Status.st_mode)) return FolderNotFileReason;
  if (!S_ISREG(Status.st_mode)) return NotARegularFileReason;
  if (Status.st_uid != geteuid()) return OtherOwner(Status);
  if ((Status.st_mode & OthersWrite) != 0) return Format(WritableByOthersReason, Status.st_mode & 07777);
  return {};
}

// Checks the file at Path (the database or one of its journals) without following a
// symbolic link, and takes other users' read access away. False when there is none.
bool TakeOverFile(const std::filesystem::path& Path, const std::filesystem::path& Database) {
  struct stat status {};
  if (lstat(Path.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    RaiseCannotProtect(Path);
  }
  if (const std::string refusal = FileRefusal(status); !refusal.empty()) {
    if (Path == Database) throw Exception(Format(FileRefusedText, Database.c_str(), refusal.c_str()));
    throw Exception(Format(JournalRefusedText, Database.c_str(), Path.c_str(), refusal.c_str()));
  }
  if ((status.st_mode & OthersAccess) == 0) return true;
  // The folder is the service's own by now: nobody else can put another file there
  // between the look above and this open, which follows no link all the same.
  const TFileDescriptor file(open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0 || fchmod(file.Get(), PrivateFileMode) != 0) RaiseCannotProtect(Path);
  return true;
}

std::filesystem::path JournalOf(const std::filesystem::path& FileName, std::string_view Suffix) {
  return FileName.string() + std::string(Suffix);
}

} // namespace

void PrepareDataFolder(const std::filesystem::path& Folder) {
  if (Folder.empty()) return;
  // A link is refused before anything is made through it: creating the folders of a
  // dangling one would make them wherever it points.
  struct stat status {};
  if (lstat(Folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
    throw Exception(Format(FolderRefusedText, Folder.c_str(), SymbolicLinkReason));
  std::error_code error;
  std::filesystem::create_directories(Folder, error);
  if (error) throw Exception(Format(CannotCreateFolderText, Folder.c_str(), error.message().c_str()));

  // Looked at and mended through one descriptor, so that what is checked is what is
  // changed, and a link put in its place meanwhile is not followed.
  const TFileDescriptor folder(open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.Get() < 0) {
    if (errno == ELOOP) throw Exception(Format(FolderRefusedText, Folder.c_str(), SymbolicLinkReason));
    if (errno == ENOTDIR) throw Exception(Format(FolderRefusedText, Folder.c_str(), NotAFolderReason));
    RaiseCannotProtect(Folder);
  }
  if (fstat(folder.Get(), &status) != 0) RaiseCannotProtect(Folder);
  // Another user could put any file in place of the database, or take it away.
  if (status.st_uid != geteuid())
    throw Exception(Format(FolderRefusedText, Folder.c_str(), OtherOwner(status).c_str()));
  // A folder with the sticky bit is shared on purpose: others keep their own files there
  // but cannot touch the service's.
  const bool shared = (status.st_mode & S_ISVTX) != 0;
  if (!shared && (status.st_mode & OthersAccess) != 0 && fchmod(folder.Get(), PrivateFolderMode) != 0)
    RaiseCannotProtect(Folder);
}

TJournalsFound PrepareDatabaseFile(const std::filesystem::path& FileName) {
  TJournalsFound found{};
  for (size_t i = 0; i < JournalSuffixes.size(); ++i) {
    struct stat status {};
    found[i] = lstat(JournalOf(FileName, JournalSuffixes[i]).c_str(), &status) == 0;
  }
  // A file SQLite creates would take the process's umask, and its journals take the
  // file's own mode: a new file is made private here. O_EXCL follows no link.
  const int handle = open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode);
  if (handle >= 0)
    close(handle); // an empty file is a new database to SQLite
  else if (errno != EEXIST)
    throw Exception(Format(CannotCreateFileText, FileName.c_str(), std::strerror(errno)));
  TakeOverFile(FileName, FileName);
  for (const std::string_view suffix : JournalSuffixes)
    TakeOverFile(JournalOf(FileName, suffix), FileName);
  return found;
}

void RemoveJournalsMadeSince(const std::filesystem::path& FileName, const TJournalsFound& Found) {
  for (size_t i = 0; i < JournalSuffixes.size(); ++i) {
    if (Found[i]) continue;
    const std::filesystem::path journal = JournalOf(FileName, JournalSuffixes[i]);
    struct stat status {};
    // Only what the opening made: a file of the service's own, never a link.
    if (lstat(journal.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid())
      unlink(journal.c_str());
  }
}
