#include "Common.Types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A body that records what its object looked like when it started, then waits on
// the shutdown event with a long time-out.
class TRecordingThread : public TWaitableThread {
public:
  TRecordingThread() {
    std::this_thread::sleep_for(20ms); // more construction after the base is done
    FReady = true;
  }
  ~TRecordingThread() override { Stop(); }

  std::atomic<bool> SawReady{false};
  std::atomic<bool> Woken{false};

protected:
  void Execute() override {
    SawReady = FReady;
    Woken = FShutdown.Wait(60s);
  }

private:
  bool FReady = false;
};

TEST(TypesTest, ThreadBodyStartsOnlyAfterTheObjectIsComplete) {
  TRecordingThread thread;
  thread.Start();
  thread.Stop();
  EXPECT_TRUE(thread.SawReady);
}

TEST(TypesTest, StopWakesABodyWaitingOnShutdownPromptly) {
  TRecordingThread thread;
  thread.Start();
  std::this_thread::sleep_for(10ms);
  const auto started = std::chrono::steady_clock::now();
  thread.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(thread.Woken);
  EXPECT_TRUE(thread.Terminated());
}

// A body that says it runs, then waits on the shutdown event alone; its class has no
// destructor of its own.
class TUnstoppedThread : public TWaitableThread {
public:
  std::atomic<bool> Running = false;

protected:
  void Execute() override {
    Running = true;
    Running.notify_all();
    FShutdown.Wait(60s);
  }
};

