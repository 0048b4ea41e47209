#include "Core.DB.h"

#include <algorithm>
#include <array>
#include <cstdlib>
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
constexpr const char* NewerVersionText = "The database %s has the schema version %d, which a newer version of this "
                                         "program wrote; this one reads versions up to %d. It is left as it is";
constexpr const char* DamagedText = "The database %s is damaged and is left as it is: %s";
constexpr const char* RefusedText = "The database %s cannot be used and is left as it is: %s";
constexpr int BusyTimeoutMs = 10000;
// The quick check's first findings are enough to name the damage.
constexpr int ReportedFindings = 3;
// SQLite's name for a database kept in memory only: there is no file to make or protect.
constexpr std::string_view InMemoryName = ":memory:";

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

} // namespace

std::filesystem::path DatabaseFolder() {
  const char* moved = std::getenv(std::string(DataFolderVariable).c_str());
  if (moved != nullptr && *moved != '\0') return moved;
  return DefaultDataFolder;
}

std::filesystem::path DatabaseFileName() { return DatabaseFolder() / DatabaseFileTitle; }

TDatabase::TDatabase(const TStartCheck& Check) : TDatabase(DatabaseFileName(), Check) {}

TDatabase::TDatabase(const std::filesystem::path& FileName, const TStartCheck& Check)
    : TDatabase(Prepare(FileName), Check) {}

TDatabase::TDatabase(const TPreparedFile& File, const TStartCheck& Check) : TSQLiteDBEx(File.Name), FOutage(File.Name) {
  try {
    Inspect(Check);
  } catch (...) {
    LeaveAsFound(File.Journals);
    throw;
  }
  CreateSchema();
}

TDatabase::TPreparedFile TDatabase::Prepare(const std::filesystem::path& FileName) {
  TPreparedFile file{FileName.string(), {}};
  if (FileName == InMemoryName) {
    file.Journals.fill(true); // none to make, none to take away
    return file;
  }
  // The folder and the file are the service's own before SQLite opens anything: a file
  // it created would take the process's umask, and its journals take the file's mode.
  PrepareDataFolder(FileName.parent_path());
  file.Journals = PrepareDatabaseFile(FileName);
  return file;
}

void TDatabase::LeaveAsFound(const TJournalsFound& Found) noexcept {
  try {
    // Closing would otherwise copy a write-ahead journal into the refused file.
    SetCheckpointOnClose(false);
  } catch (...) {
    // The connection closes all the same; the refusal is what the caller hears of.
  }
  Close();
  // Reading a file kept in write-ahead mode made its -wal and -shm; they hold nothing.
  RemoveJournalsMadeSince(FileName(), Found);
}

void TDatabase::Inspect(const TStartCheck& Check) {
  TLockGuard<TSQLiteDBEx> guard(*this);
  // Another process's write in progress is waited for, as every later use waits.
  SetBusyTimeout(BusyTimeoutMs);
  std::string findings;
  try {
    // No version of this program writes a negative version: such a file is foreign or
    // damaged, and running the migration chain over it could only harm it.
    const int32_t version = GetVersion();
    if (version < 0) throw Exception(Format(NegativeVersionText, FileName().c_str(), version));
    // A newer version's file may have tables and rows this one would spoil: the
    // migration chain, the connection's settings and the report index stay off it.
    if (version > CurrentSchemaVersion)
      throw Exception(Format(NewerVersionText, FileName().c_str(), version, CurrentSchemaVersion));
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
  EnsureReportIndex();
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
