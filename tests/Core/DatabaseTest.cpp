/*
 * Tests that opening a TDatabase creates or upgrades the SQLite file to schema version 4, sets up
 * the connection, and refuses files it must not touch while leaving them byte for byte unchanged.
 * MakeFileAtVersion builds a file as each earlier version left it, with known rows, and TRawFile
 * then reads the result over a separate connection. In most tests that connection opens only after
 * the TDatabase block has closed, so the test sees what reached the file. Other helpers read
 * SQLite's query plan, install an authorizer that interrupts one migration step, and read the
 * permission bits of the folder, the file and its journals.
 */
#include "Core.DB.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "Common.Format.h"
#include "Common.Types.h"
#include "Core.Settings.h"
#include "RawDatabaseFile.h"
#include "Support/TempFolder.h"

namespace {

using qvtest::TRawFile;

// The schema as each earlier version left it, built up step by step.
void MakeFileAtVersion(const std::filesystem::path& FileName, int Version) {
  // The version-0 tables come first, and each later version's changes are added on top of them. A
  // file at version N therefore holds exactly the changes of steps 1 to N.
  TRawFile file(FileName);
  file.Exec("CREATE TABLE EVENT (ID INTEGER PRIMARY KEY NOT NULL, MESSAGE_TEXT TEXT NOT NULL, "
            "MESSAGE_TIME TIMESTAMP NOT NULL, MESSAGE_TYPE INTEGER NOT NULL)");
  file.Exec("CREATE TABLE CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT)");
  file.Exec("CREATE TABLE PROCESS (ID INTEGER PRIMARY KEY NOT NULL, FILE_NAME TEXT UNIQUE NOT NULL, FILE_DESC TEXT, "
            "FLAGS INTEGER NOT NULL DEFAULT 0, PRIORITY INTEGER NOT NULL DEFAULT 0, CTRL_TYPE INTEGER NOT NULL "
            "DEFAULT 0, RECV_LIMIT INTEGER NOT NULL DEFAULT 0, SEND_LIMIT INTEGER NOT NULL DEFAULT 0, RECV_DELAY "
            "INTEGER NOT NULL DEFAULT 0, SEND_DELAY INTEGER NOT NULL DEFAULT 0)");
  file.Exec("CREATE TABLE USAGE (DATE DATE NOT NULL, HOUR NOT NULL, PROCESS_ID INTEGER NOT NULL, RECV_BYTES BIGINT "
            "NOT NULL DEFAULT 0, SEND_BYTES BIGINT NOT NULL DEFAULT 0, CHECK(HOUR BETWEEN 0 AND 23), PRIMARY "
            "KEY(DATE, HOUR, PROCESS_ID), FOREIGN KEY(PROCESS_ID) REFERENCES PROCESS(ID) ON UPDATE CASCADE ON "
            "DELETE CASCADE)");
  // Each version-0 table gets one row. Process 3 exists before the usage row that refers to it, so
  // the foreign key holds. The migration test reads these exact values back.
  file.Exec("INSERT INTO EVENT VALUES (1, 'started', '2024-03-05 17:04:09', 2)");
  file.Exec("INSERT INTO CONFIG VALUES ('dates.month.starts', 15)");
  file.Exec("INSERT INTO PROCESS (ID, FILE_NAME, CTRL_TYPE, RECV_LIMIT) VALUES (3, '/usr/bin/curl', 1, 64)");
  file.Exec("INSERT INTO USAGE VALUES ('2024-03-05', 17, 3, 1000, 2000)");
  // Version 1 adds PINNED and sets it to 1 on the existing row. The test can then tell a value
  // kept through the upgrade (1) from the default 0 that the column gets when a later step adds
  // it.
  if (Version >= 1)
    file.Exec("ALTER TABLE PROCESS ADD COLUMN PINNED BOOLEAN NOT NULL CHECK (PINNED IN (0, 1)) DEFAULT 0");
  if (Version >= 1) file.Exec("UPDATE PROCESS SET PINNED = 1");
  // Version 2 adds AUTOBLOCK with one pattern row, which the migration test expects to survive.
  if (Version >= 2) file.Exec("CREATE TABLE AUTOBLOCK (FILE_NAME TEXT PRIMARY KEY NOT NULL)");
  if (Version >= 2) file.Exec("INSERT INTO AUTOBLOCK VALUES ('/opt/game/*')");
  // Version 3 adds SKIPPED and sets it to 1, the same way version 1 handles PINNED.
  if (Version >= 3)
    file.Exec("ALTER TABLE PROCESS ADD COLUMN SKIPPED BOOLEAN NOT NULL CHECK (SKIPPED IN (0, 1)) DEFAULT 0");
  if (Version >= 3) file.Exec("UPDATE PROCESS SET SKIPPED = 1");
  // The version is written last, after every table change it stands for. The tests treat
  // user_version as the point the open starts migrating from.
  file.Exec("PRAGMA user_version = " + std::to_string(Version));
}

// Sorted by name to match the ORDER BY in Tables. DEVICE is created by none of the earlier
// schemas, so its presence shows the open added it.
const std::vector<std::string> AllTables = {"AUTOBLOCK", "CONFIG", "DEVICE", "EVENT", "PROCESS", "USAGE"};

std::vector<std::string> Tables(TRawFile& File) {
  // SQLite's own tables (the planner's statistics) aside.
  return File.Column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' ORDER BY name");
}

} // namespace

