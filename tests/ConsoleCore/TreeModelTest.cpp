// The main tree's model and its sorting, filtering proxy: structure changes as exact row
// changes (watched by Qt's model tester), cell texts and images, the sort table, the find
// filter, and ids that are never reused.
#include "GUI.TreeModel.h"

#include "Common.UITypes.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

namespace {

// A history whose five newest samples are Value: its rate is Value.
TFlowInfo FlowAtRate(uint64_t Value) {
  TFlowInfo flow = TFlowInfo::CreateSmall();
  // Slots 0 to 4 all get Value, so FlowAtRate(1025) yields the 1025 B/s that the download cell
  // formats, and FlowAtRate(0) a rate of zero.
  for (int i = 0; i < 5; ++i)
    flow.SetItem(i, Value);
  return flow;
}

// The fields are filled by position in the tests' brace lists; {"/bin/a", 1, 0, 0, true} sets
// Name, Pid, RecvRate, TotalBytes and Connected and leaves the rest at their defaults, so a field
// inserted mid-struct would shift every such list.
struct TProcessSpec {
  const char* Name = "/usr/bin/app";
  uint32_t Pid = 100;
  uint64_t RecvRate = 0;
  uint64_t TotalBytes = 0;
  bool Connected = false;
  TCtrlType CtrlType = ctRegular;
  TPriority Priority = prNormal;
  bool IsService = false;
};

// The identity gets device number 1, the spec's Pid, IsService, the full path and an empty second
// string. TotalBytes lands only in RecvBytes, so with nothing sent a process's Session equals it.
std::unique_ptr<TNodeProcess> MakeProcess(TNodeDevice& Device, const TProcessSpec& Spec) {
  auto process = std::make_unique<TNodeProcess>(
      &Device, TProcessIdentity{1, Spec.Pid, Spec.IsService, QString::fromUtf8(Spec.Name), QString()});
  process->RecvFlow = FlowAtRate(Spec.RecvRate);
  process->RecvBytes = Spec.TotalBytes;
  process->Connected = Spec.Connected;
  process->CtrlType = Spec.CtrlType;
  process->Priority = Spec.Priority;
  return process;
}

// The result keeps the order of Specs, and the tests index ChildrenOf by that same order, e.g.
// p[2] is the third spec.
std::vector<std::unique_ptr<TNodeProcess>> Processes(TNodeDevice& Device, const std::vector<TProcessSpec>& Specs) {
  std::vector<std::unique_ptr<TNodeProcess>> processes;
  for (const TProcessSpec& spec : Specs)
    processes.push_back(MakeProcess(Device, spec));
  return processes;
}

// Each connection gets Value as its remote text and bytes as SendBytes, which is its whole Session
// total here since nothing is received.
std::vector<std::unique_ptr<TNodeConnection>> Connections(TNodeProcess& Process,
                                                          const std::vector<std::pair<const char*, uint64_t>>& Specs) {
  std::vector<std::unique_ptr<TNodeConnection>> connections;
  // Hashes restart at 1 on every call, so connections within one call differ (1, 2, 3) while
  // separate calls reuse the same hashes.
  uint64_t hash = 1;
  for (const auto& [remote, bytes] : Specs) {
    auto connection = std::make_unique<TNodeConnection>(&Process, hash++);
    connection->Value = QString::fromUtf8(remote);
    connection->SendBytes = bytes;
    connections.push_back(std::move(connection));
  }
  return connections;
}

// Each test gets a fresh model holding one ready device named "host".
class TreeModelTest : public testing::Test {
protected:
  TreeModelTest() {
    Device = TNodeDevice::Create(QStringLiteral("127.0.0.1:1"), QString());
    // The name cell image of the device follows this state: tiPcOn here, and other images once the
    // cell test changes it.
    Device->SetState(dsReady);
    Device->SetNodeName(QStringLiteral("host"));
    DeviceId = Model.AddDevice(Device);
  }

  // The Name texts of Parent's children as the proxy shows them.
  QStringList ShownNames(TNodeId Parent) {
    QStringList names;
    // The parent is mapped into the proxy so the names come back in the proxy's sorted and
    // filtered order, not the model's.
    const QModelIndex parent = Proxy.mapFromSource(Model.IndexOf(Parent));
    for (int row = 0; row < Proxy.rowCount(parent); ++row)
      names.append(Proxy.index(row, tcName, parent).data().toString());
    return names;
  }

