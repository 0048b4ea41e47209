/*
 * Checks the usage queue against a real database file: Submit takes a process id with received and
 * sent byte deltas, and DequeueDatabase adds them into USAGE rows keyed by date, hour and process.
 * The fixture's clock is a lambda over Clock, so SetClock moves the hour of the next write.
 * UsageRows reads the file through its own handle, and Pending drains and refills the queue to
 * list what still waits. Full-disk cases switch the installed disk layer per scope and watch the
 * outage reports, the usage kept per hour and its later write. The last cases cover the write when
 * the queue is destroyed and the parsing of the interval variable.
 */
#include "Core.UsageQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "Common.Format.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Timer.h"
#include "RawDatabaseFile.h"
#include "Support/FullDiskVfs.h"
#include "Support/ManualTicks.h"
#include "Support/TempFolder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One USAGE row as text: date, hour, process id, received, sent.
using TUsageRow = std::tuple<std::string, int, int64_t, int64_t, int64_t>;

// A database with three executables (rows 1 to 3) and a usage queue on a clock the
// test sets.
class UsageQueueTest : public ::testing::Test {
protected:
  // Rows 1 to 3 are the only executables, so process ids 0 and 9 stand for usage with no PROCESS
  // row.
  UsageQueueTest() {
    TLockGuard guard(Database);
    for (int id = 1; id <= 3; ++id)
      Database.ExecSQL(Format("INSERT INTO PROCESS (ID, FILE_NAME) VALUES (%d, '/usr/bin/program%d')", id, id));
  }

  void SetClock(int Day, int Hour, int Minute) {
    // Day is in March 2026, so SetClock(14, 10, 15) gives 2026-03-14 10:15, which lands in the row
    // with DATE 2026-03-14 and HOUR 10.
    Clock = EncodeDate(2026, 3, static_cast<unsigned>(Day)) + std::chrono::hours(Hour) + std::chrono::minutes(Minute);
  }

  std::vector<TUsageRow> UsageRows() {
    // Opens the file on its own rather than through Database, so the rows seen are those that
    // reached the file.
    qvtest::TRawFile file(Folder.Path() / "Quorvane.DB");
    std::vector<TUsageRow> rows;
    for (const std::string& row : file.Column("SELECT DATE || '|' || HOUR || '|' || PROCESS_ID || '|' || RECV_BYTES "
                                              "|| '|' || SEND_BYTES FROM USAGE ORDER BY DATE, HOUR, PROCESS_ID")) {
      char date[11] = {};
      int hour = 0;
      long long id = 0, recv = 0, send = 0;
      EXPECT_EQ(std::sscanf(row.c_str(), "%10[^|]|%d|%lld|%lld|%lld", date, &hour, &id, &recv, &send), 5) << row;
      rows.emplace_back(date, hour, id, recv, send);
    }
    return rows;
  }

  // The row ids still queued, oldest first.
  std::vector<uint64_t> Pending() {
    std::vector<uint64_t> ids;
    TLockGuard guard(Queue);
    // Under the queue's lock the records are drained until Extract gives an empty pointer, then
    // put back in the order taken, so the queue is left as it was and the ids run oldest first.
    std::vector<std::unique_ptr<TUsageStore>> records;
    while (auto record = Queue.Extract())
      records.push_back(std::move(record));
    for (auto& record : records) {
      ids.push_back(record->RowId());
      Queue.Enqueue(std::move(record));
    }
    return ids;
  }

  // Before the database opens: a full disk reaches only connections opened after it.
  const bool DiskLayer = (qvtest::FullDiskVfs::Install(), true);
  qvtest::TempFolder Folder;
  // Members build in order: the folder, then the database in it, then the queue that writes to it;
  // destruction runs the other way, so the queue goes while the database is still open.
  TDatabase Database{Folder.Path() / "Quorvane.DB"};
  TDateTime Clock{};
  // Clock holds its value-initialized default until a case calls SetClock.
  TUsageQueue Queue{Database, [this] { return Clock; }};
};

