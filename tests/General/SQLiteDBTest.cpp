/*
 * Exercises TSQLiteDB, the connection without locking, against a real file in a temporary folder:
 * result-code texts, date parsing, open and statement failures, binding, column reads, whole-table
 * fetches, transactions, the user version and full-disk writes. TTestDB opens the file and, unless
 * told otherwise, creates table T, and the fixture gives each test a fresh connection. Statement
 * tests keep one order: OpenQuery, bind parameters, Exec or Next, read fields, FreeQuery, with one
 * statement open at a time. FailureOf returns an ESQLiteException's message, so messages are
 * compared whole.
 */
#include "General.SQLiteDB.h"

#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FullDiskVfs.h"
#include "Support/TempFolder.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A connection with one table, T: an integer key, a text that may not be NULL, and a date.
class TTestDB : public TSQLiteDB {
public:
  // With WithSchema false no table is made, so the first write a test issues is the one under
  // test.
  explicit TTestDB(const std::filesystem::path& FileName, bool WithSchema = true)
      : TSQLiteDB(FileName.string()), FWithSchema(WithSchema) {
    CreateSchema();
  }

protected:
  void CreateSchema() override {
    // IF NOT EXISTS lets a second TTestDB open a file the fixture has already set up.
    if (FWithSchema) ExecSQL("CREATE TABLE IF NOT EXISTS T (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL, DAY DATE)");
  }

private:
  bool FWithSchema;
};

class SQLiteDBTest : public ::testing::Test {
protected:
  std::filesystem::path DatabaseFile() const { return FFolder.Path() / "test.db"; }

  qvtest::TempFolder FFolder;
  // Declared after FFolder because members are built in declaration order, so the folder exists
  // before the file is opened in it.
  TTestDB FDB{DatabaseFile()};
};

// Same as in the locking tests, but templated, so a lambda is called without a std::function
// wrapper.
template <typename TCall> std::string FailureOf(TCall&& Call) {
  try {
    Call();
  } catch (const ESQLiteException& E) {
    return E.what();
  }
  return "(no failure)";
}

} // namespace

