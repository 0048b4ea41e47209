#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common.Types.h"
#include "Core.ProcessTable.h"
#include "MultimediaTimer.h"
#include "Support/Eventually.h"
#include "Support/FakeHighPerfTimer.h"

using namespace std::chrono_literals;

namespace {

// Adds a process with the given number of connections to the table.
TProcessItem& AddProcess(TFakeTimedTable& Fixture, uint32_t ProcessId, int Connections = 0) {
  TProcessDictionary& table = *Fixture.Table;
  TLockGuard guard(table);
  table.Add(ProcessId, std::make_unique<TProcessItem>());
  TProcessItem& process = *table.GetItem(ProcessId);
  for (int key = 1; key <= Connections; ++key)
    process.Connections().Add(static_cast<uint64_t>(ProcessId) << 32 | static_cast<uint64_t>(key),
                              std::make_unique<TConnectionItem>());
  return process;
}

bool EventIsSet() { return OpenNamedEvent(std::string(NewTokensAddedEventName))->Wait(0ms); }

} // namespace

TEST(ConnectionFlowTest, FirstRotationOnlyTakesTheBaseline) {
  TConnectionFlow flow;
  flow.AddBytes(500);
  flow.RotateFlow();
  EXPECT_EQ(flow.SmallFlow().GetSum(), 0u);
  EXPECT_TRUE(flow.IsEmpty());
  flow.AddBytes(300);
  flow.RotateFlow();
  EXPECT_EQ(flow.SmallFlow().GetItem(0), 300u);
  EXPECT_EQ(flow.LargeFlow().GetItem(0), 300u);
  EXPECT_EQ(flow.SmallFlow().GetItem(1), 0u);
  EXPECT_EQ(flow.ByteCount(), 800u);
  EXPECT_FALSE(flow.IsEmpty());
  flow.RotateFlow();
  EXPECT_EQ(flow.SmallFlow().GetItem(0), 0u);
  EXPECT_EQ(flow.SmallFlow().GetItem(1), 300u);
}

TEST(ConnectionFlowTest, SampleWrapsWithTheCounterAndAgesOutOfTheSmallHistory) {
  TConnectionFlow flow;
  flow.AddBytes(UINT64_MAX - 9);
  flow.RotateFlow();
  flow.AddBytes(25); // the counter wraps to 15
  flow.RotateFlow();
  EXPECT_EQ(flow.ByteCount(), 15u);
  EXPECT_EQ(flow.SmallFlow().GetItem(0), 25u);
  for (int second = 1; second < TFlowInfo::SmallSize; ++second)
    flow.RotateFlow();
  EXPECT_FALSE(flow.IsEmpty());
  flow.RotateFlow();
  EXPECT_TRUE(flow.IsEmpty());
  EXPECT_EQ(flow.LargeFlow().GetItem(TFlowInfo::SmallSize), 25u);
}

// A counter that has counted nothing holds no two-hour history of its own: every such
// counter answers with one shared history of zeros. Its first byte gives it its own,
// whose samples from then on are those of a history that had been there all along.
TEST(ConnectionFlowTest, TheLargeHistoryIsMadeAtTheFirstByteAndReadsAsZerosUntilThen) {
  TFakeTimedTable fixture(1);
  TProcessItem& idle = AddProcess(fixture, 10, 1);
  TProcessItem& busy = AddProcess(fixture, 20, 1);
  fixture.Timer->Fire(1000); // the baselines
  busy.AddRecv(0);           // nothing counted: nothing made
  fixture.Timer->Fire(3000);
  const TFlowInfo& shared = idle.RecvFlow().LargeFlow();
  for (const TConnectionFlow* flow : {&idle.SendFlow(), &idle.Connections().Item(0).RecvFlow(), &busy.RecvFlow(),
                                      &busy.SendFlow(), &busy.Connections().Item(0).SendFlow()})
    EXPECT_EQ(&flow->LargeFlow(), &shared) << "an idle counter made a history of its own";
  EXPECT_EQ(shared.GetSize(), TFlowInfo::LargeSize);
  EXPECT_EQ(shared.GetSum(), 0u);

  busy.AddRecv(700);
  busy.Connections().Item(0).AddSend(30);
  fixture.Timer->Fire(1000);
  fixture.Timer->Fire(2000); // two quiet seconds
  const TFlowInfo& recv = busy.RecvFlow().LargeFlow();
  ASSERT_NE(&recv, &shared);
  EXPECT_EQ(recv.GetData(), [] {
    TFlowData expected(TFlowInfo::LargeSize, 0);
    expected[2] = 700;
    return expected;
  }());
  EXPECT_EQ(busy.Connections().Item(0).SendFlow().LargeFlow().GetItem(2), 30u);
  EXPECT_EQ(&busy.SendFlow().LargeFlow(), &shared) << "the direction without traffic still has none";
  EXPECT_EQ(shared.GetSum(), 0u);
  TLockGuard guard(*fixture.Table);
  EXPECT_EQ(fixture.Table->ComputerFlow(guard).Recv().GetItem(2), 700u);
}

