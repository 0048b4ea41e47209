#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Core.ProcessInfo.h"

namespace qvtest {

// What a fake process shows the process table.
struct FakeProcess {
  std::string ImagePath{}; // empty: cannot be read
  std::string Description{};
  bool IsService = false;
  bool IsCritical = false;
  bool CanOpen = true; // false: no handle (the process is gone when opened)
  std::string KernelName{};
};

// A process-information provider whose processes a test sets up. A process can end
// and stay listed (not reaped yet), leave the list, or have its identifier taken by
// a new program; handles opened before tell those apart as real ones do.
class FakeProcessInfo final : public TProcessInfoProvider {
public:
  // Starts a process under ProcessId, replacing (ending) any earlier one.
  void Start(uint32_t ProcessId, FakeProcess Process) {
    std::lock_guard guard(FMutex);
    if (auto it = FProcesses.find(ProcessId); it != FProcesses.end()) *it->second.Ended = true;
    FProcesses[ProcessId] = {std::move(Process), std::make_shared<std::atomic<bool>>(false)};
  }
  // The process under ProcessId runs another program (exec): handles opened before
  // still name it.
  void Exec(uint32_t ProcessId, FakeProcess Process) {
    std::lock_guard guard(FMutex);
    FProcesses.at(ProcessId).Process = std::move(Process);
  }
  // The process ends but its parent has not reaped it: it is still listed.
  void End(uint32_t ProcessId) {
    std::lock_guard guard(FMutex);
    if (auto it = FProcesses.find(ProcessId); it != FProcesses.end()) *it->second.Ended = true;
  }
  // The process ends and leaves the list.
  void Reap(uint32_t ProcessId) {
    std::lock_guard guard(FMutex);
    if (auto it = FProcesses.find(ProcessId); it != FProcesses.end()) {
      *it->second.Ended = true;
      FProcesses.erase(it);
    }
  }
  // Listing fails with this error (0: works again).
  void FailEnumeration(int Error) { FEnumError = Error; }
  // How often the facts of ProcessId were read.
  int FactReads(uint32_t ProcessId) const {
    std::lock_guard guard(FMutex);
    auto it = FReads.find(ProcessId);
    return it == FReads.end() ? 0 : it->second;
  }

  // Runs once right after the next listing was taken (a process that starts meanwhile).
  void AfterNextEnumeration(std::function<void()> Action) { FAfterEnumeration = std::move(Action); }
  // Runs once right after the next image path was read (a program that replaces
  // another meanwhile).
  void AfterNextImageRead(std::function<void()> Action) { FAfterImageRead = std::move(Action); }

  // How often the processes were listed.
  int Enumerations() const { return FEnumerations; }

  std::vector<uint32_t> EnumProcesses() override {
    ++FEnumerations;
    if (const int error = FEnumError) throw std::system_error(error, std::generic_category(), "listing processes");
    std::vector<uint32_t> ids;
    {
      std::lock_guard guard(FMutex);
      for (const auto& entry : FProcesses)
        ids.push_back(entry.first);
    }
    if (auto action = std::exchange(FAfterEnumeration, nullptr)) action();
    return ids;
  }

  std::unique_ptr<TProcessHandle> OpenProcess(uint32_t ProcessId) override {
    std::lock_guard guard(FMutex);
    ++FReads[ProcessId];
    auto it = FProcesses.find(ProcessId);
    if (it == FProcesses.end() || !it->second.Process.CanOpen) return nullptr;
    return std::make_unique<Handle>(it->second.Ended);
  }
  std::string GetImagePath(uint32_t ProcessId) override {
    std::string path = Find(ProcessId).ImagePath;
    if (auto action = std::exchange(FAfterImageRead, nullptr)) action();
    return path;
  }
  std::string GetKernelName(uint32_t ProcessId) override { return Find(ProcessId).KernelName; }
  std::string GetDescription(const std::string& ImagePath) override {
    std::lock_guard guard(FMutex);
    for (const auto& entry : FProcesses)
      if (entry.second.Process.ImagePath == ImagePath) return entry.second.Process.Description;
    return {};
  }
  bool IsService(uint32_t ProcessId) override { return Find(ProcessId).IsService; }
  bool IsCritical(uint32_t ProcessId) override { return Find(ProcessId).IsCritical; }

private:
  class Handle final : public TProcessHandle {
  public:
    explicit Handle(std::shared_ptr<std::atomic<bool>> Ended) : FEnded(std::move(Ended)) {}
    bool HasEnded() const override { return *FEnded; }

  private:
    std::shared_ptr<std::atomic<bool>> FEnded;
  };
  struct Entry {
    FakeProcess Process;
    std::shared_ptr<std::atomic<bool>> Ended;
  };

  FakeProcess Find(uint32_t ProcessId) const {
    std::lock_guard guard(FMutex);
    auto it = FProcesses.find(ProcessId);
    return it == FProcesses.end() ? FakeProcess{} : it->second.Process;
  }

  mutable std::mutex FMutex;
  std::map<uint32_t, Entry> FProcesses;
  std::map<uint32_t, int> FReads;
  std::atomic<int> FEnumError{0};
  std::atomic<int> FEnumerations{0};
  std::function<void()> FAfterEnumeration;
  std::function<void()> FAfterImageRead;
};

} // namespace qvtest
