/*
 * Wraps one SQLite connection. The constructor opens the file and registers the Unicode collations
 * and case functions, and each later operation first calls the virtual CheckAccess, which
 * TSQLiteDBEx uses to require its lock. Each SQLite result passes through CheckResult, which turns
 * anything but OK, ROW and DONE into an ESQLiteException carrying the result code, SQLite's
 * message and the system error that RaiseError gathers. A connection holds at most one prepared
 * statement (OpenQuery, binds, Next or Exec, FreeQuery) and one whole-table result (FetchTable,
 * GetResultSet, CloseTable); by-name binds and reads resolve a name to an index and call the index
 * versions. TSQLiteTransaction and TSQLiteQuery tie BeginTrans to Commit or rollback, and
 * OpenQuery to FreeQuery, to a scope, and swallow their own cleanup failures in their destructors.
 */
#include "General.SQLiteDB.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <strings.h>

#include <sqlite3.h>

#include "Common.Format.h"
#include "General.SQLiteUnicode.h"

namespace {

constexpr std::string_view UnitName = "General.SQLiteDB";

constexpr std::string_view AccessRequiresLocking = "Database access requires locking";
constexpr std::string_view LockingNotBalanced = "Database locking is not balanced";
constexpr const char* CannotOpenText = "Cannot open the database %s: %s";

// Position n holds the text of primary result code n, so the order must follow SQLite's numbering
// upward from SQLITE_OK.
constexpr std::array<std::string_view, 24> ResultTexts = {
    "Successful result",
    "SQL error or missing database",
    "An internal logic error in SQLite",
    "Access permission denied",
    "Callback routine requested an abort",
    "The database file is locked",
    "A table in the database is locked",
    "A malloc() failed",
    "Attempt to write a readonly database",
    "Operation terminated by sqlite_interrupt()",
    "Disk I/O error occurred",
    "The database disk image is malformed",
    "(Internal Only) Table or record not found",
    "Insertion failed because database is full",
    "Unable to open the database file",
    "Database lock protocol error",
    "(Internal Only) Database table is empty",
    "The database schema changed",
    "Too much data for one row of a table",
    "Abort due to constraint violation",
    "Data type mismatch",
    "Library used incorrectly",
    "Used OS features not supported on host",
    "Authorization denied",
};

// A decimal number made of digits only.
bool ReadNumber(std::string_view Text, int& Value) {
  if (Text.empty()) return false;
  // from_chars alone accepts a leading '-' and stops at the first non-digit, so "-1" or "1x" would
  // pass; checking every character refuses both.
  for (const char c : Text)
    if (c < '0' || c > '9') return false;
  // After the digit check, this fails only on overflow of int.
  return std::from_chars(Text.data(), Text.data() + Text.size(), Value).ec == std::errc();
}

} // namespace

std::string ResultText(int ResultCode) {
  if (ResultCode >= 0 && static_cast<size_t>(ResultCode) < ResultTexts.size())
    return std::string(ResultTexts[static_cast<size_t>(ResultCode)]);
  // SQLITE_ROW and SQLITE_DONE lie past the table, so they get their own texts.
  if (ResultCode == SQLITE_ROW) return "sqlite_step() has another row ready";
  if (ResultCode == SQLITE_DONE) return "sqlite_step() has finished executing";
  return Format("Unknown DB error (%d)", ResultCode);
}

bool ESQLiteException::StorageFull() const {
  return FResultCode == SQLITE_FULL ||
         (FResultCode == SQLITE_IOERR && (FSystemError == ENOSPC || FSystemError == EDQUOT));
}

bool ESQLiteException::Corrupt() const { return FResultCode == SQLITE_CORRUPT || FResultCode == SQLITE_NOTADB; }

