// The command client and the device against the real service, which runs in side B
// of a namespace pair: reached over loopback from inside B, and across the veth from A.
#include "GUI.Http.Client.h"
#include "GUI.TreeData.h"
#include "IPUtil.h"

#include "Support/NetworkNamespaces.h"
#include "Support/ServiceProcess.h"

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using qvtest::TNamespaceScope;

class ServiceLinkTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!qvtest::NamespacesUnavailable().empty()) return;
    Namespaces = std::make_unique<qvtest::TNamespacePair>();
    // The console compares the service's name with this computer's: it keeps the host name.
    Service = qvtest::StartService(QV_CORE_PROGRAM, Namespaces->NameB(), {.HostName = ""});
  }
  static void TearDownTestSuite() {
    Service.reset();
    Namespaces.reset();
  }
  void SetUp() override {
    const std::string reason = qvtest::NamespacesUnavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }

  // A command the service will never know: it answers with status 0, whatever handlers
  // it has.
  static void SendUnknownCommand(TGUIHttpClient& Client) {
    try {
      Client.SendCommand(XmlInvalidCommand, {}, {});
      FAIL() << "no exception";
    } catch (const EHttpException& error) {
      EXPECT_STREQ(error.what(), "Unimplemented command");
    }
  }

  static std::unique_ptr<qvtest::TNamespacePair> Namespaces;
  static std::unique_ptr<qvtest::TServiceProcess> Service;
};

std::unique_ptr<qvtest::TNamespacePair> ServiceLinkTest::Namespaces;
std::unique_ptr<qvtest::TServiceProcess> ServiceLinkTest::Service;

TEST_F(ServiceLinkTest, MappedLoopbackReachesTheServiceAndStatusZeroKeepsTheConnection) {
  const TNamespaceScope inside(Namespaces->NameB());
  TGUIHttpClient client;
  client.SetHost(QStringLiteral("::ffff:127.0.0.1"));
  SendUnknownCommand(client);
  SendUnknownCommand(client);
  EXPECT_EQ(client.ConnectionsOpened(), 1);
  ASSERT_TRUE(client.PeerAddress());
  EXPECT_TRUE(client.PeerAddress()->IsLoopback());
}

TEST_F(ServiceLinkTest, WrongPasswordIsRefusedAndTheNextCommandReconnects) {
  const TNamespaceScope inside(Namespaces->NameB());
  TGUIHttpClient client;
  client.SetHost(QStringLiteral("127.0.0.1"));
  client.SetPassword(QStringLiteral("wrong"));
  try {
    client.SendCommand(XmlInvalidCommand, {}, {});
    FAIL() << "no exception";
  } catch (const EHttpException& error) {
    EXPECT_STREQ(error.what(), "Incorrect password");
  }
  // A failed login makes its address wait a second before its next login is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  client.SetPassword(QString());
  SendUnknownCommand(client);
  EXPECT_EQ(client.ConnectionsOpened(), 2);
}

TEST_F(ServiceLinkTest, EmptyPasswordFromAnotherComputerIsRefused) {
  const TNamespaceScope inside(Namespaces->NameA());
  TGUIHttpClient client;
  client.SetHost(QString::fromStdString(Namespaces->AddressB()));
  try {
    client.SendCommand(XmlInvalidCommand, {}, {});
    FAIL() << "no exception";
  } catch (const ELoginRefused& error) {
    // The real service's reason is the one the console knows and explains.
    EXPECT_EQ(error.Reason(), TLoginRefusal::RemoteWithoutPassword) << error.what();
    EXPECT_EQ(error.what(), RemoteWithoutPasswordText);
  }
}

// The service in B reports the same computer name either way (one host name); only the
// address the reply came from tells whether it is this computer.
TEST_F(ServiceLinkTest, DeviceIsLocalOnlyOverLoopback) {
  struct TCase {
    const char* Name;
    std::string Namespace;
    std::string Host;
    bool Local;
  };
  const std::vector<TCase> cases = {{"loopback", Namespaces->NameB(), "127.0.0.1", true},
                                    {"across namespaces", Namespaces->NameA(), Namespaces->AddressB(), false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TNamespaceScope inside(c.Namespace);
    auto device = TNodeDevice::Create(QString::fromStdString(c.Host), QString());
    device->AddCommand(
        XmlSessionSetup, {}, {}, [](auto&&...) {}, NoContext());
    // Whatever the setup's outcome, a reply has come once the device left dsNotConnected
    // or reported a failure.
    ASSERT_TRUE(QTest::qWaitFor([&] { return device->HttpClient().PeerAddress().has_value(); }, 5000));
    device->SetNodeName(QString::fromStdString(GetNodeName()));
    EXPECT_FALSE(device->IsLocal()) << "not before it is ready";
    device->SetState(dsReady);
    EXPECT_EQ(device->IsLocal(), c.Local);
  }
}

} // namespace
