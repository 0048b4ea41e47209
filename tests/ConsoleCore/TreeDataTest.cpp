// The tree's entries: their identity, how a reply's rows are read and matched against a
// parent's entries, the published properties, and the selection snapshots.
#include "GUI.TreeData.h"

#include "ConsoleCore/MergeByRescan.h"
#include "Lookup3.h"
#include "Support/FakeServicePeer.h"

#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using qvtest::TFakeServicePeer;

namespace {

// A process with the identity of Base and the changes a case makes.
TProcessIdentity BaseIdentity() { return {7, 4242, false, QStringLiteral("/usr/bin/app"), QStringLiteral("App")}; }

// Makes a process with no parent. The default identity is BaseIdentity, whose fields in order are
// RowId 7, ProcessID 4242, not a service, file name and description.
std::unique_ptr<TNodeProcess> MakeProcess(TProcessIdentity Identity = BaseIdentity()) {
  return std::make_unique<TNodeProcess>(nullptr, std::move(Identity));
}

// A reply envelope with one list of items, each value written as text.
using TRow = std::vector<std::pair<const char*, std::string>>;
// Each row becomes one item node inside the list node List, with every value written as a string.
// The status is then set to success and the envelope is finished, so a reader can load it.
std::string ListReply(const char* List, const std::vector<TRow>& Rows) {
  std::string stream;
  TCommandWriter writer(stream);
  writer.OpenNode(List);
  for (const TRow& row : Rows) {
    // Held for one iteration only, so the writer's position is restored before the next item opens
    // and the items stay siblings.
    const TXMLBaseIO::TPushedNode item(writer);
    writer.OpenNode("item");
    for (const auto& [name, value] : row)
      writer.WriteString(name, value);
  }
  writer.SetStatus(true);
  writer.Save();
  writer.Finish();
  return stream;
}

std::unique_ptr<TCommandReader> LoadedReader(const std::string& Stream) {
  auto reader = std::make_unique<TCommandReader>(Stream);
  // Loaded before it is returned, so callers can select nodes at once.
  reader->Load();
  return reader;
}

// A history whose samples are 1, 2, 3 ...
TFlowInfo CountingFlow() {
  TFlowInfo flow = TFlowInfo::CreateSmall();
  // Sample i holds i + 1, so every slot differs and a value copied into the wrong slot shows.
  for (int i = 0; i < flow.GetSize(); ++i)
    flow.SetItem(i, uint64_t(i) + 1);
  return flow;
}

std::string AssertionText(int Line) { return "Assertion failure (GUI.TreeData, line " + std::to_string(Line) + ")"; }

} // namespace

TEST(Lookup3Test, GivesTheReferenceValues) {
  const std::string text = "Four score and seven years ago";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // HashLittle's reference results: the empty input with seed 0, and one text under seeds 0 and 1.
  EXPECT_EQ(HashLittle({}, 0), 0xdeadbeefu);
  EXPECT_EQ(HashLittle(bytes, 0), 0x17770551u);
  EXPECT_EQ(HashLittle(bytes, 1), 0xcd628161u);
}

// The chain over the identity fields, with the bytes laid out by hand: integers low byte
// first, texts as UTF-16 code units low byte first (a surrogate pair is two units).
TEST(TreeDataTest, ProcessIdentityHashChainsItsFieldsLittleEndian) {
  const QString name = QString::fromUtf8("/opt/\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"); // é 日 😀
  const TNodeProcess process(nullptr, {0x0102030405060708, 0xA0B0C0D0, true, name, QString()});
  const std::vector<uint8_t> row = {8, 7, 6, 5, 4, 3, 2, 1};
  const std::vector<uint8_t> pid = {0xD0, 0xC0, 0xB0, 0xA0};
  const std::vector<uint8_t> service = {1};
  const std::vector<uint8_t> file = {'/', 0,    'o',  0,    'p',  0,    't',  0,    '/',
                                     0,   0xE9, 0x00, 0xE5, 0x65, 0x3D, 0xD8, 0x00, 0xDE};
  uint32_t expected = 0;
  // Each part is hashed with the previous result as its seed, starting from 0.
  for (const auto* part : {&row, &pid, &service, &file})
    expected = HashLittle(*part, expected);
  expected = HashLittle({}, expected); // the empty description
  // Only the low 32 bits of GetHashCode are compared.
  EXPECT_EQ(static_cast<uint32_t>(process.GetHashCode()), expected);

  const std::vector<uint8_t> hash = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  // A connection's hash is its 64-bit key laid out low byte first and hashed once with seed 0.
  EXPECT_EQ(static_cast<uint32_t>(TNodeConnection(nullptr, 0x0123456789ABCDEF).GetHashCode()), HashLittle(hash, 0));
}

