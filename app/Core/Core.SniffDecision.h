#pragma once
// The engine's once-a-second sniff-mode decision, which asks the database only when
// stored controls may have changed.
#include <chrono>
#include <cstdint>
#include <optional>

class TProcessDictionary;
class TSQLiteDBEx;

// Sniff mode as TQueueThread::IsSniffMode decides it. The stored controls are counted
// in the database again only after a write of them (TProcessDictionary::
// StoredControlWriteCount grew) and, as a net for a write that was not counted, once a
// FullCheckInterval; the controls held only in memory are looked at on every call.
class TSniffModeDecision {
public:
  static constexpr std::chrono::seconds FullCheckInterval{60};

  bool SniffMode(TProcessDictionary& ProcessTable, TSQLiteDBEx& Database,
                 std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::now());

private:
  // The write count the last database answer saw; none before the first.
  std::optional<uint64_t> FCheckedWrites;
  std::chrono::steady_clock::time_point FCheckedAt;
  bool FStoredAllowSniffing = true;
};
