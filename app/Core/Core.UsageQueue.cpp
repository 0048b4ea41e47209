/*
 * Queues per-executable byte deltas and adds them to hourly USAGE rows through an upsert, one
 * transaction per write. Submit only queues; DequeueDatabase takes the queue lock, then the
 * database lock, and drains the queue. If the write fails, the drained records go back to the
 * queue head and the exception passes on. If Outage().NoteFailure accepts the failure, the deltas
 * are folded into FUnwritten by date, hour and row, at most FMaxUnwritten keys, and each later
 * write tries them again. The destructor makes a last write and reports to standard error whatever
 * is still unwritten.
 */
#include "Core.UsageQueue.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

TComponentReference<TUsageQueue> GUsageQueue;

namespace {

// Conflicting rows add to their totals: writes of 100 and then 50 received bytes in one hour leave
// RECV_BYTES at 150.
constexpr const char* UpsertUsageSQL =
    "INSERT INTO USAGE (DATE, HOUR, PROCESS_ID, RECV_BYTES, SEND_BYTES) "
    "VALUES (:DATE, :HOUR, :PROCESS_ID, :RECV_BYTES, :SEND_BYTES) "
    "ON CONFLICT(DATE, HOUR, PROCESS_ID) DO UPDATE SET RECV_BYTES = RECV_BYTES + excluded.RECV_BYTES, "
    "SEND_BYTES = SEND_BYTES + excluded.SEND_BYTES";

constexpr const char* UsageLostText =
    "The disk is full: a usage of %llu bytes received and %llu bytes sent could not be written\n";

// The hour of the time of day, 0 to 23: 14:37 gives 14.
int32_t HourOf(TDateTime Value) {
  return static_cast<int32_t>(std::chrono::hh_mm_ss(Value - DateOf(Value)).hours().count());
}

} // namespace

// "30" gives 30, while "0", "90", "30s", " 30" or an empty value give DefaultUsageInterval,
// because from_chars must consume the whole text.
uint32_t UsageWriteInterval() {
  const char* text = std::getenv(UsageIntervalVariable);
  if (text == nullptr) return DefaultUsageInterval;
  const char* end = text + std::strlen(text);
  uint32_t seconds = 0;
  const auto [rest, error] = std::from_chars(text, end, seconds);
  const bool valid = error == std::errc() && rest == end && seconds >= 1 && seconds <= DefaultUsageInterval;
  return valid ? seconds : DefaultUsageInterval;
}

TUsageQueue::TUsageQueue(TDatabase& Database, TClock Clock, size_t MaxUnwritten)
    : FDatabase(Database), FClock(Clock ? std::move(Clock) : TClock(Now)), FMaxUnwritten(MaxUnwritten) {}

TUsageQueue::~TUsageQueue() {
  try {
    DequeueDatabase();
  } catch (const std::exception& E) {
    // The logger is gone by now; the service's standard error still reaches the journal.
    std::fprintf(stderr, "%s\n", E.what());
  }
  // After the final write, deltas kept through a full disk, plus those noted as unwritable, are
  // reported as lost.
  if (const auto [recv, send] = UnwrittenBytes(); recv != 0 || send != 0)
    std::fprintf(stderr, UsageLostText, static_cast<unsigned long long>(recv), static_cast<unsigned long long>(send));
}

void TUsageQueue::Submit(uint64_t RowId, uint64_t RecvBytes, uint64_t SendBytes) {
  // The record is built before taking the lock, so the lock is held only for the enqueue.
  auto record = std::make_unique<TUsageStore>(RowId, RecvBytes, SendBytes);
  TLockGuard guard(*this);
  Enqueue(std::move(record));
}

std::pair<uint64_t, uint64_t> TUsageQueue::UnwrittenBytes() {
  TLockGuard guard(*this);
  std::pair<uint64_t, uint64_t> bytes{FUnwritable.RecvBytes, FUnwritable.SendBytes};
  for (const auto& [key, totals] : FUnwritten) {
    bytes.first += totals.RecvBytes;
    bytes.second += totals.SendBytes;
  }
  return bytes;
}