TDate TextToDateTime(std::string_view Text) {
  // A length of 19 is "yyyy-mm-dd hh:mm:ss" and 10 is "yyyy-mm-dd"; a form with fractional
  // seconds, "yyyy-mm-dd hh:mm:ss.sss", is 23 long and gives NoDate.
  if (Text.size() != 19 && Text.size() != 10) return NoDate;
  int year = 0, month = 0, day = 0;
  if (!ReadNumber(Text.substr(0, 4), year) || !ReadNumber(Text.substr(5, 2), month) ||
      !ReadNumber(Text.substr(8, 2), day))
    return NoDate;
  // The time is only range-checked and then dropped, so "...12:60:00" gives NoDate even when its
  // date part is valid.
  if (Text.size() == 19) {
    int hour = 0, minute = 0, second = 0;
    if (!ReadNumber(Text.substr(11, 2), hour) || !ReadNumber(Text.substr(14, 2), minute) ||
        !ReadNumber(Text.substr(17, 2), second) || hour > 23 || minute > 59 || second > 59)
      return NoDate;
  }
  // ReadNumber has ruled out negative values, so the unsigned casts are exact; month 13 or a 30th
  // of February fails ok().
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Four digits allow year 0, which is refused here: "0000-01-01" gives NoDate.
  if (year < 1 || !date.ok()) return NoDate;
  return TDate{date};
}

// ---------------------------------------------------------------------------
// TSQLiteDB

void TSQLiteDB::TConnectionCloser::operator()(sqlite3* Handle) const { sqlite3_close(Handle); }
void TSQLiteDB::TStatementFinalizer::operator()(sqlite3_stmt* Handle) const { sqlite3_finalize(Handle); }
void TSQLiteDB::TTableFreer::operator()(char** Cells) const { sqlite3_free_table(Cells); }

TSQLiteDB::TSQLiteDB(std::string FileName) : FFileName(std::move(FileName)) {
  sqlite3* handle = nullptr;
  // A link in place of the file would let whoever made it choose what is read and written.
  const int result = sqlite3_open_v2(FFileName.c_str(), &handle,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite hands out a connection even when opening fails, so that its message can be read.
  FDBHandle.reset(handle);
  // FDBHandle already owns the handle, so if this throws, destroying that member closes the
  // connection even though ~TSQLiteDB does not run.
  try {
    CheckResult(result);
  } catch (const ESQLiteException& E) {
    // The exception is rebuilt to name the file while keeping the result code and system error, so
    // StorageFull and Corrupt still work.
    throw ESQLiteException(Format(CannotOpenText, FFileName.c_str(), E.what()), E.ResultCode(), E.SystemError());
  }
  // Registration results go through CheckResult, so a failure to register raises like any other
  // call.
  RegisterUnicodeExtensions(FDBHandle.get(), [this](int ResultCode) { CheckResult(ResultCode); });
}

TSQLiteDB::~TSQLiteDB() { Close(); }

void TSQLiteDB::Close() {
  // A statement still open would keep the connection from closing; a destructor cannot
  // report a failure, so the statement goes first and the close cannot fail for it.
  FPrepStmt.reset();
  // The held table is freed next, then the connection last.
  FResultSet.reset();
  FDBHandle.reset();
}

void TSQLiteDB::RaiseError(int ResultCode, const char* Message) {
  // Runs right after the failing call. SQLite records the system's error of a failed
  // I/O only for some calls (not for a commit's journal writes); the thread's errno is
  // then still that of the system call that failed.
  const int callError = errno;
  // After Close the handle is gone, so there is no SQLite system error to ask for.
  int systemError = FDBHandle ? sqlite3_system_errno(FDBHandle.get()) : 0;
  if (ResultCode == SQLITE_IOERR && systemError == 0) systemError = callError;
  std::string text = ResultText(ResultCode);
  // For example, SQLITE_BUSY with message M gives "The database file is locked: M"; a null or
  // empty message leaves only the result text.
  if (Message != nullptr && *Message != '\0') text += std::string(": ") + Message;
  throw ESQLiteException(text, ResultCode, systemError);
}

void TSQLiteDB::CheckResult(int ResultCode) {
  // sqlite3_step reports success as ROW or DONE, so both count as success here too.
  if (ResultCode == SQLITE_OK || ResultCode == SQLITE_ROW || ResultCode == SQLITE_DONE) return;
  RaiseError(ResultCode, FDBHandle ? sqlite3_errmsg(FDBHandle.get()) : nullptr);
}

void TSQLiteDB::SetBusyTimeout(int TimeOutMs) { CheckResult(sqlite3_busy_timeout(FDBHandle.get(), TimeOutMs)); }

void TSQLiteDB::SetCheckpointOnClose(bool Value) {
  // The SQLite option says "no checkpoint", so true is passed as 0.
  CheckResult(sqlite3_db_config(FDBHandle.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, Value ? 0 : 1, nullptr));
}

// Reports on the most recent insert made on this connection, not on a particular statement.
int64_t TSQLiteDB::LastInsertRowId() {
  CheckAccess();
  return sqlite3_last_insert_rowid(FDBHandle.get());
}

int32_t TSQLiteDB::RowsAffected() {
  CheckAccess();
  return sqlite3_changes(FDBHandle.get());
}

void TSQLiteDB::ExecSQL(const std::string& SQL) {
  CheckAccess();
  char* message = nullptr;
  // sqlite3_exec runs the statements in order and stops at the first failure; outside a
  // transaction, the earlier statements keep their effect.
  const int result = sqlite3_exec(FDBHandle.get(), SQL.c_str(), nullptr, nullptr, &message);
  if (result == SQLITE_OK) return;
  // SQLite allocated the message; it is freed when RaiseError's throw unwinds this frame, after
  // RaiseError has copied it into the exception text.
  const std::unique_ptr<char, decltype(&sqlite3_free)> owned(message, sqlite3_free);
  RaiseError(result, message);
}

void TSQLiteDB::BeginTrans() {
  ExecSQL("BEGIN");
  // The flag changes only after the statement succeeds; after a failed COMMIT it still reads true.
  FInTransaction = true;
}

void TSQLiteDB::CommitTrans() {
  ExecSQL("COMMIT");
  FInTransaction = false;
}

void TSQLiteDB::RollbackTrans() {
  ExecSQL("ROLLBACK");
  FInTransaction = false;
}

void TSQLiteDB::Vacuum() { ExecSQL("VACUUM"); }

int32_t TSQLiteDB::GetVersion() {
  FetchTable("PRAGMA user_version");
  // Cell 0 is the column name, and cell 1 is the value of the single row.
  const std::string text = GetResultSet(1);
  CloseTable();
  // A signed 32-bit integer as SQLite keeps it: a negative value is read as it is.
  int32_t version = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), version);
  // "-5" reads as -5; "", "12x" and values outside int32 raise.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw ESQLiteException(Format("Unreadable schema version \"%s\" of %s", text.c_str(), FFileName.c_str()));
  return version;
}