  // Model is declared first, so it is built before Proxy and the testers that use it and destroyed
  // after them.
  TTreeModel Model;
  TTreeProxyModel Proxy{Model};
  // Fatal mode ends the test at the first inconsistent model signal, so every row change below is
  // also checked against Qt's rules.
  QAbstractItemModelTester ModelTester{&Model, QAbstractItemModelTester::FailureReportingMode::Fatal};
  QAbstractItemModelTester ProxyTester{&Proxy, QAbstractItemModelTester::FailureReportingMode::Fatal};
  // The device is kept so tests can change its state after AddDevice and see the model's cells
  // follow.
  std::shared_ptr<TNodeDevice> Device;
  TNodeId DeviceId = 0;
};

} // namespace

TEST_F(TreeModelTest, ChangesArriveAsRowChangesAndIdsAreNeverReused) {
  // insert(...).second is false for an id already in the set, which is how each check below
  // catches a reused id.
  std::set<TNodeId> seen = {DeviceId};
  Model.AddProcesses(
      DeviceId,
      Processes(*Device, {{"/bin/a", 1, 0, 0, true}, {"/bin/b", 2}, {"/bin/c", 3}, {"/bin/d", 4, 0, 0, true}}));
  const std::vector<TNodeId> processes = Model.ChildrenOf(DeviceId);
  ASSERT_EQ(processes.size(), 4u);
  Model.AddConnections(processes[0], Connections(Model.ProcessOf(processes[0]), {{"x: 1", 1}, {"y: 2", 2}}));
  for (const TNodeId id : processes)
    EXPECT_TRUE(seen.insert(id).second);
  for (const TNodeId id : Model.ChildrenOf(processes[0]))
    EXPECT_TRUE(seen.insert(id).second);
  // a has connections, while b, unconnected and childless, shows no expander.
  EXPECT_TRUE(Model.hasChildren(Model.IndexOf(processes[0])));
  EXPECT_FALSE(Model.hasChildren(Model.IndexOf(processes[1])));
  EXPECT_EQ(&Model.OwningDeviceOf(Model.ChildrenOf(processes[0])[0]), Device.get());

  // Sorting, filtering and clearing the filter run under both testers, so the proxy's reorder and
  // refilter signals are checked too.
  Proxy.sort(tcName, Qt::DescendingOrder);
  Proxy.SetFindText(QStringLiteral("B"));
  Proxy.SetFindText(QString());

  // The first process is no longer connected: its connections go, and its expander.
  Model.ProcessOf(processes[0]).Connected = false;
  // Rows 0 to 3 cover all four processes; on this change the model drops the connections of the
  // one that is no longer connected.
  Model.ChildrenChanged(DeviceId, 0, 3);
  EXPECT_TRUE(Model.ChildrenOf(processes[0]).empty());
  EXPECT_FALSE(Model.hasChildren(Model.IndexOf(processes[0])));

  // A collapsed process lets its connections go.
  Model.AddConnections(processes[3], Connections(Model.ProcessOf(processes[3]), {{"z: 1", 1}}));
  // d is still connected, so after its children go it keeps its expander.
  Model.RemoveAllChildren(processes[3]);
  EXPECT_TRUE(Model.ChildrenOf(processes[3]).empty());
  EXPECT_TRUE(Model.hasChildren(Model.IndexOf(processes[3])));

  // Rows 0, 2 and 3 are a, c and d, so one call leaves b alone at row 0.
  const std::vector<size_t> rows = {0, 2, 3};
  Model.RemoveChildren(DeviceId, rows);
  EXPECT_EQ(Model.ChildrenOf(DeviceId), std::vector<TNodeId>{processes[1]});
  EXPECT_FALSE(Model.Contains(processes[0]));

  // e must get an id that was never handed out, even though a, c and d's ids are now free.
  Model.AddProcesses(DeviceId, Processes(*Device, {{"/bin/e", 5}}));
  for (const TNodeId id : Model.ChildrenOf(DeviceId))
    if (id != processes[1]) {
      EXPECT_TRUE(seen.insert(id).second) << "id " << id << " was given before";
    }
  // Removing the device removes its whole subtree, including b.
  Model.RemoveNode(DeviceId);
  EXPECT_EQ(Model.rowCount(), 0);
  EXPECT_FALSE(Model.Contains(processes[1]));
  // A device with the same address as the removed one still gets a fresh id.
  auto other = TNodeDevice::Create(QStringLiteral("127.0.0.1:1"), QString());
  EXPECT_TRUE(seen.insert(Model.AddDevice(other)).second);
}