void TUsageQueue::NoteUnwritable(uint64_t RecvBytes, uint64_t SendBytes) {
  TLockGuard guard(*this);
  FUnwritable.RecvBytes += RecvBytes;
  FUnwritable.SendBytes += SendBytes;
}

void TUsageQueue::WriteRow(const TUsageKey& Key, uint64_t RecvBytes, uint64_t SendBytes) {
  FDatabase.SetParamByNameAsDate("DATE", Key.Date);
  FDatabase.SetParamByNameAsInt("HOUR", Key.Hour);
  FDatabase.SetParamByNameAsInt64("PROCESS_ID", static_cast<int64_t>(Key.RowId));
  FDatabase.SetParamByNameAsInt64("RECV_BYTES", static_cast<int64_t>(RecvBytes));
  FDatabase.SetParamByNameAsInt64("SEND_BYTES", static_cast<int64_t>(SendBytes));
  FDatabase.Exec();
}

void TUsageQueue::RequeueFront(std::vector<std::unique_ptr<TUsageStore>>& Records) {
  for (auto record = Records.rbegin(); record != Records.rend(); ++record)
    EnqueueFront(std::move(*record));
}

void TUsageQueue::KeepUnwritten(const TUsageKey& Key, const TUsageStore& Store) {
  // A new key starts from zeroed totals, and repeated keys are summed.
  TUsageTotals& totals = FUnwritten[Key];
  totals.RecvBytes += Store.RecvBytes();
  totals.SendBytes += Store.SendBytes();
  // Keys order by date, then hour, then row id, so begin() is the earliest hour's lowest row: with
  // a limit of 2, a third key evicts the oldest.
  if (FUnwritten.size() > FMaxUnwritten) FUnwritten.erase(FUnwritten.begin());
}

void TUsageQueue::DequeueDatabase() {
  TLockGuard queueGuard(*this);
  // With nothing to write, neither the database lock nor a transaction is taken, and NoteSuccess
  // is not called.
  if (IsEmpty() && FUnwritten.empty()) return;
  TLockGuard databaseGuard(FDatabase);
  // Every record of this write goes to the same date and hour.
  const TDateTime now = FClock();
  const TUsageKey thisHour{DateOf(now), HourOf(now), 0};
  // The records written so far, kept until the commit so that a failed write can put
  // them back: nothing counted is lost when the transaction rolls back.
  std::vector<std::unique_ptr<TUsageStore>> written;
  written.reserve(Count());
  try {
    TSQLiteTransaction transaction(FDatabase);
    TSQLiteQuery query(FDatabase, UpsertUsageSQL);
    // What earlier writes could not store goes to the hours they were made in.
    for (const auto& [key, totals] : FUnwritten)
      WriteRow(key, totals.RecvBytes, totals.SendBytes);
    while (auto record = Extract()) {
      if (record->RowId() == 0) continue; // no executable, no row to add to
      written.push_back(std::move(record));
      const TUsageStore& store = *written.back();
      WriteRow({thisHour.Date, thisHour.Hour, store.RowId()}, store.RecvBytes(), store.SendBytes());
    }
    query.Free();
    transaction.Commit();
  } catch (const ESQLiteException& E) {
    if (!FDatabase.Outage().NoteFailure(E)) {
      RequeueFront(written);
      throw;
    }
    // The disk is full: this write's deltas are kept, summed per row, until space returns.
    for (const auto& record : written)
      KeepUnwritten({thisHour.Date, thisHour.Hour, record->RowId()}, *record);
    // Records not yet extracted are kept too, so the queue is empty after a disk-full failure.
    while (auto record = Extract())
      if (record->RowId() != 0) KeepUnwritten({thisHour.Date, thisHour.Hour, record->RowId()}, *record);
    return;
  } catch (...) {
    // Any other exception also restores the drained records before passing on.
    RequeueFront(written);
    throw;
  }
  FUnwritten.clear();
  FDatabase.Outage().NoteSuccess();
}
