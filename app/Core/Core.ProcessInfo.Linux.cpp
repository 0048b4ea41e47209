#include "Core.ProcessInfo.Linux.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Core.FileDescriptor.h"

namespace {

constexpr std::string_view DeletedSuffix = " (deleted)";
constexpr std::string_view ServiceSuffix = ".service";
constexpr std::string_view SystemSlice = "system.slice";
constexpr uint32_t InitProcessId = 1;
// The flag of a kernel thread in /proc/PID/stat (PF_KTHREAD).
constexpr unsigned long KernelThreadFlag = 0x00200000;
// The /proc files read here are a few hundred bytes; more is not looked at.
constexpr size_t MaxProcFileSize = 16 * 1024;

std::string ProcPath(uint32_t ProcessId, std::string_view File) {
  return "/proc/" + std::to_string(ProcessId) + "/" + std::string(File);
}

// The start of a /proc file; empty when it cannot be read.
std::string ReadProcFile(const std::string& Path) {
  TFileDescriptor file(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return {};
  std::string text(MaxProcFileSize, '\0');
  size_t size = 0;
  while (size < text.size()) {
    const ssize_t count = ::read(file.Get(), text.data() + size, text.size() - size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    size += static_cast<size_t>(count);
  }
  text.resize(size);
  return text;
}

// The text of a /proc link; empty when it cannot be read or fills the buffer (cut off).
std::string ReadProcLink(const std::string& Path) {
  std::string link(4096, '\0');
  const ssize_t size = ::readlink(Path.c_str(), link.data(), link.size());
  if (size <= 0 || static_cast<size_t>(size) >= link.size()) return {};
  link.resize(static_cast<size_t>(size));
  return link;
}

// The kernel writes a /proc link's path from the reader's root only where the reader's
// mounts reach the file. A process in another mount namespace of the same chroot (one
// of them started through "ip netns exec") gets the path from the top of that namespace,
// the chroot's folder before it. Where the process's root is the folder of ours, that
// folder's path (its link "root" reads alike) goes, leaving the path that the process
// and this service both open.
std::string WithinOwnRoot(uint32_t ProcessId, std::string Path) {
  const std::string rootPath = ProcPath(ProcessId, "root");
  const std::string root = ReadProcLink(rootPath);
  if (root.empty() || root == "/" || !Path.starts_with(root + "/")) return Path;
  struct stat theirs {};
  struct stat ours {};
  if (::stat(rootPath.c_str(), &theirs) != 0 || ::stat("/", &ours) != 0 || theirs.st_dev != ours.st_dev ||
      theirs.st_ino != ours.st_ino)
    return Path;
  return Path.substr(root.size());
}

// A pidfd: it names its one process even after the identifier is handed out again.
class TPidFdHandle final : public TProcessHandle {
public:
  explicit TPidFdHandle(int Descriptor) : FDescriptor(Descriptor) {}
  // Readable once the process has exited, whether or not it has been reaped.
  bool HasEnded() const override {
    pollfd entry{FDescriptor.Get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  int Descriptor() const { return FDescriptor.Get(); }

private:
  TFileDescriptor FDescriptor;
};

bool IsNumeric(std::string_view Text) {
  if (Text.empty() || Text.size() > 10) return false;
  for (const char c : Text)
    if (c < '0' || c > '9') return false;
  return true;
}

} // namespace

bool IsSystemServiceCgroup(std::string_view CgroupText) {
  while (!CgroupText.empty()) {
    const size_t end = CgroupText.find('\n');
    std::string_view line = CgroupText.substr(0, end);
    CgroupText = end == std::string_view::npos ? std::string_view() : CgroupText.substr(end + 1);
    // "hierarchy:controllers:path"; the path itself may hold colons.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = line.substr(second + 1);
    bool inSystemSlice = false;
    while (!path.empty()) {
      const size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (part == SystemSlice)
        inSystemSlice = true;
      else if (inSystemSlice && part.size() > ServiceSuffix.size() && part.ends_with(ServiceSuffix))
        return true;
    }
  }
  return false;
}

std::string ImagePathOfLink(std::string LinkText) {
  if (LinkText.ends_with(DeletedSuffix)) LinkText.resize(LinkText.size() - DeletedSuffix.size());
  return LinkText;
}

TLinuxProcessInfo::TLinuxProcessInfo()
    : TLinuxProcessInfo(
          std::make_shared<TDesktopEntryIndex>(ApplicationFolders(), std::getenv("PATH") ? std::getenv("PATH") : "")) {}

TLinuxProcessInfo::TLinuxProcessInfo(std::shared_ptr<TDesktopEntryIndex> DesktopEntries)
    : FDesktopEntries(std::move(DesktopEntries)) {}

std::vector<uint32_t> TLinuxProcessInfo::EnumProcesses() {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("/proc"), ::closedir);
  if (!folder) throw std::system_error(errno, std::generic_category(), "/proc");
  std::vector<uint32_t> ids;
  errno = 0;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (IsNumeric(name)) {
      const unsigned long id = std::strtoul(entry->d_name, nullptr, 10);
      if (id <= UINT32_MAX) ids.push_back(static_cast<uint32_t>(id));
    }
    errno = 0;
  }
  if (errno != 0) throw std::system_error(errno, std::generic_category(), "/proc");
  return ids;
}

std::unique_ptr<TProcessHandle> TLinuxProcessInfo::OpenProcess(uint32_t ProcessId) {
  // Through the system call: the C library's declaration lacks C linkage in C++.
  const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(ProcessId), 0));
  if (descriptor < 0) return nullptr;
  return std::make_unique<TPidFdHandle>(descriptor);
}

