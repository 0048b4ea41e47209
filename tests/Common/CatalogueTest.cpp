/*
 * Checks, table-driven, that every command's request and reply survive being written by
 * TCommandWriter and read back by TCommandReader. Each payload is a tree of TElement values,
 * containers and lists. A value records how it is written, which reader reads it and which typed
 * result is expected. WriteElements and ReadElements walk the same tree, and RoundTrip wraps a
 * payload in an envelope with command and status. Further tests check that the table covers the
 * commands in order, and pin the width rules of ReadPid, ReadLowByte, ReadCtrlType and
 * ReadPriority on hand-made documents.
 */
#include "Common.Catalogue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Common.DateTime.h"
#include "Common.Shaping.h"
#include "Common.Streaming.h"

namespace {

// How a value is written, and how the reading side reads it.
enum TWrite { wAbsent, wBool, wInteger, wCardinal, wUInt64, wString, wDate, wFlow };
// The helpers below pair a writer kind with a reader kind; rPid, rLowByte, rCtrlType and rPriority
// call the width-converting read functions instead of a plain reader method.
enum TRead { rBool, rInteger, rInt64, rUInt64, rString, rDate, rFlow, rPid, rLowByte, rCtrlType, rPriority };

// What the test writes and expects to read. Readers that keep 32 bits or a byte
// give their result as uint64_t, signed readers as int64_t.
using TValue = std::variant<bool, std::int64_t, std::uint64_t, std::string, TDate, TFlowData>;

// Kind decides which fields matter. Values use Write, Written, Read and Expected; containers use
// Children; lists use Items, each entry written as a NodeItem child.
struct TElement {
  enum TKind { Value, Container, List } Kind = Value;
  const char* Name = "";
  TWrite Write = wAbsent;
  TValue Written;
  TRead Read = rBool;
  TValue Expected;
  std::vector<TElement> Children;           // a container's values
  std::vector<std::vector<TElement>> Items; // a list's entries
};

TElement Val(const char* Name, TWrite Write, TValue Written, TRead Read, TValue Expected) {
  return {TElement::Value, Name, Write, std::move(Written), Read, std::move(Expected), {}, {}};
}
// These helpers write and read with the same kind, so the written and expected values are
// identical.
TElement B(const char* Name, bool V) { return Val(Name, wBool, V, rBool, V); }
TElement I(const char* Name, std::int64_t V) { return Val(Name, wInteger, V, rInteger, V); }
TElement U(const char* Name, std::uint64_t V) { return Val(Name, wUInt64, V, rUInt64, V); }
TElement S(const char* Name, std::string V) { return Val(Name, wString, V, rString, V); }
TElement D(const char* Name, TDate V) { return Val(Name, wDate, V, rDate, V); }
TElement F(const char* Name, const TFlowData& V) { return Val(Name, wFlow, V, rFlow, V); }
// An optional history that is not written reads as all zeros.
TElement NoFlow(const char* Name) { return Val(Name, wAbsent, {}, rFlow, TFlowData(TFlowInfo::SmallSize, 0)); }
// pid: written unsigned 32-bit, read as signed 64-bit of which the low 32 bits count.
TElement Pid(std::uint32_t V) { return Val(NodePid, wCardinal, std::uint64_t{V}, rPid, std::uint64_t{V}); }
// Unsigned 8-bit request values: written as cardinals, read as integers keeping the low byte.
TElement ByteC(const char* Name, std::uint8_t V) {
  // ReadLowByte reads the node as a signed integer and keeps the low byte, so the result is
  // expected as uint64_t.
  return Val(Name, wCardinal, std::uint64_t{V}, rLowByte, std::uint64_t{V});
}
// The control type appears as a cardinal in some requests and as an integer in others; both are
// read with ReadCtrlType and expected as uint64_t.
TElement CtrlTypeC(TCtrlType V) { return Val(NodeCtrlType, wCardinal, std::uint64_t{V}, rCtrlType, std::uint64_t{V}); }
TElement CtrlTypeI(TCtrlType V) { return Val(NodeCtrlType, wInteger, std::int64_t{V}, rCtrlType, std::uint64_t{V}); }
TElement PriorityI(TPriority V) { return Val(NodePriority, wInteger, std::int64_t{V}, rPriority, std::uint64_t{V}); }
TElement Container(const char* Name, std::vector<TElement> Children) {
  return {TElement::Container, Name, wAbsent, {}, rBool, {}, std::move(Children), {}};
}
TElement List(const char* Name, std::vector<std::vector<TElement>> Items) {
  return {TElement::List, Name, wAbsent, {}, rBool, {}, {}, std::move(Items)};
}

// Every third sample (i = 0, 3, 6, ...) has the top bit set so that the full 64-bit width is
// exercised; for example, seed 3 gives 3 + 2^63, then 6, then 9.
TFlowData History(int Size, std::uint64_t Seed) {
  TFlowData Samples(static_cast<std::size_t>(Size));
  for (std::size_t i = 0; i < Samples.size(); ++i)
    Samples[i] = Seed * (i + 1) + (i % 3 == 0 ? 1ull << 63 : 0);
  return Samples;
}

// Declared ahead because WriteElement and WriteElements call each other to walk nested containers
// and lists.
void WriteElements(TCommandWriter& Writer, const std::vector<TElement>& Elements);

void WriteElement(TCommandWriter& Writer, const TElement& E) {
  switch (E.Kind) {
  case TElement::Container: {
    // The TPushedNode lasts until the return, and OpenNode comes after it; each list entry gets
    // its own TPushedNode around its NodeItem node.
    TXMLBaseIO::TPushedNode Pushed(Writer);
    Writer.OpenNode(E.Name);
    WriteElements(Writer, E.Children);
    return;
  }
  case TElement::List: {
    TXMLBaseIO::TPushedNode PushedList(Writer);
    Writer.OpenNode(E.Name);
    for (const std::vector<TElement>& Item : E.Items) {
      TXMLBaseIO::TPushedNode PushedItem(Writer);
      Writer.OpenNode(NodeItem);
      WriteElements(Writer, Item);
    }
    return;
  }
  case TElement::Value:
    break;
  }
  switch (E.Write) {
  case wAbsent:
    break;
  case wBool:
    Writer.WriteBool(E.Name, std::get<bool>(E.Written));
    break;
  case wInteger:
    // The writer takes 32 bits, so the table keeps wInteger values within the int32_t range.
    Writer.WriteInteger(E.Name, static_cast<std::int32_t>(std::get<std::int64_t>(E.Written)));
    break;
  case wCardinal:
    Writer.WriteCardinal(E.Name, static_cast<std::uint32_t>(std::get<std::uint64_t>(E.Written)));
    break;
  case wUInt64:
    Writer.WriteUInt64(E.Name, std::get<std::uint64_t>(E.Written));
    break;
  case wString:
    Writer.WriteString(E.Name, std::get<std::string>(E.Written));
    break;
  case wDate:
    Writer.WriteDate(E.Name, std::get<TDate>(E.Written));
    break;
  // A flow is written as the string form of a small TFlowInfo; the reading side has to pick the
  // matching size to parse it.
  case wFlow: {
    TFlowInfo Flow = TFlowInfo::CreateSmall();
    Flow.SetData(std::get<TFlowData>(E.Written));
    Writer.WriteString(E.Name, Flow.GetAsString());
    break;
  }
  }
}

void WriteElements(TCommandWriter& Writer, const std::vector<TElement>& Elements) {
  for (const TElement& E : Elements)
    WriteElement(Writer, E);
}

// Each branch returns the variant alternative named in the TValue comment: signed readers widen to
// int64_t, and the pid and byte readers are wrapped in uint64_t.
TValue ReadValue(const TCommandReader& Reader, const TElement& E) {
  switch (E.Read) {
  case rBool:
    return Reader.ReadBool(E.Name);
  case rInteger:
    return std::int64_t{Reader.ReadInteger(E.Name)};
  case rInt64:
    return Reader.ReadInt64(E.Name);
  case rUInt64:
    return Reader.ReadUInt64(E.Name);
  case rString:
    return Reader.ReadString(E.Name);
  case rDate:
    return Reader.ReadDate(E.Name);
  case rFlow: {
    // The reader knows the size it expects: two minutes in lists, two hours in the large-flow reply.
    TFlowInfo Flow = std::get<TFlowData>(E.Expected).size() == TFlowInfo::LargeSize ? TFlowInfo::CreateLarge()
                                                                                    : TFlowInfo::CreateSmall();
    Flow.SetAsString(Reader.ReadString(E.Name));
    return Flow.GetData();
  }
  case rPid:
    return std::uint64_t{ReadPid(Reader)};
  case rLowByte:
    return std::uint64_t{ReadLowByte(Reader, E.Name)};
  case rCtrlType:
    return std::uint64_t{ReadCtrlType(Reader)};
  case rPriority:
    return std::uint64_t{ReadPriority(Reader)};
  }
  // Reached only for a TRead outside the switch; it yields a false bool that matches no expected
  // value of another type.
  return {};
}

void ReadElements(TCommandReader& Reader, const std::vector<TElement>& Elements);

void ReadElement(TCommandReader& Reader, const TElement& E) {
  SCOPED_TRACE(E.Name);
  switch (E.Kind) {
  case TElement::Container: {
    TXMLBaseIO::TPushedNode Pushed(Reader);
    Reader.SelectNode(E.Name);
    ReadElements(Reader, E.Children);
    return;
  }
  case TElement::List: {
    TXMLBaseIO::TPushedNode PushedList(Reader);
    Reader.SelectNode(E.Name);
    // ASSERT_EQ leaves ReadElement at once on a count mismatch, so no child is selected by an
    // index that does not exist.
    ASSERT_EQ(Reader.ChildCount(), E.Items.size());
    for (std::size_t i = 0; i < E.Items.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "item " << i);
      TXMLBaseIO::TPushedNode PushedItem(Reader);
      Reader.SelectChild(static_cast<std::int64_t>(i));
      ReadElements(Reader, E.Items[i]);
    }
    return;
  }
  case TElement::Value:
    break;
  }
  // A written value is found under its own name (not merely defaulted).
  if (E.Write != wAbsent) {
    EXPECT_FALSE(Reader.ReadString(E.Name).empty());
  }
  const TValue Read = ReadValue(Reader, E);
  // The alternative is compared on its own so that a wrong type is reported apart from a wrong
  // value.
  EXPECT_EQ(Read.index(), E.Expected.index());
  EXPECT_TRUE(Read == E.Expected);
}