TEST_F(TreeModelTest, CellsShowRatesSizesPrioritiesAndControlImages) {
  Model.AddProcesses(DeviceId, Processes(*Device, {{"/usr/bin/slow", 1, 1024},
                                                   {"/usr/bin/fast", 2, 1025, 1},
                                                   {"/usr/bin/blocked", 3, 0, 0, false, ctBlocked, prHigh},
                                                   {"/usr/bin/high", 14, 0, 0, false, ctRegular, prHigh}}));
  const std::vector<TNodeId> p = Model.ChildrenOf(DeviceId);
  // The fourth process becomes limited with a receive limit of 0 and a send limit of 50, giving no
  // image down but the speed image up.
  TNodeProcess& limited = Model.ProcessOf(p[3]);
  limited.CtrlType = ctLimited;
  limited.RecvLimit = 0;
  limited.SendLimit = 50;
  struct TCase {
    const char* Name;
    TNodeId Id;
    int Column;
    QString Text;
    TImageRef Image;
  };
  // A default TImageRef stands for no image.
  const TImageRef none;
  // 1024 B/s stays blank while 1025 shows, and the blocked process shows no priority text although
  // its stored priority is prHigh.
  const std::vector<TCase> cases = {
      {"1024 B/s is blank", p[0], tcDownload, QString(), none},
      {"1025 B/s shows", p[1], tcDownload, UISettings.FormatRate(1025, -1), none},
      {"no bytes: empty Session", p[0], tcSession, QString(), none},
      {"one byte: Session shows", p[1], tcSession, UISettings.FormatSize(1, -1), none},
      {"priority text", p[1], tcPriority, QStringLiteral("Normal"), none},
      {"blocked: no priority text", p[2], tcPriority, QString(), none},
      {"blocked: block image down", p[2], tcDownload, QString(), {ilTreeView, tiBlock}},
      {"blocked: block image up", p[2], tcUpload, QString(), {ilTreeView, tiBlock}},
      {"limit 0: no image", p[3], tcDownload, QString(), none},
      {"limit 50: speed image", p[3], tcUpload, QString(), {ilTreeView, tiSpeed}},
      {"process name", p[3], tcName, QStringLiteral("high"), {ilTreeView, tiConsole}},
      {"device name", DeviceId, tcName, QStringLiteral("host"), {ilTreeView, tiPcOn}},
      {"device: no Session", DeviceId, tcSession, QString(), none},
      {"device: no Priority", DeviceId, tcPriority, QString(), none},
      {"Chart is never text", p[1], tcChart, QString(), none},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Model.CellText(c.Id, c.Column), c.Text);
    EXPECT_EQ(Model.CellImage(c.Id, c.Column), c.Image);
  }
  // Guards the "1025 B/s shows" case from passing on two empty strings.
  EXPECT_FALSE(UISettings.FormatRate(1025, -1).isEmpty());
  Device->SetState(dsConnecting);
  EXPECT_EQ(Model.CellImage(DeviceId, tcName), (TImageRef{ilTreeView, tiHourglass}));
  Device->SetState(dsVersionMismatch);
  EXPECT_EQ(Model.CellImage(DeviceId, tcName), (TImageRef{ilTreeView, tiPcOff}));
  // Through Qt's data(), row 0's name cell gives tiConsole, the plain program image, as the bare
  // image index.
  EXPECT_EQ(Model.index(0, tcName, Model.IndexOf(DeviceId)).data(ImageIndexRole).toInt(), tiConsole);

  // Text styles of process rows, in every cell: pinned underlines, skipped greys.
  Model.ProcessOf(p[0]).Pinned = true;
  Model.ProcessOf(p[1]).Skipped = true;
  Model.ProcessOf(p[2]).Pinned = true;
  Model.ProcessOf(p[2]).Skipped = true;
  // Every column is checked for each row, so the style is the same across the row: row 2 is both
  // pinned and skipped and gets both.
  const QModelIndex parent = Model.IndexOf(DeviceId);
  for (int column = 0; column < TreeColumnCount; ++column) {
    const auto style = [&](int Row) {
      const QModelIndex cell = Model.index(Row, column, parent);
      return std::make_pair(cell.data(UnderlineRole).toBool(), cell.data(SilverRole).toBool());
    };
    EXPECT_EQ(style(0), std::make_pair(true, false));
    EXPECT_EQ(style(1), std::make_pair(false, true));
    EXPECT_EQ(style(2), std::make_pair(true, true));
    EXPECT_EQ(style(3), std::make_pair(false, false));
  }
}