TEST(TreeDataTest, IdentityCoversExactlyTheIdentityFields) {
  struct TCase {
    const char* Name;
    std::function<void(TProcessIdentity&)> ChangeIdentity;
    std::function<void(TNodeProcess&)> ChangeValues;
    bool Same;
  };
  // Identity cases change the identity before the process is built. Value cases change a built
  // process, so its identity stays Base's.
  const auto none = [](auto&) {};
  const std::vector<TCase> cases = {
      {"ProcessID", [](TProcessIdentity& I) { I.ProcessID += 1; }, none, false},
      {"RowId", [](TProcessIdentity& I) { I.RowId += 1; }, none, false},
      {"IsService", [](TProcessIdentity& I) { I.IsService = true; }, none, false},
      {"FileName", [](TProcessIdentity& I) { I.FileName += u'x'; }, none, false},
      {"Description", [](TProcessIdentity& I) { I.Description = QStringLiteral("App 2"); }, none, false},
      {"letter case of the name", [](TProcessIdentity& I) { I.FileName = I.FileName.toUpper(); }, none, false},
      {"non-ASCII description", [](TProcessIdentity& I) { I.Description = QString::fromUtf8("\xD0\x90pp"); }, none,
       false},
      {"RecvBytes", none, [](TNodeProcess& P) { P.RecvBytes = 12345; }, true},
      {"limits, control and history", none,
       [](TNodeProcess& P) {
         P.RecvLimit = 5;
         P.CtrlType = ctBlocked;
         P.Connected = true;
         P.RecvFlow.SetItem(0, 9);
       },
       true},
  };
  const auto base = MakeProcess();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TProcessIdentity identity = BaseIdentity();
    c.ChangeIdentity(identity);
    const auto changed = MakeProcess(identity);
    c.ChangeValues(*changed);
    // The identity test and the hash must agree in every case here: changing an identity field
    // changes both, and changing a value changes neither.
    EXPECT_EQ(changed->SameIdentity(*base), c.Same);
    EXPECT_EQ(changed->GetHashCode() == base->GetHashCode(), c.Same);
  }
}

TEST(TreeDataTest, EmptyNameAndDescriptionStillGiveTheirOwnIdentity) {
  const auto empty = MakeProcess({1, 2, false, {}, {}});
  const auto oneLetterName = MakeProcess({1, 2, false, QStringLiteral("a"), {}});
  const auto oneLetterDescription = MakeProcess({1, 2, false, {}, QStringLiteral("a")});
  // The two zero-length steps still move the chained value on.
  uint32_t withoutTexts = 0;
  // The chain over the three integer fields alone: RowId 1 in eight bytes, ProcessID 2 in four,
  // and the service flag in one.
  for (const std::vector<uint8_t>& part :
       std::vector<std::vector<uint8_t>>{{1, 0, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0}, {0}})
    withoutTexts = HashLittle(part, withoutTexts);
  EXPECT_NE(static_cast<uint32_t>(empty->GetHashCode()), withoutTexts);
  EXPECT_EQ(empty->GetHashCode(), MakeProcess({1, 2, false, {}, {}})->GetHashCode());
  // Equal identities give equal hashes. The same single letter placed in the name or in the
  // description gives different hashes, so the position of the field counts.
  EXPECT_NE(empty->GetHashCode(), oneLetterName->GetHashCode());
  EXPECT_NE(oneLetterName->GetHashCode(), oneLetterDescription->GetHashCode());
}

// Flow keys 10188 and 118727 share the identity hash 0x1bd67b0e: two connections, never one.
TEST(TreeDataTest, EqualIdentityHashesOfDifferentConnectionsNeverMerge) {
  // Two connections whose keys collide in the 32-bit hash, as the assertion below confirms.
  auto first = std::make_unique<TNodeConnection>(nullptr, 10188);
  auto second = std::make_unique<TNodeConnection>(nullptr, 118727);
  ASSERT_EQ(static_cast<uint32_t>(first->GetHashCode()), 0x1bd67b0eu);
  ASSERT_EQ(first->GetHashCode(), second->GetHashCode());
  EXPECT_FALSE(first->SameIdentity(*second));

  const std::vector<const TNodeConnection*> current = {first.get()};
  std::vector<std::unique_ptr<TNodeConnection>> reply;
  reply.push_back(std::move(second));
  // Matching must fall back on SameIdentity. The colliding pair therefore gives no update, the
  // current entry is deleted and the reply entry is added.
  const TMergePlan plan = MatchEntries(current, reply);
  EXPECT_TRUE(plan.Updates.empty());
  EXPECT_EQ(plan.Deletions, std::vector<size_t>{0});
  EXPECT_EQ(plan.Additions, std::vector<size_t>{0});
  try {
    // second was moved into reply, so the other connection is reached through reply[0].
    first->CopyValues(*reply[0]);
    FAIL() << "CopyValues took another connection's values";
  } catch (const EAssertionFailed& error) {
    EXPECT_EQ(error.what(), AssertionText(603));
  }
}

