// The raw sender shared by the capture threads, sending into a network namespace of the
// test's own (root needed; skipped otherwise).

#include "Linux.RawSender.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QVDriver/Support/PacketBuilder.h"
#include "Support/NetworkNamespaces.h"

using namespace qvtest;

namespace {

// No interface has this index: the sender takes the usual MTU of 1500 bytes for it.
constexpr uint32_t UnknownInterface = 0x7fffffff;

uint16_t Read16(const uint8_t* At) { return static_cast<uint16_t>(At[0] << 8 | At[1]); }

// Every TCP packet that reaches the namespace's stack, as a raw socket there reads it.
class TTcpTap {
public:
  TTcpTap() : FSocket(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP)) {
    const int size = 8 << 20;
    setsockopt(FSocket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~TTcpTap() {
    if (FSocket >= 0) close(FSocket);
  }
  TTcpTap(const TTcpTap&) = delete;
  TTcpTap& operator=(const TTcpTap&) = delete;

  bool Valid() const { return FSocket >= 0; }
  // The next packet, or none after a second of quiet.
  std::optional<std::vector<uint8_t>> Next() {
    pollfd readable{FSocket, POLLIN, 0};
    if (poll(&readable, 1, 1000) <= 0) return std::nullopt;
    std::vector<uint8_t> packet(65536);
    const ssize_t size = recv(FSocket, packet.data(), packet.size(), 0);
    if (size <= 0) return std::nullopt;
    packet.resize(static_cast<size_t>(size));
    return packet;
  }

private:
  int FSocket;
};

TEST(RawSenderTest, ThreadsSendingAtOnceEachSendTheirOwnPacketsSegments) {
  const std::string unavailable = NamespacesUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const TNamespace space;
  std::optional<TRawSender> sender;
  std::optional<TTcpTap> tap;
  {
    const TNamespaceScope inside(space.Name());
    sender.emplace();
    tap.emplace();
  }
  ASSERT_TRUE(tap->Valid());

  // Each thread sends packets of its own source port, every payload byte its own too;
  // each packet is cut into three segments.
  constexpr int Threads = 4;
  constexpr int PacketsPerThread = 25;
  constexpr size_t PayloadSize = 4000;
  constexpr uint16_t FirstPort = 40000;
  std::vector<std::thread> threads;
  std::array<int, Threads> failures{};
  for (int thread = 0; thread < Threads; ++thread)
    threads.emplace_back([&, thread] {
      const auto port = static_cast<uint16_t>(FirstPort + thread);
      const TBytes packet =
          IPv4("127.0.0.1", "127.0.0.1", ProtoTcp, Tcp(port, 9, TBytes(PayloadSize, static_cast<uint8_t>(port))));
      for (int round = 0; round < PacketsPerThread; ++round)
        failures[thread] += !sender->Send(packet.data(), static_cast<uint32_t>(packet.size()), true, UnknownInterface);
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures, (std::array<int, Threads>{}));

  std::map<uint16_t, size_t> payloadBytes;
  while (std::optional<std::vector<uint8_t>> packet = tap->Next()) {
    const size_t header = static_cast<size_t>((*packet)[0] & 0x0f) * 4;
    const uint16_t port = Read16(packet->data() + header);
    if (port < FirstPort || port >= FirstPort + Threads) continue; // the stack's answers
    const size_t payload = header + static_cast<size_t>((*packet)[header + 12] >> 4) * 4;
    EXPECT_LE(packet->size(), 1500u);
    for (size_t at = payload; at < packet->size(); ++at)
      if ((*packet)[at] != static_cast<uint8_t>(port)) {
        ADD_FAILURE() << "a segment from port " << port << " carries another packet's byte at " << at;
        break;
      }
    payloadBytes[port] += packet->size() - payload;
  }
  for (uint16_t port = FirstPort; port < FirstPort + Threads; ++port)
    EXPECT_EQ(payloadBytes[port], PacketsPerThread * PayloadSize) << "port " << port;
}

} // namespace