TEST_F(UsageQueueTest, DeltasAddUpInTheRowOfTheirWriteHourAndTheNextHourStartsANewRow) {
  const int64_t large = 5'000'000'000; // beyond 32 bits
  SetClock(14, 10, 15);
  Queue.Submit(1, 100, 10);
  Queue.Submit(2, 7, 70);
  // The second delta of process 1 in the same hour joins the first: one row with 100 + large
  // received and 10 + 5 = 15 sent.
  Queue.Submit(1, large, 5);
  Queue.DequeueDatabase();
  EXPECT_THAT(UsageRows(),
              ElementsAre(TUsageRow{"2026-03-14", 10, 1, 100 + large, 15}, TUsageRow{"2026-03-14", 10, 2, 7, 70}));

  // A later write of the same hour adds to the row; the next hour and the next day
  // start rows of their own.
  SetClock(14, 10, 59);
  Queue.Submit(1, 1, 1);
  Queue.DequeueDatabase();
  SetClock(14, 11, 0);
  Queue.Submit(1, 2, 2);
  Queue.DequeueDatabase();
  SetClock(15, 0, 0);
  Queue.Submit(1, 3, 3);
  Queue.DequeueDatabase();
  EXPECT_THAT(UsageRows(),
              ElementsAre(TUsageRow{"2026-03-14", 10, 1, 101 + large, 16}, TUsageRow{"2026-03-14", 10, 2, 7, 70},
                          TUsageRow{"2026-03-14", 11, 1, 2, 2}, TUsageRow{"2026-03-15", 0, 1, 3, 3}));
  EXPECT_THAT(Pending(), IsEmpty());
}

TEST_F(UsageQueueTest, DeltaWithoutAnExecutableIsDroppedAndTheOthersAreWritten) {
  SetClock(14, 23, 30);
  // Process 0 has no PROCESS row; its deltas are dropped without failing the write, so process 3's
  // row is stored and nothing stays queued.
  Queue.Submit(0, 1000, 1000);
  Queue.Submit(3, 4, 5);
  Queue.Submit(0, 1, 1);
  Queue.DequeueDatabase();
  EXPECT_THAT(UsageRows(), ElementsAre(TUsageRow{"2026-03-14", 23, 3, 4, 5}));
  EXPECT_THAT(Pending(), IsEmpty());
}

TEST_F(UsageQueueTest, FailedWriteRollsBackAndKeepsEveryRecordQueuedInOrder) {
  SetClock(14, 9, 0);
  Queue.Submit(1, 10, 10);
  Queue.Submit(0, 5, 5);
  Queue.Submit(9, 20, 20); // no PROCESS row 9 yet: the foreign key fails the write
  Queue.Submit(2, 30, 30);
  // The foreign-key failure aborts the whole write: process 1's row, which comes before it, is
  // rolled back too, so USAGE stays empty.
  EXPECT_THROW(Queue.DequeueDatabase(), ESQLiteException);
  EXPECT_THAT(UsageRows(), IsEmpty());
  // Records 1, 9 and 2 stay queued in submission order; the record of process 0 is not kept.
  EXPECT_THAT(Pending(), ElementsAre(1u, 9u, 2u));

  // Once the cause is gone, the next write stores everything that was counted.
  {
    TLockGuard guard(Database);
    EXPECT_FALSE(Database.InTransaction());
    Database.ExecSQL("INSERT INTO PROCESS (ID, FILE_NAME) VALUES (9, '/usr/bin/late')");
  }
  Queue.Submit(1, 1, 1);
  Queue.DequeueDatabase();
  EXPECT_THAT(UsageRows(), ElementsAre(TUsageRow{"2026-03-14", 9, 1, 11, 11}, TUsageRow{"2026-03-14", 9, 2, 30, 30},
                                       TUsageRow{"2026-03-14", 9, 9, 20, 20}));
}

TEST_F(UsageQueueTest, FailingWriteAsSchedulerItemIsReportedUnderItsClassName) {
  qvtest::ManualTicks ticks;
  std::vector<std::string> failures;
  TTimer timer(ticks.Source(), [&](const std::string& Message) { failures.push_back(Message); });
  // DequeueDatabase runs as a timer item every tick, and the ManualTicks source decides when a
  // tick happens.
  timer.AddItem(TimerMethod<&TUsageQueue::DequeueDatabase>(Queue), 1);
  timer.Start();
  Queue.Submit(9, 1, 1);
  ticks.Tick();
  timer.RemoveItem(TimerMethod<&TUsageQueue::DequeueDatabase>(Queue));
  timer.Stop();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0],
              ::testing::StartsWith("Unexpected exception in TUsageQueue: Abort due to constraint violation"));
  EXPECT_THAT(Pending(), ElementsAre(9u));
}

