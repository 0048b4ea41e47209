#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "AutoResetEvent.h"
#include "Common.Types.h"

struct bpf_link;
struct bpf_object;
struct ring_buffer;

// Tells at once of every watched process that replaces its program (exec), as the
// kernel reports it. An eBPF program on the scheduler's exec tracepoint hands each such
// process's identifier to a ring buffer, which a thread of its own drains: the
// tracepoint sees every exec of the computer, whatever the network namespace of the
// service and of the process (which the kernel's process-events connector does not).
// The kernel leaves out the execs of processes nobody watches, which are most of them
// (a new process runs its program right after its fork), so that they cost no wake-up.
//
// A packet that a process sent after its exec may be read before the watcher's thread
// has read of the exec: the thread that reads the packet catches up first (CatchUp),
// which a count of the reports that the kernel keeps in shared memory makes cheap.
class TExecWatcher final : public TWaitableThread {
public:
  // The processes that have replaced their program since the last call, each once,
  // ascending. Runs on the watcher's thread.
  using TExecHandler = std::function<void(std::span<const uint32_t> ProcessIds)>;
  // Reports were lost (the kernel found the ring buffer full); called before the
  // handler of the reports that came through.
  using TLostHandler = std::function<void()>;

  // Loads and attaches the program. Raises std::system_error with the kernel's reason
  // when it cannot (no eBPF, no right to it). Nothing is reported before Start.
  // OnReported is told of the processes of each read of reports at once, on the thread
  // that read them (the watcher's, or one that catches up) under the report lock: it has
  // to be quick, as a thread that catches up waits for it. They reach OnExec later.
  TExecWatcher(TExecHandler OnExec, TLostHandler OnLost, TExecHandler OnReported = {});
  ~TExecWatcher() override;

  // From any thread: every exec that the kernel reported before the call has reached
  // OnReported when it returns. Seen is the caller's own count of the reports it caught
  // up with; while it is current, the call reads one word and takes no lock.
  void CatchUp(uint64_t& Seen) {
    const uint64_t reports = std::atomic_ref<uint64_t>(*FReportCount).load(std::memory_order_acquire);
    if (reports == Seen) return;
    Seen = reports;
    ReadReportsElsewhere();
  }

  // From any thread: the execs of ProcessId are reported from now on (Watch), or no
  // longer (Unwatch). When the kernel's list is full, every exec is reported from then on.
  void Watch(uint32_t ProcessId);
  void Unwatch(uint32_t ProcessId);

protected:
  // Hands on what arrives until termination is requested. A failure of the handler
  // ends the thread and is logged as fatal, as in the packet threads.
  void Execute() override;

private:
  // The ring buffer's callback for one record.
  static int Collect(void* Context, void* Data, size_t Size);

  struct TObjectCloser {
    void operator()(bpf_object* Object) const;
  };
  struct TLinkDestroyer {
    void operator()(bpf_link* Link) const;
  };
  struct TRingFreer {
    void operator()(ring_buffer* Ring) const;
  };

  struct TUnmapper {
    size_t Length;
    void operator()(uint64_t* Address) const;
  };

  // How many reports the kernel has lost so far (FLost when its count cannot be read).
  uint64_t LostReports() const;
  // Under FReportLock: reads what the ring buffer holds, tells OnReported of it and keeps
  // it for OnExec. Returns what the ring buffer's read does (negative: an error).
  int ReadReports();
  // CatchUp's read, on a thread other than the watcher's, which it wakes when it found
  // reports. A failed read is left to the watcher's thread, which meets it too.
  void ReadReportsElsewhere();

  TExecHandler FOnExec;
  TLostHandler FOnLost;
  TExecHandler FOnReported;
  int FLostMap = -1;    // a descriptor that the object owns
  int FWatchedMap = -1; // the same
  int FReportEveryMap = -1;
  uint64_t FLost = 0; // lost reports already told of
  std::unique_ptr<bpf_object, TObjectCloser> FObject;
  std::unique_ptr<bpf_link, TLinkDestroyer> FLink;
  std::unique_ptr<ring_buffer, TRingFreer> FRing;
  // The kernel's count of reports, mapped read-only.
  std::unique_ptr<uint64_t, TUnmapper> FReportCount;
  // One thread at a time reads the ring buffer (libbpf's rule), and tells OnReported of
  // what it read before another may read on. Taken before the process table's lock
  // (which OnReported takes), never under it.
  std::mutex FReportLock;
  std::vector<uint32_t> FRead;     // under FReportLock: what the read in progress finds
  std::vector<uint32_t> FReported; // under FReportLock: read, not yet handed to OnExec
  TAutoResetEvent FReadElsewhere;  // another thread read reports: OnExec has work
  std::vector<uint32_t> FBatch;    // the watcher thread's own
};
