/*
 * Checks the rebar rule with GoogleTest. Each row of limits and a requested change goes through
 * ClampRebarChange and must give the expected size, and raw 64-bit message parameters go through
 * RebarLimitFromParameter. The PrintTo overloads make a failure show sizes as WxH and a case as
 * its limits, change and position.
 */
#include "Hook.Rebar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

// Found by argument-dependent lookup, beside the type.
void PrintTo(const TRebarSize& Size, std::ostream* Out) { *Out << Size.Width << "x" << Size.Height; }

namespace {

// Rows with this value in X or in Y expect the change to pass unclamped, while a row with Marker -
// 1 in both is held like any other.
constexpr std::int32_t Marker = RebarMarkerPosition;

// The generator below turns Name into the test's name, so it must be unique and hold only letters,
// digits and underscores, as GoogleTest requires.
struct TClampCase {
  std::string Name;
  TRebarLimits Limits;
  TRebarChange Change;
  TRebarSize Expected;
};

// A change with Sizes false gets "without sizing", because its width and height are printed either
// way.
void PrintTo(const TClampCase& Case, std::ostream* Out) {
  *Out << "limits " << Case.Limits.MaxWidth << "x" << Case.Limits.MaxHeight << ", " << Case.Change.Width << "x"
       << Case.Change.Height << " at (" << Case.Change.X << ", " << Case.Change.Y << ")"
       << (Case.Change.Sizes ? "" : " without sizing");
}

class RebarClampTest : public testing::TestWithParam<TClampCase> {};

// With both limits set, the rows expect a change wider than high to be held to the width limit,
// and one higher than wide to the height limit. In HeldWidthTurnsItVertical, 700x600 under 30x500
// first takes width 30. It is then higher than wide, so it also takes height 500, giving 30x500.
TEST_P(RebarClampTest, GivesTheAllowedSize) {
  const TClampCase& Case = GetParam();
  EXPECT_EQ(ClampRebarChange(Case.Limits, Case.Change), Case.Expected);
}

// One row per condition of the rule, with the change on either side of it where that matters.
INSTANTIATE_TEST_SUITE_P(
    Changes, RebarClampTest,
    testing::Values(TClampCase{"NoLimits", {0, 0}, {0, 0, 700, 40}, {700, 40}},
                    TClampCase{"OnlyAWidthLimit", {500, 0}, {0, 0, 700, 40}, {700, 40}},
                    TClampCase{"OnlyAHeightLimit", {0, 500}, {0, 0, 40, 700}, {40, 700}},
                    TClampCase{"HorizontalHeldToTheWidthOnly", {500, 30}, {0, 0, 700, 40}, {500, 40}},
                    TClampCase{"HorizontalWithinTheWidth", {500, 30}, {0, 0, 500, 40}, {500, 40}},
                    TClampCase{"VerticalHeldToTheHeightOnly", {30, 500}, {0, 0, 40, 700}, {40, 500}},
                    TClampCase{"VerticalWithinTheHeight", {30, 500}, {0, 0, 40, 500}, {40, 500}},
                    TClampCase{"AsWideAsHigh", {30, 30}, {0, 0, 700, 700}, {700, 700}},
                    TClampCase{"HeldWidthTurnsItVertical", {30, 500}, {0, 0, 700, 600}, {30, 500}},
                    TClampCase{"HeldWidthLeavesItSquare", {40, 30}, {0, 0, 700, 40}, {40, 40}},
                    TClampCase{"MarkedInBothCoordinates", {500, 30}, {Marker, Marker, 700, 40}, {700, 40}},
                    TClampCase{"MarkedInXOnly", {500, 30}, {Marker, 0, 700, 40}, {700, 40}},
                    TClampCase{"MarkedInYOnly", {500, 30}, {0, Marker, 700, 40}, {700, 40}},
                    TClampCase{"NearTheMarker", {500, 30}, {Marker - 1, Marker - 1, 700, 40}, {500, 40}},
                    TClampCase{"PureMove", {500, 30}, {10, 5, 700, 40, false}, {700, 40}},
                    // Signed comparisons: read unsigned, the negative height would exceed the limit.
                    TClampCase{"NegativeSizeUnderLimits", {500, 30}, {0, 0, -700, -40}, {-700, -40}}),
    [](const testing::TestParamInfo<TClampCase>& Info) { return Info.param.Name; });

// The limit is the parameter's low 32 bits read as a signed value, whatever the high half holds:
// 0xFFFFFFFF gives -1 and 0x80000000 gives INT32_MIN.
TEST(RebarLimitTest, TakesTheLowThirtyTwoBitsSigned) {
  struct TCase {
    std::uint64_t Parameter;
    std::int32_t Limit;
  };
  const TCase Cases[] = {
      {500, 500},
      {0xFFFFFFFF000001F4u, 500}, // the high half is ignored
      {0x00000001'00000000u, 0},
      {0xFFFFFFFFu, -1},
      {0x80000000u, INT32_MIN},
      {0x7FFFFFFFu, INT32_MAX},
  };
  for (const TCase& Case : Cases) {
    // Names the failing parameter, since every row runs inside this one test.
    SCOPED_TRACE(Case.Parameter);
    EXPECT_EQ(RebarLimitFromParameter(Case.Parameter), Case.Limit);
  }
}

} // namespace
