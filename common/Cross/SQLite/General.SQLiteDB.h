#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Common.DateTime.h"
#include "Common.Exceptions.h"

struct sqlite3;
struct sqlite3_stmt;

// A failed SQLite call: the English name of the result code, ": ", and SQLite's own message.
// It keeps the primary result code and the operating system's error of the failing call
// (0 where there is none), so that callers can tell a full disk from a fault.
class ESQLiteException : public Exception {
public:
  explicit ESQLiteException(const std::string& Message, int ResultCode = 0, int SystemError = 0)
      : Exception(Message), FResultCode(ResultCode), FSystemError(SystemError) {}

  int ResultCode() const { return FResultCode; }
  int SystemError() const { return FSystemError; }
  // The write found no room: the database or its journal could not grow (SQLite's own
  // "full", or an I/O error whose cause was no space or no quota left).
  bool StorageFull() const;
  // The file is damaged or is no database at all.
  bool Corrupt() const;

private:
  int FResultCode;
  int FSystemError;
};

// The English name of a primary SQLite result code ("Unknown DB error (%d)" for others).
std::string ResultText(int ResultCode);

// Reads a date stored as "yyyy-mm-dd" or "yyyy-mm-dd hh:mm:ss" by fixed positions; the
// separators are not examined and the time of day is dropped. Any other length, a part
// that is not a number, or no valid date or time gives NoDate.
TDate TextToDateTime(std::string_view Text);

// One connection to an SQLite database file. Texts are UTF-8 throughout. Three ways to
// run SQL: ExecSQL for plain text, one prepared statement at a time (OpenQuery, bind,
// Next or Exec, FreeQuery) and whole-table queries (FetchTable, GetResultSet, CloseTable).
// Every connection has the collations "USER" and "USERNOCASE" and the functions "uupper"
// and "ulower". Values always travel as bound parameters, never inside the SQL text.
//
// A derived class creates or upgrades its schema in CreateSchema, which its own (most
// derived) constructor calls once the connection is open.
class TSQLiteDB {
public:
  // Opens (creating when missing) the file and registers the collations and functions.
  // A file name that is a symbolic link is refused; a failure names the file.
  explicit TSQLiteDB(std::string FileName);
  virtual ~TSQLiteDB();
  TSQLiteDB(const TSQLiteDB&) = delete;
  TSQLiteDB& operator=(const TSQLiteDB&) = delete;

  const std::string& FileName() const { return FFileName; }
  bool InTransaction() const { return FInTransaction; }
  const std::vector<std::string>& Columns() const { return FColumns; }
  bool NullEmptyStrings() const { return FNullEmptyStrings; }
  void SetNullEmptyStrings(bool Value) { FNullEmptyStrings = Value; }
  bool NullZeroDateTime() const { return FNullZeroDateTime; }
  void SetNullZeroDateTime(bool Value) { FNullZeroDateTime = Value; }

  void SetBusyTimeout(int TimeOutMs);
  // Whether closing the connection copies the write-ahead journal into the file (on by
  // default); off leaves a file that was refused exactly as it was found.
  void SetCheckpointOnClose(bool Value);
  // Closes the connection at once; nothing may be called afterwards but the destructor.
  void Close();
  int64_t LastInsertRowId();
  int32_t RowsAffected();

  // Plain execution of every statement in SQL.
  void ExecSQL(const std::string& SQL);
  void BeginTrans();
  void CommitTrans();
  void RollbackTrans();
  void Vacuum();
  int32_t GetVersion();
  void SetVersion(int32_t Value);

  // Whole-table query: cells 0..columns-1 hold the column names, then the rows follow.
  void FetchTable(const std::string& SQL);
  // One cell of the held table; NULL reads as the empty text.
  std::string GetResultSet(size_t Index) const;
  void CloseTable();

