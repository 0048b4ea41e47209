// The main window's commands on services against fake services (real HTTP on
// 127.0.0.1): connecting, removing, renaming, the settings and their password, the
// computer-wide control, reconnecting a device that holds rows, a snapshot and a
// blocking window, and the blocking and usage windows.
#include "MainWindowFixture.h"

#include "GUI.ApplicationBlocking.h"
#include "GUI.Connect.h"
#include "GUI.DeviceSettings.h"
#include "GUI.HostNameBox.h"
#include "GUI.RadioGroup.h"
#include "GUI.SetObjectLimit.h"

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QRadioButton>

namespace {

// Builds an HTTP Basic Authorization value for the user admin: the text "admin:" plus Password,
// base64-encoded after "Basic ". LastLogin results are compared against it, so BasicLogin("pw0")
// is exactly what a request made with the password pw0 carries.
std::string BasicLogin(const char* Password) {
  return "Basic " + (QByteArray("admin:") + Password).toBase64().toStdString();
}

// The requests of one command, read back.
std::vector<std::unique_ptr<TCommandReader>> Sent(const TFakeService& Service, TXMLCommand Command) {
  std::vector<std::unique_ptr<TCommandReader>> sent;
  for (const auto& request : Service.Peer.Requests())
    if (request.Command == Command) {
      // Matching requests are kept in the order the fake service recorded them, so sent[0] is the
      // first one of that command.
      sent.push_back(std::make_unique<TCommandReader>(request.Body));
      // Each reader is loaded before it is returned, so callers can read fields from it straight
      // away.
      sent.back()->Load();
    }
  return sent;
}

// The login of the last request of a command.
std::string LastLogin(const TFakeService& Service, TXMLCommand Command) {
  std::string login;
  for (const auto& request : Service.Peer.Requests())
    if (request.Command == Command) login = request.Authorization;
  return login;
}

// Answers the input box while it lives and keeps what it asked.
class TInputAnswer {
public:
  // Every input query made while this object lives records its caption and prompt and gets Answer
  // back. std::nullopt is the answer the tests use for a cancelled box.
  explicit TInputAnswer(std::optional<QString> Answer) {
    SetInputQueryHandler([this, Answer](const QString& Caption, const QString& Prompt) {
      Captions.append(Caption);
      Prompts.append(Prompt);
      return Answer;
    });
  }
  // The handler captures this, so it is cleared here; otherwise a later query would write into a
  // destroyed object.
  ~TInputAnswer() { SetInputQueryHandler({}); }
  QStringList Captions;
  QStringList Prompts;
};

// The shared fixture for the main window's commands, plus helpers that select rows, fetch actions
// and devices by position, and list the open blocking windows.
class DeviceCommandsTest : public TMainWindowFixture {
protected:
  // A window with the services remembered, all ready.
  std::unique_ptr<TfmQuorvane> ReadyWindow(const std::vector<TFakeService*>& Services) {
    std::vector<QString> hosts;
    for (const TFakeService* service : Services)
      hosts.push_back(service->Host());
    // The hosts are stored before the window is made, so the new window starts with one device per
    // service.
    Remember(hosts);
    auto window = MakeWindow();
    // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
    // returning void. The wait ends once every service's device reports dsReady.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->GetDevicesByState(dsReady).size() == Services.size(); }, WaitMs));
    Settle(*window);
    return window;
  }
  static void Select(TfmQuorvane& Window, const std::vector<TNodeId>& Nodes) {
    // The old selection is cleared first, so only Nodes end up selected, each as a whole row.
    Window.View().selectionModel()->clearSelection();
    for (const TNodeId node : Nodes)
      Window.View().selectionModel()->select(ViewIndex(Window, node),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Actions are enabled from the selection, so they are refreshed before any test reads
    // isEnabled.
    Window.UpdateActions();
  }
  static QAction& Act(TfmQuorvane& Window, TMainAction Id) { return *Window.Action(Id); }
  static TNodeDevice& DeviceAt(TfmQuorvane& Window, size_t Index) {
    // Index is a position in Model().Devices(); at() throws std::out_of_range past the end.
    return Window.Model().DeviceOf(Window.Model().Devices().at(Index));
  }
  static std::vector<TfmApplicationBlocking*> BlockingWindows(TfmQuorvane& Window) {
    // Only direct children of the main window are counted, and each blocking window opened stays
    // one of them until it is closed.
    const QList<TfmApplicationBlocking*> windows =
        Window.findChildren<TfmApplicationBlocking*>(Qt::FindDirectChildrenOnly);
    return {windows.begin(), windows.end()};
  }
};

} // namespace

TEST_F(DeviceCommandsTest, ConnectAddsATypedHostOnceUpdatesItAfterwardsAndRefusesABadHost) {
  TFakeService service;
  auto window = MakeWindow();
  ASSERT_TRUE(window->Model().Devices().empty());
  EXPECT_TRUE(Act(*window, TMainAction::Connect).isEnabled());

  // Registers the answer first, because trigger runs the dialog modally and returns only after the
  // dialog closes.
  const auto connectTo = [&](const QString& Host, const QString& Password) {
    WhenModal([Host, Password](QWidget& Modal) {
      auto& dialog = dynamic_cast<TfmConnect&>(Modal);
      dialog.SetHostName(Host);
      dialog.SetPassword(Password);
      dialog.accept();
      // A refused host keeps the dialog open: the test cancels it then.
      if (dialog.isVisible()) dialog.reject();
    });
    Act(*window, TMainAction::Connect).trigger();
  };
  // The same service again, twice: the listed device takes the new password and keeps
  // the name the operator gave it.
  const QString host = service.Host();
  // The same host three times: once with no password, then with "first", then with "second".
  // Before the second round the device is given the nick "Office", so its name reads "box" only in
  // the first round.
  const std::vector<std::pair<QString, QString>> typed = {{host, QString()}, {host, u"first"_qs}, {host, u"second"_qs}};
  for (size_t i = 0; i < typed.size(); ++i) {
    SCOPED_TRACE(typed[i].first.toStdString());
    if (i == 1) DeviceAt(*window, 0).SetNick(u"Office"_qs);
    connectTo(typed[i].first, typed[i].second);
    ASSERT_EQ(window->Model().Devices().size(), 1u) << "one device per service";
    TNodeDevice& device = DeviceAt(*window, 0);
    // Checked right after trigger: the device is dsConnecting until the service answers.
    EXPECT_EQ(device.State(), dsConnecting);
    ASSERT_TRUE(QTest::qWaitFor([&] { return device.State() == dsReady; }, WaitMs));
    EXPECT_EQ(device.Host(), typed[i].first);
    EXPECT_EQ(device.Password(), typed[i].second);
    EXPECT_EQ(device.ToString(), i == 0 ? u"box"_qs : u"Office"_qs);
  }

  // Records the messages shown while it lives; a bad host gives exactly one message and adds no
  // device.
  TRecordedMessages messages;
  connectTo(u"no such host!"_qs, QString());
  EXPECT_EQ(window->Model().Devices().size(), 1u);
  EXPECT_EQ(messages.Shown().size(), 1);
}

TEST_F(DeviceCommandsTest, RemoveAsksOnceAndEndsTheWorkersAndTheStoreForgetsThem) {
  TFakeService first;
  TFakeService second;
  TFakeService third;
  auto window = ReadyWindow({&first, &second, &third});
  const std::vector<TNodeId> devices = window->Model().Devices();
  Select(*window, {devices[0], devices[1]});
  ASSERT_TRUE(Act(*window, TMainAction::DeviceRemove).isEnabled());
  // held keeps handles to the selected devices (devices[0] and devices[1]) so the test can see
  // whether the devices outlive their removal.
  TObjectSelection<TDeviceSelected> held;
  window->SelectDevices(held);

  {
    // Answering false declines the confirmation, so nothing may be removed and both handles still
    // resolve.
    TRecordedMessages cancel(false);
    Act(*window, TMainAction::DeviceRemove).trigger();
    ASSERT_EQ(cancel.Shown().size(), 1);
    EXPECT_EQ(cancel.Shown()[0].Kind, TMessageKind::mkConfirm);
    EXPECT_TRUE(cancel.Texts()[0].contains(u"clicking the 'Connect to' button"_qs)) << cancel.Texts()[0].toStdString();
  }
  EXPECT_EQ(window->Model().Devices(), devices);
  EXPECT_TRUE(held[0].Device() && held[1].Device());

  {
    // Answering true confirms, and only the unselected third device remains.
    TRecordedMessages ok(true);
    Act(*window, TMainAction::DeviceRemove).trigger();
    EXPECT_EQ(ok.Shown().size(), 1);
  }
  EXPECT_EQ(window->Model().Devices(), std::vector<TNodeId>{devices[2]});
  // The model held the only strong handles: the devices, and with them their workers, are gone.
  EXPECT_FALSE(held[0].Device());
  EXPECT_FALSE(held[1].Device());

  // The settings are saved and read back from the file to show the removed devices are no longer
  // stored.
  window->SaveSettings();
  TConsoleSettings saved;
  LoadConsoleSettingsFile(saved, SettingsPath);
  ASSERT_EQ(saved.Devices.size(), 1u);
  EXPECT_EQ(saved.Devices[0].Host, third.Host());
  QFile file(SettingsPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  EXPECT_FALSE(text.contains("Pass1")) << text.toStdString();
  EXPECT_FALSE(text.contains("Pass2")) << text.toStdString();
}

TEST_F(DeviceCommandsTest, RenameSetsOrClearsTheNameOfEverySelectedDeviceAndItIsSaved) {
  TFakeService first;
  TFakeService second;
  second.NodeName = "other";
  auto window = ReadyWindow({&first, &second});
  Select(*window, window->Model().Devices());
  {
    // Cancelling leaves the nicks untouched; the caption joins the selected devices' names as
    // "box, other".
    TInputAnswer cancelled(std::nullopt);
    Act(*window, TMainAction::DeviceRename).trigger();
    ASSERT_EQ(cancelled.Captions.size(), 1);
    EXPECT_EQ(cancelled.Captions[0], u"Rename box, other"_qs);
    EXPECT_EQ(cancelled.Prompts[0], u"Rename to"_qs);
  }
  EXPECT_EQ(DeviceAt(*window, 0).Nick(), QString());

  // A name with placeholders is shown as typed.
  const struct {
    QString Entered;
    QString Shown;
  } cases[] = {{u"Office %s %1"_qs, u"Office %s %1"_qs}, {QString(), u"other"_qs}};
  for (const auto& test : cases) {
    TInputAnswer answer(test.Entered);
    Act(*window, TMainAction::DeviceRename).trigger();
    // Both selected devices get the same nick.
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(DeviceAt(*window, i).Nick(), test.Entered);
    EXPECT_EQ(window->Model().CellText(window->Model().Devices()[1], tcName), test.Shown);
    window->SaveSettings();
    TConsoleSettings saved;
    LoadConsoleSettingsFile(saved, SettingsPath);
    ASSERT_EQ(saved.Devices.size(), 2u);
    EXPECT_EQ(saved.Devices[1].Nick, test.Entered);
  }
}

TEST_F(DeviceCommandsTest, SettingsStartFromTheLastDeviceAndTheNewPasswordIsUsedOnceTaken) {
  TFakeService first;
  TFakeService second;
  second.NodeName = "other";
  auto window = ReadyWindow({&first, &second});
  // Device 0 starts months on day 3. The dialog still shows index 4, the second device's day 5,
  // because the dialog takes its values from the last selected device.
  DeviceAt(*window, 0).Settings().SetMonthStarts(3);
  Select(*window, window->Model().Devices());
  ASSERT_TRUE(Act(*window, TMainAction::DeviceSettings).isEnabled());
  QString caption;
  int shownDay = -1;
  QString shownPassword;
  WhenModal([&](QWidget& Modal) {
    auto& dialog = dynamic_cast<TfmDeviceSettings&>(Modal);
    caption = dialog.windowTitle();
    shownDay = dialog.cmbMonthBeginsOn()->currentIndex();
    shownPassword = dialog.lePassword1()->text();
    dialog.lePassword1()->setText(u"new"_qs);
    dialog.lePassword2()->setText(u"new"_qs);
    // Monitoring item 1 means the filter is not used, so each request carries NodeFiltered false.
    dialog.rgMonitoring()->SetItemIndex(1);
    // Combo index 9 is day 10, because the list runs from day 1 at index 0.
    dialog.cmbMonthBeginsOn()->setCurrentIndex(9);
    dialog.accept();
  });
  Act(*window, TMainAction::DeviceSettings).trigger();
  EXPECT_EQ(caption, u"box, other Settings"_qs);
  EXPECT_EQ(shownDay, 4); // the last device's fifth day
  EXPECT_EQ(shownPassword, u"pw1"_qs);
  Settle(*window);

  for (TFakeService* service : {&first, &second}) {
    const auto sent = Sent(*service, XmlSetSettings);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0]->ReadBool(NodeFiltered));
    EXPECT_EQ(sent[0]->ReadInteger(NodeMStarts), 10);
    EXPECT_EQ(sent[0]->ReadString(NodePassword), "new");
  }
  // The request itself still logged in with the old password.
  EXPECT_EQ(LastLogin(first, XmlSetSettings), BasicLogin("pw0"));
  EXPECT_EQ(DeviceAt(*window, 0).Password(), u"new"_qs);
  Poll(*window);
  // The next poll of each service is the first request that logs in with "new".
  EXPECT_EQ(LastLogin(first, XmlGetProcessTable), BasicLogin("new"));
  EXPECT_EQ(LastLogin(second, XmlGetProcessTable), BasicLogin("new"));
  window->SaveSettings();
  TConsoleSettings saved;
  LoadConsoleSettingsFile(saved, SettingsPath);
  EXPECT_EQ(saved.Devices[0].Password, u"new"_qs);
  QFile file(SettingsPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The saved text must not contain "new", although reading the settings back gives "new".
  EXPECT_FALSE(file.readAll().contains("new")) << "the password is stored protected";
}

TEST_F(DeviceCommandsTest, RefusedSettingsLeaveTheOldPasswordInUse) {
  TFakeService service;
  // The fake service refuses the settings command, so the device drops to dsNotConnected.
  service.FailCommand = XmlSetSettings;
  auto window = ReadyWindow({&service});
  Select(*window, window->Model().Devices());
  WhenModal([](QWidget& Modal) {
    auto& dialog = dynamic_cast<TfmDeviceSettings&>(Modal);
    dialog.lePassword1()->setText(u"new"_qs);
    dialog.lePassword2()->setText(u"new"_qs);
    dialog.accept();
  });
  Act(*window, TMainAction::DeviceSettings).trigger();
  TNodeDevice& device = DeviceAt(*window, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return device.State() == dsNotConnected; }, WaitMs));
  EXPECT_EQ(device.Password(), u"pw0"_qs);
  window->ReconnectOffline();
  ASSERT_TRUE(QTest::qWaitFor([&] { return device.State() == dsReady; }, WaitMs));
  // The reconnect logs in with pw0, showing the refused password was never adopted.
  EXPECT_EQ(LastLogin(service, XmlSessionSetup), BasicLogin("pw0"));
}

