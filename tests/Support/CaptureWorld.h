#pragma once

// What the capture and reinjection threads work with, made for a test: a database in
// a temporary folder, the settings, a process table whose process facts come from a
// fake and whose shaping timer the test fires, and clocks the test sets.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core.DB.h"
#include "Core.ProcessInfo.h"
#include "Core.ProcessTable.h"
#include "Core.Settings.h"
#include "Core.Threads.h"
#include "Support/FakeHighPerfTimer.h"
#include "Support/FakeProcessInfo.h"
#include "Support/TempFolder.h"

namespace qvtest {

// Clocks that stand still until the test moves them.
class TManualDivertClock final : public TDivertClock {
public:
  uint32_t MultimediaTime() const override { return static_cast<uint32_t>(FNow.load()); }
  uint64_t TickCount64() const override { return FNow.load(); }
  void Advance(uint64_t Milliseconds) { FNow += Milliseconds; }

private:
  std::atomic<uint64_t> FNow{1000000};
};

// The service's parts the threads need, with the real clock or a manual one.
class TCaptureWorld {
public:
  // ManualClock: the threads read Clock, and the shaping timer ticks only when the
  // test fires Timer; otherwise the system's clock and the real shaping timer.
  explicit TCaptureWorld(TWinDivertLibrary& Driver, bool ManualClock = true, uint32_t TimerPeriod = 1)
      : FDriver(Driver), FManualClock(ManualClock) {
    Settings.LoadCommonParams();
    Settings.SetFilterUsed(false);
    auto makeTimer = [this, TimerPeriod](THighPerfTimer::TNotifyEvent OnTimer) -> std::unique_ptr<THighPerfTimer> {
      if (!FManualClock) return TProcessDictionary::MakeHighPerfTimer(std::move(OnTimer));
      auto timer = std::make_unique<TFakeHighPerfTimer>(std::move(OnTimer), TimerPeriod);
      Timer = timer.get();
      return timer;
    };
    Table = std::make_unique<TProcessDictionary>(Database, Processes, NoEndpointNaming, makeTimer);
  }

  TDivertEnvironment Environment() {
    return TDivertEnvironment{FDriver,
                              *Table,
                              Settings,
                              Database,
                              FManualClock ? static_cast<const TDivertClock&>(Clock) : SystemDivertClock(),
                              ServiceProcessId};
  }

  // Starts a fake program under ProcessId ("" = its image cannot be read).
  void Run(uint32_t ProcessId, std::string ImagePath) {
    FakeProcess process;
    process.ImagePath = std::move(ImagePath);
    Processes.Start(ProcessId, std::move(process));
  }
  void Run(uint32_t ProcessId) { Run(ProcessId, "/usr/bin/app" + std::to_string(ProcessId)); }

  // The table's item of ProcessId, made and added when missing.
  TProcessItem& Process(uint32_t ProcessId) {
    if (TProcessItem* process = Find(ProcessId)) return *process;
    auto item = Table->CreateProcessItem(ProcessId);
    TLockGuard guard(*Table);
    return Table->AddProcess(guard, std::move(item));
  }
  TProcessItem* Find(uint32_t ProcessId) {
    TLockGuard guard(*Table);
    return Table->GetItem(ProcessId);
  }

  static constexpr uint32_t ServiceProcessId = 777;

  TempFolder Folder;
  TDatabase Database{Folder.Path() / "Quorvane.DB"};
  TSettings Settings{Database};
  FakeProcessInfo Processes;
  TManualDivertClock Clock;
  TFakeHighPerfTimer* Timer = nullptr;
  std::unique_ptr<TProcessDictionary> Table;

private:
  TWinDivertLibrary& FDriver;
  bool FManualClock;
};

} // namespace qvtest
