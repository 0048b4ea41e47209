/*
 * Tests TFlowInfo, a fixed-length history of 64-bit traffic samples kept as a ring, with the
 * newest sample at index 0. MoveThenSet advances the ring by one and writes the newest sample,
 * while GetItem and SetItem address samples by age wherever the ring starts. SumUp and TakeAway
 * add or subtract another history sample by sample with unsigned wrap-around, and a kept running
 * sum must follow every change. The text form is the samples' bytes in line-wrapped Base64, and
 * text of any other length loads as zeros. Distinct and Rotated build histories whose ring does
 * not start at the front, so that the index mapping is exercised.
 */
#include "Common.Shaping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Common.Exceptions.h"
#include "Support/TextLines.h"

namespace {

// The largest sample, used to force unsigned wrap-around in sums.
constexpr std::uint64_t MaxSample = std::numeric_limits<std::uint64_t>::max();

std::string WithoutLineBreaks(std::string Text) {
  // The Base64 text is wrapped into lines; removing CR and LF leaves only the encoded characters.
  std::erase_if(Text, [](char C) { return C == '\r' || C == '\n'; });
  return Text;
}

// A history whose samples are all different, some of them using the top bits.
TFlowInfo Distinct(TFlowInfo Flow) {
  for (int i = 0; i < Flow.GetSize(); ++i)
    Flow.SetItem(i, 0x0123456789ABCDEFull * static_cast<std::uint64_t>(i + 1));
  return Flow;
}

// A history rotated so that its ring does not start at the front.
TFlowInfo Rotated(TFlowInfo Flow, int Seconds) {
  for (int i = 0; i < Seconds; ++i)
    Flow.MoveThenSet(1000 + static_cast<std::uint64_t>(i));
  return Flow;
}

TEST(ShapingTest, NewHistoriesHaveTheirSizeAndOnlyZeros) {
  const TFlowInfo Small = TFlowInfo::CreateSmall();
  const TFlowInfo Large = TFlowInfo::CreateLarge();
  EXPECT_EQ(Small.GetSize(), 120);
  EXPECT_EQ(Large.GetSize(), 7200);
  EXPECT_EQ(Small.GetData(), TFlowData(120, 0));
  EXPECT_EQ(Large.GetData(), TFlowData(7200, 0));
}

TEST(ShapingTest, TextFormHasTheLengthAndLinesOfEachSize) {
  struct TCase {
    TFlowInfo Flow;
    std::size_t Characters, FullLines, LastLine;
  };
  // Worked numbers: 120 samples of 8 bytes are 960 bytes, so 1280 characters, which make 16 lines
  // of 76 plus one of 64. 7200 samples give 57600 bytes, so 76800 characters, which make 1010 full
  // lines plus one of 40.
  const TCase Cases[] = {{TFlowInfo::CreateSmall(), 1280, 16, 64}, {TFlowInfo::CreateLarge(), 76800, 1010, 40}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Characters);
    const std::string Text = Case.Flow.GetAsString();
    const std::vector<std::string> TextLines = SplitCrLfLines(Text);
    // The last, shorter line follows the full ones.
    ASSERT_EQ(TextLines.size(), Case.FullLines + 1);
    for (std::size_t i = 0; i < Case.FullLines; ++i)
      EXPECT_EQ(TextLines[i].size(), 76u) << "line " << i;
    EXPECT_EQ(TextLines.back().size(), Case.LastLine);
    // Size * 8 bytes is a multiple of 3: no padding; zeros are all "A".
    EXPECT_EQ(WithoutLineBreaks(Text), std::string(Case.Characters, 'A'));
  }
}

TEST(ShapingTest, TextHoldsEachSampleAsEightLittleEndianBytesNewestFirst) {
  TFlowInfo Flow = TFlowInfo::CreateSmall();
  Flow.MoveThenSet(2); // will be sample 1
  Flow.MoveThenSet(1); // sample 0
  // 01 00 00 00 00 00 00 00 02 00 00 ... in Base64.
  EXPECT_EQ(Flow.GetAsString().substr(0, 12), "AQAAAAAAAAAC");
}

TEST(ShapingTest, TextRoundTripsForBothSizesWhereverTheRingStarts) {
  // The counts cover no rotation, one step, just under and exactly a turn of the small ring, and
  // just under and past a turn of the large one.
  for (const int Seconds : {0, 1, 119, 120, 7199, 7201}) {
    for (const TFlowInfo& Original :
         {Rotated(Distinct(TFlowInfo::CreateSmall()), Seconds), Rotated(Distinct(TFlowInfo::CreateLarge()), Seconds)}) {
      SCOPED_TRACE(testing::Message() << Original.GetSize() << " after " << Seconds);
      // The loader must have the same size, since text made for another size loads as zeros.
      TFlowInfo Loaded =
          Original.GetSize() == TFlowInfo::SmallSize ? TFlowInfo::CreateSmall() : TFlowInfo::CreateLarge();
      Loaded.SetAsString(Original.GetAsString());
      EXPECT_EQ(Loaded.GetData(), Original.GetData());
      // Printing the loaded history again must match, so the text does not depend on where the
      // ring starts.
      EXPECT_EQ(Loaded.GetAsString(), Original.GetAsString());
    }
  }
}