namespace {

// Entries named by letters: the same letter is the same connection.
std::vector<std::unique_ptr<TNodeConnection>> Connections(std::string_view Letters) {
  std::vector<std::unique_ptr<TNodeConnection>> entries;
  for (const char letter : Letters)
    entries.push_back(std::make_unique<TNodeConnection>(nullptr, uint64_t(letter)));
  return entries;
}

std::vector<const TNodeConnection*> Pointers(const std::vector<std::unique_ptr<TNodeConnection>>& Entries) {
  std::vector<const TNodeConnection*> pointers;
  for (const auto& entry : Entries)
    pointers.push_back(entry.get());
  return pointers;
}

// Prints a plan as "updates c<r ...; deletions ...; additions ...", with the current index before
// the reply index, so a whole plan compares as one string.
std::string Describe(const TMergePlan& Plan) {
  std::string text = "updates";
  for (const auto& update : Plan.Updates)
    text += " " + std::to_string(update.Current) + "<" + std::to_string(update.Reply);
  text += "; deletions";
  for (const size_t i : Plan.Deletions)
    text += " " + std::to_string(i);
  text += "; additions";
  for (const size_t i : Plan.Additions)
    text += " " + std::to_string(i);
  return text;
}

} // namespace

TEST(TreeDataTest, MatcherFollowsTheMergeRules) {
  struct TCase {
    std::string_view Current;
    std::string_view Reply;
    std::string Expected; // updates current<reply; deletions (current); additions (reply)
  };
  // Traced for ABCA against DCAD. Current A (0) meets A at reply 2. B (1) has no match and is
  // deleted. C (2) meets reply 1. The second A (3) again meets reply 2. Both D rows (0 and 3) are
  // unmatched and added.
  const std::vector<TCase> cases = {
      {"", "", "updates; deletions; additions"},
      {"AB", "", "updates; deletions 0 1; additions"},
      {"", "AB", "updates; deletions; additions 0 1"},
      {"AB", "BA", "updates 0<1 1<0; deletions; additions"},
      {"AC", "AB", "updates 0<0; deletions 1; additions 1"},
      // A known identity twice in the reply: the first row updates, the second adds nothing.
      {"A", "AA", "updates 0<0; deletions; additions"},
      // A new identity twice: both rows become nodes.
      {"A", "BB", "updates; deletions 0; additions 0 1"},
      // Several current entries take the same reply entry.
      {"AA", "A", "updates 0<0 1<0; deletions; additions"},
      {"ABCA", "DCAD", "updates 0<2 2<1 3<2; deletions 1; additions 0 3"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "current " << c.Current << ", reply " << c.Reply);
    const auto current = Connections(c.Current);
    const auto reply = Connections(c.Reply);
    EXPECT_EQ(Describe(MatchEntries(Pointers(current), reply)), c.Expected);
  }
}

TEST(TreeDataTest, IndexedMatcherAgreesWithTheRescan) {
  // A fixed seed makes all 500 rounds the same on every run. The trace prints the strings of a
  // failing round.
  std::mt19937 random(20261214);
  for (int round = 0; round < 500; ++round) {
    std::string current, reply;
    // The alphabet cycles from 1 to 12 letters, so small alphabets give many repeated identities
    // on both sides. Each side's length runs from 0 to 14.
    const int alphabet = 1 + round % 12;
    for (size_t i = random() % 15; i > 0; --i)
      current += char('A' + random() % alphabet);
    for (size_t i = random() % 15; i > 0; --i)
      reply += char('A' + random() % alphabet);
    SCOPED_TRACE(testing::Message() << "current " << current << ", reply " << reply);
    const auto currentEntries = Connections(current);
    const auto replyEntries = Connections(reply);
    const auto pointers = Pointers(currentEntries);
    EXPECT_EQ(Describe(MatchEntries(pointers, replyEntries)),
              Describe(qvtest::MatchEntriesByRescan<TNodeConnection>(pointers, replyEntries)));
  }
}