TEST(ShapingTickTest, TickOnAnEmptyTableRefillsTheComputerWideBucketAndSetsTheEvent) {
  TFakeTimedTable fixture(1);
  TShapingParams& device = fixture.Table->ShapingParams();
  device.SetCtrlType(ctLimited);
  device.SetRecvLimit(100);
  EventIsSet(); // consume anything an earlier test left
  fixture.Timer->Fire();
  EXPECT_EQ(device.RecvToken(), 102);
  EXPECT_EQ(device.SendToken(), 0);
  EXPECT_TRUE(EventIsSet());
  EXPECT_FALSE(EventIsSet());
}

TEST(ShapingTickTest, TickRefillsEveryLimitedProcess) {
  TFakeTimedTable fixture(1);
  TProcessItem& limited = AddProcess(fixture, 300);
  limited.ShapingParams().SetCtrlType(ctLimited);
  limited.ShapingParams().SetSendLimit(1);
  TProcessItem& regular = AddProcess(fixture, 200);
  fixture.Table->ShapingParams().SetCtrlType(ctLimited);
  fixture.Table->ShapingParams().SetSendLimit(10);
  fixture.Timer->Fire(3);
  EXPECT_EQ(limited.ShapingParams().SendToken(), 3);
  EXPECT_EQ(regular.ShapingParams().SendToken(), 0);
  EXPECT_EQ(fixture.Table->ShapingParams().SendToken(), 30);
  // The regular process draws on the computer-wide bucket, the limited one on its own.
  EXPECT_EQ(&fixture.Table->EffectiveShapingParams(regular), &fixture.Table->ShapingParams());
  EXPECT_EQ(&fixture.Table->EffectiveShapingParams(limited), &limited.ShapingParams());
}

TEST(ShapingTickTest, EverySecondTheTickRotatesEveryProcessAndConnection) {
  TFakeTimedTable fixture(1);
  TProcessItem& first = AddProcess(fixture, 10, 2);
  TProcessItem& second = AddProcess(fixture, 20, 1);
  fixture.Timer->Fire(1000); // the first rotation takes the baselines
  first.AddRecv(100);
  first.AddSend(200);
  first.Connections().Item(1).AddRecv(40);
  second.Connections().Item(0).AddSend(7);
  fixture.Timer->Fire(999);
  EXPECT_TRUE(first.RecvFlow().IsEmpty());
  fixture.Timer->Fire();
  EXPECT_EQ(first.RecvFlow().SmallFlow().GetItem(0), 100u);
  EXPECT_EQ(first.SendFlow().LargeFlow().GetItem(0), 200u);
  EXPECT_EQ(first.Connections().Item(0).RecvFlow().SmallFlow().GetSum(), 0u);
  EXPECT_EQ(first.Connections().Item(1).RecvFlow().SmallFlow().GetItem(0), 40u);
  EXPECT_EQ(second.Connections().Item(0).SendFlow().SmallFlow().GetItem(0), 7u);
  EXPECT_TRUE(second.RecvFlow().IsEmpty());
}

// At 15 ms a period, a second is reached at 67 periods (1005 ms); the remainder
// is dropped and the next second counts from zero.
TEST(ShapingTickTest, PeriodThatDoesNotDivideASecondRotatesAtTheFirstTickPastIt) {
  TFakeTimedTable fixture(15);
  TProcessItem& process = AddProcess(fixture, 42);
  fixture.Timer->Fire(67); // baseline
  process.AddRecv(1);
  fixture.Timer->Fire(66);
  EXPECT_TRUE(process.RecvFlow().IsEmpty());
  fixture.Timer->Fire();
  EXPECT_EQ(process.RecvFlow().SmallFlow().GetItem(0), 1u);
  process.AddRecv(2);
  fixture.Timer->Fire(66);
  EXPECT_EQ(process.RecvFlow().SmallFlow().GetItem(0), 1u);
  fixture.Timer->Fire();
  EXPECT_EQ(process.RecvFlow().SmallFlow().GetItem(0), 2u);
}

