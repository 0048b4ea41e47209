// The automatic-block list's commands, through the command server on loopback, over a
// real database file and a process table of processes that the tests set up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CommandServerHarness.h"
#include "Common.Catalogue.h"
#include "RawDatabaseFile.h"
#include "Support/FakeHighPerfTimer.h"

namespace {

using qvtest::TReply;
using qvtest::TReplyItem;

// Each test gets its own harness, with a command server, a database file and a process table. FRaw
// opens that same file, so the tests can seed rows and read them back without going through
// commands.
class AutoBlockCommandsTest : public ::testing::Test {
protected:
  AutoBlockCommandsTest() : FRaw(FHarness.DatabaseFile()) {}

  // Sends the add command with the entry as its file name. The reply's Status tells whether the
  // command succeeded, and Message carries the error text when it fails.
  TReply Add(const std::string& Entry) {
    return FHarness.Send(XmlAddAutoBlock, [&](TCommandWriter& Writer) { Writer.WriteString(NodeFilename, Entry); });
  }
  TReply Delete(const std::string& Entry) {
    return FHarness.Send(XmlDelAutoBlock, [&](TCommandWriter& Writer) { Writer.WriteString(NodeFilename, Entry); });
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> entries;
    for (const TReplyItem& item : FHarness.Send(XmlGetAutoBlock).List(NodeAutoBlock))
      entries.push_back(item[NodeFilename] + " " + item[NodeStatus]);
    return entries;
  }

  // The control of the process in memory and that of its executable's row, as "3/3".
  std::string Control(uint32_t ProcessId) {
    // The name and the in-memory control are copied inside the guard's scope. The database query
    // after it therefore runs without the table lock held.
    std::string fileName;
    int inMemory = 0;
    {
      TLockGuard guard(FHarness.Table());
      const TProcessItem& process = *FHarness.Table().GetItem(ProcessId);
      fileName = process.FileName();
      inMemory = process.ShapingParams().CtrlType();
    }
    return std::to_string(inMemory) + "/" + StoredControl(fileName);
  }
  std::string StoredControl(const std::string& FileName) {
    return FRaw.Value("SELECT CTRL_TYPE FROM PROCESS WHERE FILE_NAME = '" + FileName + "'");
  }
  // Sets the limited control and updates the process's stored parameters. Later checks expect
  // "1/1" after this, so both memory and row change.
  void Limit(uint32_t ProcessId) {
    TLockGuard guard(FHarness.Table());
    TProcessItem& process = *FHarness.Table().GetItem(ProcessId);
    process.ShapingParams().SetCtrlType(ctLimited);
    process.UpdateProcessParams();
  }