  // The prepared statement.
  void OpenQuery(const std::string& SQL);
  void SetParamAsInt(int Index, int32_t Value);
  void SetParamAsInt64(int Index, int64_t Value);
  void SetParamAsDouble(int Index, double Value);
  void SetParamAsBool(int Index, bool Value);
  void SetParamAsString(int Index, std::string_view Value);
  void SetParamAsDate(int Index, TDate Value);
  void SetParamAsDateTime(int Index, TDateTime Value);
  void ParamSetNull(int Index);
  // Named parameters are written ":Name" in the SQL text.
  void SetParamByNameAsBool(std::string_view ParamName, bool Value);
  void SetParamByNameAsDate(std::string_view ParamName, TDate Value);
  void SetParamByNameAsInt(std::string_view ParamName, int32_t Value);
  void SetParamByNameAsInt64(std::string_view ParamName, int64_t Value);
  void SetParamByNameAsString(std::string_view ParamName, std::string_view Value);
  // One step and a reset; the bindings stay for the next Exec.
  void Exec();
  // One step: true when a row is ready. A failure shows at the following Reset or FreeQuery.
  bool Next();
  void Reset();
  int32_t GetFieldAsInt(int Index);
  int64_t GetFieldAsInt64(int Index);
  double GetFieldAsDouble(int Index);
  bool GetFieldAsBool(int Index);
  std::string GetFieldAsString(int Index);
  TDate GetFieldAsDate(int Index);
  bool GetFieldIsNull(int Index);
  // Columns by name, ignoring case.
  bool GetFieldByNameAsBool(std::string_view FieldName);
  TDate GetFieldByNameAsDate(std::string_view FieldName);
  int32_t GetFieldByNameAsInt(std::string_view FieldName);
  int64_t GetFieldByNameAsInt64(std::string_view FieldName);
  std::string GetFieldByNameAsString(std::string_view FieldName);
  // Finalizes the statement and frees the slot; raises afterwards when the last step failed.
  void FreeQuery();

protected:
  // Called first by every operation that touches the connection, a statement or a column.
  virtual void CheckAccess() {}
  // Creates or upgrades the schema on the fresh connection.
  virtual void CreateSchema() = 0;

  // Raises ESQLiteException for every result other than OK, ROW and DONE.
  void CheckResult(int ResultCode);

private:
  struct TConnectionCloser {
    void operator()(sqlite3* Handle) const;
  };
  struct TStatementFinalizer {
    void operator()(sqlite3_stmt* Handle) const;
  };
  struct TTableFreer {
    void operator()(char** Cells) const;
  };
  using TSQLiteDBHandle = std::unique_ptr<sqlite3, TConnectionCloser>;
  using TSQLiteStmtHandle = std::unique_ptr<sqlite3_stmt, TStatementFinalizer>;

  [[noreturn]] void RaiseError(int ResultCode, const char* Message);
  sqlite3_stmt* Statement(int Line);
  sqlite3_stmt* ParamStatement(int Index, int Line);
  sqlite3_stmt* FieldStatement(int Index, int Line);
  int ParamIndex(std::string_view ParamName);
  int FieldIndex(std::string_view FieldName);
  void BindText(int Index, std::string_view Value);

  std::unique_ptr<char*, TTableFreer> FResultSet;
  size_t FResultCellCount = 0;
  TSQLiteStmtHandle FPrepStmt;
  std::vector<std::string> FColumns;
  TSQLiteDBHandle FDBHandle;
  bool FInTransaction = false;
  std::string FFileName;
  bool FNullEmptyStrings = false;
  bool FNullZeroDateTime = false;
};

// A connection shared by threads: every call must be made while holding Lock, which the
// same thread may take again while it holds it. Use TLockGuard<TSQLiteDBEx> (Common.Types)
// so the lock is released on every way out.
class TSQLiteDBEx : public TSQLiteDB {
public:
  using TSQLiteDB::TSQLiteDB;

  void Lock();
  void Unlock();

protected:
  void CheckAccess() override;

private:
  std::atomic<int32_t> FLockCount{0};
  std::recursive_mutex FCriticalSection;
};

// Runs the statements between its construction and Commit as one transaction; leaving the
// scope without Commit (an exception passing) rolls everything back.
class [[nodiscard]] TSQLiteTransaction {
public:
  explicit TSQLiteTransaction(TSQLiteDB& Database);
  ~TSQLiteTransaction();
  TSQLiteTransaction(const TSQLiteTransaction&) = delete;
  TSQLiteTransaction& operator=(const TSQLiteTransaction&) = delete;

  void Commit();

private:
  TSQLiteDB& FDatabase;
  bool FOpen = false;
};

// Holds the connection's prepared statement for its own lifetime: OpenQuery now, FreeQuery
// at Free or, when an exception leaves the scope first, in the destructor (whose own
// failure then adds nothing to the one already passing).
class [[nodiscard]] TSQLiteQuery {
public:
  TSQLiteQuery(TSQLiteDB& Database, const std::string& SQL);
  ~TSQLiteQuery();
  TSQLiteQuery(const TSQLiteQuery&) = delete;
  TSQLiteQuery& operator=(const TSQLiteQuery&) = delete;

  // FreeQuery now, reporting the statement's failure.
  void Free();

private:
  TSQLiteDB& FDatabase;
  bool FOpen = false;
};