TEST(ShapingTest, TextLoadsTheSameWithoutLineBreaksOrWithStrayCharacters) {
  const TFlowInfo Original = Distinct(TFlowInfo::CreateSmall());
  const std::string Text = Original.GetAsString();
  // Characters outside the Base64 alphabet, including whitespace, '*' and '=', are skipped on
  // load.
  for (const std::string& Variant : {WithoutLineBreaks(Text), " \t" + Text + "\r\n", "*" + Text + "="}) {
    TFlowInfo Loaded = TFlowInfo::CreateSmall();
    Loaded.SetAsString(Variant);
    EXPECT_EQ(Loaded.GetData(), Original.GetData());
  }
}

TEST(ShapingTest, TextOfAnyOtherLengthLoadsAsZeros) {
  const std::string SmallText = Distinct(TFlowInfo::CreateSmall()).GetAsString();
  const std::string LargeText = Distinct(TFlowInfo::CreateLarge()).GetAsString();
  struct TCase {
    std::string Name;
    int Size;
    std::string Text;
  };
  // Removing 12 characters drops 9 bytes, more than one 8-byte sample, and an extra group of four
  // adds 3 bytes; each of these lengths, like the other size's text, loads as zeros.
  const TCase Cases[] = {
      {"large text into small", TFlowInfo::SmallSize, LargeText},
      {"small text into large", TFlowInfo::LargeSize, SmallText},
      {"one sample short", TFlowInfo::SmallSize, SmallText.substr(0, SmallText.size() - 12)},
      {"one group too many", TFlowInfo::SmallSize, SmallText + "AAAA"},
      {"empty", TFlowInfo::SmallSize, ""},
      {"nothing of the alphabet", TFlowInfo::SmallSize, "\r\n==\r\n"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Loading replaces what the history held before.
    TFlowInfo Flow =
        Rotated(Distinct(Case.Size == TFlowInfo::SmallSize ? TFlowInfo::CreateSmall() : TFlowInfo::CreateLarge()), 3);
    Flow.SetAsString(Case.Text);
    EXPECT_EQ(Flow.GetSize(), Case.Size);
    // The size is kept: a load of the wrong length zeros the samples without resizing the history.
    EXPECT_EQ(Flow.GetData(), TFlowData(static_cast<std::size_t>(Case.Size), 0));
  }
}

TEST(ShapingTest, MoveThenSetPutsTheValueFirstAndDropsTheOldest) {
  TFlowInfo Flow = TFlowInfo::CreateSmall();
  Flow.SetItem(0, 7);
  Flow.SetItem(119, 99);
  // Index 119 holds the oldest sample and falls out of the 120-sample ring, so the sum becomes 5 +
  // 7.
  Flow.MoveThenSet(5);
  EXPECT_EQ(Flow.GetItem(0), 5u);
  EXPECT_EQ(Flow.GetItem(1), 7u);
  EXPECT_EQ(Flow.GetSum(), 12u); // the former last sample is gone
}

TEST(ShapingTest, RotationKeepsNewestFirstOrderThroughManyTurnsOfTheRing) {
  TFlowInfo Flow = TFlowInfo::CreateSmall();
  // A deque with push_front and pop_back is the plain model the ring is compared with.
  std::deque<std::uint64_t> Expected(120, 0);
  // Four hundred shifts turn the 120-sample ring more than three times.
  for (std::uint64_t Second = 1; Second <= 400; ++Second) {
    Flow.MoveThenSet(Second * 3);
    Expected.push_front(Second * 3);
    Expected.pop_back();
    if (Second % 7 == 0) { // writes through Item land where reads find them
      Flow.SetItem(5, Second);
      Expected[5] = Second;
    }
    ASSERT_EQ(Flow.GetData(), TFlowData(Expected.begin(), Expected.end())) << "second " << Second;
  }
  for (int i = 0; i < 120; ++i)
    EXPECT_EQ(Flow.GetItem(i), Expected[static_cast<std::size_t>(i)]);
}

TEST(ShapingTest, SumUpAddsSampleBySampleWrappingWhateverTheRingPositions) {
  // Rotating the two by different amounts puts their ring starts at different offsets, so adding
  // must pair samples by age, not by storage slot.
  TFlowInfo Total = Rotated(TFlowInfo::CreateSmall(), 50);
  TFlowInfo Part = Rotated(TFlowInfo::CreateSmall(), 17);
  Total.SetItem(0, MaxSample);
  Part.SetItem(0, 2);
  const TFlowData Before = Total.GetData();
  const TFlowData Added = Part.GetData();
  Total.SumUp(Part);
  const TFlowData After = Total.GetData();
  // MaxSample + 2 wraps to 1 modulo 2^64.
  EXPECT_EQ(After[0], 1u); // wrapped
  for (std::size_t i = 0; i < After.size(); ++i)
    EXPECT_EQ(After[i], Before[i] + Added[i]) << "sample " << i;
}

TEST(ShapingTest, SumUpOfDifferentSizesAddsOnlyTheCommonLength) {
  TFlowInfo Small = TFlowInfo::CreateSmall();
  TFlowInfo Large = TFlowInfo::CreateLarge();
  Large.SetData(TFlowData(7200, 1));
  // Adding the longer history into the small one uses only its newest 120 samples, and the small
  // size does not change.
  Small.SumUp(Large);
  EXPECT_EQ(Small.GetData(), TFlowData(120, 1));
  // Adding the small one back touches only the newest 120 samples of the large history: index 119
  // becomes 2, index 120 stays 1, and the sum grows from 7200 by 120.
  Large.SumUp(Small);
  EXPECT_EQ(Large.GetSum(), 7200u + 120u);
  EXPECT_EQ(Large.GetItem(119), 2u);
  EXPECT_EQ(Large.GetItem(120), 1u);
}

TEST(ShapingTest, TakeAwayUndoesSumUpWrappingWhateverTheSizes) {
  for (const bool LargePart : {false, true}) {
    SCOPED_TRACE(LargePart);
    // Both histories are rotated so that neither starts at the front, and the high bits from
    // Distinct make the sums wrap. TakeAway must restore every sample and the kept sum.
    TFlowInfo Total = Rotated(Distinct(TFlowInfo::CreateLarge()), 7000);
    TFlowInfo Part = Rotated(Distinct(LargePart ? TFlowInfo::CreateLarge() : TFlowInfo::CreateSmall()), 33);
    const TFlowData Before = Total.GetData();
    const std::uint64_t SumBefore = Total.GetSum();
    Total.SumUp(Part);
    Total.TakeAway(Part);
    EXPECT_EQ(Total.GetData(), Before);
    EXPECT_EQ(Total.GetSum(), SumBefore);
  }
}

// The sum is kept as the samples change: after every kind of change it must equal the
// samples added up anew (wrapping).
TEST(ShapingTest, SumFollowsEveryChangeOfTheSamples) {
  // Recomputes the sum from the samples with the same unsigned wrap that the kept sum uses.
  const auto AddedUp = [](const TFlowInfo& Flow) {
    std::uint64_t Sum = 0;
    for (const std::uint64_t Sample : Flow.GetData())
      Sum += Sample;
    return Sum;
  };
  TFlowInfo Flow = TFlowInfo::CreateSmall();
  const TFlowInfo Other = Rotated(Distinct(TFlowInfo::CreateSmall()), 7);
  const TFlowInfo Longer = Rotated(Distinct(TFlowInfo::CreateLarge()), 300);
  // The changes run in order on one history, so each starts from the state the previous one left,
  // including the resize by SetData before the last MoveThenSet.
  const std::vector<std::pair<const char*, std::function<void()>>> Changes = {
      {"MoveThenSet", [&] { Flow.MoveThenSet(MaxSample - 3); }},
      {"MoveThenSet past the ring's end", [&] { Flow = Rotated(Flow, 250); }},
      {"SetItem", [&] { Flow.SetItem(5, MaxSample); }},
      {"SumUp", [&] { Flow.SumUp(Other); }},
      {"SumUp of a longer history", [&] { Flow.SumUp(Longer); }},
      {"TakeAway", [&] { Flow.TakeAway(Other); }},
      {"TakeAway of a longer history", [&] { Flow.TakeAway(Longer); }},
      {"SetAsString", [&] { Flow.SetAsString(Other.GetAsString()); }},
      {"SetAsString of a wrong length", [&] { Flow.SetAsString("AAAA"); }},
      {"SetData", [&] { Flow.SetData(Longer.GetData()); }},
      {"MoveThenSet after SetData", [&] { Flow.MoveThenSet(9); }},
      {"Clear", [&] { Flow.Clear(); }},
  };
  for (const auto& [Name, Change] : Changes) {
    Change();
    EXPECT_EQ(Flow.GetSum(), AddedUp(Flow)) << "after " << Name;
  }
}

TEST(ShapingTest, StatisticsFollowTheSamples) {
  struct TCase {
    std::string Name;
    TFlowData Newest; // the first samples, the rest 0
    std::uint64_t Sum, Mean, Rate, Max;
  };
  // Worked numbers: for rising samples the sum is 150, the mean 150 / 120 = 1 and the rate (10 +
  // 20 + 30 + 40 + 50) / 5 = 30. With 1000 as the sixth sample, the rate still averages only the
  // newest five, (5 * 5) / 5 = 5. In the last case 1 + MaxSample wraps the sum to 0, while Max
  // keeps the full value.
  const TCase Cases[] = {
      {"zeros", {}, 0, 0, 0, 0},
      {"rising", {10, 20, 30, 40, 50}, 150, 1, 30, 50},
      {"rate rounds down", {1, 1, 1, 1, 2}, 6, 0, 1, 2},
      {"rate takes only five seconds", {5, 5, 5, 5, 5, 1000}, 1025, 8, 5, 1000},
      {"max is unsigned", {1, MaxSample}, 0, 0, 0, MaxSample},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TFlowInfo Flow = TFlowInfo::CreateSmall();
    // Samples are pushed oldest first, so Newest[0] ends up at index 0.
    for (auto Sample = Case.Newest.rbegin(); Sample != Case.Newest.rend(); ++Sample)
      Flow.MoveThenSet(*Sample);
    EXPECT_EQ(Flow.GetSum(), Case.Sum);
    EXPECT_EQ(Flow.GetMean(), Case.Mean);
    EXPECT_EQ(Flow.GetRate(), Case.Rate);
    EXPECT_EQ(Flow.GetMax(), Case.Max);
  }
}

TEST(ShapingTest, ItemAccessOutsideTheHistoryIsAnAssertionFailure) {
  TFlowInfo Flow = TFlowInfo::CreateSmall();
  // Both ends of the valid range are overstepped, and the most negative int is tried as well.
  for (const int Index : {-1, 120, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(Index);
    try {
      (void)Flow.GetItem(Index);
      ADD_FAILURE() << "GetItem did not raise";
    } catch (const EAssertionFailed& E) {
      // GetItem and SetItem fail with different assertion texts, each naming its own check.
      EXPECT_STREQ(E.what(), "Assertion failure (Common.Shaping, line 73)");
    }
    try {
      Flow.SetItem(Index, 1);
      ADD_FAILURE() << "SetItem did not raise";
    } catch (const EAssertionFailed& E) {
      EXPECT_STREQ(E.what(), "Assertion failure (Common.Shaping, line 97)");
    }
  }
  // The refused writes left the sum untouched.
  EXPECT_EQ(Flow.GetSum(), 0u);
}

TEST(ShapingTest, SetDataCopiesTheSamplesAndTheirCount) {
  TFlowInfo Flow = Rotated(TFlowInfo::CreateSmall(), 30);
  const TFlowData Samples = {4, 3, 2, 1};
  // SetData resizes the history to the given count and takes the samples newest first.
  Flow.SetData(Samples);
  EXPECT_EQ(Flow.GetSize(), 4);
  EXPECT_EQ(Flow.GetData(), Samples);
  Flow.MoveThenSet(5);
  EXPECT_EQ(Flow.GetData(), (TFlowData{5, 4, 3, 2}));
  EXPECT_EQ(Flow.GetRate(), 14u / 5); // missing fifth second counts as 0
}

TEST(ShapingTest, HistoryWithoutSamplesIsHarmless) {
  TFlowInfo Flow = TFlowInfo::CreateSmall();
  // An empty history must accept a shift and a load without raising, and all its statistics come
  // out as 0.
  Flow.SetData({});
  Flow.MoveThenSet(5);
  Flow.SetAsString("");
  EXPECT_EQ(Flow.GetSize(), 0);
  EXPECT_EQ(Flow.GetMean(), 0u);
  EXPECT_EQ(Flow.GetRate(), 0u);
  EXPECT_EQ(Flow.GetMax(), 0u);
  EXPECT_EQ(Flow.GetAsString(), "");
}

TEST(ShapingTest, ClearZeroesEverySample) {
  TFlowInfo Flow = Rotated(Distinct(TFlowInfo::CreateSmall()), 33);
  // Clear zeros the samples and the sum but keeps the size, so the next shift starts from 0.
  Flow.Clear();
  EXPECT_EQ(Flow.GetData(), TFlowData(120, 0));
  Flow.MoveThenSet(9);
  EXPECT_EQ(Flow.GetItem(0), 9u);
  EXPECT_EQ(Flow.GetSum(), 9u);
}

} // namespace