  // Declared before FRaw on purpose: members are built in declaration order, and FRaw's
  // constructor reads FHarness.DatabaseFile().
  qvtest::TCommandServerHarness FHarness;
  qvtest::TRawFile FRaw;
};

TEST_F(AutoBlockCommandsTest, EntryControlsExactlyTheProgramsItMatchesUntilItIsRemoved) {
  const struct {
    const char* Name;
    std::string Entry;
    std::vector<std::string> Matching, Others;
  } cases[] = {
      {"folder in another letter case, with a subfolder",
       "/opt/Tools/*",
       {"/opt/tools/a", "/OPT/TOOLS/sub/b"},
       {"/opt/toolsx/c", "/opt/other/tools/d"}},
      {"\"_\" stands for itself", "/opt/a_b/*", {"/opt/a_b/x"}, {"/opt/aXb/x"}},
      {"\"%\" stands for itself", "/opt/100%/run", {"/opt/100%/RUN"}, {"/opt/100abc/run", "/opt/100%/run2"}},
      {"the escape character stands for itself", "/opt/back\\slash/*", {"/opt/back\\slash/p"}, {"/opt/backslash/p"}},
      {"\"*\" inside is an ordinary character", "/opt/*/run", {"/opt/*/run"}, {"/opt/x/run"}},
      {"letters beyond ASCII ignore case", "/opt/Ünï/*", {"/opt/üNÏ/app"}, {"/opt/uni/app"}},
      {"\"*\" alone matches every program", "*", {"/usr/bin/anything", "/opt/tools/a"}, {}},
  };
  uint32_t nextProcessId = 100;
  for (const auto& c : cases) {
    std::vector<uint32_t> matching, others;
    for (const std::string& path : c.Matching)
      FHarness.StartProcess(matching.emplace_back(nextProcessId++), path);
    for (const std::string& path : c.Others)
      FHarness.StartProcess(others.emplace_back(nextProcessId++), path);
    // Removal must then bring a limited program back to regular, not to the control it had before
    // the entry.
    Limit(matching.front()); // whatever control it had, removal leaves none

    const TReply added = Add(c.Entry);
    ASSERT_TRUE(added.Status) << c.Name << ": " << added.Message;
    for (const uint32_t id : matching)
      EXPECT_EQ(Control(id), "3/3") << c.Name << ", pid " << id;
    for (const uint32_t id : others)
      EXPECT_EQ(Control(id), "0/0") << c.Name << ", pid " << id;

    const TReply removed = Delete(c.Entry);
    ASSERT_TRUE(removed.Status) << c.Name << ": " << removed.Message;
    for (const uint32_t id : matching)
      EXPECT_EQ(Control(id), "0/0") << c.Name << " removed, pid " << id;
    // Each case removes its own entry, so the "*" case at the end still starts from an empty list.
    EXPECT_TRUE(Listed().empty()) << c.Name;
  }
}

// The rows have no running process. Adding the entry updates the stored rows it matches, ignoring
// case, and a process started afterwards takes its blocked control from the list.
TEST_F(AutoBlockCommandsTest, EntryReachesStoredProgramsAndProgramsStartedLater) {
  FRaw.Exec("INSERT INTO PROCESS (FILE_NAME, CTRL_TYPE) VALUES ('/srv/Games/old', 0), ('/srv/other', 0)");
  ASSERT_TRUE(Add("/srv/games/*").Status);
  EXPECT_EQ(StoredControl("/srv/Games/old"), "3");
  EXPECT_EQ(StoredControl("/srv/other"), "0");
  FHarness.StartProcess(7, "/srv/games/new/run");
  EXPECT_EQ(Control(7), "3/3");
}

// A program starts while a command changes its entry: its item reads its row just
// before the command's update of the matching rows, and joins the table only after the
// command has gone through the table's items. It must follow its row all the same.
TEST_F(AutoBlockCommandsTest, ProgramWhoseRowWasReadJustBeforeTheCommandFollowsItsRow) {
  const std::string program = "/srv/racing/run";
  FRaw.Exec("INSERT INTO PROCESS (FILE_NAME) VALUES ('" + program + "')"); // seen in an earlier run
  const struct {
    const char* Name;
    bool Listed; // the entry before the command
    bool Add;
    TCtrlType Expected;
  } cases[] = {
      {"entry added", false, true, ctBlocked},
      {"entry removed", true, false, ctRegular},
  };
  uint32_t processId = 60;
  for (const auto& c : cases) {
    if (c.Listed) {
      ASSERT_TRUE(Add("/srv/racing/*").Status) << c.Name;
    }
    FHarness.Processes().Start(processId, qvtest::FakeProcess{.ImagePath = program});
    // The item loads its row now, before the command runs. It is not in the table yet, so the
    // command's pass over the table's items misses it.
    std::unique_ptr<TProcessItem> item = FHarness.Table().CreateProcessItem(processId);
    ASSERT_TRUE(item->Loaded()) << c.Name;
    const TReply reply = c.Add ? Add("/srv/racing/*") : Delete("/srv/racing/*");
    ASSERT_TRUE(reply.Status) << c.Name << ": " << reply.Message;
    {
      TLockGuard guard(FHarness.Table());
      // Only the table's handling of the new item can bring it in line with the row the command
      // has just changed.
      FHarness.Table().AddProcess(guard, std::move(item));
    }
    EXPECT_EQ(Control(processId), std::to_string(c.Expected) + "/" + std::to_string(c.Expected)) << c.Name;
    // No item of the program stays, nor the entry: the next case's command must find
    // no item to update.
    {
      TLockGuard guard(FHarness.Table());
      FHarness.Table().RemoveProcess(guard, processId++);
    }
    if (c.Add) {
      ASSERT_TRUE(Delete("/srv/racing/*").Status) << c.Name;
    }
  }
}

// The first add succeeds. The duplicate then fails on the unique constraint, and the empty text is
// refused with the NOT NULL message.
TEST_F(AutoBlockCommandsTest, DuplicateOrEmptyEntryFailsWithTheConstraintMessageAndChangesNothing) {
  FHarness.StartProcess(10, "/opt/x/a");
  ASSERT_TRUE(Add("/opt/x/*").Status);
  Limit(10); // changed since: a failing add must not block it again
  const struct {
    std::string Entry, Message;
  } cases[] = {
      {"/opt/x/*", "Abort due to constraint violation: UNIQUE constraint failed: AUTOBLOCK.FILE_NAME"},
      {"", "Abort due to constraint violation: NOT NULL constraint failed: AUTOBLOCK.FILE_NAME"},
  };
  for (const auto& c : cases) {
    const TReply reply = Add(c.Entry);
    EXPECT_FALSE(reply.Status) << c.Entry;
    EXPECT_EQ(reply.Message, c.Message);
    EXPECT_EQ(Control(10), "1/1") << c.Entry;
  }
  // Status 0, because "/opt/x" does not exist on disk.
  EXPECT_EQ(Listed(), std::vector<std::string>{"/opt/x/* 0"});
  EXPECT_EQ(FRaw.Value("SELECT COUNT(*) FROM AUTOBLOCK"), "1");
}

TEST_F(AutoBlockCommandsTest, RemovingATextThatIsNotListedChangesNothing) {
  FHarness.StartProcess(20, "/opt/keep/a");
  FHarness.StartProcess(21, "/opt/free/b");
  ASSERT_TRUE(Add("/opt/keep/*").Status);
  Limit(21);
  for (const std::string text : {"*", "/opt/KEEP/*", "/opt/free/b", ""}) {
    const TReply reply = Delete(text);
    EXPECT_TRUE(reply.Status) << text << ": " << reply.Message;
    EXPECT_EQ(Control(20), "3/3") << text;
    EXPECT_EQ(Control(21), "1/1") << text;
  }
  EXPECT_EQ(Listed().size(), 1u);
}

TEST_F(AutoBlockCommandsTest, ListTellsWhetherEachFileOrFolderExistsFollowingLinks) {
  qvtest::TempFolder folder;
  const std::filesystem::path root = folder.Path();
  std::filesystem::create_directory(root / "tools");
  std::ofstream(root / "tools" / "run") << "#!/bin/sh\n";
  std::filesystem::create_symlink(root / "tools" / "run", root / "link-to-run");
  std::filesystem::create_symlink(root / "tools", root / "link-to-tools");
  std::filesystem::create_symlink(root / "nowhere", root / "dangling");
  const std::string base = root.string();
  const std::vector<std::string> expected = {
      base + "/tools/* 1",         base + "/missing/* 0", base + "/tools/run 1",   base + "/link-to-run 1",
      base + "/link-to-tools/* 1", base + "/dangling 0",  base + "/tools/run/* 0", base + "/tools 0",
  };
  for (const std::string& line : expected)
    ASSERT_TRUE(Add(line.substr(0, line.size() - 2)).Status) << line;
  EXPECT_EQ(Listed(), expected); // in the order added
}

// The control handlers' reload of an executable's other instances.
class TSiblingReloader : public THttpCommandServer {
public:
  using THttpCommandServer::ReloadSiblings;
  using THttpCommandServer::THttpCommandServer;
};
// It changes other items of the table: a call without the held table guard does not compile.
template <typename TReloader> constexpr bool ReloadsWithoutLock = requires(TReloader& Reloader, TProcessItem& Process) {
  // True only if ReloadSiblings can be called with the item alone, without a guard argument.
  Reloader.ReloadSiblings(Process);
};
// Asserts that no overload without the guard is reachable.
static_assert(!ReloadsWithoutLock<TSiblingReloader>);

TEST_F(AutoBlockCommandsTest, ReloadSiblingsGivesTheOtherInstancesOfTheExecutableItsStoredControls) {
  TProcessItem& changed = FHarness.StartProcess(30, "/usr/bin/shared");
  FHarness.StartProcess(31, "/usr/bin/shared");
  FHarness.StartProcess(32, "/usr/bin/other");
  // Every row gets the same stored values, including "/usr/bin/other"'s row. Item 32 staying
  // regular therefore shows that only instances of the same executable are reloaded.
  FRaw.Exec("UPDATE PROCESS SET CTRL_TYPE = 1, RECV_LIMIT = 64, PRIORITY = 2, PINNED = 1");
  // The password check refuses every password; the command server is used here only for
  // ReloadSiblings.
  TSiblingReloader reloader(THttpCommandServer::TPasswordCheck::Quick([](const std::string&) { return false; }), 0);
  {
    // The guard of another table holds the wrong lock: nothing is reloaded.
    TFakeTimedTable other(1);
    TLockGuard guard(*other.Table);
    // A guard of a different table fails the assertion before any item is touched, which the later
    // check on item 31 confirms.
    EXPECT_THROW(reloader.ReloadSiblings(guard, changed), EAssertionFailed);
  }
  {
    TLockGuard guard(FHarness.Table());
    EXPECT_EQ(FHarness.Table().GetItem(31)->ShapingParams().CtrlType(), ctRegular);
    reloader.ReloadSiblings(guard, changed);
  }
  TLockGuard guard(FHarness.Table());
  const TProcessItem& sibling = *FHarness.Table().GetItem(31);
  EXPECT_EQ(sibling.ShapingParams().CtrlType(), ctLimited);
  EXPECT_EQ(sibling.ShapingParams().RecvLimit(), 64);
  // The stored PRIORITY of 2 comes back as prLow.
  EXPECT_EQ(sibling.Priority(), prLow);
  EXPECT_TRUE(sibling.Pinned());
  // The item passed in is left as it is; only its siblings are reloaded.
  EXPECT_EQ(changed.ShapingParams().CtrlType(), ctRegular); // its own caller stores it
  EXPECT_EQ(FHarness.Table().GetItem(32)->ShapingParams().CtrlType(), ctRegular);
}

} // namespace
