/*
 * Tests the IP address utilities: classifying addresses of both families by range, comparing them
 * against inclusive ranges, reading and printing IPv4 and IPv6 text, the address record built from
 * text or bytes, and the node name taken from the host name. Table-driven parameterized suites
 * give one test per row, named by the row's text through PrintTo. Two randomized tests cross-check
 * that every printed IPv6 address reads back identical, and that the parser agrees with the
 * system's inet_pton and reads what inet_ntop prints. The last test needs root, because it renames
 * the host inside a child process's own UTS namespace.
 */
#include "IPUtil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Common.Exceptions.h"

namespace {

// Builds a record from text, so that the tables can stay in text form.
TIPAddr Addr(std::string_view Text) { return TIPAddr::FromString(Text); }

// Writes each 16-bit group high byte first, which is network order. For example, group 0x2001
// becomes bytes 0x20 and 0x01, so {0xfe80, ...} gives a byte array starting fe 80.
TIPv6Bytes BytesOfGroups(const TIPv6Groups& Groups) {
  TIPv6Bytes bytes;
  for (size_t i = 0; i < Groups.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(Groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(Groups[i]);
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// Classification

struct TClassCase {
  const char* Text;
  // Every row states all seven outcomes, so a predicate that fires on a range it should not cover
  // fails as well.
  bool Zero, Loopback, Private, LinkLocal, Broadcast, Multicast, Global;
};

// Lets gtest name a failing row by its address text instead of dumping the struct's bytes.
void PrintTo(const TClassCase& Case, std::ostream* Stream) { *Stream << Case.Text; }

class IPUtilClassification : public testing::TestWithParam<TClassCase> {};

TEST_P(IPUtilClassification, ClassifiesAddressesByTheirRanges) {
  const TClassCase& c = GetParam();
  const TIPAddr addr = Addr(c.Text);
  EXPECT_EQ(addr.IsZero(), c.Zero);
  EXPECT_EQ(addr.IsLoopback(), c.Loopback);
  EXPECT_EQ(addr.IsPrivate(), c.Private);
  EXPECT_EQ(addr.IsLinkLocal(), c.LinkLocal);
  EXPECT_EQ(addr.IsBroadcast(), c.Broadcast);
  EXPECT_EQ(addr.IsMulticast(), c.Multicast);
  EXPECT_EQ(addr.IsGlobal(), c.Global);
}

// clang-format off
//                 text                  zero   loop   priv   link   bcast  mcast  global
INSTANTIATE_TEST_SUITE_P(Ranges, IPUtilClassification, testing::Values(
    TClassCase{"0.0.0.0",                 true,  false, false, false, false, false, false},
    TClassCase{"127.0.0.1",               false, true,  false, false, false, false, false},
    TClassCase{"127.0.0.2",               false, false, false, false, false, false, true},
    TClassCase{"9.255.255.254",           false, false, false, false, false, false, true},
    TClassCase{"10.0.0.0",                false, false, true,  false, false, false, false},
    TClassCase{"10.255.255.254",          false, false, true,  false, false, false, false},
    TClassCase{"10.0.0.255",              false, false, true,  false, true,  false, false},
    TClassCase{"11.0.0.0",                false, false, false, false, false, false, true},
    TClassCase{"172.15.255.254",          false, false, false, false, false, false, true},
    TClassCase{"172.16.0.0",              false, false, true,  false, false, false, false},
    TClassCase{"172.31.255.254",          false, false, true,  false, false, false, false},
    TClassCase{"172.32.0.0",              false, false, false, false, false, false, true},
    TClassCase{"192.168.0.1",             false, false, true,  false, false, false, false},
    TClassCase{"192.169.0.1",             false, false, false, false, false, false, true},
    TClassCase{"169.254.0.5",             false, false, false, false, false, false, true},
    TClassCase{"169.254.1.0",             false, false, false, true,  false, false, false},
    TClassCase{"169.254.254.254",         false, false, false, true,  false, false, false},
    TClassCase{"169.254.255.1",           false, false, false, false, false, false, true},
    TClassCase{"8.8.8.255",               false, false, false, false, true,  false, false},
    TClassCase{"223.255.255.254",         false, false, false, false, false, false, true},
    TClassCase{"224.0.0.0",               false, false, false, false, false, true,  false},
    TClassCase{"239.255.255.254",         false, false, false, false, false, true,  false},
    TClassCase{"240.0.0.1",               false, false, false, false, false, false, true},
    TClassCase{"8.8.8.8",                 false, false, false, false, false, false, true},
    TClassCase{"::",                      true,  false, false, false, false, false, false},
    TClassCase{"::1",                     false, true,  false, false, false, false, false},
    TClassCase{"::2",                     false, false, false, false, false, false, true},
    TClassCase{"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                          false, false, false, false, false, false, true},
    TClassCase{"fc00::",                  false, false, true,  false, false, false, false},
    TClassCase{"fd12:3456::1",            false, false, true,  false, false, false, false},
    TClassCase{"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                          false, false, true,  false, false, false, false},
    TClassCase{"fe7f:ffff::",             false, false, false, false, false, false, true},
    TClassCase{"fe80::1",                 false, false, false, true,  false, false, false},
    TClassCase{"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                          false, false, false, true,  false, false, false},
    TClassCase{"fec0::1",                 false, false, false, false, false, false, true},
    TClassCase{"ff02::1",                 false, false, false, false, false, true,  false},
    TClassCase{"::ffff:255",              false, false, false, false, false, false, true},
    TClassCase{"2001:db8::1",             false, false, false, false, false, false, true}));
// clang-format on

TEST(IPUtil, OperationsOnAnUnknownFamilyFailWithTheirAssertion) {
  // Sets Ver to a value outside the address families, to drive each method into its fallback for
  // an unknown family.
  TIPAddr bad;
  bad.Ver = static_cast<TAddrType>(7);
  struct TCase {
    std::function<void()> Call;
    const char* Message;
  };
  // Each lambda captures bad by reference and calls one method, which must throw EAssertionFailed
  // with exactly the listed text.
  const std::vector<TCase> cases = {
      {[&] { (void)bad.ToString(); }, "Assertion failure (IPUtil, line 1498)"},
      {[&] { (void)bad.InRange(bad, bad); }, "Assertion failure (IPUtil, line 1724)"},
      {[&] { (void)bad.IsZero(); }, "Assertion failure (IPUtil, line 1618)"},
      {[&] { (void)bad.IsLoopback(); }, "Assertion failure (IPUtil, line 1565)"},
      {[&] { (void)bad.IsBroadcast(); }, "Assertion failure (IPUtil, line 1533)"},
      {[&] { (void)bad.IsMulticast(); }, "Assertion failure (IPUtil, line 1577)"},
      {[&] { (void)bad.IsGlobal(); }, "Assertion failure (IPUtil, line 1618)"},
  };
  // The try block sits inside the loop, so that a call that returns normally is recorded by
  // ADD_FAILURE and the remaining cases still run.
  for (const TCase& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << "no failure, expected " << c.Message;
    } catch (const EAssertionFailed& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
  // These calls do not assert. IsPrivate and IsLinkLocal answer false for the unknown family, and
  // a valid IPv4 address is not in a range whose bounds have that family.
  EXPECT_FALSE(bad.IsPrivate());
  EXPECT_FALSE(bad.IsLinkLocal());
  EXPECT_FALSE(Addr("10.0.0.1").InRange(bad, bad));
}

// ---------------------------------------------------------------------------
// Range test

TEST(IPUtil, InRangeComparesWholeAddressesOfOneFamily) {
  struct TCase {
    const char *Text, *Lo, *Hi;
    bool Expected;
  };
  // Both bounds are inclusive. A family mismatch between the address and either bound gives false,
  // so ::1 is not in the range from :: to 10.0.0.0.
  const TCase cases[] = {
      {"10.0.0.0", "10.0.0.0", "10.255.255.255", true},
      {"10.255.255.255", "10.0.0.0", "10.255.255.255", true},
      {"11.0.0.0", "10.0.0.0", "10.255.255.255", false},
      {"9.255.255.255", "10.0.0.0", "10.255.255.255", false},
      // The first octet weighs most: byte order mistakes show here.
      {"1.0.0.2", "0.0.0.1", "2.0.0.0", true},
      {"2.0.0.1", "1.0.0.0", "1.255.255.255", false},
      {"172.20.0.1", "172.16.0.0", "172.31.255.255", true},
      {"200.0.0.1", "172.16.0.0", "172.31.255.255", false},
      {"10.0.0.1", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"::1", "0.0.0.0", "255.255.255.255", false},
      {"::1", "::", "10.0.0.0", false},
      {"fe80::", "fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fec0::", "fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      // Equal high halves: the low halves decide.
      {"2001:db8::5", "2001:db8::1", "2001:db8::9", true},
      {"2001:db8::a", "2001:db8::1", "2001:db8::9", false},
      {"2001:db8:0:0:1::", "2001:db8::1", "2001:db8::ffff", false},
      // Different high halves: the low halves do not matter.
      {"2001:db8:0:1::", "2001:db8::ffff", "2001:db8:0:2::", true},
      {"2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:2::", "2001:db8:0:3::", false},
  };
  // The text and both bounds are streamed with the result, so that a failure names its row.
  for (const TCase& c : cases)
    EXPECT_EQ(Addr(c.Text).InRange(Addr(c.Lo), Addr(c.Hi)), c.Expected) << c.Text << " in " << c.Lo << "-" << c.Hi;
}

// Read with the first brace value as the low half, small has high half 1 and large has high half
// 2, so small's maximal low half must not outweigh its smaller high half.
TEST(IPUtil, UInt128ComparisonsWeighTheHighHalfFirst) {
  const TUInt128 small{~uint64_t{0}, 1};
  const TUInt128 large{0, 2};
  EXPECT_TRUE(UInt128LessEqual(small, large));
  EXPECT_FALSE(UInt128GreaterEqual(small, large));
  EXPECT_TRUE(UInt128GreaterEqual(large, small));
  EXPECT_TRUE(UInt128GreaterEqual(small, small));
  EXPECT_TRUE(UInt128LessEqual(small, small));
  EXPECT_FALSE(UInt128LessEqual(TUInt128{2, 1}, TUInt128{1, 1}));
}

// For the 128-bit swap, byte 0 of the array becomes the most significant byte of Hi and byte 15
// the least significant byte of Lo.
TEST(IPUtil, ByteSwapsReverseTheBytes) {
  EXPECT_EQ(ByteSwap16(0x1234), 0x3412);
  EXPECT_EQ(ByteSwap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(ByteSwap64(0x0102030405060708ull), 0x0807060504030201ull);
  const TUInt128 value = ByteSwap128({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  EXPECT_EQ(value.Hi, 0x0001020304050607ull);
  EXPECT_EQ(value.Lo, 0x08090a0b0c0d0e0full);
}

// ---------------------------------------------------------------------------
// IPv4 text

TEST(IPUtil, IPv4TextsReadAsTheClassicConversion) {
  struct TCase {
    const char* Text;
    const char* Expected;
  };
  const TCase cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.254", "255.255.255.254"},
      {"10.1", "10.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},
      {"256.1.1.1", "255.255.255.255"},
      {"1.2.3.x", "255.255.255.255"},
      {"1..2.3", "255.255.255.255"},
      {"", "255.255.255.255"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(IPv4ToStr(StrToIPv4(c.Text)), c.Expected) << c.Text;
  // The whole string_view is read, so a NUL byte followed by more text fails instead of ending the
  // text early.
  EXPECT_EQ(StrToIPv4(std::string_view("1.2.3.4\0x", 9)), 0xFFFFFFFFu);
}

// V4Addr holds its bytes in network order: the first byte in memory is 192, the same as inet_addr
// gives.
TEST(IPUtil, IPv4AddressesAreInNetworkOrder) {
  const TIPAddr addr = Addr("192.168.1.20");
  EXPECT_EQ(addr.Ver, atIPv4);
  EXPECT_EQ(addr.V4Addr, inet_addr("192.168.1.20"));
  uint8_t first;
  std::memcpy(&first, &addr.V4Addr, 1);
  EXPECT_EQ(first, 192);
}

TEST(IPUtil, IPv4ValidatorRefusesTheZeroAndNoneAddresses) {
  EXPECT_TRUE(IsValidIPv4("192.168.1.1"));
  EXPECT_TRUE(IsValidIPv4("10.1"));
  EXPECT_FALSE(IsValidIPv4("0.0.0.0"));
  EXPECT_FALSE(IsValidIPv4("255.255.255.255"));
  EXPECT_FALSE(IsValidIPv4("300.1.1.1"));
  EXPECT_FALSE(IsValidIPv4("host.example"));
  uint32_t v4 = 0;
  EXPECT_TRUE(TryStrToIPv4("127.0.0.1", v4));
  EXPECT_EQ(IPv4ToStr(v4), "127.0.0.1");
}

// ---------------------------------------------------------------------------
// IPv6 text

TEST(IPUtil, IPv6PrinterCompressesTheFirstLongestZeroRun) {
  struct TCase {
    TIPv6Groups Groups;
    const char* Expected;
  };
  // The rows show that a run of one zero group is compressed too ({1,0,2,...} prints 1::2:...).
  // Between equal runs the first wins, and groups print in lower-case hex without leading zeros.
  const TCase cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
      {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},
      {{1, 0, 2, 3, 4, 5, 6, 7}, "1::2:3:4:5:6:7"},
      {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7::"},
      {{0, 1, 2, 3, 4, 5, 6, 7}, "::1:2:3:4:5:6:7"},
      {{0xff02, 0, 0, 0, 0, 0, 0, 0}, "ff02::"},
      {{0xABCD, 0x0DB8, 0x00F0, 0x000F, 1, 2, 3, 4}, "abcd:db8:f0:f:1:2:3:4"},
      {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(IPv6ToStr(BytesOfGroups(c.Groups)), c.Expected);
}

TEST(IPUtil, FindZeroRunTakesTheFirstOfEqualRuns) {
  struct TCase {
    TIPv6Groups Groups;
    int Start, Length;
  };
  // With no zero group, the result is Start -1 and Length 0. Among equal runs the earliest wins,
  // so {1,0,2,0,3,0,4,0} gives Start 1 and Length 1.
  const TCase cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8}, -1, 0}, {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 8}, {{1, 0, 0, 2, 0, 0, 3, 4}, 1, 2},
      {{1, 0, 0, 2, 0, 0, 0, 3}, 4, 3},  {{1, 2, 3, 4, 5, 6, 7, 0}, 7, 1}, {{1, 0, 2, 0, 3, 0, 4, 0}, 1, 1},
  };
  for (const TCase& c : cases) {
    const TZeroRun run = FindZeroRun(c.Groups);
    EXPECT_EQ(run.Start, c.Start);
    EXPECT_EQ(run.Length, c.Length);
  }
}

struct TParseCase {
  const char* Text;
  bool Valid;
  TIPv6Groups Groups; // what StrToIPv6 gives, also for malformed texts
};

void PrintTo(const TParseCase& Case, std::ostream* Stream) { *Stream << '"' << Case.Text << '"'; }

class IPUtilIPv6Parse : public testing::TestWithParam<TParseCase> {};

// All four entry points must agree on the same row, including the bytes that TryStrToIPv6 leaves
// behind on failure. Any text holding a colon must pass FromString without throwing, even when
// malformed, because FromString picks IPv6 by the colon.
TEST_P(IPUtilIPv6Parse, ReadsEveryTextualFormAndRefusesMalformedOnes) {
  const TParseCase& c = GetParam();
  TIPv6Bytes bytes;
  EXPECT_EQ(TryStrToIPv6(c.Text, bytes), c.Valid);
  EXPECT_EQ(bytes, BytesOfGroups(c.Groups));
  EXPECT_EQ(IsValidIPv6(c.Text), c.Valid);
  EXPECT_EQ(StrToIPv6(c.Text), BytesOfGroups(c.Groups));
  if (std::strchr(c.Text, ':') != nullptr) {
    EXPECT_NO_THROW(TIPAddr::FromString(c.Text));
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Forms, IPUtilIPv6Parse, testing::Values(
    TParseCase{"1:2:3:4:5:6:7:8", true, {1, 2, 3, 4, 5, 6, 7, 8}},
    TParseCase{"::", true, {0, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"::1", true, {0, 0, 0, 0, 0, 0, 0, 1}},
    TParseCase{"1::", true, {1, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"::1:2:3:4:5:6:7", true, {0, 1, 2, 3, 4, 5, 6, 7}},
    TParseCase{"1:2:3:4:5:6:7::", true, {1, 2, 3, 4, 5, 6, 7, 0}},
    TParseCase{"1::2:3:4:5:6:7", true, {1, 0, 2, 3, 4, 5, 6, 7}},
    TParseCase{"1:0:0:2::3", true, {1, 0, 0, 2, 0, 0, 0, 3}},
    TParseCase{"FE80::ABCD:0000:00Ef", true, {0xfe80, 0, 0, 0, 0, 0xabcd, 0, 0xef}},
    TParseCase{"ff02:", false, {0xff02, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"  2001:db8::1\t", true, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
    TParseCase{"::ffff:192.0.2.33", true, {0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0221}},
    TParseCase{"1:2:3:4:5:6:1.2.3.4", true, {1, 2, 3, 4, 5, 6, 0x0102, 0x0304}},
    TParseCase{"::1.2.3.4", true, {0, 0, 0, 0, 0, 0, 0x0102, 0x0304}},
    // More than eight groups: false before any group is read, all zeros.
    TParseCase{"1:2:3:4:5:6:7:8:9", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"::1:2:3:4:5:6:7:8", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"1:2:3:4:5:6:7:8::", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"1:2:3:4::5:6:7:8", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    // Other malformed texts: false, the groups read before the fault and zeros elsewhere.
    TParseCase{"1:2:3:4:5:6:7", false, {1, 2, 3, 4, 5, 6, 7, 0}},
    TParseCase{"12345::1", false, {0x2345, 0, 0, 0, 0, 0, 0, 1}},
    TParseCase{"1::2::3", false, {1, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{":::", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{":1::", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"1:2:x::", false, {1, 2, 0, 0, 0, 0, 0, 0}},
    TParseCase{"1 2::3", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"fe80::1%eth0", false, {0xfe80, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"1.2.3.4::", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"::1.2.3.4:5", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"1:2:3:4:5:6:7:1.2.3.4", false, {1, 2, 3, 4, 5, 6, 7, 0}},
    TParseCase{"::1.2.3.04", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"::256.2.3.4", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    TParseCase{"", false, {0, 0, 0, 0, 0, 0, 0, 0}}));
// clang-format on

// Print then parse gives the same address, for addresses rich in zero runs.
TEST(IPUtil, EveryPrintedIPv6AddressReadsBackIdentical) {
  // A fixed seed makes every run draw the same addresses, so a failure can be repeated.
  std::mt19937_64 random(20261214);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> group(0, 0xFFFF);
  for (int n = 0; n < 200000; ++n) {
    TIPv6Groups groups;
    for (uint16_t& g : groups) {
      const int k = kind(random);
      // k from 0 to 3 makes half of the groups zero, a quarter a single hex digit and a quarter
      // any value, so zero runs of every length and short groups are frequent.
      g = static_cast<uint16_t>(k < 2 ? 0 : k == 2 ? group(random) & 0xF : group(random));
    }
    const TIPv6Bytes bytes = BytesOfGroups(groups);
    const std::string text = IPv6ToStr(bytes);
    TIPv6Bytes back;
    ASSERT_TRUE(TryStrToIPv6(text, back)) << text;
    ASSERT_EQ(back, bytes) << text;
    // Checks the record too: Create from bytes, then ToString and FromString, must give an equal
    // record.
    const TIPAddr addr = TIPAddr::Create(bytes);
    ASSERT_EQ(TIPAddr::FromString(addr.ToString()), addr) << text;
  }
}

// The system's own parser agrees on what is an IPv6 text and what it names, also
// for the compressed and dotted forms its printer writes.
TEST(IPUtil, IPv6ParserAgreesWithTheSystemParser) {
  std::mt19937_64 random(4291);
  // Colons and dots are repeated in the alphabet, and 'g' is a letter no address holds. With
  // lengths from 0 to 24, many texts come close to being valid, which puts the parser's edge cases
  // to the test against inet_pton.
  const std::string alphabet = "0123456789abcdefABCDEF::::::..g";
  std::uniform_int_distribution<size_t> letter(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> zeroChance(0, 2);
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    for (int i = length(random); i > 0; --i)
      text += alphabet[letter(random)];
    in6_addr system;
    TIPv6Bytes ours;
    const bool systemValid = inet_pton(AF_INET6, text.c_str(), &system) == 1;
    ASSERT_EQ(TryStrToIPv6(text, ours), systemValid) << text;
    if (systemValid) {
      ASSERT_EQ(std::memcmp(ours.data(), &system, 16), 0) << text;
    }

    // Reuses the system buffer as a random address with each byte nonzero one time in three, so
    // inet_ntop writes compressed forms, and dotted ones where it chooses to.
    for (auto& b : system.s6_addr)
      b = static_cast<uint8_t>(zeroChance(random) == 0 ? byte(random) : 0);
    char printed[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &system, printed, sizeof(printed)), nullptr);
    ASSERT_TRUE(TryStrToIPv6(printed, ours)) << printed;
    ASSERT_EQ(std::memcmp(ours.data(), &system, 16), 0) << printed;
  }
}

// ---------------------------------------------------------------------------
// Address record

TEST(IPUtil, FromStringChoosesTheFamilyByItsSeparators) {
  // Dots without a colon choose IPv4, and a colon chooses IPv6. Malformed texts still give an
  // address: 10.x gives the IPv4 failure value, and ff02:zz::1 keeps the groups read before the
  // fault. A dotted IPv6 tail is printed back as hex groups.
  EXPECT_EQ(Addr("10.1.2.3").Ver, atIPv4);
  EXPECT_EQ(Addr("10.1.2.3").ToString(), "10.1.2.3");
  EXPECT_EQ(Addr("FE80::1").Ver, atIPv6);
  EXPECT_EQ(Addr("FE80::1").ToString(), "fe80::1");
  EXPECT_EQ(Addr("::ffff:1.2.3.4").ToString(), "::ffff:102:304");
  EXPECT_EQ(Addr("10.x").ToString(), "255.255.255.255");
  EXPECT_EQ(Addr("ff02:zz::1").ToString(), "ff02::");
}

TEST(IPUtil, FromStringOfATextWithoutSeparatorsRaisesTheConversionError) {
  // A text with neither a dot nor a colon raises EConvertError, whose message carries the text
  // itself; the whole message is compared.
  for (const char* text : {"", "localhost", "12345"}) {
    try {
      TIPAddr::FromString(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unrecoginised IP address format (") + text + ")");
    }
  }
}

TEST(IPUtil, EqualAddressesAreEqualByteForByte) {
  EXPECT_EQ(Addr("2001:db8::1"), Addr("2001:0db8:0:0:0:0:0:1"));
  EXPECT_FALSE(Addr("0.0.0.0") == Addr("::"));
  TIPAddr fromV6 = Addr("ffff:ffff::");
  // Equality is byte for byte, so assigning an IPv4 zero over an IPv6 record must leave none of
  // the old IPv6 bytes. Clear must do the same, leaving a record that prints as 0.0.0.0.
  fromV6 = TIPAddr::Create(uint32_t{0});
  EXPECT_EQ(fromV6, TIPAddr{});
  fromV6 = Addr("ffff:ffff::");
  fromV6.Clear();
  EXPECT_EQ(fromV6, TIPAddr{});
  EXPECT_TRUE(fromV6.IsZero());
  EXPECT_EQ(fromV6.ToString(), "0.0.0.0");
}

// ---------------------------------------------------------------------------
// Computer name

TEST(IPUtil, NodeNameIsTheFirstLabelOfTheHostName) {
  // The name is cut at the first dot with no limit on length, and a text starting with a dot comes
  // back whole.
  EXPECT_EQ(NodeNameOfHostName("build-server-01.corp.example"), "build-server-01");
  EXPECT_EQ(NodeNameOfHostName("workstation"), "workstation");
  EXPECT_EQ(NodeNameOfHostName("a-very-long-host-name-well-beyond-fifteen"),
            "a-very-long-host-name-well-beyond-fifteen");
  EXPECT_EQ(NodeNameOfHostName(".odd"), ".odd");
  char host[256] = {};
  // Passing one byte less than the zeroed buffer keeps the name terminated even when gethostname
  // truncates it.
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(GetNodeName(), NodeNameOfHostName(host));
  EXPECT_FALSE(GetNodeName().empty());
}

// Sets the host name in a namespace of its own (in a child process) and reads it back.
TEST(IPUtil, GetNodeNameReadsTheSystemHostName) {
  // unshare and sethostname need root, so the test is skipped for other users.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a child process its own host name";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The new UTS namespace keeps the rename away from the machine. Exit codes 2 and 3 report
    // setup failures, and 1 a wrong node name.
    if (unshare(CLONE_NEWUTS) != 0) _exit(2);
    const std::string host = "fifteen-chars-1.lab.example";
    if (sethostname(host.data(), host.size()) != 0) _exit(3);
    // _exit leaves the child without running gtest's teardown or exit handlers, which belong to
    // the parent.
    _exit(GetNodeName() == "fifteen-chars-1" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Even as root, the environment may refuse a new UTS namespace; that case is skipped rather than
  // failed.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no permission for a host-name namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
