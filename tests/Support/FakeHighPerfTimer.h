#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "Core.DB.h"
#include "Core.ProcessTable.h"
#include "Support/FakeProcessInfo.h"

// A shaping timer without a clock, whose periods the test fires itself.
class TFakeHighPerfTimer : public THighPerfTimer {
public:
  TFakeHighPerfTimer(TNotifyEvent OnTimer, uint32_t Period) : THighPerfTimer(std::move(OnTimer), Period) {}
  // Periods ticks, one after another.
  void Fire(int Periods = 1) {
    for (int i = 0; i < Periods; ++i)
      DoTimer();
  }
  // One tick that stands for Periods periods, as after a sleep.
  void FireAsOne(uint32_t Periods) { DoTimer(Periods); }
};

// A process table whose shaping timer is a fake of the given period, over a database
// in memory and processes that the test sets up.
struct TFakeTimedTable {
  TDatabase Database{":memory:"};
  qvtest::FakeProcessInfo Processes;
  TFakeHighPerfTimer* Timer = nullptr;
  std::unique_ptr<TProcessDictionary> Table;

  explicit TFakeTimedTable(uint32_t Period) {
    Table = std::make_unique<TProcessDictionary>(
        Database, Processes, NoEndpointNaming, [this, Period](THighPerfTimer::TNotifyEvent OnTimer) {
          auto timer = std::make_unique<TFakeHighPerfTimer>(std::move(OnTimer), Period);
          Timer = timer.get();
          return timer;
        });
  }
  TFakeTimedTable(const TFakeTimedTable&) = delete;
  TFakeTimedTable& operator=(const TFakeTimedTable&) = delete;
};