TEST_F(DeviceCommandsTest, LimitsSetTheDeviceAtOnceAndReachTheService) {
  TFakeService service;
  auto window = ReadyWindow({&service});
  const TNodeId node = window->Model().Devices().front();
  Select(*window, {node});
  ASSERT_TRUE(Act(*window, TMainAction::DeviceLimits).isEnabled());
  // Making the device row current sets the limits toolbar button's default action to the device
  // limits action.
  window->View().setCurrentIndex(ViewIndex(*window, node));
  EXPECT_EQ(window->tbLimits().defaultAction(), &Act(*window, TMainAction::DeviceLimits));
  bool blockOffered = false;
  int shownLimit = 0;
  WhenModal([&](QWidget& Modal) {
    auto& dialog = dynamic_cast<TfmSetObjectLimit&>(Modal);
    blockOffered = dialog.rgCtrlType()->Item(ctBlocked)->isEnabled();
    // The dialog opens showing a receive limit of 1000 for this device.
    shownLimit = dialog.GetRecvLimit();
    dialog.SetCtrlType(ctLimited);
    dialog.SetRecvLimit(300);
    dialog.SetSendLimit(40);
    dialog.accept();
  });
  const size_t pollsBefore = service.Count(XmlGetProcessTable);
  Act(*window, TMainAction::DeviceLimits).trigger();
  EXPECT_TRUE(blockOffered) << "a service on this computer may be blocked";
  EXPECT_EQ(shownLimit, 1000);
  // The tree shows the new control before the service answered.
  const TNodeDevice& device = DeviceAt(*window, 0);
  EXPECT_EQ(device.CtrlType, ctLimited);
  EXPECT_EQ(device.RecvLimit, 300);
  EXPECT_EQ(device.SendLimit, 40);
  // Immediately after the dialog closes, the download cell shows the speed image for a limited
  // device.
  EXPECT_EQ(window->Model().CellImage(node, tcDownload), (TImageRef{ilTreeView, tiSpeed}));
  // Two rounds of Settle let both the limit request and the poll that follows it reach the service
  // before the counts are read.
  Settle(*window);
  Settle(*window);
  const auto sent = Sent(service, XmlSetDeviceLimit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->ReadInteger(NodeRecvLimit), 300);
  EXPECT_EQ(sent[0]->ReadInteger(NodeSendLimit), 40);
  EXPECT_EQ(sent[0]->ReadInteger(NodeCtrlType), ctLimited);
  EXPECT_GT(service.Count(XmlGetProcessTable), pollsBefore) << "a poll follows the command";
}