void ReadElements(TCommandReader& Reader, const std::vector<TElement>& Elements) {
  for (const TElement& E : Elements)
    ReadElement(Reader, E);
}

// Writes one document as the sending side does and reads it back as the receiving side does.
void RoundTrip(TXMLCommand Command, bool Status, const std::vector<TElement>& Payload) {
  // The payload is written before the envelope's command and status are set. The reader's check of
  // both comes before the payload, so an envelope failure is reported first.
  std::string Stream;
  TCommandWriter Writer(Stream);
  WriteElements(Writer, Payload);
  Writer.SetCommand(Command);
  Writer.SetStatus(Status);
  Writer.Save();
  Writer.Finish();

  TCommandReader Reader(Stream);
  Reader.Load();
  EXPECT_EQ(Reader.Command(), Command);
  EXPECT_EQ(Reader.Status(), Status);
  ReadElements(Reader, Payload);
  Reader.Finish();
}

struct TCommandCase {
  TXMLCommand Command;
  std::vector<TElement> Request, Reply;
};

const TDate Day1 = EncodeDate(2025, 2, 1);
const TDate Day2 = EncodeDate(2025, 2, 28);
// Both pids and hashes are chosen to sit at or beyond the signed range, so that narrowing on
// either side would show up.
constexpr std::uint32_t HighPid = std::numeric_limits<std::uint32_t>::max(); // above the signed 32-bit range
constexpr std::uint64_t HighHash = 0xFEDCBA9876543210ull;

