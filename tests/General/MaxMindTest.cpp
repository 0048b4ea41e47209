#include "General.MaxMind.h"

#include <sstream>

#include <gtest/gtest.h>

#include "Common.Format.h"
#include "MMDBTestSupport.h"
#include "Support/TempFolder.h"

using namespace mmdbtest;

namespace {

// The reader over an in-memory file.
struct TMemoryDatabase {
  explicit TMemoryDatabase(const std::string& Bytes) : Stream(Bytes), Reader(Stream) {}
  std::istringstream Stream;
  TMMDBReader Reader;
};

TMMDBValue LookUp(const std::string& Bytes, const std::string& Address = "1.0.0.0") {
  TMemoryDatabase database(Bytes);
  TMMDBValue info;
  EXPECT_TRUE(database.Reader.Get(Address, info));
  return info;
}

std::string Hex(const TMMDBAddress& Address) {
  std::string text;
  for (int i = 0; i < Address.BitCount / 8; ++i)
    text += Format("%02x", Address.Bytes[i]);
  return text;
}

std::string Repeat(char Character, size_t Count) { return std::string(Count, Character); }

} // namespace

TEST(MaxMindAddress, TextsReadAsTheBytesOfTheirFamily) {
  const struct {
    std::string Text;
    std::string Bytes;
  } cases[] = {
      {"2001:db8::1:2", "20010db8000000000000000000010002"},
      {"::1", "00000000000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
      {"fe80::", "fe800000000000000000000000000000"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"ABCD:ef01::FFFF", "abcdef0100000000000000000000ffff"},
      {"1:2:3:4::5:6:7:8", "00010002000300040005000600070008"},
      {"8.8.8.8", "08080808"},
      {"192.168.0.255", "c0a800ff"},
      // The reader's own reading of unusual texts: missing parts stay 0, parts
      // beyond the fourth are ignored, each part keeps its low eight bits.
      {"10.1", "0a010000"},
      {"1.2.3.4.5", "01020304"},
      {"256.1.1.1", "00010101"},
  };
  for (const auto& test : cases)
    EXPECT_EQ(Hex(MMDBAddressFromText(test.Text)), test.Bytes) << test.Text;
}

TEST(MaxMindAddress, TextsThatAreNoAddressRaise) {
  for (const std::string text : {"", "localhost", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5::6:7:8:9", "1::2:3:4:5:6:7:8:9"}) {
    try {
      MMDBAddressFromText(text);
      ADD_FAILURE() << text;
    } catch (const EMMDBError& error) {
      EXPECT_STREQ(error.what(), "Invalid address format") << text;
    }
  }
  for (const std::string text : {"1.x.3.4", "1..3.4", "-1.2.3.4", "99999999999.1.1.1", "g::1", "1:-2::", "12345678a::"})
    EXPECT_THROW(MMDBAddressFromText(text), EConvertError) << text;
}

TEST(MaxMindTree, NodeRecordsOfEachSizeReadBigEndian) {
  const struct {
    std::vector<uint8_t> Node;
    uint32_t Left, Right;
  } cases[] = {
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 0x123456, 0x789ABC},
      // 28 bits: the middle byte's high nibble tops the left record, its low one the right.
      {{0x12, 0x34, 0x56, 0xAB, 0x78, 0x9A, 0xBC}, 0xA123456, 0xB789ABC},
      {{0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x00}, 0xFFFFFFF, 0},
      {{0x00, 0x00, 0x00, 0x0F, 0xFF, 0xFF, 0xFF}, 0, 0xFFFFFFF},
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, 0x12345678, 0x9ABCDEF0},
  };
  for (const auto& test : cases) {
    const auto [left, right] = MMDBNodeRecords(test.Node.data(), static_cast<uint32_t>(test.Node.size()));
    EXPECT_EQ(left, test.Left);
    EXPECT_EQ(right, test.Right);
  }
}

TEST(MaxMindDecoder, TextSizesOfEveryFieldWidthAndBoundary) {
  for (size_t size : {0, 28, 29, 284, 285, 286, 65820, 65821, 65822, 70000}) {
    const std::string text = Repeat('q', size);
    EXPECT_EQ(LookUp(OneNodeDatabase(Text(text))).Text(), text) << size;
  }
  // Size field 31: 65821 plus the 24-bit number behind the control byte.
  const std::string raw = "\x5F" + BigEndian(3, 3) + "abc" + Repeat('d', 65821);
  EXPECT_EQ(LookUp(OneNodeDatabase(raw)).Text().size(), 65824u);
}

