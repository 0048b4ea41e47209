// The blocking window: against two real services (each in a network namespace of its own)
// for what it lists, adds and removes; against fake peers for replies after it closed,
// devices that go and a failing service.
#include "GUI.ApplicationBlocking.h"

#include "Common.Catalogue.h"
#include "GUI.FileDialog.h"
#include "GUI.Http.Client.h"

#include "Support/FakeServicePeer.h"
#include "Support/NetworkNamespaces.h"
#include "Support/Sanitizers.h"
#include "Support/ServiceProcess.h"
#include "Support/TempFolder.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using qvtest::TFakeServicePeer;
using qvtest::TNamespaceScope;

namespace {

// Upper limit in milliseconds for each qWaitFor on a round trip to a service or peer.
constexpr int WaitMs = 10000;

// The headers and entries the window shows, as "header: entry, entry".
QStringList Shown(const TfmApplicationBlocking& Window) {
  // Walks a two-level model: each top-level row is a device's header and its children are that
  // device's entries, in column 0 only. For example, header "ServiceB" with child "/usr/bin/env"
  // gives "ServiceB: /usr/bin/env"; a header with no children gives "ServiceB: ".
  const QAbstractItemModel& model = *Window.lvLocations->model();
  QStringList groups;
  for (int row = 0; row < model.rowCount(); ++row) {
    const QModelIndex header = model.index(row, 0);
    QStringList entries;
    for (int child = 0; child < model.rowCount(header); ++child)
      entries.append(model.index(child, 0, header).data().toString());
    groups.append(header.data().toString() + QStringLiteral(": ") + entries.join(QStringLiteral(", ")));
  }
  return groups;
}

QModelIndex EntryIndex(const TfmApplicationBlocking& Window, int Group, const QString& Text) {
  const QAbstractItemModel& model = *Window.lvLocations->model();
  // Group is the top-level row number, which follows arrival order, not a device name; an empty
  // index comes back when no child has exactly Text, and callers test it with isValid().
  const QModelIndex header = model.index(Group, 0);
  for (int child = 0; child < model.rowCount(header); ++child)
    if (model.index(child, 0, header).data().toString() == Text) return model.index(child, 0, header);
  return {};
}

// An owner window and a blocking window on it; the blocking window frees itself when closed.
struct TWindowOnOwner {
  QWidget Owner;
  // The QPointer turns null once the window deletes itself on close, which the lifetime test
  // checks; Owner is declared first so it exists before the window is parented to it.
  QPointer<TfmApplicationBlocking> Window = new TfmApplicationBlocking(&Owner);

  TWindowOnOwner() {
    Owner.resize(800, 600);
    Owner.show();
    Window->show();
  }
  // What step "Blocking..." does for each selected device.
  void RequestList(TNodeDevice& Device) const {
    // Queues XmlGetAutoBlock with the window's handler, so the reply reaches the window later
    // through the event loop; callers then wait with WaitForGroups.
    Device.AddCommand(XmlGetAutoBlock, {}, {}, Window->GetAutoBlockHandler(), NoContext());
  }
  bool WaitForGroups(size_t Count) const {
    // Counts the groups the window holds rather than rows in the view, and returns false after
    // WaitMs so an ASSERT can stop the test.
    return QTest::qWaitFor([&] { return Window->Lists().Groups().size() == Count; }, WaitMs);
  }
};

// Answers file dialogs with a chosen path, or cancels; restores the dialogs at its end.
class TFileDialogAnswer {
public:
  TFileDialogAnswer() {
    // Installs a process-wide handler: each dialog request is recorded and answered with Answer,
    // where an empty optional means the user cancelled.
    SetFileDialogHandler([this](const TFileDialogRequest& Request) {
      Requests.push_back(Request);
      return Answer;
    });
  }
  // An empty handler puts the normal dialogs back, so no later test gets this object's answers
  // after it is gone.
  ~TFileDialogAnswer() { SetFileDialogHandler({}); }

  std::optional<QString> Answer;
  std::vector<TFileDialogRequest> Requests;
};

// ---------------------------------------------------------------------------
// Against the real service

std::string CoreProgram() { return QV_CORE_PROGRAM; }

class ApplicationBlockingServiceTest : public testing::Test {
protected:
  struct TSide {
    std::unique_ptr<qvtest::TNamespace> Namespace;
    std::unique_ptr<qvtest::TServiceProcess> Service;
    QString Name;
  };