std::vector<TElement> ProcessItem(std::uint32_t ProcessId, std::uint64_t Row, bool WithFlows) {
  // The name holds characters that are special in XML, and the byte counters use the full 64-bit
  // maximum and 2^40.
  std::vector<TElement> Item = {Pid(ProcessId),
                                U(NodeRow, Row),
                                S(NodeName, "/usr/bin/a & <b>"),
                                S(NodeDesc, "Browser"),
                                B(NodeService, true),
                                B(NodeCritical, true),
                                B(NodeConnected, true),
                                U(NodeRecvBytes, std::numeric_limits<std::uint64_t>::max()),
                                U(NodeSendBytes, 1ull << 40)};
  // The second item writes no flow histories, so its readers must fall back to all-zero small
  // histories.
  if (WithFlows) {
    Item.push_back(F(NodeRecvFlow, History(TFlowInfo::SmallSize, Row)));
    Item.push_back(F(NodeSendFlow, History(TFlowInfo::SmallSize, Row + 1)));
  } else {
    Item.push_back(NoFlow(NodeRecvFlow));
    Item.push_back(NoFlow(NodeSendFlow));
  }
  // The negative send delay checks that signed integers keep their sign.
  for (TElement E : {CtrlTypeI(ctDelayed), PriorityI(prLow), I(NodeRecvLimit, 1024), I(NodeSendLimit, 2048),
                     I(NodeRecvDelay, 250), I(NodeSendDelay, -1), B(NodePinned, true), B(NodeSkipped, true)})
    Item.push_back(std::move(E));
  return Item;
}

