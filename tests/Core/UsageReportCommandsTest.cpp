// The usage reports and the clearing of the usage history, through the command
// server on loopback, over a real database file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "CommandServerHarness.h"
#include "Common.Catalogue.h"
#include "Common.Format.h"
#include "Core.UsageQueue.h"
#include "RawDatabaseFile.h"

namespace {

using namespace std::chrono;
using qvtest::TReply;
using qvtest::TReplyItem;

TDate Day(int Year, unsigned Month, unsigned Day) { return EncodeDate(Year, Month, Day); }

// DATE in USAGE and the dates of replies share this text form, such as 2024-05-01.
std::string Text(TDate Date) { return FormatDate(TDateTime(Date)); }

// Each item of a report as its Key (date or hour) and its two totals.
std::vector<std::string> Totals(const TReply& Reply, const char* Key) {
  // Joins key, received total and sent total with spaces, so a day item reads like "2024-05-03 8
  // 80".
  std::vector<std::string> rows;
  for (const TReplyItem& item : Reply.List(NodeUsage))
    rows.push_back(item[Key] + " " + item[NodeRecvTotal] + " " + item[NodeSendTotal]);
  return rows;
}

class UsageReportCommandsTest : public ::testing::Test {
protected:
  // FHarness is declared first, so it exists when FRaw opens its database file; FRaw writes rows
  // straight into that file.
  UsageReportCommandsTest() : FRaw(FHarness.DatabaseFile()) {}

  // Description goes into the SQL as it stands: the default inserts NULL, and a caller passes a
  // quoted literal with doubled quotes, while FileName is only wrapped in single quotes.
  void AddProcess(int Id, const std::string& FileName, const std::string& Description = "NULL", int Flags = 0) {
    FRaw.Exec(Format("INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC, FLAGS) VALUES (%d, '%s', %s, %d)", Id,
                     FileName.c_str(), Description.c_str(), Flags));
  }
  // Writes one USAGE row directly, with the date in Text's form and the totals widened for %lld.
  void AddUsage(TDate Date, int Hour, int ProcessId, int64_t Recv, int64_t Send) {
    FRaw.Exec(Format("INSERT INTO USAGE (DATE, HOUR, PROCESS_ID, RECV_BYTES, SEND_BYTES) VALUES ('%s', %d, %d, "
                     "%lld, %lld)",
                     Text(Date).c_str(), Hour, ProcessId, static_cast<long long>(Recv), static_cast<long long>(Send)));
  }
  // Changes the accounting month's first day under the settings' own lock guard.
  void SetMonthStarts(int Day) {
    TLockGuard guard(FHarness.Settings());
    FHarness.Settings().SetMonthStarts(static_cast<TDayOfMonth>(Day));
  }

  // Row 0 asks for the sum over every executable, as the by-date case shows.
  TReply ByDate(int Type, uint64_t Row = 0, TDate From = NoDate, TDate To = NoDate) {
    return FHarness.Send(XmlGetUsageByDate, [&](TCommandWriter& Writer) {
      Writer.WriteCardinal(NodeType, static_cast<uint32_t>(Type));
      Writer.WriteDate(NodeDateFrom, From);
      Writer.WriteDate(NodeDateTo, To);
      Writer.WriteUInt64(NodeRow, Row);
    });
  }
  TReply ByApplication(int Type, TDate From = NoDate, TDate To = NoDate) {
    return FHarness.Send(XmlGetProcessUsage, [&](TCommandWriter& Writer) {
      Writer.WriteCardinal(NodeType, static_cast<uint32_t>(Type));
      Writer.WriteDate(NodeDateFrom, From);
      Writer.WriteDate(NodeDateTo, To);
    });
  }
  TReply ByHour(TDate Date, uint64_t Row) {
    return FHarness.Send(XmlGetUsageByHour, [&](TCommandWriter& Writer) {
      Writer.WriteDate(NodeDate, Date);
      Writer.WriteUInt64(NodeRow, Row);
    });
  }