TEST_F(DeviceCommandsTest, ReconnectReplacesTheWorkerOfADeviceThatHoldsRowsASnapshotAndAWindow) {
  TFakeService service;
  service.SetProcesses({ProcessRow(11, "alpha"), ProcessRow(12, "beta")});
  auto window = ReadyWindow({&service});
  const TNodeId node = window->Model().Devices().front();
  Poll(*window);
  ASSERT_EQ(window->Model().ChildrenOf(node).size(), 2u);
  DeviceAt(*window, 0).SetNick(u"Office"_qs);
  Select(*window, {node});
  // Reconnect is only offered for a device that is not ready.
  EXPECT_FALSE(Act(*window, TMainAction::DeviceReconnect).isEnabled()) << "ready";
  Act(*window, TMainAction::DeviceBlocking).trigger();
  ASSERT_EQ(BlockingWindows(*window).size(), 1u);
  const QPointer<TfmApplicationBlocking> blocking = BlockingWindows(*window).front();
  // The blocking window lists one group, the one for this device.
  ASSERT_TRUE(QTest::qWaitFor([&] { return blocking->Lists().Groups().size() == 1; }, WaitMs));
  TObjectSelection<TDeviceSelected> held;
  window->SelectDevices(held);

  // A failed poll leaves the device not connected with its rows.
  service.FailTables = true;
  window->PollProcessTables();
  ASSERT_TRUE(QTest::qWaitFor([&] { return DeviceAt(*window, 0).State() == dsNotConnected; }, WaitMs));
  // Reset so that the reconnect below can succeed.
  service.FailTables = false;
  ASSERT_EQ(window->Model().ChildrenOf(node).size(), 2u);
  // The state changed without any change to the selection, so the actions are refreshed by hand.
  window->UpdateActions();
  ASSERT_TRUE(Act(*window, TMainAction::DeviceReconnect).isEnabled());

  bool hostLocked = false;
  QString shownHost;
  QString shownPassword;
  QString caption;
  WhenModal([&](QWidget& Modal) {
    auto& dialog = dynamic_cast<TfmConnect&>(Modal);
    hostLocked = !dialog.HostNameEnabled();
    shownHost = dialog.HostName();
    shownPassword = dialog.Password();
    caption = dialog.Caption();
    dialog.accept();
  });
  Act(*window, TMainAction::DeviceReconnect).trigger();
  EXPECT_TRUE(hostLocked);
  EXPECT_EQ(shownHost, service.Host());
  EXPECT_EQ(shownPassword, u"pw0"_qs);
  EXPECT_EQ(caption, u"Reconnect"_qs);
  // The same node, its rows gone, the old worker released everywhere.
  ASSERT_EQ(window->Model().Devices(), std::vector<TNodeId>{node});
  EXPECT_TRUE(window->Model().ChildrenOf(node).empty());
  EXPECT_FALSE(held[0].Device());
  TNodeDevice& device = DeviceAt(*window, 0);
  EXPECT_EQ(device.State(), dsConnecting);
  window->UpdateActions();
  EXPECT_FALSE(Act(*window, TMainAction::DeviceReconnect).isEnabled()) << "connecting";
  ASSERT_TRUE(QTest::qWaitFor([&] { return device.State() == dsReady; }, WaitMs));
  EXPECT_EQ(device.Nick(), QString());
  EXPECT_EQ(device.ToString(), u"box"_qs);
  ASSERT_TRUE(blocking);
  // The blocking window drops the group that belonged to the old device.
  EXPECT_TRUE(QTest::qWaitFor([&] { return blocking->Lists().Groups().empty(); }, WaitMs)) << "the old group goes";
  Poll(*window);
  EXPECT_EQ(window->Model().ChildrenOf(node).size(), 2u) << "the next poll brings the rows again";
  blocking->close();
}