TEST(TreeDataTest, CopyValuesTakesTheChangingValuesOfTheSameProcessOnly) {
  auto target = MakeProcess();
  auto source = MakeProcess();
  source->Connected = true;
  source->RecvFlow = CountingFlow();
  source->SendFlow.SetItem(3, 77);
  source->RecvBytes = 1000;
  source->SendBytes = 2000;
  source->RecvLimit = 1;
  source->SendLimit = 2;
  source->RecvDelay = 3;
  source->SendDelay = 4;
  source->CtrlType = ctDelayed;
  source->Priority = prLow;
  source->IsCritical = true;
  source->Pinned = true;
  source->Skipped = true;
  // Every changing value comes across, while the identity stays Base's.
  target->CopyValues(*source);
  EXPECT_EQ(target->Identity(), BaseIdentity());
  EXPECT_EQ(target->RecvFlow.GetData(), CountingFlow().GetData());
  EXPECT_EQ(target->SendFlow.GetItem(3), 77u);
  // The total is received plus sent bytes: 1000 + 2000 = 3000.
  EXPECT_EQ(target->GetTotalBytes(), 3000u);
  EXPECT_TRUE(target->Connected && target->IsCritical && target->Pinned && target->Skipped);
  EXPECT_EQ(std::make_tuple(target->RecvLimit, target->SendLimit, target->RecvDelay, target->SendDelay),
            std::make_tuple(1, 2, 3, 4));
  EXPECT_EQ(target->CtrlType, ctDelayed);
  EXPECT_EQ(target->Priority, prLow);

  TProcessIdentity other = BaseIdentity();
  other.Description = QStringLiteral("Other");
  const auto stranger = MakeProcess(other);
  try {
    // Only the description differs, and that alone is enough to refuse the copy.
    target->CopyValues(*stranger);
    FAIL() << "CopyValues took another process's values";
  } catch (const EAssertionFailed& error) {
    EXPECT_EQ(error.what(), AssertionText(498));
  }
  // The refused copy left the target's identity as it was.
  EXPECT_EQ(target->Identity(), BaseIdentity());

  TNodeConnection connection(nullptr, 5);
  TNodeConnection update(nullptr, 5);
  update.Value = QStringLiteral("example.org: https");
  update.Address = QStringLiteral("192.0.2.1");
  update.Location = QStringLiteral("DE");
  update.Outbound = true;
  update.SendFlow = CountingFlow();
  update.RecvBytes = 9;
  // The copy brings the text, address, location, direction, history and byte counts across, while
  // the key stays 5.
  connection.CopyValues(update);
  EXPECT_EQ(connection.ToString(), QStringLiteral("example.org: https"));
  EXPECT_EQ(std::make_tuple(connection.Address, connection.Location, connection.Outbound, connection.RecvBytes),
            std::make_tuple(QStringLiteral("192.0.2.1"), QStringLiteral("DE"), true, uint64_t{9}));
  EXPECT_EQ(connection.SendFlow.GetData(), CountingFlow().GetData());
  EXPECT_EQ(connection.Hash(), 5u);
}

TEST(TreeDataTest, ProcessTextFollowsViewAsNameAndShowsWhatCouldDisguiseIt) {
  struct TCase {
    bool ViewAsName;
    const char* FileName;
    const char* Description;
    const char* Expected;
  };
  // The file part is the text after the last slash, so a path ending in a slash shows nothing. In
  // name view the description wins unless it is empty.
  const std::vector<TCase> cases = {
      {false, "/usr/bin/firefox-esr", "Firefox", "firefox-esr"},
      {true, "/usr/bin/firefox-esr", "Firefox", "Firefox"},
      {true, "/usr/bin/firefox-esr", "", "firefox-esr"},
      // Without a file name (a kernel thread) the description names it in both views.
      {false, "", "[kworker/0:1]", "[kworker/0:1]"},
      {true, "", "[kworker/0:1]", "[kworker/0:1]"},
      {false, "", "", ""},
      {false, "plain", "", "plain"},
      {false, "/trailing/", "", ""},
      // Characters that would disguise a name show themselves.
      {false, "/home/u/invoice\xE2\x80\xAEgpj.exe", "", "invoice<U+202E>gpj.exe"},
      {true, "/bin/x",
       "Fire\xE2\x81\xA6"
       "fox\xE2\x81\xA9",
       "Fire<U+2066>fox<U+2069>"},
      {false, "/bin/tab\tand\x1B[31mred", "", "tab<U+0009>and<U+001B>[31mred"},
      {false, "/bin/\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
  };
  // ViewAsName is a global that ToString reads. It is saved here and restored after the loop.
  const bool saved = ViewAsName;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ViewAsName << " " << c.FileName << " " << c.Description);
    ViewAsName = c.ViewAsName;
    const auto process = MakeProcess({1, 1, false, QString::fromUtf8(c.FileName), QString::fromUtf8(c.Description)});
    EXPECT_EQ(process->ToString(), QString::fromUtf8(c.Expected));
  }
  ViewAsName = saved;
}

