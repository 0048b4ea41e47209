// The choice of connections that come as short copies, kept by each capture thread of
// one handle, against a library whose choices the test records.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "Core.HeaderCopies.h"
#include "Core.WinDivert.h"

namespace {

// What the library was told, by the first byte of each packet that named a connection
// (the tests' connections differ in it).
std::map<uint8_t, bool> Told;
int AllWholeCalls = 0;

bool RecordCopyHeadersOnly(WINDIVERT_HANDLE, const void* Packet, uint32_t, bool HeadersOnly) {
  Told[*static_cast<const uint8_t*>(Packet)] = HeadersOnly;
  return true;
}
bool RecordCopyAllWhole(WINDIVERT_HANDLE) {
  ++AllWholeCalls;
  Told.clear();
  return true;
}

class HeaderCopyChoiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    Told.clear();
    AllWholeCalls = 0;
    Driver.CopyHeadersOnly = &RecordCopyHeadersOnly;
    Driver.CopyAllWhole = &RecordCopyAllWhole;
  }
  // A packet of connection Number: its key is Number and its first byte too.
  static std::vector<uint8_t> Packet(uint8_t Number) { return std::vector<uint8_t>(64, Number); }
  void Allow(THeaderCopyChoice& Choice, uint8_t Number) {
    const std::vector<uint8_t> packet = Packet(Number);
    Choice.Allow(packet.data(), static_cast<uint32_t>(packet.size()), Number);
    Choice.Apply(Driver, Handle);
  }

  TWinDivertLibrary Driver{QV_DRIVER_SIM_PATH};
  WINDIVERT_HANDLE Handle = reinterpret_cast<WINDIVERT_HANDLE>(1);
};

TEST_F(HeaderCopyChoiceTest, AnEndedConnectionIsTakenBackFromItsKeptHeaders) {
  THeaderCopyChoice choice;
  Allow(choice, 7);
  ASSERT_TRUE(Told.at(7));
  // The batch the packet came in is long gone when its connection ends.
  choice.Forget(7);
  choice.Apply(Driver, Handle);
  EXPECT_FALSE(Told.at(7));
  EXPECT_FALSE(choice.Allowed(7));
  // Allowed again as a new connection's packets go at once.
  Allow(choice, 7);
  EXPECT_TRUE(Told.at(7));
}

TEST_F(HeaderCopyChoiceTest, WhenOneThreadLetsAllComeWholeTheOthersAllowAgain) {
  THeaderCopyChoice first;
  THeaderCopyChoice second;
  second.SharesHandleWith(first);
  Allow(second, 1);
  for (uint8_t number = 2; Told.size() <= THeaderCopyChoice::AllowedLimit && AllWholeCalls == 0; ++number) {
    const std::vector<uint8_t> packet = Packet(number);
    // Keys beyond a byte: the first byte repeats, the key does not.
    for (uint64_t key = number * 1000ull; key < number * 1000ull + 200; ++key)
      first.Allow(packet.data(), static_cast<uint32_t>(packet.size()), key);
    first.Apply(Driver, Handle);
  }
  ASSERT_EQ(AllWholeCalls, 1);
  // The second thread's connection came whole with all others; its next batch knows it.
  second.Refresh();
  EXPECT_FALSE(second.Allowed(1));
  Allow(second, 1);
  EXPECT_TRUE(Told.count(1) == 1 && Told.at(1)) << "the connection was never allowed again";
}

TEST_F(HeaderCopyChoiceTest, AShortCopyTakesItsConnectionBackWhateverThisThreadRemembers) {
  THeaderCopyChoice choice;
  const std::vector<uint8_t> packet = Packet(9);
  // Allowed by the kernel's map, yet not (or no longer) remembered here.
  choice.Revoke(packet.data(), static_cast<uint32_t>(packet.size()), 9, true);
  choice.Apply(Driver, Handle);
  ASSERT_EQ(Told.count(9), 1u);
  EXPECT_FALSE(Told.at(9));
  // A whole packet of a connection not allowed here asks the library for nothing.
  Told.clear();
  choice.Revoke(packet.data(), static_cast<uint32_t>(packet.size()), 9);
  choice.Apply(Driver, Handle);
  EXPECT_TRUE(Told.empty());
}

} // namespace
