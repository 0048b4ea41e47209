#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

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
  TExecWatcher(TExecHandler OnExec, TLostHandler OnLost);
  ~TExecWatcher() override;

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

  // How many reports the kernel has lost so far (FLost when its count cannot be read).
  uint64_t LostReports() const;

  TExecHandler FOnExec;
  TLostHandler FOnLost;
  int FLostMap = -1;    // a descriptor that the object owns
  int FWatchedMap = -1; // the same
  int FReportEveryMap = -1;
  uint64_t FLost = 0; // lost reports already told of
  std::unique_ptr<bpf_object, TObjectCloser> FObject;
  std::unique_ptr<bpf_link, TLinkDestroyer> FLink;
  std::unique_ptr<ring_buffer, TRingFreer> FRing;
  std::vector<uint32_t> FBatch; // the watcher thread's own
};
