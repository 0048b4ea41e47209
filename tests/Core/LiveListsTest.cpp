#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common.Types.h"
#include "Core.LiveLists.h"
#include "Core.ProcessTable.h"
#include "Support/FakeHighPerfTimer.h"

namespace {

// A table of Count processes 10, 20, 30, ... (period 1000: every tick closes a second)
// whose receive counters each took 100 bytes in the first second they counted.
struct TSlicedTable : TFakeTimedTable {
  explicit TSlicedTable(uint32_t Count) : TFakeTimedTable(1000) {
    {
      TLockGuard guard(*Table);
      for (uint32_t i = 1; i <= Count; ++i)
        Table->Add(i * 10, std::make_unique<TProcessItem>());
    }
    Timer->Fire(); // the baselines
    {
      TLockGuard guard(*Table);
      for (int32_t i = 0; i < Table->Count(); ++i)
        Table->Item(i).AddRecv(100);
    }
    Timer->Fire();
  }
};

// Where the 100 bytes lie in a process's two-hour history (how many seconds ago they came).
int AgeOfTheBytes(const TProcessItem& Process) {
  const TFlowInfo& large = Process.RecvFlow().LargeFlow();
  for (int i = 0; i < large.GetSize(); ++i)
    if (large.GetItem(i) != 0) return i;
  return -1;
}

// The connection list is copied under the table lock: a call without the held guard does
// not compile.
template <typename TTable> constexpr bool CopiesConnectionsWithoutLock = requires(TTable& Table) {
  CopyConnectionList(Table, 1u);
};
static_assert(!CopiesConnectionsWithoutLock<TProcessDictionary>);

} // namespace

// The guard of another table holds the wrong lock: the copy is refused, not made unlocked.
TEST(LiveListsTest, ConnectionListNeedsTheGuardOfItsOwnTable) {
  TSlicedTable fixture(1), other(0);
  {
    TLockGuard guard(*other.Table);
    EXPECT_THROW(CopyConnectionList(guard, *fixture.Table, 10), EAssertionFailed);
  }
  TLockGuard guard(*fixture.Table);
  fixture.Table->GetItem(10)->Connections().Add(7, std::make_unique<TConnectionItem>());
  EXPECT_EQ(CopyConnectionList(guard, *fixture.Table, 10).size(), 1u);
}

TEST(LiveListsTest, SlicedWalkVisitsEveryProcessOnceInOrderWhateverTheSlice) {
  TSlicedTable fixture(10);
  for (const int32_t slice : {0, 1, 3, 10, 64, std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(slice);
    std::vector<uint32_t> visited;
    VisitProcessesInSlices(
        *fixture.Table, slice, [&] { visited.clear(); },
        [&](uint32_t ProcessId, const TProcessItem&) { visited.push_back(ProcessId); });
    EXPECT_EQ(visited, (std::vector<uint32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  }
  TSlicedTable empty(0);
  int visits = 0;
  VisitProcessesInSlices(
      *empty.Table, 1, [] {}, [&](uint32_t, const TProcessItem&) { ++visits; });
  EXPECT_EQ(visits, 0);
}

// While seconds close as fast as the ticker can close them, every walk must still read
// all histories as of one second: a slice a second behind the others would show the
// same bytes one second younger.
TEST(LiveListsTest, SlicedWalkReadsEveryHistoryAsOfOneSecondWhileSecondsClose) {
  TSlicedTable fixture(200);
  std::atomic<bool> walking{true};
  std::thread ticker([&] {
    while (walking) {
      fixture.Timer->Fire();
      std::this_thread::yield();
    }
  });
  int walksWithTwoAges = 0;
  for (int walk = 0; walk < 200; ++walk) {
    std::vector<int> ages;
    VisitProcessesInSlices(
        *fixture.Table, 1, [&] { ages.clear(); },
        [&](uint32_t, const TProcessItem& Process) { ages.push_back(AgeOfTheBytes(Process)); });
    ASSERT_EQ(ages.size(), 200u);
    if (std::count(ages.begin(), ages.end(), ages.front()) != 200) ++walksWithTwoAges;
  }
  walking = false;
  ticker.join();
  EXPECT_EQ(walksWithTwoAges, 0);
  TLockGuard guard(*fixture.Table);
  EXPECT_GT(fixture.Table->SecondsClosed(guard), 2u) << "no second closed while the walks ran";
}