// A PRAGMA takes no bound parameters; the value is a typed integer, so the text can only
// ever be a number.
void TSQLiteDB::SetVersion(int32_t Value) { ExecSQL(Format("PRAGMA user_version = %d", Value)); }

void TSQLiteDB::FetchTable(const std::string& SQL) {
  CheckAccess();
  char** cells = nullptr;
  int rows = 0, columns = 0;
  char* message = nullptr;
  const int result = sqlite3_get_table(FDBHandle.get(), SQL.c_str(), &cells, &rows, &columns, &message);
  if (result != SQLITE_OK) {
    sqlite3_free_table(cells);
    const std::unique_ptr<char, decltype(&sqlite3_free)> owned(message, sqlite3_free);
    RaiseError(result, message);
  }
  // Any table still held is freed when it is replaced.
  FResultSet.reset(cells);
  // The header row counts, so 3 rows of 2 columns give 8 cells, with the names in 0 and 1; a
  // statement without result columns gives 0 cells.
  FResultCellCount = static_cast<size_t>(rows + 1) * static_cast<size_t>(columns);
}

std::string TSQLiteDB::GetResultSet(size_t Index) const {
  Assert(FResultSet && Index < FResultCellCount, UnitName, __LINE__);
  const char* cell = FResultSet.get()[Index];
  return cell == nullptr ? std::string() : std::string(cell);
}

void TSQLiteDB::CloseTable() {
  CheckAccess();
  Assert(FResultSet != nullptr, UnitName, __LINE__);
  FResultSet.reset();
  FResultCellCount = 0;
}