  qvtest::TCommandServerHarness FHarness;
  qvtest::TRawFile FRaw;
};

TEST_F(UsageReportCommandsTest, PeriodsCoverTheAccountingMonthsYearAndDaysAsTabled) {
  // One row on every day of four years: a report's first and last date show its period.
  AddProcess(1, "/usr/bin/a");
  FRaw.Exec("BEGIN");
  // 2023-01-01 to 2026-12-31 is 365 + 366 + 365 + 365 = 1461 days, one hour-0 row each, inserted
  // inside one transaction.
  for (TDate date = Day(2023, 1, 1); date <= Day(2026, 12, 31); date += days(1))
    AddUsage(date, 0, 1, 1, 1);
  FRaw.Exec("COMMIT");

  // Each case sets the month's first day and today, then expects the period First to Last. With
  // start 15 on 2025-01-10 the month began on the 15th before, so it runs 2024-12-15 to
  // 2025-01-14; a start past the month's end moves to its last day, so start 31 on 2025-04-30
  // opens that day and runs to 2025-05-30.
  const struct {
    const char* Name;
    int MonthStarts;
    TDate Today;
    int Type;
    TDate First, Last;
    TDate From = NoDate, To = NoDate;
  } cases[] = {
      {"start 1: current month", 1, Day(2025, 2, 10), utCurrentMonth, Day(2025, 2, 1), Day(2025, 2, 28)},
      {"start 1: previous month", 1, Day(2025, 2, 10), utPreviousMonth, Day(2025, 1, 1), Day(2025, 1, 31)},
      {"start 1: previous month across the year", 1, Day(2025, 1, 1), utPreviousMonth, Day(2024, 12, 1),
       Day(2024, 12, 31)},
      {"start 31 on the 30th of April", 31, Day(2025, 4, 30), utCurrentMonth, Day(2025, 4, 30), Day(2025, 5, 30)},
      {"start 31 on the 30th of April: previous", 31, Day(2025, 4, 30), utPreviousMonth, Day(2025, 3, 31),
       Day(2025, 4, 29)},
      {"start 31 on the 29th of April", 31, Day(2025, 4, 29), utCurrentMonth, Day(2025, 3, 31), Day(2025, 4, 29)},
      {"start 30 on the 28th of February", 30, Day(2025, 2, 28), utCurrentMonth, Day(2025, 2, 28), Day(2025, 3, 29)},
      {"start 15 before the 15th", 15, Day(2025, 1, 10), utCurrentMonth, Day(2024, 12, 15), Day(2025, 1, 14)},
      {"start 15 before the 15th: previous", 15, Day(2025, 1, 10), utPreviousMonth, Day(2024, 11, 15),
       Day(2024, 12, 14)},
      {"start 30 on 29 February of a leap year", 30, Day(2024, 2, 29), utCurrentMonth, Day(2024, 2, 29),
       Day(2024, 3, 29)},
      {"start 30 on 29 February: previous", 30, Day(2024, 2, 29), utPreviousMonth, Day(2024, 1, 30), Day(2024, 2, 28)},
      {"start 29 on 28 February of a leap year", 29, Day(2024, 2, 28), utCurrentMonth, Day(2024, 1, 29),
       Day(2024, 2, 28)},
      {"start 31 in a month of 31 days", 31, Day(2025, 1, 31), utCurrentMonth, Day(2025, 1, 31), Day(2025, 2, 27)},
      {"start 31 in a month of 30 days", 31, Day(2025, 6, 30), utCurrentMonth, Day(2025, 6, 30), Day(2025, 7, 30)},
      {"start 31 in a February of 28 days", 31, Day(2025, 2, 28), utCurrentMonth, Day(2025, 2, 28), Day(2025, 3, 30)},
      {"start 31 in a February of 29 days", 31, Day(2024, 2, 29), utCurrentMonth, Day(2024, 2, 29), Day(2024, 3, 30)},
      {"start 31 early in March", 31, Day(2025, 3, 1), utCurrentMonth, Day(2025, 2, 28), Day(2025, 3, 30)},
      {"current year", 15, Day(2025, 2, 10), utCurrentYear, Day(2025, 1, 1), Day(2025, 12, 31)},
      {"all time ends today", 15, Day(2025, 2, 10), utAllTime, Day(2023, 1, 1), Day(2025, 2, 10)},
      {"range of days", 15, Day(2025, 2, 10), utDateRange, Day(2024, 3, 5), Day(2024, 3, 7), Day(2024, 3, 5),
       Day(2024, 3, 7)},
      {"the type's low byte counts", 1, Day(2025, 2, 10), 256 + utPreviousMonth, Day(2025, 1, 1), Day(2025, 1, 31)},
  };
  for (const auto& c : cases) {
    SetMonthStarts(c.MonthStarts);
    FHarness.SetToday(c.Today);
    // Only the type's low byte counts, so 256 + utPreviousMonth reports January 2025 as
    // utPreviousMonth does.
    const TReply reply = ByDate(c.Type, 0, c.From, c.To);
    ASSERT_TRUE(reply.Status) << c.Name << ": " << reply.Message;
    const std::vector<TReplyItem> items = reply.List(NodeUsage);
    ASSERT_FALSE(items.empty()) << c.Name;
    // Items run newest first, so the front is the period's last day and the back its first.
    EXPECT_EQ(items.front()[NodeDate], Text(c.Last)) << c.Name;
    EXPECT_EQ(items.back()[NodeDate], Text(c.First)) << c.Name;
    // With one row a day the count equals the days of the period inclusive: February 2025 gives 27
    // + 1 = 28.
    EXPECT_EQ(static_cast<int64_t>(items.size()), (c.Last - c.First).count() + 1) << c.Name;
  }
}

TEST_F(UsageReportCommandsTest, ByApplicationListsEachExecutableOfThePeriodLargestTotalFirst) {
  AddProcess(1, "/usr/bin/small");
  // Flags 1 and an escaped description, whose doubled quotes come back single in the reply.
  AddProcess(2, "/usr/sbin/large daemon", "'Large ''quoted'' daemon'", 1);
  // Process 3 has no usage at all and process 4 has usage only outside February, so neither is
  // listed.
  AddProcess(3, "/usr/bin/idle");
  AddProcess(4, "/usr/bin/earlier");
  const int64_t beyond32Bits = 5'000'000'000;
  AddUsage(Day(2025, 2, 1), 0, 1, 100, 10);
  AddUsage(Day(2025, 2, 28), 23, 1, 1, 2);
  // Process 2 receives 5000000000 + 3 = 5000000003 and sends 7 + 4 = 11 in February, above process
  // 1's 101 and 12, so it comes first.
  AddUsage(Day(2025, 2, 3), 5, 2, beyond32Bits, 7);
  AddUsage(Day(2025, 2, 4), 6, 2, 3, 4);
  AddUsage(Day(2025, 1, 31), 12, 4, 999, 999); // the previous accounting month
  AddUsage(Day(2025, 3, 1), 0, 4, 999, 999);   // the next one
  SetMonthStarts(1);
  FHarness.SetToday(Day(2025, 2, 10));

  const TReply reply = ByApplication(utCurrentMonth);
  ASSERT_TRUE(reply.Status) << reply.Message;
  const std::vector<TReplyItem> items = reply.List(NodeUsage);
  ASSERT_EQ(items.size(), 2u);
  // Each item carries its fields in this order.
  const std::vector<std::string> names = {"row", "flags", "filedesc", "filename", "recv-total", "send-total"};
  EXPECT_EQ(items[0].Names, names);
  EXPECT_EQ(items[0].Values, (std::map<std::string, std::string>{{"row", "2"},
                                                                 {"flags", "1"},
                                                                 {"filedesc", "Large 'quoted' daemon"},
                                                                 {"filename", "/usr/sbin/large daemon"},
                                                                 {"recv-total", "5000000003"},
                                                                 {"send-total", "11"}}));
  // A NULL description comes back as empty text.
  EXPECT_EQ(items[1].Values, (std::map<std::string, std::string>{{"row", "1"},
                                                                 {"flags", "0"},
                                                                 {"filedesc", ""},
                                                                 {"filename", "/usr/bin/small"},
                                                                 {"recv-total", "101"},
                                                                 {"send-total", "12"}}));
}

TEST_F(UsageReportCommandsTest, ByDateSumsEveryExecutableForRowZeroAndOnlyOneForItsRow) {
  AddProcess(1, "/usr/bin/a");
  AddProcess(2, "/usr/bin/b");
  AddUsage(Day(2024, 5, 1), 0, 1, 1, 10);
  AddUsage(Day(2024, 5, 1), 1, 1, 2, 20);
  AddUsage(Day(2024, 5, 1), 0, 2, 4, 40);
  AddUsage(Day(2024, 5, 3), 7, 2, 8, 80);
  // Row 0 sums both executables per day: 2024-05-01 gives 1 + 2 + 4 = 7 received and 10 + 20 + 40
  // = 70 sent; row 1 sums its two hours to 3 and 30; the unknown row 99 still succeeds with no
  // items. Days come newest first.
  const struct {
    uint64_t Row;
    std::vector<std::string> Expected;
  } cases[] = {
      {0, {"2024-05-03 8 80", "2024-05-01 7 70"}},
      {1, {"2024-05-01 3 30"}},
      {2, {"2024-05-03 8 80", "2024-05-01 4 40"}},
      {99, {}},
  };
  for (const auto& c : cases) {
    const TReply reply = ByDate(utDateRange, c.Row, Day(2024, 5, 1), Day(2024, 5, 31));
    ASSERT_TRUE(reply.Status) << reply.Message;
    EXPECT_EQ(Totals(reply, NodeDate), c.Expected) << "row " << c.Row;
  }
}

TEST_F(UsageReportCommandsTest, ByHourListsOnlyTheHoursWithUsageInOrder) {
  AddProcess(1, "/usr/bin/a");
  AddProcess(2, "/usr/bin/b");
  AddUsage(Day(2024, 5, 1), 23, 1, 1, 10);
  AddUsage(Day(2024, 5, 1), 0, 1, 2, 20);
  AddUsage(Day(2024, 5, 1), 0, 2, 4, 40);
  AddUsage(Day(2024, 5, 1), 9, 2, 8, 80);
  AddUsage(Day(2024, 5, 2), 9, 2, 16, 160);
  // Hours come in ascending order and only those with usage; for row 0, hour 0 sums 2 + 4 = 6 and
  // 20 + 40 = 60. Row 1 on 2024-05-02 and a request with no date succeed with no items.
  const struct {
    TDate Date;
    uint64_t Row;
    std::vector<std::string> Expected;
  } cases[] = {
      {Day(2024, 5, 1), 0, {"0 6 60", "9 8 80", "23 1 10"}},
      {Day(2024, 5, 1), 2, {"0 4 40", "9 8 80"}},
      {Day(2024, 5, 2), 1, {}},
      {NoDate, 0, {}}, // no "date" element
  };
  for (const auto& c : cases) {
    const TReply reply = ByHour(c.Date, c.Row);
    ASSERT_TRUE(reply.Status) << reply.Message;
    EXPECT_EQ(Totals(reply, NodeHour), c.Expected) << Text(c.Date) << " row " << c.Row;
  }
}

TEST_F(UsageReportCommandsTest, RangeWithoutItsFirstDayIsEmpty) {
  AddProcess(1, "/usr/bin/a");
  AddUsage(Day(2024, 5, 1), 0, 1, 1, 1);
  // A range of days lacking its first day, or, by application, its last, yields an empty list with
  // a successful status.
  for (const TReply& reply :
       {ByDate(utDateRange, 0, NoDate, Day(2024, 5, 31)), ByApplication(utDateRange, NoDate, Day(2024, 5, 31)),
        ByApplication(utDateRange, Day(2024, 5, 1), NoDate)}) {
    EXPECT_TRUE(reply.Status) << reply.Message;
    EXPECT_TRUE(reply.List(NodeUsage).empty());
  }
}

TEST_F(UsageReportCommandsTest, MalformedRequestsFailWithTheirMessage) {
  // Writes each value as a raw string, so text that the typed writers would never produce reaches
  // the server's parsing.
  const auto send = [&](TXMLCommand Command, std::vector<std::pair<const char*, std::string>> Values) {
    return FHarness.Send(Command, [&](TCommandWriter& Writer) {
      for (const auto& [name, value] : Values)
        Writer.WriteString(name, value);
    });
  };
  // Types 0 to 4 are valid, so 5 and 255 fail; dates must be real ISO dates, so month 13 and 30
  // February fail; a row must be a plain integer.
  const struct {
    const char* Name;
    TReply Reply;
    std::string Message;
  } cases[] = {
      {"unknown period by application", send(XmlGetProcessUsage, {{NodeType, "5"}}),
       "Unknown usage period type: 5 (0 to 4 expected)"},
      {"unknown period by date", send(XmlGetUsageByDate, {{NodeType, "255"}}),
       "Unknown usage period type: 255 (0 to 4 expected)"},
      {"type that is no number", send(XmlGetProcessUsage, {{NodeType, "month"}}),
       "'month' is not a valid integer value"},
      {"first day that is no date", send(XmlGetProcessUsage, {{NodeType, "4"}, {NodeDateFrom, "2025-13-01"}}),
       "\"2025-13-01\" is not a valid ISO date."},
      {"last day that is no date", send(XmlGetUsageByDate, {{NodeType, "4"}, {NodeDateTo, "yesterday"}}),
       "\"yesterday\" is not a valid ISO date."},
      {"hour report of no date", send(XmlGetUsageByHour, {{NodeDate, "2025-02-30"}}),
       "\"2025-02-30\" is not a valid ISO date."},
      {"row that is no number", send(XmlGetUsageByHour, {{NodeDate, "2025-02-03"}, {NodeRow, "1 OR 1=1"}}),
       "'1 OR 1=1' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    // Each failure comes back with Status false and exactly the message listed.
    EXPECT_FALSE(c.Reply.Status) << c.Name;
    EXPECT_EQ(c.Reply.Message, c.Message) << c.Name;
  }
}

TEST_F(UsageReportCommandsTest, ResetKeepsOnlyWhatIsWrittenAfterIt) {
  AddProcess(1, "/usr/bin/before");
  AddProcess(2, "/usr/bin/after");
  FRaw.Exec("BEGIN");
  // 24 hours on each of the 60 days of January and February 2024 give 1440 rows of process 1.
  for (int hour = 0; hour < 24; ++hour)
    for (TDate date = Day(2024, 1, 1); date < Day(2024, 3, 1); date += days(1))
      AddUsage(date, hour, 1, 1000, 1000);
  FRaw.Exec("COMMIT");
  FHarness.SetToday(Day(2025, 2, 10));

  const TReply reset = FHarness.Send(XmlResetUsage);
  ASSERT_TRUE(reset.Status) << reset.Message;
  EXPECT_EQ(FRaw.Value("SELECT COUNT(*) FROM USAGE"), "0");
  EXPECT_EQ(FRaw.Value("PRAGMA freelist_count"), "0"); // the file gave its space back

  // A queue with a fixed clock of 2025-02-10 14:00 writes after the reset; today is that same day,
  // so the all-time report includes the row and shows only process 2 with 300 and 30.
  TUsageQueue queue(FHarness.Database(), [] { return TDateTime(Day(2025, 2, 10)) + hours(14); });
  queue.Submit(2, 300, 30);
  queue.DequeueDatabase();
  const std::vector<TReplyItem> items = ByApplication(utAllTime).List(NodeUsage);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0][NodeFilename], "/usr/bin/after");
  EXPECT_EQ(items[0][NodeRecvTotal], "300");
  EXPECT_EQ(items[0][NodeSendTotal], "30");
}

} // namespace
