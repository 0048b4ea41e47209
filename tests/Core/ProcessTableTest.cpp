#include "Core.ProcessTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.UsageQueue.h"
#include "QVDriver/Support/PacketBuilder.h"
#include "RawDatabaseFile.h"
#include "Support/FakeHighPerfTimer.h"
#include "Support/FakeProcessInfo.h"
#include "Support/FullDiskVfs.h"
#include "Support/TempFolder.h"
#include "UsageDatabase.h"

namespace {

using namespace std::chrono_literals;
using qvtest::FakeProcess;
using TUsage = std::tuple<uint64_t, uint64_t, uint64_t>; // row, received, sent

// A table over a real database file and processes the test sets up, with the usage
// queue published as the engine does.
class ProcessTableTest : public ::testing::Test, protected TUsageDatabase {
protected:
  qvtest::FakeProcessInfo Processes;
  std::unique_ptr<TProcessDictionary> Table = MakeTable();

  std::unique_ptr<TProcessDictionary> MakeTable() {
    return std::make_unique<TProcessDictionary>(Database, Processes, NoEndpointNaming,
                                                [](THighPerfTimer::TNotifyEvent OnTimer) {
                                                  return std::make_unique<TFakeHighPerfTimer>(std::move(OnTimer), 1);
                                                });
  }

  void Scan() {
    Table->DeleteZombies();
    Table->GetRunningProcesses();
  }

  TProcessItem* Find(uint32_t ProcessId) {
    TLockGuard guard(*Table);
    return Table->GetItem(ProcessId);
  }

  std::vector<uint32_t> ProcessIds() {
    TLockGuard guard(*Table);
    return {Table->Keys().begin(), Table->Keys().begin() + Table->Count()};
  }

  // The usage deltas queued so far, taken out of the queue.
  std::vector<TUsage> TakeUsage() {
    std::vector<TUsage> taken;
    TLockGuard guard(Usage);
    while (auto store = Usage.Extract())
      taken.emplace_back(store->RowId(), store->RecvBytes(), store->SendBytes());
    return taken;
  }

  std::string Sql(const std::string& Statement) { return qvtest::TRawFile(FileName).Value(Statement); }

  // Adds a connection under Key to the process, with its flow-hash entry, as the flow thread does.
  void Connect(uint32_t ProcessId, uint64_t Key) {
    TLockGuard guard(*Table);
    Table->GetItem(ProcessId)->Connections().Add(Key, std::make_unique<TConnectionItem>(Table->EndpointNaming()));
    Table->FlowHash(guard).Add(Key, ProcessId);
  }
};

// What the table lock guards is reached only with the held guard: a call without it
// does not compile.
template <typename TTable>
constexpr bool ReachableWithoutLock = (requires { std::declval<TTable&>().FlowHash(); }) ||
                                      (requires { std::declval<TTable&>().PassQueue(); }) ||
                                      (requires { std::declval<TTable&>().PendingFlows(); }) ||
                                      (requires { std::declval<TTable&>().AutoBlock(); }) ||
                                      (requires { std::declval<TTable&>().ComputerFlow(); }) ||
                                      (requires { std::declval<TTable&>().SecondsClosed(); }) ||
                                      (requires { std::declval<TTable&>().PriorityContest(); }) ||
                                      (requires { std::declval<TTable&>().AddProcess(nullptr); }) ||
                                      (requires { std::declval<TTable&>().FindLiveProcess(1u); }) ||
                                      (requires { std::declval<TTable&>().RemoveProcess(1u); });
template <typename TTable>
constexpr bool ReachableWithLock = requires(TTable& Table, const TLockGuard<TTable>& Held,
                                            std::unique_ptr<TProcessItem> Item) {
  Table.FlowHash(Held);
  Table.PassQueue(Held);
  Table.PendingFlows(Held);
  Table.AutoBlock(Held);
  Table.ComputerFlow(Held);
  Table.SecondsClosed(Held);
  Table.PriorityContest(Held);
  Table.AddProcess(Held, std::move(Item));
  Table.FindLiveProcess(Held, 1u);
  Table.RemoveProcess(Held, 1u);
};
static_assert(!ReachableWithoutLock<TProcessDictionary>);
static_assert(ReachableWithLock<TProcessDictionary>);

// The guard of another table holds the wrong lock: Debug builds refuse it.
TEST_F(ProcessTableTest, AGuardOfAnotherTableReachesNothing) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in Debug builds only";
#else
  const std::unique_ptr<TProcessDictionary> other = MakeTable();
  TLockGuard guard(*other);
  const std::function<void(const TLockGuard<TProcessDictionary>&)> accessors[] = {
      [&](const auto& Held) { Table->FlowHash(Held); },
      [&](const auto& Held) { Table->PassQueue(Held); },
      [&](const auto& Held) { Table->PendingFlows(Held); },
      [&](const auto& Held) { Table->AutoBlock(Held); },
      [&](const auto& Held) { Table->ComputerFlow(Held); },
      [&](const auto& Held) { Table->SecondsClosed(Held); },
      [&](const auto& Held) { Table->PriorityContest(Held); },
      [&](const auto& Held) { Table->AddProcess(Held, std::make_unique<TProcessItem>()); },
      [&](const auto& Held) { Table->FindLiveProcess(Held, 1); },
      [&](const auto& Held) { Table->RemoveProcess(Held, 1); },
  };
  for (size_t i = 0; i < std::size(accessors); ++i)
    EXPECT_THROW(accessors[i](guard), EAssertionFailed) << "accessor " << i;
#endif
}

