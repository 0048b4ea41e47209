#include "Core.Http.KeyDerivations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Derivations that hold their thread until released, and what became of them.
class KeyDerivationQueueTest : public ::testing::Test {
protected:
  void TearDown() override {
    Release();
    FQueue.Stop();
  }

  // A derivation that counts its run (holding its thread until Release) and its end
  // (when what it holds is destroyed).
  TKeyDerivationQueue::TDerivation Derivation(bool Wanted = true) {
    auto ended = std::shared_ptr<void>(nullptr, [this](void*) { ++FEnded; });
    return {.Wanted = [Wanted] { return Wanted; },
            .Run =
                [this, ended] {
                  std::unique_lock lock(FLock);
                  ++FRunning;
                  FMostAtOnce = std::max(FMostAtOnce, FRunning);
                  ++FRan;
                  FChanged.notify_all();
                  FChanged.wait(lock, [this] { return FReleased; });
                  --FRunning;
                }};
  }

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
  bool FReleased = false;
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
  EXPECT_EQ(FEnded.load(), 2) << "a refused derivation is dropped at once";
  Release();
  FQueue.Stop();
  EXPECT_EQ(FMostAtOnce, Threads);
  EXPECT_EQ(FEnded.load(), 2 + Threads + Capacity) << "each one let in ran or was dropped";
}

TEST_F(KeyDerivationQueueTest, AnUnwantedDerivationIsDroppedUnrun) {
  Release();
  FQueue.Start();
  ASSERT_TRUE(FQueue.TryAdd(Derivation(false)));
  ASSERT_TRUE(FQueue.TryAdd(Derivation()));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (FEnded < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(FEnded.load(), 2);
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
  std::thread stopping([this] { FQueue.Stop(); });
  // Stopped once it takes nothing more (the queue has room for a few).
  int waiting = Waiting;
  while (FQueue.TryAdd(Derivation())) {
    ++waiting;
    std::this_thread::sleep_for(20ms);
  }
  Release();
  stopping.join();
  EXPECT_EQ(FRan, Threads);
  EXPECT_EQ(FEnded.load(), Threads + waiting + 1);
}

} // namespace
