/*
 * Watches program starts through a BPF program attached to the exec tracepoint, and hands the
 * reported process ids to the caller. The constructor loads one program from the embedded object,
 * chosen by whether this process's PID namespace is known. It then attaches that program, opens
 * the ring buffer and finds the maps for lost events, watched processes, the report-everyone
 * switch and the report count. Execute waits on the ring buffer, the read-elsewhere event and
 * shutdown. Ids collected by ReadReports, whether on this thread or through ReadReportsElsewhere
 * under FReportLock, are sorted, deduplicated and passed to OnExec; changes in the lost count go
 * to OnLost.
 */
#include "Core.ExecWatcher.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "AutoResetEvent.h"
#include "Core.Logger.h"
#include "QVDriver.PidNamespace.h"

// The compiled object that bpf_object__open_mem opens; its programs and maps are found by the
// names below.
extern const uint8_t ExecEventsProgram[];
extern const size_t ExecEventsProgram_SIZE;

namespace {

constexpr const char* ProgramName = "report_exec";
constexpr const char* NamespaceProgramName = "report_exec_in_namespace";
constexpr const char* PidNamespaceName = "pid_namespace";
constexpr const char* RingName = "exec_events";
constexpr const char* LostName = "lost_exec_events";
constexpr const char* WatchedName = "watched_processes";
constexpr const char* ReportEveryName = "report_every_exec";
constexpr const char* ReportCountName = "exec_reports";

// libbpf answers a failure with a negative error number or with errno set.
[[noreturn]] void RaiseBpfError(int Error, const char* What) {
  // A failure is never reported with error number 0.
  throw std::system_error(Error != 0 ? Error : EPERM, std::generic_category(), What);
}

} // namespace

void TExecWatcher::TObjectCloser::operator()(bpf_object* Object) const { bpf_object__close(Object); }
void TExecWatcher::TLinkDestroyer::operator()(bpf_link* Link) const { bpf_link__destroy(Link); }
void TExecWatcher::TRingFreer::operator()(ring_buffer* Ring) const { ring_buffer__free(Ring); }
void TExecWatcher::TUnmapper::operator()(uint64_t* Address) const { munmap(Address, Length); }

TExecWatcher::TExecWatcher(TExecHandler OnExec, TLostHandler OnLost, TExecHandler OnReported)
    : FOnExec(std::move(OnExec)), FOnLost(std::move(OnLost)), FOnReported(std::move(OnReported)) {
  // Stops libbpf from printing its own messages; failures arrive here as exceptions instead.
  libbpf_set_print(nullptr);
  FObject.reset(bpf_object__open_mem(ExecEventsProgram, ExecEventsProgram_SIZE, nullptr));
  if (!FObject) RaiseBpfError(errno, "opening the exec-event program");
  // The processes are reported by the ids the table knows them by, those of this
  // process's PID namespace; only the program for it is loaded, as the other may need
  // what the kernel lacks.
  const std::optional<qvdriver::TPidNamespaceId> pidNamespace = qvdriver::OwnPidNamespace();
  const std::string_view wanted = pidNamespace ? NamespaceProgramName : ProgramName;
  bpf_program* program = nullptr;
  bpf_program* each = nullptr;
  // Autoload is switched off for every other program, so bpf_object__load loads only the chosen
  // one.
  bpf_object__for_each_program(each, FObject.get()) {
    const bool used = bpf_program__name(each) == wanted;
    bpf_program__set_autoload(each, used);
    if (used) program = each;
  }
  if (program == nullptr) RaiseBpfError(ENOENT, "finding the exec-event program");
  // A failed load returns a negative error number, which is negated here.
  if (const int error = bpf_object__load(FObject.get()); error != 0)
    RaiseBpfError(-error, pidNamespace ? "loading the exec-event program for the service's PID namespace"
                                       : "loading the exec-event program");
  if (pidNamespace) {
    // The namespace id is written under key 0, the only key used here for the pid_namespace map.
    const uint32_t first = 0;
    const int ids = bpf_object__find_map_fd_by_name(FObject.get(), PidNamespaceName);
    if (ids < 0) RaiseBpfError(-ids, "finding the exec-event program's PID namespace");
    if (bpf_map_update_elem(ids, &first, &*pidNamespace, BPF_ANY) != 0)
      RaiseBpfError(errno, "naming the PID namespace to the exec-event program");
  }
  FLink.reset(bpf_program__attach(program));
  if (!FLink) RaiseBpfError(errno, "attaching the exec-event program to the exec tracepoint");
  const int ring = bpf_object__find_map_fd_by_name(FObject.get(), RingName);
  if (ring < 0) RaiseBpfError(-ring, "finding the exec-event ring buffer");
  // During each consume, Collect is called once per record, with this watcher as its context.
  FRing.reset(ring_buffer__new(ring, &TExecWatcher::Collect, this, nullptr));
  if (!FRing) RaiseBpfError(errno, "opening the exec-event ring buffer");
  FLostMap = bpf_object__find_map_fd_by_name(FObject.get(), LostName);
  if (FLostMap < 0) RaiseBpfError(-FLostMap, "finding the count of lost exec events");
  FWatchedMap = bpf_object__find_map_fd_by_name(FObject.get(), WatchedName);
  if (FWatchedMap < 0) RaiseBpfError(-FWatchedMap, "finding the watched processes");
  FReportEveryMap = bpf_object__find_map_fd_by_name(FObject.get(), ReportEveryName);
  if (FReportEveryMap < 0) RaiseBpfError(-FReportEveryMap, "finding the switch that reports every exec");
  const int reportCount = bpf_object__find_map_fd_by_name(FObject.get(), ReportCountName);
  if (reportCount < 0) RaiseBpfError(-reportCount, "finding the count of exec reports");
  const auto pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // One page of the report-count map is mapped read-only and shared with the kernel.
  void* mapped = mmap(nullptr, pageSize, PROT_READ, MAP_SHARED, reportCount, 0);
  if (mapped == MAP_FAILED) RaiseBpfError(errno, "mapping the count of exec reports");
  FReportCount = {static_cast<uint64_t*>(mapped), TUnmapper{pageSize}};
}

