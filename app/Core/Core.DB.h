#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "Core.DataFolder.h"
#include "Core.Reference.h"
#include "Core.StorageOutage.h"
#include "General.SQLiteDB.h"

// The environment variable that moves the database folder (tests, local runs).
inline constexpr std::string_view DataFolderVariable = "QUORVANE_DATA_DIR";

// The folder of the service's database: $QUORVANE_DATA_DIR when set, else
// /var/lib/Orvindel/Quorvane.
std::filesystem::path DatabaseFolder();
// The database file in that folder, "Quorvane.DB".
std::filesystem::path DatabaseFileName();

// The schema version this program writes and reads.
inline constexpr int32_t CurrentSchemaVersion = 4;

// The service's database: places the file, configures the connection and brings the
// schema up to the current version. One instance serves the whole service; every use
// holds its lock (TLockGuard<TSQLiteDBEx>).
//
// The file holds the hash of the service's password and every program's usage: its
// folder is kept 0700 and the file with its journals 0600, also when an earlier version
// left them open to other users; a folder, file or journal that is a symbolic link,
// belongs to another user or can be written by others is refused (Core.DataFolder), and
// SQLite follows no link either. A file of a newer schema version, one that fails
// SQLite's quick check, or the opener's own check, is refused before anything is written
// to it and stays as it was, without journals that opening it made.
class TDatabase : public TSQLiteDBEx {
public:
  // The opener's check of a file that passed the quick check (the settings can be
  // read); it runs under the lock before the first write, and what it raises refuses
  // the file.
  using TStartCheck = std::function<void(TDatabase& Database)>;

  // The file at DatabaseFileName(); missing folders are created.
  explicit TDatabase(const TStartCheck& Check = nullptr);
  // The given file; missing folders on its path are created.
  explicit TDatabase(const std::filesystem::path& FileName, const TStartCheck& Check = nullptr);

  // Whether the file has a table of that name.
  bool HasTable(std::string_view Name);
  // The run of writes that fail for lack of space, shared by every writer.
  TStorageOutage& Outage() { return FOutage; }

  // Creates the index of the usage reports by application when the file has none (files
  // of earlier versions, or one removed by hand) and, when the index has no planner
  // statistics yet, gathers them. Runs at every open; a file without the index stays
  // valid for every reader, only slower to report on.
  void EnsureReportIndex();
  // Gathers the planner's statistics anew for the tables that grew much since they were
  // last gathered (SQLite's own choice); the engine runs it every hour. Skipped while
  // the disk is full.
  void RefreshStatistics();

protected:
  // Configures the connection, creates the base tables and runs the migration chain,
  // all under the database lock. Each migration step and its version change form one
  // transaction, so an interrupted start leaves the file at the last complete version.
  void CreateSchema() override;

private:
  // The file's name for SQLite, and which of its journals were there before it opened.
  struct TPreparedFile {
    std::string Name;
    TJournalsFound Journals;
  };
  static TPreparedFile Prepare(const std::filesystem::path& FileName);
  TDatabase(const TPreparedFile& File, const TStartCheck& Check);

  // Refuses a file that is foreign, newer or damaged, or that Check refuses, writing nothing.
  void Inspect(const TStartCheck& Check);
  // Closes the refused file without a checkpoint and removes the journals its opening made.
  void LeaveAsFound(const TJournalsFound& Found) noexcept;
  void Configure();

  TStorageOutage FOutage;
};

// The service's database, published by the engine while it exists.
extern TComponentReference<TDatabase> GDatabase;