using qvtest::FullDiskVfs;
using qvtest::TDiskWrites;

class UsageQueueFullDiskTest : public UsageQueueTest {
protected:
  UsageQueueFullDiskTest() {
    Database.Outage().SetReport([this](const std::string& Line) { Reports.push_back(Line); });
  }

  std::vector<std::string> Reports;
};

TEST_F(UsageQueueFullDiskTest, UsageOfAFullPeriodIsKeptPerHourAndWrittenWhenSpaceReturns) {
  {
    FullDiskVfs::Scope full(TDiskWrites::Full);
    SetClock(14, 9, 0);
    Queue.Submit(1, 10, 1);
    Queue.Submit(0, 99, 99); // no executable: dropped as ever
    Queue.Submit(1, 20, 2);
    Queue.Submit(2, 5, 5);
    // A full disk is no error: the write returns and the queue's records move into usage kept per
    // hour.
    EXPECT_NO_THROW(Queue.DequeueDatabase());
    SetClock(14, 9, 1);
    Queue.Submit(1, 30, 3);
    EXPECT_NO_THROW(Queue.DequeueDatabase());
    SetClock(14, 10, 0);
    Queue.Submit(1, 40, 4);
    EXPECT_NO_THROW(Queue.DequeueDatabase());
    EXPECT_THAT(Pending(), IsEmpty());
    // Unwritten totals: received 10 + 20 + 30 + 40 + 5 = 105 and sent 1 + 2 + 3 + 4 + 5 = 15; the
    // 99 of process 0 never counts.
    EXPECT_EQ(Queue.UnwrittenBytes(), std::make_pair(uint64_t{105}, uint64_t{15}));
  }
  EXPECT_THAT(UsageRows(), IsEmpty());
  ASSERT_EQ(Reports.size(), 1u);

  // The hours the writes were made in keep their usage; the new delta goes to its own.
  SetClock(14, 11, 0);
  Queue.Submit(3, 7, 7);
  // This write stores the kept hours 9 and 10 with the new hour 11; process 1 in hour 9 holds 10 +
  // 20 + 30 = 60 received and 6 sent.
  Queue.DequeueDatabase();
  EXPECT_THAT(UsageRows(), ElementsAre(TUsageRow{"2026-03-14", 9, 1, 60, 6}, TUsageRow{"2026-03-14", 9, 2, 5, 5},
                                       TUsageRow{"2026-03-14", 10, 1, 40, 4}, TUsageRow{"2026-03-14", 11, 3, 7, 7}));
  EXPECT_EQ(Queue.UnwrittenBytes(), std::make_pair(uint64_t{0}, uint64_t{0}));
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_THAT(Reports[1], ::testing::HasSubstr("can be written again"));
}

TEST_F(UsageQueueFullDiskTest, KeptRowsAreBoundedAndTheOldestHourGoesFirst) {
  TUsageQueue bounded(
      Database, [this] { return Clock; }, 2);
  {
    FullDiskVfs::Scope full(TDiskWrites::Full);
    for (int hour = 7; hour <= 9; ++hour) {
      // Hours 7, 8 and 9 each keep one row, so the third exceeds the bound of 2 and hour 7, the
      // oldest, is dropped.
      SetClock(14, hour, 0);
      bounded.Submit(1, static_cast<uint64_t>(hour), 1);
      bounded.DequeueDatabase();
    }
  }
  bounded.DequeueDatabase();
  EXPECT_THAT(UsageRows(), ElementsAre(TUsageRow{"2026-03-14", 8, 1, 8, 1}, TUsageRow{"2026-03-14", 9, 1, 9, 1}));
}

TEST_F(UsageQueueFullDiskTest, AnIoErrorThatIsNoFullDiskStillFailsTheWriteAndKeepsTheQueue) {
  SetClock(14, 9, 0);
  Queue.Submit(1, 10, 10);
  {
    // A hardware I/O error is no full disk, so the write throws as any failure does, keeps its
    // record and reports no outage.
    FullDiskVfs::Scope failing(TDiskWrites::IoErrorHardware);
    EXPECT_THROW(Queue.DequeueDatabase(), ESQLiteException);
  }
  EXPECT_THAT(Pending(), ElementsAre(1u));
  EXPECT_THAT(Reports, IsEmpty());
}