// ResultText gives a fixed text for each primary code listed and "Unknown DB error (n)" for any
// other value, negative ones included, even 26, which SQLite raises for a file that is not a
// database.
TEST(SQLiteResultText, NamesPrimaryCodesAndNumbersUnknownOnes) {
  const struct {
    int Code;
    std::string Text;
  } cases[] = {
      {0, "Successful result"},
      {1, "SQL error or missing database"},
      {5, "The database file is locked"},
      {14, "Unable to open the database file"},
      {19, "Abort due to constraint violation"},
      {23, "Authorization denied"},
      {100, "sqlite_step() has another row ready"},
      {101, "sqlite_step() has finished executing"},
      {24, "Unknown DB error (24)"},
      {26, "Unknown DB error (26)"},
      {-1, "Unknown DB error (-1)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResultText(c.Code), c.Text) << c.Code;
}

// Fields are read at fixed offsets, and the expected value is the date alone even when a time is
// given. "2024/03/05T17.04.09" passes because offsets 4, 7, 10, 13 and 16 are skipped, while
// "2024-02-30", hour 24, minute 60, year 0 and any non-digit fail.
TEST(SQLiteTextToDateTime, ReadsFixedPositionsAndRejectsEverythingElse) {
  const TDate march5 = EncodeDate(2024, 3, 5);
  const struct {
    std::string Text;
    TDate Expected;
  } cases[] = {
      {"2024-03-05", march5},
      {"2024-03-05 17:04:09", march5},
      {"2024/03/05T17.04.09", march5}, // separators are not examined
      {"2024-02-30", NoDate},
      {"2024-3-05", NoDate}, // nine characters
      {"2024-03-05 1:04:09", NoDate},
      {"2024-03-05 24:00:00", NoDate},
      {"2024-03-05 17:60:00", NoDate},
      {"2024-0x-05", NoDate},
      {"+024-03-05", NoDate},
      {"0000-03-05", NoDate},
      {"", NoDate},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextToDateTime(c.Text), c.Expected) << c.Text;
}

// SQLite does not create the missing folder; the message joins the connection's text, the file
// name, ResultText of code 14 and SQLite's own message.
TEST(SQLiteOpen, FileInMissingFolderFailsWithSQLiteMessageNamingTheFile) {
  qvtest::TempFolder folder;
  const auto file = folder.Path() / "missing" / "test.db";
  EXPECT_EQ(FailureOf([&] { TTestDB db(file); }),
            "Cannot open the database " + file.string() +
                ": Unable to open the database file: unable to open database file");
}

TEST(SQLiteOpen, UnknownResultCodeIsReportedWithItsNumberAndMessage) {
  qvtest::TempFolder folder;
  const auto file = folder.Path() / "garbage.db";
  // 4096 bytes of 'x' have no SQLite header. The message lacks the "Cannot open" prefix because
  // SQLite opens lazily, so the bad file is found by the first statement, CreateSchema's CREATE
  // TABLE.
  std::ofstream(file) << std::string(4096, 'x');
  EXPECT_EQ(FailureOf([&] { TTestDB db(file); }), "Unknown DB error (26): file is not a database");
}

TEST_F(SQLiteDBTest, ExecSQLFailureNamesCodeAndSQLiteMessage) {
  EXPECT_EQ(FailureOf([&] { FDB.ExecSQL("SELECT * FROM MISSING"); }),
            "SQL error or missing database: no such table: MISSING");
}

TEST_F(SQLiteDBTest, EmptyTextBindsAsNullWhenAskedAndFailsNotNullColumn) {
  FDB.OpenQuery("INSERT INTO T (NAME) VALUES (?)");
  FDB.SetParamAsString(1, "");
  FDB.Exec(); // empty text, not NULL, while the switch is off
  // With the switch on, an empty string is bound as NULL, which the NOT NULL NAME column refuses.
  FDB.SetNullEmptyStrings(true);
  FDB.SetParamAsString(1, "");
  EXPECT_EQ(FailureOf([&] { FDB.Exec(); }), "Abort due to constraint violation: NOT NULL constraint failed: T.NAME");
  // The statement's failure is reported again when it is freed, and the slot is free after.
  EXPECT_EQ(FailureOf([&] { FDB.FreeQuery(); }),
            "Abort due to constraint violation: NOT NULL constraint failed: T.NAME");
  FDB.OpenQuery("SELECT COUNT(*) FROM T");
  ASSERT_TRUE(FDB.Next());
  // Only the first Exec stored a row, so the count is 1.
  EXPECT_EQ(FDB.GetFieldAsInt(0), 1);
  FDB.FreeQuery();
}

TEST_F(SQLiteDBTest, SecondInsertOfAKeyFailsWithConstraintNamingTableAndColumn) {
  FDB.ExecSQL("INSERT INTO T (ID, NAME) VALUES (1, 'a')");
  FDB.OpenQuery("INSERT INTO T (ID, NAME) VALUES (?, ?)");
  FDB.SetParamAsInt(1, 1);
  FDB.SetParamAsString(2, "b");
  EXPECT_EQ(FailureOf([&] { FDB.Exec(); }), "Abort due to constraint violation: UNIQUE constraint failed: T.ID");
  // As in the NOT NULL case, the failed step is raised again when the statement is freed.
  EXPECT_THROW(FDB.FreeQuery(), ESQLiteException);
}

TEST_F(SQLiteDBTest, BoundTextsStayValuesEvenWhenTheyLookLikeSQL) {
  // Text shaped like SQL; bound as a parameter it is stored and matched as a plain value, and
  // table T is still there for the SELECT below.
  const std::string hostile = "x'); DROP TABLE T; --";
  FDB.OpenQuery("INSERT INTO T (ID, NAME) VALUES (:id, :name)");
  FDB.SetParamByNameAsInt64("id", 7);
  FDB.SetParamByNameAsString("name", hostile);
  FDB.Exec();
  FDB.FreeQuery();

  FDB.OpenQuery("SELECT NAME FROM T WHERE NAME = ?");
  FDB.SetParamAsString(1, hostile);
  ASSERT_TRUE(FDB.Next());
  EXPECT_EQ(FDB.GetFieldAsString(0), hostile);
  FDB.FreeQuery();
}

TEST_F(SQLiteDBTest, ValuesOfEveryKindRoundTripThroughBindingsAndColumns) {
  FDB.ExecSQL("CREATE TABLE V (I INTEGER, B BIGINT, D REAL, F BOOLEAN, S TEXT, DT TEXT, N TEXT)");
  FDB.OpenQuery("INSERT INTO V VALUES (?, ?, ?, ?, ?, ?, ?)");
  // INT32_MIN is written as an expression, since the literal 2147483648 does not fit in int before
  // it is negated.
  FDB.SetParamAsInt(1, -2147483647 - 1);
  FDB.SetParamAsInt64(2, 0x7fffffffffffffffLL);
  FDB.SetParamAsDouble(3, 2.5);
  FDB.SetParamAsBool(4, true);
  // Non-ASCII text shows that strings go in and come out as the same bytes.
  FDB.SetParamAsString(5, "grüße");
  FDB.SetParamAsDateTime(6, EncodeDate(2024, 3, 5) + std::chrono::hours(17) + std::chrono::minutes(4) +
                                std::chrono::seconds(9));
  FDB.ParamSetNull(7);
  FDB.Exec();
  FDB.FreeQuery();

  FDB.OpenQuery("SELECT * FROM V");
  ASSERT_TRUE(FDB.Next());
  EXPECT_EQ(FDB.GetFieldAsInt(0), -2147483647 - 1);
  EXPECT_EQ(FDB.GetFieldAsInt64(1), 0x7fffffffffffffffLL);
  EXPECT_EQ(FDB.GetFieldAsDouble(2), 2.5);
  EXPECT_TRUE(FDB.GetFieldAsBool(3));
  EXPECT_EQ(FDB.GetFieldAsString(4), "grüße");
  // The date-time was stored as "YYYY-MM-DD hh:mm:ss" text, and GetFieldAsDate keeps only its
  // date.
  EXPECT_EQ(FDB.GetFieldAsString(5), "2024-03-05 17:04:09");
  EXPECT_EQ(FDB.GetFieldAsDate(5), EncodeDate(2024, 3, 5));
  EXPECT_TRUE(FDB.GetFieldIsNull(6));
  // A NULL column reads as 0, empty text and NoDate instead of failing.
  EXPECT_EQ(FDB.GetFieldAsInt(6), 0);
  EXPECT_EQ(FDB.GetFieldAsString(6), "");
  EXPECT_EQ(FDB.GetFieldAsDate(6), NoDate);
  EXPECT_FALSE(FDB.Next());
  FDB.FreeQuery();
}

// One prepared statement runs twice: NoDate is first bound as its date text, then, with
// SetNullZeroDateTime on, as NULL.
TEST_F(SQLiteDBTest, ZeroDateBindsAsNullOnlyWhenAsked) {
  FDB.OpenQuery("INSERT INTO T (NAME, DAY) VALUES (?, ?)");
  FDB.SetParamAsString(1, "as text");
  FDB.SetParamAsDate(2, NoDate);
  FDB.Exec();
  // Turning the switch on between two Execs on the same statement affects only bindings made after
  // it.
  FDB.SetNullZeroDateTime(true);
  FDB.SetParamAsString(1, "as null");
  FDB.SetParamAsDate(2, NoDate);
  FDB.Exec();
  FDB.FreeQuery();

  FDB.OpenQuery("SELECT DAY FROM T ORDER BY ID");
  ASSERT_TRUE(FDB.Next());
  // NoDate stored as text reads back as this date, not as NULL.
  EXPECT_EQ(FDB.GetFieldAsString(0), "1899-12-30");
  ASSERT_TRUE(FDB.Next());
  EXPECT_TRUE(FDB.GetFieldIsNull(0));
  EXPECT_EQ(FDB.GetFieldAsDate(0), NoDate);
  FDB.FreeQuery();
}

// Names are matched against the SELECT's result column names without regard to case; an unknown
// name is an assertion failure, not an SQL error.
TEST_F(SQLiteDBTest, ColumnsAreFoundByNameIgnoringCase) {
  FDB.ExecSQL("INSERT INTO T (ID, NAME, DAY) VALUES (42, 'n', '2024-03-05')");
  FDB.OpenQuery("SELECT ID, NAME, DAY FROM T");
  EXPECT_EQ(FDB.Columns(), (std::vector<std::string>{"ID", "NAME", "DAY"}));
  ASSERT_TRUE(FDB.Next());
  EXPECT_EQ(FDB.GetFieldByNameAsInt("id"), 42);
  EXPECT_EQ(FDB.GetFieldByNameAsInt64("Id"), 42);
  EXPECT_TRUE(FDB.GetFieldByNameAsBool("ID"));
  EXPECT_EQ(FDB.GetFieldByNameAsString("name"), "n");
  EXPECT_EQ(FDB.GetFieldByNameAsDate("day"), EncodeDate(2024, 3, 5));
  EXPECT_THROW(FDB.GetFieldByNameAsInt("IDX"), EAssertionFailed);
  FDB.FreeQuery();
  // FreeQuery also clears the column names.
  EXPECT_TRUE(FDB.Columns().empty());
}

// Exec leaves the bound value in place, so the statement inserts "same" twice. RowsAffected and
// LastInsertRowId still answer after FreeQuery: 1 row for the last Exec, whose row id is 2.
TEST_F(SQLiteDBTest, ExecAndResetKeepTheBindings) {
  FDB.OpenQuery("INSERT INTO T (NAME) VALUES (?)");
  FDB.SetParamAsString(1, "same");
  FDB.Exec();
  FDB.Exec();
  FDB.FreeQuery();
  EXPECT_EQ(FDB.RowsAffected(), 1);
  EXPECT_EQ(FDB.LastInsertRowId(), 2);

  FDB.OpenQuery("SELECT COUNT(*) FROM T WHERE NAME = ?");
  FDB.SetParamAsString(1, "same");
  ASSERT_TRUE(FDB.Next());
  EXPECT_EQ(FDB.GetFieldAsInt(0), 2);
  // Reset rewinds the query but keeps the bound "same", so the same count is produced again.
  FDB.Reset();
  ASSERT_TRUE(FDB.Next());
  EXPECT_EQ(FDB.GetFieldAsInt(0), 2);
  EXPECT_FALSE(FDB.Next());
  FDB.FreeQuery();
}

// FetchTable gives one flat array: the column names, then each row's values in order. With 2
// columns, row r, column c is at 2 + 2*r + c, so row 1's DAY is at index 5, and a NULL reads as
// "".
TEST_F(SQLiteDBTest, WholeTableQueryHoldsNamesThenRows) {
  FDB.ExecSQL("INSERT INTO T (ID, NAME, DAY) VALUES (1, 'one', NULL), (2, 'two', '2024-01-02')");
  FDB.FetchTable("SELECT NAME FROM T ORDER BY ID");
  EXPECT_EQ(FDB.GetResultSet(0), "NAME");
  EXPECT_EQ(FDB.GetResultSet(1), "one");
  EXPECT_EQ(FDB.GetResultSet(2), "two");
  FDB.CloseTable();

  FDB.FetchTable("SELECT ID, DAY FROM T ORDER BY ID");
  const std::vector<std::string> expected = {"ID", "DAY", "1", "", "2", "2024-01-02"};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(FDB.GetResultSet(i), expected[i]) << i;
  FDB.CloseTable();

  EXPECT_EQ(FailureOf([&] { FDB.FetchTable("SELECT NOPE FROM T"); }),
            "SQL error or missing database: no such column: NOPE");
  // A failed FetchTable leaves no table open, so closing one is misuse.
  EXPECT_THROW(FDB.CloseTable(), EAssertionFailed);
}

TEST_F(SQLiteDBTest, TransactionsCommitAndRollBack) {
  FDB.BeginTrans();
  EXPECT_TRUE(FDB.InTransaction());
  FDB.ExecSQL("INSERT INTO T (NAME) VALUES ('kept')");
  FDB.CommitTrans();
  EXPECT_FALSE(FDB.InTransaction());
  FDB.BeginTrans();
  FDB.ExecSQL("INSERT INTO T (NAME) VALUES ('dropped')");
  FDB.RollbackTrans();
  EXPECT_FALSE(FDB.InTransaction());
  FDB.FetchTable("SELECT NAME FROM T");
  EXPECT_EQ(FDB.GetResultSet(1), "kept");
  // Only one data row exists, so index 2 is past the end.
  EXPECT_THROW(FDB.GetResultSet(2), EAssertionFailed);
  FDB.CloseTable();
}

TEST_F(SQLiteDBTest, UserVersionIsReadAndWritten) {
  EXPECT_EQ(FDB.GetVersion(), 0);
  FDB.SetVersion(4);
  EXPECT_EQ(FDB.GetVersion(), 4);
  // The version lives in the file: after VACUUM, a second connection on the same file reads 4.
  FDB.Vacuum();
  EXPECT_EQ(TTestDB(DatabaseFile()).GetVersion(), 4);
  // The whole signed range, as SQLite keeps it.
  for (const int32_t version : {-1, INT32_MIN, INT32_MAX}) {
    FDB.SetVersion(version);
    EXPECT_EQ(FDB.GetVersion(), version);
  }
}

// Each call that needs an open statement asserts when there is none, and the message names the
// unit and a line.
TEST_F(SQLiteDBTest, MisuseOfStatementsAndColumnsIsAnAssertionFailure) {
  const std::vector<std::pair<std::string, std::function<void()>>> withoutStatement = {
      {"Next", [&] { FDB.Next(); }},
      {"Exec", [&] { FDB.Exec(); }},
      {"Reset", [&] { FDB.Reset(); }},
      {"FreeQuery", [&] { FDB.FreeQuery(); }},
      {"SetParamAsInt", [&] { FDB.SetParamAsInt(1, 1); }},
      {"GetFieldAsString", [&] { FDB.GetFieldAsString(0); }},
  };
  for (const auto& [name, call] : withoutStatement) {
    try {
      call();
      ADD_FAILURE() << name << " without a statement did not fail";
    } catch (const EAssertionFailed& E) {
      EXPECT_THAT(E.what(), StartsWith("Assertion failure (General.SQLiteDB, line ")) << name;
    }
  }

  // Two parameters, index 1 unnamed and index 2 named ":name". Only one statement may be open, so
  // a second OpenQuery asserts.
  FDB.OpenQuery("SELECT ID, NAME FROM T WHERE ID = ? AND NAME = :name");
  EXPECT_THROW(FDB.OpenQuery("SELECT 1"), EAssertionFailed);
  const std::vector<std::pair<std::string, std::function<void()>>> outOfRange = {
      {"parameter 0", [&] { FDB.SetParamAsInt(0, 1); }},
      {"parameter 3", [&] { FDB.SetParamAsString(3, "x"); }},
      {"unknown parameter name", [&] { FDB.SetParamByNameAsString("nope", "x"); }},
      {"column -1", [&] { FDB.GetFieldAsInt(-1); }},
      {"column 2", [&] { FDB.GetFieldAsInt(2); }},
      {"unknown column name", [&] { FDB.GetFieldByNameAsString("DAY"); }},
  };
  for (const auto& [name, call] : outOfRange)
    EXPECT_THROW(call(), EAssertionFailed) << name;
  // "name" is parameter 2, so the numbered call replaces the text just bound. T is empty, so Next
  // finds no row.
  FDB.SetParamByNameAsString("name", "x");
  FDB.SetParamAsInt(2, 1);
  EXPECT_FALSE(FDB.Next());
  FDB.FreeQuery();
}

// A second connection holds an exclusive lock, so the step gives up after the 50 ms busy timeout.
// Next reports false, the error comes only from FreeQuery, and the slot is free again so the next
// OpenQuery works.
TEST_F(SQLiteDBTest, StepOnALockedDatabaseFailsAtFreeQueryAndFreesTheSlot) {
  FDB.ExecSQL("INSERT INTO T (NAME) VALUES ('one')");
  TTestDB other(DatabaseFile());
  other.ExecSQL("BEGIN EXCLUSIVE");

  FDB.SetBusyTimeout(50);
  FDB.OpenQuery("SELECT COUNT(*) FROM T");
  EXPECT_FALSE(FDB.Next());
  EXPECT_EQ(FailureOf([&] { FDB.FreeQuery(); }), "The database file is locked: database is locked");
  other.ExecSQL("ROLLBACK");

  FDB.OpenQuery("SELECT COUNT(*) FROM T");
  ASSERT_TRUE(FDB.Next());
  EXPECT_EQ(FDB.GetFieldAsInt(0), 1);
  FDB.FreeQuery();
}

// FullDiskVfs fails writes in three ways. A full database (13) and an I/O error (10) carrying
// ENOSPC both count as storage full; an I/O error carrying EIO does not.
TEST_F(SQLiteDBTest, AFailedWriteTellsAFullDiskFromAFault) {
  const struct {
    qvtest::TDiskWrites Mode;
    const char* Text;
    int ResultCode;
    int SystemError;
    bool StorageFull;
  } cases[] = {
      {qvtest::TDiskWrites::Full, "Insertion failed because database is full", 13, 0, true},
      {qvtest::TDiskWrites::IoErrorNoSpace, "Disk I/O error occurred", 10, ENOSPC, true},
      {qvtest::TDiskWrites::IoErrorHardware, "Disk I/O error occurred", 10, EIO, false},
  };
  // Each case gets its own file, so one case's failed write leaves nothing behind for the next.
  int key = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    qvtest::FullDiskVfs::Scope disk(c.Mode);
    // Opened under the layer, which becomes the default once installed.
    TTestDB database(FFolder.Path() / ("disk" + std::to_string(++key) + ".db"), false);
    try {
      database.ExecSQL("CREATE TABLE T (X)");
      ADD_FAILURE() << "the write passed";
    } catch (const ESQLiteException& E) {
      EXPECT_THAT(E.what(), StartsWith(c.Text));
      EXPECT_EQ(E.ResultCode(), c.ResultCode);
      // The errno is compared only where the mode sets one; a full database carries none.
      if (c.SystemError != 0) {
        EXPECT_EQ(E.SystemError(), c.SystemError);
      }
      EXPECT_EQ(E.StorageFull(), c.StorageFull);
    }
  }
}