// A counter of the table rotates its histories for the closed seconds only when it
// is next touched; what it reads must equal a counter rotated at every second.
// Each step lets Seconds pass, then counts Bytes, then (if Read) reads the histories
// between the counts. Gaps longer than either history are included.
TEST(ShapingTickTest, CountersInTheTableReadAsIfRotatedAtEverySecond) {
  struct TStep {
    int Seconds;
    uint64_t Bytes;
    bool Read;
  };
  const std::vector<TStep> steps = {{0, 500, false},  {1, 300, true},
                                    {1, 0, true},     {3, 70, false},
                                    {1, 9, true},     {2, 0, false},
                                    {130, 11, true},  {1, 5, false},
                                    {7300, 4, false}, {1, 8, true},
                                    {5, 1, false},    {0, 2, true},
                                    {120, 0, true},   {TFlowInfo::SmallSize - 1, 6, false}};
  TFakeTimedTable fixture(1000); // every tick closes a second
  auto item = std::make_unique<TProcessItem>();
  // One connection that is there when the process is added, one that comes later.
  item->Connections().Add(1, std::make_unique<TConnectionItem>());
  TProcessItem& process = [&]() -> TProcessItem& {
    TLockGuard guard(*fixture.Table);
    return fixture.Table->AddProcess(guard, std::move(item));
  }();
  process.Connections().Add(2, std::make_unique<TConnectionItem>());
  const std::vector<TConnectionFlow*> followers = {&process.RecvFlow(), &process.Connections().Item(0).SendFlow(),
                                                   &process.Connections().Item(1).RecvFlow()};
  TConnectionFlow reference;
  const auto expectSame = [&](size_t Step) {
    for (size_t i = 0; i < followers.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << Step << ", counter " << i);
      EXPECT_EQ(followers[i]->SmallFlow().GetData(), reference.SmallFlow().GetData());
      EXPECT_EQ(followers[i]->LargeFlow().GetData(), reference.LargeFlow().GetData());
      EXPECT_EQ(followers[i]->IsEmpty(), reference.IsEmpty());
    }
  };
  for (size_t step = 0; step < steps.size(); ++step) {
    fixture.Timer->Fire(steps[step].Seconds);
    for (int second = 0; second < steps[step].Seconds; ++second)
      reference.RotateFlow();
    if (steps[step].Read) expectSame(step);
    for (TConnectionFlow* follower : followers)
      follower->AddBytes(steps[step].Bytes);
    reference.AddBytes(steps[step].Bytes);
  }
  fixture.Timer->Fire();
  reference.RotateFlow();
  expectSame(steps.size());
  EXPECT_FALSE(reference.IsEmpty());
}