// The scheduler's items on a full disk: nothing fails, so nothing ends the service, and
// all of it reaches the file once space returns.
TEST_F(UsageQueueFullDiskTest, AFullDiskIsNoFailureOfTheSchedulersItems) {
  TLogger logger(Database);
  qvtest::ManualTicks ticks;
  std::vector<std::string> failures;
  TTimer timer(ticks.Source(), [&](const std::string& Message) { failures.push_back(Message); });
  timer.AddItem(TimerMethod<&TLogger::Flush>(logger), 1);
  timer.AddItem(TimerMethod<&TUsageQueue::DequeueDatabase>(Queue), 1);
  timer.AddItem(TimerMethod<&TDatabase::RefreshStatistics>(Database), 1);
  timer.Start();
  SetClock(14, 9, 0);
  {
    FullDiskVfs::Scope full(TDiskWrites::Full);
    for (int tick = 0; tick < 3; ++tick) {
      logger.InformationFmt("tick %d", tick);
      Queue.Submit(2, 100, 10);
      ticks.Tick();
    }
  }
  // The first tick after the scope writes what was kept: three deltas of 100 and 10 make 300 and
  // 30 in hour 9's row, and the three log lines reach EVENT in order.
  ticks.Tick();
  timer.RemoveItem(TimerMethod<&TLogger::Flush>(logger));
  timer.RemoveItem(TimerMethod<&TUsageQueue::DequeueDatabase>(Queue));
  timer.RemoveItem(TimerMethod<&TDatabase::RefreshStatistics>(Database));
  timer.Stop();
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_THAT(UsageRows(), ElementsAre(TUsageRow{"2026-03-14", 9, 2, 300, 30}));
  qvtest::TRawFile file(Folder.Path() / "Quorvane.DB");
  EXPECT_EQ(file.Value("SELECT group_concat(MESSAGE_TEXT, ',') FROM EVENT"), "tick 0,tick 1,tick 2");
  EXPECT_EQ(Reports.size(), 2u);
}

TEST(UsageQueueLifetimeTest, PendingDeltasAreWrittenWhenTheQueueGoes) {
  qvtest::TempFolder folder;
  TDatabase database(folder.Path() / "Quorvane.DB");
  {
    TLockGuard guard(database);
    database.ExecSQL("INSERT INTO PROCESS (ID, FILE_NAME) VALUES (4, '/usr/bin/last')");
  }
  const auto dateAndHour = [](TDateTime Time) {
    return FormatDate(Time) + " " + std::to_string(std::chrono::hh_mm_ss(Time - DateOf(Time)).hours().count());
  };
  // The queue uses its default clock; the stored hour is checked against times taken just before
  // and after, in case an hour boundary falls between.
  const TDateTime before = Now();
  {
    // No DequeueDatabase is called: the pending delta is written when this queue is destroyed at
    // the end of the block.
    TUsageQueue queue(database);
    queue.Submit(4, 64, 32);
  }
  const TDateTime after = Now();
  qvtest::TRawFile file(folder.Path() / "Quorvane.DB");
  EXPECT_EQ(file.Value("SELECT RECV_BYTES || ',' || SEND_BYTES FROM USAGE WHERE PROCESS_ID = 4"), "64,32");
  // Written in the current local hour.
  EXPECT_THAT(file.Value("SELECT DATE || ' ' || HOUR FROM USAGE"),
              ::testing::AnyOf(dateAndHour(before), dateAndHour(after)));
}

// Only a test names a shorter interval; whatever else the variable holds keeps the
// service's minute.
TEST(UsageWriteIntervalTest, OnlyAWholeNumberOfSecondsUpToAMinuteShortensIt) {
  // Only plain digits from 1 to 60 set the interval; zero, 61, empty text, a suffix, a sign or a
  // leading space keep 60.
  const struct {
    const char* Value; // nullptr: the variable is not set
    uint32_t Interval;
  } cases[] = {{nullptr, 60}, {"5", 5}, {"1", 1},   {"60", 60}, {"0", 60},
               {"61", 60},    {"", 60}, {"5s", 60}, {"-5", 60}, {" 5", 60}};
  for (const auto& test : cases) {
    if (test.Value != nullptr)
      setenv(UsageIntervalVariable, test.Value, 1);
    else
      unsetenv(UsageIntervalVariable);
    EXPECT_EQ(UsageWriteInterval(), test.Interval) << (test.Value != nullptr ? test.Value : "(not set)");
  }
  unsetenv(UsageIntervalVariable);
}

} // namespace
