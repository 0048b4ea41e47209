#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "Common.DateTime.h"
#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.Reference.h"

// One usage delta of an executable: the bytes it received and sent since its previous one.
class TUsageStore {
public:
  TUsageStore(uint64_t RowId, uint64_t RecvBytes, uint64_t SendBytes)
      : FRowId(RowId), FRecvBytes(RecvBytes), FSendBytes(SendBytes) {}

  // PROCESS.ID of the executable; 0 when the process has no row (no executable path).
  uint64_t RowId() const { return FRowId; }
  uint64_t RecvBytes() const { return FRecvBytes; }
  uint64_t SendBytes() const { return FSendBytes; }

private:
  uint64_t FRowId;
  uint64_t FRecvBytes;
  uint64_t FSendBytes;
};

// The usage rows kept while the disk is full; beyond it the oldest hour goes first.
inline constexpr size_t DefaultMaxUnwrittenRows = 100000;

// The running processes' usage is queued and written once a minute.
inline constexpr uint32_t DefaultUsageInterval = 60;
// Names a shorter interval in seconds (1 to 60), so that tests of the service program
// see a write within seconds; any other value leaves the default.
inline constexpr const char* UsageIntervalVariable = "QUORVANE_TEST_USAGE_INTERVAL";
// The interval of the usage writes in seconds: DefaultUsageInterval unless the
// environment names a shorter one.
uint32_t UsageWriteInterval();

// Collects the usage deltas of the process table and adds them to the hourly USAGE
// rows in one transaction. Usage lands in the local hour in which it is written.
// Lock order: the process table, then this queue, then the database.
//
// While the disk is full, a write keeps what it could not store, summed per row of
// USAGE (the hour of that write and the executable), at most MaxUnwritten rows (the
// oldest hour goes first); each later write tries them again with the new deltas.
class TUsageQueue final : public TLockableObjectQueue<TUsageStore> {
public:
  // The local time that decides a write's date and hour.
  using TClock = std::function<TDateTime()>;

  explicit TUsageQueue(TDatabase& Database, TClock Clock = nullptr, size_t MaxUnwritten = DefaultMaxUnwrittenRows);
  // Writes what is still pending.
  ~TUsageQueue();

  // Queues one delta.
  void Submit(uint64_t RowId, uint64_t RecvBytes, uint64_t SendBytes);
  // Adds every pending delta to the rows of the current date and hour and removes it
  // from the queue. A delta with row id 0 is dropped. When the write fails it is rolled
  // back, every delta it had taken out is queued again in its place, and the failure
  // passes on; when it fails for lack of space, the deltas are kept unwritten instead
  // and nothing passes on.
  void DequeueDatabase();
  // The bytes kept for the rows that could not be written, received and sent, and
  // those that never will be (NoteUnwritable).
  std::pair<uint64_t, uint64_t> UnwrittenBytes();
  // Usage of an executable whose row could not be made before its last process ended
  // (the disk was full): it joins the total that could not be written.
  void NoteUnwritable(uint64_t RecvBytes, uint64_t SendBytes);

private:
  // A row of USAGE.
  struct TUsageKey {
    TDate Date;
    int32_t Hour;
    uint64_t RowId;
    auto operator<=>(const TUsageKey&) const = default;
  };
  struct TUsageTotals {
    uint64_t RecvBytes = 0;
    uint64_t SendBytes = 0;
  };

  void WriteRow(const TUsageKey& Key, uint64_t RecvBytes, uint64_t SendBytes);
  void KeepUnwritten(const TUsageKey& Key, const TUsageStore& Store);
  // Puts records taken out by a failed write back at the head, in their order.
  void RequeueFront(std::vector<std::unique_ptr<TUsageStore>>& Records);

  TDatabase& FDatabase;
  TClock FClock;
  const size_t FMaxUnwritten;
  std::map<TUsageKey, TUsageTotals> FUnwritten;
  TUsageTotals FUnwritable;
};

// The service's usage queue, published by the engine while it exists.
extern TComponentReference<TUsageQueue> GUsageQueue;
