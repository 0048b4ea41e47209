#pragma once

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QVDriver.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TrafficProbe.h"

namespace qvtest {

constexpr const char* DivertAll = "!impostor && !loopback && (tcp || udp)";

// How many kernel queues a network handle takes its packets from.
struct TQueues {
  uint32_t Count;
};

// A handle of the library, closed with its scope.
class THandle {
public:
  THandle(const std::string& Filter, uint64_t Flags, int16_t Priority = 0,
          WINDIVERT_LAYER Layer = WINDIVERT_LAYER_NETWORK)
      : FHandle(WinDivertOpen(Filter.c_str(), Layer, Priority, Flags | WINDIVERT_FLAG_NO_INSTALL)),
        FError(QVDriverGetLastError()) {}
  THandle(const std::string& Filter, uint64_t Flags, TQueues Queues)
      : FHandle(QVDriverOpenQueues(Filter.c_str(), 0, Flags | WINDIVERT_FLAG_NO_INSTALL, Queues.Count)),
        FError(QVDriverGetLastError()) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  bool Valid() const { return FHandle != WINDIVERT_INVALID_HANDLE; }
  uint32_t OpenError() const { return FError; }
  WINDIVERT_HANDLE Get() const { return FHandle; }
  void Close() {
    if (Valid()) WinDivertClose(FHandle);
    FHandle = WINDIVERT_INVALID_HANDLE;
  }

private:
  WINDIVERT_HANDLE FHandle;
  uint32_t FError;
};

// One received packet and its address record.
struct TReceived {
  std::vector<uint8_t> Packet;
  WINDIVERT_ADDRESS Addr;
};

// Receives batches on a handle in a thread of its own and keeps them; optionally
// sends each batch back through a send handle after a delay (another thread), as
// the service does. In place, batches are received where the library read them and
// sent back gathered: without a delay straight from there, else later from a copy of
// each packet of its own.
class TReceiver {
public:
  TReceiver(WINDIVERT_HANDLE Receive, WINDIVERT_HANDLE Send = nullptr,
            std::chrono::milliseconds Delay = std::chrono::milliseconds(0), bool InPlace = false)
      : FReceive(Receive), FSend(Send), FDelay(Delay) {
    FThread = std::thread([this, InPlace] { InPlace ? RunInPlace() : Run(); });
    if (FSend) FSender = std::thread([this] { SendLoop(); });
  }
  ~TReceiver() { Stop(); }

  // Shuts the receive side down and waits for both threads. Returns the error the receive ended with.
  uint32_t Stop() {
    if (FThread.joinable()) {
      WinDivertShutdown(FReceive, WINDIVERT_SHUTDOWN_RECV);
      FThread.join();
    }
    {
      std::lock_guard guard(FLock);
      FStopping = true;
    }
    FWake.notify_all();
    if (FSender.joinable()) FSender.join();
    return FEndError;
  }
  std::vector<TReceived> Received() {
    std::lock_guard guard(FLock);
    return FReceived;
  }
  size_t Batches() {
    std::lock_guard guard(FLock);
    return FBatches;
  }

private:
  struct TBatch {
    std::vector<uint8_t> Packets;
    std::vector<WINDIVERT_ADDRESS> Addr;
    std::chrono::steady_clock::time_point Due;
    std::vector<std::vector<uint8_t>> Scattered; // the packets one by one, instead of Packets
  };

  void Run() {
    std::vector<uint8_t> packets(381000);
    std::vector<WINDIVERT_ADDRESS> addresses(254);
    for (;;) {
      uint32_t length = 0;
      uint32_t addrLength = static_cast<uint32_t>(addresses.size() * sizeof(WINDIVERT_ADDRESS));
      if (!WinDivertRecvEx(FReceive, packets.data(), static_cast<uint32_t>(packets.size()), &length, 0,
                           addresses.data(), &addrLength, nullptr)) {
        FEndError = QVDriverGetLastError();
        return;
      }
      uint32_t count = addrLength / sizeof(WINDIVERT_ADDRESS);
      std::lock_guard guard(FLock);
      ++FBatches;
      uint32_t offset = 0;
      for (uint32_t index = 0; index < count; ++index) {
        void* next = nullptr;
        uint32_t nextLength = 0;
        WinDivertHelperParsePacket(packets.data() + offset, length - offset, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, &next, &nextLength);
        uint32_t size =
            next ? static_cast<uint32_t>(static_cast<uint8_t*>(next) - (packets.data() + offset)) : length - offset;
        FReceived.push_back(
            {std::vector<uint8_t>(packets.begin() + offset, packets.begin() + offset + size), addresses[index]});
        offset += size;
      }
      if (FSend) {
        FPending.push_back({std::vector<uint8_t>(packets.begin(), packets.begin() + length),
                            std::vector<WINDIVERT_ADDRESS>(addresses.begin(), addresses.begin() + count),
                            std::chrono::steady_clock::now() + FDelay,
                            {}});
        FWake.notify_all();
      }
    }
  }

