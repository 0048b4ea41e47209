// The device worker against a fake peer: what it accepts by state, the order it sends
// in, how a failure empties its queue, what completions may raise, and that destroying
// it never waits for a request or a hand-over.
#include "GUI.TreeData.h"

#include "Support/FakeServicePeer.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using qvtest::TFakeServicePeer;

namespace {

// A context object whose release the test can see.
class TTrackedObject final : public TContextObject {
public:
  // Holds the test's token, so when the context that owns this object is destroyed, the last owner
  // goes and the watching weak_ptr expires.
  explicit TTrackedObject(std::shared_ptr<int> Token) : FToken(std::move(Token)) {}

private:
  std::shared_ptr<int> FToken;
};

// A tracked context and the handle that says whether it still exists.
struct TTracked {
  // Token starts as the only owner, and Alive watches it without owning it.
  std::shared_ptr<int> Token = std::make_shared<int>(0);
  std::weak_ptr<int> Alive = Token;

  TCommandContext Context() {
    // std::exchange moves the token into the context and leaves Token empty, so the context
    // becomes the only owner; call Context once per TTracked, since a second call would pass an
    // empty pointer.
    return TCommandContext::Object(std::make_unique<TTrackedObject>(std::exchange(Token, nullptr)));
  }
  bool Released() const { return Alive.expired(); }
};

// Lets the worker reach the hand-over without the main thread running it.
void GiveTheWorkerTime() { std::this_thread::sleep_for(100ms); }

class DeviceTest : public testing::Test {
protected:
  // Creates a device for the fake peer's host with password pw, puts it straight into the given
  // state, and counts every OnChange call in Changes.
  std::shared_ptr<TNodeDevice> MakeDevice(TDeviceState State = dsReady, THttpTimeouts Timeouts = DefaultHttpTimeouts) {
    auto device = TNodeDevice::Create(QString::fromStdString(Peer.Host()), QStringLiteral("pw"), Timeouts);
    device->SetState(State);
    device->SetOnChange([this](TNodeDevice&) { ++Changes; });
    return device;
  }
  // A completion that notes the command it got.
  TCommandCompleteEvent Note() {
    // Tests wait for Completed with qWaitFor, which runs the main thread's events while it waits.
    return
        [this](TNodeDevice&, TCommandReader& Reader, const TCommandContext&) { Completed.push_back(Reader.Command()); };
  }

  // Each test sets its answers through SetHandler; the silent handler holds a reply until Release.
  TFakeServicePeer Peer;
  std::vector<TXMLCommand> Completed;
  int Changes = 0;
};

TEST_F(DeviceTest, AcceptsOnlyTheSessionSetupUntilReady) {
  struct TCase {
    TDeviceState State;
    TXMLCommand Command;
    bool Sent;
  };
  // Before dsReady only the session setup is accepted; any other command is dropped and its
  // context freed at once instead of being queued.
  const std::vector<TCase> cases = {
      {dsNotConnected, XmlSessionSetup, true},    {dsNotConnected, XmlGetProcessTable, false},
      {dsConnecting, XmlSessionSetup, true},      {dsConnecting, XmlGetProcessTable, false},
      {dsVersionMismatch, XmlSessionSetup, true}, {dsVersionMismatch, XmlGetLargeFlow, false},
      {dsReady, XmlSessionSetup, true},           {dsReady, XmlGetProcessTable, true},
  };
  std::vector<std::shared_ptr<TNodeDevice>> devices;
  size_t sent = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int(c.State) << ", " << XmlCommandName(c.Command));
    TTracked tracked;
    devices.push_back(MakeDevice(c.State));
    devices.back()->AddCommand(c.Command, {}, {}, Note(), tracked.Context());
    EXPECT_EQ(tracked.Released(), !c.Sent) << "a dropped context is released at once";
    sent += c.Sent;
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return Completed.size() == sent; }, 5000));
  // The wait and the event pass give a wrongly accepted command time to reach the peer before the
  // counts are compared.
  GiveTheWorkerTime();
  QCoreApplication::processEvents();
  EXPECT_EQ(Peer.RequestCount(), sent);
  EXPECT_EQ(Completed.size(), sent);
}

TEST_F(DeviceTest, SendsAndCompletesInQueueOrder) {
  auto device = MakeDevice();
  const std::vector<TXMLCommand> commands = {XmlGetProcessTable, XmlGetConnections, XmlGetAutoBlock, XmlGetLargeFlow,
                                             XmlGetProcessIcon};
  for (TXMLCommand command : commands)
    device->AddCommand(command, {}, {}, Note(), NoContext());
  ASSERT_TRUE(QTest::qWaitFor([&] { return Completed.size() == commands.size(); }, 5000));
  EXPECT_EQ(Completed, commands);
  std::vector<TXMLCommand> received;
  for (const auto& request : Peer.Requests())
    received.push_back(request.Command);
  EXPECT_EQ(received, commands);
  EXPECT_EQ(Changes, static_cast<int>(commands.size())) << "OnChange after every completion";
  // All five requests share one connection.
  EXPECT_EQ(device->HttpClient().ConnectionsOpened(), 1);
}