std::vector<TElement> ConnectionItem(std::uint64_t Hash, bool WithFlows) {
  std::vector<TElement> Item = {U(NodeHash, Hash), S(NodeRemote, "host.example: https"), S(NodeLocation, "XX"),
                                S(NodeAddress, "2001:db8::1"), B(NodeOutbound, true)};
  Item.push_back(WithFlows ? F(NodeRecvFlow, History(TFlowInfo::SmallSize, Hash)) : NoFlow(NodeRecvFlow));
  Item.push_back(WithFlows ? F(NodeSendFlow, History(TFlowInfo::SmallSize, 7)) : NoFlow(NodeSendFlow));
  Item.push_back(U(NodeRecvBytes, 5));
  Item.push_back(U(NodeSendBytes, 6));
  return Item;
}

const std::vector<TCommandCase>& Catalogue() {
  // The order must follow AllXmlCommands after its first entry, because CoversEveryCommandOnce
  // compares the sequences element by element. An empty payload tests just the envelope.
  static const std::vector<TCommandCase> Cases = {
      {XmlSessionSetup,
       {},
       {S(NodeVersion, "1.1.2"), S(NodeNodename, "desk"),
        Container(NodeSettings, {B(NodeFiltered, true), I(NodeMStarts, 31)}),
        Container(NodeLimits, {CtrlTypeI(ctLimited), I(NodeRecvLimit, 100), I(NodeSendLimit, 200),
                               I(NodeRecvDelay, 300), I(NodeSendDelay, 400)})}},
      {XmlGetProcessTable,
       {B(NodeOnline, true)},
       {List(NodeProcess, {ProcessItem(4, 1, true), ProcessItem(HighPid, 2, false)})}},
      {XmlGetProcessIcon,
       {S(NodeFilename, "/usr/bin/firefox"), I(NodeIconSize, 16)},
       {S(NodeIcon, "AAABAAEAEBAAAAEAIABoBAAAFgAAACgAAAAQAAAAIAAAAAEAIAAAAAAAAAQAABMLAAATCwAAAAAAAAAA\r\nAAAA")}},
      {XmlGetConnections,
       {Pid(HighPid)},
       {List(NodeConnection, {ConnectionItem(1, false), ConnectionItem(HighHash, true)})}},
      {XmlSetProcessLimit,
       {Pid(HighPid), I(NodeRecvLimit, 64), I(NodeSendLimit, 32), I(NodeRecvDelay, 10), I(NodeSendDelay, 20),
        CtrlTypeC(ctBlocked)},
       {}},
      {XmlSetSettings, {B(NodeFiltered, true), ByteC(NodeMStarts, 31), S(NodePassword, "s3cret <&>")}, {}},
      {XmlSetProcessPriority, {Pid(1234), PriorityI(prHigh)}, {}},
      {XmlGetLargeFlow,
       {S(NodeType, LargeFlowConnection), Pid(77), U(NodeHash, HighHash)},
       {F(NodeRecvFlow, History(TFlowInfo::LargeSize, 3)), F(NodeSendFlow, History(TFlowInfo::LargeSize, 9))}},
      {XmlEndProcess, {Pid(HighPid - 1)}, {}},
      {XmlGetProcessUsage,
       {ByteC(NodeType, utDateRange), D(NodeDateFrom, Day1), D(NodeDateTo, Day2)},
       {List(NodeUsage, {{U(NodeRow, 12), I(NodeFlags, 1), S(NodeFileDesc, "Shell"), S(NodeFilename, "/bin/sh"),
                          U(NodeRecvTotal, 1ull << 50), U(NodeSendTotal, 3)},
                         {U(NodeRow, 13), I(NodeFlags, 2), S(NodeFileDesc, "Mail"), S(NodeFilename, "/bin/mail"),
                          U(NodeRecvTotal, 2), U(NodeSendTotal, 1)}})}},
      {XmlGetUsageByDate,
       {ByteC(NodeType, utPreviousMonth), D(NodeDateFrom, Day1), D(NodeDateTo, Day2), U(NodeRow, 12)},
       {List(NodeUsage, {{D(NodeDate, Day2), U(NodeRecvTotal, 10), U(NodeSendTotal, 20)},
                         {D(NodeDate, Day1), U(NodeRecvTotal, 30), U(NodeSendTotal, 40)}})}},
      {XmlGetUsageByHour,
       {D(NodeDate, Day2), U(NodeRow, 99)},
       {List(NodeUsage, {{I(NodeHour, 1), U(NodeRecvTotal, 1), U(NodeSendTotal, 2)},
                         {I(NodeHour, 23), U(NodeRecvTotal, 3), U(NodeSendTotal, 4)}})}},
      {XmlGetAutoBlock,
       {},
       {List(NodeAutoBlock, {{S(NodeFilename, "/opt/game/bin"), B(NodeStatus, true)},
                             {S(NodeFilename, "/opt/tools/*"), B(NodeStatus, true)}})}},
      {XmlSetProcessPinned, {Pid(HighPid), B(NodePinned, true)}, {}},
      {XmlAddAutoBlock, {S(NodeFilename, "/opt/tools/*")}, {}},
      {XmlDelAutoBlock, {S(NodeFilename, "/opt/tools/*")}, {}},
      {XmlSetProcessSkipped, {Pid(HighPid), B(NodeSkipped, true)}, {}},
      {XmlResetUsage, {}, {}},
      {XmlSetDeviceLimit,
       {I(NodeRecvLimit, 1), I(NodeSendLimit, 2), I(NodeRecvDelay, 3), I(NodeSendDelay, 4), CtrlTypeC(ctDelayed)},
       {}},
  };
  return Cases;
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const TCommandCase& Case, std::ostream* Out) { *Out << XmlCommandName(Case.Command); }