TEST(TypesTest, DestroyingARunningThreadWhoseOwnerNeverStoppedItEndsPromptly) {
  // In a child process that the alarm ends after 10 s, so that a hang fails the test
  // instead of stopping the run.
  EXPECT_EXIT(
      {
        alarm(10);
        {
          TUnstoppedThread thread;
          thread.Start();
          // Destroyed once its body runs, not merely after a while: the body's start (which
          // read the object's virtual table) also comes before the destructors rewrite it.
          thread.Running.wait(false);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

class TThrowingThread : public TWaitableThread {
public:
  ~TThrowingThread() override { Stop(); }

protected:
  void Execute() override { throw Exception("boom"); }
};

TEST(TypesTest, AnExceptionThatEndsTheBodyIsKept) {
  TThrowingThread thread;
  thread.Start();
  thread.WaitFor();
  ASSERT_TRUE(thread.FatalException());
  EXPECT_THROW(std::rethrow_exception(thread.FatalException()), Exception);
}

TEST(TypesTest, NestedLocksCountAndRelease) {
  TLockableObjectQueue<int> queue;
  queue.Lock();
  queue.Lock();
  EXPECT_EQ(queue.LockCount(), 2);
  queue.Unlock();
  queue.Unlock();
  EXPECT_EQ(queue.LockCount(), 0);
  {
    TLockGuard guard(queue);
    queue.Enqueue(std::make_unique<int>(1));
  }
  EXPECT_EQ(queue.LockCount(), 0);
}

TEST(TypesTest, GuardUnlocksWhenAnExceptionPasses) {
  TLockableObjectList<int> list;
  try {
    TLockGuard guard(list);
    throw Exception("fails inside");
  } catch (const Exception&) {
  }
  EXPECT_EQ(list.LockCount(), 0);
}

TEST(TypesTest, LockExcludesOtherThreads) {
  TLockableDictionary<int, int> dictionary;
  constexpr int PerThread = 20000;
  auto add = [&](int first) {
    for (int i = 0; i < PerThread; ++i) {
      TLockGuard guard(dictionary);
      dictionary.Add(first + i, i);
    }
  };
  std::thread a(add, 0), b(add, PerThread);
  a.join();
  b.join();
  EXPECT_EQ(dictionary.Count(), 2u * PerThread);
}

template <typename TContainer> void DestroyLocked() {
  auto container = std::make_unique<TContainer>();
  container->Lock();
  container.reset();
}

TEST(TypesTestDeathTest, DestroyingALockedContainerIsAnAssertionFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DestroyLocked<TLockableObjectQueue<int>>(), "Assertion failure \\(Common.Types, line 271\\)");
  EXPECT_DEATH(DestroyLocked<TLockableObjectList<int>>(), "Assertion failure \\(Common.Types, line 244\\)");
  EXPECT_DEATH((DestroyLocked<TLockableDictionary<int, int>>()), "Assertion failure \\(Common.Types, line 298\\)");
}

TEST(TypesTest, QueueOwnsItsObjectsAndHandsOutExtractedOnes) {
  auto counter = std::make_shared<int>(0);
  struct TCounted {
    explicit TCounted(std::shared_ptr<int> Counter) : FCounter(std::move(Counter)) {}
    ~TCounted() { ++*FCounter; }
    std::shared_ptr<int> FCounter;
  };
  auto extracted = [&] {
    TLockableObjectQueue<TCounted> queue;
    queue.Enqueue(std::make_unique<TCounted>(counter));
    queue.Enqueue(std::make_unique<TCounted>(counter));
    queue.Enqueue(std::make_unique<TCounted>(counter));
    auto first = queue.Extract();
    queue.EnqueueFront(queue.Extract());
    EXPECT_EQ(queue.Count(), 2u);
    return first;
  }();
  EXPECT_EQ(*counter, 2); // the two left in the queue were freed with it
  extracted.reset();
  EXPECT_EQ(*counter, 3);
}

TEST(TypesTest, DictionaryRefusesDuplicateKeys) {
  TLockableDictionary<std::string, int> dictionary;
  dictionary.Add("a", 1);
  EXPECT_THROW(dictionary.Add("a", 2), Exception);
  dictionary.AddOrSetValue("a", 3);
  ASSERT_NE(dictionary.Find("a"), nullptr);
  EXPECT_EQ(*dictionary.Find("a"), 3);
}

TEST(TypesTest, VersionStringShowsTheBuildOnlyWhenNotZero) {
  EXPECT_EQ(FormatVersionString({1, 1, 2, 0}), "1.1.2");
  EXPECT_EQ(FormatVersionString({1, 1, 2, 7}), "1.1.2 build 7");
  EXPECT_EQ(FormatVersionString({}), "0.0.0");
  EXPECT_EQ(FormatVersionString({65535, 0, 10, 65535}), "65535.0.10 build 65535");
  EXPECT_EQ(GetVersionString(), "1.1.2");
}

TEST(TypesTest, NaturalOrderComparesNumbersByValueAndLettersWithoutCase) {
  const struct {
    const char* Left;
    const char* Right;
    int Sign;
  } cases[] = {
      {"file2", "file10", -1},
      {"file10", "file2", 1},
      {"Chrome", "chrome", 0},
      {"a", "B", -1},
      {"x9y", "x10y", -1},
      {"abc", "abcd", -1},
      {"", "", 0},
      {"", "a", -1},
      {"v1.10", "v1.9", 1},
      {"007", "7", 0},
      {"item 3b", "item 3a", 1},
      {"n99999999999999999999999", "n100000000000000000000000", -1},
      // Letters of every script, not only A to Z.
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 0},                                               // Été, éTÉ
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1", 0}, // ΣΟΦΙΑ, σοφια
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xBF\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",
       0},                                       // Привет, пРИВЕТ
      {"\xC3\x84rger 2", "\xC3\xA4rger 10", -1}, // Ärger 2, ärger 10
      {"\xC3\xA9", "\xC3\xA8", 1},               // é after è
      // Bytes that are not UTF-8 compare as themselves.
      {"a\xFF", "a\xFE", 1},
      {"a\xFF", "a\xFF", 0},
  };
  for (const auto& c : cases) {
    const int result = CompareNatural(c.Left, c.Right);
    EXPECT_EQ((result > 0) - (result < 0), c.Sign) << c.Left << " vs " << c.Right;
  }
}

} // namespace
