/*
 * These tests check TKeyDerivationQueue through derivations whose Run blocks on one condition
 * variable until Release, counting how many run at once, how many ran, the order of runs and the
 * names pushed out. A derivation's end is counted by the deleter of a shared_ptr its Run holds, so
 * FEnded rises whenever the queue destroys a derivation that ran, was refused, was dropped unrun
 * or was pushed out. The tests occupy all Threads workers first, then fill the Capacity places,
 * and check refusal, priority by lower Standing with eviction, unwanted derivations and Stop.
 * TearDown releases before stopping so blocked runs can return.
 */
#include "Core.Http.KeyDerivations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Derivations that hold their thread until released, and what became of them.
class KeyDerivationQueueTest : public ::testing::Test {
protected:
  void TearDown() override {
    // Release comes first: running derivations wait for FReleased, and Stop lets running ones
    // finish, so stopping first would hang.
    Release();
    FQueue.Stop();
  }

  // A derivation that counts its run (holding its thread until Release) and its end
  // (when what it holds is destroyed), and keeps Name in the order of runs, or among
  // those pushed out of the queue.
  TKeyDerivationQueue::TDerivation Derivation(bool Wanted = true, unsigned Standing = 0, std::string Name = {}) {
    // A null shared_ptr with a deleter still calls the deleter when its last owner goes. Its only
    // copy lives in the Run lambda, so FEnded counts when the queue destroys a derivation's Run,
    // whether or not it ran.
    auto ended = std::shared_ptr<void>(nullptr, [this](void*) { ++FEnded; });
    return {.Wanted = [Wanted] { return Wanted; },
            .Run =
                [this, ended, Name] {
                  std::unique_lock lock(FLock);
                  ++FRunning;
                  FMostAtOnce = std::max(FMostAtOnce, FRunning);
                  ++FRan;
                  FRunOrder.push_back(Name);
                  // Wakes WaitUntilRunning, which waits on the same condition variable.
                  FChanged.notify_all();
                  // The wait releases FLock, so other runs and Release can take it while this one
                  // is held.
                  FChanged.wait(lock, [this] { return FReleased; });
                  --FRunning;
                },
            .Standing = Standing,
            .PushedOut =
                [this, Name] {
                  std::lock_guard guard(FLock);
                  FPushedOut.push_back(Name);
                }};
  }

  // Gives up after five seconds and then returns false, so a worker that never starts fails the
  // test instead of hanging it.
  bool WaitUntilRunning(int Count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, 5s, [&] { return FRunning >= Count; });
  }
  void Release() {
    std::lock_guard guard(FLock);
    FReleased = true;
    FChanged.notify_all();
  }

  TKeyDerivationQueue FQueue;
  std::mutex FLock;
  std::condition_variable FChanged;
  int FRunning = 0, FMostAtOnce = 0, FRan = 0;
  std::vector<std::string> FRunOrder, FPushedOut;
  bool FReleased = false;
  // Atomic because the deleters that increment it run on worker and caller threads without holding
  // FLock.
  std::atomic<int> FEnded{0};
};

TEST_F(KeyDerivationQueueTest, RunsAFewAtOnceKeepsABoundedQueueAndRefusesTheRest) {
  constexpr int Threads = TKeyDerivationQueue::Threads, Capacity = TKeyDerivationQueue::Capacity;
  EXPECT_FALSE(FQueue.TryAdd(Derivation())) << "before Start";
  FQueue.Start();
  for (int i = 0; i < Threads; ++i)
    ASSERT_TRUE(FQueue.TryAdd(Derivation()));
  ASSERT_TRUE(WaitUntilRunning(Threads));
  for (int i = 0; i < Capacity; ++i)
    EXPECT_TRUE(FQueue.TryAdd(Derivation())) << i;
  EXPECT_FALSE(FQueue.TryAdd(Derivation())) << "beyond the queue's room";
  // The two refused derivations, the one added before Start and the one added beyond Capacity, are
  // destroyed right away; none of the admitted ones has ended yet.
  EXPECT_EQ(FEnded.load(), 2) << "a refused derivation is dropped at once";
  Release();
  FQueue.Stop();
  EXPECT_EQ(FMostAtOnce, Threads);
  EXPECT_EQ(FEnded.load(), 2 + Threads + Capacity) << "each one let in ran or was dropped";
}

