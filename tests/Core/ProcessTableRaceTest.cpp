// The process table where its work meets a process's exec, a second maker of the same
// item, or a full disk: whichever way they interleave, the right program's item is in
// the table, under its automatic block and its controls, and no control or byte of
// usage is lost while the disk is full.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.ProcessTable.h"
#include "Core.SniffDecision.h"
#include "Core.UsageQueue.h"
#include "RawDatabaseFile.h"
#include "Support/FakeHighPerfTimer.h"
#include "Support/FakeProcessInfo.h"
#include "Support/FullDiskVfs.h"
#include "Support/TempFolder.h"
#include "UsageDatabase.h"

namespace {

using qvtest::FakeProcess;

// The fake processes, with a step that runs once right before the next image path is
// read (another maker of an item, or an exec, that comes while a read is under way).
class ProcessesWithPause final : public TProcessInfoProvider {
public:
  qvtest::FakeProcessInfo Processes;

  void BeforeNextImageRead(std::function<void()> Action) { FBeforeImageRead = std::move(Action); }

  std::vector<uint32_t> EnumProcesses() override { return Processes.EnumProcesses(); }
  std::unique_ptr<TProcessHandle> OpenProcess(uint32_t ProcessId) override { return Processes.OpenProcess(ProcessId); }
  std::string GetImagePath(uint32_t ProcessId) override {
    if (auto action = std::exchange(FBeforeImageRead, nullptr)) action();
    return Processes.GetImagePath(ProcessId);
  }
  std::string GetKernelName(uint32_t ProcessId) override { return Processes.GetKernelName(ProcessId); }
  std::string GetDescription(const std::string& ImagePath) override { return Processes.GetDescription(ImagePath); }
  bool IsService(uint32_t ProcessId) override { return Processes.IsService(ProcessId); }
  bool IsCritical(uint32_t ProcessId) override { return Processes.IsCritical(ProcessId); }

private:
  std::function<void()> FBeforeImageRead;
};

class ProcessTableRaceTest : public ::testing::Test, protected TUsageDatabase {
protected:
  ProcessesWithPause Provider;
  qvtest::FakeProcessInfo& Processes = Provider.Processes;
  std::unique_ptr<TProcessDictionary> Table = MakeTable();
  std::set<uint32_t> Watched;