TEST_F(TreeModelTest, ProgramIconsAndFlagsComeFromTheirSources) {
  std::vector<QString> asked;
  // Records every process the model asks about; 7 is returned for names ending in "known", and -1
  // otherwise.
  Model.SetProcessIconSource([&](const TNodeProcess& Process, TNodeId DeviceNode) {
    EXPECT_EQ(DeviceNode, DeviceId);
    asked.push_back(Process.FileName());
    return Process.FileName().endsWith(u"known") ? 7 : -1;
  });
  // Only the code "XX" maps to image 234; -1 leaves the connection without an image.
  Model.SetGeoSource([](const QString& Code) { return Code == u"XX" ? 234 : -1; });
  Model.AddProcesses(DeviceId, Processes(*Device, {{"/bin/system", 4},
                                                   {"/bin/daemon", 9, 0, 0, false, ctRegular, prNormal, true},
                                                   {"/bin/known", 10},
                                                   {"/bin/other", 11}}));
  const std::vector<TNodeId> p = Model.ChildrenOf(DeviceId);
  // Pid 4 and the service both show the gear image without calling the icon source.
  EXPECT_EQ(Model.CellImage(p[0], tcName), (TImageRef{ilTreeView, tiGear}));
  EXPECT_EQ(Model.CellImage(p[1], tcName), (TImageRef{ilTreeView, tiGear}));
  EXPECT_TRUE(asked.empty()) << "the system process and services never ask for an icon";
  EXPECT_EQ(Model.CellImage(p[2], tcName), (TImageRef{ilProcessIcons, 7}));
  // The source's -1 falls back to the console image.
  EXPECT_EQ(Model.CellImage(p[3], tcName), (TImageRef{ilTreeView, tiConsole}));

  auto connections = Connections(Model.ProcessOf(p[2]), {{"a: 1", 0}, {"b: 2", 0}});
  connections[0]->Location = QStringLiteral("XX");
  connections[1]->Location = QStringLiteral("Q1");
  // The process is marked connected before connections are added, the state in which the first
  // test keeps them.
  Model.ProcessOf(p[2]).Connected = true;
  Model.AddConnections(p[2], std::move(connections));
  const std::vector<TNodeId> c = Model.ChildrenOf(p[2]);
  EXPECT_EQ(Model.CellImage(c[0], tcName), (TImageRef{ilGeo, 234}));
  EXPECT_EQ(Model.CellImage(c[1], tcName), TImageRef{});
}