  static void SetUpTestSuite() {
    if (!qvtest::NamespacesUnavailable().empty() || !std::filesystem::exists(CoreProgram())) return;
    for (const char* name : {"ServiceA", "ServiceB"}) {
      TSide side;
      side.Namespace = std::make_unique<qvtest::TNamespace>();
      side.Service = qvtest::StartService(CoreProgram(), side.Namespace->Name(), {.HostName = name});
      side.Name = QString::fromLatin1(name);
      Sides.push_back(std::move(side));
    }
  }
  // Members go in reverse declaration order, so each side's service is destroyed before its
  // namespace.
  static void TearDownTestSuite() { Sides.clear(); }

  void SetUp() override {
    const std::string reason = qvtest::NamespacesUnavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (Sides.empty()) GTEST_SKIP() << "QVCore is not built: " << CoreProgram();
    // The services outlive single tests, so every stored entry on both sides is deleted first to
    // start each test from empty lists.
    for (size_t side = 0; side < Sides.size(); ++side)
      for (const QString& entry : Stored(side))
        Send(side, XmlDelAutoBlock, entry);
  }

  // A command sent to one service as another console would.
  static TCommandReader& Command(size_t Side, TXMLCommand Command, const QStringList& Names,
                                 const TVariantDynArray& Values, TGUIHttpClient& Client) {
    const TNamespaceScope inside(Sides[Side].Namespace->Name());
    Client.SetHost(QStringLiteral("127.0.0.1"));
    Client.SendCommand(Command, Names, Values);
    return Client.Reader();
  }
  static void Send(size_t Side, TXMLCommand Command, const QString& Name) {
    TGUIHttpClient client;
    // One filename under NodeFilename; the reply is not examined.
    ApplicationBlockingServiceTest::Command(Side, Command, {QString::fromLatin1(NodeFilename)}, {Name}, client);
  }
  // The service's list as a fresh XmlGetAutoBlock gives it.
  static QStringList Stored(size_t Side) {
    TGUIHttpClient client;
    QStringList names;
    // The entries are read while client is still alive, since the reader comes from it.
    for (const TAutoBlockEntry& entry : ReadAutoBlockEntries(Command(Side, XmlGetAutoBlock, {}, {}, client)))
      names.append(entry.FileName);
    return names;
  }
  // A ready device of one service, its worker in that service's namespace.
  static std::shared_ptr<TNodeDevice> MakeDevice(size_t Side) {
    // Created inside the namespace so the device's worker reaches this side's service, then set to
    // dsReady directly rather than through a connection.
    const TNamespaceScope inside(Sides[Side].Namespace->Name());
    auto device = TNodeDevice::Create(QStringLiteral("127.0.0.1"), QString());
    device->SetNodeName(Sides[Side].Name);
    device->SetState(dsReady);
    return device;
  }