  std::unique_ptr<TProcessDictionary> MakeTable() {
    return std::make_unique<TProcessDictionary>(Database, Provider, NoEndpointNaming,
                                                [](THighPerfTimer::TNotifyEvent OnTimer) {
                                                  return std::make_unique<TFakeHighPerfTimer>(std::move(OnTimer), 1);
                                                });
  }
  // As the engine hooks the exec watcher in.
  void WatchExecs() {
    Table->SetProcessWatch({.Watch = [this](uint32_t ProcessId) { Watched.insert(ProcessId); },
                            .Unwatch = [this](uint32_t ProcessId) { Watched.erase(ProcessId); }});
    Table->SetExecWatched(true);
  }
  void AddAutoBlockEntry(const std::string& Entry) {
    qvtest::TRawFile(FileName).Exec("INSERT INTO AUTOBLOCK (FILE_NAME) VALUES ('" + Entry + "')");
    Table = MakeTable(); // reads the list
  }
  TProcessItem& Add(std::unique_ptr<TProcessItem> Item) {
    TLockGuard guard(*Table);
    return Table->AddProcess(guard, std::move(Item));
  }
  TProcessItem* Find(uint32_t ProcessId) {
    TLockGuard guard(*Table);
    return Table->GetItem(ProcessId);
  }
  void Scan() {
    Table->DeleteZombies();
    Table->GetRunningProcesses();
  }
  std::string Sql(const std::string& Statement) { return qvtest::TRawFile(FileName).Value(Statement); }
  bool SniffMode() { return TSniffModeDecision().SniffMode(*Table, Database); }
};

// Two makers of one new process's item (the exec watcher, a scan, the flow thread): one
// inserts the executable's row, the other reads it. Whichever enters the table, the
// process is blocked automatically, in memory and in its row.
TEST_F(ProcessTableRaceTest, WhicheverOfTwoItemsOfANewProcessEntersItIsBlockedAutomatically) {
  AddAutoBlockEntry("/opt/blocked/*");
  for (const bool readerFirst : {true, false}) {
    SCOPED_TRACE(readerFirst ? "the item that read the row enters first" : "the item that made the row enters first");
    qvtest::TRawFile(FileName).Exec("DELETE FROM PROCESS");
    Table = MakeTable();
    Processes.Start(200, {"/opt/blocked/game"});
    std::unique_ptr<TProcessItem> maker = Table->CreateProcessItem(200);
    std::unique_ptr<TProcessItem> reader = Table->CreateProcessItem(200);
    ASSERT_FALSE(maker->Loaded());
    ASSERT_TRUE(reader->Loaded());
    if (readerFirst) std::swap(maker, reader);
    Add(std::move(maker));
    const TProcessItem& present = Add(std::move(reader));
    EXPECT_EQ(present.ShapingParams().CtrlType(), ctBlocked);
    EXPECT_EQ(Find(200), &present);
    EXPECT_EQ(Sql("SELECT CTRL_TYPE FROM PROCESS"), "3");
  }
}

// Item A's read of the program begins first, item B's later; B reads the program the
// process ran before its exec, A the one it runs after. B must not replace A, whichever
// is added first.
TEST_F(ProcessTableRaceTest, AnItemWhoseReadBeganLaterButSawTheEarlierProgramNeverReplacesTheLaterOne) {
  for (const bool laterReadFirst : {true, false}) {
    SCOPED_TRACE(laterReadFirst ? "B added first" : "A added first");
    Table = MakeTable();
    Processes.Start(210, {"/usr/bin/env"});
    std::unique_ptr<TProcessItem> b;
    Provider.BeforeNextImageRead([&] {
      b = Table->CreateProcessItem(210);
      Processes.Exec(210, {"/usr/bin/program"});
    });
    std::unique_ptr<TProcessItem> a = Table->CreateProcessItem(210);
    ASSERT_EQ(a->FileName(), "/usr/bin/program");
    ASSERT_EQ(b->FileName(), "/usr/bin/env");
    if (laterReadFirst) std::swap(a, b);
    Add(std::move(a));
    Add(std::move(b));
    EXPECT_EQ(Find(210)->FileName(), "/usr/bin/program");
  }
}

// An exec after an item read its program and before its process was watched is
// reported by nobody: the table finds it when it adds the item and the process is
// watched, and the program that runs now gets the item, its controls and the
// connections.
TEST_F(ProcessTableRaceTest, AnExecBeforeTheItemIsWatchedStillBringsTheNewProgramsItem) {
  AddAutoBlockEntry("/opt/blocked/*");
  WatchExecs();
  Processes.Start(220, {"/bin/sh"});
  std::unique_ptr<TProcessItem> shell = Table->CreateProcessItem(220);
  Processes.Exec(220, {"/opt/blocked/tool"});
  const TProcessItem& added = Add(std::move(shell));
  EXPECT_EQ(added.FileName(), "/opt/blocked/tool");
  EXPECT_EQ(added.ShapingParams().CtrlType(), ctBlocked);
  EXPECT_EQ(Find(220), &added);
  EXPECT_TRUE(Watched.contains(220u));
}

// While the item of a reported exec's program is made, the process's packets wait
// rather than leave under the controls of the program before; after it, the new item's
// controls hold, or the old ones again when the program did not change.
TEST_F(ProcessTableRaceTest, PacketsOfAProcessWaitWhileTheItemOfItsNewProgramIsMade) {
  AddAutoBlockEntry("/opt/blocked/*");
  WatchExecs();
  Processes.Start(230, {"/bin/sh"});
  Scan();
  const auto control = [&] {
    TLockGuard guard(*Table);
    return Table->EffectiveShapingParams(*Table->GetItem(230)).CtrlType();
  };
  ASSERT_EQ(control(), ctRegular);
  struct TStep {
    const char* Name;
    std::string Program;
    TCtrlType After;
  };
  for (const TStep& step : {TStep{"the same program again", "/bin/sh", ctRegular},
                            TStep{"a blocked program", "/opt/blocked/tool", ctBlocked}}) {
    SCOPED_TRACE(step.Name);
    Processes.Exec(230, {step.Program});
    std::optional<TCtrlType> meanwhile;
    Provider.BeforeNextImageRead([&] { meanwhile = control(); });
    Table->CheckPrograms(std::vector<uint32_t>{230});
    EXPECT_EQ(meanwhile, ctDelayed);
    EXPECT_EQ(control(), step.After);
    EXPECT_FALSE(Find(230)->AwaitsProgram());
  }
  // A capture thread notes an exec as soon as it is reported, and another one while the
  // check of the first runs: the packets wait on until the check of the second.
  Table->NoteExecs(std::vector<uint32_t>{230});
  EXPECT_EQ(control(), ctDelayed);
  Provider.BeforeNextImageRead([&] { Table->NoteExecs(std::vector<uint32_t>{230}); });
  Table->CheckPrograms(std::vector<uint32_t>{230});
  EXPECT_EQ(control(), ctDelayed);
  Table->CheckPrograms(std::vector<uint32_t>{230});
  EXPECT_EQ(control(), ctBlocked);
  EXPECT_FALSE(Find(230)->AwaitsProgram());
}

// A control given to a process while the disk is full (by a command, or an automatic
// block) lives in memory: it keeps the service diverting, and it goes into the row once
// space returns and the row is made.
TEST_F(ProcessTableRaceTest, AControlGivenWhileTheDiskIsFullIsStoredWhenSpaceReturns) {
  for (const bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "an automatic block" : "a command's block");
    qvtest::TRawFile(FileName).Exec("DELETE FROM PROCESS");
    if (automatic) AddAutoBlockEntry("/opt/blocked/*");
    Table = MakeTable();
    Processes.Start(240, {"/opt/blocked/game"});
    {
      qvtest::FullDiskVfs::Scope full(qvtest::TDiskWrites::Full);
      Scan();
      ASSERT_NE(Find(240), nullptr);
      ASSERT_EQ(Find(240)->RowId(), 0u);
      if (!automatic) {
        TLockGuard guard(*Table);
        Table->GetItem(240)->ShapingParams().SetCtrlType(ctBlocked);
      }
      EXPECT_FALSE(SniffMode());
      Table->QueueUsage();
    }
    EXPECT_FALSE(SniffMode());
    Table->QueueUsage(); // makes the row
    ASSERT_NE(Find(240)->RowId(), 0u);
    EXPECT_EQ(Sql("SELECT CTRL_TYPE FROM PROCESS WHERE FILE_NAME = '/opt/blocked/game'"), "3");
    EXPECT_EQ(Find(240)->ShapingParams().CtrlType(), ctBlocked);
    EXPECT_FALSE(SniffMode());
    qvtest::TRawFile(FileName).Exec("DELETE FROM AUTOBLOCK");
  }
}

