#include "Linux.DelayedFlows.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t Flow = 0x1234567;
constexpr uint32_t Memory = TDelayedFlows::Memory;

TEST(DelayedFlowsTest, AMarkLastsItsTimeAndNoLonger) {
  TDelayedFlows flows;
  EXPECT_FALSE(flows.IsDelayed(Flow, 100));
  flows.Mark(Flow, 100);
  EXPECT_TRUE(flows.IsDelayed(Flow, 100));
  EXPECT_TRUE(flows.IsDelayed(Flow, 100 + Memory - 1));
  EXPECT_FALSE(flows.IsDelayed(Flow, 100 + Memory));
  EXPECT_FALSE(flows.IsDelayed(Flow + 1, 100)) << "another connection";
}

// Re-sending every packet of a marked connection is slow enough to make the caller's
// holds long: were those to extend the mark, a connection held long once would stay
// in that slow state for as long as it sends.
TEST(DelayedFlowsTest, LongHoldsWhileMarkedDoNotExtendTheMarkButMarkAgainAfterwards) {
  TDelayedFlows flows;
  flows.Mark(Flow, 0);
  for (uint32_t now = 10; now < Memory; now += 10) flows.Mark(Flow, now);
  EXPECT_FALSE(flows.IsDelayed(Flow, Memory));
  flows.Mark(Flow, Memory + 5);
  EXPECT_TRUE(flows.IsDelayed(Flow, 2 * Memory));
  EXPECT_FALSE(flows.IsDelayed(Flow, 2 * Memory + 5));
}

TEST(DelayedFlowsTest, HashZeroIsNoConnectionAndWorksAcrossTheClockWrap) {
  TDelayedFlows flows;
  flows.Mark(0, 5);
  EXPECT_FALSE(flows.IsDelayed(0, 5));
  const uint32_t late = 0xffffffffu - 10;
  flows.Mark(Flow, late);
  EXPECT_TRUE(flows.IsDelayed(Flow, late + 20));  // wrapped past zero
  EXPECT_FALSE(flows.IsDelayed(Flow, late + Memory));
}

}  // namespace