TEST_F(ProcessTableTest, ScanAddsRunningProcessesButNever0Nor4) {
  for (const uint32_t id : {0u, 4u, 7u, 1234u})
    Processes.Start(id, {"/usr/bin/program" + std::to_string(id)});
  Scan();
  EXPECT_EQ(ProcessIds(), (std::vector<uint32_t>{7, 1234}));
  EXPECT_EQ(Processes.FactReads(0) + Processes.FactReads(4), 0);
  // A second scan adds nothing and reads no facts again.
  Scan();
  EXPECT_EQ(ProcessIds(), (std::vector<uint32_t>{7, 1234}));
  EXPECT_EQ(Processes.FactReads(7), 1);
}

TEST_F(ProcessTableTest, NewProcessGetsItsFactsAndANewRow) {
  Processes.Start(10, {"/usr/sbin/daemon", "The Daemon", true, true});
  Scan();
  const TProcessItem& process = *Find(10);
  EXPECT_EQ(process.FileName(), "/usr/sbin/daemon");
  EXPECT_EQ(process.Description(), "The Daemon");
  EXPECT_TRUE(process.IsService());
  EXPECT_TRUE(process.IsCritical());
  EXPECT_FALSE(process.Loaded());
  EXPECT_NE(process.RowId(), 0u);
  EXPECT_EQ(Sql("SELECT FILE_NAME || '|' || FILE_DESC || '|' || FLAGS || '|' || CTRL_TYPE FROM PROCESS WHERE ID = " +
                std::to_string(process.RowId())),
            "/usr/sbin/daemon|The Daemon|1|0");
}