  static std::vector<TSide> Sides;
};

// Definition of the static shared by every test of the suite.
std::vector<ApplicationBlockingServiceTest::TSide> ApplicationBlockingServiceTest::Sides;

TEST_F(ApplicationBlockingServiceTest, ListsGroupsInArrivalOrderGreyingEntriesThatDoNotExist) {
  Send(0, XmlAddAutoBlock, QStringLiteral("/usr/bin/env"));
  Send(0, XmlAddAutoBlock, QStringLiteral("/nonexistent/Tool"));
  // A gets one path that exists and one that does not, B only the existing one; the shown result
  // lists A's entries in a different order from the one they were added in.
  Send(1, XmlAddAutoBlock, QStringLiteral("/usr/bin/env"));
  const auto a = MakeDevice(0);
  const auto b = MakeDevice(1);
  TWindowOnOwner w;
  // Before any list has arrived, both add actions and Remove are disabled.
  EXPECT_FALSE(w.Window->acAddFileName->isEnabled());
  EXPECT_FALSE(w.Window->acAddFilePath->isEnabled());
  EXPECT_FALSE(w.Window->acRemove->isEnabled());

  // B's list arrives first.
  w.RequestList(*b);
  // Groups follow reply order, so B's header comes first although A's device was made first.
  ASSERT_TRUE(w.WaitForGroups(1));
  EXPECT_TRUE(w.Window->acAddFileName->isEnabled());
  EXPECT_TRUE(w.Window->acAddFilePath->isEnabled());
  w.RequestList(*a);
  ASSERT_TRUE(w.WaitForGroups(2));
  EXPECT_EQ(Shown(*w.Window), (QStringList{QStringLiteral("ServiceB: /usr/bin/env"),
                                           QStringLiteral("ServiceA: /nonexistent/Tool, /usr/bin/env")}));

  // The disabled text colour of the window's palette is the grey expected for an entry reported as
  // missing.
  const QColor grey = w.Window->palette().color(QPalette::Disabled, QPalette::Text);
  const QModelIndex missing = EntryIndex(*w.Window, 1, QStringLiteral("/nonexistent/Tool"));
  const QModelIndex present = EntryIndex(*w.Window, 1, QStringLiteral("/usr/bin/env"));
  EXPECT_EQ(missing.data(Qt::ForegroundRole).value<QBrush>().color(), grey);
  // A present entry has no foreground role at all, not an explicit normal colour.
  EXPECT_FALSE(present.data(Qt::ForegroundRole).isValid());
  // Header rows are not selectable, so Remove can only act on an entry.
  EXPECT_FALSE(w.Window->lvLocations->model()->index(0, 0).flags() & Qt::ItemIsSelectable) << "headers";

  // Group 0 is B's; the new entry is drawn normally even though its path does not exist.
  w.Window->RequestAddAutoBlock(QStringLiteral("/nonexistent/New"));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return EntryIndex(*w.Window, 0, QStringLiteral("/nonexistent/New")).isValid(); }, WaitMs));
  const QModelIndex added = EntryIndex(*w.Window, 0, QStringLiteral("/nonexistent/New"));
  EXPECT_FALSE(added.data(Qt::ForegroundRole).isValid()) << "an entry added now is drawn normally";

  EXPECT_FALSE(w.Window->acRemove->isEnabled());
  // Selecting an entry in A's group is what enables Remove.
  w.Window->lvLocations->setCurrentIndex(EntryIndex(*w.Window, 1, QStringLiteral("/usr/bin/env")));
  EXPECT_TRUE(w.Window->acRemove->isEnabled());
}

TEST_F(ApplicationBlockingServiceTest, AddsResolvedFilesAndFoldersToBothAndRemovesFromAllThatListThem) {
  Send(0, XmlAddAutoBlock, QStringLiteral("/usr/bin/env"));
  const auto a = MakeDevice(0);
  const auto b = MakeDevice(1);
  TWindowOnOwner w;
  w.RequestList(*a);
  ASSERT_TRUE(w.WaitForGroups(1));
  w.RequestList(*b);
  ASSERT_TRUE(w.WaitForGroups(2));

  // A link to a program adds the program itself; A lists it already and gets no command.
  const qvtest::TempFolder folder;
  const std::filesystem::path link = folder.Path() / "browser";
  // The dialog answers with the link; the expected result is that B stores the link's target,
  // while A already lists it and gets no command.
  std::filesystem::create_symlink("/usr/bin/env", link);
  TFileDialogAnswer dialog;
  dialog.Answer = QString::fromStdString(link.string());
  w.Window->acAddFileName->trigger();
  ASSERT_EQ(dialog.Requests.size(), 1u);
  // The file-name action asks the dialog for executables only.
  EXPECT_TRUE(dialog.Requests[0].ExecutablesOnly);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Window->HasEntry(*b, QStringLiteral("/usr/bin/env")); }, WaitMs));
  // Both stored lists are read afresh from the services, not from the window.
  EXPECT_EQ(Stored(1), QStringList{QStringLiteral("/usr/bin/env")});
  EXPECT_EQ(Stored(0), QStringList{QStringLiteral("/usr/bin/env")});

  // A folder reached through a link adds its target with "/*".
  std::filesystem::create_directory(folder.Path() / "apps");
  std::filesystem::create_directory_symlink(folder.Path() / "apps", folder.Path() / "apps-link");
  const QString folderEntry =
      QString::fromStdString(std::filesystem::canonical(folder.Path() / "apps").string()) + QStringLiteral("/*");
  dialog.Answer = QString::fromStdString((folder.Path() / "apps-link").string());
  w.Window->acAddFilePath->trigger();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return w.Window->HasEntry(*a, folderEntry) && w.Window->HasEntry(*b, folderEntry); }, WaitMs));
  EXPECT_TRUE(Stored(0).contains(folderEntry));
  EXPECT_TRUE(Stored(1).contains(folderEntry));

  // Removing the entry selected in A's group asks both, without a question.
  w.Window->lvLocations->setCurrentIndex(EntryIndex(*w.Window, 0, folderEntry));
  // Removal goes to every device whose list has the entry, with no confirmation asked.
  w.Window->acRemove->trigger();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !w.Window->HasEntry(*a, folderEntry) && !w.Window->HasEntry(*b, folderEntry); }, WaitMs));
  EXPECT_EQ(Stored(0), QStringList{QStringLiteral("/usr/bin/env")});
  EXPECT_EQ(Stored(1), QStringList{QStringLiteral("/usr/bin/env")});
  // The selected entry disappeared with the removal, so Remove is disabled again.
  EXPECT_FALSE(w.Window->acRemove->isEnabled()) << "the selected entry went";

  // A cancelled dialog sends nothing.
  dialog.Answer.reset();
  // With Answer empty the handler reports a cancel, and B's stored list stays as it was.
  w.Window->acAddFilePath->trigger();
  EXPECT_EQ(Stored(1), QStringList{QStringLiteral("/usr/bin/env")});
}