// The disk fills between the insert of a new executable's row and the item's addition:
// the automatic block cannot be written, holds in memory (the service keeps diverting)
// and reaches the row once space returns.
TEST_F(ProcessTableRaceTest, AnAutomaticBlockThatFindsTheDiskFullHoldsAndIsStoredLater) {
  AddAutoBlockEntry("/opt/blocked/*");
  Processes.Start(250, {"/opt/blocked/game"});
  std::unique_ptr<TProcessItem> process = Table->CreateProcessItem(250);
  ASSERT_NE(process->RowId(), 0u);
  {
    qvtest::FullDiskVfs::Scope full(qvtest::TDiskWrites::Full);
    TProcessItem* added = nullptr;
    EXPECT_NO_THROW(added = &Add(std::move(process)));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->ShapingParams().CtrlType(), ctBlocked);
    EXPECT_FALSE(SniffMode());
  }
  EXPECT_EQ(Sql("SELECT CTRL_TYPE FROM PROCESS"), "0");
  Table->QueueUsage();
  EXPECT_EQ(Sql("SELECT CTRL_TYPE FROM PROCESS"), "3");
}

// A process seen while the disk is full ends before space returns: its row can never
// be made, and what it counted joins the usage that could not be written.
TEST_F(ProcessTableRaceTest, UsageOfAProcessWithoutItsRowThatEndsOnAFullDiskCountsAsUnwritten) {
  qvtest::FullDiskVfs::Scope full(qvtest::TDiskWrites::Full);
  Processes.Start(260, {"/usr/bin/brief"});
  Scan();
  ASSERT_NE(Find(260), nullptr);
  ASSERT_EQ(Find(260)->RowId(), 0u);
  Find(260)->AddRecv(500);
  Find(260)->AddSend(20);
  Processes.Reap(260);
  Scan();
  ASSERT_EQ(Find(260), nullptr);
  EXPECT_EQ(Usage.UnwrittenBytes(), (std::pair<uint64_t, uint64_t>{500, 20}));
}

} // namespace