// After a sleep one tick stands for every period slept through: it must leave the
// buckets, their carries and the closed seconds as that many single ticks do, from
// any point within a second.
TEST(ShapingTickTest, OneTickForManyPeriodsFillsAndRotatesAsManyTicksDo) {
  struct TCase {
    uint32_t Period, Before, Periods;
  };
  const TCase cases[] = {{1, 0, 1},      {1, 400, 7},    {1, 400, 599}, {1, 400, 600},
                         {1, 999, 1001}, {1, 250, 1999}, {15, 10, 200}, {1000, 0, 2}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(testing::Message() << "period " << test.Period << ", " << test.Before << " before, " << test.Periods
                                    << " as one");
    TFakeTimedTable single(test.Period), joined(test.Period);
    std::vector<TProcessItem*> processes[2];
    for (TFakeTimedTable* fixture : {&single, &joined}) {
      fixture->Table->ShapingParams().SetCtrlType(ctLimited);
      fixture->Table->ShapingParams().SetRecvLimit(7);
      auto& list = processes[fixture == &joined ? 1 : 0];
      for (const int32_t limit : {1, 10, 100000}) {
        TProcessItem& process = AddProcess(*fixture, static_cast<uint32_t>(limit));
        process.ShapingParams().SetCtrlType(ctLimited);
        process.ShapingParams().SetRecvLimit(limit);
        process.ShapingParams().SetSendLimit(limit + 3);
        list.push_back(&process);
      }
      fixture->Timer->Fire(static_cast<int>(test.Before));
      list.front()->AddRecv(123);
    }
    single.Timer->Fire(static_cast<int>(test.Periods));
    joined.Timer->FireAsOne(test.Periods);
    // One more single tick each: the carries of the refill must agree too.
    single.Timer->Fire();
    joined.Timer->Fire();
    TLockGuard guardSingle(*single.Table);
    TLockGuard guardJoined(*joined.Table);
    EXPECT_EQ(joined.Table->SecondsClosed(guardJoined), single.Table->SecondsClosed(guardSingle));
    EXPECT_EQ(joined.Table->ShapingParams().RecvToken(), single.Table->ShapingParams().RecvToken());
    for (size_t i = 0; i < processes[0].size(); ++i) {
      EXPECT_EQ(processes[1][i]->ShapingParams().RecvToken(), processes[0][i]->ShapingParams().RecvToken()) << i;
      EXPECT_EQ(processes[1][i]->ShapingParams().SendToken(), processes[0][i]->ShapingParams().SendToken()) << i;
    }
    EXPECT_EQ(processes[1][0]->RecvFlow().SmallFlow().GetData(), processes[0][0]->RecvFlow().SmallFlow().GetData());
  }
}

// The timer may sleep only while no packet waits anywhere a tick could release it
// from; a packet queued after the tick wakes it through the table.
TEST(ShapingTickTest, TimerSleepsWhileNoPacketWaitsAndWakesForOne) {
  enum TWhere { wNowhere, wRecvLane, wSendLane, wPassQueue };
  for (const TWhere where : {wNowhere, wRecvLane, wSendLane, wPassQueue}) {
    SCOPED_TRACE(where);
    TFakeTimedTable fixture(1);
    TProcessItem& process = AddProcess(fixture, 42);
    {
      TLockGuard guard(*fixture.Table);
      auto packet = TDataBuffer::Create(WINDIVERT_ADDRESS{}, std::vector<uint8_t>(40).data(), 40, 1, 0);
      if (where == wRecvLane) process.RecvQueue().push_back(std::move(packet));
      if (where == wSendLane) process.SendQueue().push_back(std::move(packet));
      if (where == wPassQueue) fixture.Table->PassQueue(guard).push_back(std::move(packet));
    }
    fixture.Timer->Fire();
    EXPECT_EQ(fixture.Table->ShapingAsleep(), where == wNowhere);
    EXPECT_EQ(fixture.Timer->Asleep(), where == wNowhere);
    fixture.Table->WakeShaping();
    EXPECT_FALSE(fixture.Table->ShapingAsleep());
  }
}

