#pragma once

#include <filesystem>
#include <string_view>

#include "Core.Reference.h"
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
class TDatabase : public TSQLiteDBEx {
public:
  // The file at DatabaseFileName(); missing folders are created.
  TDatabase();
  // The given file; missing folders on its path are created.
  explicit TDatabase(const std::filesystem::path& FileName);

  // Creates the index of the usage reports by application when the file has none (files
  // of earlier versions, or one removed by hand) and, when the index has no planner
  // statistics yet, gathers them. Runs at every open; a file without the index stays
  // valid for every reader, only slower to report on.
  void EnsureReportIndex();
  // Gathers the planner's statistics anew for the tables that grew much since they were
  // last gathered (SQLite's own choice); the engine runs it every hour.
  void RefreshStatistics();

protected:
  // Configures the connection, creates the base tables and runs the migration chain,
  // all under the database lock. Each migration step and its version change form one
  // transaction, so an interrupted start leaves the file at the last complete version.
  void CreateSchema() override;

private:
  void Configure();
};

// The service's database, published by the engine while it exists.
extern TComponentReference<TDatabase> GDatabase;
