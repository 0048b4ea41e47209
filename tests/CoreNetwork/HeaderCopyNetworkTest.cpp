// The capture threads with the real packet-diversion library, whose kernel copies only
// the headers of the packets of connections that nothing controls: a real program in
// one network namespace talks to a server in another. What the service counts must be
// the packets' whole lengths, and a control that comes while a connection's packets
// come short must take hold. Needs root; skipped otherwise.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CaptureFixture.h"
#include "Support/Eventually.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TrafficProbe.h"
#include "TcpServers.h"
#include "TrafficClient.h"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

constexpr uint16_t UploadPort = 6201;
constexpr uint16_t DownloadPort = 6202;
constexpr uint64_t ReplyBytes = 300000;

// What the enqueue thread received, seen on its way: the records' whole lengths and the
// short copies among them, by direction (0 inbound, 1 outbound).
struct TSeen {
  std::atomic<uint64_t> WholeBytes[2]{};
  std::atomic<uint64_t> ShortCopies[2]{};
};
TSeen Seen;
decltype(&::QVDriverRecvInPlace) LibraryRecvInPlace = nullptr;
decltype(&::QVDriverRecvInPlaceFrom) LibraryRecvInPlaceFrom = nullptr;

void NoteBatch(const QVDRIVER_PACKET* Packets, const WINDIVERT_ADDRESS* Addr, uint32_t Count) {
  for (uint32_t index = 0; index < Count; ++index) {
    const int way = Addr[index].Outbound() ? 1 : 0;
    Seen.WholeBytes[way] += Addr[index].WholeLength(Packets[index].Length);
    Seen.ShortCopies[way] += Addr[index].ShortCopy() ? 1 : 0;
  }
}

bool NotingRecvInPlace(WINDIVERT_HANDLE Handle, QVDRIVER_PACKET* Packets, WINDIVERT_ADDRESS* Addr, uint32_t* Count) {
  if (!LibraryRecvInPlace(Handle, Packets, Addr, Count)) return false;
  NoteBatch(Packets, Addr, *Count);
  return true;
}

// The capture threads of a handle with several queues each receive from their own.
bool NotingRecvInPlaceFrom(WINDIVERT_HANDLE Handle, uint32_t Queue, QVDRIVER_PACKET* Packets, WINDIVERT_ADDRESS* Addr,
                           uint32_t* Count) {
  if (!LibraryRecvInPlaceFrom(Handle, Queue, Packets, Addr, Count)) return false;
  NoteBatch(Packets, Addr, *Count);
  return true;
}

// The servers in namespace B: one reads an upload to its end and answers with
// ReplyBytes, the other sends until its peer goes.
class TServers {
public:
  explicit TServers(const TNamespacePair& Pair)
      : FUpload(ListenTcpInB(Pair, UploadPort), ReplyBytes), FDownload(Pair, DownloadPort, TBulkServer::Sends) {}

private:
  TAnsweringServer FUpload;
  TBulkServer FDownload;
};

class HeaderCopyNetworkTest : public TCaptureFixture<TServers> {
protected:
  void SetUp() override {
    if (Driver.RecvInPlace == nullptr || Driver.CopyHeadersOnly == nullptr)
      GTEST_SKIP() << "this build of the library hands out no short copies";
    LibraryRecvInPlace = Driver.RecvInPlace;
    Driver.RecvInPlace = &NotingRecvInPlace;
    LibraryRecvInPlaceFrom = Driver.RecvInPlaceFrom;
    if (Driver.RecvInPlaceFrom != nullptr) Driver.RecvInPlaceFrom = &NotingRecvInPlaceFrom;
    for (int way : {0, 1}) {
      Seen.WholeBytes[way] = 0;
      Seen.ShortCopies[way] = 0;
    }
    TCaptureFixture::SetUp();
    if (!IsSkipped()) StartService(false);
  }

