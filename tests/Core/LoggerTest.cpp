/*
 * Tests TLogger against a real database file: entries queue in memory and reach the EVENT table
 * only when Flush runs, and each row is read back through a separate raw file handle. Fatal
 * entries are tested in a child process, because they end the process and the exit status is what
 * they check. A file system layer that can be made to refuse writes stands in for a full disk, so
 * the tests can check that entries wait in order, that the logger's queue bound drops the oldest,
 * and that the database's outage reports appear once per change.
 */
#include "Core.Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core.DB.h"
#include "Core.Timer.h"
#include "Core.UsageQueue.h"
#include "RawDatabaseFile.h"
#include "Support/ForkedChild.h"
#include "Support/FullDiskVfs.h"
#include "Support/ManualTicks.h"
#include "Support/TempFolder.h"

namespace {

using qvtest::ExitStatusOfChild;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The row each fatal entry is followed by, stored as an error.
constexpr const char* RestartNotice = "Internal error: service will be restarted";

// The EVENT rows as "text|type", oldest first.
std::vector<std::string> EventRows(const std::filesystem::path& FileName) {
  // Each row joins text and type into one string, so a single matcher checks both, and ORDER BY ID
  // yields insertion order.
  qvtest::TRawFile file(FileName);
  return file.Column("SELECT MESSAGE_TEXT || '|' || MESSAGE_TYPE FROM EVENT ORDER BY ID");
}

class LoggerTest : public ::testing::Test {
protected:
  std::vector<std::string> Rows() { return EventRows(FileName); }

  // Before the database opens: a full disk reaches only connections opened after it.
  const bool DiskLayer = (qvtest::FullDiskVfs::Install(), true);
  qvtest::TempFolder Folder;
  std::filesystem::path FileName = Folder.Path() / "Quorvane.DB";
  // Members initialise in declaration order: the disk layer is installed first, the file name
  // needs the folder, and the logger is built on the database, so it is destroyed before it.
  TDatabase Database{FileName};
  TLogger Logger{Database};
};

TEST_F(LoggerTest, EntriesAreStoredOldestFirstWithTheirTypeAndCreationTime) {
  // The creation times are compared as strings, so the test relies on FormatDateTime output
  // sorting as the times do.
  const std::string before = FormatDateTime(Now());
  Logger.Information("Quorvane engine has started");
  Logger.WarningFmt("Process %d has no executable path", 4711);
  Logger.Error("capture failed");
  Logger.ErrorFmt("%s: %s", "reinjection", "no handle");
  Logger.InformationFmt("%s engine has stopped", "Quorvane");
  const std::string after = FormatDateTime(Now());
  EXPECT_THAT(Rows(), IsEmpty()); // nothing is written before the flush

  Logger.Flush();
  // The stored types here are 2 for Information, 1 for Warning and 0 for Error, and the Fmt
  // variants expand printf-style arguments before queueing.
  EXPECT_THAT(Rows(), ElementsAre("Quorvane engine has started|2", "Process 4711 has no executable path|1",
                                  "capture failed|0", "reinjection: no handle|0", "Quorvane engine has stopped|2"));
  qvtest::TRawFile file(FileName);
  for (const std::string& time : file.Column("SELECT MESSAGE_TIME FROM EVENT")) {
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
  }

  // A flush with an empty queue must add no rows, so the count stays at the five above.
  Logger.Flush(); // nothing pending: nothing more
  EXPECT_EQ(Rows().size(), 5u);
}

TEST_F(LoggerTest, EntriesFromSeveralThreadsKeepEachThreadsOrder) {
  constexpr int Threads = 4;
  constexpr int PerThread = 200;
  std::vector<std::thread> loggers;
  for (int t = 0; t < Threads; ++t)
    loggers.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i)
        Logger.InformationFmt("%d %d", t, i);
    });
  for (auto& logger : loggers)
    logger.join();
  Logger.Flush();

  // Rows from different threads may interleave, but each thread's i must climb 0, 1, 2, and so on,
  // so next[t] holds the i expected from thread t.
  std::vector<int> next(Threads, 0);
  const std::vector<std::string> rows = Rows();
  // 4 threads of 200 entries give 800 rows, and none may be lost under contention.
  ASSERT_EQ(rows.size(), static_cast<size_t>(Threads * PerThread));
  for (const std::string& row : rows) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(row.c_str(), "%d %d", &t, &i), 2) << row;
    EXPECT_EQ(i, next[t]++) << row;
  }
}

// The empty entry makes the flush throw: "first" is already written, the failing entry is dropped,
// and "third" waits for the next flush.
TEST_F(LoggerTest, FailedInsertLosesThatEntryAndLeavesTheLaterOnesQueued) {
  Logger.Information("first");
  Logger.Error(""); // stored as NULL, which the table refuses
  Logger.Warning("third");
  EXPECT_THROW(Logger.Flush(), ESQLiteException);
  EXPECT_THAT(Rows(), ElementsAre("first|2"));

  Logger.Flush();
  EXPECT_THAT(Rows(), ElementsAre("first|2", "third|1"));
}

