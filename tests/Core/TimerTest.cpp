/*
 * Tests the scheduler TTimer, which runs registered object methods on a background thread once per
 * tick in ticks that their interval divides. Most tests drive it by hand through
 * qvtest::ManualTicks, so each Tick call returns only after the scheduler has handled that many
 * ticks. The tests cover run order, how a throwing item is reported, removal by method, removal
 * during a running tick, stopping, a failing tick wait, a zero interval and destroying a scheduler
 * that still has items.
 */
#include "Core.Timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Support/Eventually.h"
#include "Support/ManualTicks.h"
#include "Support/Sanitizers.h"

// Outside any namespace, so that its class name reads as the service's classes do.
class TRaisingItem {
public:
  explicit TRaisingItem(std::string Message) : FMessage(std::move(Message)) {}
  // Raises the first time only.
  void Run() {
    // FRaised is set before the throw, so the next tick finds it true and Run returns normally.
    if (!FRaised) {
      FRaised = true;
      throw Exception(FMessage);
    }
  }

private:
  std::string FMessage;
  bool FRaised = false;
};

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records which of its methods ran in which tick.
class TRecorder {
public:
  explicit TRecorder(const TTimer& Timer) : FTimer(Timer) {}

  void First() { Record("first"); }
  void Second() { Record("second"); }

  // Returns a copy taken under the lock, because the scheduler thread may append while the test
  // reads.
  std::vector<std::pair<uint32_t, std::string>> Runs() {
    std::lock_guard lock(FMutex);
    return FRuns;
  }

private:
  void Record(std::string What) {
    std::lock_guard lock(FMutex);
    // Stores the scheduler's tick count at the moment of the run, so each entry shows the tick it
    // ran in.
    FRuns.emplace_back(FTimer.TickCount(), std::move(What));
  }

  const TTimer& FTimer;
  std::mutex FMutex;
  std::vector<std::pair<uint32_t, std::string>> FRuns;
};

// A scheduler on manual ticks whose failures are collected instead of logged.
class TimerTest : public ::testing::Test {
protected:
  // Members are built in declaration order, so Ticks and Failures exist before Timer and are
  // destroyed after it; the failure callback can therefore write to Failures for as long as Timer
  // lives.
  TimerTest() : Timer(Ticks.Source(), [this](const std::string& Message) { Failures.push_back(Message); }) {}

  qvtest::ManualTicks Ticks;
  std::vector<std::string> Failures; // written on the scheduler thread, read after Tick returns
  TTimer Timer;
};

TEST_F(TimerTest, ItemRunsInTicksItsIntervalDividesInRegistrationOrder) {
  TRecorder recorder(Timer);
  Timer.AddItem(TimerMethod<&TRecorder::First>(recorder), 1);
  Timer.AddItem(TimerMethod<&TRecorder::Second>(recorder), 60);
  Timer.Start();

  Ticks.Tick(59);
  auto runs = recorder.Runs();
  // In ticks 1 to 59 only First has an interval that divides the count, so there are 59 runs.
  ASSERT_EQ(runs.size(), 59u);
  EXPECT_EQ(runs.front(), std::make_pair(1u, std::string("first")));
  EXPECT_EQ(runs.back(), std::make_pair(59u, std::string("first")));

  Ticks.Tick(61);
  runs = recorder.Runs();
  // Indices 59 and 60 are the two runs of tick 60: First, then Second, in registration order.
  const std::vector<std::pair<uint32_t, std::string>> tick60(runs.begin() + 59, runs.begin() + 61);
  EXPECT_THAT(tick60, ElementsAre(std::make_pair(60u, "first"), std::make_pair(60u, "second")));
  EXPECT_EQ(runs.back(), std::make_pair(120u, std::string("second")));
  // Over 120 ticks First runs 120 times and Second runs twice (ticks 60 and 120), so 120 + 2 =
  // 122.
  EXPECT_EQ(runs.size(), 122u);

  Timer.RemoveItem(TimerMethod<&TRecorder::First>(recorder));
  Timer.RemoveItem(TimerMethod<&TRecorder::Second>(recorder));
  Timer.Stop();
  EXPECT_THAT(Failures, IsEmpty());
}

TEST_F(TimerTest, FailingItemEndsItsTickAndIsReportedWithItsClassName) {
  TRaisingItem raising("disk full");
  TRecorder recorder(Timer);
  Timer.AddItem(TimerMethod<&TRecorder::First>(recorder), 1);
  Timer.AddItem(TimerMethod<&TRaisingItem::Run>(raising), 1);
  Timer.AddItem(TimerMethod<&TRecorder::Second>(recorder), 1);
  Timer.Start();

  Ticks.Tick();
  EXPECT_THAT(Failures, ElementsAre("Unexpected exception in TRaisingItem: disk full"));
  EXPECT_THAT(recorder.Runs(), ElementsAre(std::make_pair(1u, "first")));

  // The scheduler goes on; the items after the failing one run again in the next tick.
  Ticks.Tick();
  EXPECT_THAT(recorder.Runs(),
              ElementsAre(std::make_pair(1u, "first"), std::make_pair(2u, "first"), std::make_pair(2u, "second")));
  EXPECT_EQ(Failures.size(), 1u);

  Timer.RemoveItem(TimerMethod<&TRecorder::First>(recorder));
  Timer.RemoveItem(TimerMethod<&TRaisingItem::Run>(raising));
  Timer.RemoveItem(TimerMethod<&TRecorder::Second>(recorder));
}

