#include "Core.Buffers.h"

#include <gtest/gtest.h>

#include <string>

#include "Common.Exceptions.h"

TEST(DataBuffer, HoldsTheRecordAndACopyOfThePacketInOneBlock) {
  WINDIVERT_ADDRESS Addr{};
  Addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, true);
  Addr.Network.IfIdx = 7;
  std::string Packet = "packet bytes";
  const auto Buffer = TDataBuffer::Create(Addr, reinterpret_cast<const uint8_t*>(Packet.data()),
                                          static_cast<int32_t>(Packet.size()), 0x1234, 99);
  Packet[0] = 'X'; // the buffer keeps its own copy
  EXPECT_EQ(Buffer->Data, reinterpret_cast<const uint8_t*>(Buffer.get() + 1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Buffer->Data), static_cast<size_t>(Buffer->Size)),
            "packet bytes");
  EXPECT_TRUE(Buffer->Addr.Outbound());
  EXPECT_EQ(Buffer->Addr.Network.IfIdx, 7u);
  EXPECT_EQ(Buffer->Hash, 0x1234u);
  EXPECT_EQ(Buffer->Time, 99u);
}

TEST(DataBuffer, RefusesANegativeSize) {
  const WINDIVERT_ADDRESS Addr{};
  EXPECT_THROW(TDataBuffer::Create(Addr, nullptr, -1, 0, 0), EAssertionFailed);
}