class CatalogueTest : public testing::TestWithParam<TCommandCase> {};

TEST_P(CatalogueTest, RequestRoundTripsValueByValue) {
  // The console sends the request with the envelope status 0.
  RoundTrip(GetParam().Command, false, GetParam().Request);
}

// A reply is written with status true, unlike the request above.
TEST_P(CatalogueTest, ReplyRoundTripsValueByValue) { RoundTrip(GetParam().Command, true, GetParam().Reply); }

// Test names come from XmlCommandName, so every command in the table needs a distinct name that
// gtest accepts.
INSTANTIATE_TEST_SUITE_P(EveryCommand, CatalogueTest, testing::ValuesIn(Catalogue()),
                         [](const testing::TestParamInfo<TCommandCase>& Info) {
                           return std::string(XmlCommandName(Info.param.Command));
                         });

// A duplicate, an omission or a reordering in the table makes the two vectors differ.
TEST(CatalogueTableTest, CoversEveryCommandOnce) {
  std::vector<TXMLCommand> Covered;
  for (const TCommandCase& Case : Catalogue())
    Covered.push_back(Case.Command);
  std::vector<TXMLCommand> Expected(AllXmlCommands.begin() + 1, AllXmlCommands.end()); // all but XmlInvalidCommand
  EXPECT_EQ(Covered, Expected);
}

