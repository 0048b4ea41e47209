/*
 * Checks that a TSQLiteDBEx connection refuses every database call unless its lock is held, and
 * how that lock counts. TLockedTestDB builds its table inside a TLockGuard while it is
 * constructed, so the fixture already runs through the lock. FailureOf turns an ESQLiteException
 * into its message, so the state of the lock is read back only through the text a later call fails
 * with. Some tests use a second thread through std::async to show when the lock is really free.
 */
#include "General.SQLiteDB.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "Common.Types.h"
#include "Support/TempFolder.h"

namespace {

// Creates its table under its own lock, as a service database does from its constructor.
class TLockedTestDB : public TSQLiteDBEx {
public:
  // CreateSchema is called here, once the base is built, so this class's override is the one that
  // runs.
  explicit TLockedTestDB(const std::filesystem::path& FileName) : TSQLiteDBEx(FileName.string()) { CreateSchema(); }

protected:
  void CreateSchema() override {
    TLockGuard<TSQLiteDBEx> guard(*this);
    ExecSQL("CREATE TABLE IF NOT EXISTS T (ID INTEGER PRIMARY KEY)");
  }
};

// Returns the what() text of an ESQLiteException, or the marker text when Call returns normally;
// other exception types pass through to the test.
std::string FailureOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const ESQLiteException& E) {
    return E.what();
  }
  return "(no failure)";
}

class SQLiteDBExTest : public ::testing::Test {
protected:
  qvtest::TempFolder FFolder;
  TLockedTestDB FDB{FFolder.Path() / "locked.db"};
};

} // namespace

TEST_F(SQLiteDBExTest, EveryCallWithoutTheLockIsRefused) {
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"ExecSQL", [&] { FDB.ExecSQL("SELECT 1"); }},       {"GetVersion", [&] { FDB.GetVersion(); }},
      {"FetchTable", [&] { FDB.FetchTable("SELECT 1"); }}, {"OpenQuery", [&] { FDB.OpenQuery("SELECT 1"); }},
      {"BeginTrans", [&] { FDB.BeginTrans(); }},           {"LastInsertRowId", [&] { FDB.LastInsertRowId(); }},
      {"RowsAffected", [&] { FDB.RowsAffected(); }},
  };
  for (const auto& [name, call] : calls)
    EXPECT_EQ(FailureOf(call), "Database access requires locking") << name;

  TLockGuard<TSQLiteDBEx> guard(FDB);
  FDB.OpenQuery("SELECT COUNT(*) FROM T");
  EXPECT_TRUE(FDB.Next());
  FDB.FreeQuery();
}

TEST_F(SQLiteDBExTest, AnUnlockWithoutLockIsReportedAsUnbalanced) {
  FDB.Unlock();
  EXPECT_EQ(FailureOf([&] { FDB.ExecSQL("SELECT 1"); }), "Database locking is not balanced");
  FDB.Lock(); // back to zero: still no access
  EXPECT_EQ(FailureOf([&] { FDB.ExecSQL("SELECT 1"); }), "Database access requires locking");
}

TEST_F(SQLiteDBExTest, NestedLocksNeedAsManyUnlocksBeforeAnotherThreadGetsIn) {
  FDB.Lock();
  FDB.Lock();
  auto other = std::async(std::launch::async, [&] {
    TLockGuard<TSQLiteDBEx> guard(FDB);
    FDB.ExecSQL("INSERT INTO T DEFAULT VALUES");
  });
  FDB.Unlock();
  // The other thread stays blocked while one of the two nested locks is still held; the 100 ms
  // only bounds the wait.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  FDB.ExecSQL("SELECT 1"); // still held once
  FDB.Unlock();
  EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  other.get();
  EXPECT_EQ(FailureOf([&] { FDB.ExecSQL("SELECT 1"); }), "Database access requires locking");
}

TEST_F(SQLiteDBExTest, LockIsReleasedWhenAnExceptionPassesTheGuard) {
  EXPECT_THROW(
      {
        TLockGuard<TSQLiteDBEx> guard(FDB);
        FDB.ExecSQL("SELECT * FROM MISSING");
      },
      ESQLiteException);
  // A guard on a new thread can only get in if the first guard's destructor released the lock
  // while the exception unwound.
  auto other = std::async(std::launch::async, [&] {
    TLockGuard<TSQLiteDBEx> guard(FDB);
    return FDB.GetVersion();
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), 0);
}
