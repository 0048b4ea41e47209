#include "Core.SniffDecision.h"

#include "Core.ProcessTable.h"
#include "Core.Threads.h"

bool TSniffModeDecision::SniffMode(TProcessDictionary& ProcessTable, TSQLiteDBEx& Database,
                                   std::chrono::steady_clock::time_point Now) {
  // Read before the database is asked: a write counted after this read is seen by the
  // next call, one counted before it by this one.
  const uint64_t writes = TProcessDictionary::StoredControlWriteCount();
  const bool due = FCheckedWrites != writes || Now - FCheckedAt >= FullCheckInterval;
  if (due) {
    FStoredAllowSniffing = TQueueThread::StoredControlsAllowSniffing(Database);
    FCheckedWrites = writes;
    FCheckedAt = Now;
  }
  return TQueueThread::HeldControlsAllowSniffing(ProcessTable) && FStoredAllowSniffing;
}
