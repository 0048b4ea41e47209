#include "Core.ProcessEnd.h"

#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

#include "Core.ProcessTable.h"

namespace {

constexpr uint32_t InitProcessId = 1;

// A pidfd, closed when the object goes.
class TPidFd {
public:
  // Through the system call: the C library's declaration lacks C linkage in C++.
  explicit TPidFd(uint32_t ProcessId)
      : FDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(ProcessId), 0))) {}
  ~TPidFd() {
    if (FDescriptor >= 0) ::close(FDescriptor);
  }
  TPidFd(const TPidFd&) = delete;
  TPidFd& operator=(const TPidFd&) = delete;

  bool IsOpen() const { return FDescriptor >= 0; }
  bool SendSignal(int Signal) const { return ::syscall(SYS_pidfd_send_signal, FDescriptor, Signal, nullptr, 0) == 0; }

private:
  int FDescriptor;
};

} // namespace

bool IsProtectedProcess(uint32_t ProcessId, const TProcessItem& Process) {
  return ProcessId == InitProcessId || Process.IsCritical() || ProcessId == static_cast<uint32_t>(::getpid());
}

bool KillProcess(uint32_t ProcessId, const TProcessItem& Process) {
  // Without its own handle the item cannot vouch for the identifier.
  if (!Process.Handle() || static_cast<pid_t>(ProcessId) <= 0) return false;
  const TPidFd process(ProcessId);
  if (!process.IsOpen()) return false;
  // Still running after the pidfd was opened: the identifier named that very process
  // all along, and so does the pidfd.
  if (Process.HasEnded()) return false;
  return process.SendSignal(SIGKILL);
}