TEST(TreeDataTest, ConnectionAndDeviceTextsShowWhatCouldDisguiseThem) {
  TNodeConnection connection(nullptr, 1);
  connection.Value = QString::fromUtf8("evil\xE2\x80\xAEmoc.example");
  EXPECT_EQ(connection.ToString(), QStringLiteral("evil<U+202E>moc.example"));
  const auto device = TNodeDevice::Create(QStringLiteral("host"), QString());
  device->SetState(dsReady);
  device->SetNodeName(QString::fromUtf8("pc\xE2\x80\x8F\x07"));
  // In the ready state the text is the node name alone, with its direction mark and control
  // character escaped.
  EXPECT_EQ(device->ToString(), QStringLiteral("pc<U+200F><U+0007>"));
  // In every other state too, a lone line feed included.
  device->SetNodeName(QString::fromUtf8("pc\xE2\x80\xAE\n"));
  // The other states may add to the text, so only its start is checked. No raw U+202E or line feed
  // may remain anywhere in it.
  for (const TDeviceState state : {dsNotConnected, dsConnecting, dsVersionMismatch}) {
    SCOPED_TRACE(int(state));
    device->SetState(state);
    EXPECT_TRUE(device->ToString().startsWith(QStringLiteral("pc<U+202E><U+000A>")))
        << device->ToString().toStdString();
    EXPECT_FALSE(device->ToString().contains(QChar(0x202E)));
    EXPECT_FALSE(device->ToString().contains(u'\n'));
  }
}

TEST(TreeDataTest, ReadsEveryValueOfAProcessRow) {
  const std::string history = CountingFlow().GetAsString();
  // One row carries every field: an all-ones row id, a non-ASCII name and description, and the
  // counting history in both directions.
  const std::string reply = ListReply("process", {{{"pid", "4242"},
                                                   {"row", "18446744073709551615"},
                                                   {"name", "/usr/bin/\xE6\x97\xA5"},
                                                   {"desc", "Caf\xC3\xA9"},
                                                   {"service", "1"},
                                                   {"critical", "1"},
                                                   {"connected", "1"},
                                                   {"recv-bytes", "100"},
                                                   {"send-bytes", "200"},
                                                   {"recv-flow", history},
                                                   {"send-flow", history},
                                                   {"ctrl-type", "3"},
                                                   {"priority", "2"},
                                                   {"recv-limit", "10"},
                                                   {"send-limit", "20"},
                                                   {"recv-delay", "30"},
                                                   {"send-delay", "40"},
                                                   {"pinned", "1"},
                                                   {"skipped", "1"}}});
  const auto reader = LoadedReader(reply);
  const auto rows = ReadProcessRows(*reader, nullptr);
  ASSERT_EQ(rows.size(), 1u);
  const TNodeProcess& p = *rows[0];
  // The row text "18446744073709551615" reads as UINT64_MAX, the full unsigned 64-bit range.
  EXPECT_EQ(p.Identity(), (TProcessIdentity{UINT64_MAX, 4242, true, QString::fromUtf8("/usr/bin/\xE6\x97\xA5"),
                                            QString::fromUtf8("Caf\xC3\xA9")}));
  EXPECT_TRUE(p.IsCritical && p.Connected && p.Pinned && p.Skipped);
  EXPECT_EQ(std::make_tuple(p.RecvBytes, p.SendBytes), std::make_tuple(uint64_t{100}, uint64_t{200}));
  EXPECT_EQ(p.RecvFlow.GetData(), CountingFlow().GetData());
  EXPECT_EQ(p.SendFlow.GetData(), CountingFlow().GetData());
  EXPECT_EQ(std::make_tuple(p.RecvLimit, p.SendLimit, p.RecvDelay, p.SendDelay), std::make_tuple(10, 20, 30, 40));
  // ctrl-type 3 reads as ctBlocked and priority 2 as prLow.
  EXPECT_EQ(p.CtrlType, ctBlocked);
  EXPECT_EQ(p.Priority, prLow);
  // The reader stays where it was, for the next list.
  EXPECT_NO_THROW(reader->SelectNode("process"));
}

