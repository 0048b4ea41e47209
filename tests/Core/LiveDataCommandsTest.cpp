// The session setup, the process and connection lists and the two-hour histories,
// through the command server on loopback over a process table the tests fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CommandServerHarness.h"
#include "Common.Catalogue.h"
#include "Common.Types.h"
#include "Core.ConnectionEndpoint.h"
#include "LiveTableSupport.h"

namespace {

using qvtest::TReply;
using qvtest::TReplyItem;

// Each test fills the harness's process table and settings directly and then sends one command
// over loopback. The helpers send a command with an optional payload writer and pull the named
// list items out of the reply.
class LiveDataCommandsTest : public ::testing::Test {
protected:
  TProcessDictionary& Table() { return FHarness.Table(); }

  // An empty Payload sends the command with nothing written; a reply with a false status still
  // returns its list, after the failed expectation.
  std::vector<TReplyItem> Processes(const std::function<void(TCommandWriter&)>& Payload = {}) {
    const TReply reply = FHarness.Send(XmlGetProcessTable, Payload);
    EXPECT_TRUE(reply.Status) << reply.Message;
    return reply.List(NodeProcess);
  }
  std::vector<TReplyItem> ProcessesOnline(bool Online) {
    return Processes([&](TCommandWriter& Writer) { Writer.WriteBool(NodeOnline, Online); });
  }
  std::vector<TReplyItem> Connections(uint32_t ProcessId) {
    const TReply reply =
        FHarness.Send(XmlGetConnections, [&](TCommandWriter& Writer) { Writer.WriteCardinal(NodePid, ProcessId); });
    EXPECT_TRUE(reply.Status) << reply.Message;
    return reply.List(NodeConnection);
  }
  TReply LargeFlow(const std::function<void(TCommandWriter&)>& Payload) {
    return FHarness.Send(XmlGetLargeFlow, Payload);
  }

  // The two histories of a large-flow reply, as "recv/send" of their first Count samples.
  static std::string LargeSamples(const TReply& Reply, int Count = 3) {
    const qvtest::TReplyDocument document(Reply.Body);
    TFlowInfo recv = TFlowInfo::CreateLarge();
    TFlowInfo send = TFlowInfo::CreateLarge();
    recv.SetAsString(document.Root().child(NodeRecvFlow).text().as_string());
    send.SetAsString(document.Root().child(NodeSendFlow).text().as_string());
    return Samples(recv, Count) + "/" + Samples(send, Count);
  }
  static std::string Samples(const TFlowInfo& Flow, int Count) {
    std::string text;
    for (int i = 0; i < Count; ++i) {
      if (i > 0) text += ',';
      text += std::to_string(Flow.GetItem(i));
    }
    return text;
  }
  // How many Base64 characters a history's text has, in how many lines.
  static std::string Shape(const std::string& Text) {
    const size_t breaks = std::count(Text.begin(), Text.end(), '\n');
    const size_t characters = Text.size() - breaks - std::count(Text.begin(), Text.end(), '\r');
    return std::to_string(characters) + " characters in " + std::to_string(breaks + 1) + " lines";
  }
  static std::vector<std::string> Pids(const std::vector<TReplyItem>& Items) {
    std::vector<std::string> pids;
    for (const TReplyItem& item : Items)
      pids.push_back(item[NodePid]);
    return pids;
  }