  void RunInPlace() {
    std::vector<QVDRIVER_PACKET> packets(254);
    std::vector<WINDIVERT_ADDRESS> addresses(packets.size());
    for (;;) {
      auto count = static_cast<uint32_t>(packets.size());
      if (!QVDriverRecvInPlace(FReceive, packets.data(), addresses.data(), &count)) {
        FEndError = QVDriverGetLastError();
        return;
      }
      std::lock_guard guard(FLock);
      ++FBatches;
      TBatch later{{}, {addresses.begin(), addresses.begin() + count}, std::chrono::steady_clock::now() + FDelay, {}};
      for (uint32_t index = 0; index < count; ++index) {
        FReceived.push_back({{packets[index].Data, packets[index].Data + packets[index].Length}, addresses[index]});
        later.Scattered.push_back(FReceived.back().Packet);
      }
      if (FSend && FDelay.count() == 0) {
        QVDriverSendGathered(FSend, packets.data(), addresses.data(), count);
      } else if (FSend) {
        FPending.push_back(std::move(later));
        FWake.notify_all();
      }
    }
  }

  void SendLoop() {
    for (;;) {
      TBatch batch;
      {
        std::unique_lock guard(FLock);
        FWake.wait(guard, [this] { return FStopping || !FPending.empty(); });
        if (FPending.empty()) return;
        batch = std::move(FPending.front());
        FPending.pop_front();
      }
      std::this_thread::sleep_until(batch.Due);
      if (!batch.Scattered.empty()) {
        std::vector<QVDRIVER_PACKET> gathered;
        for (const std::vector<uint8_t>& packet : batch.Scattered)
          gathered.push_back({packet.data(), static_cast<uint32_t>(packet.size())});
        QVDriverSendGathered(FSend, gathered.data(), batch.Addr.data(), static_cast<uint32_t>(gathered.size()));
        continue;
      }
      uint32_t sent = 0;
      WinDivertSendEx(FSend, batch.Packets.data(), static_cast<uint32_t>(batch.Packets.size()), &sent, 0,
                      batch.Addr.data(), static_cast<uint32_t>(batch.Addr.size() * sizeof(WINDIVERT_ADDRESS)), nullptr);
    }
  }

  WINDIVERT_HANDLE FReceive;
  WINDIVERT_HANDLE FSend;
  std::chrono::milliseconds FDelay;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStopping = false;
  std::deque<TBatch> FPending;
  std::vector<TReceived> FReceived;
  size_t FBatches = 0;
  uint32_t FEndError = 0;
  std::thread FThread;
  std::thread FSender;
};

// Tests that need root and namespaces of their own: a fresh veth pair per test,
// and the test's thread inside namespace A (where handles are opened).
class DivertTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string missing = NamespacesUnavailable();
    if (!missing.empty()) GTEST_SKIP() << missing;
    FPair = std::make_unique<TNamespacePair>();
    FInA = std::make_unique<TNamespaceScope>(FPair->NameA());
  }
  void TearDown() override {
    FInA.reset();
    FPair.reset();
  }
  uint32_t InterfaceA() const { return if_nametoindex("qva"); }

  std::unique_ptr<TNamespacePair> FPair;
  std::unique_ptr<TNamespaceScope> FInA;
};

// The address family a parameterised test runs with.
struct TFamily {
  const char* Name;
  bool IPv6;
};

// DivertTest for both address families: side A's and side B's address of the family.
class DivertFamilyTest : public DivertTest, public ::testing::WithParamInterface<TFamily> {
protected:
  std::string LocalA() const { return GetParam().IPv6 ? FPair->Address6A() : FPair->AddressA(); }
  std::string RemoteB() const { return GetParam().IPv6 ? FPair->Address6B() : FPair->AddressB(); }
};

// The next datagram on a socket within the time-out ("" when none came).
inline std::string NextDatagram(int Socket, std::chrono::milliseconds Timeout = std::chrono::milliseconds(1000)) {
  pollfd fd{Socket, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(Timeout.count())) <= 0) return {};
  std::string data(65536, '\0');
  const ssize_t n = recv(Socket, data.data(), data.size(), 0);
  data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return data;
}

// A UDP socket bound in one namespace; Exchange sends and waits for what comes back.
class TUdpPeer {
public:
  TUdpPeer(const std::string& Namespace, const std::string& Address, uint16_t Port) {
    TNamespaceScope inside(Namespace);
    sockaddr_storage local{};
    socklen_t length = MakeAddress(Address, Port, local);
    FSocket = TSocket(socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bind(FSocket.Get(), reinterpret_cast<sockaddr*>(&local), length);
  }
  // Room for bursts: datagrams held in the queue still count against the sender's buffer.
  void LargeBuffers(int Bytes = 8 << 20) {
    setsockopt(FSocket.Get(), SOL_SOCKET, SO_SNDBUFFORCE, &Bytes, sizeof(Bytes));
    setsockopt(FSocket.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &Bytes, sizeof(Bytes));
  }
  void SendTo(const std::string& Address, uint16_t Port, const std::string& Data) {
    sockaddr_storage target{};
    socklen_t length = MakeAddress(Address, Port, target);
    sendto(FSocket.Get(), Data.data(), Data.size(), 0, reinterpret_cast<sockaddr*>(&target), length);
  }
  // The next datagram within the time-out ("" when none came).
  std::string Receive(std::chrono::milliseconds Timeout = std::chrono::milliseconds(1000)) {
    return NextDatagram(FSocket.Get(), Timeout);
  }

private:
  TSocket FSocket;
};

} // namespace qvtest
