#pragma once
// The PID namespace whose process ids an eBPF program is to report, as the library's
// socket-owner program and the service's exec-event program both take it: the device and
// inode of the namespace's file, which bpf_get_ns_current_pid_tgid names it by.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <optional>

namespace qvdriver {

// The layout of the eBPF programs' struct pid_namespace_id.
struct TPidNamespaceId {
  uint64_t Device; // the device of the namespace file system, as the kernel numbers it
  uint64_t Inode;
};

// The initial PID namespace's inode number, which the kernel fixes.
inline constexpr ino_t InitialPidNamespaceInode = 0xEFFFFFFC;

// This process's PID namespace; none when it is the initial one, whose process ids the
// kernel's own numbering gives.
inline std::optional<TPidNamespaceId> OwnPidNamespace() {
  struct stat status {};
  if (stat("/proc/self/ns/pid", &status) != 0 || status.st_ino == InitialPidNamespaceInode) return std::nullopt;
  const uint64_t device = (static_cast<uint64_t>(major(status.st_dev)) << 20) | minor(status.st_dev);
  return TPidNamespaceId{device, status.st_ino};
}

} // namespace qvdriver