// A missing folder chain is created, and the new file gets the current version, every table, WAL
// mode and the final column layout.
TEST(Database, NewFileInAMissingFolderIsCreatedAtTheCurrentVersion) {
  qvtest::TempFolder folder;
  const auto file = folder.Path() / "var" / "lib" / "Quorvane.DB";
  { TDatabase database(file); }
  TRawFile raw(file);
  EXPECT_EQ(raw.Value("PRAGMA user_version"), "4");
  EXPECT_EQ(Tables(raw), AllTables);
  // WAL mode is stored in the file itself, so a later connection still reports it.
  EXPECT_EQ(raw.Value("PRAGMA journal_mode"), "wal");
  // PINNED and SKIPPED come last, where the ALTER TABLE steps put them. A fresh file and an
  // upgraded one therefore have the same column order.
  EXPECT_EQ(raw.Column("SELECT name FROM pragma_table_info('PROCESS')"),
            (std::vector<std::string>{"ID", "FILE_NAME", "FILE_DESC", "FLAGS", "PRIORITY", "CTRL_TYPE", "RECV_LIMIT",
                                      "SEND_LIMIT", "RECV_DELAY", "SEND_DELAY", "PINNED", "SKIPPED"}));
  EXPECT_EQ(raw.Column("SELECT name FROM pragma_table_info('DEVICE')"),
            (std::vector<std::string>{"ID", "CTRL_TYPE", "RECV_LIMIT", "SEND_LIMIT", "RECV_DELAY", "SEND_DELAY"}));
  // The schema text keeps its line breaks: it is part of the file format.
  EXPECT_EQ(raw.Value("SELECT sql FROM sqlite_master WHERE name = 'AUTOBLOCK'"),
            "CREATE TABLE AUTOBLOCK (\r\nFILE_NAME TEXT PRIMARY KEY NOT NULL)");
}

TEST(Database, AnInMemoryDatabaseLeavesNoFileBehind) {
  qvtest::TempFolder folder;
  const std::filesystem::path before = std::filesystem::current_path();
  // The working folder moves into the temporary one, so a file created under the name ":memory:"
  // would show up there. The old folder is restored before the expectation, so a failure does not
  // leave the process inside a removed folder.
  std::filesystem::current_path(folder.Path());
  { TDatabase database(":memory:"); }
  const bool fileMade = std::filesystem::exists(folder.Path() / ":memory:");
  std::filesystem::current_path(before);
  EXPECT_FALSE(fileMade);
}

