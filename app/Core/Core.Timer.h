#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "Common.Types.h"
#include "Core.Reference.h"

// The name of a class as the code names it ("TUsageQueue").
std::string ClassNameOf(const std::type_info& Type);

// A method without arguments bound to its object: the code (one function per method)
// and the object it runs on, plus the object's class name for failure messages.
struct TTimerMethod {
  void (*Code)(void* Object) = nullptr;
  void* Data = nullptr;
  std::string ClassName;
};

// Binds Method (a member function without arguments) to Object.
//   TimerMethod<&TLogger::Flush>(Logger)
template <auto Method, typename TObject> TTimerMethod TimerMethod(TObject& Object) {
  return {[](void* Data) { (static_cast<TObject*>(Data)->*Method)(); }, &Object, ClassNameOf(typeid(Object))};
}

// The service's one-second scheduler: a thread that, once per tick, runs every
// registered item whose interval divides the tick count, in the order of registration,
// and turns a failing item into a fatal log entry. Ticks are one second plus the time
// the items take; they are not aligned to wall-clock seconds.
class TTimer final : public TWaitableThread {
public:
  // What the scheduler waits for between ticks.
  class TTickSource {
  public:
    virtual ~TTickSource() = default;
    // Returns true when the next tick is due, false when Shutdown was set first or the
    // wait failed (the scheduler then ends).
    virtual bool WaitForTick(TAutoResetEvent& Shutdown) = 0;
  };
  // Receives the message of an item's failure. By default it goes to the service's
  // logger as a fatal entry.
  using TFailureHandler = std::function<void(const std::string& Message)>;

  class TTimerItem {
  public:
    TTimerItem(TTimerMethod Method, uint32_t Interval) : FInterval(Interval), FMethod(std::move(Method)) {}
    uint32_t Interval() const { return FInterval; }
    const TTimerMethod& Method() const { return FMethod; }

  private:
    uint32_t FInterval;
    TTimerMethod FMethod;
  };

  // Ticks come every second unless Ticks says otherwise. The thread runs after Start.
  explicit TTimer(std::unique_ptr<TTickSource> Ticks = nullptr, TFailureHandler OnFailure = nullptr);
  // Stops the thread; every item must have been removed before.
  ~TTimer() override;

  // Appends an item that runs Method every Interval ticks (1 or more).
  void AddItem(TTimerMethod Method, uint32_t Interval);
  // Removes every item whose method has the same code as Method's, whatever its object.
  void RemoveItem(const TTimerMethod& Method);

  // The number of ticks begun so far.
  uint32_t TickCount() const { return FTickCount.load(std::memory_order_acquire); }

protected:
  void Execute() override;

private:
  void RunTick();
  void ReportFailure(const std::string& Message) noexcept;

  TLockableObjectList<TTimerItem> FItems;
  std::atomic<uint32_t> FTickCount{0};
  std::unique_ptr<TTickSource> FTicks;
  TFailureHandler FOnFailure;
};

// Ticks of a fixed period: a wait on the shutdown event that times out.
class TPeriodicTicks final : public TTimer::TTickSource {
public:
  explicit TPeriodicTicks(std::chrono::milliseconds Period) : FPeriod(Period) {}
  bool WaitForTick(TAutoResetEvent& Shutdown) override { return !Shutdown.Wait(FPeriod); }

private:
  std::chrono::milliseconds FPeriod;
};

// The service's scheduler, published by the engine while it exists.
extern TComponentReference<TTimer> GTimer;