TEST_F(KeyDerivationQueueTest, ALowerStandingGoesFirstAndTakesThePlaceOfTheLastOfTheHighest) {
  constexpr int Threads = TKeyDerivationQueue::Threads, Capacity = TKeyDerivationQueue::Capacity;
  FQueue.Start();
  for (int i = 0; i < Threads; ++i)
    ASSERT_TRUE(FQueue.TryAdd(Derivation(true, 0, "running")));
  ASSERT_TRUE(WaitUntilRunning(Threads));
  // The queue fills with guessers of standing 1 and 2, as they come.
  for (int i = 0; i < Capacity; ++i)
    ASSERT_TRUE(FQueue.TryAdd(Derivation(true, 1 + i % 2, "guess " + std::to_string(i))));
  // The guesses have standings 1, 2, 1, 2 and so on by index, and the queue is full. A new
  // standing 2 is refused because no queued standing is higher than its own.
  EXPECT_FALSE(FQueue.TryAdd(Derivation(true, 2, "another guess"))) << "no place for a standing already there";
  // A login of an address that is not guessing goes first; the last of the highest gave way.
  EXPECT_TRUE(FQueue.TryAdd(Derivation(true, 0, "right")));
  EXPECT_TRUE(FQueue.TryAdd(Derivation(true, 1, "second")));
  EXPECT_FALSE(FQueue.TryAdd(Derivation(true, 2, "third")));
  Release();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Threads running, Capacity guesses and four more derivations must all end. The loop polls for
  // up to five seconds, because refused and evicted ones end at once while the others end only
  // when a worker finishes with them.
  while (FEnded < Threads + Capacity + 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  FQueue.Stop();
  EXPECT_EQ(FPushedOut, (std::vector<std::string>{"guess " + std::to_string(Capacity - 1), "guess 5"}));
  ASSERT_GE(FRunOrder.size(), static_cast<size_t>(Threads + 1));
  // "right" is the first to run once the initial runs are released: the lowest standing is taken
  // ahead of earlier entries.
  EXPECT_EQ(FRunOrder[Threads], "right");
}

TEST_F(KeyDerivationQueueTest, AnUnwantedDerivationIsDroppedUnrun) {
  // Released before anything runs, so the wanted derivation returns at once.
  Release();
  FQueue.Start();
  ASSERT_TRUE(FQueue.TryAdd(Derivation(false)));
  ASSERT_TRUE(FQueue.TryAdd(Derivation()));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (FEnded < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(FEnded.load(), 2);
  // Only the wanted one ran, yet both ended: the unwanted one was destroyed without running.
  EXPECT_EQ(FRan, 1);
}

TEST_F(KeyDerivationQueueTest, StopDropsTheWaitingOnesAndLetsTheRunningOnesFinish) {
  constexpr int Threads = TKeyDerivationQueue::Threads, Waiting = 3;
  FQueue.Start();
  for (int i = 0; i < Threads; ++i)
    ASSERT_TRUE(FQueue.TryAdd(Derivation()));
  ASSERT_TRUE(WaitUntilRunning(Threads));
  for (int i = 0; i < Waiting; ++i)
    ASSERT_TRUE(FQueue.TryAdd(Derivation()));
  // Stop runs on its own thread, because it waits for the running derivations, which stay held
  // until Release below.
  std::thread stopping([this] { FQueue.Stop(); });
  // Stopped once it takes nothing more (the queue has room for a few).
  int waiting = Waiting;
  // Adding keeps succeeding until Stop takes effect. The first refused derivation ends that loop
  // and is counted as the +1 in the final total.
  while (FQueue.TryAdd(Derivation())) {
    ++waiting;
    std::this_thread::sleep_for(20ms);
  }
  Release();
  stopping.join();
  // Only the derivations that were already running ran; every waiting one was dropped by Stop.
  EXPECT_EQ(FRan, Threads);
  EXPECT_EQ(FEnded.load(), Threads + waiting + 1);
}

} // namespace
