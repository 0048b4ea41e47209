// The command listener's connection slots: who gives way when they are full.
#include "Core.Http.Slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommandServerHarness.h"
#include "Common.Base64.h"
#include "Support/ServiceClient.h"

namespace {

using namespace std::chrono_literals;
using qvtest::THttpConnection;
using TClock = TConnectionSlots::TClock;

// Connections as the slots see them: each may be closed, log in or be answered.
class ConnectionSlotsTest : public ::testing::Test {
protected:
  struct THeld {
    std::string Address;
    std::atomic<bool> LoggedIn{false};
    bool Closed = false;
    std::unique_ptr<TConnectionSlots::TSlot> Slot;
  };

  // Opens a connection from Address, Age seconds after the test's start; false without a slot.
  bool Open(const std::string& Address, int Age) {
    auto held = std::make_unique<THeld>();
    held->Address = Address;
    THeld* raw = held.get();
    const bool loopback = Address.starts_with("127.");
    held->Slot = FSlots.Take(
        Address, loopback, held->LoggedIn, [raw] { raw->Closed = true; }, At(Age));
    if (!held->Slot) return false;
    FHeld.push_back(std::move(held));
    return true;
  }
  TClock::time_point At(int Age) const { return FStart + std::chrono::seconds(Age); }
  // The addresses of the connections closed so far (their slots given back).
  std::vector<std::string> Closed() {
    std::vector<std::string> closed;
    for (auto& held : FHeld)
      if (held->Closed && held->Slot) {
        closed.push_back(held->Address);
        held->Slot.reset();
      }
    return closed;
  }
  THeld& Held(size_t Index) { return *FHeld[Index]; }

  TConnectionSlots FSlots{{.Max = 8, .MaxPerAddress = 3, .ReservedShare = 2}};
  const TClock::time_point FStart = TClock::now();
  std::vector<std::unique_ptr<THeld>> FHeld;
};

TEST_F(ConnectionSlotsTest, WhenFullTheUnprovenConnectionThatWaitedLongestGivesWay) {
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(Open("127.0.0." + std::to_string(10 + i % 4), i));
  Held(0).LoggedIn = true;       // a console that logged in keeps its slot
  Held(1).Slot->Busy();          // so does a connection whose request is being answered
  Held(3).Slot->Waiting(At(20)); // answered, and waiting for its next request since
  EXPECT_TRUE(Open("127.0.0.1", 30));
  EXPECT_EQ(Closed(), std::vector<std::string>{"127.0.0.12"}); // opened at 2
  EXPECT_TRUE(Open("127.0.0.1", 31));
  EXPECT_EQ(Closed(), std::vector<std::string>{"127.0.0.10"}); // opened at 4
  // With nothing left that may give way, a new connection gets no slot.
  for (size_t i = 2; i < 8; ++i)
    Held(i).LoggedIn = true;
  Held(8).LoggedIn = true;
  Held(9).Slot->Busy();
  EXPECT_FALSE(Open("127.0.0.2", 32));
  EXPECT_TRUE(Closed().empty());
}

TEST_F(ConnectionSlotsTest, AConnectionWhoseRequestCameWholeMeanwhileKeepsItsSlot) {
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(Open("127.0.0." + std::to_string(10 + i), i));
  ASSERT_TRUE(Open("127.0.0.1", 10));
  ASSERT_TRUE(Held(0).Closed);
  // Its request came whole before its close ran: it stays, and counts again.
  Held(0).Slot->Busy();
  EXPECT_FALSE(Held(0).Slot->GiveWay());
  Held(0).Closed = false;
  EXPECT_TRUE(Open("127.0.0.2", 11));
  EXPECT_TRUE(Held(1).Closed);
  EXPECT_FALSE(Held(0).Closed);
  EXPECT_TRUE(Held(1).Slot->GiveWay());
}

TEST_F(ConnectionSlotsTest, AnAddressAtItsShareMakesRoomAmongItsOwn) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Open("127.0.0.2", i));
  ASSERT_TRUE(Open("127.0.0.3", 3));
  Held(0).LoggedIn = true;
  EXPECT_TRUE(Open("127.0.0.2", 4));
  EXPECT_EQ(Closed(), std::vector<std::string>{"127.0.0.2"});
  EXPECT_TRUE(Held(2).Slot) << "the younger stays";
  EXPECT_FALSE(Held(1).Slot) << "the oldest that has not logged in went";
}

TEST_F(ConnectionSlotsTest, PeersOnOtherComputersLeaveAShareForThisOneAndForConsolesThatLoggedIn) {
  // Six of eight slots: the most unproven peers from elsewhere hold.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(Open("192.0.2." + std::to_string(i), i));
  EXPECT_TRUE(Open("192.0.2.50", 6));
  EXPECT_EQ(Closed(), std::vector<std::string>{"192.0.2.0"}) << "not a free slot of the reserve";
  // The reserve is this computer's, without closing anything.
  EXPECT_TRUE(Open("127.0.0.1", 7));
  EXPECT_TRUE(Open("127.0.0.2", 8));
  EXPECT_TRUE(Closed().empty());
  // A peer from elsewhere that logged in counts no more against its share.
  Held(1).LoggedIn = true;
  EXPECT_TRUE(Open("127.0.0.3", 9));
  EXPECT_EQ(Closed(), std::vector<std::string>{"192.0.2.2"});
}

// 300 connections from ten addresses of this computer hold the command server's slots
// (as idle peers, or peers that send a request's first bytes only); a console that
// logged in before keeps its connection, and a new console's right login gets in.
TEST(ConnectionSlotsServerTest, HeldSlotsShutOutNoNewConsoleAndCloseNoConsoleThatLoggedIn) {
  qvtest::TCommandServerHarness harness;
  harness.Settings().SetPassword("right horse");
  harness.Settings().SaveCommonParams();
  const std::string body = "<root><command>XmlSessionSetup</command><status/></root>";
  const std::string login = "POST / HTTP/1.1\r\nHost: service\r\nAuthorization: Basic " +
                            EncodeBase64Line("admin:right horse") +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const uint16_t port = harness.Server().Port();
  auto status = [&](THttpConnection& Connection) {
    const std::optional<std::string> reply = Connection.Send(login) ? Connection.ReadReply(5s) : std::nullopt;
    return reply ? reply->substr(9, 3) : "none";
  };
  THttpConnection console("127.0.0.1", port);
  ASSERT_EQ(status(console), "200");

  std::vector<std::unique_ptr<THttpConnection>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<THttpConnection>("127.0.0.1", port, "127.0.0." + std::to_string(2 + i % 10)));
    if (i % 2 == 1) held.back()->Send(login.substr(0, 10));
  }
  // Give the listener time to take them all in: the slots are full.
  std::this_thread::sleep_for(500ms);
  size_t open = 0;
  for (auto& connection : held)
    open += connection->WaitClosed(0ms) ? 0 : 1;
  EXPECT_LE(open, THttpListener::TLimits{}.MaxConnections);

  const auto start = std::chrono::steady_clock::now();
  THttpConnection newcomer("127.0.0.1", port);
  EXPECT_EQ(status(newcomer), "200");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  EXPECT_EQ(status(console), "200") << "the console that logged in lost its connection";
}

} // namespace
