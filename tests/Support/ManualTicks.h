#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Core.Timer.h"

namespace qvtest {

// Scheduler ticks that a test gives one at a time: Tick returns once the items of the
// ticks it gave have run, that is when the scheduler waits for its next tick.
class ManualTicks {
public:
  // The tick source to hand to the scheduler; it may outlive this object or not.
  std::unique_ptr<TTimer::TTickSource> Source() { return std::make_unique<TSource>(FState); }

  void Tick(unsigned Count = 1) {
    for (unsigned i = 0; i < Count; ++i) {
      std::unique_lock lock(FState->Mutex);
      FState->Waiting.wait(lock, [&] { return FState->Waits >= 1; });
      const unsigned before = FState->Waits;
      FState->Due.Set();
      FState->Waiting.wait(lock, [&] { return FState->Waits > before; });
    }
  }

private:
  struct TState {
    TAutoResetEvent Due;
    std::mutex Mutex;
    std::condition_variable Waiting;
    unsigned Waits = 0;
  };

  class TSource final : public TTimer::TTickSource {
  public:
    explicit TSource(std::shared_ptr<TState> State) : FState(std::move(State)) {}

    bool WaitForTick(TAutoResetEvent& Shutdown) override {
      {
        std::lock_guard lock(FState->Mutex);
        ++FState->Waits;
      }
      FState->Waiting.notify_all();
      const std::array descriptors{Shutdown.Descriptor(), FState->Due.Descriptor()};
      for (;;) {
        if (WaitForReadable(descriptors, std::chrono::milliseconds(-1)) == 0) {
          Shutdown.TryConsume();
          return false;
        }
        if (FState->Due.TryConsume()) return true;
      }
    }

  private:
    std::shared_ptr<TState> FState;
  };

  std::shared_ptr<TState> FState = std::make_shared<TState>();
};

} // namespace qvtest