TEST_F(TreeModelTest, SortsByTheColumnsTable) {
  // With no sort column the proxy shows the model's insertion order.
  EXPECT_EQ(Proxy.sortColumn(), -1) << "nothing is sorted at open";
  Model.AddProcesses(DeviceId, Processes(*Device, {{"/bin/app10", 1, 3000, 5, true, ctBlocked, prLow},
                                                   {"/bin/app9", 2, 2000, 50, false, ctBlocked, prNormal},
                                                   {"/bin/App1", 3, 5000, 500, false, ctRegular, prHigh}}));
  EXPECT_EQ(ShownNames(DeviceId), (QStringList{"app10", "app9", "App1"}));
  struct TCase {
    int Column;
    QStringList Expected; // ascending
  };
  // Ascending traces: names App1, app9, app10 ignore case and order 9 before 10; downloads 2000,
  // 3000, 5000; priorities put prNormal, then prHigh, then prLow; Session bytes 5, 50, 500.
  const std::vector<TCase> cases = {
      {tcName, {"App1", "app9", "app10"}},
      {tcDownload, {"app9", "app10", "App1"}},
      {tcPriority, {"app9", "App1", "app10"}}, // the stored priority, also of blocked processes
      {tcSession, {"app10", "app9", "App1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Column);
    Proxy.sort(c.Column, Qt::AscendingOrder);
    EXPECT_EQ(ShownNames(DeviceId), c.Expected);
  }
  // The order follows changes.
  Proxy.sort(tcDownload, Qt::AscendingOrder);
  // ChildrenOf gives model order, so [1] is app9 whatever the proxy shows; its rate rises to 9000.
  Model.ProcessOf(Model.ChildrenOf(DeviceId)[1]).RecvFlow = FlowAtRate(9000);
  // After the change the proxy re-sorts to 3000, 5000, 9000.
  Model.ChildrenChanged(DeviceId, 0, 2);
  EXPECT_EQ(ShownNames(DeviceId), (QStringList{"app10", "App1", "app9"}));

  // Connections by Session: their own received plus sent bytes.
  const TNodeId first = Model.ChildrenOf(DeviceId)[0];
  Model.AddConnections(first, Connections(Model.ProcessOf(first), {{"c: 1", 30}, {"a: 1", 20}, {"b: 1", 10}}));
  Proxy.sort(tcSession, Qt::AscendingOrder);
  // Connection Session is SendBytes here: 10, 20, 30.
  EXPECT_EQ(ShownNames(first), (QStringList{"b: 1", "a: 1", "c: 1"}));
}

TEST_F(TreeModelTest, FindFilterIgnoresCaseKeepsDevicesAndTakesConnectionsAlong) {
  Model.AddProcesses(DeviceId, Processes(*Device, {{"/usr/bin/Firefox", 1, 0, 0, true}, {"/usr/bin/curl", 2}}));
  const TNodeId firefox = Model.ChildrenOf(DeviceId)[0];
  Model.AddConnections(firefox, Connections(Model.ProcessOf(firefox), {{"mozilla.org: https", 1}}));
  auto second = TNodeDevice::Create(QStringLiteral("127.0.0.1:2"), QString());
  const TNodeId secondId = Model.AddDevice(second);

  // "FIREF" matches Firefox regardless of case; curl is hidden, both devices stay, and the second
  // device shows no children.
  Proxy.SetFindText(QStringLiteral("FIREF"));
  EXPECT_EQ(Proxy.rowCount(), 2) << "devices stay";
  EXPECT_EQ(ShownNames(DeviceId), QStringList{"Firefox"});
  // The connection stays visible though its own text does not match.
  EXPECT_EQ(ShownNames(firefox), QStringList{"mozilla.org: https"});
  EXPECT_EQ(ShownNames(secondId), QStringList{});

  // Only the connection text matches "mozilla", yet it disappears along with its hidden process.
  Proxy.SetFindText(QStringLiteral("mozilla"));
  EXPECT_TRUE(ShownNames(DeviceId).isEmpty()) << "connections follow their process";
  // New processes are filtered as they arrive.
  Model.AddProcesses(DeviceId, Processes(*Device, {{"/opt/MOZILLA-vpn", 3}}));
  EXPECT_EQ(ShownNames(DeviceId), QStringList{"MOZILLA-vpn"});

  Proxy.SetFindText(QString());
  // Clearing the filter brings back all three in model order.
  EXPECT_EQ(ShownNames(DeviceId), (QStringList{"Firefox", "curl", "MOZILLA-vpn"}));
  EXPECT_TRUE(TTreeProxyModel::NameBeginsWith(QStringLiteral("Firefox"), QStringLiteral("fIRE")));
  // The text must match at the start; "fox" occurs only later in the name.
  EXPECT_FALSE(TTreeProxyModel::NameBeginsWith(QStringLiteral("Firefox"), QStringLiteral("fox")));
}

TEST_F(TreeModelTest, AskingForAnotherKindIsAnAssertionFailure) {
  Model.AddProcesses(DeviceId, Processes(*Device, {{"/bin/a", 1}}));
  const TNodeId process = Model.ChildrenOf(DeviceId)[0];
  // Each accessor checks the node's kind and fails with EAssertionFailed on a node of another
  // kind.
  EXPECT_THROW(Model.DeviceOf(process), EAssertionFailed);
  EXPECT_THROW(Model.ConnectionOf(DeviceId), EAssertionFailed);
  EXPECT_THROW(Model.CompareNodes(DeviceId, process, tcName), EAssertionFailed);
  // The id was never handed out by the model, so looking it up fails the same way.
  EXPECT_THROW(Model.NodeData(process + 1000), EAssertionFailed);
}
