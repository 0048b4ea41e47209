#include "Linux.SocketOwners.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "QVDriver.PidNamespace.h"

extern const uint8_t SocketOwnersProgram[];
extern const size_t SocketOwnersProgram_SIZE;

namespace {

// The mount point of the unified (version 2) cgroup hierarchy in a mount table
// (/proc/PID/mountinfo), "" when it has none.
std::string CgroupTwoMountPoint(const std::string& MountInfo) {
  std::ifstream mounts(MountInfo);
  std::string line;
  while (std::getline(mounts, line)) {
    size_t separator = line.find(" - ");
    if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    return point;
  }
  return {};
}

// The root folder of the cgroup2 hierarchy, opened (-1 with errno when it cannot be).
// Where this mount namespace shows none (a process started by "ip netns exec" gets a
// fresh /sys, without it), a private mount of the hierarchy is made that no path
// reaches and that goes with its last descriptor.
int OpenCgroupTwoRoot(std::string& Where) {
  Where = CgroupTwoMountPoint("/proc/self/mountinfo");
  if (!Where.empty()) return open(Where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Where = "a private cgroup2 mount";
  TDescriptor context(fsopen("cgroup2", FSOPEN_CLOEXEC));
  if (context.Get() < 0 || fsconfig(context.Get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) return -1;
  TDescriptor mount(fsmount(context.Get(), FSMOUNT_CLOEXEC, 0));
  if (mount.Get() < 0) return -1;
  return openat(mount.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

struct TCloseDir {
  void operator()(DIR* Dir) const { closedir(Dir); }
};

} // namespace

TSocketOwners::TSocketOwners() {
  std::string where;
  TDescriptor cgroup(OpenCgroupTwoRoot(where));
  if (cgroup.Get() < 0) {
    FUnavailable = "cannot open the cgroup2 hierarchy (" + where + "): " + std::strerror(errno);
    return;
  }
  libbpf_set_print(nullptr);
  FObject.reset(bpf_object__open_mem(SocketOwnersProgram, SocketOwnersProgram_SIZE, nullptr));
  if (!FObject) {
    FUnavailable = std::string("cannot read the eBPF program: ") + std::strerror(errno);
    return;
  }
  // Only the variant for this process's PID namespace is loaded: the other may need
  // what the kernel lacks.
  const std::optional<qvdriver::TPidNamespaceId> pidNamespace = qvdriver::OwnPidNamespace();
  const std::string_view wanted = pidNamespace ? "record_socket_owner_in_namespace" : "record_socket_owner";
  bpf_program* program = nullptr;
  bpf_program* each = nullptr;
  bpf_object__for_each_program(each, FObject.get()) {
    const bool used = bpf_program__name(each) == wanted;
    bpf_program__set_autoload(each, used);
    if (used) program = each;
  }
  if (!program || bpf_object__load(FObject.get()) != 0) {
    FUnavailable = std::string("the kernel refused the eBPF program") +
                   (pidNamespace ? " that reads process ids of a PID namespace" : "") + ": " + std::strerror(errno);
    return;
  }
  if (pidNamespace) {
    const uint32_t key = 0;
    const int ids = bpf_map__fd(bpf_object__find_map_by_name(FObject.get(), "pid_namespace"));
    if (bpf_map_update_elem(ids, &key, &*pidNamespace, BPF_ANY) != 0) {
      FUnavailable = std::string("cannot name the PID namespace to the eBPF program: ") + std::strerror(errno);
      return;
    }
  }
  FLink.reset(bpf_program__attach_cgroup(program, cgroup.Get()));
  if (!FLink) {
    FUnavailable = "cannot attach the eBPF program to " + where + ": " + std::strerror(errno);
    return;
  }
  FMap = bpf_map__fd(bpf_object__find_map_by_name(FObject.get(), "socket_owners"));
}

std::optional<uint32_t> TSocketOwners::ByCookie(uint64_t Cookie) const {
  uint32_t pid = 0;
  if (FMap < 0 || bpf_map_lookup_elem(FMap, &Cookie, &pid) != 0) return std::nullopt;
  return pid;
}

void TSocketOwners::Forget(uint64_t Cookie) const {
  if (FMap >= 0) bpf_map_delete_elem(FMap, &Cookie);
}

namespace {

// Calls Visit(inode, pid) for every socket that a process holds, as /proc shows them,
// until Visit returns true.
template <typename TVisit> void VisitHeldSockets(TVisit&& Visit) {
  std::unique_ptr<DIR, TCloseDir> processes(opendir("/proc"));
  if (!processes) return;
  constexpr std::string_view Prefix = "socket:[";
  char target[64];
  while (dirent* process = readdir(processes.get())) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(process->d_name, &end, 10);
    if (pid == 0 || *end != '\0') continue;
    std::string folder = std::string("/proc/") + process->d_name + "/fd";
    std::unique_ptr<DIR, TCloseDir> descriptors(opendir(folder.c_str()));
    if (!descriptors) continue;
    while (dirent* descriptor = readdir(descriptors.get())) {
      std::string path = folder + "/" + descriptor->d_name;
      ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
      if (length <= static_cast<ssize_t>(Prefix.size()) || Prefix.compare(0, Prefix.size(), target, Prefix.size()) != 0)
        continue;
      target[length] = '\0';
      uint64_t inode = std::strtoull(target + Prefix.size(), nullptr, 10);
      if (Visit(inode, static_cast<uint32_t>(pid))) return;
    }
  }
}

} // namespace

uint32_t TSocketOwners::ByInode(uint64_t Inode) {
  if (Inode == 0) return 0;
  uint32_t owner = 0;
  VisitHeldSockets([&](uint64_t Held, uint32_t Pid) {
    if (Held == Inode) owner = Pid;
    return owner != 0;
  });
  return owner;
}

std::unordered_map<uint64_t, uint32_t> TSocketOwners::HeldSockets() {
  std::unordered_map<uint64_t, uint32_t> held;
  VisitHeldSockets([&](uint64_t Inode, uint32_t Pid) {
    held.emplace(Inode, Pid);
    return false;
  });
  return held;
}