// The computer's two-hour histories are kept as processes count, seconds close and
// processes come and go (by every way out of the table); they must always equal the sums
// of the present processes' histories, as adding them up anew gives.
TEST(ShapingTickTest, ComputerHistoriesStayTheSumsOfThePresentProcesses) {
  TFakeTimedTable fixture(1000); // every tick closes a second
  TProcessDictionary& table = *fixture.Table;
  std::mt19937 random(19);
  const auto below = [&](uint32_t Bound) { return static_cast<uint32_t>(random() % Bound); };
  const auto expectSums = [&](int Step) {
    TLockGuard guard(table);
    TFlowInfo recv = TFlowInfo::CreateLarge();
    TFlowInfo send = TFlowInfo::CreateLarge();
    for (int32_t i = 0; i < table.Count(); ++i) {
      recv.SumUp(table.Item(i).RecvFlow().LargeFlow());
      send.SumUp(table.Item(i).SendFlow().LargeFlow());
    }
    ASSERT_EQ(table.ComputerFlow(guard).Recv().GetData(), recv.GetData()) << "step " << Step;
    ASSERT_EQ(table.ComputerFlow(guard).Send().GetData(), send.GetData()) << "step " << Step;
  };
  uint32_t nextProcessId = 1;
  for (int step = 0; step < 600; ++step) {
    const uint32_t action = below(10);
    if (action < 2 || table.Count() == 0) {
      auto process = std::make_unique<TProcessItem>();
      process->AddRecv(below(5000)); // before its baseline: in no sample
      if (below(2) == 0) {           // one that rotated on its own before it came into the table
        process->RecvFlow().RotateFlow();
        process->AddRecv(700);
        process->RecvFlow().RotateFlow();
        process->AddRecv(below(3) * UINT64_MAX / 2); // an open second near the counter's wrap
      }
      TLockGuard guard(table);
      table.Add(nextProcessId++, std::move(process));
    } else if (action < 4) {
      TLockGuard guard(table);
      const uint32_t processId = table.Keys()[below(static_cast<uint32_t>(table.Count()))];
      if (below(2) == 0)
        table.RemoveProcess(guard, processId);
      else
        table.Remove(processId);
    } else if (action < 8) {
      TLockGuard guard(table);
      TProcessItem& process = table.Item(static_cast<int32_t>(below(static_cast<uint32_t>(table.Count()))));
      process.AddRecv(below(100000));
      process.AddSend(below(4) == 0 ? UINT64_MAX - below(1000) : below(100000)); // wraps the sums
    } else {
      fixture.Timer->Fire(below(20) == 0 ? 130 + static_cast<int>(below(8000)) : 1 + static_cast<int>(below(3)));
    }
    if (step % 7 == 0) expectSums(step);
  }
  expectSums(600);
  TLockGuard guard(table);
  EXPECT_NE(table.ComputerFlow(guard).Recv().GetSum(), 0u) << "the run left no traffic in the histories";
}

TEST(ShapingTickTest, IdleTicksRotateTheFlowsEachSecondAndTheMillisecondResumes) {
  TFakeTimedTable fixture(1);
  TProcessItem& process = AddProcess(fixture, 42, 1);
  fixture.Table->SetShapingIdle(true);
  fixture.Timer->Fire(); // baseline
  process.AddRecv(5);
  fixture.Timer->Fire();
  EXPECT_EQ(process.RecvFlow().SmallFlow().GetItem(0), 5u);
  fixture.Table->SetShapingIdle(false);
  process.AddRecv(7);
  fixture.Timer->Fire(999);
  EXPECT_EQ(process.RecvFlow().SmallFlow().GetItem(0), 5u);
  fixture.Timer->Fire();
  EXPECT_EQ(process.RecvFlow().SmallFlow().GetItem(0), 7u);
}

TEST(HighPerfTimerTest, RealTimerTicksEveryMillisecondAndStopsForGood) {
  std::atomic<int> ticks{0};
  std::atomic<uint32_t> period{0};
  auto timer = std::make_unique<THighPerfTimer>([&](THighPerfTimer& Sender) {
    period = Sender.TimerPeriod();
    ++ticks;
  });
  EXPECT_EQ(timer->TimerPeriod(), 1u);
  for (int wait = 0; wait < 5000 && ticks < 20; ++wait)
    std::this_thread::sleep_for(1ms);
  EXPECT_GE(ticks.load(), 20);
  EXPECT_EQ(period.load(), 1u);
  timer.reset();
  const int stopped = ticks;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), stopped);
}

// While nothing is shaped the timer ticks once a second, each tick a whole second (so
// the flows still rotate every second); leaving idle brings the millisecond back at once.
TEST(HighPerfTimerTest, IdleTimerTicksOnceASecondAndComesBackAtOnce) {
  std::atomic<int> ticks{0};
  std::atomic<uint32_t> period{0};
  THighPerfTimer timer([&](THighPerfTimer& Sender) {
    period = Sender.TimerPeriod();
    ++ticks;
  });
  timer.SetIdle(true);
  EXPECT_EQ(timer.TimerPeriod(), 1000u);
  std::this_thread::sleep_for(50ms); // a tick under way at the change ends
  const int idleStart = ticks;
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(ticks - idleStart, 2);
  EXPECT_GE(ticks - idleStart, 1);
  EXPECT_EQ(period.load(), 1000u);
  timer.SetIdle(false);
  const int busyStart = ticks;
  for (int wait = 0; wait < 5000 && ticks - busyStart < 20; ++wait)
    std::this_thread::sleep_for(1ms);
  EXPECT_GE(ticks - busyStart, 20);
  EXPECT_EQ(period.load(), 1u);
}

