// Requests whose values are no values (text that is no UTF-8, references to no
// character, elements where a number belongs, kinds and processes that do not exist),
// sent byte for byte as a hostile client would, through the command server on loopback
// over a real database file: each gets a clear error, and nothing is stored.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>

#include "CommandServerHarness.h"
#include "Common.Catalogue.h"
#include "RawDatabaseFile.h"

namespace {

using qvtest::TRawFile;

// A reply as the client sees it: the HTTP status, and the envelope's status and message
// (for an envelope that cannot be read, the body's text).
struct TRawReply {
  int HttpStatus = 0;
  bool Status = false;
  std::string Message;
};

// What stays the same when a request is refused: the stored entries and controls, and
// the controls in force.
struct TStoredState {
  std::string AutoBlock;
  std::string Rows;
  std::string InForce;

  bool operator==(const TStoredState&) const = default;
};

constexpr uint32_t RunningProcess = 100;
constexpr uint32_t EndedProcess = 300;

class BadValuesTest : public ::testing::Test {
protected:
  BadValuesTest() : FRaw(FHarness.DatabaseFile()) {
    FHarness.StartProcess(RunningProcess, "/usr/bin/curl");
    FHarness.StartProcess(EndedProcess, "/usr/bin/gone");
    FHarness.Processes().Reap(EndedProcess);
    FHarness.Table().DeleteZombies();
  }

  // Posts Body (the payload, between "<root>" and the envelope) as it is.
  TRawReply Send(const std::string& Command, const std::string& Payload) {
    const std::string body = "\xEF\xBB\xBF<root>" + Payload + "<command>" + Command +
                             "</command><status><value>0</value><message/></status></root>";
    httplib::Client client("127.0.0.1", FHarness.Server().Port());
    client.set_read_timeout(30, 0);
    const httplib::Headers login{{"Authorization", "Basic " + EncodeBase64Line("admin:")}};
    const auto result = client.Post("/", login, body, "text/xml");
    if (!result) throw std::runtime_error("no reply to " + Command);
    TRawReply reply{result->status, false, result->body};
    if (result->status != 200) return reply;
    TCommandReader reader(result->body);
    reader.Load();
    reply.Status = reader.Status();
    reply.Message = reader.Message();
    return reply;
  }

  TStoredState Stored() {
    TStoredState state;
    state.AutoBlock = FRaw.Value("SELECT COUNT(*) || ':' || IFNULL(group_concat(hex(FILE_NAME)), '') FROM AUTOBLOCK");
    state.Rows =
        FRaw.Value("SELECT group_concat(FILE_NAME || '=' || CTRL_TYPE || ',' || RECV_LIMIT, ';') FROM PROCESS");
    TLockGuard guard(FHarness.Table());
    const TShapingParams& params = FHarness.Table().GetItem(RunningProcess)->ShapingParams();
    state.InForce = std::to_string(params.CtrlType()) + "," + std::to_string(params.RecvLimit()) + "/" +
                    std::to_string(FHarness.Table().AutoBlock(guard).Count());
    return state;
  }

  qvtest::TCommandServerHarness FHarness;
  TRawFile FRaw;
};

const std::string LimitValues = "<recv-limit>64</recv-limit><send-limit>0</send-limit>"
                                "<recv-delay>0</recv-delay><send-delay>0</send-delay>";

std::string LimitOf(const std::string& Pid, const std::string& CtrlType = "<ctrl-type>1</ctrl-type>") {
  return "<pid>" + Pid + "</pid>" + LimitValues + CtrlType;
}

TEST_F(BadValuesTest, EachBadValueGetsAClearErrorAndNothingIsStored) {
  const struct {
    const char* Name;
    std::string Command;
    std::string Payload;
    int HttpStatus; // 200: a reply with status 0; 500: the envelope cannot be read
    std::string Message;
  } cases[] = {
      {"file name that is no UTF-8", "XmlAddAutoBlock", "<filename>/opt/\xFF\xFE\xC0\xAF</filename>", 200,
       "Node \"filename\" holds text that is not valid UTF-8"},
      {"file name of half a surrogate pair", "XmlAddAutoBlock", "<filename>/opt/&#xD800;</filename>", 500,
       "Invalid character reference &#xD800; at offset 24"},
      {"file name with a NUL inside", "XmlAddAutoBlock", "<filename>/opt/x&#0;y</filename>", 500,
       "Invalid character reference &#0; at offset 25"},
      {"control type holding an element", "XmlSetProcessLimit", LimitOf("100", "<ctrl-type><a>1</a></ctrl-type>"), 200,
       "Node \"ctrl-type\" holds elements, not a value"},
      {"usage period type 99", "XmlGetProcessUsage", "<type>99</type>", 200,
       "Unknown usage period type: 99 (0 to 4 expected)"},
      {"usage period type 99 by date", "XmlGetUsageByDate", "<type>99</type>", 200,
       "Unknown usage period type: 99 (0 to 4 expected)"},
      {"history type \"x\"", "XmlGetLargeFlow", "<type>x</type>", 200,
       "Unknown history type \"x\" (\"h\", \"p\" or \"c\" expected)"},
      {"limit of process -1", "XmlSetProcessLimit", LimitOf("-1"), 200, "Process 4294967295 is not running"},
      {"limit of process 0", "XmlSetProcessLimit", LimitOf("0"), 200, "Process 0 is not running"},
      {"limit of a process that has ended", "XmlSetProcessLimit", LimitOf("300"), 200, "Process 300 is not running"},
  };
  const TStoredState before = Stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRawReply reply = Send(c.Command, c.Payload);
    EXPECT_EQ(reply.HttpStatus, c.HttpStatus);
    EXPECT_FALSE(reply.Status);
    EXPECT_EQ(reply.Message, c.Message);
    EXPECT_TRUE(Stored() == before) << Stored().AutoBlock << " " << Stored().Rows << " " << Stored().InForce;
  }
}

// What the wire rules let through stays: a negative limit is stored as sent, a control
// type counts by its low byte, and a file name of any script is stored and read back.
TEST_F(BadValuesTest, ValuesTheWireRulesAllowAreStillStored) {
  TRawReply reply = Send("XmlSetProcessLimit", "<pid>100</pid><recv-limit>-5</recv-limit><ctrl-type>257</ctrl-type>");
  ASSERT_TRUE(reply.Status) << reply.Message;
  EXPECT_EQ(Stored().InForce, "1,-5/0");

  const std::string name = "/opt/caf\xC3\xA9/\xE7\x8C\xAB";
  reply = Send("XmlAddAutoBlock", "<filename>" + name + "</filename>");
  ASSERT_TRUE(reply.Status) << reply.Message;
  const qvtest::TReply list = FHarness.Send(XmlGetAutoBlock);
  ASSERT_EQ(list.List(NodeAutoBlock).size(), 1u);
  EXPECT_EQ(list.List(NodeAutoBlock)[0][NodeFilename], name);
}

} // namespace