// A document holding one element Name with the given text, loaded by a reader.
std::string DocumentWith(const char* Name, const std::string& Text) {
  // Only the payload element is written, so readers see it with no command or status set.
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.WriteString(Name, Text);
  Writer.Save();
  Writer.Finish();
  return Stream;
}

// The reading side's widths also hold for values beyond what our own writers produce.
TEST(CatalogueWidthTest, PidReadKeepsTheLowThirtyTwoBits) {
  const std::pair<std::string, std::uint32_t> Cases[] = {
      {"4294967295", 0xFFFFFFFFu}, {"-1", 0xFFFFFFFFu}, {"4294967298", 2}, {"7", 7}};
  for (const auto& [Text, Pid] : Cases) {
    SCOPED_TRACE(Text);
    TCommandReader Reader(DocumentWith(NodePid, Text));
    Reader.Load();
    EXPECT_EQ(ReadPid(Reader), Pid);
  }
}

TEST(CatalogueWidthTest, ByteValuesKeepTheLowByteOfTheSignedValue) {
  // For example, "259" is 0x103 and keeps 3, and "2147483647" is 0x7FFFFFFF and keeps 0xFF.
  const std::pair<std::string, std::uint8_t> Cases[] = {{"2", 2}, {"259", 3}, {"-1", 0xFF}, {"2147483647", 0xFF}};
  for (const auto& [Text, Byte] : Cases) {
    SCOPED_TRACE(Text);
    TCommandReader CtrlTypeReader(DocumentWith(NodeCtrlType, Text));
    CtrlTypeReader.Load();
    EXPECT_EQ(ReadLowByte(CtrlTypeReader, NodeCtrlType), Byte);
    // ReadCtrlType and ReadPriority must follow the same low-byte rule as ReadLowByte for every
    // case.
    EXPECT_EQ(ReadCtrlType(CtrlTypeReader), static_cast<TCtrlType>(Byte));
    TCommandReader PriorityReader(DocumentWith(NodePriority, Text));
    PriorityReader.Load();
    EXPECT_EQ(ReadPriority(PriorityReader), static_cast<TPriority>(Byte));
  }
}

TEST(CatalogueWidthTest, ByteValuesBeyondTheSignedRangeAreRejected) {
  // The text fits no signed 32-bit integer, so the read raises EConvertError instead of keeping a
  // low byte.
  TCommandReader Reader(DocumentWith(NodeMStarts, "4294967295"));
  Reader.Load();
  EXPECT_THROW(ReadLowByte(Reader, NodeMStarts), EConvertError);
}

TEST(CatalogueWidthTest, MissingValuesReadAsDefaults) {
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.Save();
  Writer.Finish();
  // The document has no payload at all, so each reader falls back to its default: pid 0, ctRegular
  // and prNormal.
  TCommandReader Reader(Stream);
  Reader.Load();
  EXPECT_EQ(ReadPid(Reader), 0u);
  EXPECT_EQ(ReadCtrlType(Reader), ctRegular);
  EXPECT_EQ(ReadPriority(Reader), prNormal);
  Reader.Finish();
}

} // namespace