TEST_F(DeviceTest, FailureFreesTheQueuedCommandsUnsentAndShowsOneLowerCaseLine) {
  // The handler first waits like the silent one, so the next two commands queue behind the first,
  // and then answers 200 with a failure whose text mixes case and holds a CRLF.
  const auto silent = Peer.Silent();
  Peer.SetHandler([silent](const httplib::Request& Request, httplib::Response& Response) {
    silent(Request, Response);
    Response.status = 200;
    TFakeServicePeer::Fail("Disk FULL\r\nTry Again")(Request, Response);
  });
  auto device = MakeDevice();
  bool completed = false;
  device->AddCommand(
      XmlSetProcessLimit, {}, {}, [&](auto&&...) { completed = true; }, NoContext());
  ASSERT_TRUE(Peer.WaitForRequests(1));
  TTracked second, third;
  device->AddCommand(
      XmlGetProcessTable, {}, {}, [&](auto&&...) { completed = true; }, second.Context());
  device->AddCommand(
      XmlGetConnections, {}, {}, [&](auto&&...) { completed = true; }, third.Context());
  Peer.Release();

  ASSERT_TRUE(QTest::qWaitFor([&] { return device->State() == dsNotConnected; }, 5000));
  EXPECT_TRUE(second.Released());
  EXPECT_TRUE(third.Released());
  EXPECT_FALSE(completed);
  EXPECT_EQ(Changes, 1) << "OnChange once, from the failure";
  // The status is the failure text in lower case, with the line break joined as ': ', so Disk FULL
  // and Try Again become disk full: try again.
  EXPECT_EQ(device->StatusText(), "disk full: try again");
  EXPECT_EQ(device->ToString(), QString::fromStdString(Peer.Host()) + ": Not connected (disk full: try again)");
  GiveTheWorkerTime();
  // The queued commands were freed unsent, so the peer saw only the first request.
  EXPECT_EQ(Peer.RequestCount(), 1u);
}

