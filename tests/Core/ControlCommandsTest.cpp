// The controls of a process and of the whole computer, and ending a process, through
// the command server on loopback over a real database file and a process table the
// tests fill.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "CommandServerHarness.h"
#include "Common.Catalogue.h"
#include "RawDatabaseFile.h"
#include "Support/ChildProcess.h"
#include "Support/Eventually.h"

namespace {

using qvtest::TReply;

// A request writer of the controls' values, in the console's order.
std::function<void(TCommandWriter&)> LimitRequest(uint32_t ProcessId, int32_t CtrlType, int32_t RecvLimit = 0,
                                                  int32_t SendLimit = 0, int32_t RecvDelay = 0, int32_t SendDelay = 0) {
  // The lambda captures every argument by value, so the writer can run after LimitRequest has
  // returned. Nodes go out in a fixed order: the pid, then the four limits, then the control type.
  return [=](TCommandWriter& Writer) {
    // A ProcessId of 0 writes no pid node, which is how XmlSetDeviceLimit requests are built here:
    // the device limit belongs to no process.
    if (ProcessId != 0) Writer.WriteCardinal(NodePid, ProcessId);
    Writer.WriteInteger(NodeRecvLimit, RecvLimit);
    Writer.WriteInteger(NodeSendLimit, SendLimit);
    Writer.WriteInteger(NodeRecvDelay, RecvDelay);
    Writer.WriteInteger(NodeSendDelay, SendDelay);
    // The cast lets values outside 0 to 3 reach the server unchanged. The tests expect 259 (0x103)
    // to be stored as its low byte 3, and 511 (0x1FF) to be refused with 255 in the message.
    Writer.WriteCardinal(NodeCtrlType, static_cast<uint32_t>(CtrlType));
  };
}

// The state of a process zombie: it has ended and waits for its parent.
bool IsZombie(pid_t ProcessId) {
  // If the process is gone or the file cannot be read, text stays empty, rfind finds nothing and
  // the result is false.
  std::ifstream stat("/proc/" + std::to_string(ProcessId) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold ')' or spaces, so the last ')' is searched
  // for. The state letter sits one space after it. For "42 (sleep) Z 1" the ')' is at 9 and
  // text[11] is 'Z'.
  const size_t commEnd = text.rfind(')');
  return commEnd != std::string::npos && commEnd + 2 < text.size() && text[commEnd + 2] == 'Z';
}

// Each test gets a fresh harness, with its command server, process table and database file, plus a
// raw reader of that same file for checking rows apart from the service.
class ControlCommandsTest : public ::testing::Test {
protected:
  // FRaw is built from FHarness's file, which works only because FHarness is declared before FRaw
  // and so is constructed first.
  ControlCommandsTest() : FRaw(FHarness.DatabaseFile()) {}

  TProcessDictionary& Table() { return FHarness.Table(); }

  // A process's stored controls in memory, as "ctrl recv send rdelay sdelay/priority/pinned/skipped".
  std::string InMemory(uint32_t ProcessId) {
    // The table lock is held while the item is read. GetItem's result is dereferenced as it is, so
    // callers pass only identifiers that their test has started.
    TLockGuard guard(Table());
    const TProcessItem& process = *Table().GetItem(ProcessId);
    const TShapingParams& params = process.ShapingParams();
    return std::to_string(params.CtrlType()) + " " + std::to_string(params.RecvLimit()) + " " +
           std::to_string(params.SendLimit()) + " " + std::to_string(params.RecvDelay()) + " " +
           std::to_string(params.SendDelay()) + "/" + std::to_string(process.Priority()) + "/" +
           std::to_string(process.Pinned()) + "/" + std::to_string(process.Skipped());
  }
  // The same of an executable's PROCESS row.
  std::string Stored(const std::string& FileName) {
    // The columns are joined in the same layout as InMemory, so one expected string checks both
    // the memory and the row.
    return FRaw.Value(
        "SELECT CTRL_TYPE || ' ' || RECV_LIMIT || ' ' || SEND_LIMIT || ' ' || RECV_DELAY || ' ' || "
        "SEND_DELAY || '/' || PRIORITY || '/' || PINNED || '/' || SKIPPED FROM PROCESS WHERE FILE_NAME = '" +
        FileName + "'");
  }
  // Only the device row with ID 0 is read. A refused device limit leaves no row, which the raw
  // reader reports as "(no row)".
  std::string StoredDevice() {
    return FRaw.Value("SELECT CTRL_TYPE || ' ' || RECV_LIMIT || ' ' || SEND_LIMIT || ' ' || RECV_DELAY || ' ' || "
                      "SEND_DELAY FROM DEVICE WHERE ID = 0");
  }
  // Only the pid node is sent; whether the process is really ended is checked by the callers
  // through /proc.
  TReply EndProcess(uint32_t ProcessId) {
    return FHarness.Send(XmlEndProcess, [&](TCommandWriter& Writer) { Writer.WriteCardinal(NodePid, ProcessId); });
  }

  qvtest::TCommandServerHarness FHarness;
  qvtest::TRawFile FRaw;
};

// The cases run in order against one process, so each expected string carries the changes of the
// cases before it.
TEST_F(ControlCommandsTest, EachSetCommandStoresItsValueInMemoryAndInTheRow) {
  FHarness.StartProcess(100, "/usr/bin/editor");
  const struct {
    const char* Name;
    TXMLCommand Command;
    std::function<void(TCommandWriter&)> Payload;
    std::string Expected;
  } cases[] = {
      {"limit", XmlSetProcessLimit, LimitRequest(100, ctLimited, 64, 32, 7, 8), "1 64 32 7 8/0/0/0"},
      {"priority", XmlSetProcessPriority,
       [](TCommandWriter& Writer) {
         Writer.WriteCardinal(NodePid, 100);
         Writer.WriteInteger(NodePriority, prHigh);
       },
       "1 64 32 7 8/1/0/0"},
      {"pinned", XmlSetProcessPinned,
       [](TCommandWriter& Writer) {
         Writer.WriteCardinal(NodePid, 100);
         Writer.WriteBool(NodePinned, true);
       },
       "1 64 32 7 8/1/1/0"},
      {"skipped", XmlSetProcessSkipped,
       [](TCommandWriter& Writer) {
         Writer.WriteCardinal(NodePid, 100);
         Writer.WriteBool(NodeSkipped, true);
       },
       "1 64 32 7 8/1/1/1"},
      {"ctrl-type 259 keeps its low byte", XmlSetProcessLimit, LimitRequest(100, 259), "3 0 0 0 0/1/1/1"},
      {"priority 258 keeps its low byte", XmlSetProcessPriority,
       [](TCommandWriter& Writer) {
         Writer.WriteCardinal(NodePid, 100);
         // 258 is 0x102, so the stored priority becomes its low byte 2.
         Writer.WriteInteger(NodePriority, 258);
       },
       "3 0 0 0 0/2/1/1"},
  };
  for (const auto& c : cases) {
    const TReply reply = FHarness.Send(c.Command, c.Payload);
    ASSERT_TRUE(reply.Status) << c.Name << ": " << reply.Message;
    EXPECT_EQ(InMemory(100), c.Expected) << c.Name;
    EXPECT_EQ(Stored("/usr/bin/editor"), c.Expected) << c.Name;
  }
}

// The state set here, type 2 with delays 40 and 50, must survive every refused request below, in
// memory and in the row alike.
TEST_F(ControlCommandsTest, BadRequestFailsAndChangesNothing) {
  FHarness.StartProcess(110, "/usr/bin/player");
  ASSERT_TRUE(FHarness.Send(XmlSetProcessLimit, LimitRequest(110, ctDelayed, 0, 0, 40, 50)).Status);
  const std::string before = "2 0 0 40 50/0/0/0";
  ASSERT_EQ(InMemory(110), before);
  const struct {
    const char* Name;
    TXMLCommand Command;
    std::function<void(TCommandWriter&)> Payload;
    std::string Message;
  } cases[] = {
      {"unknown control type", XmlSetProcessLimit, LimitRequest(110, 4, 1, 1, 1, 1),
       "Unknown control type: 4 (0 to 3 expected)"},
      {"control type whose low byte is unknown", XmlSetProcessLimit, LimitRequest(110, 511),
       "Unknown control type: 255 (0 to 3 expected)"},
      {"unknown priority", XmlSetProcessPriority,
       [](TCommandWriter& Writer) {
         Writer.WriteCardinal(NodePid, 110);
         Writer.WriteInteger(NodePriority, 3);
       },
       "Unknown priority: 3 (0 to 2 expected)"},
      {"malformed number after good ones", XmlSetProcessLimit,
       [](TCommandWriter& Writer) {
         Writer.WriteCardinal(NodePid, 110);
         Writer.WriteInteger(NodeRecvLimit, 5);
         Writer.WriteInteger(NodeSendLimit, 6);
         Writer.WriteString(NodeRecvDelay, "soon");
         Writer.WriteCardinal(NodeCtrlType, ctLimited);
       },
       ""},
      {"malformed Boolean", XmlSetProcessPinned,
       [](TCommandWriter& Writer) {
         Writer.WriteCardinal(NodePid, 110);
         Writer.WriteString(NodePinned, "maybe");
       },
       ""},
  };
  for (const auto& c : cases) {
    const TReply reply = FHarness.Send(c.Command, c.Payload);
    EXPECT_FALSE(reply.Status) << c.Name;
    // An empty Message in a case only demands that some error text comes back.
    if (!c.Message.empty())
      EXPECT_EQ(reply.Message, c.Message) << c.Name;
    else
      EXPECT_FALSE(reply.Message.empty()) << c.Name;
    EXPECT_EQ(InMemory(110), before) << c.Name;
    EXPECT_EQ(Stored("/usr/bin/player"), before) << c.Name;
  }
  // A device request with type 9 must be refused before anything is stored.
  EXPECT_FALSE(FHarness.Send(XmlSetDeviceLimit, LimitRequest(0, 9)).Status);
  EXPECT_EQ(StoredDevice(), "(no row)");
}

// The limit is set through 121 and the pin through 120. Both changes reach both worker instances
// and their shared row, while /usr/bin/other stays at its defaults.
TEST_F(ControlCommandsTest, ChangeOnOneInstanceReachesTheOtherInstancesOfItsExecutable) {
  FHarness.StartProcess(120, "/usr/bin/worker");
  FHarness.StartProcess(121, "/usr/bin/worker");
  FHarness.StartProcess(122, "/usr/bin/other");
  ASSERT_TRUE(FHarness.Send(XmlSetProcessLimit, LimitRequest(121, ctBlocked)).Status);
  ASSERT_TRUE(FHarness
                  .Send(XmlSetProcessPinned,
                        [](TCommandWriter& Writer) {
                          Writer.WriteCardinal(NodePid, 120);
                          Writer.WriteBool(NodePinned, true);
                        })
                  .Status);
  EXPECT_EQ(InMemory(120), "3 0 0 0 0/0/1/0");
  EXPECT_EQ(InMemory(121), "3 0 0 0 0/0/1/0");
  EXPECT_EQ(InMemory(122), "0 0 0 0 0/0/0/0");
  EXPECT_EQ(Stored("/usr/bin/worker"), "3 0 0 0 0/0/1/0");
}

TEST_F(ControlCommandsTest, ProcessWithoutRowChangesInMemoryOnly) {
  // With no readable executable, no PROCESS row exists to share settings through.
  qvtest::FakeProcess unreadable; // its executable cannot be read: no row
  FHarness.StartProcess(130, unreadable);
  FHarness.StartProcess(131, unreadable);
  // COUNT and TOTAL of CTRL_TYPE together show that no row was added and none changed.
  const std::string rowsBefore = FRaw.Value("SELECT COUNT(*) || ' ' || TOTAL(CTRL_TYPE) FROM PROCESS");
  const TReply reply = FHarness.Send(XmlSetProcessLimit, LimitRequest(130, ctLimited, 8, 9));
  ASSERT_TRUE(reply.Status) << reply.Message;
  EXPECT_EQ(InMemory(130), "1 8 9 0 0/0/0/0") << "in force, for the shaping and the sniff decision";
  EXPECT_EQ(InMemory(131), "0 0 0 0 0/0/0/0") << "no row makes no siblings";
  EXPECT_EQ(FRaw.Value("SELECT COUNT(*) || ' ' || TOTAL(CTRL_TYPE) FROM PROCESS"), rowsBefore);
}

// A limit must be in force where it is acknowledged; the other changes of a process
// that has just ended are passed over, as the console passes over such a process.
TEST_F(ControlCommandsTest, ProcessNotInTheTableChangesNothingAndOnlyItsLimitFails) {
  FHarness.StartProcess(140, "/usr/bin/short");
  const std::string rowsBefore = FRaw.Value("SELECT COUNT(*) || ' ' || TOTAL(CTRL_TYPE) FROM PROCESS");
  for (const TXMLCommand command :
       {XmlSetProcessLimit, XmlSetProcessPriority, XmlSetProcessPinned, XmlSetProcessSkipped, XmlEndProcess}) {
    // Pid 141 was never started. The same limit payload is sent with every command, and only
    // XmlSetProcessLimit is expected to report failure.
    const TReply reply = FHarness.Send(command, LimitRequest(141, ctBlocked));
    EXPECT_EQ(reply.Status, command != XmlSetProcessLimit) << XmlCommandName(command) << ": " << reply.Message;
  }
  EXPECT_EQ(FRaw.Value("SELECT COUNT(*) || ' ' || TOTAL(CTRL_TYPE) FROM PROCESS"), rowsBefore);
}

TEST_F(ControlCommandsTest, RowThatCannotBeWrittenFailsTheCommandAndLeavesMemoryAsStored) {
  FHarness.StartProcess(150, "/usr/bin/locked");
  {
    // query_only is set under the database lock, so every later write through this connection
    // fails with a read-only error.
    TLockGuard guard(FHarness.Database());
    FHarness.Database().ExecSQL("PRAGMA query_only = 1");
  }
  TReply reply = FHarness.Send(XmlSetProcessLimit, LimitRequest(150, ctBlocked));
  EXPECT_FALSE(reply.Status);
  EXPECT_NE(reply.Message.find("readonly"), std::string::npos) << reply.Message;
  // The failed write leaves memory at the stored defaults rather than at the value that was asked
  // for.
  EXPECT_EQ(InMemory(150), "0 0 0 0 0/0/0/0");
  reply = FHarness.Send(XmlSetDeviceLimit, LimitRequest(0, ctBlocked));
  EXPECT_FALSE(reply.Status);
  TLockGuard guard(Table());
  // The device request fails too, and the table's own control type stays ctRegular.
  EXPECT_EQ(Table().ShapingParams().CtrlType(), ctRegular);
}

TEST_F(ControlCommandsTest, DeviceLimitIsStoredWithTheLowByteOfItsControlType) {
  // 259 is stored as 3, and the table then reports ctBlocked with every limit as sent.
  const TReply reply = FHarness.Send(XmlSetDeviceLimit, LimitRequest(0, 259, 100, 200, 300, 400));
  ASSERT_TRUE(reply.Status) << reply.Message;
  EXPECT_EQ(StoredDevice(), "3 100 200 300 400");
  TLockGuard guard(Table());
  EXPECT_EQ(Table().ShapingParams().CtrlType(), ctBlocked);
  EXPECT_EQ(Table().ShapingParams().SendDelay(), 400);
}

TEST_F(ControlCommandsTest, EndProcessKillsARealChildButNeverAProtectedProcess) {
  qvtest::ChildProcess victim("/bin/sleep", {"60"});
  qvtest::ChildProcess critical("/bin/sleep", {"60"});
  // The child is registered under its real pid, so ending it sends a real signal. Being this
  // test's child, it stays a zombie until it is reaped, which IsZombie can see.
  FHarness.StartProcess(static_cast<uint32_t>(victim.Pid()), "/bin/sleep");
  qvtest::FakeProcess criticalFacts;
  criticalFacts.ImagePath = "/bin/sleep";
  criticalFacts.IsCritical = true;
  FHarness.StartProcess(static_cast<uint32_t>(critical.Pid()), criticalFacts);
  FHarness.StartProcess(static_cast<uint32_t>(::getpid()), "/usr/sbin/QVCore");

  // Both the critical process and the service's own pid are answered with success even though
  // neither of them is ended.
  for (const pid_t protectedProcess : {critical.Pid(), ::getpid()})
    EXPECT_TRUE(EndProcess(static_cast<uint32_t>(protectedProcess)).Status);
  const TReply reply = EndProcess(static_cast<uint32_t>(victim.Pid()));
  EXPECT_TRUE(reply.Status) << reply.Message;
  EXPECT_TRUE(qvtest::Eventually([&] { return IsZombie(victim.Pid()); })) << "the child was not ended";
  // The pause gives any wrongly sent kill time to land before the critical child is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(IsZombie(critical.Pid())) << "a critical process was ended";
  // This test runs on, so the service's own process was spared too.
}

TEST_F(ControlCommandsTest, EndProcessSparesAProcessWhoseIdentifierPassedToAnother) {
  qvtest::ChildProcess successor("/bin/sleep", {"60"});
  // The table's item belongs to a process that has ended; its identifier now names
  // another program, which must survive.
  FHarness.StartProcess(static_cast<uint32_t>(successor.Pid()), "/usr/bin/ended");
  // The item is marked ended, so its pid, now held by the successor, must not be signalled. The
  // command still reports success.
  FHarness.Processes().End(static_cast<uint32_t>(successor.Pid())); // its handle shows it ended
  EXPECT_TRUE(EndProcess(static_cast<uint32_t>(successor.Pid())).Status);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(IsZombie(successor.Pid()));
}

} // namespace
