#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Core.ProcessTable.h"

namespace {

TShapingParams Limited(int32_t RecvLimit, int32_t SendLimit) {
  TShapingParams params;
  params.SetCtrlType(ctLimited);
  params.SetRecvLimit(RecvLimit);
  params.SetSendLimit(SendLimit);
  return params;
}

void Refill(TShapingParams& Params, int Ticks, int32_t Period = 1) {
  for (int tick = 0; tick < Ticks; ++tick)
    Params.RaiseShapingTokens(Period);
}

TProcessQueue QueueOf(std::vector<int32_t> Sizes, uint32_t Time = 0) {
  TProcessQueue queue;
  for (int32_t size : Sizes) {
    auto packet = std::make_unique<TDataBuffer>();
    packet->Size = size;
    packet->Time = Time;
    queue.Arrivals().push_back(std::move(packet));
  }
  return queue;
}

// Runs a receive direction for the given milliseconds at a 1 ms period as the
// timer and the reinjection thread would (refill, then take every head packet
// that may leave) and returns the bytes that left. The queue never runs dry.
int64_t BytesReleased(TShapingParams& Params, int32_t PacketSize, int Milliseconds) {
  TProcessQueue queue = QueueOf({PacketSize});
  int64_t released = 0;
  for (int ms = 0; ms < Milliseconds; ++ms) {
    Params.RaiseShapingTokens(1);
    while (Params.CanDequeueRecv(queue, 0)) {
      Params.LowerRecvTokens(PacketSize);
      released += PacketSize;
    }
  }
  return released;
}

} // namespace

TEST(ShapingParamsTest, NewParametersAreRegularWithoutTokens) {
  const TShapingParams params;
  EXPECT_EQ(params.CtrlType(), ctRegular);
  EXPECT_EQ(params.RecvToken(), 0);
  EXPECT_EQ(params.SendToken(), 0);
  EXPECT_EQ(params.RecvLimit(), 0);
  EXPECT_EQ(params.SendDelay(), 0);
}

TEST(ShapingParamsTest, RefillAddsTheIncrementUpToTheCapacity) {
  struct TCase {
    int32_t Limit;
    int32_t Period;
    int Ticks;
    int32_t Tokens;
  };
  const TCase cases[] = {
      {1, 1, 1, 1},           // 1024 B/s: 1.024 bytes a millisecond
      {1, 1, 1000, 1024},     // the fractions add up
      {1, 1, 1464, 1499},     //
      {1, 1, 1465, 1500},     // capacity never below 1500
      {1, 1, 5000, 1500},     //
      {100, 1, 1, 102},       // 102.4 a millisecond
      {100, 1, 999, 102297},  //
      {100, 1, 1000, 102400}, // capacity: one second's worth
      {100, 15, 1, 1536},     // 15 ms of 102400 B/s
      {100, 15, 3, 4608},     //
      {100, 1000, 1, 102400}, // one period a second
      {100, 5000, 1, 102400}, // a period above a second still refills once
      {0, 1, 100, 0},         // not limited: no tokens
      {-5, 1, 100, 0},        //
  };
  for (const TCase& c : cases) {
    TShapingParams params = Limited(c.Limit, c.Limit);
    Refill(params, c.Ticks, c.Period);
    EXPECT_EQ(params.RecvToken(), c.Tokens) << c.Limit << " KiB/s, " << c.Ticks << " x " << c.Period << " ms";
    EXPECT_EQ(params.SendToken(), c.Tokens) << c.Limit << " KiB/s, " << c.Ticks << " x " << c.Period << " ms";
  }
}

TEST(ShapingParamsTest, OnlyLimitedControlRefills) {
  for (TCtrlType type : {ctRegular, ctDelayed, ctBlocked}) {
    TShapingParams params = Limited(10, 10);
    params.SetCtrlType(type);
    Refill(params, 10);
    EXPECT_EQ(params.RecvToken(), 0) << int(type);
    EXPECT_EQ(params.SendToken(), 0) << int(type);
  }
}

