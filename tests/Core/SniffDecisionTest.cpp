// The once-a-second sniff-mode decision: every way the service writes a control makes
// the very next decision see it, while a decision after no write asks the database
// nothing. Writes go through the command server on loopback, as the console makes them,
// over a real database file and a process table the tests fill.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "CommandServerHarness.h"
#include "Common.Catalogue.h"
#include "Core.SniffDecision.h"
#include "RawDatabaseFile.h"

namespace {

using qvtest::TReply;
using namespace std::chrono_literals;

class SniffDecisionTest : public ::testing::Test {
protected:
  SniffDecisionTest() : FRaw(FHarness.DatabaseFile()) {}

  bool SniffMode(std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::now()) {
    return FDecision.SniffMode(FHarness.Table(), FHarness.Database(), Now);
  }

  TReply SetControl(TXMLCommand Command, uint32_t ProcessId, TCtrlType CtrlType) {
    return FHarness.Send(Command, [=](TCommandWriter& Writer) {
      if (ProcessId != 0) Writer.WriteCardinal(NodePid, ProcessId);
      Writer.WriteInteger(NodeRecvLimit, 10);
      Writer.WriteInteger(NodeSendLimit, 10);
      Writer.WriteInteger(NodeRecvDelay, 100);
      Writer.WriteInteger(NodeSendDelay, 100);
      Writer.WriteCardinal(NodeCtrlType, CtrlType);
    });
  }
  TReply SetPriority(uint32_t ProcessId, TPriority Priority) {
    return FHarness.Send(XmlSetProcessPriority, [=](TCommandWriter& Writer) {
      Writer.WriteCardinal(NodePid, ProcessId);
      Writer.WriteInteger(NodePriority, Priority);
    });
  }
  TReply AutoBlock(TXMLCommand Command, const std::string& Entry) {
    return FHarness.Send(Command, [&](TCommandWriter& Writer) { Writer.WriteString(NodeFilename, Entry); });
  }

  qvtest::TCommandServerHarness FHarness;
  qvtest::TRawFile FRaw;
  TSniffModeDecision FDecision;
};

// Each write of a control switches the very next decision to diverting, and its undoing
// switches the next one back, with no full check in between (the calls are seconds apart
// at most).
TEST_F(SniffDecisionTest, EachKindOfWriteSwitchesTheNextDecision) {
  constexpr uint32_t Editor = 100;
  constexpr uint32_t Rowless = 101; // its executable cannot be read: it has no row
  constexpr uint32_t NewTool = 102;
  FHarness.StartProcess(Editor, "/usr/bin/editor");
  qvtest::FakeProcess rowless;
  FHarness.StartProcess(Rowless, rowless);
  const struct {
    const char* Name;
    std::function<void()> Write;
    std::function<void()> Undo;
  } cases[] = {
      {"process limit", [&] { SetControl(XmlSetProcessLimit, Editor, ctLimited); },
       [&] { SetControl(XmlSetProcessLimit, Editor, ctRegular); }},
      {"process delay", [&] { SetControl(XmlSetProcessLimit, Editor, ctDelayed); },
       [&] { SetControl(XmlSetProcessLimit, Editor, ctRegular); }},
      {"process block", [&] { SetControl(XmlSetProcessLimit, Editor, ctBlocked); },
       [&] { SetControl(XmlSetProcessLimit, Editor, ctRegular); }},
      {"high priority", [&] { SetPriority(Editor, prHigh); }, [&] { SetPriority(Editor, prNormal); }},
      {"low priority", [&] { SetPriority(Editor, prLow); }, [&] { SetPriority(Editor, prNormal); }},
      {"computer-wide limit", [&] { SetControl(XmlSetDeviceLimit, 0, ctLimited); },
       [&] { SetControl(XmlSetDeviceLimit, 0, ctRegular); }},
      {"computer-wide delay", [&] { SetControl(XmlSetDeviceLimit, 0, ctDelayed); },
       [&] { SetControl(XmlSetDeviceLimit, 0, ctRegular); }},
      {"automatic block of a running program", [&] { AutoBlock(XmlAddAutoBlock, "/usr/bin/editor"); },
       [&] { AutoBlock(XmlDelAutoBlock, "/usr/bin/editor"); }},
      {"automatic block of a stored program not running",
       [&] {
         FRaw.Exec("INSERT INTO PROCESS (FILE_NAME, FILE_DESC) VALUES ('/usr/bin/stored', '')");
         AutoBlock(XmlAddAutoBlock, "/usr/bin/stored");
       },
       [&] { AutoBlock(XmlDelAutoBlock, "/usr/bin/stored"); }},
      {"automatic block of a program not met yet",
       [&] {
         // The entry changes no row; the packets of its program's first connection must
         // be held all the same.
         AutoBlock(XmlAddAutoBlock, "/opt/new/*");
         ASSERT_FALSE(SniffMode());
         FHarness.StartProcess(NewTool, "/opt/new/tool");
       },
       [&] { AutoBlock(XmlDelAutoBlock, "/opt/new/*"); }},
      {"limit held in memory only", [&] { SetControl(XmlSetProcessLimit, Rowless, ctLimited); },
       [&] { SetControl(XmlSetProcessLimit, Rowless, ctRegular); }},
      {"priority held in memory only", [&] { SetPriority(Rowless, prLow); }, [&] { SetPriority(Rowless, prNormal); }},
  };
  ASSERT_TRUE(SniffMode());
  for (const auto& c : cases) {
    c.Write();
    EXPECT_FALSE(SniffMode()) << c.Name;
    EXPECT_FALSE(SniffMode()) << c.Name << ", a step later";
    c.Undo();
    EXPECT_TRUE(SniffMode()) << c.Name << " undone";
  }
}

// A decision after no write asks the database nothing: a control written behind the
// service's back is seen only by the full check a minute after the last one, or after
// the next counted write.
TEST_F(SniffDecisionTest, WithoutAWriteOnlyTheMinutelyCheckAsksTheDatabase) {
  FHarness.StartProcess(100, "/usr/bin/editor");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SniffMode(start));
  FRaw.Exec("UPDATE PROCESS SET CTRL_TYPE = 1");
  EXPECT_TRUE(SniffMode(start + 1s));
  EXPECT_TRUE(SniffMode(start + TSniffModeDecision::FullCheckInterval - 1s));
  EXPECT_FALSE(SniffMode(start + TSniffModeDecision::FullCheckInterval));

  FRaw.Exec("UPDATE PROCESS SET CTRL_TYPE = 0");
  const auto later = start + TSniffModeDecision::FullCheckInterval + 1s;
  EXPECT_FALSE(SniffMode(later));
  TProcessDictionary::NoteStoredControlsChanged();
  EXPECT_TRUE(SniffMode(later));
}

} // namespace