TEST(MaxMindDecoder, PointersOfEachSizeResolveAndDecodingGoesOnBehindThem) {
  // Targets beyond 2048 and 526336 bytes need the longer pointer forms.
  std::string data = Text("near");
  data += Text(Repeat('p', 3000));
  const size_t middle = data.size();
  data += Text("middle") + Text(Repeat('p', 600000));
  const size_t far = data.size();
  data += Text("far");
  const size_t record = data.size();
  data += MapOf(5) + Text("a") + Pointer(0, 1) + Text("b") + Pointer(middle, 2) + Text("c") + Pointer(far, 3) +
          Text("d") + Pointer(far, 4) + Text("e") + Text("direct");
  const TMMDBValue info = LookUp(OneNodeDatabase(data, 4, static_cast<uint32_t>(1 + 16 + record)));
  ASSERT_EQ(info.Pairs().size(), 5u);
  const char* expected[][2] = {{"a", "near"}, {"b", "middle"}, {"c", "far"}, {"d", "far"}, {"e", "direct"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(info.Pairs()[i].first, expected[i][0]);
    EXPECT_EQ(info.Pairs()[i].second.Text(), expected[i][1]);
  }
}

TEST(MaxMindDecoder, MapKeyThroughAPointerReadsLikeADirectKey) {
  const std::string data = Text("country") + MapOf(2) + Pointer(0, 1) + Text("SE") + Text("code") + Pointer(0, 1);
  const TMMDBValue info = LookUp(OneNodeDatabase(data, 4, 1 + 16 + 8));
  ASSERT_NE(info.Find("country"), nullptr);
  EXPECT_EQ(info.Find("country")->Text(), "SE");
  EXPECT_EQ(info.Find("code")->Text(), "country");
}

TEST(MaxMindDecoder, NumbersShorterThanTheirWidthAndTheOtherKinds) {
  const std::string data = ArrayOf(9) + UInt(5, 0x1234, 2) + UInt(6, 0xABCDEF, 3) + UInt(9, 0x0102030405, 5) +
                           UInt(9, 0, 0) + Control(10, 9) + BigEndian(0x01, 1) + BigEndian(0xFFFFFFFFFFFFFFFE, 8) +
                           Control(3, 8) + BigEndian(0xC004000000000000, 8) + Control(14, 1) + Control(14, 0) +
                           ArrayOf(0);
  const TMMDBValue info = LookUp(OneNodeDatabase(data));
  const auto& items = info.Items();
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[0].Number(), 0x1234u);
  EXPECT_EQ(items[1].Number(), 0xABCDEFu);
  EXPECT_EQ(items[2].Number(), 0x0102030405u);
  EXPECT_EQ(items[3].Number(), 0u);
  // 128 bits: the low 64, then the high 64.
  EXPECT_EQ(items[4].Items().at(0).Number(), 0xFFFFFFFFFFFFFFFEu);
  EXPECT_EQ(items[4].Items().at(1).Number(), 1u);
  EXPECT_TRUE(items[5].IsReal());
  EXPECT_EQ(items[5].Real(), -2.5);
  EXPECT_TRUE(items[6].Boolean());
  EXPECT_FALSE(items[7].Boolean());
  EXPECT_TRUE(items[8].Items().empty());
  EXPECT_THROW(items[0].Text(), EMMDBError);
  EXPECT_EQ(items[0].Find("key"), nullptr);
}

namespace {

struct TBadFileCase {
  std::string Name;
  std::string File;
  std::string Message;       // our message (its start for assertion failures)
  std::string ReferenceText; // what mmdblookup says of the same file, "" when it reads it
};

// Our error for a file (opening it or looking up 1.0.0.0), or "" when none.
std::string OurError(const std::string& Bytes) {
  try {
    TMemoryDatabase database(Bytes);
    TMMDBValue info;
    database.Reader.Get("1.0.0.0", info);
  } catch (const Exception& error) {
    return error.what();
  }
  return "";
}

void CheckBadFiles(const std::vector<TBadFileCase>& Cases) {
  qvtest::TempFolder folder;
  for (const auto& test : Cases) {
    SCOPED_TRACE(test.Name);
    const std::string error = OurError(test.File);
    EXPECT_EQ(error.substr(0, test.Message.size()), test.Message);
    if (!HaveMMDBLookup()) continue;
    const auto file = folder.Path() / (test.Name + ".mmdb");
    WriteFile(file, test.File);
    const TLookupResult reference = RunMMDBLookup(file, "1.0.0.0");
    if (test.ReferenceText.empty())
      EXPECT_EQ(reference.ExitCode, 0) << reference.Output;
    else
      EXPECT_NE(reference.Output.find(test.ReferenceText), std::string::npos) << reference.Output;
  }
}

const std::string kAssertion = "Assertion failure (General.MaxMind, line ";
const std::string kBadData = "data section contains bad data";
const std::string kBadMetaData = "contains invalid metadata";
const std::string kMissingKey = "lookup path does not match the data";

std::string WithMetaData(const std::vector<std::pair<std::string, std::string>>& Pairs, uint32_t Nodes = 1) {
  std::string tree;
  for (uint32_t node = 0; node < Nodes; ++node)
    tree += BigEndian(Nodes + 16, 3) + BigEndian(Nodes, 3);
  return tree + std::string(16, '\0') + Text("x") + std::string(kMarker) + MetaData(Pairs);
}

std::vector<std::pair<std::string, std::string>> Changed(std::string Key, std::string Value) {
  auto pairs = SoundMetaData();
  for (auto& pair : pairs)
    if (pair.first == Key) pair.second = Value;
  return pairs;
}

std::vector<std::pair<std::string, std::string>> Without(std::string Key) {
  auto pairs = SoundMetaData();
  std::erase_if(pairs, [&](const auto& pair) { return pair.first == Key; });
  return pairs;
}

} // namespace