  // Once the download of ProcessId comes short, puts Control on its process; false (with
  // a failure) when it never came short. Counted: what the process had received by then.
  bool ControlWhileComingShort(uint32_t ProcessId, const std::function<void(TShapingParams&)>& Control,
                               uint64_t& Counted) {
    const uint64_t shortBefore = Seen.ShortCopies[0];
    if (!Eventually([&] { return Seen.ShortCopies[0] > shortBefore + 100; })) {
      ADD_FAILURE() << "the download's packets never came short";
      return false;
    }
    TLockGuard guard(*World->Table);
    TProcessItem* process = World->Table->GetItem(ProcessId);
    if (process == nullptr) {
      ADD_FAILURE() << "the download's process is not in the table";
      return false;
    }
    Control(process->ShapingParams());
    Counted = process->RecvFlow().ByteCount();
    return true;
  }
};

TEST_F(HeaderCopyNetworkTest, ShortCopiesCountAtTheirPacketsWholeLengths) {
  constexpr uint64_t Upload = 8 << 20;
  TTrafficClient client(*Pair, {"tcp", Pair->AddressB(), std::to_string(UploadPort), std::to_string(Upload), "0"});
  const uint32_t pid = client.Pid();
  client.Wait();
  // Everything the program moved went through the service, its first packets whole.
  const auto countedAll = [&] {
    const TCounts counts = Counts(pid);
    return counts.Recv == Seen.WholeBytes[0] && counts.Send == Seen.WholeBytes[1];
  };
  EXPECT_TRUE(Eventually(countedAll)) << "received " << Counts(pid).Recv << " of " << Seen.WholeBytes[0] << ", sent "
                                      << Counts(pid).Send << " of " << Seen.WholeBytes[1];
  EXPECT_GT(Seen.ShortCopies[1], 0u) << "the upload's segments all came whole";
  EXPECT_GT(Seen.ShortCopies[0], 0u) << "the reply's segments all came whole";
  // Whole lengths, not the copies': at least the payload each way.
  EXPECT_GE(Counts(pid).Send, Upload);
  EXPECT_GE(Counts(pid).Recv, ReplyBytes);
}

TEST_F(HeaderCopyNetworkTest, AControlThatComesWhilePacketsComeShortTakesHold) {
  constexpr int32_t LimitKiB = 256;
  const struct {
    const char* Name;
    std::function<void(TShapingParams&)> Control;
    double LeastRate; // of the limit, while the control holds
    double MostRate;
  } cases[] = {
      {"limited",
       [](TShapingParams& Params) {
         Params.SetCtrlType(ctLimited);
         Params.SetRecvLimit(LimitKiB);
       },
       0.6, 1.3},
      {"blocked", [](TShapingParams& Params) { Params.SetCtrlType(ctBlocked); }, 0.0, 0.0},
  };
  for (const auto& Case : cases) {
    SCOPED_TRACE(Case.Name);
    TTrafficClient client(*Pair, {"download", Pair->AddressB(), std::to_string(DownloadPort), "15000", "0"});
    const uint32_t pid = client.Pid();
    uint64_t counted = 0;
    ASSERT_TRUE(ControlWhileComingShort(pid, Case.Control, counted));
    // Packets on their way meanwhile still come short, go at once and count; then none
    // (however long the capture thread takes to get through them on a busy machine).
    uint64_t shortAfter = 0;
    EXPECT_TRUE(Eventually([&] {
      const uint64_t before = Seen.ShortCopies[0];
      std::this_thread::sleep_for(300ms);
      shortAfter = Seen.ShortCopies[0];
      return shortAfter == before;
    })) << "packets kept coming short under the control";
    const uint64_t countedAfter = Counts(pid).Recv;
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(Seen.ShortCopies[0], shortAfter) << "packets kept coming short under the control";
    const double rate = static_cast<double>(Counts(pid).Recv - countedAfter) / 2.0;
    EXPECT_GE(rate, Case.LeastRate * LimitKiB * 1024) << rate / 1024 << " KiB/s";
    EXPECT_LE(rate, Case.MostRate * LimitKiB * 1024) << rate / 1024 << " KiB/s";
  }
}