// ---------------------------------------------------------------------------
// Lifetimes, against fake peers

// A peer that answers XmlGetAutoBlock with Names and every other command with success.
void ServeList(TFakeServicePeer& Peer, std::vector<std::string> Names) {
  // Each request body is decoded; only XmlGetAutoBlock gets a built list, and every other command
  // gets the generic success reply.
  Peer.SetHandler([Names](const httplib::Request& Request, httplib::Response& Response) {
    TCommandReader request(Request.body);
    request.Load();
    if (request.Command() != XmlGetAutoBlock) return TFakeServicePeer::Succeed(Request, Response);
    std::string reply;
    TCommandWriter writer(reply);
    writer.SetCommand(XmlGetAutoBlock);
    writer.SetStatus(true);
    {
      // One TPushedNode is scoped around the NodeAutoBlock node and one around each NodeItem, so
      // every item is written inside the list.
      const TXMLBaseIO::TPushedNode list(writer);
      writer.OpenNode(NodeAutoBlock);
      for (const std::string& name : Names) {
        const TXMLBaseIO::TPushedNode item(writer);
        writer.OpenNode(NodeItem);
        writer.WriteString(NodeFilename, name);
        // Every item is reported with status true, whether or not the path exists.
        writer.WriteBool(NodeStatus, true);
      }
    }
    writer.Save();
    Response.set_content(reply, "text/html; charset=utf-8");
  });
}

std::shared_ptr<TNodeDevice> PeerDevice(const TFakeServicePeer& Peer, const char* Name) {
  // The node name given here becomes the device's group header in the window.
  auto device = TNodeDevice::Create(QString::fromStdString(Peer.Host()), QString());
  device->SetNodeName(QString::fromLatin1(Name));
  device->SetState(dsReady);
  return device;
}

size_t CountOf(const TFakeServicePeer& Peer, TXMLCommand Command) {
  size_t count = 0;
  for (const auto& request : Peer.Requests())
    count += request.Command == Command;
  return count;
}

TEST(ApplicationBlockingLifetimeTest, ClosingWithRepliesOutstandingLeavesTheDevicesReady) {
  TFakeServicePeer peer;
  ServeList(peer, {"/opt/x"});
  const auto first = PeerDevice(peer, "A");
  const auto second = PeerDevice(peer, "B");
  TWindowOnOwner w;
  w.RequestList(*first);
  w.RequestList(*second);
  // Both replies wait in hand-overs that the event loop has not run yet.
  ASSERT_TRUE(peer.WaitForRequests(2, qvtest::Widened(5s)));
  std::this_thread::sleep_for(200ms);
  w.Window->close();
  // Freed before any hand-over runs.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(w.Window.isNull());
  // Now lets the outstanding hand-overs run with the window already deleted.
  QTest::qWait(300);
  for (const auto& device : {first, second}) {
    EXPECT_EQ(device->State(), dsReady);
    bool completed = false;
    // A fresh command completing shows that each device still accepts and finishes work after its
    // earlier reply found no window.
    device->AddCommand(
        XmlGetAutoBlock, {}, {}, [&](auto&&...) { completed = true; }, NoContext());
    EXPECT_TRUE(QTest::qWaitFor([&] { return completed; }, WaitMs)) << "the device still works";
  }
}

