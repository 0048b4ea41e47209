/*
 * Drives THeldRing, which tracks packet numbers held back from a verdict. Add holds one. Release
 * says whether to accept it, ignore it or resend its copy. Settle turns accepts into one batch
 * verdict for an unbroken released run, plus single verdicts for packets released behind a held
 * one. Age, StealNow and StealOldest take packets over so they answer rlResend.
 */
#include "Linux.HeldRing.h"

#include <gtest/gtest.h>

namespace {

struct TSettled {
  std::optional<uint32_t> BatchUpTo;
  std::vector<uint32_t> Single;
};

// Gathers Settle's two output parameters into one value.
TSettled Settle(THeldRing& Ring) {
  TSettled settled;
  Ring.Settle(settled.BatchUpTo, settled.Single);
  return settled;
}

TEST(HeldRingTest, PacketsReleasedInOrderNeedOneBatchVerdict) {
  THeldRing ring(16);
  for (uint32_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(ring.Add(id, 0, false));
  for (uint32_t id = 1; id <= 3; ++id)
    EXPECT_EQ(ring.Release(id), THeldRing::rlAccept);
  TSettled settled = Settle(ring);
  EXPECT_EQ(settled.BatchUpTo, 3u);
  EXPECT_TRUE(settled.Single.empty());
  EXPECT_EQ(ring.Span(), 0u);
}

TEST(HeldRingTest, PacketReleasedBehindAHeldOneGetsItsOwnVerdictAndIsNotAcceptedTwice) {
  THeldRing ring(16);
  for (uint32_t id = 1; id <= 3; ++id)
    ring.Add(id, 0, false);
  // Packet 1 is still held, so 2 cannot join a batch and gets a verdict of its own.
  ring.Release(2);
  TSettled first = Settle(ring);
  EXPECT_FALSE(first.BatchUpTo);
  EXPECT_EQ(first.Single, std::vector<uint32_t>{2});
  EXPECT_EQ(ring.Release(2), THeldRing::rlIgnore);
  ring.Release(1);
  TSettled second = Settle(ring);
  EXPECT_EQ(second.BatchUpTo, 1u);
  EXPECT_TRUE(second.Single.empty());
  EXPECT_EQ(ring.HeldCount(), 1u);
}

TEST(HeldRingTest, NumbersTheKernelSkippedAreNotHeld) {
  THeldRing ring(16);
  ring.Add(1, 0, false);
  // Numbers 2 to 4 never arrive: they count neither as held nor as a gap, so the batch reaches 5.
  ring.Add(5, 0, false);
  EXPECT_EQ(ring.HeldCount(), 2u);
  ring.Release(1);
  ring.Release(5);
  EXPECT_EQ(Settle(ring).BatchUpTo, 5u);
}

TEST(HeldRingTest, AgedPacketsAreStolenAndTheirCopiesResent) {
  THeldRing ring(16);
  ring.Add(1, 100, true);  // outbound TCP
  ring.Add(2, 100, false); // anything else
  std::vector<uint32_t> stolen;
  // At 105 packet 1, outbound TCP, is 5 old against a limit of 2. Packet 2 waits until it is 1000
  // old at 1100.
  ring.Age(105, 2, 1000, stolen);
  EXPECT_EQ(stolen, std::vector<uint32_t>{1});
  ring.Age(1100, 2, 1000, stolen);
  EXPECT_EQ(stolen, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(ring.HeldCount(), 0u);
  EXPECT_EQ(ring.Release(1), THeldRing::rlResend);
  EXPECT_EQ(ring.Release(2), THeldRing::rlResend);
  EXPECT_FALSE(Settle(ring).BatchUpTo);
}

TEST(HeldRingTest, FullRingStealsTheOldestHeldPacket) {
  THeldRing ring(4);
  for (uint32_t id = 10; id < 14; ++id)
    ASSERT_TRUE(ring.Add(id, 0, false));
  // Four packets fill a ring of capacity 4; room returns only after the oldest is stolen.
  EXPECT_FALSE(ring.Add(14, 0, false));
  EXPECT_EQ(ring.StealOldest(), 10u);
  EXPECT_TRUE(ring.Add(14, 0, false));
  EXPECT_EQ(ring.Release(10), THeldRing::rlResend);
}

TEST(HeldRingTest, ReleaseAllAcceptsHeldPacketsButStolenOnesStillAskForAResend) {
  THeldRing ring(16);
  ring.Add(1, 0, true);
  ring.Add(2, 50, false);
  std::vector<uint32_t> stolen;
  // Packet 1 is stolen here; packet 2, added at 50, stays held.
  ring.Age(10, 5, 1000, stolen);
  EXPECT_EQ(ring.ReleaseAll(), 2u);
  EXPECT_EQ(ring.Release(2), THeldRing::rlIgnore);
  EXPECT_EQ(ring.Release(1), THeldRing::rlResend);
}

TEST(HeldRingTest, NumbersWrapAroundWithoutLosingOrder) {
  THeldRing ring(16);
  const uint32_t first = 0xfffffffe;
  for (uint32_t offset = 0; offset < 4; ++offset)
    ring.Add(first + offset, 0, false);
  for (uint32_t offset = 0; offset < 4; ++offset)
    EXPECT_EQ(ring.Release(first + offset), THeldRing::rlAccept);
  // Numbers 0xfffffffe, 0xffffffff, 0 and 1 form one run, so the batch ends at 1.
  EXPECT_EQ(Settle(ring).BatchUpTo, 1u);
}

} // namespace

namespace {

TEST(HeldRingTest, PacketStolenOnArrivalIsResentAndNeedsNoAccept) {
  THeldRing ring(16);
  ring.Add(1, 0, true);
  ring.Add(2, 0, true);
  EXPECT_TRUE(ring.StealNow(2));
  EXPECT_FALSE(ring.StealNow(2));
  EXPECT_EQ(ring.Release(1), THeldRing::rlAccept);
  EXPECT_EQ(ring.Release(2), THeldRing::rlResend);
  EXPECT_EQ(Settle(ring).BatchUpTo, 1u);
}

} // namespace