// A timer put to sleep ticks again only when the sleep ends or a wake comes; the tick
// after a wake stands for every period since the last one, and the period then resumes.
TEST(HighPerfTimerTest, ASleepingTimerWaitsForItsWakeAndMakesUpThePeriods) {
  std::atomic<bool> sleepy{true};
  std::atomic<int> ticks{0};
  std::atomic<uint32_t> mostPeriods{0};
  THighPerfTimer timer([&](THighPerfTimer& Sender) {
    if (!sleepy) mostPeriods = std::max(mostPeriods.load(), Sender.Periods());
    ++ticks;
    if (sleepy) Sender.Sleep(5000);
  });
  ASSERT_TRUE(qvtest::Eventually([&] { return timer.Asleep(); }));
  std::this_thread::sleep_for(20ms); // the tick that put it to sleep re-arms it
  const int asleepAt = ticks;
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(ticks.load(), asleepAt) << "a sleeping timer ticked";
  sleepy = false;
  timer.Wake();
  EXPECT_FALSE(timer.Asleep());
  ASSERT_TRUE(qvtest::Eventually([&] { return ticks > asleepAt; }));
  EXPECT_GE(mostPeriods.load(), 400u) << "the wake's tick did not make up the periods slept through";
  const int awakeAt = ticks;
  ASSERT_TRUE(qvtest::Eventually([&] { return ticks - awakeAt >= 20; }));
}

TEST(HighPerfTimerTest, RealTimerDrivesTheTableAndWakesTheReinjectionThread) {
  TDatabase database(":memory:");
  qvtest::FakeProcessInfo processes;
  TProcessDictionary table(database, processes);
  auto wakeUp = OpenNamedEvent(std::string(NewTokensAddedEventName));
  {
    TLockGuard guard(table);
    table.ShapingParams().SetCtrlType(ctLimited);
    table.ShapingParams().SetRecvLimit(1);
  }
  EXPECT_TRUE(wakeUp->Wait(5s));
  for (int wait = 0; wait < 5000; ++wait) {
    {
      TLockGuard guard(table);
      if (table.ShapingParams().RecvToken() >= 5) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  TLockGuard guard(table);
  EXPECT_GE(table.ShapingParams().RecvToken(), 5);
}

// A callback that overruns many periods is followed by one call, not by a burst
// that makes up for the periods it missed.
TEST(HighPerfTimerTest, MissedPeriodsAreNotReplayed) {
  std::atomic<int> calls{0};
  const auto start = std::chrono::steady_clock::now();
  auto timer = std::make_unique<TMultimediaTimer>(1, [&] {
    if (calls++ == 0) std::this_thread::sleep_for(100ms);
  });
  // A busy machine may start the timer's thread late: wait for the call after the
  // overrun, then let a few periods more pass.
  for (int wait = 0; wait < 5000 && calls.load() < 2; ++wait)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  timer.reset();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Replayed periods would bring the count close to the elapsed milliseconds.
  EXPECT_LE(calls.load(), 1 + (elapsed - 100ms).count() + 5);
  EXPECT_GE(calls.load(), 2);
}

// A tick that waited (for the table's lock, say) must not cost the buckets the periods it
// overran: the shaping timer's ticks still stand for every period that has passed, or
// every limit would let through less than it says.
TEST(HighPerfTimerTest, TicksOnceForEveryPeriodThatPassedThoughATickRanLate) {
  std::atomic<int> ticks{0};
  const auto start = std::chrono::steady_clock::now();
  auto timer = std::make_unique<THighPerfTimer>([&](THighPerfTimer& Sender) {
    const bool first = ticks == 0;
    ticks += static_cast<int>(Sender.Periods());
    if (first) std::this_thread::sleep_for(100ms);
  });
  std::this_thread::sleep_for(300ms);
  timer.reset();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Without the periods the first tick overran, about 200.
  EXPECT_GE(ticks.load(), elapsed.count() - 30);
  EXPECT_LE(ticks.load(), elapsed.count() + 1);
}

TEST(HighPerfTimerTest, MultimediaTimeFollowsTheMonotonicClock) {
  const uint32_t before = MultimediaTime();
  std::this_thread::sleep_for(20ms);
  const uint32_t waited = MultimediaTime() - before; // unsigned, like every user
  EXPECT_GE(waited, 20u);
  EXPECT_LT(waited, 5000u);
}
