// The main window's commands on selected processes and connections against a fake
// service (real HTTP on 127.0.0.1): what goes on the wire, the questions before ending a
// process, the limits dialog's start values, processes that end or whose pid passes to
// another program while a dialog is open, the properties windows, the double-click and
// the toolbar's Limits button.
#include "MainWindowFixture.h"

#include "GUI.ObjectProperties.h"
#include "GUI.RadioGroup.h"
#include "GUI.SetObjectLimit.h"

#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>

#include <deque>

namespace {

// Row is taken by value, so the caller's row stays as it was; Extra's entries are inserted after
// Row's own, in their given order.
TRow With(TRow Row, const TRow& Extra) {
  Row.insert(Row.end(), Extra.begin(), Extra.end());
  return Row;
}

// A row with the controls the rules and the limits dialog read.
TRow ControlledRow(int64_t Pid, const std::string& Name, const TRow& Extra = {}) {
  // With an empty Extra this is just ProcessRow, so rows built either way hold the same base
  // entries.
  return With(ProcessRow(Pid, Name), Extra);
}

// One request as it went over the wire.
struct TSent {
  // The raw request text as the fake service's peer recorded it; nothing is parsed until a field
  // is read.
  std::string Body;
  // Each read builds and loads a fresh reader over Body, so a TSent holds only text and can be
  // copied freely, at the cost of one parse per field read.
  std::string ReadString(const char* Name) const {
    TCommandReader reader(Body);
    reader.Load();
    return reader.ReadString(Name);
  }
  bool ReadBool(const char* Name) const {
    TCommandReader reader(Body);
    reader.Load();
    return reader.ReadBool(Name);
  }
};

// The requests of one command, in the order they arrived.
std::vector<TSent> Sent(const TFakeService& Service, TXMLCommand Command) {
  // Keeps only the requests whose command matches, in arrival order, so the table polls
  // interleaved with commands never show up here.
  std::vector<TSent> sent;
  for (const auto& request : Service.Peer.Requests())
    if (request.Command == Command) sent.push_back({request.Body});
  return sent;
}

// Pids stay strings, so a pid above 2^31 such as 3000000001 is compared as its text with no
// integer conversion in between.
std::vector<std::string> SentPids(const TFakeService& Service, TXMLCommand Command) {
  std::vector<std::string> pids;
  for (const TSent& request : Sent(Service, Command))
    pids.push_back(request.ReadString(NodePid));
  return pids;
}

// Answers each confirmation from a list (missing answers are OK) and keeps the texts;
// Before runs first, while the question is open.
class TScriptedQuestions {
public:
  // The handler captures this, so the object must stay at one address while it is installed; the
  // pid test builds it in place inside a std::optional for that reason, and the destructor removes
  // the handler.
  explicit TScriptedQuestions(std::deque<bool> Answers, std::function<void()> Before = {})
      : FAnswers(std::move(Answers)), FBefore(std::move(Before)) {
    TDialogMessage::SetHandler([this](TMessageKind Kind, const QString&, const QString& Text) {
      // Every message text is kept, not only confirmations, so a test can check that no other
      // message appeared.
      Texts.append(Text);
      // Messages that are not confirmations get true without using an answer or running Before.
      if (Kind != TMessageKind::mkConfirm) return true;
      // std::exchange moves Before out and leaves an empty function behind, so Before runs at the
      // first confirmation only, even if it causes further messages.
      if (FBefore) std::exchange(FBefore, {})();
      // Once the list is used up every further confirmation is answered yes.
      if (FAnswers.empty()) return true;
      const bool answer = FAnswers.front();
      FAnswers.pop_front();
      return answer;
    });
  }
  // Resetting to an empty handler keeps later messages from reaching this destroyed object.
  ~TScriptedQuestions() { TDialogMessage::SetHandler({}); }
  QStringList Texts;

private:
  std::deque<bool> FAnswers;
  std::function<void()> FBefore;
};

class ObjectCommandsTest : public TMainWindowFixture {
protected:
  // Selects the processes named, in the order given (not the tree's).
  static void SelectProcesses(TfmQuorvane& Window, const std::vector<QString>& Exes) {
    // Only the first device is searched, so each name given must be unique among its processes.
    const TNodeId device = Window.Model().Devices().front();
    // Clearing first means rows chosen by an earlier call do not stay selected.
    Window.View().selectionModel()->clearSelection();
    for (const QString& exe : Exes)
      Window.View().selectionModel()->select(ViewIndex(Window, ProcessNode(Window, device, exe)),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Without this the actions keep the enabled and checked states of the previous selection.
    Window.UpdateActions();
  }
  // The pointer is dereferenced without a check, so Id must name an action the window has.
  static QAction& Act(TfmQuorvane& Window, TMainAction Id) { return *Window.Action(Id); }
  // Runs a command and waits until its requests and the polls after them have completed.
  static void RunAndSettle(TfmQuorvane& Window, QAction& Action) {
    Action.trigger();
    Settle(Window);
    Settle(Window);
  }
  // The process rows of three programs, pids above 2^31 among them.
  void ThreePrograms(TFakeService& Service) {
    // Alpha's pid 3000000001 is above 2147483647, the largest signed 32-bit value; beta is pinned
    // and gamma alone carries control type and limit values, which the limits dialog test expects
    // to see as the dialog's start values.
    Service.SetProcesses({ControlledRow(3000000001, "alpha", {{NodePriority, "1"}}),
                          ControlledRow(12, "beta", {{NodePriority, "2"}, {NodePinned, "1"}}),
                          ControlledRow(13, "gamma",
                                        {{NodeCtrlType, "1"},
                                         {NodeRecvLimit, "300"},
                                         {NodeSendLimit, "40"},
                                         {NodeRecvDelay, "20"},
                                         {NodeSendDelay, "30"}})});
  }
};

} // namespace

// The rows were given to the service as alpha, beta, gamma, and treeOrder is that order of pids,
// not a sorted one (3000000001 comes before 12).
TEST_F(ObjectCommandsTest, EachCommandSendsItsElementsForEverySelectedProcessThenOnePoll) {
  TFakeService service;
  ThreePrograms(service);
  auto window = ReadyWindow(service);
  Poll(*window);
  // Selected bottom-up: the commands still go in tree order.
  SelectProcesses(*window, {u"gamma"_qs, u"alpha"_qs, u"beta"_qs});
  const std::vector<std::string> treeOrder = {"3000000001", "12", "13"};

  // Counting the polls made so far means only the poll that follows the three priority requests is
  // measured.
  const size_t pollsBefore = service.Count(XmlGetProcessTable);
  Act(*window, TMainAction::ProcessPriorityHigh).setChecked(true);
  RunAndSettle(*window, Act(*window, TMainAction::ProcessPriorityHigh));
  EXPECT_EQ(SentPids(service, XmlSetProcessPriority), treeOrder);
  for (const TSent& request : Sent(service, XmlSetProcessPriority))
    EXPECT_EQ(request.ReadString(NodePriority), "1");
  EXPECT_EQ(service.Count(XmlGetProcessTable), pollsBefore + 1) << "three commands, one poll";

  // The last process (gamma) is not pinned: the item shows unchecked, and choosing it pins all.
  window->UpdateActions();
  // Beta is pinned but gamma is not, and the item's checked state follows gamma, the last in tree
  // order.
  EXPECT_FALSE(Act(*window, TMainAction::ProcessPinned).isChecked());
  RunAndSettle(*window, Act(*window, TMainAction::ProcessPinned));
  // The new table makes gamma alone pinned and skipped, so after the poll the Pinned item shows
  // checked and choosing it unpins all three, while Skipped likewise sends false to each.
  service.SetProcesses({ControlledRow(3000000001, "alpha"), ControlledRow(12, "beta"),
                        ControlledRow(13, "gamma", {{NodePinned, "1"}, {NodeSkipped, "1"}})});
  Poll(*window);
  window->UpdateActions();
  EXPECT_TRUE(Act(*window, TMainAction::ProcessPinned).isChecked());
  RunAndSettle(*window, Act(*window, TMainAction::ProcessPinned));
  RunAndSettle(*window, Act(*window, TMainAction::ProcessSkipped));
  const std::vector<TSent> pins = Sent(service, XmlSetProcessPinned);
  // Six requests: three pins from the first trigger, then three unpins from the second.
  ASSERT_EQ(pins.size(), 6u);
  for (size_t i = 0; i < pins.size(); ++i) {
    // i % 3 walks the tree order twice; the first three entries are the pins.
    EXPECT_EQ(pins[i].ReadString(NodePid), treeOrder[i % 3]);
    EXPECT_EQ(pins[i].ReadBool(NodePinned), i < 3) << "pin all, then unpin all";
  }
  EXPECT_EQ(SentPids(service, XmlSetProcessSkipped), treeOrder);
  for (const TSent& request : Sent(service, XmlSetProcessSkipped))
    EXPECT_FALSE(request.ReadBool(NodeSkipped));

  // The callback runs once the limits dialog is open; it sets only the delayed type and both
  // delays before accepting.
  WhenModal([](QWidget& Modal) {
    auto& dialog = dynamic_cast<TfmSetObjectLimit&>(Modal);
    dialog.SetCtrlType(ctDelayed);
    dialog.SetRecvDelay(120);
    dialog.SetSendDelay(250);
    dialog.accept();
  });
  RunAndSettle(*window, Act(*window, TMainAction::ProcessLimits));
  Settle(*window);
  EXPECT_EQ(SentPids(service, XmlSetProcessLimit), treeOrder);
  for (const TSent& request : Sent(service, XmlSetProcessLimit)) {
    EXPECT_EQ(request.ReadString(NodeCtrlType), std::to_string(int(ctDelayed)));
    EXPECT_EQ(request.ReadString(NodeRecvDelay), "120");
    EXPECT_EQ(request.ReadString(NodeSendDelay), "250");
  }

  // None of the three is marked critical, so one confirmation is expected and one yes suffices.
  const TScriptedQuestions questions({true});
  RunAndSettle(*window, Act(*window, TMainAction::ProcessEndProcess));
  Settle(*window);
  EXPECT_EQ(SentPids(service, XmlEndProcess), treeOrder);
}

TEST_F(ObjectCommandsTest, CommandsReachAProcessFarDownALargeTable) {
  TFakeService service;
  // More processes than a server with many cores has kernel threads; the newest last.
  std::vector<TRow> rows;
  // Pids run 1 to 3000 in table order, so program-3000 is the last row.
  for (int pid = 1; pid <= 3000; ++pid)
    rows.push_back(ProcessRow(pid, "program-" + std::to_string(pid)));
  service.SetProcesses(std::move(rows));
  auto window = ReadyWindow(service);
  const TNodeId device = window->Model().Devices().front();
  // Waits until the device reports its table merged rather than relying on a single poll, then
  // checks that all 3000 rows became children.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->TableMerged(device); }, WaitMs));
  ASSERT_EQ(window->Model().ChildrenOf(device).size(), 3000u);
  SelectProcesses(*window, {u"program-3000"_qs});

  WhenModal([](QWidget& Modal) {
    auto& dialog = dynamic_cast<TfmSetObjectLimit&>(Modal);
    // Only the control type is changed; the command still has to reach pid 3000 at the end of the
    // table.
    dialog.SetCtrlType(ctBlocked);
    dialog.accept();
  });
  RunAndSettle(*window, Act(*window, TMainAction::ProcessLimits));
  Settle(*window);
  EXPECT_EQ(SentPids(service, XmlSetProcessLimit), std::vector<std::string>{"3000"});
  const TScriptedQuestions questions({true});
  RunAndSettle(*window, Act(*window, TMainAction::ProcessEndProcess));
  Settle(*window);
  EXPECT_EQ(SentPids(service, XmlEndProcess), std::vector<std::string>{"3000"});
}

TEST_F(ObjectCommandsTest, EndProcessAsksAboutCriticalProcessesFirstAndCancelSendsNothing) {
  TFakeService service;
  // The name a%sb checks that a percent sequence in a process name appears literally in the
  // question text.
  service.SetProcesses(
      {ControlledRow(11, "plain"), ControlledRow(12, "a%sb"), ControlledRow(13, "init", {{NodeCritical, "1"}})});
  auto window = ReadyWindow(service);
  Poll(*window);
  SelectProcesses(*window, {u"plain"_qs, u"a%sb"_qs, u"init"_qs});
  const QString critical = u"init is a system process. Ending this process may cause problems and is not "
                           u"recommended. Continue?"_qs;
  struct TCase {
    std::deque<bool> Answers;
    QStringList Questions;
    size_t Ended;
  };
  // Declining the critical question stops at once; accepting it and declining the general question
  // also sends nothing; only two yes answers end all three. The general question lists the names
  // alphabetically, not in tree or selection order.
  const TCase cases[] = {
      {{false}, {critical}, 0},
      {{true, false}, {critical, u"End a%sb, init, plain?"_qs}, 0},
      {{true, true}, {critical, u"End a%sb, init, plain?"_qs}, 3},
  };
  for (const TCase& test : cases) {
    // Taken per case because each earlier case's polls stay counted in the service.
    const size_t tablesBefore = service.Count(XmlGetProcessTable);
    // Declared inside the loop so each case installs a new handler and the destructor removes it
    // before the next case.
    TScriptedQuestions questions(test.Answers);
    RunAndSettle(*window, Act(*window, TMainAction::ProcessEndProcess));
    Settle(*window);
    EXPECT_EQ(questions.Texts, test.Questions);
    EXPECT_EQ(service.Count(XmlEndProcess), test.Ended);
    // A cancelled end must not even trigger a table poll.
    if (test.Ended == 0) {
      EXPECT_EQ(service.Count(XmlGetProcessTable), tablesBefore) << "nothing at all is sent";
    }
  }
}

TEST_F(ObjectCommandsTest, ProcessesThatEndOrLoseTheirPidDuringADialogGetNoCommand) {
  // Each pass uses a new service and window, so the requests of the first pass are not counted in
  // the second.
  for (const bool limits : {false, true}) {
    SCOPED_TRACE(limits ? "limits dialog" : "end question");
    TFakeService service;
    ThreePrograms(service);
    auto window = ReadyWindow(service);
    Poll(*window);
    SelectProcesses(*window, {u"alpha"_qs, u"beta"_qs, u"gamma"_qs});
    // While the dialog is open: beta ends, gamma ends and its pid goes to a new program,
    // and a poll merges that, deleting their nodes.
    auto changeTable = [&] {
      service.SetProcesses({ControlledRow(3000000001, "alpha"), ControlledRow(13, "intruder")});
      Poll(*window);
      ASSERT_EQ(window->Model().ChildrenOf(window->Model().Devices().front()).size(), 2u);
    };
    // Left empty in the limits pass, so the question handler is installed only when the end
    // command runs.
    std::optional<TScriptedQuestions> questions;
    if (limits) {
      WhenModal([&](QWidget& Modal) {
        changeTable();
        dynamic_cast<QDialog&>(Modal).accept();
      });
      RunAndSettle(*window, Act(*window, TMainAction::ProcessLimits));
    } else {
      // changeTable goes in as Before, so the table changes while the first confirmation is still
      // open, after the selection was taken.
      questions.emplace(std::deque<bool>{true}, changeTable);
      RunAndSettle(*window, Act(*window, TMainAction::ProcessEndProcess));
    }
    Settle(*window);
    // Only alpha survives; neither beta nor pid 13 receives the command, although intruder now has
    // that pid.
    EXPECT_EQ(SentPids(service, limits ? XmlSetProcessLimit : XmlEndProcess), std::vector<std::string>{"3000000001"});
  }
}

TEST_F(ObjectCommandsTest, LimitsDialogStartsWithTheLastProcessAndSendsItsValuesToAll) {
  TFakeService service;
  ThreePrograms(service);
  auto window = ReadyWindow(service);
  Poll(*window);
  // Selected as gamma then alpha, but gamma is still last in tree order, so its values fill the
  // dialog.
  SelectProcesses(*window, {u"gamma"_qs, u"alpha"_qs});
  // Filled inside the dialog callback, while the dialog is open, before accept.
  std::vector<int> shown;
  WhenModal([&](QWidget& Modal) {
    auto& dialog = dynamic_cast<TfmSetObjectLimit&>(Modal);
    shown = {int(dialog.GetCtrlType()), dialog.GetRecvLimit(), dialog.GetSendLimit(), dialog.GetRecvDelay(),
             dialog.GetSendDelay()};
    dialog.accept();
  });
  RunAndSettle(*window, Act(*window, TMainAction::ProcessLimits));
  Settle(*window);
  EXPECT_EQ(shown, (std::vector<int>{ctLimited, 300, 40, 20, 30})) << "gamma is last in tree order";
  const std::vector<TSent> sent = Sent(service, XmlSetProcessLimit);
  // Alpha has no limit values in its row, yet accepting the unchanged dialog sends gamma's values
  // to both processes.
  ASSERT_EQ(sent.size(), 2u);
  for (const TSent& request : sent) {
    EXPECT_EQ(request.ReadString(NodeCtrlType), "1");
    EXPECT_EQ(request.ReadString(NodeRecvLimit), "300");
    EXPECT_EQ(request.ReadString(NodeSendLimit), "40");
    EXPECT_EQ(request.ReadString(NodeRecvDelay), "20");
    EXPECT_EQ(request.ReadString(NodeSendDelay), "30");
  }
}

namespace {

// The rows of a properties window: group headers alone, values as "name: value".
QStringList PropertyRows(const TfmObjectProperties& Window) {
  // Flattens the two-level tree in display order: each top-level item's text, then its children as
  // column 0, ": ", column 1.
  QStringList rows;
  const QTreeWidget& list = *Window.lvProperties();
  for (int group = 0; group < list.topLevelItemCount(); ++group) {
    const QTreeWidgetItem* item = list.topLevelItem(group);
    rows.append(item->text(0));
    for (int row = 0; row < item->childCount(); ++row)
      rows.append(item->child(row)->text(0) + u": "_qs + item->child(row)->text(1));
  }
  return rows;
}

} // namespace

TEST_F(ObjectCommandsTest, PropertiesWindowsShowCopiesOfTheSelection) {
  TFakeService service;
  // Busy alone has a nonzero downloaded size (2048), so only it gets a Downloaded row.
  service.SetProcesses({ProcessRow(11, "quiet"), ProcessRow(12, "busy", 2048, true)});
  // The XX location and the missing outbound flag on the second connection select the rows left
  // out and the Inbound direction below.
  service.SetConnections(12, {With(ConnectionRow(7, "far.example: https"), {{NodeLocation, "XX"}, {NodeOutbound, "1"}}),
                              With(ConnectionRow(8, "near.example: 53"), {{NodeLocation, "DE"}})});
  auto window = ReadyWindow(service);
  Poll(*window);
  SelectProcesses(*window, {u"quiet"_qs, u"busy"_qs});
  Act(*window, TMainAction::ObjectProperties).trigger();
  // The first trigger creates one properties window as a child of the main window, found here by
  // type.
  auto* processes = window->findChild<TfmObjectProperties*>();
  ASSERT_NE(processes, nullptr);
  const QStringList processRows = PropertyRows(*processes);
  EXPECT_EQ(processRows, (QStringList{u"quiet"_qs, u"Process ID: 11"_qs, u"Location: /usr/bin/quiet"_qs, u"busy"_qs,
                                      u"Process ID: 12"_qs, u"Location: /usr/bin/busy"_qs,
                                      u"Downloaded: "_qs + UISettings.FormatSize(2048, 0)}))
      << "no Downloaded row for zero bytes, no Uploaded row for none";

  const TNodeId busy = ProcessNode(*window, window->Model().Devices().front(), u"busy"_qs);
  // Busy's connections are loaded on request, and Settle waits for them before the count is
  // checked.
  window->RequestConnections(busy);
  Settle(*window);
  ASSERT_EQ(window->Model().ChildrenOf(busy).size(), 2u);
  window->View().selectionModel()->clearSelection();
  for (const TNodeId connection : window->Model().ChildrenOf(busy))
    window->View().selectionModel()->select(ViewIndex(*window, connection),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
  window->UpdateActions();
  ASSERT_TRUE(Act(*window, TMainAction::ObjectProperties).isEnabled());
  Act(*window, TMainAction::ObjectProperties).trigger();
  const QList<TfmObjectProperties*> windows = window->findChildren<TfmObjectProperties*>();
  ASSERT_EQ(windows.size(), 2);
  // The order findChildren returns is not relied upon; the connections window is whichever entry
  // is not the process window.
  const TfmObjectProperties* connections = windows[0] == processes ? windows[1] : windows[0];
  EXPECT_EQ(PropertyRows(*connections),
            (QStringList{u"far.example: https"_qs, u"Remote Peer: far.example: https"_qs, u"Direction: Outbound"_qs,
                         u"near.example: 53"_qs, u"Remote Peer: near.example: 53"_qs, u"Direction: Inbound"_qs,
                         u"Location: DE"_qs}))
      << "no Location row for XX";

  // The processes go; the windows keep their texts.
  service.SetProcesses({});
  // After this poll the process nodes are gone, yet the window still shows the rows it read when
  // it opened.
  Poll(*window);
  ASSERT_TRUE(window->Model().ChildrenOf(window->Model().Devices().front()).empty());
  EXPECT_EQ(PropertyRows(*processes), processRows);
}

TEST_F(ObjectCommandsTest, DoubleClickOnAProcessOpensLimitsAndTheToolbarButtonFollowsTheFocus) {
  TFakeService service;
  ThreePrograms(service);
  auto window = ReadyWindow(service);
  Poll(*window);
  // The window must be shown and exposed so visualRect gives real coordinates and the double-click
  // reaches the viewport.
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  const TNodeId device = window->Model().Devices().front();
  const TNodeId beta = ProcessNode(*window, device, u"beta"_qs);

  // The Limits button's default action follows the current index: the device's limits for a device
  // row, process limits for a process row.
  window->View().setCurrentIndex(ViewIndex(*window, device));
  EXPECT_EQ(window->tbLimits().defaultAction()->objectName(), u"acDeviceLimits"_qs);
  window->View().setCurrentIndex(ViewIndex(*window, beta));
  EXPECT_EQ(window->tbLimits().defaultAction(), window->Action(TMainAction::ProcessLimits));

  bool opened = false;
  WhenModal([&](QWidget& Modal) {
    // Records whether the modal is the limits dialog, then cancels it.
    opened = dynamic_cast<TfmSetObjectLimit*>(&Modal) != nullptr;
    dynamic_cast<QDialog&>(Modal).reject();
  });
  const QRect row = window->View().visualRect(ViewIndex(*window, beta));
  QTest::mouseDClick(window->View().viewport(), Qt::LeftButton, {}, row.center());
  // The dialog opens only after the double-click event is processed, hence the wait instead of an
  // immediate check.
  EXPECT_TRUE(QTest::qWaitFor([&] { return opened; }, WaitMs)) << "the limits dialog opens";
  Settle(*window);
  // Rejecting the dialog must not send any limit request.
  EXPECT_EQ(service.Count(XmlSetProcessLimit), 0u) << "Cancel sends nothing";
}
