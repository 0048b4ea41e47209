// The command server's usage reports: by application, by day and by hour, over the
// period a request names, and the clearing of the usage history.
#include <string>

#include "Common.Catalogue.h"
#include "Common.Format.h"
#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.Main.h"
#include "Core.Settings.h"

namespace {

using namespace std::chrono;

constexpr const char* UnknownPeriodText = "Unknown usage period type: %d (0 to 4 expected)";

// The first date that "all time" covers.
constexpr TDate AllTimeFirst = TDate{year{1899} / December / 31};

// Sums each executable's traffic over the range; the join adds its name, description and flags.
// The heaviest total comes first.
constexpr const char* ProcessUsageSQL =
    "SELECT PROCESS_ID, FILE_NAME, FILE_DESC, FLAGS, SUM(RECV_BYTES) AS RECV_TOTAL, SUM(SEND_BYTES) AS SEND_TOTAL "
    "FROM USAGE JOIN PROCESS ON USAGE.PROCESS_ID = PROCESS.ID WHERE DATE BETWEEN :DF AND :DT "
    "GROUP BY PROCESS_ID ORDER BY RECV_TOTAL + SEND_TOTAL DESC";
// Ends in a space with no GROUP BY, so that ProcessCondition and UsageByDateOrder can be appended.
// Row 5 gives "... BETWEEN :DF AND :DT AND PROCESS_ID = 5 GROUP BY DATE ORDER BY DATE DESC".
constexpr const char* UsageByDateSQL =
    "SELECT DATE, SUM(RECV_BYTES) AS RECV_TOTAL, SUM(SEND_BYTES) AS SEND_TOTAL FROM USAGE "
    "WHERE DATE BETWEEN :DF AND :DT ";
constexpr const char* UsageByDateOrder = "GROUP BY DATE ORDER BY DATE DESC";
// Joined the same way as the by-date text, but limited to the single day bound to :DATE.
constexpr const char* UsageByHourSQL =
    "SELECT HOUR, SUM(RECV_BYTES) AS RECV_TOTAL, SUM(SEND_BYTES) AS SEND_TOTAL FROM USAGE WHERE DATE = :DATE ";
constexpr const char* UsageByHourOrder = "GROUP BY HOUR ORDER BY HOUR";
// Removes every usage row and leaves the PROCESS rows in place.
constexpr const char* DeleteUsageSQL = "DELETE FROM USAGE";

// The condition that limits a report to one executable; none for row 0 (every one).
// The row goes into the text as a number, so it cannot change the statement.
std::string ProcessCondition(uint64_t Row) {
  // Row 0 gives an empty text and Row 42 gives "AND PROCESS_ID = 42 ", whose trailing space keeps
  // the appended order clause apart.
  if (Row == 0) return {};
  return "AND PROCESS_ID = " + std::to_string(static_cast<int64_t>(Row)) + " ";
}

void BindDateRange(TSQLiteDB& Database, const TDateRange& Range) {
  // BETWEEN includes both ends, so a one-day range has First equal to Last.
  Database.SetParamByNameAsDate("DF", Range.First);
  Database.SetParamByNameAsDate("DT", Range.Last);
}

// The two sums of the current row.
void WriteTotals(TSQLiteDB& Database, TCommandWriter& Writer) {
  Writer.WriteUInt64(NodeRecvTotal, static_cast<uint64_t>(Database.GetFieldByNameAsInt64("RECV_TOTAL")));
  Writer.WriteUInt64(NodeSendTotal, static_cast<uint64_t>(Database.GetFieldByNameAsInt64("SEND_TOTAL")));
}

// Runs the query, writing one "item" per row with WriteRow into the open container.
template <typename TWriteRow> void WriteItems(TSQLiteDB& Database, TCommandWriter& Writer, TWriteRow WriteRow) {
  // A query with no rows writes no item and leaves the usage container empty. Each row's pushed
  // node closes its item before the next one opens.
  while (Database.Next()) {
    TXMLBaseIO::TPushedNode item(Writer);
    Writer.OpenNode(NodeItem);
    WriteRow();
  }
}

// The first day of the accounting month, read under the settings lock.
int CurrentMonthStarts() {
  TSettings& settings = *GSettings;
  // The settings lock is held only for this read and is released before the caller goes on.
  TLockGuard guard(settings);
  return settings.MonthStarts();
}

} // namespace

// When no clock is set, the date is taken from Now.
TDate THttpCommandServer::Today() const { return FClock ? FClock() : DateOf(Now()); }

TDateRange THttpCommandServer::GetAccountingMonth() { return AccountingMonthContaining(Today(), CurrentMonthStarts()); }