TEST(MaxMindReader, FilesWithBadMetaDataFailToOpen) {
  const std::string sound = OneNodeDatabase(Text("x"));
  std::string noMarker = sound;
  noMarker[noMarker.find(kMarker)] = 'X';
  std::string markerAtTheVeryEnd =
      std::string(sound.begin(), sound.begin() + sound.find(kMarker)) + std::string(kMarker);
  CheckBadFiles({
      {"empty", "", "Cannot find metadata", "read data from the MaxMind DB file failed"},
      {"no-marker", noMarker, "Cannot find metadata", kBadMetaData},
      {"nothing-behind-marker", markerAtTheVeryEnd, "Cannot find metadata", kMissingKey},
      {"major-1", WithMetaData(Changed("binary_format_major_version", UInt16(1))), "Unknown database version",
       "binary format version"},
      // The reference reader takes any minor version; ours reads 2.0 only.
      {"minor-1", WithMetaData(Changed("binary_format_minor_version", UInt16(1))), "Unknown database version", ""},
      {"no-major", WithMetaData(Without("binary_format_major_version")), "Unknown database version", kMissingKey},
      {"major-text", WithMetaData(Changed("binary_format_major_version", Text("2"))), "Unknown database version",
       kBadMetaData},
      {"not-a-map", OneNodeDatabase("").substr(0, sound.find(kMarker)) + std::string(kMarker) + Text("metadata"),
       "Metadata is not a map", kMissingKey},
      {"no-node-count", WithMetaData(Without("node_count")), "Invalid metadata value \"node_count\"", kMissingKey},
      {"zero-nodes", WithMetaData(Changed("node_count", UInt32(0))), "Invalid metadata value \"node_count\"",
       kBadMetaData},
      {"tree-beyond-data", WithMetaData(Changed("node_count", UInt32(1000))), "Invalid metadata value \"node_count\"",
       kBadMetaData},
      {"record-size-20", WithMetaData(Changed("record_size", UInt16(20))), "Invalid metadata value \"record_size\"",
       "unknown record size"},
      {"ip-version-5", WithMetaData(Changed("ip_version", UInt16(5))), "Invalid metadata value \"ip_version\"",
       kBadMetaData},
      {"truncated-metadata", sound.substr(0, sound.size() - 3), "Corrupt data at offset", kBadData},
  });
}

