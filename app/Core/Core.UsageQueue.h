#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Common.DateTime.h"
#include "Common.Types.h"
#include "Core.Reference.h"
#include "General.SQLiteDB.h"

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

// Collects the usage deltas of the process table and adds them to the hourly USAGE
// rows in one transaction. Usage lands in the local hour in which it is written.
// Lock order: the process table, then this queue, then the database.
class TUsageQueue final : public TLockableObjectQueue<TUsageStore> {
public:
  // The local time that decides a write's date and hour.
  using TClock = std::function<TDateTime()>;

  explicit TUsageQueue(TSQLiteDBEx& Database, TClock Clock = nullptr);
  // Writes what is still pending.
  ~TUsageQueue();

  // Queues one delta.
  void Submit(uint64_t RowId, uint64_t RecvBytes, uint64_t SendBytes);
  // Adds every pending delta to the rows of the current date and hour and removes it
  // from the queue. A delta with row id 0 is dropped. When the write fails it is rolled
  // back, every delta it had taken out is queued again in its place, and the failure
  // passes on.
  void DequeueDatabase();

private:
  TSQLiteDBEx& FDatabase;
  TClock FClock;
};

// The service's usage queue, published by the engine while it exists.
extern TComponentReference<TUsageQueue> GUsageQueue;