TEST(Database, EnvironmentVariableMovesTheDataFolder) {
  qvtest::TempFolder folder;
  const auto moved = folder.Path() / "data";
  // The third argument 1 replaces any value the variable already has.
  ASSERT_EQ(setenv(std::string(DataFolderVariable).c_str(), moved.c_str(), 1), 0);
  EXPECT_EQ(DatabaseFileName(), moved / "Quorvane.DB");
  { TDatabase database; }
  EXPECT_TRUE(std::filesystem::exists(moved / "Quorvane.DB"));
  // With the variable removed, the file name falls back to the fixed system path.
  unsetenv(std::string(DataFolderVariable).c_str());
  EXPECT_EQ(DatabaseFileName(), "/var/lib/Orvindel/Quorvane/Quorvane.DB");
}

TEST(Database, ConnectionIsConfiguredForTheService) {
  qvtest::TempFolder folder;
  TDatabase database(folder.Path() / "Quorvane.DB");
  EXPECT_TRUE(database.NullEmptyStrings());
  EXPECT_TRUE(database.NullZeroDateTime());
  // The raw statements below run while TLockGuard holds the database's own lock for this scope.
  TLockGuard<TSQLiteDBEx> guard(database);
  // foreign_keys 1 makes the CASCADE rules of USAGE take effect, temp_store 2 keeps temporary
  // tables in memory, and synchronous 1 is SQLite's NORMAL level.
  for (const auto& [pragma, value] : std::vector<std::pair<std::string, std::string>>{
           {"PRAGMA foreign_keys", "1"}, {"PRAGMA temp_store", "2"}, {"PRAGMA synchronous", "1"}}) {
    database.FetchTable(pragma);
    EXPECT_EQ(database.GetResultSet(1), value) << pragma;
    database.CloseTable();
  }
}

TEST(Database, FolderThatCannotBeCreatedFailsWithTheSystemError) {
  qvtest::TempFolder folder;
  // A plain file stands where the first folder of the path should go. Creating the folder below it
  // fails with ENOTDIR, whose system text ends the expected message.
  std::ofstream(folder.Path() / "taken") << "a file where a folder should go";
  try {
    TDatabase database(folder.Path() / "taken" / "Quorvane" / "Quorvane.DB");
    ADD_FAILURE() << "no failure";
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()),
              "Cannot create the folder " + (folder.Path() / "taken" / "Quorvane").string() + ": Not a directory");
  }
}

// The parameter is the schema version the file starts at. Each instance migrates a file from that
// version up to 4.
class DatabaseMigration : public ::testing::TestWithParam<int> {};

TEST_P(DatabaseMigration, OlderFileReachesTheCurrentVersionWithItsRowsKept) {
  const int version = GetParam();
  qvtest::TempFolder folder;
  const auto file = folder.Path() / "Quorvane.DB";
  MakeFileAtVersion(file, version);
  { TDatabase database(file); }

  TRawFile raw(file);
  EXPECT_EQ(raw.Value("PRAGMA user_version"), "4");
  EXPECT_EQ(Tables(raw), AllTables);
  // Columns present since version 0 keep their values through every step.
  EXPECT_EQ(raw.Value("SELECT FILE_NAME || ',' || CTRL_TYPE || ',' || RECV_LIMIT FROM PROCESS WHERE ID = 3"),
            "/usr/bin/curl,1,64");
  // PINNED is 1 only when the file had set it before the upgrade. Otherwise the column added
  // during migration takes its default, 0.
  EXPECT_EQ(raw.Value("SELECT PINNED FROM PROCESS"), version >= 1 ? "1" : "0");
  EXPECT_EQ(raw.Value("SELECT SKIPPED FROM PROCESS"), version >= 3 ? "1" : "0");
  EXPECT_EQ(raw.Column("SELECT FILE_NAME FROM AUTOBLOCK"),
            version >= 2 ? std::vector<std::string>{"/opt/game/*"} : std::vector<std::string>{});
  // 1000 + 2000 = 3000 from the single usage row, kept through every step.
  EXPECT_EQ(raw.Value("SELECT RECV_BYTES + SEND_BYTES FROM USAGE WHERE PROCESS_ID = 3"), "3000");
  EXPECT_EQ(raw.Value("SELECT PARAM_VALUE FROM CONFIG"), "15");
  EXPECT_EQ(raw.Value("SELECT MESSAGE_TEXT FROM EVENT"), "started");
}