TEST(TreeDataTest, ReadsProcessIdsByTheirLowBitsAndMissingHistoriesAsZeros) {
  // Process ids keep their low 32 bits: -1 gives 0xFFFFFFFF and 4294967297 (2^32 + 1) gives 1. The
  // empty row has no pid and reads as 0.
  const std::string reply = ListReply(
      "process", {{{"pid", "-1"}, {"recv-bytes", "5"}}, {{"pid", "4294967297"}}, {{"pid", "4294967295"}}, {}});
  const auto reader = LoadedReader(reply);
  const auto rows = ReadProcessRows(*reader, nullptr);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]->ProcessID(), 0xFFFFFFFFu);
  EXPECT_EQ(rows[1]->ProcessID(), 1u);
  EXPECT_EQ(rows[2]->ProcessID(), 0xFFFFFFFFu);
  EXPECT_EQ(rows[3]->ProcessID(), 0u);
  // A row without recv-flow or send-flow still gets small histories that are all zero.
  for (const auto& row : rows) {
    EXPECT_EQ(row->RecvFlow.GetSize(), TFlowInfo::SmallSize);
    EXPECT_EQ(row->RecvFlow.GetMax() + row->SendFlow.GetMax(), 0u);
  }
}

TEST(TreeDataTest, ReadsEveryValueOfAConnectionRow) {
  const std::string history = CountingFlow().GetAsString();
  const std::string reply = ListReply("connection", {{{"hash", "18446744073709551614"},
                                                      {"remote", "example.org: https"},
                                                      {"location", "XX"},
                                                      {"address", "2001:db8::1"},
                                                      {"outbound", "1"},
                                                      {"recv-flow", history},
                                                      {"recv-bytes", "7"},
                                                      {"send-bytes", "8"}}});
  const auto reader = LoadedReader(reply);
  const auto process = MakeProcess();
  // The parent passed in becomes each row's NodeProcess.
  const auto rows = ReadConnectionRows(*reader, process.get());
  ASSERT_EQ(rows.size(), 1u);
  const TNodeConnection& c = *rows[0];
  EXPECT_EQ(c.Hash(), UINT64_MAX - 1);
  EXPECT_EQ(c.NodeProcess(), process.get());
  EXPECT_EQ(
      std::make_tuple(c.Value, c.Location, c.Address, c.Outbound),
      std::make_tuple(QStringLiteral("example.org: https"), QStringLiteral("XX"), QStringLiteral("2001:db8::1"), true));
  EXPECT_EQ(c.RecvFlow.GetData(), CountingFlow().GetData());
  // The row has no send-flow, so that history reads as zero. The total is 7 + 8 = 15.
  EXPECT_EQ(c.SendFlow.GetMax(), 0u);
  EXPECT_EQ(c.GetTotalBytes(), 15u);
}