TEST_F(TimerTest, RemoveItemRemovesTheMethodForEveryObjectAndKeepsOtherMethods) {
  TRecorder one(Timer);
  TRecorder two(Timer);
  Timer.AddItem(TimerMethod<&TRecorder::First>(one), 1);
  Timer.AddItem(TimerMethod<&TRecorder::Second>(one), 1);
  Timer.AddItem(TimerMethod<&TRecorder::First>(two), 1);
  Timer.Start();

  // The object named in the removal does not matter, only the method.
  Timer.RemoveItem(TimerMethod<&TRecorder::First>(two));
  Ticks.Tick();
  EXPECT_THAT(one.Runs(), ElementsAre(std::make_pair(1u, "second")));
  EXPECT_THAT(two.Runs(), IsEmpty());

  // Second was registered through `one`, but removing it through `two` removes it too. Every item
  // must be gone before Timer is destroyed (see the death test).
  Timer.RemoveItem(TimerMethod<&TRecorder::Second>(two));
}

// Blocks in its tick until the test lets it go.
class TBlockingItem {
public:
  void Run() {
    // Each promise can be set only once and its future taken only once, so Run can serve a single
    // tick; it is removed before the second tick.
    Entered.set_value();
    Release.get_future().wait();
  }
  std::promise<void> Entered;
  std::promise<void> Release;
};

TEST_F(TimerTest, RemoveItemWaitsForTheRunningTickAndNothingRunsAfterIt) {
  TBlockingItem blocking;
  TRecorder recorder(Timer);
  Timer.AddItem(TimerMethod<&TBlockingItem::Run>(blocking), 1);
  Timer.AddItem(TimerMethod<&TRecorder::First>(recorder), 1);
  Timer.Start();

  auto tick = std::async(std::launch::async, [&] { Ticks.Tick(); });
  blocking.Entered.get_future().wait();
  auto removal = std::async(std::launch::async, [&] { Timer.RemoveItem(TimerMethod<&TRecorder::First>(recorder)); });
  // Removal is still blocked after 100 ms, because a tick is in progress.
  EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout);

  blocking.Release.set_value();
  removal.get();
  tick.get();
  // First still ran in tick 1, since its removal waited for that tick to finish.
  EXPECT_THAT(recorder.Runs(), ElementsAre(std::make_pair(1u, "first")));

  Timer.RemoveItem(TimerMethod<&TBlockingItem::Run>(blocking));
  Ticks.Tick();
  // Tick 2 has no items left, so the count stays at 1.
  EXPECT_EQ(recorder.Runs().size(), 1u);
}

TEST(TimerLifetimeTest, StopEndsTheWaitForTheNextTickPromptly) {
  // With a 60 s period, no tick arrives during the test; only Stop can end the wait.
  TTimer timer(std::make_unique<TPeriodicTicks>(60s));
  timer.Start();
  // The scheduler counts a tick as it starts to wait for it; a loaded machine may start
  // its thread late, and a stop before that would not end a wait.
  ASSERT_TRUE(qvtest::Eventually([&] { return timer.TickCount() == 1u; }, qvtest::Widened(5s)));
  const auto started = std::chrono::steady_clock::now();
  timer.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // No further tick is counted after Stop.
  EXPECT_EQ(timer.TickCount(), 1u);
}

// A wait that fails.
class TFailingTicks final : public TTimer::TTickSource {
public:
  // Every wait throws, which ends the scheduler thread from within its body.
  bool WaitForTick(TAutoResetEvent&) override { throw std::system_error(EBADF, std::generic_category(), "poll"); }
};

TEST(TimerLifetimeTest, FailedWaitEndsTheSchedulerWithoutRunningItems) {
  std::vector<std::string> failures;
  TTimer timer(std::make_unique<TFailingTicks>(), [&](const std::string& Message) { failures.push_back(Message); });
  TRecorder recorder(timer);
  timer.AddItem(TimerMethod<&TRecorder::First>(recorder), 1);
  timer.Start();
  timer.WaitFor(); // the body ends by itself
  // The test expects an ended wait to leave no fatal exception and to produce no failure report.
  EXPECT_EQ(timer.FatalException(), nullptr);
  EXPECT_THAT(recorder.Runs(), IsEmpty());
  EXPECT_THAT(failures, IsEmpty());
  timer.RemoveItem(TimerMethod<&TRecorder::First>(recorder));
}

TEST(TimerLifetimeTest, IntervalZeroIsRefused) {
  TTimer timer;
  TRecorder recorder(timer);
  // An interval must be at least 1.
  EXPECT_THROW(timer.AddItem(TimerMethod<&TRecorder::First>(recorder), 0), EAssertionFailed);
}

TEST(TimerDeathTest, DestroyingTheSchedulerWithItemsLeftIsAnAssertionFailure) {
  // The threadsafe style runs the death test in a freshly started process, so threads in the
  // parent do not affect it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TTimer timer;
        TRecorder recorder(timer);
        timer.AddItem(TimerMethod<&TRecorder::First>(recorder), 1);
      },
      "Assertion failure \\(Core\\.Timer, line [0-9]+\\)");
}

} // namespace