// Runs the test four times; the lambda names the runs Version0 to Version3.
INSTANTIATE_TEST_SUITE_P(FromEveryEarlierVersion, DatabaseMigration, ::testing::Values(0, 1, 2, 3),
                         [](const auto& Info) { return "Version" + std::to_string(Info.param); });

TEST(Database, FileOfANewerVersionIsRefusedAndLeftAsItIs) {
  qvtest::TempFolder folder;
  const auto file = folder.Path() / "Quorvane.DB";
  MakeFileAtVersion(file, 3);
  // The version is raised past 4. The open must throw before doing any migration work, so neither
  // the DEVICE table nor the report index appears.
  TRawFile(file).Exec("PRAGMA user_version = 7");
  EXPECT_THROW(TDatabase database(file), Exception);
  TRawFile raw(file);
  EXPECT_EQ(raw.Value("PRAGMA user_version"), "7");
  EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'DEVICE'"), "0");
  EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'USAGE_PROCESS_DATE'"), "0");
}

namespace {

// The plan SQLite picks for the report of usage by application over a month, its steps
// joined by "; ".
std::string ReportPlan(const std::filesystem::path& FileName) {
  // Uses the SQLite C API directly and collects column 3 of each EXPLAIN QUERY PLAN row, the
  // step's detail text. A failed open or prepare gives an empty string.
  sqlite3* handle = nullptr;
  sqlite3_stmt* statement = nullptr;
  std::string plan;
  if (sqlite3_open(FileName.c_str(), &handle) == SQLITE_OK &&
      sqlite3_prepare_v2(handle,
                         "EXPLAIN QUERY PLAN SELECT PROCESS_ID, FILE_NAME, SUM(RECV_BYTES), SUM(SEND_BYTES) "
                         "FROM USAGE JOIN PROCESS ON USAGE.PROCESS_ID = PROCESS.ID "
                         "WHERE DATE BETWEEN '2024-03-01' AND '2024-03-31' GROUP BY PROCESS_ID",
                         -1, &statement, nullptr) == SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW)
      plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3))) + "; ";
  // sqlite3_finalize and sqlite3_close accept null, so this cleanup runs whether or not the open
  // and prepare succeeded.
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return plan;
}

bool HasReportIndex(TRawFile& File) {
  // The full stored SQL is compared, line break included. An index with this name but other
  // columns does not count.
  return File.Value("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'USAGE_PROCESS_DATE'") ==
         "CREATE INDEX USAGE_PROCESS_DATE\r\nON USAGE (PROCESS_ID, DATE, RECV_BYTES, SEND_BYTES)";
}

} // namespace

// The report index is no schema version of its own: files of every version this program
// writes get it at open, and one removed by hand comes back, the version staying 4.
TEST(Database, ReportIndexIsMadeAtOpenWhenMissing) {
  qvtest::TempFolder folder;
  // Versions 0 and 3 come from MakeFileAtVersion. The version-4 file is created by the constructor
  // itself.
  for (const int version : {0, 3, 4}) {
    SCOPED_TRACE(version);
    const auto file = folder.Path() / ("Quorvane" + std::to_string(version) + ".DB");
    if (version < 4) MakeFileAtVersion(file, version);
    { TDatabase database(file); }
    TRawFile raw(file);
    EXPECT_TRUE(HasReportIndex(raw));
    EXPECT_EQ(raw.Value("PRAGMA user_version"), "4");
    // The index is dropped at the end of each pass. The reopen after the loop can then only find
    // it on the version-4 file if the open created it again.
    raw.Exec("DROP INDEX USAGE_PROCESS_DATE");
  }
  // The file is named for version 4 and was dropped in the last pass.
  const auto file = folder.Path() / "Quorvane4.DB";
  { TDatabase database(file); }
  TRawFile raw(file);
  EXPECT_TRUE(HasReportIndex(raw));
}