TEST_F(HeaderCopyNetworkTest, CopiesOnTheirWayWhenAControlComesWaitForIt) {
  constexpr int32_t LimitKiB = 256;
  const struct {
    const char* Name;
    std::function<void(TShapingParams&)> Control;
    std::chrono::milliseconds Window; // after the control
    double Most;                      // bytes that may pass in it
  } cases[] = {
      // Its tokens start from nothing: 2 s pass at most 2 s of the limit (a little more
      // for the bucket's least capacity).
      {"limited",
       [](TShapingParams& Params) {
         Params.SetCtrlType(ctLimited);
         Params.SetRecvLimit(LimitKiB);
       },
       2000ms, 2.3 * LimitKiB * 1024},
      // Nothing leaves before its delay is over.
      {"delayed",
       [](TShapingParams& Params) {
         Params.SetCtrlType(ctDelayed);
         Params.SetRecvDelay(1500);
       },
       1000ms, 0},
  };
  for (const auto& Case : cases) {
    SCOPED_TRACE(Case.Name);
    TTrafficClient client(*Pair, {"download", Pair->AddressB(), std::to_string(DownloadPort), "6000", "0"});
    const uint32_t pid = client.Pid();
    uint64_t countedAtControl = 0;
    ASSERT_TRUE(ControlWhileComingShort(pid, Case.Control, countedAtControl));
    // Everything the program gets from the control on, the copies that were on their
    // way included, leaves as the control allows.
    std::this_thread::sleep_for(Case.Window);
    const uint64_t passed = Counts(pid).Recv - countedAtControl;
    EXPECT_LE(static_cast<double>(passed), Case.Most) << passed / 1024 << " KiB passed";
  }
}

// The next datagram on Socket within Timeout ("" when none came).
std::string NextDatagram(int Socket, std::chrono::milliseconds Timeout) {
  pollfd ready{Socket, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(Timeout.count())) != 1) return {};
  std::string data(65536, '\0');
  const ssize_t n = recv(Socket, data.data(), data.size(), 0);
  data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return data;
}

// A UDP socket in Namespace bound to Address and Port (and connected to Peer's when given).
TSocket UdpSocket(const std::string& Namespace, const std::string& Address, uint16_t Port,
                  const std::string& PeerAddress = {}, uint16_t PeerPort = 0) {
  TNamespaceScope inside(Namespace);
  sockaddr_storage local{};
  const socklen_t length = MakeAddress(Address, Port, local);
  TSocket udp(socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(udp.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(udp.Get(), reinterpret_cast<sockaddr*>(&local), length) != 0) throw std::runtime_error("udp bind");
  if (PeerPort == 0) return udp;
  sockaddr_storage peer{};
  const socklen_t peerLength = MakeAddress(PeerAddress, PeerPort, peer);
  if (connect(udp.Get(), reinterpret_cast<sockaddr*>(&peer), peerLength) != 0) throw std::runtime_error("connect");
  return udp;
}

TEST_F(HeaderCopyNetworkTest, ANewConnectionOnTheAddressesAndPortsOfOneThatEndedLosesNoPacket) {
  constexpr uint16_t LocalPort = 6211;
  constexpr uint16_t PeerPort = 6212;
  const TSocket peer = UdpSocket(Pair->NameB(), Pair->AddressB(), PeerPort);
  const std::string datagram(1000, 'r');
  const auto arrives = [&](const TSocket& From) {
    return send(From.Get(), datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size()) &&
           NextDatagram(peer.Get(), 1000ms) == datagram;
  };
  {
    // The first connection comes short once its packets go at once, then ends.
    const TSocket first = UdpSocket(Pair->NameA(), Pair->AddressA(), LocalPort, Pair->AddressB(), PeerPort);
    const uint64_t shortBefore = Seen.ShortCopies[1];
    EXPECT_TRUE(Eventually([&] { return arrives(first) && Seen.ShortCopies[1] > shortBefore; }, 5s))
        << "the connection's datagrams never came short";
  }
  // Its socket's end ends the connection; the service keeps a connection that just ended
  // a while for its last packets.
  std::this_thread::sleep_for(std::chrono::milliseconds(TPendingFlows::EndedGraceMs + 1000));
  const TSocket second = UdpSocket(Pair->NameA(), Pair->AddressA(), LocalPort, Pair->AddressB(), PeerPort);
  EXPECT_TRUE(arrives(second)) << "the new connection's first datagram was lost";
}

} // namespace
