// Discovery by broadcast, only ever inside test namespaces: side A asks (its default
// route leads over the veth), side B answers with the real service or a fake responder.
#include "GUI.FindServers.h"
#include "IPUtil.h"

#include "Support/NetworkNamespaces.h"
#include "Support/ServiceProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using qvtest::TNamespaceScope;

namespace {

class DiscoveryTest : public testing::Test {
protected:
  void SetUp() override {
    const std::string reason = qvtest::NamespacesUnavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    Namespaces = std::make_unique<qvtest::TNamespacePair>();
    ASSERT_TRUE(qvtest::TNamespacePair::Exec(Namespaces->NameA(), {"ip", "route", "add", "default", "dev", "qva"}));
  }

  // FindServers as side A runs it, with how long it took.
  std::chrono::milliseconds FindFromA(QStringList& List) {
    const TNamespaceScope inside(Namespaces->NameA());
    const auto started = std::chrono::steady_clock::now();
    FindServers(List);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }

  std::unique_ptr<qvtest::TNamespacePair> Namespaces;
};

// Another address of side B that answers too, as a second computer would.
struct TOtherSource {
  std::string Address;
  std::vector<std::string> Answers;
};

// Answers every question on UDP port 8702 of side B with the given datagrams, and from
// each other source with its own.
class TFakeResponder {
public:
  TFakeResponder(const std::string& Namespace, std::vector<std::string> Answers,
                 const std::vector<TOtherSource>& OtherSources = {}) {
    const TNamespaceScope inside(Namespace);
    FSocket = BoundSocket("0.0.0.0", 8702);
    FSources.push_back({FSocket, std::move(Answers)});
    for (const TOtherSource& source : OtherSources)
      FSources.push_back({BoundSocket(source.Address, 0), source.Answers});
    FThread = std::thread([this] { Answer(); });
  }
  ~TFakeResponder() {
    FStop = true;
    FThread.join();
    for (const auto& [descriptor, answers] : FSources)
      close(descriptor);
  }

private:
  void Answer() {
    while (!FStop) {
      pollfd polled{FSocket, POLLIN, 0};
      if (poll(&polled, 1, 20) != 1) continue;
      char question[64];
      sockaddr_in sender{};
      socklen_t length = sizeof sender;
      if (recvfrom(FSocket, question, sizeof question, 0, reinterpret_cast<sockaddr*>(&sender), &length) < 0) continue;
      for (const auto& [from, answers] : FSources)
        for (const std::string& answer : answers)
          sendto(from, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&sender), length);
    }
  }

  static int BoundSocket(const std::string& Address, uint16_t Port) {
    const int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    inet_pton(AF_INET, Address.c_str(), &address.sin_addr);
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind the fake responder to " + Address);
    return descriptor;
  }

  int FSocket = -1;
  std::vector<std::pair<int, std::vector<std::string>>> FSources;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TEST_F(DiscoveryTest, FindsTheServiceOfTheOtherComputer) {
  // The answer must carry this computer's name: the service keeps the host name.
  const auto service = qvtest::StartService(QV_CORE_PROGRAM, Namespaces->NameB(), {.HostName = ""});
  QStringList list{QStringLiteral("kept")};
  const auto took = FindFromA(list);
  EXPECT_EQ(list, QStringList({QStringLiteral("kept"), QString::fromStdString(GetNodeName())}));
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(DiscoveryTest, SilenceChangesNothing) {
  QStringList list{QStringLiteral("kept")};
  const auto took = FindFromA(list);
  EXPECT_EQ(list, QStringList{QStringLiteral("kept")});
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(DiscoveryTest, AddsEachValidNameOnce) {
  const std::string longest = std::string(251, 'a') + ".b";
  const TFakeResponder responder(Namespaces->NameB(),
                                 {"alpha", "ALPHA", "alpha", "Known", "beta.lan", "bad name", "-dash", "",
                                  std::string("nul\0byte", 8), std::string(254, 'c'), longest, "gamma-1"});
  QStringList list{QStringLiteral("known")};
  FindFromA(list);
  EXPECT_EQ(list, QStringList({"known", "alpha", "beta.lan", QString::fromStdString(longest), "gamma-1"}));
}

TEST_F(DiscoveryTest, ANameAnsweredFromTwoAddressesListsEachAddress) {
  // A second computer on side B's network: another address of B answering alike.
  std::string secondAddress = Namespaces->AddressB();
  secondAddress.back() = '3';
  ASSERT_TRUE(
      qvtest::TNamespacePair::Exec(Namespaces->NameB(), {"ip", "addr", "add", secondAddress + "/24", "dev", "qvb"}));
  const TFakeResponder responder(Namespaces->NameB(), {"twin", "single"}, {{secondAddress, {"TWIN"}}});
  QStringList list{QStringLiteral("kept")};
  FindFromA(list);
  EXPECT_EQ(list, QStringList({"kept", QString::fromStdString(Namespaces->AddressB()),
                               QString::fromStdString(secondAddress), "single"}));
}

TEST(DiscoveryNoRouteTest, NoWayToTheNetworkFindsNothingWithoutAnError) {
  const std::string reason = qvtest::NamespacesUnavailable();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const qvtest::TNamespace isolated; // loopback only: no route to the broadcast address
  const TNamespaceScope inside(isolated.Name());
  QStringList list{QStringLiteral("kept")};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(FindServers(list));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "nothing to wait for";
  EXPECT_EQ(list, QStringList{QStringLiteral("kept")});
}

} // namespace
