#include "GUI.TreeData.h"

#include "Common.Lang.h"
#include "Common.UIFormat.h"

#include <QLocale>

#include <algorithm>
#include <array>
#include <chrono>

namespace {

constexpr std::string_view UnitName = "GUI.TreeData";
constexpr const char16_t* NotConnectedText = u"Not connected";
constexpr const char16_t* VersionMismatchText = u"Version mismatch";
constexpr const char16_t* InitialStatusText = u"none";

// A failure's message as the tree shows it: one line, lower case in the user's language.
QString StatusTextOf(const std::string& Message) {
  return QLocale().toLower(QString::fromStdString(Message).replace(QStringLiteral("\r\n"), QStringLiteral(": ")));
}

// Sets an event when its scope ends, however it ends.
class TSetOnExit {
public:
  explicit TSetOnExit(TAutoResetEvent& Event) : FEvent(Event) {}
  ~TSetOnExit() { FEvent.Set(); }
  TSetOnExit(const TSetOnExit&) = delete;
  TSetOnExit& operator=(const TSetOnExit&) = delete;

private:
  TAutoResetEvent& FEvent;
};

} // namespace

// ---------------------------------------------------------------------------
// TCommandContext

TCommandContext TCommandContext::Node(TNodeId Id) {
  TCommandContext context;
  context.FData = Id;
  return context;
}

TCommandContext TCommandContext::String(QString Text) {
  TCommandContext context;
  context.FData = std::move(Text);
  return context;
}

TCommandContext TCommandContext::Object(std::unique_ptr<TContextObject> Object) {
  Assert(Object != nullptr, UnitName, __LINE__);
  TCommandContext context;
  context.FData = std::move(Object);
  return context;
}

TNodeId TCommandContext::NodeId() const {
  Assert(Kind() == ckNode, UnitName, __LINE__);
  return std::get<TNodeId>(FData);
}

const QString& TCommandContext::Text() const {
  Assert(Kind() == ckString, UnitName, __LINE__);
  return std::get<QString>(FData);
}

TContextObject& TCommandContext::Data() const {
  Assert(Kind() == ckObject, UnitName, __LINE__);
  return *std::get<std::unique_ptr<TContextObject>>(FData);
}

// ---------------------------------------------------------------------------
// TNodeDevice

std::shared_ptr<TNodeDevice> TNodeDevice::Create(const QString& Host, const QString& Password,
                                                 THttpTimeouts Timeouts) {
  auto device = std::make_shared<TNodeDevice>(TPrivate{}, Host, Password, Timeouts);
  device->Start();
  return device;
}

TNodeDevice::TNodeDevice(TPrivate, const QString& Host, const QString& Password, THttpTimeouts Timeouts)
    : FNodeName(Host), FHost(Host), FPassword(Password), FStatusText(QString::fromUtf16(InitialStatusText)),
      FHttpClient(Timeouts) {
  FHttpClient.SetHost(Host);
  FHttpClient.SetPassword(Password);
}

TNodeDevice::~TNodeDevice() {
  Terminate();
  FHandOver.Cancel();
  if (Started()) {
    // A request in flight ends at the first abort; one that began its connection just
    // before the abort was seen is ended by a later one.
    do
      FHttpClient.Abort();
    while (!FWorkerDone.Wait(std::chrono::milliseconds(50)));
  }
  WaitFor();
}

void TNodeDevice::AddCommand(TXMLCommand Command, QStringList Names, TVariantDynArray Values,
                             TCommandCompleteEvent OnComplete, TCommandContext Context) {
  if (FState != dsReady && Command != XmlSessionSetup) return; // Context is released here
  auto item = std::make_unique<TCommandItem>(
      TCommandItem{Command, std::move(Names), std::move(Values), std::move(OnComplete), std::move(Context)});
  {
    TLockGuard lock(FQueue);
    FQueue.Enqueue(std::move(item));
  }
  FQueueEvent.Set();
}

bool TNodeDevice::IsLocal() const {
  if (FState != dsReady) return false;
  const std::optional<TPeerAddress> peer = FHttpClient.PeerAddress();
  return peer && peer->IsThisComputer();
}

QString TNodeDevice::DisplayHost() const { return FState == dsReady ? FNodeName : FHttpClient.Host(); }

uint64_t TNodeDevice::GetMaxRate() const { return std::max(FRecvFlow.GetMax(), FSendFlow.GetMax()); }

void TNodeDevice::AdoptPassword() {
  FPassword = QString::fromStdString(FSettings.Password());
  FHttpClient.SetPassword(FPassword);
}

QString TNodeDevice::ToString() const {
  switch (FState) {
  case dsNotConnected:
    return Format(QStringLiteral("%s: %s (%s)"),
                  {FNodeName, Translate(QString::fromUtf16(NotConnectedText)), FStatusText});
  case dsConnecting:
    return FNodeName;
  case dsVersionMismatch:
    return Format(QStringLiteral("%s: %s"), {FNodeName, Translate(QString::fromUtf16(VersionMismatchText))});
  case dsReady:
    return FNick.isEmpty() ? FNodeName : FNick;
  }
  RaiseAssertionFailure(UnitName, 549);
}

void TNodeDevice::Execute() {
  const TSetOnExit done(FWorkerDone);
  // Pending hand-overs hold this weak handle, never the device itself: one that reaches
  // the main thread after the device is gone runs nothing.
  const std::weak_ptr<const void> owner = weak_from_this();
  const std::array descriptors{FShutdown.Descriptor(), FQueueEvent.Descriptor()};
  while (!Terminated()) {
    const int signalled = WaitForReadable(descriptors, std::chrono::milliseconds(-1));
    if (signalled == 0) return;
    Assert(signalled == 1, UnitName, 401);
    if (FQueueEvent.TryConsume()) SendQueuedCommands(owner);
  }
}

void TNodeDevice::SendQueuedCommands(const std::weak_ptr<const void>& Owner) {
  while (!Terminated()) {
    std::unique_ptr<TCommandItem> item;
    {
      TLockGuard lock(FQueue);
      item = FQueue.Extract();
    }
    if (!item) return;
    try {
      FHttpClient.SendCommand(item->Command, item->Names, item->Values);
      if (!Terminated())
        FHandOver.Run(Owner, [this, &item] {
          item->OnComplete(*this, FHttpClient.Reader(), item->Context);
          if (FOnChange) FOnChange(*this);
        });
    } catch (const std::exception& error) {
      Fail(Owner, error.what());
    }
  }
}

void TNodeDevice::Fail(const std::weak_ptr<const void>& Owner, const std::string& Message) {
  FHttpClient.SetConnected(false);
  if (Terminated()) return;
  try {
    // The queue is emptied here, on the main thread, together with the change of state:
    // a command queued before this runs goes with it, and none is taken afterwards
    // until a new session setup.
    FHandOver.Run(Owner, [this, &Message] {
      {
        TLockGuard lock(FQueue);
        FQueue.Clear();
      }
      FStatusText = StatusTextOf(Message);
      SetState(dsNotConnected);
      if (FOnChange) FOnChange(*this);
    });
  } catch (const std::exception&) {
    // The refresh after a failure failed in turn: the device's state is set already.
  }
}