// A file with usage but no statistics (one of an earlier version) gets them at open, so
// the report reads the index; the statistics then follow the table's growth.
TEST(Database, ReportReadsTheIndexOnceTheFileHasStatistics) {
  qvtest::TempFolder folder;
  const auto file = folder.Path() / "Quorvane.DB";
  MakeFileAtVersion(file, 3);
  // Adds 60 days times 24 hours of usage for process 3, which is 1440 rows. The one at day 33,
  // hour 17 is skipped because the version-3 file already holds it and the primary key would
  // reject a duplicate.
  TRawFile(file).Exec("WITH RECURSIVE d(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM d WHERE n < 59), "
                      "h(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM h WHERE n < 23) "
                      "INSERT INTO USAGE SELECT date('2024-02-01', '+' || d.n || ' days'), h.n, 3, 1, 1 FROM d, h "
                      "WHERE NOT (d.n = 33 AND h.n = 17)");
  { TDatabase database(file); }
  TRawFile raw(file);
  // Rows in sqlite_stat1 for the index show statistics were gathered during the open.
  EXPECT_NE(raw.Value("SELECT COUNT(*) FROM sqlite_stat1 WHERE idx = 'USAGE_PROCESS_DATE'"), "0");
  // Every column the query reads is in the index or in PROCESS, so a covering-index scan is
  // expected. The plan is printed on failure.
  EXPECT_NE(ReportPlan(file).find("COVERING INDEX USAGE_PROCESS_DATE"), std::string::npos) << ReportPlan(file);

  // A new file has nothing to gather statistics of: it gets them once reports were asked.
  const auto fresh = folder.Path() / "Fresh.DB";
  // This connection stays open for the rest of the test, and the raw reads below run alongside it.
  TDatabase database(fresh);
  // sqlite_stat1 exists only once statistics have been gathered, so a count of 0 shows none have
  // been yet.
  EXPECT_EQ(TRawFile(fresh).Value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), "0");
  {
    TLockGuard<TSQLiteDBEx> guard(database);
    database.ExecSQL("INSERT INTO PROCESS (ID, FILE_NAME) VALUES (3, '/usr/bin/curl')");
    database.ExecSQL("INSERT INTO USAGE VALUES ('2024-03-05', 17, 3, 1000, 2000)");
    database.FetchTable("SELECT SUM(RECV_BYTES) FROM USAGE WHERE DATE BETWEEN '2024-03-01' AND '2024-03-31' "
                        "GROUP BY PROCESS_ID");
    database.CloseTable();
  }
  // Gathers statistics explicitly, after the report query and with the single usage row in place.
  database.RefreshStatistics();
  EXPECT_NE(TRawFile(fresh).Value("SELECT COUNT(*) FROM sqlite_stat1 WHERE idx = 'USAGE_PROCESS_DATE'"), "0");
}

TEST(Database, FileOfANegativeVersionIsRefusedAndLeftAsItIs) {
  qvtest::TempFolder folder;
  const auto file = folder.Path() / "Quorvane.DB";
  // A foreign table under a negative version: a file this program never wrote.
  TRawFile(file).Exec("CREATE TABLE FOREIGN_DATA (X); PRAGMA user_version = -1");
  try {
    TDatabase database(file);
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(std::string(error.what()), "The database " + file.string() +
                                             " has the schema version -1, which no version of this program writes; "
                                             "it is left as it is");
  }
  TRawFile raw(file);
  EXPECT_EQ(raw.Value("PRAGMA user_version"), "-1");
  EXPECT_EQ(raw.Value("SELECT group_concat(name) FROM sqlite_master"), "FOREIGN_DATA");
  // The mode is still delete, so the refusal came before the connection would switch the file to
  // WAL.
  EXPECT_EQ(raw.Value("PRAGMA journal_mode"), "delete");
}

