#include "Linux.DelayedFlows.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t Flow = 0x1234567;
constexpr uint32_t Memory = TDelayedFlows::Memory;
constexpr uint32_t Confirm = TDelayedFlows::Confirm;

// Long holds every Step ms from From up to (not including) To.
void HoldLong(TDelayedFlows& Flows, uint32_t From, uint32_t To, uint32_t Step = 10) {
  for (uint32_t now = From; now != To; now += Step)
    Flows.HeldLong(Flow, now);
}

TEST(DelayedFlowsTest, LongHoldsOverAStretchMarkTheConnectionForItsTimeAndNoLonger) {
  TDelayedFlows flows;
  HoldLong(flows, 100, 100 + Confirm);
  EXPECT_FALSE(flows.IsDelayed(Flow, 100 + Confirm));
  flows.HeldLong(Flow, 100 + Confirm);
  EXPECT_TRUE(flows.IsDelayed(Flow, 100 + Confirm));
  EXPECT_TRUE(flows.IsDelayed(Flow, 100 + Confirm + Memory - 1));
  EXPECT_FALSE(flows.IsDelayed(Flow, 100 + Confirm + Memory));
  EXPECT_FALSE(flows.IsDelayed(Flow + 1, 100 + Confirm)) << "another connection";
}

// One stall of a busy caller releases a run of packets held long at one moment.
TEST(DelayedFlowsTest, ARunOfLongHoldsAtOneMomentOrStallsFarApartMarkNothing) {
  TDelayedFlows flows;
  for (int packet = 0; packet < 50; ++packet)
    flows.HeldLong(Flow, 500);
  HoldLong(flows, 501, 520, 1);
  EXPECT_FALSE(flows.IsDelayed(Flow, 520));
  HoldLong(flows, 520 + Memory, 530 + Memory, 1);
  EXPECT_FALSE(flows.IsDelayed(Flow, 530 + Memory));
}

// Re-sending every packet of a marked connection is slow enough to make the caller's
// holds long: were those to extend the mark, a connection held long once would stay
// in that slow state for as long as it sends.
TEST(DelayedFlowsTest, LongHoldsWhileMarkedDoNotExtendTheMarkButMarkAgainAfterwards) {
  TDelayedFlows flows;
  HoldLong(flows, 0, Confirm + 10);
  ASSERT_TRUE(flows.IsDelayed(Flow, Confirm));
  HoldLong(flows, Confirm + 10, Confirm + Memory);
  EXPECT_FALSE(flows.IsDelayed(Flow, Confirm + Memory));
  HoldLong(flows, Confirm + Memory, 2 * Confirm + Memory + 10);
  EXPECT_TRUE(flows.IsDelayed(Flow, 2 * Confirm + Memory + 10));
}

TEST(DelayedFlowsTest, HashZeroIsNoConnectionAndTimesWorkAcrossTheClockWrap) {
  TDelayedFlows flows;
  flows.HeldLong(0, 5);
  flows.HeldLong(0, 5 + Confirm);
  EXPECT_FALSE(flows.IsDelayed(0, 5 + Confirm));
  const uint32_t late = 0xffffffffu - 20;
  HoldLong(flows, late, late + Confirm + 10); // wraps past zero
  EXPECT_TRUE(flows.IsDelayed(Flow, late + Confirm + 20));
  EXPECT_FALSE(flows.IsDelayed(Flow, late + Confirm + Memory));
}

} // namespace