void TExecWatcher::Watch(uint32_t ProcessId) {
  const uint8_t watched = 1;
  if (bpf_map_update_elem(FWatchedMap, &ProcessId, &watched, BPF_ANY) == 0) return;
  // A process that is not on the list would go unreported: everyone is reported instead.
  const uint32_t first = 0, every = 1;
  bpf_map_update_elem(FReportEveryMap, &first, &every, BPF_ANY);
}

void TExecWatcher::Unwatch(uint32_t ProcessId) { bpf_map_delete_elem(FWatchedMap, &ProcessId); }

// Starts from FLost, so a failed look-up returns the last known value and no change is seen.
uint64_t TExecWatcher::LostReports() const {
  const uint32_t first = 0;
  uint64_t lost = FLost;
  bpf_map_lookup_elem(FLostMap, &first, &lost);
  return lost;
}

TExecWatcher::~TExecWatcher() { Stop(); }

// Records shorter than a process id are skipped; returning 0 keeps the consume going.
int TExecWatcher::Collect(void* Context, void* Data, size_t Size) {
  auto& watcher = *static_cast<TExecWatcher*>(Context);
  uint32_t processId = 0;
  if (Size >= sizeof(processId)) {
    std::memcpy(&processId, Data, sizeof(processId));
    watcher.FRead.push_back(processId);
  }
  return 0;
}

// The caller must hold FReportLock. OnReported gets only this call's ids, not deduplicated, while
// FReported keeps gathering them until Execute takes them.
int TExecWatcher::ReadReports() {
  FRead.clear();
  const int consumed = ring_buffer__consume(FRing.get());
  if (FRead.empty()) return consumed;
  if (FOnReported) FOnReported(FRead);
  FReported.insert(FReported.end(), FRead.begin(), FRead.end());
  return consumed;
}

// The event is set only when new ids arrived, so Execute wakes up to pass them to OnExec.
void TExecWatcher::ReadReportsElsewhere() {
  std::lock_guard guard(FReportLock);
  const size_t reported = FReported.size();
  ReadReports();
  if (FReported.size() != reported) FReadElsewhere.Set();
}

void TExecWatcher::Execute() {
  try {
    const int descriptors[] = {ring_buffer__epoll_fd(FRing.get()), FReadElsewhere.Descriptor(), FShutdown.Descriptor()};
    const int shutdown = 2;
    while (!Terminated()) {
      if (WaitForReadable(descriptors, std::chrono::milliseconds(-1)) == shutdown) continue;
      // Resetting before reading means a Set made during the read wakes the next wait instead of
      // being lost.
      FReadElsewhere.Reset();
      FBatch.clear();
      {
        std::lock_guard guard(FReportLock);
        if (const int consumed = ReadReports(); consumed < 0)
          RaiseBpfError(-consumed, "reading the exec-event ring buffer");
        // FBatch was just cleared, so the swap leaves FReported empty for the next round, and the
        // handlers run outside the lock.
        FBatch.swap(FReported);
      }
      // OnLost runs only when the kernel's lost count has changed since the last round.
      if (const uint64_t lost = LostReports(); lost != FLost) {
        FLost = lost;
        FOnLost();
      }
      // A process reported more than once in the round reaches OnExec only once.
      std::sort(FBatch.begin(), FBatch.end());
      FBatch.erase(std::unique(FBatch.begin(), FBatch.end()), FBatch.end());
      if (!FBatch.empty()) FOnExec(FBatch);
    }
  } catch (const std::exception& Error) {
    if (TLogger* logger = GLogger.Get())
      logger->Fatal(Error.what());
    else
      throw;
  }
}