namespace {

// Refuses to write version 2 on every connection opened while installed, which interrupts
// the migration step from 1 to 2 after its CREATE TABLE ran and before its version change.
int RefuseVersion2(void*, int Action, const char* Argument1, const char* Argument2, const char*, const char*) {
  if (Action == SQLITE_PRAGMA && Argument1 && Argument2 && std::strcmp(Argument1, "user_version") == 0 &&
      std::strcmp(Argument2, "2") == 0)
    return SQLITE_DENY;
  return SQLITE_OK;
}

// This has the signature of an SQLite extension entry point, so sqlite3_auto_extension runs it on
// every connection opened later, the raw ones included.
int InstallRefusal(sqlite3* Handle, char**, const sqlite3_api_routines*) {
  return sqlite3_set_authorizer(Handle, RefuseVersion2, nullptr);
}

// sqlite3_auto_extension takes its entry point as void(*)(void), so the function is stored in that
// type.
void (*const RefusalEntryPoint)() = reinterpret_cast<void (*)()>(&InstallRefusal);

} // namespace

TEST(Database, InterruptedMigrationStepLeavesAFileTheNextStartCompletes) {
  qvtest::TempFolder folder;
  const auto file = folder.Path() / "Quorvane.DB";
  MakeFileAtVersion(file, 0);

  // From here on, every connection this process opens refuses to set user_version to 2.
  ASSERT_EQ(sqlite3_auto_extension(RefusalEntryPoint), SQLITE_OK);
  std::string failure;
  try {
    TDatabase database(file);
  } catch (const ESQLiteException& E) {
    failure = E.what();
  }
  // The refusal is removed before the checks, so the raw connections and the second open run
  // without it.
  sqlite3_cancel_auto_extension(RefusalEntryPoint);
  // This is SQLite's own text for a statement the authorizer denied.
  EXPECT_EQ(failure, "Authorization denied: not authorized");
  {
    TRawFile raw(file);
    // Step 0 to 1 was committed. Step 1 to 2 was undone as a whole: its table is absent while the
    // version stays at 1.
    EXPECT_EQ(raw.Value("PRAGMA user_version"), "1");
    EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'AUTOBLOCK'"), "0");
  }

  { TDatabase database(file); }
  TRawFile raw(file);
  EXPECT_EQ(raw.Value("PRAGMA user_version"), "4");
  EXPECT_EQ(Tables(raw), AllTables);
}