// A kernel thread (or a program whose path cannot be read) is shown by the kernel's name
// for it, and stays without facts or row.
TEST_F(ProcessTableTest, ProcessWhoseExecutableCannotBeReadGetsNoRowAndItsUsageRowZero) {
  Processes.Start(20, {"", "", true, true, true, "kworker/0:1"});
  Processes.Start(21, {"/usr/bin/gone", "", false, false, false, "gone"}); // gone before it could be opened
  Scan();
  Scan();
  for (const auto& [id, description] : {std::pair{20u, "[kworker/0:1]"}, std::pair{21u, ""}}) {
    TProcessItem& process = *Find(id);
    EXPECT_TRUE(process.FileName().empty());
    EXPECT_EQ(process.Description(), description);
    EXPECT_EQ(process.RowId(), 0u);
    EXPECT_FALSE(process.Loaded());
    EXPECT_FALSE(process.IsService());
    EXPECT_FALSE(process.IsCritical());
    EXPECT_EQ(Processes.FactReads(id), 1) << "the second scan made no new item";
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM PROCESS"), "0");
  Find(20)->AddRecv(100);
  Table->QueueUsage();
  EXPECT_EQ(TakeUsage(), (std::vector<TUsage>{{0, 100, 0}}));
}

TEST_F(ProcessTableTest, StoredControlsComeBackForTheSameExecutable) {
  Processes.Start(30, {"/opt/app/bin/app"});
  Scan();
  {
    TLockGuard guard(*Table);
    TProcessItem& process = *Table->GetItem(30);
    process.SetPinned(true);
    process.SetSkipped(true);
    process.SetPriority(prLow);
    process.ShapingParams().SetCtrlType(ctLimited);
    process.ShapingParams().SetRecvLimit(11);
    process.ShapingParams().SetSendLimit(22);
    process.ShapingParams().SetRecvDelay(33);
    process.ShapingParams().SetSendDelay(44);
    process.UpdateProcessParams();
  }
  // Another run of the service meets the executable again.
  Table.reset();
  Table = MakeTable();
  Processes.Start(31, {"/opt/app/bin/app"});
  Scan();
  const TProcessItem& again = *Find(31);
  EXPECT_TRUE(again.Loaded());
  EXPECT_TRUE(again.Pinned());
  EXPECT_TRUE(again.Skipped());
  EXPECT_EQ(again.Priority(), prLow);
  EXPECT_EQ(again.ShapingParams().CtrlType(), ctLimited);
  EXPECT_EQ(again.ShapingParams().RecvLimit(), 11);
  EXPECT_EQ(again.ShapingParams().SendLimit(), 22);
  EXPECT_EQ(again.ShapingParams().RecvDelay(), 33);
  EXPECT_EQ(again.ShapingParams().SendDelay(), 44);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM PROCESS"), "1");
}

TEST_F(ProcessTableTest, ComputerWideControlSurvivesARestart) {
  EXPECT_EQ(Table->ShapingParams().CtrlType(), ctRegular); // no DEVICE row yet
  TShapingParams& device = Table->ShapingParams();
  device.SetCtrlType(ctDelayed);
  device.SetRecvLimit(1);
  device.SetSendLimit(2);
  device.SetRecvDelay(300);
  device.SetSendDelay(400);
  Table->UpdateShapingParams();
  Table->UpdateShapingParams(); // replaces the row, never adds another
  Table.reset();
  Table = MakeTable();
  const TShapingParams& loaded = Table->ShapingParams();
  EXPECT_EQ(loaded.CtrlType(), ctDelayed);
  EXPECT_EQ(loaded.RecvLimit(), 1);
  EXPECT_EQ(loaded.SendLimit(), 2);
  EXPECT_EQ(loaded.RecvDelay(), 300);
  EXPECT_EQ(loaded.SendDelay(), 400);
  EXPECT_EQ(Sql("SELECT COUNT(*) || ':' || MIN(ID) FROM DEVICE"), "1:0");
}

TEST_F(ProcessTableTest, UsageDeltasGoToTheQueueAtEverySnapshotAndOnRemoval) {
  Processes.Start(40, {"/usr/bin/fetch"});
  Scan();
  const uint64_t row = Find(40)->RowId();
  Find(40)->AddRecv(1000);
  Find(40)->AddSend(10);
  Table->QueueUsage();
  EXPECT_EQ(TakeUsage(), (std::vector<TUsage>{{row, 1000, 10}}));
  Table->QueueUsage(); // nothing new, nothing queued
  EXPECT_TRUE(TakeUsage().empty());
  Find(40)->AddSend(5);
  Processes.Reap(40);
  Scan();
  EXPECT_EQ(Find(40), nullptr);
  EXPECT_EQ(TakeUsage(), (std::vector<TUsage>{{row, 0, 5}}));
}

TEST_F(ProcessTableTest, ANewExecutableSeenOnAFullDiskIsCountedAndGetsItsRowWhenSpaceReturns) {
  {
    qvtest::FullDiskVfs::Scope full(qvtest::TDiskWrites::Full);
    Processes.Start(45, {"/usr/bin/newcomer"});
    EXPECT_NO_THROW(Scan());
    ASSERT_NE(Find(45), nullptr);
    EXPECT_EQ(Find(45)->RowId(), 0u);
    Find(45)->AddRecv(300);
    Table->QueueUsage(); // still no row: the bytes wait in the item
    EXPECT_TRUE(TakeUsage().empty());
  }
  Find(45)->AddSend(7);
  Table->QueueUsage();
  const uint64_t row = Find(45)->RowId();
  ASSERT_NE(row, 0u);
  EXPECT_EQ(Sql("SELECT FILE_NAME FROM PROCESS WHERE ID = " + std::to_string(row)), "/usr/bin/newcomer");
  EXPECT_EQ(TakeUsage(), (std::vector<TUsage>{{row, 300, 7}}));
}

TEST_F(ProcessTableTest, EndedProcessGoesWithItsConnectionsFlowKeysAndHeldPackets) {
  Processes.Start(50, {"/usr/bin/a"});
  Processes.Start(51, {"/usr/bin/b"});
  Scan();
  Connect(50, 0x1111);
  Connect(50, 0x3333);
  Connect(51, 0x2222);
  {
    TLockGuard guard(*Table);
    const uint8_t packet[20] = {0x45};
    Table->GetItem(50)->SendQueue().push_back(TDataBuffer::Create({}, packet, sizeof(packet), 0x1111, 0));
  }
  Processes.Reap(50);
  Table->DeleteZombies();
  TLockGuard guard(*Table);
  EXPECT_EQ(Table->GetItem(50), nullptr);
  EXPECT_EQ(Table->FlowHash(guard).Count(), 1);
  EXPECT_EQ(Table->FlowHash(guard).GetItem(0x2222), 51u);
  EXPECT_EQ(Table->GetItem(51)->Connections().Count(), 1);
}

// Every process counts, however many run: none is taken for ended because it lies
// past some cap of the listing.
TEST_F(ProcessTableTest, ManyThousandProcessesAreAllKept) {
  constexpr uint32_t Count = 5000;
  for (uint32_t id = 1; id <= Count; ++id)
    Processes.Start(id * 2 + 10, {""});
  Scan();
  Scan();
  EXPECT_EQ(ProcessIds().size(), Count);
}

// A scan lists the computer's processes once: the addition goes by the listing of the
// removal right before it, and that listing serves it only once.
TEST_F(ProcessTableTest, AScanListsTheProcessesOnce) {
  Processes.Start(80, {"/opt/a"});
  Scan();
  EXPECT_EQ(Processes.Enumerations(), 1);
  EXPECT_NE(Find(80), nullptr);
  Processes.Reap(80);
  Processes.Start(81, {"/opt/b"});
  Scan();
  EXPECT_EQ(Processes.Enumerations(), 2);
  EXPECT_EQ(Find(80), nullptr);
  EXPECT_NE(Find(81), nullptr);
  // Alone, the addition lists afresh.
  Processes.Start(82, {"/opt/c"});
  Table->GetRunningProcesses();
  EXPECT_EQ(Processes.Enumerations(), 3);
  EXPECT_NE(Find(82), nullptr);
}

TEST_F(ProcessTableTest, ProcessAddedWhileTheScanListsProcessesIsNotRemovedByIt) {
  Processes.AfterNextEnumeration([this] {
    // Starts after the listing was taken; the flow thread sees its first connection.
    Processes.Start(60, {"/usr/bin/late"});
    Table->EnsureProcess(60);
  });
  Table->DeleteZombies();
  ASSERT_NE(Find(60), nullptr);
  // The next scan sees it listed and keeps it too.
  Table->DeleteZombies();
  EXPECT_NE(Find(60), nullptr);
}

TEST_F(ProcessTableTest, ProcessThatExitedIsRemovedBeforeItsParentReapsIt) {
  Processes.Start(70, {"/usr/bin/child"});
  Scan();
  Processes.End(70); // still listed
  Scan();
  EXPECT_EQ(Find(70), nullptr) << "a process that exited is not re-added while it waits to be reaped";
}

// A blocked program's identifier passes to another program: neither the flow thread
// nor the scan lets the newcomer inherit the old item's controls or connections.
TEST_F(ProcessTableTest, ReusedProcessIdentifierGetsAFreshItem) {
  enum TPath { ByFlowThread, ByScan };
  for (const TPath path : {ByFlowThread, ByScan}) {
    SCOPED_TRACE(path == ByFlowThread ? "flow thread" : "scan");
    Processes.Start(80, {"/usr/bin/blocked"});
    Scan();
    {
      TLockGuard guard(*Table);
      Table->GetItem(80)->ShapingParams().SetCtrlType(ctBlocked);
      Table->GetItem(80)->AddRecv(7);
    }
    Connect(80, 0x80);
    Processes.Start(80, {"/usr/bin/stranger"}); // the old one ended, its identifier reused
    if (path == ByFlowThread)
      Table->EnsureProcess(80);
    else
      Scan();
    TLockGuard guard(*Table);
    const TProcessItem& process = *Table->GetItem(80);
    EXPECT_EQ(process.FileName(), "/usr/bin/stranger");
    EXPECT_EQ(process.ShapingParams().CtrlType(), ctRegular);
    EXPECT_EQ(process.Connections().Count(), 0);
    EXPECT_FALSE(Table->FlowHash(guard).ContainsKey(0x80));
    EXPECT_EQ(TakeUsage().size(), 1u) << "the old item's last usage";
    Table->Remove(80);
  }
}

TEST_F(ProcessTableTest, LiveProcessIsNeverReplaced) {
  Processes.Start(90, {"/usr/bin/live"});
  Table->EnsureProcess(90);
  TProcessItem* first = Find(90);
  Table->EnsureProcess(90);
  Scan();
  EXPECT_EQ(Find(90), first);
  // An item made meanwhile for the same live process is dropped for the one present.
  std::unique_ptr<TProcessItem> late = Table->CreateProcessItem(90);
  TLockGuard guard(*Table);
  EXPECT_EQ(&Table->AddProcess(guard, std::move(late)), first);
}

// Items taken out and put in through the dictionary's own operations: the scan still
// asks the handle of the item in the table, not that of the one before it.
TEST_F(ProcessTableTest, ItemReplacedByPlainRemoveAndAddKeepsItsOwnHandle) {
  Processes.Start(95, {"/usr/bin/old"});
  Scan();
  {
    TLockGuard guard(*Table);
    Table->Remove(95);
  }
  Processes.Start(95, {"/usr/bin/new"}); // the old process ended
  std::unique_ptr<TProcessItem> process = Table->CreateProcessItem(95);
  {
    TLockGuard guard(*Table);
    Table->Add(95, std::move(process));
  }
  Scan();
  ASSERT_NE(Find(95), nullptr);
  EXPECT_EQ(Find(95)->FileName(), "/usr/bin/new");
  Processes.End(95);
  Scan();
  EXPECT_EQ(Find(95), nullptr);
}

TEST_F(ProcessTableTest, FailedListingIsLoggedAndChangesNothing) {
  TLogger logger(Database);
  TPublishedComponent publishedLogger(GLogger, logger);
  Processes.Start(100, {"/usr/bin/x"});
  Scan();
  Processes.Reap(100);
  Processes.FailEnumeration(EMFILE);
  Scan();
  EXPECT_NE(Find(100), nullptr);
  logger.Flush();
  EXPECT_EQ(Sql("SELECT MESSAGE_TEXT || '|' || MESSAGE_TYPE FROM EVENT"),
            "EnumProcesses() failed with error " + std::to_string(EMFILE) + "|1");
  Processes.FailEnumeration(0);
  Scan();
  EXPECT_EQ(Find(100), nullptr);
}

// The flow thread adds processes and connections while the scans remove ended ones and
// identifiers are reused: every flow-hash entry still names a process of the table that
// has that connection.
TEST_F(ProcessTableTest, FlowThreadAndScansKeepEveryFlowKeyWithItsProcess) {
  constexpr uint32_t FirstId = 1000;
  constexpr uint32_t Ids = 40;
  // A real flow thread adds connections as fast as they open; this one would add them
  // without end while a scan waits for the lock, so it rests once many are held.
  constexpr int32_t HeldFlows = 4096;
  std::atomic<bool> stop{false};
  std::thread flowThread([&] {
    for (uint64_t key = 1; !stop; ++key) {
      const uint32_t processId = FirstId + static_cast<uint32_t>(key % Ids);
      Table->EnsureProcess(processId);
      bool full = false;
      {
        TLockGuard guard(*Table);
        full = Table->FlowHash(guard).Count() >= HeldFlows;
        if (TProcessItem* process = full ? nullptr : Table->GetItem(processId)) {
          process->Connections().Add(key, std::make_unique<TConnectionItem>(Table->EndpointNaming()));
          Table->FlowHash(guard).Add(key, processId);
        }
      }
      if (full) std::this_thread::sleep_for(100us);
    }
  });
  for (uint32_t round = 0; round < 300; ++round) {
    const uint32_t processId = FirstId + round * 7 % Ids;
    switch (round % 3) {
    case 0:
      Processes.Start(processId, {"/usr/bin/p" + std::to_string(round % 5)});
      break;
    case 1:
      Processes.End(processId);
      break;
    default:
      Processes.Reap(processId);
      break;
    }
    Scan();
  }
  // On a busy machine the flow thread may not have run yet: it goes on until it has
  // added connections to the processes that are left.
  for (const auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    {
      TLockGuard guard(*Table);
      if (Table->FlowHash(guard).Count() > 0) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  flowThread.join();
  TLockGuard guard(*Table);
  ASSERT_GT(Table->FlowHash(guard).Count(), 0);
  for (int32_t i = 0; i < Table->FlowHash(guard).Count(); ++i) {
    const uint64_t key = Table->FlowHash(guard).Keys()[static_cast<size_t>(i)];
    const TProcessItem* process = Table->GetItem(Table->FlowHash(guard).Values()[static_cast<size_t>(i)]);
    ASSERT_NE(process, nullptr) << key;
    EXPECT_TRUE(process->Connections().ContainsKey(key)) << key;
  }
}

struct AutoBlockCase {
  const char* Name;
  std::vector<std::string> Entries;
  std::string Executable;
  bool KnownBefore; // a PROCESS row exists from an earlier run
  bool Blocked;
  int RowWrites;
};

class AutoBlockTest : public ProcessTableTest, public ::testing::WithParamInterface<AutoBlockCase> {};

TEST_P(AutoBlockTest, NewExecutableIsBlockedByMatchingEntries) {
  const AutoBlockCase& Case = GetParam();
  qvtest::TRawFile raw(FileName);
  for (const std::string& entry : Case.Entries)
    raw.Exec("INSERT INTO AUTOBLOCK (FILE_NAME) VALUES ('" + entry + "')");
  if (Case.KnownBefore) raw.Exec("INSERT INTO PROCESS (FILE_NAME) VALUES ('" + Case.Executable + "')");
  raw.Exec("CREATE TABLE WRITES (N INTEGER)");
  raw.Exec("CREATE TRIGGER COUNT_WRITES AFTER UPDATE ON PROCESS BEGIN INSERT INTO WRITES VALUES (1); END");
  Table = MakeTable(); // reads the list
  Processes.Start(110, {Case.Executable});
  Scan();
  const TProcessItem& process = *Find(110);
  EXPECT_EQ(process.ShapingParams().CtrlType(), Case.Blocked ? ctBlocked : ctRegular);
  EXPECT_EQ(Sql("SELECT CTRL_TYPE FROM PROCESS"), Case.Blocked ? "3" : "0");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM WRITES"), std::to_string(Case.RowWrites));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, AutoBlockTest,
    ::testing::Values(
        AutoBlockCase{"FolderEntryCoversSubfolders", {"/opt/Tools/*"}, "/opt/tools/sub/a", false, true, 1},
        AutoBlockCase{"StarAloneCoversEverything", {"*"}, "/usr/bin/anything", false, true, 1},
        AutoBlockCase{"ExactEntryInOtherLetterCase", {"/USR/BIN/Game"}, "/usr/bin/game", false, true, 1},
        AutoBlockCase{"LettersBeyondAsciiIgnoreCase", {"/home/Élodie/*"}, "/home/éLODIE/x", false, true, 1},
        AutoBlockCase{"ExactEntryIsNoPrefix", {"/usr/bin/game"}, "/usr/bin/gamer", false, false, 0},
        AutoBlockCase{"StarInsideIsAPlainCharacter", {"/usr/*/game"}, "/usr/bin/game", false, false, 0},
        AutoBlockCase{"TwoEntriesBlockOnceAndWriteTwice", {"/opt/*", "/opt/x"}, "/opt/x", false, true, 2},
        AutoBlockCase{"ExecutableSeenBeforeIsLeftAlone", {"*"}, "/usr/bin/old", true, false, 0}),
    [](const ::testing::TestParamInfo<AutoBlockCase>& Info) { return std::string(Info.param.Name); });

// Two instances of a new executable whose rows are read at the same time outside the
// table lock: the second reads the row before the first is blocked. Whichever is
// added first, both end up blocked.
TEST_F(ProcessTableTest, InstancesOfANewExecutableAreBlockedTogether) {
  qvtest::TRawFile(FileName).Exec("INSERT INTO AUTOBLOCK (FILE_NAME) VALUES ('/usr/bin/twin')");
  for (const bool firstAddedFirst : {true, false}) {
    SCOPED_TRACE(firstAddedFirst ? "first added first" : "second added first");
    qvtest::TRawFile(FileName).Exec("DELETE FROM PROCESS");
    Table = MakeTable();
    Processes.Start(120, {"/usr/bin/twin"});
    Processes.Start(121, {"/usr/bin/twin"});
    std::unique_ptr<TProcessItem> first = Table->CreateProcessItem(120);
    std::unique_ptr<TProcessItem> second = Table->CreateProcessItem(121);
    ASSERT_FALSE(first->Loaded());
    ASSERT_TRUE(second->Loaded());
    TLockGuard guard(*Table);
    if (firstAddedFirst) Table->AddProcess(guard, std::move(first));
    Table->AddProcess(guard, std::move(second));
    if (!firstAddedFirst) Table->AddProcess(guard, std::move(first));
    EXPECT_EQ(Table->GetItem(120)->ShapingParams().CtrlType(), ctBlocked);
    EXPECT_EQ(Table->GetItem(121)->ShapingParams().CtrlType(), ctBlocked);
  }
}

// A statement on many rows (a new automatic-block entry blocks the rows that match it)
// lands between the row's read and the item's addition: the item reads its row again.
TEST_F(ProcessTableTest, ItemWhoseRowChangedBeforeItWasAddedReadsItAgain) {
  qvtest::TRawFile(FileName).Exec("INSERT INTO PROCESS (FILE_NAME) VALUES ('/usr/bin/late-blocked')");
  Processes.Start(130, {"/usr/bin/late-blocked"});
  std::unique_ptr<TProcessItem> process = Table->CreateProcessItem(130);
  ASSERT_TRUE(process->Loaded());
  qvtest::TRawFile(FileName).Exec("UPDATE PROCESS SET CTRL_TYPE = 3");
  TProcessDictionary::NoteStoredControlsChanged();
  TLockGuard guard(*Table);
  EXPECT_EQ(Table->AddProcess(guard, std::move(process)).ShapingParams().CtrlType(), ctBlocked);
}

// The exec watcher is told of the table's processes: those it holds when it is hooked
// in, then each that joins or leaves, whichever way; an item that replaces another of
// its process (exec) leaves the process watched.
TEST_F(ProcessTableTest, TheProcessWatchFollowsTheTablesProcesses) {
  Processes.Start(70, {"/opt/a"});
  Scan();
  std::set<uint32_t> watched;
  Table->SetProcessWatch({.Watch = [&](uint32_t ProcessId) { EXPECT_TRUE(watched.insert(ProcessId).second); },
                          .Unwatch = [&](uint32_t ProcessId) { EXPECT_EQ(watched.erase(ProcessId), 1u); }});
  struct TStep {
    const char* Name;
    std::function<void()> Change;
    std::set<uint32_t> Watched;
  };
  const TStep steps[] = {
      {"hooked in", [] {}, {70}},
      {"a scan adds two",
       [&] { Processes.Start(71, {"/opt/b"}), Processes.Start(72, {"/opt/c"}), Scan(); },
       {70, 71, 72}},
      {"one ends", [&] { Processes.Reap(71), Scan(); }, {70, 72}},
      {"one runs another program",
       [&] { Processes.Exec(72, {"/opt/d"}), Table->CheckPrograms(std::vector<uint32_t>{72}); },
       {70, 72}},
      {"the flow thread adds one", [&] { Processes.Start(73, {"/opt/e"}), Table->EnsureProcess(73); }, {70, 72, 73}},
      {"one is removed",
       [&] {
         TLockGuard guard(*Table);
         Table->RemoveProcess(guard, 70);
       },
       {72, 73}},
  };
  for (const TStep& step : steps) {
    step.Change();
    EXPECT_EQ(watched, step.Watched) << step.Name;
  }
  Table->SetProcessWatch({});
  Processes.Start(74, {"/opt/f"});
  Scan();
  EXPECT_EQ(watched, (std::set<uint32_t>{72, 73})) << "no longer told";
}

// The count of processes with a priority other than Normal follows every way a priority
// changes or a process comes and goes, so that the capture thread's answer is exact at
// once. After each step it must match a walk through the whole table.
TEST_F(ProcessTableTest, PriorityContestFollowsEveryChangeOfPriorityAndOfTheTable) {
  qvtest::TRawFile raw(FileName);
  const auto setPriority = [this](uint32_t ProcessId, TPriority Priority) {
    TLockGuard guard(*Table);
    Table->GetItem(ProcessId)->SetPriority(Priority);
  };
  const auto storePriority = [&raw](const std::string& Program, TPriority Priority) {
    raw.Exec("UPDATE PROCESS SET PRIORITY = " + std::to_string(Priority) + " WHERE FILE_NAME = '" + Program + "'");
    TProcessDictionary::NoteStoredControlsChanged();
  };
  struct TStep {
    const char* Name;
    std::function<void()> Change;
    bool Contest;
  };
  const TStep steps[] = {
      {"a process of Normal priority", [&] { Processes.Start(60, {"/opt/a"}), Scan(); }, false},
      {"it gets High", [&] { setPriority(60, prHigh); }, true},
      {"High to Low is still one contest", [&] { setPriority(60, prLow); }, true},
      {"it is set to Low again", [&] { setPriority(60, prLow); }, true},
      {"back to Normal", [&] { setPriority(60, prNormal); }, false},
      {"a process whose stored row says Low is added",
       [&] {
         raw.Exec("INSERT INTO PROCESS (FILE_NAME, PRIORITY) VALUES ('/opt/b', 2)");
         Processes.Start(61, {"/opt/b"}), Scan();
       },
       true},
      {"a second instance of it", [&] { Processes.Start(62, {"/opt/b"}), Scan(); }, true},
      {"the first instance ends", [&] { Processes.Reap(61), Scan(); }, true},
      {"the second runs another program (exec)",
       [&] { Processes.Exec(62, {"/opt/a"}), Table->CheckPrograms(std::vector<uint32_t>{62}); }, false},
      {"an item whose row was changed to High before it was added reads it again",
       [&] {
         raw.Exec("INSERT INTO PROCESS (FILE_NAME) VALUES ('/opt/c')");
         Processes.Start(63, {"/opt/c"});
         std::unique_ptr<TProcessItem> item = Table->CreateProcessItem(63);
         storePriority("/opt/c", prHigh);
         TLockGuard guard(*Table);
         Table->AddProcess(guard, std::move(item));
       },
       true},
      {"an item made before its row went back to Normal takes its sibling's",
       [&] {
         Processes.Start(64, {"/opt/c"});
         std::unique_ptr<TProcessItem> item = Table->CreateProcessItem(64);
         storePriority("/opt/c", prNormal);
         TLockGuard guard(*Table);
         Table->GetItem(63)->LoadProcessParams();
         Table->AddProcess(guard, std::move(item));
       },
       false},
      {"a process removed while High",
       [&] {
         setPriority(60, prHigh);
         TLockGuard guard(*Table);
         Table->RemoveProcess(guard, 60);
       },
       false},
      {"an item of a process that ended is replaced by one of High priority",
       [&] {
         setPriority(64, prHigh);
         Processes.Start(64, {"/opt/d"}); // the identifier names a new process
         TLockGuard guard(*Table);
         Table->AddProcess(guard, Table->CreateProcessItem(64));
       },
       false},
  };
  for (const TStep& step : steps) {
    step.Change();
    TLockGuard guard(*Table);
    bool anyNotNormal = false;
    for (int32_t i = 0; i < Table->Count(); ++i)
      anyNotNormal = anyNotNormal || Table->Item(i).Priority() != prNormal;
    EXPECT_EQ(Table->PriorityContest(guard), step.Contest) << step.Name;
    EXPECT_EQ(Table->PriorityContest(guard), anyNotNormal) << step.Name;
  }
}

// A shell that ends by running another program (exec), as "sh -c '...; exec prog'",
// "ip netns exec" or "env" do: the process keeps its identifier, but from then on it is
// the new program, told by the exec watcher or found by the next scan.
struct ProgramChangeCase {
  const char* Name;
  bool ByScan;        // else by the exec watcher
  bool StoredBlocked; // else the program is new and the automatic-block list names it
  friend void PrintTo(const ProgramChangeCase& Case, std::ostream* Out) { *Out << Case.Name; }
};

class ProgramChangeTest : public ProcessTableTest, public ::testing::WithParamInterface<ProgramChangeCase> {};

TEST_P(ProgramChangeTest, ProcessThatRunsAnotherProgramBecomesANewItemOfThatProgram) {
  const ProgramChangeCase& Case = GetParam();
  constexpr uint32_t Shell = 140;
  const std::string program = "/opt/tool/bin/tool";
  qvtest::TRawFile raw(FileName);
  if (Case.StoredBlocked)
    raw.Exec("INSERT INTO PROCESS (FILE_NAME, CTRL_TYPE) VALUES ('" + program + "', 3)");
  else
    raw.Exec("INSERT INTO AUTOBLOCK (FILE_NAME) VALUES ('/opt/tool/*')");
  Table = MakeTable();
  Processes.Start(Shell, {"/usr/bin/bash", "Shell"});
  Scan();
  const uint64_t shellRow = Find(Shell)->RowId();
  Find(Shell)->AddRecv(100);
  Find(Shell)->AddSend(10);
  Connect(Shell, 0x140);
  // Told of processes that still run the program of their item, or that have none,
  // the table reads no facts.
  Table->CheckPrograms(std::vector<uint32_t>{Shell, 999});
  EXPECT_EQ(Processes.FactReads(Shell), 1);
  EXPECT_EQ(Processes.FactReads(999), 0);

  Processes.Exec(Shell, {program, "Tool"});
  if (Case.ByScan)
    Scan();
  else
    Table->CheckPrograms(std::vector<uint32_t>{Shell});

  // The shell's bytes stay with its row, submitted as when a process ends.
  EXPECT_EQ(TakeUsage(), (std::vector<TUsage>{{shellRow, 100, 10}}));
  TLockGuard guard(*Table);
  const TProcessItem& process = *Table->GetItem(Shell);
  EXPECT_EQ(process.FileName(), program);
  EXPECT_EQ(process.Description(), "Tool");
  EXPECT_EQ(process.Loaded(), Case.StoredBlocked);
  EXPECT_EQ(process.RowId(), std::stoull(Sql("SELECT ID FROM PROCESS WHERE FILE_NAME = '" + program + "'")));
  EXPECT_EQ(process.ShapingParams().CtrlType(), ctBlocked);
  EXPECT_EQ(Sql("SELECT CTRL_TYPE FROM PROCESS WHERE FILE_NAME = '" + program + "'"), "3");
  EXPECT_EQ(Sql("SELECT CTRL_TYPE FROM PROCESS WHERE ID = " + std::to_string(shellRow)), "0");
  EXPECT_EQ(process.RecvFlow().ByteCount(), 0u);
  // Its open sockets came along: their connections are the program's now.
  EXPECT_TRUE(process.Connections().ContainsKey(0x140));
  EXPECT_EQ(Table->FlowHash(guard).GetItem(0x140), Shell);
}

INSTANTIATE_TEST_SUITE_P(Paths, ProgramChangeTest,
                         ::testing::Values(ProgramChangeCase{"ExecEventToAStoredBlock", false, true},
                                           ProgramChangeCase{"ExecEventToANewAutoBlockedProgram", false, false},
                                           ProgramChangeCase{"ScanToAStoredBlock", true, true},
                                           ProgramChangeCase{"ScanToANewAutoBlockedProgram", true, false}),
                         [](const ::testing::TestParamInfo<ProgramChangeCase>& Info) {
                           return std::string(Info.param.Name);
                         });

// While the exec watcher tells of every exec, a scan reads the programs of a share of
// the processes in turn (a system call each); after the watcher lost events, of all.
TEST_F(ProcessTableTest, WithTheExecWatcherAScanChecksAShareOfThePrograms) {
  constexpr uint32_t First = 1000;
  constexpr uint32_t Count = TProcessDictionary::ProgramChecksPerScan + 36;
  for (uint32_t id = First; id < First + Count; ++id)
    Processes.Start(id, {"/usr/bin/launcher"});
  Scan();
  Table->SetExecWatched(true);
  const auto running = [&](const std::string& Program) {
    TLockGuard guard(*Table);
    size_t count = 0;
    for (int32_t i = 0; i < Table->Count(); ++i)
      count += Table->Item(i).FileName() == Program ? 1 : 0;
    return count;
  };
  for (uint32_t id = First; id < First + Count; ++id)
    Processes.Exec(id, {"/usr/bin/program"});
  Scan();
  EXPECT_EQ(running("/usr/bin/program"), TProcessDictionary::ProgramChecksPerScan);
  Scan();
  EXPECT_EQ(running("/usr/bin/program"), Count) << "the next share takes the rest";

  for (uint32_t id = First; id < First + Count; ++id)
    Processes.Exec(id, {"/usr/bin/other"});
  Table->NoteExecEventsLost();
  Scan();
  EXPECT_EQ(running("/usr/bin/other"), Count);
}

// Items of one process made on different threads around its exec: the one made for the
// later program stays, whichever is added last.
TEST_F(ProcessTableTest, AnItemOfAnEarlierProgramNeverReplacesOneOfALaterProgram) {
  constexpr uint32_t Process = 150;
  Processes.Start(Process, {"/usr/bin/env"});
  Scan();
  std::unique_ptr<TProcessItem> early = Table->CreateProcessItem(Process); // a scan's, made before the exec
  Processes.Exec(Process, {"/usr/bin/nice"});
  std::unique_ptr<TProcessItem> later = Table->CreateProcessItem(Process);
  Processes.Exec(Process, {"/usr/bin/program"});
  std::unique_ptr<TProcessItem> latest = Table->CreateProcessItem(Process);
  TLockGuard guard(*Table);
  EXPECT_EQ(Table->AddProcess(guard, std::move(latest)).FileName(), "/usr/bin/program");
  EXPECT_EQ(Table->AddProcess(guard, std::move(later)).FileName(), "/usr/bin/program");
  EXPECT_EQ(Table->AddProcess(guard, std::move(early)).FileName(), "/usr/bin/program");
}

TEST_F(ProcessTableTest, AutoBlockListKeepsTheTablesOrder) {
  qvtest::TRawFile raw(FileName);
  for (const char* entry : {"/b/*", "/a", "*"})
    raw.Exec(std::string("INSERT INTO AUTOBLOCK (FILE_NAME) VALUES ('") + entry + "')");
  TAutoBlockList list;
  list.Add(std::make_unique<TAutoBlockItem>("/stale"));
  list.LoadFromDatabase(Database);
  std::vector<std::string> names;
  for (const auto& item : list)
    names.push_back(item->FileName());
  EXPECT_EQ(names, qvtest::TRawFile(FileName).Column("SELECT FILE_NAME FROM AUTOBLOCK"));
  EXPECT_EQ(names.size(), 3u);
}

TEST(ConnectionItemTest, OutboundHttpRequestNamesTheRemoteHostWithinTheFirstBytes) {
  using namespace qvtest;
  const TBytes request = IPv4("192.168.1.10", "203.0.113.7", ProtoTcp,
                              Tcp(40000, 80, Payload("GET / HTTP/1.1\r\nHost: Web.Example\r\n\r\n")));
  const struct {
    const char* Name;
    bool Outbound;
    uint8_t Protocol;
    uint64_t SentBefore;
    const char* Host;
  } Cases[] = {
      {"outbound TCP", true, 6, 0, "web.example"},
      {"inbound", false, 6, 0, "203.0.113.7"},
      {"UDP", true, 17, 0, "203.0.113.7"},
      {"past the first bytes", true, 6, 2048, "203.0.113.7"},
  };
  for (const auto& Case : Cases) {
    TConnectionItem connection;
    connection.Remote().SetAddr(TIPAddr::FromString("203.0.113.7"));
    connection.Remote().SetPort(80);
    connection.SetOutbound(Case.Outbound);
    connection.SetProtocol(Case.Protocol);
    connection.AddSend(Case.SentBefore + request.size()); // the caller counts the packet first
    connection.GetHostName(&WinDivertHelperParsePacket, request.data(), static_cast<uint32_t>(request.size()));
    EXPECT_EQ(connection.Remote().ResolveHostName(), Case.Host) << Case.Name;
  }
}

} // namespace
