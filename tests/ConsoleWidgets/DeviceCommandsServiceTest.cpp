// The device commands against the real service, each instance in a network namespace of
// its own (its port is fixed) and each device made inside its namespace's scope: a typed
// host connected to, a new password set through the settings, and computer-wide limits
// from one namespace on a service there (over loopback) and on one across a veth pair,
// which is remote; reconnecting a device whose service stopped and came back.
#include "MainWindowFixture.h"

#include "GUI.ApplicationBlocking.h"
#include "GUI.Connect.h"
#include "GUI.DeviceSettings.h"
#include "GUI.Http.Client.h"
#include "GUI.RadioGroup.h"
#include "GUI.SetObjectLimit.h"

#include "Support/NetworkNamespaces.h"
#include "Support/Sanitizers.h"
#include "Support/ServiceProcess.h"

#include <QFile>
#include <QLineEdit>
#include <QRadioButton>

#include <filesystem>

using qvtest::TNamespaceScope;

namespace {

std::string CoreProgram() { return QV_CORE_PROGRAM; }

// A password change, and the first login with a password, runs a key derivation in the
// service. OpenSSL's rounds of it pass through the address sanitizer's allocator and
// interceptors, which turn a fraction of a second into some ten seconds.
constexpr int DerivationWaitMs = qvtest::SanitizedBuild ? 6 * WaitMs : WaitMs;

class DeviceCommandsServiceTest : public TMainWindowFixture {
protected:
  void SetUp() override {
    const std::string reason = qvtest::NamespacesUnavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (!std::filesystem::exists(CoreProgram())) GTEST_SKIP() << "QVCore is not built: " << CoreProgram();
    Window = MakeWindow();
  }
  // A device node connected from inside Namespace; waits until it is ready.
  TNodeId ConnectFrom(const std::string& Namespace, const QString& Host, const QString& Password) {
    const TNamespaceScope inside(Namespace);
    const TNodeId node = Window->AddDevice(Host, QString(), Password);
    Window->Connect(node);
    return node;
  }
  bool WaitReady(TNodeId Node, int TimeoutMs = WaitMs) {
    TNodeDevice& device = Window->Model().DeviceOf(Node);
    return QTest::qWaitFor([&] { return device.State() == dsReady; }, TimeoutMs);
  }
  void Select(const std::vector<TNodeId>& Nodes) {
    Window->View().selectionModel()->clearSelection();
    for (const TNodeId node : Nodes)
      Window->View().selectionModel()->select(ViewIndex(*Window, node),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    Window->UpdateActions();
  }
  // A command sent to the service of Namespace on its loopback, as another console would.
  static void SendFrom(const std::string& Namespace, const QString& Password, TXMLCommand Command,
                       const QStringList& Names, const TVariantDynArray& Values, TGUIHttpClient& Client) {
    const TNamespaceScope inside(Namespace);
    Client.SetHost(QStringLiteral("127.0.0.1"));
    Client.SetPassword(Password);
    Client.SendCommand(Command, Names, Values);
  }

  std::unique_ptr<TfmQuorvane> Window;
};

} // namespace

TEST_F(DeviceCommandsServiceTest, ConnectToTheTypedHostComesReadyWithTheServicesName) {
  qvtest::TNamespace space;
  const auto service = qvtest::StartService(CoreProgram(), space.Name(), {.HostName = "typed-box"});
  WhenModal([](QWidget& Modal) {
    auto& dialog = dynamic_cast<TfmConnect&>(Modal);
    dialog.SetHostName(u"127.0.0.1"_qs);
    dialog.SetPassword(QString());
    dialog.accept();
  });
  {
    // The device's worker is made by the command, inside the service's namespace.
    const TNamespaceScope inside(space.Name());
    Window->Action(TMainAction::Connect)->trigger();
  }
  ASSERT_EQ(Window->Model().Devices().size(), 1u);
  const TNodeId node = Window->Model().Devices().front();
  EXPECT_EQ(Window->Model().DeviceOf(node).State(), dsConnecting);
  ASSERT_TRUE(WaitReady(node)) << Window->Model().DeviceOf(node).StatusText().toStdString();
  EXPECT_EQ(Window->Model().DeviceOf(node).ToString(), u"typed-box"_qs);
}

TEST_F(DeviceCommandsServiceTest, ANewPasswordReachesTheServiceAndIsUsedFromThenOn) {
  qvtest::TNamespace space;
  const auto service = qvtest::StartService(CoreProgram(), space.Name());
  const TNodeId node = ConnectFrom(space.Name(), u"127.0.0.1"_qs, QString());
  ASSERT_TRUE(WaitReady(node));
  Select({node});
  WhenModal([](QWidget& Modal) {
    auto& dialog = dynamic_cast<TfmDeviceSettings&>(Modal);
    dialog.lePassword1()->setText(u"s3cret pass"_qs);
    dialog.lePassword2()->setText(u"s3cret pass"_qs);
    dialog.accept();
  });
  Window->Action(TMainAction::DeviceSettings)->trigger();
  TNodeDevice& device = Window->Model().DeviceOf(node);
  ASSERT_TRUE(QTest::qWaitFor([&] { return device.Password() == u"s3cret pass"_qs; }, DerivationWaitMs));

  // The next polls log in with the new password.
  for (int poll = 0; poll < 2; ++poll)
    Poll(*Window, DerivationWaitMs);
  EXPECT_EQ(device.State(), dsReady) << device.StatusText().toStdString();

  // A new device with the old password is refused. (Last: a failed login holds the
  // address's next new connections back for a while.)
  const TNodeId stale = ConnectFrom(space.Name(), u"127.0.0.1"_qs, QString());
  TNodeDevice& staleDevice = Window->Model().DeviceOf(stale);
  ASSERT_TRUE(QTest::qWaitFor([&] { return staleDevice.State() == dsNotConnected; }, DerivationWaitMs));
  EXPECT_TRUE(staleDevice.StatusText().contains(u"incorrect password"_qs, Qt::CaseInsensitive))
      << staleDevice.StatusText().toStdString();

  Window->SaveSettings();
  TConsoleSettings saved;
  LoadConsoleSettingsFile(saved, SettingsPath);
  ASSERT_EQ(saved.Devices.size(), 2u);
  EXPECT_EQ(saved.Devices[0].Password, u"s3cret pass"_qs);
  QFile file(SettingsPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains("s3cret")) << "stored protected";
}

TEST_F(DeviceCommandsServiceTest, LimitsOfferBlockingOnlyForThisComputersServiceAndReachBoth) {
  qvtest::TNamespacePair pair;
  const auto serviceA = qvtest::StartService(CoreProgram(), pair.NameA(), {.HostName = "ServiceA"});
  const auto serviceB = qvtest::StartService(CoreProgram(), pair.NameB(), {.HostName = "ServiceB"});
  // B takes a password: without one it answers only its own computer.
  TGUIHttpClient setup;
  SendFrom(pair.NameB(), QString(), XmlSetSettings,
           {QString::fromLatin1(NodeFiltered), QString::fromLatin1(NodeMStarts), QString::fromLatin1(NodePassword)},
           {true, uint8_t(1), u"pwB"_qs}, setup);
  const TNodeId local = ConnectFrom(pair.NameA(), u"127.0.0.1"_qs, QString());
  const TNodeId remote = ConnectFrom(pair.NameA(), QString::fromStdString(pair.AddressB()), u"pwB"_qs);
  ASSERT_TRUE(WaitReady(local));
  ASSERT_TRUE(WaitReady(remote, DerivationWaitMs));
  ASSERT_TRUE(Window->Model().DeviceOf(local).IsLocal());
  ASSERT_FALSE(Window->Model().DeviceOf(remote).IsLocal());

  const auto blockOffered = [&](const std::vector<TNodeId>& Nodes) {
    Select(Nodes);
    bool offered = false;
    WhenModal([&](QWidget& Modal) {
      auto& dialog = dynamic_cast<TfmSetObjectLimit&>(Modal);
      offered = dialog.rgCtrlType()->Item(ctBlocked)->isEnabled();
      for (const TCtrlType other : {ctRegular, ctLimited, ctDelayed})
        EXPECT_TRUE(dialog.rgCtrlType()->Item(other)->isEnabled());
      dialog.reject();
    });
    Window->Action(TMainAction::DeviceLimits)->trigger();
    return offered;
  };
  EXPECT_TRUE(blockOffered({local}));
  EXPECT_FALSE(blockOffered({local, remote}));
  EXPECT_FALSE(blockOffered({remote}));
  // The last device's block is not the start value where blocking is not offered.
  Window->Model().DeviceOf(remote).CtrlType = ctBlocked;
  Select({local, remote});
  TCtrlType startValue = ctBlocked;
  WhenModal([&](QWidget& Modal) {
    startValue = dynamic_cast<TfmSetObjectLimit&>(Modal).GetCtrlType();
    dynamic_cast<TfmSetObjectLimit&>(Modal).reject();
  });
  Window->Action(TMainAction::DeviceLimits)->trigger();
  EXPECT_EQ(startValue, ctRegular);
  Window->Model().DeviceOf(remote).CtrlType = ctRegular;

  Select({local, remote});
  WhenModal([](QWidget& Modal) {
    auto& dialog = dynamic_cast<TfmSetObjectLimit&>(Modal);
    dialog.SetCtrlType(ctLimited);
    dialog.SetRecvLimit(300);
    dialog.SetSendLimit(40);
    dialog.accept();
  });
  Window->Action(TMainAction::DeviceLimits)->trigger();
  for (const TNodeId node : {local, remote}) {
    const TNodeDevice& device = Window->Model().DeviceOf(node);
    EXPECT_EQ(device.CtrlType, ctLimited);
    EXPECT_EQ(Window->Model().CellImage(node, tcDownload), (TImageRef{ilTreeView, tiSpeed}));
  }
  Settle(*Window);

  // A fresh session setup on each service reports the control.
  for (const auto& [space, password] : {std::pair{pair.NameA(), QString()}, std::pair{pair.NameB(), u"pwB"_qs}}) {
    TGUIHttpClient client;
    SendFrom(space, password, XmlSessionSetup, {}, {}, client);
    TCommandReader& reader = client.Reader();
    const TXMLBaseIO::TPushedNode limits(reader);
    reader.SelectNode(NodeLimits);
    EXPECT_EQ(reader.ReadInteger(NodeCtrlType), ctLimited) << space;
    EXPECT_EQ(reader.ReadInteger(NodeRecvLimit), 300) << space;
    EXPECT_EQ(reader.ReadInteger(NodeSendLimit), 40) << space;
  }
}

TEST_F(DeviceCommandsServiceTest, ReconnectAfterTheServiceCameBackGivesTheNodeAFreshWorker) {
  qvtest::TNamespace space;
  auto service = qvtest::StartService(CoreProgram(), space.Name());
  const TNodeId node = ConnectFrom(space.Name(), u"127.0.0.1"_qs, QString());
  ASSERT_TRUE(WaitReady(node));
  Window->Model().DeviceOf(node).SetNick(u"Office"_qs);
  // With the Online view off every process the service knows is listed (this test's own
  // requests make it known).
  Window->acViewOnline().setChecked(false);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        Poll(*Window);
        return !Window->Model().ChildrenOf(node).empty();
      },
      WaitMs));
  Select({node});
  Window->Action(TMainAction::DeviceBlocking)->trigger();
  const QList<TfmApplicationBlocking*> windows =
      Window->findChildren<TfmApplicationBlocking*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(windows.size(), 1);
  const QPointer<TfmApplicationBlocking> blocking = windows.front();
  ASSERT_TRUE(QTest::qWaitFor([&] { return blocking->Lists().Groups().size() == 1; }, WaitMs));
  TObjectSelection<TDeviceSelected> held;
  Window->SelectDevices(held);

  service.reset();
  Window->PollProcessTables();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Window->Model().DeviceOf(node).State() == dsNotConnected; }, WaitMs));
  ASSERT_FALSE(Window->Model().ChildrenOf(node).empty()) << "a failure leaves the rows";
  service = qvtest::StartService(CoreProgram(), space.Name());

  Window->UpdateActions();
  ASSERT_TRUE(Window->Action(TMainAction::DeviceReconnect)->isEnabled());
  WhenModal([](QWidget& Modal) { dynamic_cast<QDialog&>(Modal).accept(); });
  {
    // The new worker starts inside the namespace.
    const TNamespaceScope inside(space.Name());
    Window->Action(TMainAction::DeviceReconnect)->trigger();
  }
  EXPECT_TRUE(Window->Model().ChildrenOf(node).empty());
  EXPECT_FALSE(held[0].Device()) << "the old worker is gone";
  ASSERT_TRUE(WaitReady(node));
  TNodeDevice& device = Window->Model().DeviceOf(node);
  EXPECT_EQ(device.Nick(), QString());
  EXPECT_EQ(device.ToString(), u"Quorvane"_qs);
  Window->UpdateActions();
  EXPECT_FALSE(Window->Action(TMainAction::DeviceReconnect)->isEnabled());
  ASSERT_TRUE(blocking);
  EXPECT_TRUE(QTest::qWaitFor([&] { return blocking->Lists().Groups().empty(); }, WaitMs));
  blocking->close();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        Poll(*Window);
        return !Window->Model().ChildrenOf(node).empty();
      },
      WaitMs))
      << "the next polls add the current rows";
}
