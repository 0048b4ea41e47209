#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "Core.DB.h"

namespace qvtest {

// Raw access to a database file, to build files as older versions left them and to look
// at what the service wrote, independently of the classes under test.
class TRawFile {
public:
  explicit TRawFile(const std::filesystem::path& FileName) {
    if (sqlite3_open(FileName.c_str(), &FHandle) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(FHandle));
  }
  ~TRawFile() { sqlite3_close(FHandle); }
  TRawFile(const TRawFile&) = delete;
  TRawFile& operator=(const TRawFile&) = delete;

  void Exec(const std::string& SQL) {
    char* message = nullptr;
    if (sqlite3_exec(FHandle, SQL.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text + " in " + SQL);
    }
  }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& SQL) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(FHandle, SQL.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(FHandle));
    std::vector<std::string> values;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      values.emplace_back(text ? text : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
  }

  std::string Value(const std::string& SQL) {
    const auto values = Column(SQL);
    return values.empty() ? "(no row)" : values.front();
  }

private:
  sqlite3* FHandle = nullptr;
};

// The bytes of a file, to show that it was left as it was.
inline std::string FileBytes(const std::filesystem::path& FileName) {
  std::ifstream input(FileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), {});
}

// A file of the current version with rows in several tables, closed.
inline void MakeCurrentFile(const std::filesystem::path& FileName) {
  { TDatabase database(FileName); }
  TRawFile file(FileName);
  file.Exec("INSERT INTO EVENT VALUES (1, 'started', '2024-03-05 17:04:09', 2)");
  file.Exec("INSERT INTO PROCESS (ID, FILE_NAME) VALUES (3, '/usr/bin/curl')");
  file.Exec("INSERT INTO USAGE VALUES ('2024-03-05', 17, 3, 1000, 2000)");
}

// Fills page Page (counted from 1) of a closed file with garbage.
inline void OverwritePage(const std::filesystem::path& FileName, int Page) {
  TRawFile(FileName).Value("PRAGMA wal_checkpoint(TRUNCATE)");
  const int pageSize = std::stoi(TRawFile(FileName).Value("PRAGMA page_size"));
  std::fstream file(FileName, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(Page - 1) * pageSize);
  const std::string garbage(static_cast<size_t>(pageSize), '\xA5');
  file.write(garbage.data(), pageSize);
}

} // namespace qvtest