// Entries never flushed are written by the logger's destructor.
TEST(LoggerLifetimeTest, PendingEntriesAreWrittenWhenTheLoggerGoes) {
  qvtest::TempFolder folder;
  const auto fileName = folder.Path() / "Quorvane.DB";
  TDatabase database(fileName);
  {
    TLogger logger(database);
    logger.Information("Quorvane engine has stopped");
  }
  EXPECT_THAT(EventRows(fileName), ElementsAre("Quorvane engine has stopped|2"));
}

// Entries queued after the fatal one are still written, after the restart notice, and the pending
// usage submission is stored before the child exits with FatalExitStatus, although DequeueDatabase
// is never called.
TEST(LoggerFatalTest, FatalEntryIsStoredAsErrorWithTheRestartNoticeThenUsageIsWrittenAndTheProcessEnds) {
  qvtest::TempFolder folder;
  const auto fileName = folder.Path() / "Quorvane.DB";
  // The database is opened only in the child: a connection must not cross a fork.
  const int status = ExitStatusOfChild([&] {
    TDatabase database(fileName);
    {
      TLockGuard guard(database);
      // The USAGE row refers to PROCESS row 1, so it must exist or the usage write fails on its
      // foreign key.
      database.ExecSQL("INSERT INTO PROCESS (ID, FILE_NAME) VALUES (1, '/usr/bin/busy')");
    }
    TUsageQueue usage(database);
    TPublishedComponent publishedUsage(GUsageQueue, usage);
    usage.Submit(1, 1000, 2000);
    TLogger logger(database);
    logger.Information("before");
    logger.Fatal("Failed to respawn on mode change: no handle");
    logger.Warning("after");
    logger.Flush();
  });

  EXPECT_EQ(status, FatalExitStatus);
  EXPECT_THAT(EventRows(fileName), ElementsAre("before|2", "Failed to respawn on mode change: no handle|0",
                                               std::string(RestartNotice) + "|0", "after|1"));
  qvtest::TRawFile file(fileName);
  EXPECT_EQ(file.Value("SELECT RECV_BYTES || ',' || SEND_BYTES FROM USAGE WHERE PROCESS_ID = 1"), "1000,2000");
}

// A flush that throws after a fatal entry lets the exception out instead of exiting: the child
// ends with 42, not FatalExitStatus, and "after" is never stored.
TEST(LoggerFatalTest, FailureAfterAFatalEntryPassesOnInsteadOfEndingTheProcess) {
  qvtest::TempFolder folder;
  const auto fileName = folder.Path() / "Quorvane.DB";
  constexpr int FailurePassedOn = 42;
  const int status = ExitStatusOfChild([&] {
    TDatabase database(fileName);
    TLogger logger(database);
    logger.Fatal("Failed to respawn on mode change: no handle");
    logger.Error(""); // stored as NULL, which the table refuses
    logger.Warning("after");
    try {
      logger.Flush();
    } catch (const ESQLiteException&) {
      _exit(FailurePassedOn);
    }
  });

  EXPECT_EQ(status, FailurePassedOn);
  EXPECT_THAT(EventRows(fileName),
              ElementsAre("Failed to respawn on mode change: no handle|0", std::string(RestartNotice) + "|0"));
}

// Both items run on every tick in the order added. On the first tick the flush finds nothing, then
// the usage write fails. On the second tick the flush stores that failure and the restart notice,
// and the process ends.
TEST(LoggerFatalTest, FailingSchedulerItemBecomesAFatalEntryThatEndsTheProcessAtTheNextFlush) {
  qvtest::TempFolder folder;
  const auto fileName = folder.Path() / "Quorvane.DB";
  const int status = ExitStatusOfChild([&] {
    TDatabase database(fileName);
    TLogger logger(database);
    TPublishedComponent publishedLogger(GLogger, logger);
    TUsageQueue usage(database);
    // With no PROCESS row 7, the insert breaks the foreign key.
    usage.Submit(7, 1, 1); // no PROCESS row 7: the usage write fails
    qvtest::ManualTicks ticks;
    TTimer timer(ticks.Source());
    timer.AddItem(TimerMethod<&TLogger::Flush>(logger), 1);
    timer.AddItem(TimerMethod<&TUsageQueue::DequeueDatabase>(usage), 1);
    timer.Start();
    ticks.Tick(); // the usage write fails
    ticks.Tick(); // the flush stores the failure and ends the process
    timer.RemoveItem(TimerMethod<&TLogger::Flush>(logger));
    timer.RemoveItem(TimerMethod<&TUsageQueue::DequeueDatabase>(usage));
  });

  EXPECT_EQ(status, FatalExitStatus);
  const std::vector<std::string> rows = EventRows(fileName);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0], ::testing::MatchesRegex("Unexpected exception in TUsageQueue: Abort due to constraint "
                                               "violation: FOREIGN KEY constraint failed\\|0"));
  EXPECT_EQ(rows[1], std::string(RestartNotice) + "|0");
}