// ---------------------------------------------------------------------------
// The prepared statement

void TSQLiteDB::OpenQuery(const std::string& SQL) {
  CheckAccess();
  Assert(FPrepStmt == nullptr, UnitName, __LINE__);
  sqlite3_stmt* statement = nullptr;
  // The length includes the terminating zero, which tells SQLite the text is zero-terminated; only
  // the first statement is prepared, and any text after it is ignored.
  const int result =
      sqlite3_prepare_v2(FDBHandle.get(), SQL.c_str(), static_cast<int>(SQL.size() + 1), &statement, nullptr);
  CheckResult(result);
  FPrepStmt.reset(statement);
  // Text without a statement (blanks, comments) prepares to nothing.
  Assert(FPrepStmt != nullptr, UnitName, __LINE__);
  const int count = sqlite3_column_count(statement);
  // Column names are cached here for FieldIndex and replaced on each OpenQuery.
  FColumns.clear();
  FColumns.reserve(static_cast<size_t>(count));
  for (int column = 0; column < count; ++column) {
    const char* name = sqlite3_column_name(statement, column);
    FColumns.emplace_back(name == nullptr ? "" : name);
  }
}

sqlite3_stmt* TSQLiteDB::Statement(int Line) {
  CheckAccess();
  // Line is the caller's line, so a failed Assert points at the method that was used.
  Assert(FPrepStmt != nullptr, UnitName, Line);
  return FPrepStmt.get();
}

sqlite3_stmt* TSQLiteDB::ParamStatement(int Index, int Line) {
  sqlite3_stmt* statement = Statement(Line);
  // Parameter indexes start at 1; ParamIndex returns 0 for an unknown name, which this Assert
  // refuses.
  Assert(Index >= 1 && Index <= sqlite3_bind_parameter_count(statement), UnitName, Line);
  return statement;
}

sqlite3_stmt* TSQLiteDB::FieldStatement(int Index, int Line) {
  sqlite3_stmt* statement = Statement(Line);
  // Column indexes start at 0; FieldIndex returns -1 for an unknown name, which this Assert
  // refuses.
  Assert(Index >= 0 && Index < sqlite3_column_count(statement), UnitName, Line);
  return statement;
}

int TSQLiteDB::ParamIndex(std::string_view ParamName) {
  // Appended rather than built with operator+, which trips g++ 12's -Wrestrict.
  std::string name;
  name.reserve(ParamName.size() + 1);
  name += ':';
  name += ParamName;
  // For "Id" this looks up ":Id"; parameters written as "@Id" or "$Id" in the SQL are not found.
  return sqlite3_bind_parameter_index(Statement(__LINE__), name.c_str());
}

int TSQLiteDB::FieldIndex(std::string_view FieldName) {
  CheckAccess();
  // Lengths are compared first, so strncasecmp cannot match a prefix; with duplicate names, the
  // first column wins.
  for (size_t column = 0; column < FColumns.size(); ++column)
    if (FColumns[column].size() == FieldName.size() &&
        strncasecmp(FColumns[column].data(), FieldName.data(), FieldName.size()) == 0)
      return static_cast<int>(column);
  return -1;
}

void TSQLiteDB::SetParamAsInt(int Index, int32_t Value) {
  CheckResult(sqlite3_bind_int(ParamStatement(Index, __LINE__), Index, Value));
}

void TSQLiteDB::SetParamAsInt64(int Index, int64_t Value) {
  CheckResult(sqlite3_bind_int64(ParamStatement(Index, __LINE__), Index, Value));
}

void TSQLiteDB::SetParamAsDouble(int Index, double Value) {
  CheckResult(sqlite3_bind_double(ParamStatement(Index, __LINE__), Index, Value));
}

void TSQLiteDB::SetParamAsBool(int Index, bool Value) {
  // Stored as the integers 0 and 1.
  CheckResult(sqlite3_bind_int(ParamStatement(Index, __LINE__), Index, Value ? 1 : 0));
}