namespace {

// Keeps the permission bits plus setuid, setgid and sticky (07777). A path that cannot be stat'ed,
// such as an absent journal, gives 0.
mode_t ModeOf(const std::filesystem::path& Path) {
  struct stat status {};
  if (stat(Path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// The modes of the folder, the file and its two journals, as "folder file wal shm".
std::string Modes(const std::filesystem::path& Folder) {
  std::string text;
  for (const auto& path : {Folder, Folder / "Quorvane.DB", Folder / "Quorvane.DB-wal", Folder / "Quorvane.DB-shm"}) {
    if (!text.empty()) text += ' ';
    // Four octal digits, so a missing file shows as 0000.
    text += Format("%04o", ModeOf(path));
  }
  return text;
}

// Sets the process's umask for the scope.
class TUmask {
public:
  // umask returns the mask it replaces, and the destructor puts that mask back.
  explicit TUmask(mode_t Mask) : FOld(umask(Mask)) {}
  ~TUmask() { umask(FOld); }

private:
  mode_t FOld;
};

} // namespace

TEST(DatabaseFiles, AFreshFolderAndFileAreTheServicesAloneWhateverTheUmask) {
  qvtest::TempFolder parent;
  const auto folder = parent.Path() / "Orvindel" / "Quorvane";
  // With mask 0 every permission bit passes through, so the 0700 and 0600 below come from the
  // database code, not from the umask.
  TUmask open(0);
  // Both folders of the path are missing, and the expected mode applies to the innermost one.
  TDatabase database(folder / "Quorvane.DB");
  // The journals exist while the connection is open, and take the file's mode.
  EXPECT_EQ(Modes(folder), "0700 0600 0600 0600");
}

TEST(DatabaseFiles, FilesAndFolderLeftOpenByAnEarlierVersionAreMendedAtStart) {
  qvtest::TempFolder parent;
  const auto folder = parent.Path() / "Quorvane";
  std::filesystem::create_directory(folder);
  TRawFile earlier(folder / "Quorvane.DB");
  // WAL mode plus a write leaves the -wal and -shm files beside the database while this connection
  // stays open.
  earlier.Exec("PRAGMA journal_mode = WAL; CREATE TABLE T (X); INSERT INTO T VALUES (1)");
  for (const auto& path : {folder / "Quorvane.DB", folder / "Quorvane.DB-wal", folder / "Quorvane.DB-shm"})
    chmod(path.c_str(), 0644);
  chmod(folder.c_str(), 0755);
  ASSERT_EQ(Modes(folder), "0755 0644 0644 0644");

  // Opened while the earlier connection still holds the file and its journals.
  TDatabase database(folder / "Quorvane.DB");
  EXPECT_EQ(Modes(folder), "0700 0600 0600 0600");
}

TEST(DatabaseFiles, ASharedFolderKeepsItsModeWhileTheFileIsMadePrivate) {
  qvtest::TempFolder folder;
  // The temporary folder itself is made world-writable with the sticky bit. The test expects it
  // untouched while the file becomes 0600.
  chmod(folder.Path().c_str(), 01777);
  TDatabase database(folder.Path() / "Quorvane.DB");
  EXPECT_EQ(ModeOf(folder.Path()), 01777u);
  EXPECT_EQ(ModeOf(folder.Path() / "Quorvane.DB"), 0600u);
}

TEST(DatabaseRefusal, ADamagedFileOrUnreadableSettingsFailTheOpenAndLeaveTheFileAsItWas) {
  // Each case damages a file made at the current version in one way. It also gives the message
  // text expected right after the file name.
  const struct {
    const char* Name;
    std::function<void(const std::filesystem::path&)> Spoil;
    std::string Message;
  } cases[] = {
      {"page 1 is garbage: no database at all", [](const auto& File) { qvtest::OverwritePage(File, 1); },
       " is damaged and is left as it is: "},
      {"page 3 is garbage", [](const auto& File) { qvtest::OverwritePage(File, 3); },
       " is damaged and is left as it is: "},
      {"a stored range is no range",
       [](const auto& File) {
         // A filter count of 1 with an item that is no range. The open reads it only because it is
         // asked to CheckStoredSettings.
         TRawFile(File).Exec("INSERT INTO CONFIG VALUES ('filter.count', 1), ('filter.item.0', 'not a range')");
       },
       " cannot be used and is left as it is: its settings cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    qvtest::TempFolder folder;
    const auto file = folder.Path() / "Quorvane.DB";
    qvtest::MakeCurrentFile(file);
    // An earlier version left the file in rollback mode; the refusal must not switch it.
    TRawFile(file).Exec("PRAGMA journal_mode = DELETE");
    c.Spoil(file);
    // The whole file as bytes, to compare after the refused open.
    const std::string before = qvtest::FileBytes(file);
    try {
      TDatabase database(file, CheckStoredSettings);
      ADD_FAILURE() << "no failure";
    } catch (const Exception& E) {
      // rfind at position 0 checks that the message starts with the expected text. The rest of the
      // message is not checked.
      EXPECT_EQ(std::string(E.what()).rfind("The database " + file.string() + c.Message, 0), 0u) << E.what();
    }
    EXPECT_TRUE(qvtest::FileBytes(file) == before) << "the refused file was changed";
    // No -wal file shows the refused open never put the file in WAL mode.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "Quorvane.DB-wal"));
  }
}