using qvtest::FullDiskVfs;
using qvtest::TDiskWrites;

// A logger on a database whose outage lines the test collects.
class LoggerFullDiskTest : public LoggerTest {
protected:
  // Outage lines go to Reports instead of their usual output, so each case can count them.
  LoggerFullDiskTest() {
    Database.Outage().SetReport([this](const std::string& Line) { Reports.push_back(Line); });
  }

  std::vector<std::string> Reports;
};

// Writes are refused only inside the scope: neither flush throws, no row is added, and one outage
// line is reported. The first flush afterwards stores all three entries in order and reports
// recovery once.
TEST_F(LoggerFullDiskTest, OnAFullDiskEntriesWaitInOrderAndTheOutageIsReportedOnceEachWay) {
  const struct {
    TDiskWrites Mode;
    const char* Cause;
  } cases[] = {
      {TDiskWrites::Full, "Insertion failed because database is full"},
      {TDiskWrites::IoErrorNoSpace, "Disk I/O error occurred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Cause);
    Reports.clear();
    // Both cases share one database, so rows are counted from what the earlier case stored.
    const size_t stored = Rows().size();
    {
      FullDiskVfs::Scope full(c.Mode);
      Logger.Warning("while full 1");
      EXPECT_NO_THROW(Logger.Flush());
      Logger.Error("while full 2");
      EXPECT_NO_THROW(Logger.Flush());
    }
    EXPECT_EQ(Rows().size(), stored);
    ASSERT_EQ(Reports.size(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(Reports[0].rfind("Cannot write to the database " + FileName.string() + ": " + c.Cause, 0), 0u)
        << Reports[0];

    Logger.Information("space again");
    Logger.Flush();
    const std::vector<std::string> rows = Rows();
    EXPECT_THAT(std::vector<std::string>(rows.begin() + static_cast<std::ptrdiff_t>(stored), rows.end()),
                ElementsAre("while full 1|1", "while full 2|0", "space again|2"));
    ASSERT_EQ(Reports.size(), 2u);
    EXPECT_EQ(Reports[1].rfind("The database " + FileName.string() + " can be written again", 0), 0u) << Reports[1];
  }
}

// A hardware I/O error is not treated as an outage: the flush throws, and no outage line is
// reported.
TEST_F(LoggerFullDiskTest, AnIoErrorThatIsNoFullDiskStillFailsTheFlush) {
  {
    FullDiskVfs::Scope failing(TDiskWrites::IoErrorHardware);
    Logger.Warning("lost");
    EXPECT_THROW(Logger.Flush(), ESQLiteException);
  }
  EXPECT_THAT(Reports, IsEmpty());
}

TEST(LoggerFullDiskBoundTest, WhileTheDiskIsFullTheOldestEntriesMakeRoom) {
  FullDiskVfs::Install();
  qvtest::TempFolder folder;
  const auto fileName = folder.Path() / "Quorvane.DB";
  TDatabase database(fileName);
  database.Outage().SetReport([](const std::string&) {});
  // The queue holds 3 entries here: of entries 1 to 5, all refused while full, 1 and 2 are dropped
  // to make room.
  TLogger logger(database, 3);
  {
    FullDiskVfs::Scope full(TDiskWrites::Full);
    for (int i = 1; i <= 5; ++i) {
      logger.InformationFmt("entry %d", i);
      logger.Flush();
    }
  }
  logger.Flush();
  EXPECT_THAT(EventRows(fileName), ElementsAre("entry 3|2", "entry 4|2", "entry 5|2"));
}

// When the fatal entry cannot be stored, its text goes to standard error, which the child
// redirects to a file. The child exits with 98 if the redirection fails, so a setup failure cannot
// pass as FatalExitStatus.
TEST(LoggerFatalTest, FatalEntryOnAFullDiskGoesToStandardErrorAndStillEndsTheProcess) {
  qvtest::TempFolder folder;
  const auto fileName = folder.Path() / "Quorvane.DB";
  const auto errors = folder.Path() / "stderr";
  FullDiskVfs::Install();
  const int status = ExitStatusOfChild([&] {
    if (!std::freopen(errors.c_str(), "w", stderr)) _exit(98);
    TDatabase database(fileName);
    database.Outage().SetReport([](const std::string&) {});
    TLogger logger(database);
    logger.Information("before");
    logger.Flush();
    // Set, unlike a Scope, keeps writes refused for the rest of the child, so "before" is the only
    // stored row.
    FullDiskVfs::Set(TDiskWrites::Full);
    logger.Fatal("Failed to respawn on mode change: no handle");
    logger.Flush();
  });

  EXPECT_EQ(status, FatalExitStatus);
  std::ifstream input(errors);
  const std::string text((std::istreambuf_iterator<char>(input)), {});
  EXPECT_EQ(text, "Failed to respawn on mode change: no handle\n");
  EXPECT_THAT(EventRows(fileName), ElementsAre("before|2"));
}

} // namespace