void TSQLiteDB::BindText(int Index, std::string_view Value) {
  sqlite3_stmt* statement = ParamStatement(Index, __LINE__);
  // When empty texts are stored as NULL, they come back as the empty text from GetFieldAsString,
  // but GetFieldIsNull reports them as NULL.
  if (FNullEmptyStrings && Value.empty()) {
    CheckResult(sqlite3_bind_null(statement, Index));
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, because Value, often a temporary from
  // FormatDate, does not outlive the call; the explicit length keeps embedded zero bytes.
  CheckResult(sqlite3_bind_text(statement, Index, Value.data(), static_cast<int>(Value.size()), SQLITE_TRANSIENT));
}

void TSQLiteDB::SetParamAsString(int Index, std::string_view Value) { BindText(Index, Value); }

void TSQLiteDB::SetParamAsDate(int Index, TDate Value) {
  // NoDate becomes NULL only when that option is on; otherwise FormatDate(NoDate) is stored as
  // text.
  if (FNullZeroDateTime && Value == NoDate) return ParamSetNull(Index);
  BindText(Index, FormatDate(Value));
}

void TSQLiteDB::SetParamAsDateTime(int Index, TDateTime Value) {
  if (FNullZeroDateTime && Value == TDateTime{NoDate}) return ParamSetNull(Index);
  BindText(Index, FormatDateTime(Value));
}

void TSQLiteDB::ParamSetNull(int Index) { CheckResult(sqlite3_bind_null(ParamStatement(Index, __LINE__), Index)); }

void TSQLiteDB::SetParamByNameAsBool(std::string_view ParamName, bool Value) {
  SetParamAsBool(ParamIndex(ParamName), Value);
}

void TSQLiteDB::SetParamByNameAsDate(std::string_view ParamName, TDate Value) {
  SetParamAsDate(ParamIndex(ParamName), Value);
}

void TSQLiteDB::SetParamByNameAsInt(std::string_view ParamName, int32_t Value) {
  SetParamAsInt(ParamIndex(ParamName), Value);
}

void TSQLiteDB::SetParamByNameAsInt64(std::string_view ParamName, int64_t Value) {
  SetParamAsInt64(ParamIndex(ParamName), Value);
}

void TSQLiteDB::SetParamByNameAsString(std::string_view ParamName, std::string_view Value) {
  SetParamAsString(ParamIndex(ParamName), Value);
}

void TSQLiteDB::Exec() {
  sqlite3_stmt* statement = Statement(__LINE__);
  // A step failure raises here before the reset; on success, the reset readies the statement for
  // the next Exec and keeps its bindings.
  CheckResult(sqlite3_step(statement));
  CheckResult(sqlite3_reset(statement));
}

// DONE and an error both give false, so a loop that ends on false must still reach Reset or
// FreeQuery to learn which one it was.
bool TSQLiteDB::Next() { return sqlite3_step(Statement(__LINE__)) == SQLITE_ROW; }

void TSQLiteDB::Reset() { CheckResult(sqlite3_reset(Statement(__LINE__))); }

int32_t TSQLiteDB::GetFieldAsInt(int Index) { return sqlite3_column_int(FieldStatement(Index, __LINE__), Index); }

int64_t TSQLiteDB::GetFieldAsInt64(int Index) { return sqlite3_column_int64(FieldStatement(Index, __LINE__), Index); }

double TSQLiteDB::GetFieldAsDouble(int Index) { return sqlite3_column_double(FieldStatement(Index, __LINE__), Index); }

// Reading at 64 bits makes any nonzero stored integer true.
bool TSQLiteDB::GetFieldAsBool(int Index) { return sqlite3_column_int64(FieldStatement(Index, __LINE__), Index) != 0; }

std::string TSQLiteDB::GetFieldAsString(int Index) {
  sqlite3_stmt* statement = FieldStatement(Index, __LINE__);
  // sqlite3_column_text must come before sqlite3_column_bytes so that the byte count is that of
  // the UTF-8 text; a NULL column gives the empty text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, Index));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, Index)));
}

TDate TSQLiteDB::GetFieldAsDate(int Index) {
  // A NULL column gives NoDate without a text conversion; a text of the wrong form also gives
  // NoDate through TextToDateTime.
  if (GetFieldIsNull(Index)) return NoDate;
  return TextToDateTime(GetFieldAsString(Index));
}

bool TSQLiteDB::GetFieldIsNull(int Index) {
  return sqlite3_column_type(FieldStatement(Index, __LINE__), Index) == SQLITE_NULL;
}

bool TSQLiteDB::GetFieldByNameAsBool(std::string_view FieldName) { return GetFieldAsBool(FieldIndex(FieldName)); }

TDate TSQLiteDB::GetFieldByNameAsDate(std::string_view FieldName) { return GetFieldAsDate(FieldIndex(FieldName)); }

int32_t TSQLiteDB::GetFieldByNameAsInt(std::string_view FieldName) { return GetFieldAsInt(FieldIndex(FieldName)); }

int64_t TSQLiteDB::GetFieldByNameAsInt64(std::string_view FieldName) { return GetFieldAsInt64(FieldIndex(FieldName)); }

std::string TSQLiteDB::GetFieldByNameAsString(std::string_view FieldName) {
  return GetFieldAsString(FieldIndex(FieldName));
}

void TSQLiteDB::FreeQuery() {
  // Called only for its checks: access rights and an open statement.
  Statement(__LINE__);
  // The statement is released before it is finalized, so the slot is empty even when finalize
  // reports the last step's failure.
  const int result = sqlite3_finalize(FPrepStmt.release());
  FColumns.clear();
  // FColumns is cleared before the raise, so no stale names stay behind.
  CheckResult(result);
}

// ---------------------------------------------------------------------------
// TSQLiteDBEx

void TSQLiteDBEx::Lock() {
  // The count rises only once the mutex is held.
  FCriticalSection.lock();
  ++FLockCount;
}

void TSQLiteDBEx::Unlock() {
  // An Unlock without its Lock leaves nothing to release; the count goes negative so that
  // the next database call reports the imbalance.
  if (FLockCount.fetch_sub(1) <= 0) return;
  FCriticalSection.unlock();
}

void TSQLiteDBEx::CheckAccess() {
  const int32_t count = FLockCount.load();
  if (count > 0) return;
  // Count 0 means no Lock was taken; a negative count means there were more Unlocks than Locks.
  throw ESQLiteException(std::string(count == 0 ? AccessRequiresLocking : LockingNotBalanced));
}

// ---------------------------------------------------------------------------
// TSQLiteTransaction

TSQLiteTransaction::TSQLiteTransaction(TSQLiteDB& Database) : FDatabase(Database) {
  FDatabase.BeginTrans();
  // Set only after BEGIN succeeds, so only a transaction that really began is rolled back.
  FOpen = true;
}

TSQLiteTransaction::~TSQLiteTransaction() {
  if (!FOpen) return;
  // The failure that ends the scope is what matters; SQLite may already have rolled the
  // transaction back itself (a failed COMMIT), so a failing ROLLBACK adds nothing.
  try {
    FDatabase.RollbackTrans();
  } catch (const Exception&) {
  }
}

void TSQLiteTransaction::Commit() {
  FDatabase.CommitTrans();
  // Cleared only after COMMIT succeeds, so a failed COMMIT is still rolled back by the destructor.
  FOpen = false;
}

// ---------------------------------------------------------------------------
// TSQLiteQuery

TSQLiteQuery::TSQLiteQuery(TSQLiteDB& Database, const std::string& SQL) : FDatabase(Database) {
  FDatabase.OpenQuery(SQL);
  // Set only after OpenQuery succeeds, so the destructor never frees a statement that was not
  // opened.
  FOpen = true;
}

TSQLiteQuery::~TSQLiteQuery() {
  if (!FOpen) return;
  try {
    FDatabase.FreeQuery();
  } catch (const Exception&) {
  }
}

void TSQLiteQuery::Free() {
  // Cleared first because FreeQuery gives up the statement even when it raises, so the destructor
  // must not free it again.
  FOpen = false;
  FDatabase.FreeQuery();
}
