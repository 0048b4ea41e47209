#include "Linux.SocketOwners.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

extern const uint8_t SocketOwnersProgram[];
extern const size_t SocketOwnersProgram_SIZE;

namespace {

// The mount point of the unified (version 2) cgroup hierarchy ("" when none).
std::string CgroupTwoRoot() {
  std::ifstream mounts("/proc/self/mountinfo");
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

struct TCloseDir {
  void operator()(DIR* Dir) const { closedir(Dir); }
};

}  // namespace

TSocketOwners::TSocketOwners() {
  std::string root = CgroupTwoRoot();
  if (root.empty()) {
    FUnavailable = "no cgroup2 hierarchy is mounted";
    return;
  }
  libbpf_set_print(nullptr);
  FObject = bpf_object__open_mem(SocketOwnersProgram, SocketOwnersProgram_SIZE, nullptr);
  if (!FObject || bpf_object__load(FObject) != 0) {
    FUnavailable = std::string("the kernel refused the eBPF program: ") + std::strerror(errno);
    return;
  }
  bpf_program* program = bpf_object__find_program_by_name(FObject, "record_socket_owner");
  int cgroup = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (program && cgroup >= 0) FLink = bpf_program__attach_cgroup(program, cgroup);
  if (cgroup >= 0) close(cgroup);
  if (!FLink) {
    FUnavailable = std::string("cannot attach the eBPF program to ") + root + ": " + std::strerror(errno);
    return;
  }
  FMap = bpf_map__fd(bpf_object__find_map_by_name(FObject, "socket_owners"));
}

TSocketOwners::~TSocketOwners() {
  if (FLink) bpf_link__destroy(FLink);
  if (FObject) bpf_object__close(FObject);
}

std::optional<uint32_t> TSocketOwners::ByCookie(uint64_t Cookie) const {
  uint32_t pid = 0;
  if (FMap < 0 || bpf_map_lookup_elem(FMap, &Cookie, &pid) != 0) return std::nullopt;
  return pid;
}

void TSocketOwners::Forget(uint64_t Cookie) const {
  if (FMap >= 0) bpf_map_delete_elem(FMap, &Cookie);
}

uint32_t TSocketOwners::ByInode(uint64_t Inode) {
  if (Inode == 0) return 0;
  std::string wanted = "socket:[" + std::to_string(Inode) + "]";
  std::unique_ptr<DIR, TCloseDir> processes(opendir("/proc"));
  if (!processes) return 0;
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
      if (length <= 0) continue;
      if (wanted.compare(0, wanted.size(), target, static_cast<size_t>(length)) == 0) return static_cast<uint32_t>(pid);
    }
  }
  return 0;
}
