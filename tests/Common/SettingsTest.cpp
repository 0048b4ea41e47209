/*
 * Exercises the filter settings. A TFilterItem parses a range of two IP addresses from text and
 * prints it back in a normal form. TFilterList collects items from text in insertion order and
 * skips exact textual duplicates. TCommonSettings holds the month start, the filter flag, the
 * password and the list, and copies them as a value. Range() builds an item from text so that each
 * case stays on one line. The shared default range texts from the test support drive the
 * round-trip, coverage and ordering tests.
 */
#include "Common.Settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Exceptions.h"
#include "Support/DefaultFilterRanges.h"

namespace {

// Starts from a default item, so a parse failure propagates as EConvertError out of the helper.
TFilterItem Range(std::string_view Text) {
  TFilterItem item;
  item.SetAsString(Text);
  return item;
}

TEST(FilterItem, NewItemHoldsZeroAtBothEnds) {
  const TFilterItem item;
  // Both ends default to the IPv4 zero address rather than to an empty or unknown family.
  EXPECT_EQ(item.AsString(), "0.0.0.0-0.0.0.0");
  EXPECT_TRUE(item.AddrLo().IsZero());
  EXPECT_EQ(item.AddrHi().Ver, atIPv4);
}

TEST(FilterItem, RangeTextsReadBackInTheirNormalForm) {
  struct TCase {
    const char* Text;
    const char* Expected;
  };
  // Whitespace of any kind around the ends and the dash is dropped. IPv6 is lower-cased and its
  // zero run shortened to "::", even a single zero group at either end, and the two ends may be of
  // different families. The last case shows that an unreadable IPv4 end parses without error and
  // prints as all-ones.
  const TCase cases[] = {
      {"10.0.0.0-10.255.255.255", "10.0.0.0-10.255.255.255"},
      {"  10.0.0.0 - 10.255.255.255  ", "10.0.0.0-10.255.255.255"},
      {"\t10.0.0.0\t-\r\n10.255.255.255\n", "10.0.0.0-10.255.255.255"},
      {"ff02:-ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ff02::-ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"FE80:0:0:0:0:0:0:0-FEBF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"0:1:2:3:4:5:6:7-1:2:3:4:5:6:7:0", "::1:2:3:4:5:6:7-1:2:3:4:5:6:7::"},
      {"10.0.0.1-::1", "10.0.0.1-::1"},
      {"10.0.0.x-10.0.0.9", "255.255.255.255-10.0.0.9"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Range(c.Text).AsString(), c.Expected) << c.Text;
}

// Whatever a range prints reads back as the same two addresses, so stored ranges
// survive a save and a load unchanged.
TEST(FilterItem, PrintedRangesReloadIdentical) {
  std::vector<std::string> texts = qvtest::DefaultFilterRanges;
  // These add IPv6 ranges whose zero run sits at the start, in the middle, at the end, or covers
  // nearly the whole address.
  texts.insert(texts.end(), {"::1:2:3:4:5:6:7-::1:2:3:4:5:6:8", "1::2:3:4:5:6:7-1:2:3:4:5:6:7::", "::-::1"});
  for (const std::string& text : texts) {
    const TFilterItem stored = Range(text);
    const TFilterItem loaded = Range(stored.AsString());
    EXPECT_EQ(loaded.AddrLo(), stored.AddrLo()) << text;
    EXPECT_EQ(loaded.AddrHi(), stored.AddrHi()) << text;
    // Comparing with the input text requires every text in the list to be in normal form already.
    EXPECT_EQ(loaded.AsString(), text);
  }
}

TEST(FilterItem, DefaultRangesCoverTheirNetworksOnly) {
  struct TCase {
    const char* Addr;
    bool Exempt;
  };
  // Each network gets a member and a near neighbour outside it; the IPv6 loopback is expected
  // outside every default range.
  const TCase cases[] = {
      {"224.0.0.251", true}, {"224.0.1.1", false},  {"10.20.30.40", true},  {"172.31.0.1", true}, {"172.32.0.1", false},
      {"192.168.1.1", true}, {"169.254.0.5", true}, {"8.8.8.8", false},     {"ff02::fb", true},   {"ff05::2", false},
      {"fe80::1", true},     {"fd00::1", true},     {"2001:db8::1", false}, {"::1", false},
  };
  TFilterList list;
  for (const std::string& text : qvtest::DefaultFilterRanges)
    list.AddFromString(text);
  // Fails early if any default text was skipped as a duplicate, since the later checks assume one
  // item per text.
  ASSERT_EQ(list.Count(), qvtest::DefaultFilterRanges.size());
  for (const TCase& c : cases) {
    const TIPAddr addr = TIPAddr::FromString(c.Addr);
    bool exempt = false;
    // An address is exempt when any range contains it, with both ends of each range taken as
    // given.
    for (const TFilterItem& item : list)
      exempt = exempt || addr.InRange(item.AddrLo(), item.AddrHi());
    EXPECT_EQ(exempt, c.Exempt) << c.Addr;
  }
}

TEST(FilterItem, UnreadableEndRaisesTheConversionErrorAndKeepsTheRange) {
  struct TCase {
    const char* Text;
    const char* Message;
  };
  // A missing or unreadable end raises EConvertError naming that end's text. The text is empty
  // when the dash or the second end is absent, and a lone address with no dash fails as a missing
  // end.
  const TCase cases[] = {
      {"10.0.0.0", "Unrecoginised IP address format ()"},
      {"", "Unrecoginised IP address format ()"},
      {"10.0.0.0-", "Unrecoginised IP address format ()"},
      {"any-10.0.0.1", "Unrecoginised IP address format (any)"},
      {"10.0.0.1 - all", "Unrecoginised IP address format (all)"},
  };
  for (const TCase& c : cases) {
    TFilterItem item = Range("192.168.0.0-192.168.255.255");
    try {
      item.SetAsString(c.Text);
      ADD_FAILURE() << "no error for " << c.Text;
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
    // The item keeps its previous range after the failure, so a bad edit leaves the stored setting
    // as it was.
    EXPECT_EQ(item.AsString(), "192.168.0.0-192.168.255.255");
  }
}

TEST(FilterList, AddFromStringSkipsTextsEqualToAnItemsNormalForm) {
  TFilterList list;
  list.AddFromString("10.0.0.0-10.255.255.255");
  // The exact same text is found among the items' printed forms and is not added twice.
  list.AddFromString("10.0.0.0-10.255.255.255");
  EXPECT_EQ(list.Count(), 1u);
  list.AddFromString("ff02::-ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  list.AddFromString("ff02::-ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(list.Count(), 2u);
  // Other spellings of a range already present are compared as text, so they add.
  list.AddFromString("10.0.0.0 - 10.255.255.255");
  list.AddFromString("ff02:0::-ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  ASSERT_EQ(list.Count(), 4u);
  EXPECT_EQ(list[0].AsString(), "10.0.0.0-10.255.255.255");
  EXPECT_EQ(list[1].AsString(), "ff02::-ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  // The respelled ranges are kept as separate items even though they print identically.
  EXPECT_EQ(list[2].AsString(), list[0].AsString());
  EXPECT_EQ(list[3].AsString(), list[1].AsString());
}

TEST(FilterList, UnreadableRangeAddsNothing) {
  TFilterList list;
  list.AddFromString("10.0.0.0-10.255.255.255");
  // The failed parse must not leave a half-made item in the list.
  EXPECT_THROW(list.AddFromString("LAN"), EConvertError);
  EXPECT_EQ(list.Count(), 1u);
}

TEST(FilterList, KeepsInsertionOrderAndDeletesByPosition) {
  TFilterList list;
  for (const std::string& text : qvtest::DefaultFilterRanges)
    list.AddFromString(text);
  list.Delete(0);
  EXPECT_EQ(list[0].AsString(), qvtest::DefaultFilterRanges[1]);
  EXPECT_EQ(list.Count(), qvtest::DefaultFilterRanges.size() - 1);
  // Positions at or past the end throw std::out_of_range, both from Delete and from indexing.
  EXPECT_THROW(list.Delete(list.Count()), std::out_of_range);
  EXPECT_THROW(list[list.Count()], std::out_of_range);
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(CommonSettings, StartsEmptyAndHoldsWhatIsSet) {
  TCommonSettings settings;
  EXPECT_EQ(settings.MonthStarts(), 0);
  EXPECT_TRUE(settings.FilterList().IsEmpty());
  EXPECT_FALSE(settings.FilterUsed());
  EXPECT_TRUE(settings.Password().empty());

  settings.SetMonthStarts(15);
  settings.SetFilterUsed(true);
  settings.SetPassword("secret");
  settings.FilterList().AddFromString(qvtest::DefaultFilterRanges[0]);
  // The copy must carry the filter items as well as the scalar settings.
  const TCommonSettings copy = settings;
  EXPECT_EQ(copy.MonthStarts(), 15);
  EXPECT_TRUE(copy.FilterUsed());
  EXPECT_EQ(copy.Password(), "secret");
  ASSERT_EQ(copy.FilterList().Count(), 1u);
  EXPECT_EQ(copy.FilterList()[0].AsString(), qvtest::DefaultFilterRanges[0]);
}

} // namespace