  qvtest::TCommandServerHarness FHarness;
};

TEST_F(LiveDataCommandsTest, SessionSetupReportsVersionNameSettingsAndComputerControl) {
  {
    // Settings and shaping parameters are changed under their own locks before the command reads
    // them.
    TLockGuard guard(FHarness.Settings());
    FHarness.Settings().SetFilterUsed(true);
    FHarness.Settings().SetMonthStarts(17);
  }
  {
    TLockGuard guard(Table());
    Table().ShapingParams().SetCtrlType(ctDelayed);
    Table().ShapingParams().SetRecvLimit(1);
    Table().ShapingParams().SetSendLimit(2);
    Table().ShapingParams().SetRecvDelay(300);
    Table().ShapingParams().SetSendDelay(400);
  }
  const TReply reply = FHarness.Send(XmlSessionSetup);
  ASSERT_TRUE(reply.Status) << reply.Message;
  const qvtest::TReplyDocument document(reply.Body);
  const pugi::xml_node root = document.Root();
  EXPECT_EQ(root.child_value(NodeVersion), GetVersionString());
  EXPECT_EQ(root.child_value(NodeNodename), GetNodeName());
  std::string shape;
  // Only element children are listed, so version and nodename, which hold just text, show as empty
  // braces.
  for (const pugi::xml_node node : root.children()) {
    shape += std::string(node.name()) + "{";
    for (const pugi::xml_node value : node.children())
      if (value.type() == pugi::node_element) shape += std::string(value.name()) + "=" + value.text().as_string() + " ";
    shape += "}";
  }
  EXPECT_EQ(shape, "version{}nodename{}settings{filtered=1 mstarts=17 }"
                   "limits{ctrl-type=2 recv-limit=1 send-limit=2 recv-delay=300 send-delay=400 }"
                   "command{}status{value=1 message= }");
}

TEST_F(LiveDataCommandsTest, OnlineListsPinnedAndConnectedProcessesOnly) {
  // Started as 30, 10, 20 on purpose: every reply lists them in the order 10, 20, 30.
  FHarness.StartProcess(30, "/usr/bin/connected");
  FHarness.StartProcess(10, "/usr/bin/pinned").SetPinned(true);
  FHarness.StartProcess(20, "/usr/bin/idle");
  qvtest::AddConnection(Table(), 30, 7, "127.0.0.9", 80);

  // Online keeps process 30 for its connection and process 10 for being pinned; it leaves out the
  // idle process 20.
  EXPECT_EQ(Pids(ProcessesOnline(true)), (std::vector<std::string>{"10", "30"}));
  EXPECT_EQ(Pids(ProcessesOnline(false)), (std::vector<std::string>{"10", "20", "30"}));
  EXPECT_EQ(Pids(Processes()), (std::vector<std::string>{"10", "20", "30"})) << "without \"online\"";
}

TEST_F(LiveDataCommandsTest, ProcessItemCarriesEveryElementInOrderAndHistoriesOnlyWhileTheyHoldTraffic) {
  TProcessItem& busy = FHarness.StartProcess(41, "/opt/busy/app");
  FHarness.StartProcess(42, "/opt/quiet/app");
  {
    TLockGuard guard(Table());
    busy.ShapingParams().SetCtrlType(ctLimited);
    busy.ShapingParams().SetRecvLimit(64);
    busy.ShapingParams().SetSendLimit(32);
    busy.ShapingParams().SetRecvDelay(5);
    busy.ShapingParams().SetSendDelay(6);
    busy.SetPriority(prLow);
    busy.SetSkipped(true);
  }
  qvtest::AddConnection(Table(), 41, 99, "127.0.0.9", 443);
  // The first tick sets the baseline; traffic is counted after it and shows up as a sample at the
  // next tick.
  qvtest::PassSeconds(Table(), 1); // the counters' baseline
  qvtest::CountTraffic(Table(), 41, 99, 1000, 200);
  qvtest::PassSeconds(Table(), 1);

  std::vector<TReplyItem> items = Processes();
  ASSERT_EQ(items.size(), 2U);
  const TReplyItem& item = items[0];
  EXPECT_EQ(item.Names,
            (std::vector<std::string>{"pid", "row", "name", "desc", "service", "critical", "connected", "recv-bytes",
                                      "send-bytes", "recv-flow", "send-flow", "ctrl-type", "priority", "recv-limit",
                                      "send-limit", "recv-delay", "send-delay", "pinned", "skipped"}));
  EXPECT_EQ(item[NodePid], "41");
  EXPECT_EQ(item[NodeRow], std::to_string(busy.RowId()));
  EXPECT_EQ(item[NodeName], "/opt/busy/app");
  EXPECT_EQ(item[NodeConnected], "1");
  EXPECT_EQ(item[NodeRecvBytes] + "/" + item[NodeSendBytes], "1000/200");
  EXPECT_EQ(item[NodeCtrlType] + " " + item[NodePriority] + " " + item[NodeRecvLimit] + " " + item[NodeSendLimit] +
                " " + item[NodeRecvDelay] + " " + item[NodeSendDelay] + " " + item[NodePinned] + " " +
                item[NodeSkipped],
            "1 2 64 32 5 6 0 1");
  TFlowInfo recv = TFlowInfo::CreateSmall();
  recv.SetAsString(item[NodeRecvFlow]);
  // One sample per second: the newest is 1000 and the one before it is 0.
  EXPECT_EQ(Samples(recv, 2), "1000,0");
  EXPECT_EQ(Shape(item[NodeRecvFlow]), "1280 characters in 17 lines");
  // The quiet process has no traffic: no history at all.
  EXPECT_EQ(items[1].Values.count(NodeRecvFlow) + items[1].Values.count(NodeSendFlow), 0U);
  EXPECT_EQ(items[1][NodeConnected], "0");

  // Two idle minutes later the busy one's small histories are empty too, and left out;
  // its two-hour history still holds the traffic.
  qvtest::PassSeconds(Table(), 119);
  // The sample is 119 seconds old and the small history still shows it. One more second, 120 in
  // all, makes the small histories empty and leaves them out.
  EXPECT_EQ(Processes()[0].Values.count(NodeRecvFlow), 1U) << "the sample is 119 seconds old";
  qvtest::PassSeconds(Table(), 1);
  items = Processes();
  EXPECT_EQ(items[0].Values.count(NodeRecvFlow) + items[0].Values.count(NodeSendFlow), 0U);
  EXPECT_EQ(items[0][NodeRecvBytes], "1000");
  const TReply large = LargeFlow([](TCommandWriter& Writer) {
    Writer.WriteString(NodeType, LargeFlowProcess);
    Writer.WriteCardinal(NodePid, 41);
  });
  EXPECT_EQ(LargeSamples(large, 1), "0/0");
  TFlowInfo history = TFlowInfo::CreateLarge();
  history.SetAsString(qvtest::TReplyDocument(large.Body).Root().child_value(NodeRecvFlow));
  // In the two-hour history the same 1000 now sits at position 120, one position per second passed
  // since it was recorded.
  EXPECT_EQ(history.GetItem(120), 1000U);
}

TEST_F(LiveDataCommandsTest, ConnectionsAreListedByUnsignedKeyUnlessTheProcessIsSkipped) {
  FHarness.StartProcess(50, "/usr/bin/browser");
  // Above 2^63, so read as signed it would be negative and come first.
  const uint64_t highKey = 0xF000000000000001ULL;
  qvtest::AddConnection(Table(), 50, highKey, "127.0.0.7", 443, true);
  qvtest::AddConnection(Table(), 50, 5, "::1", 8080, false);
  qvtest::PassSeconds(Table(), 1);
  qvtest::CountTraffic(Table(), 50, highKey, 70, 80);
  qvtest::PassSeconds(Table(), 1);

  std::vector<TReplyItem> items = Connections(50);
  ASSERT_EQ(items.size(), 2U);
  // Key 5 comes before the high key, so connections are ordered by the unsigned key.
  EXPECT_EQ(items[0][NodeHash], "5");
  // Names lists the elements in reply order. The connection with no traffic has no recv-flow or
  // send-flow, and in the busy one the histories come before the byte counts.
  EXPECT_EQ(items[0].Names,
            (std::vector<std::string>{"hash", "remote", "location", "address", "outbound", "recv-bytes", "send-bytes"}))
      << "no traffic: no histories";
  EXPECT_EQ(items[0][NodeRemote], "::1: " + ServicePortName(8080));
  EXPECT_EQ(items[0][NodeOutbound], "0");
  const TReplyItem& busy = items[1];
  EXPECT_EQ(busy.Names, (std::vector<std::string>{"hash", "remote", "location", "address", "outbound", "recv-flow",
                                                  "send-flow", "recv-bytes", "send-bytes"}));
  EXPECT_EQ(busy[NodeHash], std::to_string(highKey));
  EXPECT_EQ(busy[NodeRemote], "127.0.0.7: " + ServicePortName(443));
  EXPECT_EQ(busy[NodeLocation], "XX");
  EXPECT_EQ(busy[NodeAddress], "127.0.0.7");
  EXPECT_EQ(busy[NodeOutbound], "1");
  EXPECT_EQ(busy[NodeRecvBytes] + "/" + busy[NodeSendBytes], "70/80");

  {
    TLockGuard guard(Table());
    Table().GetItem(50)->SetSkipped(true);
  }
  // A skipped process lists no connections, though the online filter still counts it as connected.
  EXPECT_TRUE(Connections(50).empty());
  EXPECT_EQ(Pids(ProcessesOnline(true)), std::vector<std::string>{"50"}) << "still listed as connected";
  EXPECT_TRUE(Connections(51).empty()) << "unknown process";
}

TEST_F(LiveDataCommandsTest, LargeFlowGivesTheSumOneProcessOrOneConnection) {
  FHarness.StartProcess(61, "/usr/bin/one");
  FHarness.StartProcess(62, "/usr/bin/two");
  qvtest::AddConnection(Table(), 61, 611, "127.0.0.2", 25);
  qvtest::PassSeconds(Table(), 1);
  // Second one: connection 611 of process 61 gets 10/1 and process 62 gets 100/2. Second two:
  // process 61 gets 20/3 on key 0 and process 62 gets 200/4.
  qvtest::CountTraffic(Table(), 61, 611, 10, 1);
  qvtest::CountTraffic(Table(), 62, 0, 100, 2);
  qvtest::PassSeconds(Table(), 1);
  qvtest::CountTraffic(Table(), 61, 0, 20, 3);
  qvtest::CountTraffic(Table(), 62, 0, 200, 4);
  qvtest::PassSeconds(Table(), 1);

  const auto typed = [](const char* Type) {
    return [Type](TCommandWriter& Writer) { Writer.WriteString(NodeType, Type); };
  };
  const auto process = [](uint32_t ProcessId) {
    return [ProcessId](TCommandWriter& Writer) {
      Writer.WriteString(NodeType, LargeFlowProcess);
      Writer.WriteCardinal(NodePid, ProcessId);
    };
  };
  const auto connection = [](uint64_t FlowKey) {
    return [FlowKey](TCommandWriter& Writer) {
      Writer.WriteString(NodeType, LargeFlowConnection);
      Writer.WriteUInt64(NodeHash, FlowKey);
    };
  };
  const struct {
    const char* Name;
    std::function<void(TCommandWriter&)> Payload;
    std::string Samples;
  } cases[] = {
      {"\"h\" sums every process position by position", typed(LargeFlowHost), "220,110,0/7,3,0"},
      {"\"p\" copies one process", process(62), "200,100,0/4,2,0"},
      {"\"p\" of an unknown process", process(63), "0,0,0/0,0,0"},
      {"\"c\" copies one connection", connection(611), "0,10,0/0,1,0"},
      {"\"c\" of an unknown key", connection(612), "0,0,0/0,0,0"},
  };
  for (const auto& c : cases) {
    const TReply reply = LargeFlow(c.Payload);
    ASSERT_TRUE(reply.Status) << c.Name << ": " << reply.Message;
    EXPECT_EQ(LargeSamples(reply), c.Samples) << c.Name;
    // Every reply carries a full-length history, including those for unknown processes or keys,
    // which are all zeros.
    EXPECT_EQ(Shape(qvtest::TReplyDocument(reply.Body).Root().child_value(NodeRecvFlow)),
              "76800 characters in 1011 lines")
        << c.Name;
  }

  // A connection that has just closed leaves nothing to copy.
  qvtest::CloseConnection(Table(), 61, 611);
  EXPECT_EQ(LargeSamples(LargeFlow(connection(611))), "0,0,0/0,0,0");
}

TEST_F(LiveDataCommandsTest, LargeFlowOfAnotherTypeFailsNamingTheTypeAndWithoutHistories) {
  // Only the single lowercase letters are accepted: "H" fails for its case, and "hp" and the empty
  // type fail as well.
  for (const char* type : {"H", "x", "", "hp"}) {
    const TReply reply = LargeFlow([&](TCommandWriter& Writer) { Writer.WriteString(NodeType, type); });
    EXPECT_FALSE(reply.Status) << type;
    EXPECT_EQ(reply.Message, "Unknown history type \"" + std::string(type) + "\" (\"h\", \"p\" or \"c\" expected)")
        << type;
    // A failed reply carries no history element at all.
    EXPECT_EQ(reply.Body.find(NodeRecvFlow), std::string::npos) << type;
  }
}

} // namespace
