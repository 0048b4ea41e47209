#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Core.DesktopEntries.h"
#include "Core.ProcessInfo.h"

// The process facts of a Linux computer, read from /proc without starting any program:
// the numeric entries of /proc, the link /proc/PID/exe, the desktop entries' names,
// the systemd unit in /proc/PID/cgroup, and a pidfd as the handle.
class TLinuxProcessInfo final : public TProcessInfoProvider {
public:
  // Descriptions come from the desktop entries of ApplicationFolders(), programs
  // named without a folder found through $PATH.
  TLinuxProcessInfo();
  explicit TLinuxProcessInfo(std::shared_ptr<TDesktopEntryIndex> DesktopEntries);

  std::vector<uint32_t> EnumProcesses() override;
  std::unique_ptr<TProcessHandle> OpenProcess(uint32_t ProcessId) override;
  std::string GetImagePath(uint32_t ProcessId) override;
  // /proc/PID/comm.
  std::string GetKernelName(uint32_t ProcessId) override;
  std::string GetDescription(const std::string& ImagePath) override;
  // Its control group lies in a "*.service" unit under "system.slice".
  bool IsService(uint32_t ProcessId) override;
  // Init (PID 1) and kernel threads.
  bool IsCritical(uint32_t ProcessId) override;
  // One poll for all the handles.
  void FindEnded(std::span<const TProcessHandle* const> Handles, std::vector<bool>& Ended) override;

  // The index the descriptions come from, for the icon cache to share.
  const std::shared_ptr<TDesktopEntryIndex>& DesktopEntries() const { return FDesktopEntries; }

private:
  const std::shared_ptr<TDesktopEntryIndex> FDesktopEntries;
};

// Whether the text of /proc/PID/cgroup places the process in a system service.
bool IsSystemServiceCgroup(std::string_view CgroupText);
// The executable path of /proc/PID/exe's link text: an executable replaced on disk
// while it runs (" (deleted)" appended) keeps its path.
std::string ImagePathOfLink(std::string LinkText);
