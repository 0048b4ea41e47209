#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// What the service learns about the computer's processes, behind one seam: the real
// provider reads /proc (Core.ProcessInfo.Linux); tests hand the process table a fake.
// Every call may come from any thread at any time; none of them is made while the
// process table's lock is held, except TProcessHandle::HasEnded and, while the exec
// watcher runs, the reads of a process that has just joined the table (its program
// read again once it is watched; its facts read again after an exec in between).

// An open reference to one process (a pidfd on Linux). Unlike the process identifier,
// which the system hands out again after the process is gone, it always names the one
// process it was opened for. Closed when the object goes.
class TProcessHandle {
public:
  TProcessHandle() = default;
  virtual ~TProcessHandle() = default;
  TProcessHandle(const TProcessHandle&) = delete;
  TProcessHandle& operator=(const TProcessHandle&) = delete;

  // The process has ended, reaped by its parent or not.
  virtual bool HasEnded() const = 0;
};

class TProcessInfoProvider {
public:
  TProcessInfoProvider() = default;
  virtual ~TProcessInfoProvider() = default;
  TProcessInfoProvider(const TProcessInfoProvider&) = delete;
  TProcessInfoProvider& operator=(const TProcessInfoProvider&) = delete;

  // The identifiers of every running process (not of threads), in the system's order.
  // Raises std::system_error with the operating-system error when they cannot be listed.
  virtual std::vector<uint32_t> EnumProcesses() = 0;

  // A handle of the process, or nullptr when it cannot be opened (it is gone).
  virtual std::unique_ptr<TProcessHandle> OpenProcess(uint32_t ProcessId) = 0;

  // The full path of the process's executable; empty when it has none (a kernel
  // thread) or it cannot be read. An executable replaced on disk while it runs keeps
  // its path.
  virtual std::string GetImagePath(uint32_t ProcessId) = 0;

  // The kernel's name of the process (the first characters of its program's file
  // name, or a kernel thread's own name); empty when it cannot be read.
  virtual std::string GetKernelName(uint32_t ProcessId) = 0;

  // The program's name for people (the Name of its desktop entry); empty when none
  // is known.
  virtual std::string GetDescription(const std::string& ImagePath) = 0;

  // The process belongs to a system service.
  virtual bool IsService(uint32_t ProcessId) = 0;

  // The process is critical to the system (init, kernel threads).
  virtual bool IsCritical(uint32_t ProcessId) = 0;

  // For each handle, whether its process has ended (Ended is resized to match). The
  // default asks every handle; a provider may answer them all at once.
  virtual void FindEnded(std::span<const TProcessHandle* const> Handles, std::vector<bool>& Ended);
};