TEST_F(DeviceCommandsTest, BlockingAndUsageOpenAWindowPerUseAndPerDevice) {
  TFakeService first;
  TFakeService second;
  auto window = ReadyWindow({&first, &second});
  Select(*window, window->Model().Devices());
  // Each trigger opens another blocking window. Each window lists one group per selected device,
  // two here.
  for (size_t use = 1; use <= 2; ++use) {
    Act(*window, TMainAction::DeviceBlocking).trigger();
    const std::vector<TfmApplicationBlocking*> windows = BlockingWindows(*window);
    ASSERT_EQ(windows.size(), use);
    EXPECT_TRUE(QTest::qWaitFor([&] { return windows.back()->Lists().Groups().size() == 2; }, WaitMs));
  }
  for (TfmApplicationBlocking* blocking : BlockingWindows(*window))
    blocking->close();

  Act(*window, TMainAction::DeviceUsage).trigger();
  // Usage opens one form per selected device.
  EXPECT_EQ(window->UsageFormCount(), 2u);
}

TEST_F(DeviceCommandsTest, TheActionsSitInTheirMenusAndADoubleClickOnADeviceOpensItsSettings) {
  TFakeService service;
  auto window = ReadyWindow({&service});
  QStringList deviceMenu;
  for (const QAction* entry : window->pmDevice().actions())
    deviceMenu.append(entry->isSeparator() ? u"-"_qs : entry->text());
  EXPECT_EQ(deviceMenu, (QStringList{u"Usage"_qs, u"Limits"_qs, u"Blocking..."_qs, u"Settings..."_qs, u"-"_qs,
                                     u"Reconnect"_qs, u"Rename..."_qs, u"Remove"_qs}));
  QStringList toolbar;
  for (QAction* entry : window->tbMain().actions())
    if (!entry->isSeparator()) toolbar.append(entry->objectName());
  ASSERT_GE(toolbar.size(), 6);
  EXPECT_EQ(toolbar.mid(0, 1), QStringList{u"acConnect"_qs});
  EXPECT_EQ(toolbar.mid(4, 2), (QStringList{u"acDeviceBlocking"_qs, u"acDeviceSettings"_qs}));
  const QMenu* file = window->findChild<QMenu*>(u"miFile"_qs);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->actions().contains(window->Action(TMainAction::Connect)));

  // The window must be shown and exposed so visualRect gives the row's real place for the
  // double-click.
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  const TNodeId device = window->Model().Devices().front();
  bool opened = false;
  WhenModal([&](QWidget& Modal) {
    opened = dynamic_cast<TfmDeviceSettings*>(&Modal) != nullptr;
    // Rejecting the dialog is the same as pressing Cancel, so no settings request may follow.
    dynamic_cast<QDialog&>(Modal).reject();
  });
  const QRect row = window->View().visualRect(ViewIndex(*window, device));
  QTest::mouseDClick(window->View().viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_TRUE(QTest::qWaitFor([&] { return opened; }, WaitMs)) << "the settings dialog opens";
  Settle(*window);
  EXPECT_EQ(service.Count(XmlSetSettings), 0u) << "Cancel sends nothing";
}