// An entry shows what could disguise it ("evil<U+202E>gpj.exe" is no picture); Remove
// sends the entry as the service keeps it.
TEST(ApplicationBlockingLifetimeTest, EntriesShowDisguisingCharactersAndRemoveSendsTheEntry) {
  TFakeServicePeer peer;
  // The entry has control characters (CR, LF) and other bytes between the name and its extension.
  const std::string entry = "/opt/evil\xE2\x80\xAEgpj.exe\r\nx";
  ServeList(peer, {entry});
  const auto device = PeerDevice(peer, "A");
  TWindowOnOwner w;
  w.RequestList(*device);
  ASSERT_TRUE(w.WaitForGroups(1));
  // Each such character is shown as its code point in angle brackets, so the displayed name cannot
  // hide its real form.
  EXPECT_EQ(Shown(*w.Window), QStringList{QStringLiteral("A: /opt/evil<U+202E>gpj.exe<U+000D><U+000A>x")});
  w.Window->lvLocations->setCurrentIndex(
      EntryIndex(*w.Window, 0, QStringLiteral("/opt/evil<U+202E>gpj.exe<U+000D><U+000A>x")));
  ASSERT_TRUE(w.Window->acRemove->isEnabled());
  w.Window->acRemove->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return CountOf(peer, XmlDelAutoBlock) == 1; }, WaitMs));
  for (const auto& record : peer.Requests())
    if (record.Command == XmlDelAutoBlock) {
      TCommandReader request(record.Body);
      request.Load();
      // The removal carries the original bytes, not the text shown in the list.
      EXPECT_EQ(request.ReadString(NodeFilename), entry);
    }
}

TEST(ApplicationBlockingLifetimeTest, RemovedDeviceLosesItsGroupAndLaterAddsReachTheOtherOnly) {
  TFakeServicePeer first;
  TFakeServicePeer second;
  ServeList(first, {});
  ServeList(second, {"/opt/x"});
  auto a = PeerDevice(first, "A");
  auto b = PeerDevice(second, "B");
  TWindowOnOwner w;
  w.RequestList(*a);
  ASSERT_TRUE(w.WaitForGroups(1));
  w.RequestList(*b);
  ASSERT_TRUE(w.WaitForGroups(2));

  w.Window->lvLocations->setCurrentIndex(EntryIndex(*w.Window, 1, QStringLiteral("/opt/x")));

  // Dropping the last shared_ptr destroys the device; the window must then drop its group.
  a.reset(); // the main window removes it
  ASSERT_TRUE(w.WaitForGroups(1));
  EXPECT_EQ(Shown(*w.Window), QStringList{QStringLiteral("B: /opt/x")});
  // The selection in B's group survives the removal of A's group above it.
  ASSERT_TRUE(w.Window->acRemove->isEnabled()) << "B's entry stays selected";
  w.Window->acRemove->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Window->HasEntry(*b, QStringLiteral("/opt/x")); }, WaitMs));
  w.Window->RequestAddAutoBlock(QStringLiteral("/opt/y"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Window->HasEntry(*b, QStringLiteral("/opt/y")); }, WaitMs));
  // Nothing reached the peer of the removed device after it was gone.
  EXPECT_EQ(CountOf(first, XmlAddAutoBlock) + CountOf(first, XmlDelAutoBlock), 0u);
  EXPECT_EQ(CountOf(second, XmlAddAutoBlock), 1u);

  // With its last device gone the window can add nothing.
  b.reset();
  // With no groups left, both add actions are disabled again.
  ASSERT_TRUE(w.WaitForGroups(0));
  EXPECT_FALSE(w.Window->acAddFileName->isEnabled());
  EXPECT_FALSE(w.Window->acAddFilePath->isEnabled());
}

TEST(ApplicationBlockingLifetimeTest, FailingServiceGetsNoGroupAndLeavesTheOtherAlone) {
  TFakeServicePeer failing;
  TFakeServicePeer working;
  // Every request to this peer gets a failure reply.
  failing.SetHandler(TFakeServicePeer::Fail("Database is locked"));
  ServeList(working, {"/opt/x"});
  const auto a = PeerDevice(failing, "A");
  const auto b = PeerDevice(working, "B");
  TWindowOnOwner w;
  w.RequestList(*a);
  w.RequestList(*b);
  ASSERT_TRUE(w.WaitForGroups(1));
  // Confirms the failing request was really sent, then the wait gives its reply time to arrive so
  // a wrong group would show up.
  ASSERT_TRUE(failing.WaitForRequests(1));
  QTest::qWait(300);
  EXPECT_EQ(Shown(*w.Window), QStringList{QStringLiteral("B: /opt/x")});

  w.Window->RequestAddAutoBlock(QStringLiteral("/opt/y"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Window->HasEntry(*b, QStringLiteral("/opt/y")); }, WaitMs));
  // Adds go only to devices that have a group; the failing one got none.
  EXPECT_EQ(CountOf(failing, XmlAddAutoBlock), 0u);
}

} // namespace
