/*
 * Checks the two conversions between a limit kept in KiB per second and the unit and number the
 * limit dialog shows, for rates in bytes or in bits. Each direction runs a table of cases.
 * ReadLimit must also give 64-bit results past MaxWireLimit. An unknown rate unit must end in an
 * assertion failure from either function.
 */
#include "GUI.SetObjectLimit.Units.h"

#include "Common.Exceptions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LimitUnitsTest, WriteLimitPicksTheMegaUnitForWholeNumbers) {
  struct TCase {
    int64_t KiBps;
    TRateValue Rate;
    TLimitEntry Shown;
  };
  // In bytes the mega unit is chosen only when the KiB count divides by 1024, so 2048 gives 2. In
  // bits the KiB count times 8 is the kbit value, and mega is chosen when that divides by 1000:
  // 125 gives 1000 kbit, which is 1 Mbit, and 100 gives 800 kbit. Zero stays in kilo.
  const TCase cases[] = {
      {2048, rvBytes, {luMega, 2}},
      {1500, rvBytes, {luKilo, 1500}},
      {0, rvBytes, {luKilo, 0}},
      {1024, rvBytes, {luMega, 1}},
      {125, rvBits, {luMega, 1}},
      {100, rvBits, {luKilo, 800}},
      {0, rvBits, {luKilo, 0}},
      {MaxWireLimit, rvBytes, {luKilo, MaxWireLimit}},
      {2097151LL * 1024, rvBytes, {luMega, 2097151}},
  };
  for (const TCase& test : cases) {
    const TLimitEntry shown = WriteLimit(test.KiBps, test.Rate);
    EXPECT_EQ(shown.Unit, test.Shown.Unit) << test.KiBps;
    EXPECT_EQ(shown.Position, test.Shown.Position) << test.KiBps;
  }
}

TEST(LimitUnitsTest, ReadLimitGivesKiBpsTruncated) {
  struct TCase {
    TLimitEntry Shown;
    TRateValue Rate;
    int64_t KiBps;
  };
  // Bits are divided by 8 and the remainder is dropped: 7 kbit gives 0, 9 kbit gives 1 and 1 Mbit
  // gives 125.
  const TCase cases[] = {
      {{luMega, 1}, rvBits, 125},
      {{luMega, 2}, rvBytes, 2048},
      {{luKilo, 7}, rvBits, 0},
      {{luKilo, 9}, rvBits, 1},
      {{luKilo, 1500}, rvBytes, 1500},
      {{luKilo, 800}, rvBits, 100},
      // The wire's edge: computed without overflow, so the dialog can refuse what is too large.
      {{luMega, 2097151}, rvBytes, 2097151LL * 1024},
      {{luMega, 2097152}, rvBytes, 2097152LL * 1024},
      {{luMega, 2000000000}, rvBytes, 2000000000LL * 1024},
  };
  for (const TCase& test : cases)
    EXPECT_EQ(ReadLimit(test.Shown, test.Rate), test.KiBps) << test.Shown.Position;
  EXPECT_LE(ReadLimit({luMega, 2097151}, rvBytes), MaxWireLimit);
  EXPECT_GT(ReadLimit({luMega, 2097152}, rvBytes), MaxWireLimit);
}

// Runs Call and returns the text of the EAssertionFailed it throws, or a fixed text when nothing
// is thrown, so expectations compare whole messages. Any other exception passes through.
template <typename TCall> std::string AssertionMessage(TCall Call) {
  try {
    Call();
  } catch (const EAssertionFailed& Error) {
    return Error.what();
  }
  return "no assertion failure";
}

TEST(LimitUnitsTest, UnknownRateUnitsAreAssertionFailures) {
  // Seven lies outside the rate units, so both functions must reach their assertion.
  const auto unknown = static_cast<TRateValue>(7);
  EXPECT_EQ(AssertionMessage([&] { WriteLimit(100, unknown); }), "Assertion failure (GUI.SetObjectLimit, line 176)");
  EXPECT_EQ(AssertionMessage([&] {
              ReadLimit({luKilo, 100}, unknown);
            }),
            "Assertion failure (GUI.SetObjectLimit, line 107)");
}

} // namespace