TEST_F(DeviceTest, ARefusedLoginSaysWhyAndDecidesWhetherTheRetryMayGo) {
  // A 403 with the plain Forbidden body reads as an incorrect password, and the two fixed texts
  // pass through; none of these allows an immediate retry. Another 403 text passes through and
  // allows it, and a 429 names the Retry-After seconds and blocks it.
  const struct {
    const char* Name;
    int Code;
    std::string Body;
    std::string RetryAfter;
    QString Text;
    bool MayRetryAtOnce;
  } cases[] = {
      {"wrong password", 403, "Forbidden", "", u"incorrect password"_qs, false},
      {"empty password from another computer", 403, std::string(RemoteWithoutPasswordText), "",
       QString::fromUtf8(RemoteWithoutPasswordText), false},
      {"this computer's user outside the group", 403, std::string(UserWithoutPasswordText), "",
       QString::fromUtf8(UserWithoutPasswordText), false},
      {"another reason", 403, "Closed for repairs", "", u"Closed for repairs"_qs, true},
      {"throttled", 429, "", "30", u"too many login attempts: the service takes the next one in 30 s"_qs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Peer.SetHandler(TFakeServicePeer::Refuse(c.Code, c.Body, c.RetryAfter));
    auto device = MakeDevice(dsConnecting);
    // Before its login each fresh device reports that it may retry.
    EXPECT_TRUE(device->MayRetryLogin());
    device->AddCommand(XmlSessionSetup, {}, {}, Note(), NoContext());
    ASSERT_TRUE(QTest::qWaitFor([&] { return device->State() == dsNotConnected; }, 5000));
    EXPECT_EQ(device->StatusText(), c.Text);
    EXPECT_EQ(device->MayRetryLogin(), c.MayRetryAtOnce);
  }
}

TEST_F(DeviceTest, CommandQueuedDuringAFailureGoesWithIt) {
  Peer.SetHandler(TFakeServicePeer::Fail("Unimplemented command"));
  auto device = MakeDevice();
  device->AddCommand(XmlGetProcessTable, {}, {}, Note(), NoContext());
  ASSERT_TRUE(Peer.WaitForRequests(1));
  GiveTheWorkerTime(); // the worker now waits for the failure's hand-over
  TTracked late;
  // Queued while the worker waits for the failure's hand-over, so it is accepted at first but goes
  // out with the failure instead of being sent.
  device->AddCommand(XmlGetConnections, {}, {}, Note(), late.Context());
  EXPECT_FALSE(late.Released()) << "still ready: the command is queued";

  ASSERT_TRUE(QTest::qWaitFor([&] { return device->State() == dsNotConnected; }, 5000));
  EXPECT_TRUE(late.Released());
  EXPECT_EQ(device->StatusText(), "unimplemented command");
  GiveTheWorkerTime();
  QCoreApplication::processEvents();
  EXPECT_EQ(Peer.RequestCount(), 1u) << "sent later without a session setup";
  EXPECT_TRUE(Completed.empty());
}

TEST_F(DeviceTest, AbortFromACompletionEndsItQuietly) {
  auto device = MakeDevice();
  // EAbort ends this completion without failing the device and skips its OnChange, so the one
  // change counted comes from the second command.
  device->AddCommand(
      XmlGetProcessTable, {}, {}, [](auto&&...) { throw EAbort(); }, NoContext());
  device->AddCommand(XmlGetConnections, {}, {}, Note(), NoContext());
  ASSERT_TRUE(QTest::qWaitFor([&] { return Completed.size() == 1; }, 5000));
  EXPECT_EQ(Completed.front(), XmlGetConnections);
  EXPECT_EQ(device->State(), dsReady);
  EXPECT_EQ(Changes, 1) << "the aborted hand-over skips OnChange";
}

TEST_F(DeviceTest, OtherExceptionsFromACompletionFailTheDevice) {
  auto device = MakeDevice();
  TTracked queued;
  // Any other exception fails the device, with its message shaped the same way as a failure
  // reply's, and frees the command queued behind it.
  device->AddCommand(
      XmlGetProcessTable, {}, {}, [](auto&&...) { throw Exception("Tree Broke\r\nBadly"); }, NoContext());
  device->AddCommand(XmlGetConnections, {}, {}, Note(), queued.Context());
  ASSERT_TRUE(QTest::qWaitFor([&] { return device->State() == dsNotConnected; }, 5000));
  EXPECT_EQ(device->StatusText(), "tree broke: badly");
  EXPECT_TRUE(queued.Released());
  EXPECT_TRUE(Completed.empty());
  EXPECT_EQ(Changes, 1);
}

TEST_F(DeviceTest, ToStringFollowsTheState) {
  auto device = MakeDevice(dsNotConnected);
  const QString host = QString::fromStdString(Peer.Host());
  // Not connected shows the status in brackets, none for a device that has not failed; connecting
  // shows the bare host.
  EXPECT_EQ(device->ToString(), host + ": Not connected (none)");
  device->SetState(dsConnecting);
  EXPECT_EQ(device->ToString(), host);
  device->SetState(dsVersionMismatch);
  EXPECT_EQ(device->ToString(), host + ": Version mismatch");
  device->SetState(dsReady);
  device->SetNodeName(QStringLiteral("office-pc"));
  // Once the device is ready, the node name and then the nick replace the host.
  EXPECT_EQ(device->ToString(), "office-pc");
  EXPECT_EQ(device->DisplayHost(), "office-pc");
  device->SetNick(QStringLiteral("Office"));
  EXPECT_EQ(device->ToString(), "Office");
  device->SetState(dsConnecting);
  EXPECT_EQ(device->DisplayHost(), host) << "the host as typed until ready";
  // A value outside the states makes ToString raise EAssertionFailed with this fixed message.
  device->SetState(static_cast<TDeviceState>(7));
  try {
    device->ToString();
    FAIL() << "no assertion failure";
  } catch (const EAssertionFailed& error) {
    EXPECT_STREQ(error.what(), "Assertion failure (GUI.TreeData, line 549)");
  }
}

TEST_F(DeviceTest, AdoptedPasswordAuthenticatesTheNextCommands) {
  auto device = MakeDevice();
  device->Settings().SetPassword("n3w");
  // AdoptPassword takes the password set in Settings(), and the next request authenticates with
  // it.
  device->AdoptPassword();
  device->AddCommand(XmlGetProcessTable, {}, {}, Note(), NoContext());
  ASSERT_TRUE(QTest::qWaitFor([&] { return Completed.size() == 1; }, 5000));
  EXPECT_EQ(device->Password(), "n3w");
  EXPECT_EQ(Peer.Requests().front().Authorization, "Basic YWRtaW46bjN3") << "admin:n3w";
}

TEST_F(DeviceTest, MaxRateIsTheLargerSampleOfBothDirections) {
  auto device = MakeDevice();
  device->RecvFlow().SetItem(3, 700);
  // The send sample does not fit in 32 bits, so the maximum must keep the full 64-bit value.
  device->SendFlow().SetItem(100, 0xFFFFFFFF01ull);
  EXPECT_EQ(device->GetMaxRate(), 0xFFFFFFFF01ull);
}

TEST_F(DeviceTest, DestroyingAnIdleDeviceReturnsAtOnce) {
  auto device = MakeDevice();
  const auto started = std::chrono::steady_clock::now();
  device.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(DeviceTest, DestroyingDuringARequestToASilentPeerSendsNothingQueued) {
  // The silent peer does not answer the first request before Release, and the default timeouts
  // would wait 30 s for it.
  Peer.SetHandler(Peer.Silent());
  auto device = MakeDevice(); // the default read time-out of 30 s
  bool completed = false;
  device->AddCommand(
      XmlGetProcessTable, {}, {}, [&](auto&&...) { completed = true; }, NoContext());
  ASSERT_TRUE(Peer.WaitForRequests(1));
  TTracked second, third;
  device->AddCommand(
      XmlGetConnections, {}, {}, [&](auto&&...) { completed = true; }, second.Context());
  device->AddCommand(
      XmlGetAutoBlock, {}, {}, [&](auto&&...) { completed = true; }, third.Context());

  const auto started = std::chrono::steady_clock::now();
  // Destroying the device frees the two queued contexts without sending them, and it does not wait
  // for the hanging request.
  device.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "no wait for the read time-out";
  EXPECT_TRUE(second.Released());
  EXPECT_TRUE(third.Released());
  // Events run after the reset must not bring a late completion.
  QTest::qWait(100);
  EXPECT_FALSE(completed);
  // The held request is released only after the checks, and the peer still counts one request.
  Peer.Release();
  EXPECT_EQ(Peer.RequestCount(), 1u);
}

TEST_F(DeviceTest, DestroyingWithAHandOverNotYetRunRunsNoCompletion) {
  auto device = MakeDevice();
  bool completed = false;
  device->AddCommand(
      XmlGetProcessTable, {}, {}, [&](auto&&...) { completed = true; }, NoContext());
  ASSERT_TRUE(Peer.WaitForRequests(1));
  GiveTheWorkerTime(); // the worker waits for the main thread, which runs no events yet

  const auto started = std::chrono::steady_clock::now();
  // The hand-over is queued but not yet run when the device goes; once events run, it finds the
  // device gone and runs neither the completion nor OnChange.
  device.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  QTest::qWait(100); // the queued hand-over reaches the main thread now
  EXPECT_FALSE(completed);
  EXPECT_EQ(Changes, 0);
}

// A window that closes itself when its device fails frees the device from inside the
// failure's hand-over: the device goes once the hand-over has ended, without deadlock.
TEST_F(DeviceTest, DeviceFreedByItsOwnHandOverGoesAfterIt) {
  Peer.SetHandler(TFakeServicePeer::Fail("Gone"));
  auto device = MakeDevice();
  std::weak_ptr<TNodeDevice> watched = device;
  // device is captured by reference, so the reset inside OnChange drops the only strong owner
  // while the hand-over is still running.
  device->SetOnChange([&](TNodeDevice& Sender) {
    EXPECT_EQ(Sender.State(), dsNotConnected);
    device.reset();
  });
  device->AddCommand(XmlGetProcessTable, {}, {}, Note(), NoContext());
  // watched expires only once the device has really been destroyed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return watched.expired(); }, 5000));
  EXPECT_TRUE(Completed.empty());
}

TEST(CommandContextTest, HoldsOneKindOfDataAndChecksWhatIsAsked) {
  EXPECT_EQ(NoContext().Kind(), ckNone);
  // Each factory fixes the kind, and reading an accessor of another kind raises EAssertionFailed.
  const TCommandContext node = TCommandContext::Node(42);
  EXPECT_EQ(node.Kind(), ckNode);
  EXPECT_EQ(node.NodeId(), 42u);
  const TCommandContext text = TCommandContext::String(QStringLiteral("/usr/bin/app"));
  EXPECT_EQ(text.Kind(), ckString);
  EXPECT_EQ(text.Text(), "/usr/bin/app");
  EXPECT_THROW(text.NodeId(), EAssertionFailed);
  EXPECT_THROW(node.Data(), EAssertionFailed);
  TTracked tracked;
  {
    // The object context owns the tracked object, so leaving the block releases it.
    const TCommandContext object = tracked.Context();
    EXPECT_EQ(object.Kind(), ckObject);
    EXPECT_FALSE(tracked.Released());
  }
  EXPECT_TRUE(tracked.Released());
}

} // namespace