// A limit of 2 GiB/s or more overflows 32 bits once multiplied by 1024.
TEST(ShapingParamsTest, LargeLimitsRefillWithoutOverflow) {
  TShapingParams params = Limited(4000000, std::numeric_limits<int32_t>::max());
  params.RaiseShapingTokens(1);
  EXPECT_EQ(params.RecvToken(), 4096000);
  EXPECT_GT(params.SendToken(), 0);
  Refill(params, 2000);
  EXPECT_EQ(params.RecvToken(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(params.SendToken(), std::numeric_limits<int32_t>::max());
}

TEST(ShapingParamsTest, LoweredLimitClampsTheTokensAtTheNextRefill) {
  TShapingParams params = Limited(100, 100);
  Refill(params, 1100);
  ASSERT_EQ(params.RecvToken(), 102400);
  params.SetRecvLimit(1);
  EXPECT_EQ(params.RecvToken(), 102400); // a change of limit keeps the tokens...
  params.RaiseShapingTokens(1);
  EXPECT_EQ(params.RecvToken(), 1500); // ...until the next refill
  EXPECT_EQ(params.SendToken(), 102400);
}

TEST(ShapingParamsTest, LimitZeroInOneDirectionPassesFreely) {
  TShapingParams params = Limited(0, 10);
  const TProcessQueue big = QueueOf({60000});
  Refill(params, 50);
  EXPECT_TRUE(params.CanDequeueRecv(big, 0));
  params.LowerRecvTokens(60000);
  EXPECT_EQ(params.RecvToken(), 0);
  EXPECT_EQ(params.SendToken(), 512);
  EXPECT_FALSE(params.CanDequeueSend(QueueOf({1000}), 0));
  EXPECT_TRUE(params.CanDequeueSend(QueueOf({512}), 0));
}

TEST(ShapingParamsTest, LimitedHeadLeavesWhenTheTokensCoverIt) {
  TShapingParams params = Limited(1, 1);
  EXPECT_FALSE(params.CanDequeueRecv(TProcessQueue{}, 0));
  Refill(params, 100); // 102 bytes
  EXPECT_TRUE(params.CanDequeueRecv(QueueOf({102, 5000}), 0));
  EXPECT_FALSE(params.CanDequeueRecv(QueueOf({103, 1}), 0)); // only the head counts
  params.LowerRecvTokens(102);
  EXPECT_EQ(params.RecvToken(), 0);
  EXPECT_FALSE(params.CanDequeueRecv(QueueOf({1}), 0));
}

// 1 KiB/s adds 1.024 bytes a millisecond: a 1500-byte packet about every 1.46 s.
TEST(ShapingParamsTest, OneKibPerSecondReleasesAFullFrameEveryOneAndAHalfSeconds) {
  TShapingParams params = Limited(1, 1);
  EXPECT_EQ(BytesReleased(params, 1500, 1464), 0);
  EXPECT_EQ(BytesReleased(params, 1500, 1), 1500);
  TShapingParams steady = Limited(1, 1);
  EXPECT_EQ(BytesReleased(steady, 1500, 30000), 30000);
}

// 10 KiB/s at 1 ms: 10.24 bytes a millisecond, 10240 bytes a second.
TEST(ShapingParamsTest, TenKibPerSecondReleasesTenKibASecond) {
  TShapingParams params = Limited(10, 10);
  const int64_t released = BytesReleased(params, 1000, 10000);
  EXPECT_GE(released, 101000);
  EXPECT_LE(released, 102400);
}

// A packet larger than the bucket can ever hold leaves once the bucket is full,
// instead of holding its queue forever; its debt keeps the average at the limit.
TEST(ShapingParamsTest, PacketLargerThanTheCapacityLeavesWhenTheBucketIsFull) {
  TShapingParams params = Limited(1, 1);
  const TProcessQueue jumbo = QueueOf({4000});
  Refill(params, 1464);
  EXPECT_FALSE(params.CanDequeueRecv(jumbo, 0));
  params.RaiseShapingTokens(1);
  ASSERT_EQ(params.RecvToken(), 1500);
  EXPECT_TRUE(params.CanDequeueRecv(jumbo, 0));
  params.LowerRecvTokens(4000);
  EXPECT_EQ(params.RecvToken(), -2500);

  TShapingParams steady = Limited(1, 1);
  EXPECT_EQ(BytesReleased(steady, 4000, 60000), 15 * 4000); // at 1.5 s, then every 4 s
}

TEST(ShapingParamsTest, DelayedHeadLeavesOnceItHasWaitedTheDelay) {
  struct TCase {
    int32_t Delay;
    uint32_t Stamped;
    uint32_t Now;
    bool Leaves;
  };
  const TCase cases[] = {
      {250, 1000, 1249, false},
      {250, 1000, 1250, true},
      {250, 1000, 9999, true},
      {0, 1000, 1000, true},                  // no delay: at once
      {250, 0xFFFFFF80u, 0x00000079u, false}, // 249 ms across the clock's wrap-around
      {250, 0xFFFFFF80u, 0x0000007Au, true},  // 250 ms
      {250, 0xFFFFFF80u, 0x00000010u, false},
  };
  for (const TCase& c : cases) {
    TShapingParams params;
    params.SetCtrlType(ctDelayed);
    params.SetRecvDelay(c.Delay);
    params.SetSendDelay(c.Delay);
    const TProcessQueue queue = QueueOf({1500}, c.Stamped);
    EXPECT_EQ(params.CanDequeueRecv(queue, c.Now), c.Leaves) << c.Delay << " ms, " << c.Stamped << " -> " << c.Now;
    EXPECT_EQ(params.CanDequeueSend(queue, c.Now), c.Leaves) << c.Delay << " ms, " << c.Stamped << " -> " << c.Now;
    EXPECT_FALSE(params.CanDequeueRecv(TProcessQueue{}, c.Now));
  }
}

TEST(ShapingParamsTest, RegularAndBlockedLetAnyHeadLeave) {
  for (TCtrlType type : {ctRegular, ctBlocked}) {
    TShapingParams params;
    params.SetCtrlType(type);
    params.SetRecvLimit(1);
    params.SetRecvDelay(1000);
    EXPECT_TRUE(params.CanDequeueRecv(QueueOf({65535}, 100), 100)) << int(type);
    EXPECT_FALSE(params.CanDequeueSend(TProcessQueue{}, 100)) << int(type);
  }
}

TEST(ShapingParamsTest, ChargingHappensOnlyForALimitedDirectionWithTokens) {
  struct TCase {
    TCtrlType Type;
    int32_t Limit;
    int Ticks;
    int32_t After;
  };
  const TCase cases[] = {
      {ctLimited, 10, 10, 102 - 60}, {ctLimited, 10, 0, 0}, // no tokens: nothing charged
      {ctLimited, 0, 10, 0},                                // not limited
      {ctDelayed, 10, 10, 102},                             // other controls keep their tokens
      {ctRegular, 10, 10, 102},
  };
  for (const TCase& c : cases) {
    TShapingParams params = Limited(c.Limit, c.Limit);
    Refill(params, c.Ticks);
    params.SetCtrlType(c.Type);
    params.LowerRecvTokens(60);
    params.LowerSendTokens(60);
    EXPECT_EQ(params.RecvToken(), c.After) << int(c.Type) << ", limit " << c.Limit;
    EXPECT_EQ(params.SendToken(), c.After) << int(c.Type) << ", limit " << c.Limit;
  }
}

TEST(ShapingParamsTest, ALimitedDirectionLetsPacketsOfASixteenthOfItsBucketLeaveWhole) {
  struct TCase {
    int32_t Limit;
    int32_t Own;    // a process's own bucket
    int32_t Shared; // the computer's, which programs and classes share
  };
  const TCase cases[] = {{1, 1500, 1500}, {10, 1500, 1500}, {100, 6400, 1500}, {1000, 64000, 4000}};
  for (const TCase& c : cases) {
    const TShapingParams params = Limited(c.Limit, 0);
    EXPECT_EQ(params.LargestRecvPacket(false), c.Own) << c.Limit;
    EXPECT_EQ(params.LargestRecvPacket(true), c.Shared) << c.Limit;
    EXPECT_EQ(params.LargestSendPacket(false), 0) << "a direction without a limit takes any size";
  }
  for (TCtrlType type : {ctRegular, ctDelayed, ctBlocked}) {
    TShapingParams params = Limited(1, 1);
    params.SetCtrlType(type);
    EXPECT_EQ(params.LargestRecvPacket(false), 0) << int(type);
  }
}
