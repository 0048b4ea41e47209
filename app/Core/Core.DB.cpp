#include "Core.DB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Common.Format.h"
#include "Common.Types.h"

TComponentReference<TDatabase> GDatabase;

namespace {

constexpr std::string_view DefaultDataFolder = "/var/lib/Orvindel/Quorvane";
constexpr std::string_view DatabaseFileTitle = "Quorvane.DB";
constexpr const char* NegativeVersionText =
    "The database %s has the schema version %d, which no version of this program writes; it is left as it is";
constexpr const char* DamagedText = "The database %s is damaged and is left as it is: %s";
constexpr const char* RefusedText = "The database %s cannot be used and is left as it is: %s";
constexpr const char* CannotCreateFolderText = "Cannot create the folder %s: %s";
constexpr const char* CannotProtectText = "Cannot keep %s from other users: %s";
constexpr int BusyTimeoutMs = 10000;
// The quick check's first findings are enough to name the damage.
constexpr int ReportedFindings = 3;

// The folder and the file with its journals are the service's alone.
constexpr mode_t PrivateFolderMode = S_IRWXU;
constexpr mode_t PrivateFileMode = S_IRUSR | S_IWUSR;
constexpr mode_t OthersAccess = S_IRWXG | S_IRWXO;
// The files SQLite keeps beside the database: they hold its pages too.
constexpr std::array<std::string_view, 3> JournalSuffixes = {"-wal", "-shm", "-journal"};

// Statements go to SQLite as the lines below, each ended by CR LF: the stored schema
// text is part of the file format.
std::string Statement(std::initializer_list<std::string_view> Lines) {
  std::string text;
  for (const std::string_view line : Lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// Column lines that PROCESS and DEVICE share.
constexpr std::string_view IdColumn = "ID INTEGER PRIMARY KEY NOT NULL,";
constexpr std::string_view CtrlTypeColumn = "CTRL_TYPE INTEGER NOT NULL DEFAULT 0,";
constexpr std::string_view RecvLimitColumn = "RECV_LIMIT INTEGER NOT NULL DEFAULT 0,";
constexpr std::string_view SendLimitColumn = "SEND_LIMIT INTEGER NOT NULL DEFAULT 0,";
constexpr std::string_view RecvDelayColumn = "RECV_DELAY INTEGER NOT NULL DEFAULT 0,";
constexpr std::string_view SendDelayColumn = "SEND_DELAY INTEGER NOT NULL DEFAULT 0)";

std::string CreateEventTable() {
  return Statement({"CREATE TABLE IF NOT EXISTS EVENT (", IdColumn, "MESSAGE_TEXT TEXT NOT NULL,",
                    "MESSAGE_TIME TIMESTAMP NOT NULL,", "MESSAGE_TYPE INTEGER NOT NULL)"});
}

std::string CreateConfigTable() {
  return Statement(
      {"CREATE TABLE IF NOT EXISTS CONFIG (", "PARAM_NAME TEXT NOT NULL PRIMARY KEY,", "PARAM_VALUE VARIANT)"});
}

std::string CreateProcessTable() {
  return Statement({"CREATE TABLE IF NOT EXISTS PROCESS (", IdColumn, "FILE_NAME TEXT UNIQUE NOT NULL,",
                    "FILE_DESC TEXT,", "FLAGS INTEGER NOT NULL DEFAULT 0,", "PRIORITY INTEGER NOT NULL DEFAULT 0,",
                    CtrlTypeColumn, RecvLimitColumn, SendLimitColumn, RecvDelayColumn, SendDelayColumn});
}

std::string CreateUsageTable() {
  return Statement({"CREATE TABLE IF NOT EXISTS USAGE (", "DATE DATE NOT NULL,", "HOUR NOT NULL,",
                    "PROCESS_ID INTEGER NOT NULL,", "RECV_BYTES BIGINT NOT NULL DEFAULT 0,",
                    "SEND_BYTES BIGINT NOT NULL DEFAULT 0,", "CHECK(HOUR BETWEEN 0 AND 23),",
                    "PRIMARY KEY(DATE, HOUR, PROCESS_ID),", "FOREIGN KEY(PROCESS_ID) REFERENCES PROCESS(ID)",
                    "ON UPDATE CASCADE ON DELETE CASCADE)"});
}

// Usage by program over a date range reads this index alone (it covers both totals)
// instead of every row of the range. It is not part of the versioned schema: no reader
// depends on it, and it is made again at the next open when it is missing.
constexpr std::string_view ReportIndexName = "USAGE_PROCESS_DATE";
std::string CreateReportIndex() {
  // SQLite keeps an index's text to its end, line break included: the last line has none.
  return "CREATE INDEX IF NOT EXISTS " + std::string(ReportIndexName) +
         "\r\nON USAGE (PROCESS_ID, DATE, RECV_BYTES, SEND_BYTES)";
}

// The migration chain: the step at index n takes the file from version n to n + 1.
std::array<std::string, CurrentSchemaVersion> MigrationSteps() {
  return {
      Statement({"ALTER TABLE PROCESS ADD COLUMN PINNED BOOLEAN", "NOT NULL CHECK (PINNED IN (0, 1)) DEFAULT 0"}),
      Statement({"CREATE TABLE AUTOBLOCK (", "FILE_NAME TEXT PRIMARY KEY NOT NULL)"}),
      Statement({"ALTER TABLE PROCESS ADD COLUMN SKIPPED BOOLEAN", "NOT NULL CHECK (SKIPPED IN (0, 1)) DEFAULT 0"}),
      Statement({"CREATE TABLE DEVICE (", IdColumn, CtrlTypeColumn, RecvLimitColumn, SendLimitColumn, RecvDelayColumn,
                 SendDelayColumn}),
  };
}

[[noreturn]] void RaiseCannotProtect(const std::filesystem::path& Path) {
  throw Exception(Format(CannotProtectText, Path.c_str(), std::strerror(errno)));
}

// Creates the folder when missing and takes other users' access away from it, also
// from one an earlier version made. A folder with the sticky bit (/tmp) or of another
// owner is shared, and is left alone.
void PrepareFolder(const std::filesystem::path& Folder) {
  if (Folder.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(Folder, error);
  if (error) throw Exception(Format(CannotCreateFolderText, Folder.c_str(), error.message().c_str()));
  struct stat status {};
  if (stat(Folder.c_str(), &status) != 0) RaiseCannotProtect(Folder);
  const bool shared = (status.st_mode & S_ISVTX) != 0 || status.st_uid != geteuid();
  if (S_ISDIR(status.st_mode) && !shared && (status.st_mode & OthersAccess) != 0 &&
      chmod(Folder.c_str(), PrivateFolderMode) != 0)
    RaiseCannotProtect(Folder);
}

// A file of the database that other users may read or write is made the owner's alone.
void ProtectFile(const std::filesystem::path& File) {
  struct stat status {};
  if (lstat(File.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    RaiseCannotProtect(File);
  }
  if (S_ISREG(status.st_mode) && (status.st_mode & OthersAccess) != 0 && chmod(File.c_str(), PrivateFileMode) != 0)
    RaiseCannotProtect(File);
}

// Makes the folder and the file private before SQLite opens it: a file SQLite creates
// would take the process's umask, and its journals take the file's own mode.
std::string PreparePrivateFile(const std::filesystem::path& FileName) {
  // SQLite's name for a database kept in memory only: there is no file to make or protect.
  if (FileName == ":memory:") return FileName.string();
  PrepareFolder(FileName.parent_path());
  const int handle = open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode);
  if (handle >= 0)
    close(handle); // an empty file is a new database to SQLite
  else if (errno != EEXIST)
    RaiseCannotProtect(FileName);
  ProtectFile(FileName);
  for (const std::string_view suffix : JournalSuffixes)
    ProtectFile(FileName.string() + std::string(suffix));
  return FileName.string();
}

} // namespace

std::filesystem::path DatabaseFolder() {
  const char* moved = std::getenv(std::string(DataFolderVariable).c_str());
  if (moved != nullptr && *moved != '\0') return moved;
  return DefaultDataFolder;
}

std::filesystem::path DatabaseFileName() { return DatabaseFolder() / DatabaseFileTitle; }

TDatabase::TDatabase(const TStartCheck& Check) : TDatabase(DatabaseFileName(), Check) {}

TDatabase::TDatabase(const std::filesystem::path& FileName, const TStartCheck& Check)
    : TSQLiteDBEx(PreparePrivateFile(FileName)), FOutage(FileName.string()) {
  try {
    Inspect(Check);
  } catch (...) {
    // Closing would otherwise copy a write-ahead journal into the refused file.
    SetCheckpointOnClose(false);
    throw;
  }
  CreateSchema();
}

void TDatabase::Inspect(const TStartCheck& Check) {
  TLockGuard<TSQLiteDBEx> guard(*this);
  // Another process's write in progress is waited for, as every later use waits.
  SetBusyTimeout(BusyTimeoutMs);
  std::string findings;
  try {
    // No version of this program writes a negative version: such a file is foreign or
    // damaged, and running the migration chain over it could only harm it.
    if (const int32_t version = GetVersion(); version < 0)
      throw Exception(Format(NegativeVersionText, FileName().c_str(), version));
    TSQLiteQuery query(*this, Format("PRAGMA quick_check(%d)", ReportedFindings));
    while (Next()) {
      std::string finding = GetFieldAsString(0);
      std::replace(finding.begin(), finding.end(), '\n', ' ');
      findings += (findings.empty() ? "" : "; ") + finding;
    }
    query.Free();
  } catch (const ESQLiteException& E) {
    // A file that is locked or cannot be read is not thereby damaged.
    throw Exception(Format(E.Corrupt() ? DamagedText : RefusedText, FileName().c_str(), E.what()));
  }
  if (findings != "ok") throw Exception(Format(DamagedText, FileName().c_str(), findings.c_str()));
  if (!Check) return;
  try {
    Check(*this);
  } catch (const std::exception& E) {
    throw Exception(Format(RefusedText, FileName().c_str(), E.what()));
  }
}

bool TDatabase::HasTable(std::string_view Name) {
  TLockGuard<TSQLiteDBEx> guard(*this);
  TSQLiteQuery query(*this, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :NAME");
  SetParamByNameAsString("NAME", Name);
  const bool found = Next();
  query.Free();
  return found;
}

void TDatabase::Configure() {
  SetNullEmptyStrings(true);
  SetNullZeroDateTime(true);
  SetBusyTimeout(BusyTimeoutMs);
  ExecSQL("PRAGMA temp_store = 2");
  ExecSQL("PRAGMA foreign_keys = ON");
  ExecSQL("PRAGMA journal_mode = WAL");
  ExecSQL("PRAGMA synchronous = NORMAL");
}

void TDatabase::CreateSchema() {
  TLockGuard<TSQLiteDBEx> guard(*this);
  Configure();
  ExecSQL(CreateEventTable());
  ExecSQL(CreateConfigTable());
  ExecSQL(CreateProcessTable());
  ExecSQL(CreateUsageTable());

  const auto steps = MigrationSteps();
  for (int32_t from = 0; from < CurrentSchemaVersion; ++from) {
    if (GetVersion() != from) continue;
    TSQLiteTransaction transaction(*this);
    ExecSQL(steps[static_cast<size_t>(from)]);
    SetVersion(from + 1);
    transaction.Commit();
  }
  // A file of a newer version may have another USAGE: it is left as it is.
  if (GetVersion() == CurrentSchemaVersion) EnsureReportIndex();
}

void TDatabase::EnsureReportIndex() {
  TLockGuard<TSQLiteDBEx> guard(*this);
  ExecSQL(CreateReportIndex());
  // Without statistics the planner leaves the index aside. They are gathered here once
  // for a file that has usage (for a year of it about a second, once); a new file gets
  // them from RefreshStatistics as it fills.
  FetchTable("SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1') AS HAS_STATISTICS, "
             "EXISTS (SELECT 1 FROM USAGE) AS HAS_USAGE");
  const bool hasStatistics = GetResultSet(2) == "1";
  const bool hasUsage = GetResultSet(3) == "1";
  CloseTable();
  bool indexAnalysed = false;
  if (hasStatistics) {
    FetchTable(Format("SELECT COUNT(*) FROM sqlite_stat1 WHERE idx = '%s'", std::string(ReportIndexName).c_str()));
    indexAnalysed = GetResultSet(1) != "0";
    CloseTable();
  }
  if (hasUsage && !indexAnalysed) ExecSQL("ANALYZE USAGE");
}

void TDatabase::RefreshStatistics() {
  TLockGuard<TSQLiteDBEx> guard(*this);
  try {
    ExecSQL("PRAGMA optimize");
  } catch (const ESQLiteException& E) {
    // The statistics wait for space like everything else; they only make reports faster.
    if (!FOutage.NoteFailure(E)) throw;
  }
}