TDateRange THttpCommandServer::GetDateRange(TCommandReader& Reader) {
  const TDate today = Today();
  const year thisYear = year_month_day{today}.year();
  const uint8_t type = ReadLowByte(Reader, NodeType);
  switch (type) {
  case utCurrentMonth:
    return GetAccountingMonth();
  case utPreviousMonth: {
    // Read once and used for both calls, so a concurrent settings change cannot mix two month
    // starts. Step back one day from the first day of the current accounting month: for example,
    // 15 March becomes 14 March, and the month containing that day is the previous one.
    const int monthStarts = CurrentMonthStarts();
    return AccountingMonthContaining(AccountingMonthContaining(today, monthStarts).First - days(1), monthStarts);
  }
  case utCurrentYear:
    // The calendar year, whatever day the accounting month starts on.
    return {TDate{thisYear / January / 1}, TDate{thisYear / December / 31}};
  case utAllTime:
    return {AllTimeFirst, today};
  case utDateRange:
    // The "df" and "dt" nodes are read only in this case, so other period types need not send
    // them.
    return {Reader.ReadDate(NodeDateFrom), Reader.ReadDate(NodeDateTo)};
  default:
    throw Exception(Format(UnknownPeriodText, type));
  }
}

void THttpCommandServer::HandleGetProcessUsage(TCommandReader& Reader, TCommandWriter& Writer) {
  // The period is worked out before the database lock is taken. Working it out may take the
  // settings lock, so the two locks are never held together.
  const TDateRange range = GetDateRange(Reader);
  TXMLBaseIO::TPushedNode container(Writer);
  Writer.OpenNode(NodeUsage);

  TDatabase& database = *GDatabase;
  TLockGuard guard(database);
  TSQLiteQuery query(database, ProcessUsageSQL);
  BindDateRange(database, range);
  WriteItems(database, Writer, [&] {
    Writer.WriteUInt64(NodeRow, static_cast<uint64_t>(database.GetFieldByNameAsInt64("PROCESS_ID")));
    Writer.WriteInteger(NodeFlags, database.GetFieldByNameAsInt("FLAGS"));
    Writer.WriteString(NodeFileDesc, database.GetFieldByNameAsString("FILE_DESC"));
    Writer.WriteString(NodeFilename, database.GetFieldByNameAsString("FILE_NAME"));
    WriteTotals(database, Writer);
  });
  // Freed while the database lock is still held; the guard is released only when the scope ends.
  query.Free();
}

void THttpCommandServer::HandleGetUsageByDate(TCommandReader& Reader, TCommandWriter& Writer) {
  // Row 0 reports every executable together.
  const uint64_t row = Reader.ReadUInt64(NodeRow);
  const TDateRange range = GetDateRange(Reader);
  TXMLBaseIO::TPushedNode container(Writer);
  Writer.OpenNode(NodeUsage);

  TDatabase& database = *GDatabase;
  TLockGuard guard(database);
  TSQLiteQuery query(database, UsageByDateSQL + ProcessCondition(row) + UsageByDateOrder);
  BindDateRange(database, range);
  WriteItems(database, Writer, [&] {
    Writer.WriteDate(NodeDate, database.GetFieldByNameAsDate("DATE"));
    WriteTotals(database, Writer);
  });
  query.Free();
}

void THttpCommandServer::HandleGetUsageByHour(TCommandReader& Reader, TCommandWriter& Writer) {
  // A single day is given directly, so no period type is read.
  const TDate date = Reader.ReadDate(NodeDate);
  const uint64_t row = Reader.ReadUInt64(NodeRow);
  TXMLBaseIO::TPushedNode container(Writer);
  Writer.OpenNode(NodeUsage);

  TDatabase& database = *GDatabase;
  TLockGuard guard(database);
  TSQLiteQuery query(database, UsageByHourSQL + ProcessCondition(row) + UsageByHourOrder);
  database.SetParamByNameAsDate("DATE", date);
  WriteItems(database, Writer, [&] {
    Writer.WriteInteger(NodeHour, database.GetFieldByNameAsInt("HOUR"));
    WriteTotals(database, Writer);
  });
  query.Free();
}

void THttpCommandServer::HandleResetUsage(TCommandReader&, TCommandWriter&) {
  TDatabase& database = *GDatabase;
  TLockGuard guard(database);
  database.ExecSQL(DeleteUsageSQL);
  // Runs under the same hold of the lock as the delete, so it rebuilds the file without the
  // deleted rows' space.
  database.Vacuum();
}