std::string TLinuxProcessInfo::GetImagePath(uint32_t ProcessId) {
  // A kernel thread has no executable.
  std::string link = ReadProcLink(ProcPath(ProcessId, "exe"));
  if (link.empty()) return {};
  return ImagePathOfLink(WithinOwnRoot(ProcessId, std::move(link)));
}

std::string TLinuxProcessInfo::GetKernelName(uint32_t ProcessId) {
  std::string name = ReadProcFile(ProcPath(ProcessId, "comm"));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string TLinuxProcessInfo::GetDescription(const std::string& ImagePath) {
  return FDesktopEntries->Describe(ImagePath);
}

bool TLinuxProcessInfo::IsService(uint32_t ProcessId) {
  return IsSystemServiceCgroup(ReadProcFile(ProcPath(ProcessId, "cgroup")));
}

bool TLinuxProcessInfo::IsCritical(uint32_t ProcessId) {
  if (ProcessId == InitProcessId) return true;
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags ..."; comm may hold blanks
  // and parentheses, so the fields are counted after its last ")".
  const std::string stat = ReadProcFile(ProcPath(ProcessId, "stat"));
  const size_t commEnd = stat.rfind(')');
  if (commEnd == std::string::npos) return false;
  const char* field = stat.c_str() + commEnd + 1;
  for (int i = 0; i < 6; ++i) { // state .. tpgid
    while (*field == ' ')
      ++field;
    while (*field != ' ' && *field != '\0')
      ++field;
  }
  char* end = nullptr;
  const unsigned long flags = std::strtoul(field, &end, 10);
  return end != field && (flags & KernelThreadFlag) != 0;
}

void TLinuxProcessInfo::FindEnded(std::span<const TProcessHandle* const> Handles, std::vector<bool>& Ended) {
  std::vector<pollfd> entries;
  entries.reserve(Handles.size());
  for (const TProcessHandle* handle : Handles) {
    const auto* pidfd = dynamic_cast<const TPidFdHandle*>(handle);
    if (pidfd == nullptr) return TProcessInfoProvider::FindEnded(Handles, Ended);
    entries.push_back({pidfd->Descriptor(), POLLIN, 0});
  }
  Ended.assign(Handles.size(), false);
  if (::poll(entries.data(), entries.size(), 0) <= 0) return;
  for (size_t i = 0; i < entries.size(); ++i)
    Ended[i] = (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}