TEST(TreeDataTest, AReplyCutAtTheLimitKeepsItsWholeTotalsAndItsDeviceSaysSo) {
  // Three processes whose newest received samples are 1, 2 and 4.
  std::vector<TRow> processes;
  for (const uint64_t newest : {1u, 2u, 4u}) {
    TFlowInfo flow = TFlowInfo::CreateSmall();
    flow.SetItem(0, newest);
    processes.push_back({{"pid", std::to_string(newest)}, {"recv-flow", flow.GetAsString()}});
  }
  const auto reader = LoadedReader(ListReply("process", processes));
  size_t sent = 0;
  // Takes at most 2 rows but counts every row in the reply into sent, here 3.
  auto rows = ReadProcessRows(*reader, nullptr, &sent, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(sent, 3u);
  const TProcessRows table(std::move(rows), sent);
  EXPECT_EQ(table.Sent, 3u);
  // Only the rows that were taken are summed: newest received samples 1 + 2 = 3, not 7.
  EXPECT_EQ(table.RecvSum.GetItem(0), 3u) << "the sums of the rows taken";
  EXPECT_EQ(table.FirstPosition, (std::vector<size_t>{0, 1}));

  const std::shared_ptr<TNodeDevice> device = TNodeDevice::Create(QStringLiteral("10.0.0.5"), QString());
  device->SetNodeName(QStringLiteral("box"));
  device->SetState(dsReady);
  // The first argument is the rows shown and the second the rows sent. With all 3 shown the text
  // is the name alone; with 2 of 3 a note is added.
  device->SetTableRows(3, 3);
  EXPECT_EQ(device->ToString(), "box");
  device->SetTableRows(2, 3);
  EXPECT_EQ(device->ToString(), "box (only 2 of 3 processes shown)");
}

TEST(TreeDataTest, BadRepliesRaiseBeforeAnyRowIsReturned) {
  struct TCase {
    const char* Name;
    std::string Reply;
  };
  // Each bad value must fail the whole read. The malformed pid sits in the second row, after a
  // good first one. The row id is one past the 64-bit range, and the limit is one past the largest
  // 32-bit int.
  const std::vector<TCase> cases = {
      {"no container", ListReply("other", {{{"pid", "1"}}})},
      {"malformed pid", ListReply("process", {{{"pid", "1"}}, {{"pid", "x1"}}})},
      {"malformed flag", ListReply("process", {{{"connected", "yes"}}})},
      {"row out of range", ListReply("process", {{{"row", "18446744073709551616"}}})},
      {"malformed limit", ListReply("process", {{{"recv-limit", "2147483648"}}})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto reader = LoadedReader(c.Reply);
    EXPECT_THROW(ReadProcessRows(*reader, nullptr), Exception);
  }
  const auto reader = LoadedReader(ListReply("process", {}));
  // A process list holds no connection list, so reading connection rows fails with EStreamError.
  EXPECT_THROW(ReadConnectionRows(*reader, nullptr), EStreamError);
}

TEST(TreeDataTest, PublishesItsPropertiesInOrderUnderNamesThatIgnoreCase) {
  const auto namesOf = [](auto Properties) {
    std::vector<std::string> names;
    for (const auto& property : Properties)
      names.emplace_back(property.Name);
    return names;
  };
  // The order of the properties is part of what is published.
  EXPECT_EQ(namesOf(TNodeProcess::PublishedProperties()),
            (std::vector<std::string>{"RowId", "Pinned", "Skipped", "FileName", "IsService", "IsCritical", "Connected",
                                      "ProcessID", "Description", "RecvLimit", "SendLimit", "RecvDelay", "SendDelay",
                                      "CtrlType", "Priority", "NodeDevice"}));
  EXPECT_EQ(namesOf(TNodeConnection::PublishedProperties()),
            (std::vector<std::string>{"Hash", "Value", "Address", "Location", "Outbound", "NodeProcess"}));
  // In each list only the parent link is read-only.
  for (const auto& property : TNodeProcess::PublishedProperties())
    EXPECT_EQ(property.ReadOnly, property.Name == "NodeDevice") << property.Name;
  for (const auto& property : TNodeConnection::PublishedProperties())
    EXPECT_EQ(property.ReadOnly, property.Name == "NodeProcess") << property.Name;

  auto process = MakeProcess();
  process->CtrlType = ctLimited;
  process->Priority = prHigh;
  process->RecvLimit = -3;
  process->Pinned = true;
  TNodeConnection connection(process.get(), 99);
  connection.Location = QStringLiteral("FR");
  struct TCase {
    const char* Name;
    const char* Text; // nullptr: no such property
  };
  // Lookup ignores letter case but nothing else: a trailing space, an empty name or a partial name
  // finds nothing. Booleans print as True and False, enums as their identifiers.
  const std::vector<TCase> processCases = {
      {"processid", "4242"},     {"FILENAME", "/usr/bin/app"},
      {"CtrlType", "ctLimited"}, {"priority", "prHigh"},
      {"RecvLimit", "-3"},       {"pinned", "True"},
      {"Skipped", "False"},      {"RowId", "7"},
      {"Process", nullptr},      {"", nullptr},
      {"FileName ", nullptr},
  };
  for (const TCase& c : processCases) {
    SCOPED_TRACE(c.Name);
    const auto* property = FindPublishedProperty<TNodeProcess>(QString::fromUtf8(c.Name));
    ASSERT_EQ(property != nullptr, c.Text != nullptr);
    if (property) {
      EXPECT_EQ(PropertyValueText(property->Read(*process)), QString::fromUtf8(c.Text));
    }
  }
  const std::vector<TCase> connectionCases = {
      {"hash", "99"}, {"LOCATION", "FR"}, {"Outbound", "False"}, {"NodeProcess", "app"}, {"pid", nullptr}};
  for (const TCase& c : connectionCases) {
    SCOPED_TRACE(c.Name);
    const auto* property = FindPublishedProperty<TNodeConnection>(QString::fromUtf8(c.Name));
    ASSERT_EQ(property != nullptr, c.Text != nullptr);
    if (property) {
      EXPECT_EQ(PropertyValueText(property->Read(connection)), QString::fromUtf8(c.Text));
    }
  }

  const std::vector<std::pair<TCtrlType, const char*>> controls = {
      {ctRegular, "ctRegular"}, {ctLimited, "ctLimited"}, {ctDelayed, "ctDelayed"}, {ctBlocked, "ctBlocked"}};
  for (const auto& [value, identifier] : controls)
    EXPECT_EQ(CtrlTypeIdentifier(value), QString::fromUtf8(identifier));
  EXPECT_EQ(PriorityIdentifier(prNormal), QStringLiteral("prNormal"));
  EXPECT_EQ(PriorityIdentifier(prLow), QStringLiteral("prLow"));
  // A value outside the enum prints as its number.
  EXPECT_EQ(CtrlTypeIdentifier(static_cast<TCtrlType>(9)), QStringLiteral("9"));
}

TEST(TreeDataTest, JoinedNamesSortIgnoringCaseAndCountEqualTextsOnce) {
  struct TCase {
    std::vector<const char*> Nicks;
    const char* Expected;
  };
  // Sorting ignores case and compares text, not numbers: app10 comes before App2 because 1 sorts
  // before 2. A and a count once and show as A.
  const std::vector<TCase> cases = {
      {{"b", "A", "a"}, "A, b"},
      {{"only"}, "only"},
      {{}, ""},
      {{"app10", "App2", "b"}, "app10, App2, b"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    std::vector<std::shared_ptr<TNodeDevice>> devices;
    TObjectSelection<TDeviceSelected> selection;
    for (const char* nick : c.Nicks) {
      // Every device has the same host, so only the nick tells them apart. Each snapshot's node id
      // is the number of devices made so far.
      devices.push_back(TNodeDevice::Create(QStringLiteral("127.0.0.1:1"), QString()));
      devices.back()->SetState(dsReady);
      devices.back()->SetNick(QString::fromUtf8(nick));
      selection.Add(std::make_unique<TDeviceSelected>(*devices.back(), devices.size()));
    }
    EXPECT_EQ(selection.JoinedNames(), QString::fromUtf8(c.Expected));
  }
}

TEST(TreeDataTest, SnapshotsAddressTheirDeviceNodeAndDropCommandsOnceItIsGone) {
  TFakeServicePeer peer;
  auto device = TNodeDevice::Create(QString::fromStdString(peer.Host()), QString());
  device->SetState(dsReady);
  auto process = MakeProcess();
  TObjectSelection<TProcessSelected> selection;
  // The snapshot is given node id 31 and a plain pointer to the process, which the test keeps
  // owning.
  TProcessSelected& snapshot = selection.Add(std::make_unique<TProcessSelected>(*device, 31));
  snapshot.RowId = process->RowId();
  snapshot.ProcessID = process->ProcessID();
  snapshot.Process = process.get();
  EXPECT_EQ(snapshot.ToString(), QStringLiteral("app"));

  TNodeDevice* sender = nullptr;
  TNodeId node = 0;
  // The command goes out through the snapshot's device to the fake peer. The handler records which
  // device answered and the node id in its context.
  snapshot.AddCommand(XmlEndProcess, {QStringLiteral("pid")}, {snapshot.ProcessID},
                      [&](TNodeDevice& Sender, TCommandReader&, const TCommandContext& Context) {
                        sender = &Sender;
                        node = Context.NodeId();
                      });
  // Waits up to five seconds while running the event loop, so the reply can arrive.
  ASSERT_TRUE(QTest::qWaitFor([&] { return sender != nullptr; }, 5000));
  EXPECT_EQ(sender, device.get());
  EXPECT_EQ(node, 31u);

  device.reset();
  // Once the device is released, the snapshot's Device() gives null.
  EXPECT_EQ(snapshot.Device(), nullptr);
  EXPECT_EQ(snapshot.ToString(), QStringLiteral("app")) << "the process may be read until the first dialog";
  bool completed = false;
  snapshot.AddCommand(XmlEndProcess, {}, {}, [&](auto&&...) { completed = true; });
  // Gives the event loop 100 ms. A dropped command must neither complete nor reach the peer, which
  // still counts only the first request.
  QTest::qWait(100);
  EXPECT_FALSE(completed);
  EXPECT_EQ(peer.RequestCount(), 1u);
}
