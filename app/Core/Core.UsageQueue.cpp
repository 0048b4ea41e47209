#include "Core.UsageQueue.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

TComponentReference<TUsageQueue> GUsageQueue;

namespace {

constexpr const char* UpsertUsageSQL =
    "INSERT INTO USAGE (DATE, HOUR, PROCESS_ID, RECV_BYTES, SEND_BYTES) "
    "VALUES (:DATE, :HOUR, :PROCESS_ID, :RECV_BYTES, :SEND_BYTES) "
    "ON CONFLICT(DATE, HOUR, PROCESS_ID) DO UPDATE SET RECV_BYTES = RECV_BYTES + excluded.RECV_BYTES, "
    "SEND_BYTES = SEND_BYTES + excluded.SEND_BYTES";

int32_t HourOf(TDateTime Value) {
  return static_cast<int32_t>(std::chrono::hh_mm_ss(Value - DateOf(Value)).hours().count());
}

} // namespace

TUsageQueue::TUsageQueue(TSQLiteDBEx& Database, TClock Clock)
    : FDatabase(Database), FClock(Clock ? std::move(Clock) : TClock(Now)) {}

TUsageQueue::~TUsageQueue() {
  try {
    DequeueDatabase();
  } catch (const std::exception& E) {
    // The logger is gone by now; the service's standard error still reaches the journal.
    std::fprintf(stderr, "%s\n", E.what());
  }
}

void TUsageQueue::Submit(uint64_t RowId, uint64_t RecvBytes, uint64_t SendBytes) {
  auto record = std::make_unique<TUsageStore>(RowId, RecvBytes, SendBytes);
  TLockGuard guard(*this);
  Enqueue(std::move(record));
}

void TUsageQueue::DequeueDatabase() {
  TLockGuard queueGuard(*this);
  if (IsEmpty()) return;
  TLockGuard databaseGuard(FDatabase);
  // The records written so far, kept until the commit so that a failed write can put
  // them back: nothing counted is lost when the transaction rolls back.
  std::vector<std::unique_ptr<TUsageStore>> written;
  written.reserve(Count());
  try {
    TSQLiteTransaction transaction(FDatabase);
    TSQLiteQuery query(FDatabase, UpsertUsageSQL);
    // Every record of this write goes to the same date and hour.
    const TDateTime now = FClock();
    FDatabase.SetParamByNameAsDate("DATE", DateOf(now));
    FDatabase.SetParamByNameAsInt("HOUR", HourOf(now));
    while (auto record = Extract()) {
      if (record->RowId() == 0) continue; // no executable, no row to add to
      written.push_back(std::move(record));
      const TUsageStore& store = *written.back();
      FDatabase.SetParamByNameAsInt64("PROCESS_ID", static_cast<int64_t>(store.RowId()));
      FDatabase.SetParamByNameAsInt64("RECV_BYTES", static_cast<int64_t>(store.RecvBytes()));
      FDatabase.SetParamByNameAsInt64("SEND_BYTES", static_cast<int64_t>(store.SendBytes()));
      FDatabase.Exec();
    }
    query.Free();
    transaction.Commit();
  } catch (...) {
    for (auto record = written.rbegin(); record != written.rend(); ++record)
      EnqueueFront(std::move(*record));
    throw;
  }
}
