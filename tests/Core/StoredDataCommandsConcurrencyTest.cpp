// The report, settings and automatic-block commands take the settings, table and
// database locks in the service's order; run together with the scheduler's work on
// the table and the usage writer, none of them may wait on another for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommandServerHarness.h"
#include "Common.Catalogue.h"
#include "Core.UsageQueue.h"

namespace {

using namespace std::chrono_literals;
using qvtest::TReply;

TEST(StoredDataCommandsConcurrencyTest, CommandsRunAlongsideTheSchedulersWorkWithoutDeadlock) {
  qvtest::TCommandServerHarness harness;
  harness.SetToday(DateOf(Now()));
  TUsageQueue queue(harness.Database());
  TPublishedComponent<TUsageQueue> publishedQueue(GUsageQueue, queue);
  TProcessDictionary& table = harness.Table();

  std::atomic<bool> stop{false};
  std::mutex failureMutex;
  std::vector<std::string> failures;
  const auto expectSuccess = [&](const TReply& Reply) {
    if (Reply.Status) return;
    std::lock_guard guard(failureMutex);
    failures.push_back(Reply.Message);
  };
  const auto withEntry = [](const std::string& Entry) {
    return [Entry](TCommandWriter& Writer) { Writer.WriteString(NodeFilename, Entry); };
  };
  const std::vector<std::function<void(int)>> workers = {
      // The console's automatic-block window, and a second console showing the list.
      [&](int) {
        expectSuccess(harness.Send(XmlAddAutoBlock, withEntry("/opt/c/*")));
        expectSuccess(harness.Send(XmlDelAutoBlock, withEntry("/opt/c/*")));
      },
      [&](int) { expectSuccess(harness.Send(XmlGetAutoBlock)); },
      // The usage report window, now and then clearing the history.
      [&](int Round) {
        expectSuccess(
            harness.Send(XmlGetProcessUsage, [](TCommandWriter& W) { W.WriteCardinal(NodeType, utAllTime); }));
        expectSuccess(
            harness.Send(XmlGetUsageByDate, [](TCommandWriter& W) { W.WriteCardinal(NodeType, utCurrentMonth); }));
        if (Round % 10 == 9) expectSuccess(harness.Send(XmlResetUsage));
      },
      // The settings dialog, flipping the address filter.
      [&](int Round) {
        expectSuccess(harness.Send(XmlSetSettings, [Round](TCommandWriter& W) {
          W.WriteBool(NodeFiltered, Round % 2 == 0);
          W.WriteCardinal(NodeMStarts, 1);
        }));
      },
      // The scheduler: programs come and go (each new one blocked while the entry is
      // listed), count traffic, and their usage is written.
      [&](int Round) {
        qvtest::FakeProcess program;
        program.ImagePath = "/opt/c/p" + std::to_string(Round);
        harness.Processes().Start(static_cast<uint32_t>(1000 + Round % 40), program);
        table.DeleteZombies();
        table.GetRunningProcesses();
        {
          TLockGuard guard(table);
          for (int32_t i = 0; i < table.Count(); ++i)
            table.Item(i).AddRecv(100);
        }
        table.QueueUsage();
        queue.DequeueDatabase();
      },
  };

  std::vector<std::future<int>> running;
  for (const auto& work : workers)
    running.push_back(std::async(std::launch::async, [&stop, &work] {
      int rounds = 0;
      while (!stop)
        work(rounds++);
      return rounds;
    }));
  std::this_thread::sleep_for(2s);
  stop = true;
  // A deadlock leaves threads that can never be joined (nor the server stopped), so
  // it ends the test program with a message instead of hanging it.
  const auto giveUp = [](const std::string& Why) {
    std::fprintf(stderr, "%s: the locks deadlocked\n", Why.c_str());
    std::abort();
  };
  for (auto& worker : running) {
    if (worker.wait_for(60s) != std::future_status::ready) giveUp("a worker still waits a minute after the stop");
    try {
      EXPECT_GT(worker.get(), 0);
    } catch (const std::exception& error) {
      giveUp(error.what());
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
}

} // namespace