TEST(MaxMindReader, MalformedRecordsRaiseWithoutReadingOutsideTheirSection) {
  std::vector<TBadFileCase> cases = {
      {"signed-32", Control(8, 1) + "\x01", "Unknown data type 8", ""},
      {"bytes", Control(4, 1) + "\x01", "Unknown data type 4", ""},
      {"float", Control(15, 4) + BigEndian(0x3FA00000, 4), "Unknown data type 15", ""},
      {"container", Control(12, 0), "Unknown data type 12", ""},
      {"end-marker", Control(13, 0), "Unknown data type 13", ""},
      {"extended-type-0", std::string("\x00\x00", 2), kAssertion, ""},
      {"uint16-of-3", UInt(5, 1, 3), kAssertion, kBadData},
      {"uint32-of-5", UInt(6, 1, 5), kAssertion, kBadData},
      {"uint64-of-9", UInt(9, 1, 9), kAssertion, kBadData},
      {"uint128-of-17", UInt(10, 1, 17), kAssertion, kBadData},
      {"boolean-of-2", Control(14, 2), kAssertion, ""},
      {"double-of-4", UInt(3, 1, 4), kAssertion, kBadData},
      {"number-key", MapOf(1) + UInt16(1) + Text("value"), kAssertion, ""},
      {"pointer-to-pointer", Pointer(2, 1) + Pointer(0, 1), "Data pointer points to another pointer", kBadData},
      {"pointer-beyond-end", Pointer(5000, 2), "Corrupt data at offset", kBadData},
      // The reference reader lets this text run on into the metadata.
      {"text-beyond-end", Control(2, 20) + "short", "Corrupt data at offset", ""},
      {"map-beyond-end", MapOf(3) + Text("a") + Text("b"), "Corrupt data at offset", kBadData},
      {"map-holding-itself", MapOf(1) + Text("self") + Pointer(0, 1), "Data nested too deeply", kBadData},
  };
  for (auto& test : cases)
    test.File = OneNodeDatabase(test.File);

  // Few bytes that stand for very many values: each level points 60 times at the next.
  std::string fanOut;
  std::vector<size_t> levels;
  for (int level = 0; level < 3; ++level) {
    const size_t start = fanOut.size();
    std::string array = ArrayOf(60);
    for (int i = 0; i < 60; ++i)
      array += level == 0 ? Text("leaf") : Pointer(levels.back());
    fanOut += array;
    levels.push_back(start);
  }
  cases.push_back({"fan-out", OneNodeDatabase(fanOut, 4, static_cast<uint32_t>(1 + 16 + levels.back())),
                   "Data record too large", ""});
  cases.push_back({"record-in-separator", OneNodeDatabase(Text("x"), 4, 1 + 5), "Corrupt data at offset", kBadData});
  cases.push_back(
      {"record-beyond-data", OneNodeDatabase(Text("x"), 4, 1 + 16 + 100), "Corrupt data at offset", kBadData});
  CheckBadFiles(cases);
}

TEST(MaxMindReader, TheLastMetaDataMarkerWins) {
  std::string file = OneNodeDatabase(Text("x"));
  auto later = SoundMetaData(6);
  later.back() = {"description", MapOf(1) + Text("en") + Text("Later")};
  file += std::string(kMarker) + MetaData(later);
  TMemoryDatabase database(file);
  EXPECT_EQ(database.Reader.ProtoVersion(), 6);
  EXPECT_EQ(database.Reader.MetaData().Find("description")->Find("en")->Text(), "Later");
  // The first metadata is now part of the data section; lookups still reach the record.
  TMMDBValue info;
  ASSERT_TRUE(database.Reader.Get("8.8.8.8", info));
  EXPECT_EQ(info.Text(), "x");
}

TEST(MaxMindReader, PointersInTheMetaDataCountFromItsStart) {
  // The writer stores the repeated description as a pointer to the first one.
  std::string file = OneNodeDatabase(Text("x"));
  auto pairs = SoundMetaData();
  pairs.back() = {"description", MapOf(2) + Text("en") + Text("Same text") + Text("de") + Pointer(0, 1)};
  const std::string metaData = MetaData(pairs);
  // Point the second description at the first one's text, counted from the map's start.
  const size_t text = metaData.find(Text("Same text"));
  file += std::string(kMarker) + metaData.substr(0, metaData.size() - 2) + Pointer(text, 1);
  TMemoryDatabase database(file);
  EXPECT_EQ(database.Reader.MetaData().Find("description")->Find("de")->Text(), "Same text");
}

TEST(MaxMindReader, MissesLeaveInfoUntouchedAndWrongFamiliesRaise) {
  TMemoryDatabase database(OneNodeDatabase(Text("x")));
  TMMDBValue info(std::string("before"));
  EXPECT_FALSE(database.Reader.Get("128.0.0.1", info));
  EXPECT_EQ(info.Text(), "before");
  try {
    database.Reader.Get("::1", info);
    ADD_FAILURE();
  } catch (const EMMDBError& error) {
    EXPECT_STREQ(error.what(), "Cannot lookup IPv6 in IPv4 database");
  }
  EXPECT_THROW(database.Reader.Get("nonsense", info), EMMDBError);
  EXPECT_EQ(info.Text(), "before");

  // In an IPv6 database an IPv4 address walks the tree's zero branch first.
  TMemoryDatabase v6(OneNodeDatabase(Text("v4"), 6));
  EXPECT_TRUE(v6.Reader.Get("255.255.255.255", info));
  EXPECT_EQ(info.Text(), "v4");
  EXPECT_FALSE(v6.Reader.Get("8000::", info));
}
