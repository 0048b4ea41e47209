/*
 * Keeps the data behind the console's tree. Each TNodeDevice owns an HTTP client and a worker
 * thread. The worker takes commands first from the normal queue, then from the background queue,
 * sends them, and hands their completions to the main thread, where a failure clears both queues
 * and sets dsNotConnected. Process and connection rows are read from XML replies, capped by a
 * memory-based row limit, and carry a lookup3 identity hash. Merge plans and TProcessRows match a
 * reply's rows to the current entries by identity. Published property tables expose each entry's
 * values by name.
 */
#include "GUI.TreeData.h"

#include "Common.Lang.h"
#include "Common.UIFormat.h"
#include "GUI.VisibleText.h"
#include "Lookup3.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include <unistd.h>
#include <unordered_map>

namespace {

constexpr std::string_view UnitName = "GUI.TreeData";
constexpr const char16_t* NotConnectedText = u"Not connected";
constexpr const char16_t* VersionMismatchText = u"Version mismatch";
constexpr const char16_t* InitialStatusText = u"none";
constexpr const char16_t* TableCutText = u"%s (only %s of %s processes shown)";
constexpr const char16_t* TooManyLoginsText = u"too many login attempts: the service takes the next one in %s s";
constexpr const char16_t* PasswordUnreadableText =
    u"the remembered password could not be read: give it again with Reconnect";

// A failure's message as the tree shows it: one line, lower case in the user's language.
QString StatusTextOf(const std::string& Message) {
  // Example: "Access denied\r\nLogin failed" becomes "access denied: login failed", lowered by the
  // user's locale.
  return QLocale().toLower(QString::fromStdString(Message).replace(QStringLiteral("\r\n"), QStringLiteral(": ")));
}

// Sets an event when its scope ends, however it ends.
class TSetOnExit {
public:
  // Used by Execute, so FWorkerDone is set whether the worker returns or throws, and the
  // destructor's wait always ends.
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
  // A context of object kind always holds an object, so Data can dereference it without a check.
  Assert(Object != nullptr, UnitName, __LINE__);
  TCommandContext context;
  context.FData = std::move(Object);
  return context;
}

TNodeId TCommandContext::NodeId() const {
  // Each accessor asserts the kind first, so asking for the wrong one fails the assertion instead
  // of reaching std::get.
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

std::shared_ptr<TNodeDevice> TNodeDevice::Create(const QString& Host, const QString& Password, THttpTimeouts Timeouts) {
  auto made = std::make_unique<TNodeDevice>(TPrivate{}, Host, Password, Timeouts);
  // The shared handle's deleter retires the device instead of waiting for its worker.
  std::shared_ptr<TNodeDevice> device(made.release(), &TNodeDevice::Retire);
  // Start runs only after the shared handle owns the device, so the weak_from_this taken in
  // Execute refers to a live owner.
  device->Start();
  return device;
}

void TNodeDevice::ClearQueues() {
  // Both queues are guarded by the one FQueue lock, which SendQueuedCommands also takes.
  TLockGuard lock(FQueue);
  FQueue.Clear();
  FBackgroundQueue.clear();
}

void TNodeDevice::Retire(TNodeDevice* Device) {
  // A device that was never started is destroyed right here, when this unique_ptr leaves scope.
  std::unique_ptr<TNodeDevice> owned(Device);
  // Told at once, on the releasing thread: no hand-over runs any more, and the queue's
  // commands (and what their completions hold) go here.
  owned->Terminate();
  owned->FHandOver.Cancel();
  owned->ClearQueues();
  if (!owned->Started()) return;
  // Ending a request in flight waits for a connection under way (the HTTP component
  // holds its socket's lock while it connects), and a name being resolved cannot be
  // ended at all: the destructor aborts and waits for the worker on a thread of its own,
  // so that removing, replacing or closing never holds the main thread. At the
  // program's end such a thread goes with the process.
  try {
    // If making the thread throws, the lambda already holds the device, and its destruction during
    // unwinding runs the destructor on this thread.
    std::thread([device = std::move(owned)]() mutable { device.reset(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: wait here.
  }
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
  // Terminate and the hand-over's cancel come first, so the worker takes no new command and no
  // completion reaches the main thread during teardown. The abort is repeated every 50 ms until
  // the worker signals FWorkerDone, then WaitFor joins it.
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
                             TCommandCompleteEvent OnComplete, TCommandContext Context, TCommandPriority Priority,
                             TReplyReader ReadReply) {
  // Until the device is ready only a session setup is taken, which is how a new session begins
  // after a failure.
  if (FState != dsReady && Command != XmlSessionSetup) return; // Context is released here
  auto item = std::make_unique<TCommandItem>(TCommandItem{
      Command, std::move(Names), std::move(Values), std::move(OnComplete), std::move(Context), std::move(ReadReply)});
  {
    TLockGuard lock(FQueue);
    // Background commands are sent only when the normal queue is empty.
    if (Priority == TCommandPriority::cpBackground)
      FBackgroundQueue.push_back(std::move(item));
    else
      FQueue.Enqueue(std::move(item));
  }
  // The event is set after the lock is released, and the worker drains every queued command per
  // wake-up.
  FQueueEvent.Set();
}

bool TNodeDevice::IsLocal() const {
  // Only a ready device with a known peer address can count as local.
  if (FState != dsReady) return false;
  const std::optional<TPeerAddress> peer = FHttpClient.PeerAddress();
  return peer && peer->IsThisComputer();
}

QString TNodeDevice::DisplayHost() const { return FState == dsReady ? FNodeName : FHttpClient.Host(); }

// Peak rate of either direction, the larger of the two.
uint64_t TNodeDevice::GetMaxRate() const { return std::max(FRecvFlow.GetMax(), FSendFlow.GetMax()); }

void TNodeDevice::AdoptPassword() {
  // Takes the password from the settings, forgets the unreadable stored text, and gives the
  // password to the HTTP client for the next login.
  FPassword = QString::fromStdString(FSettings.Password());
  FStoredPassword.clear();
  FHttpClient.SetPassword(FPassword);
}

QString TNodeDevice::ToString() const {
  switch (FState) {
  case dsNotConnected:
    return VisibleText(Format(QStringLiteral("%s: %s (%s)"),
                              {FNodeName, Translate(QString::fromUtf16(NotConnectedText)), FStatusText}));
  case dsConnecting:
    return VisibleText(FNodeName);
  case dsVersionMismatch:
    return VisibleText(
        Format(QStringLiteral("%s: %s"), {FNodeName, Translate(QString::fromUtf16(VersionMismatchText))}));
  case dsReady: {
    const QString name = VisibleText(FNick.isEmpty() ? FNodeName : FNick);
    if (!TableCut()) return name;
    // A reply that a hostile or broken service made larger than any computer's is cut;
    // the device says so rather than leaving rows out silently.
    return Format(Translate(QString::fromUtf16(TableCutText)),
                  {name, QLocale().toString(qulonglong(FRowsTaken)), QLocale().toString(qulonglong(FRowsSent))});
  }
  }
  RaiseAssertionFailure(UnitName, 549);
}

void TNodeDevice::Execute() {
  const TSetOnExit done(FWorkerDone);
  // Pending hand-overs hold this weak handle, never the device itself: one that reaches
  // the main thread after the device is gone runs nothing.
  const std::weak_ptr<const void> owner = weak_from_this();
  // Index 0 is the shutdown event and index 1 the queue event; WaitForReadable's result is the
  // index that became readable, and -1 waits without a timeout.
  const std::array descriptors{FShutdown.Descriptor(), FQueueEvent.Descriptor()};
  while (!Terminated()) {
    const int signalled = WaitForReadable(descriptors, std::chrono::milliseconds(-1));
    if (signalled == 0) return;
    Assert(signalled == 1, UnitName, 401);
    // The event is consumed before the queues are drained, so a command queued during the drain
    // sets it again and is not lost.
    if (FQueueEvent.TryConsume()) SendQueuedCommands(owner);
  }
}

void TNodeDevice::SendQueuedCommands(const std::weak_ptr<const void>& Owner) {
  while (!Terminated()) {
    std::unique_ptr<TCommandItem> item;
    {
      TLockGuard lock(FQueue);
      // The normal queue is always tried first, and a background item is taken only when it is
      // empty.
      item = FQueue.Extract();
      if (!item && !FBackgroundQueue.empty()) {
        item = std::move(FBackgroundQueue.front());
        FBackgroundQueue.pop_front();
      }
    }
    if (!item) return;
    try {
      FHttpClient.SendCommand(item->Command, item->Names, item->Values);
      // The reply is parsed here on the worker thread and kept in the context as prepared data, so
      // the completion on the main thread can use it.
      if (item->ReadReply && !Terminated()) item->Context.SetPrepared(item->ReadReply(FHttpClient.Reader()));
      if (!Terminated())
        FHandOver.Run(Owner, [this, &item] {
          item->OnComplete(*this, FHttpClient.Reader(), item->Context);
          if (FOnChange) FOnChange(*this);
        });
    } catch (const std::exception& error) {
      // A failure while sending or reading goes to Fail, and the loop goes on with the next item
      // unless terminated.
      Fail(Owner, error);
    }
  }
}

void TNodeDevice::Fail(const std::weak_ptr<const void>& Owner, const std::exception& Error) {
  // The client is marked disconnected at once on the worker thread, even while terminating.
  FHttpClient.SetConnected(false);
  if (Terminated()) return;
  try {
    // The queue is emptied here, on the main thread, together with the change of state:
    // a command queued before this runs goes with it, and none is taken afterwards
    // until a new session setup.
    FHandOver.Run(Owner, [this, &Error] {
      ClearQueues();
      // A login refusal sets the status and the retry rules through TakeRefusal; any other error
      // shows its message as one lower-case line.
      if (const auto* refusal = dynamic_cast<const ELoginRefused*>(&Error))
        TakeRefusal(*refusal);
      else
        FStatusText = StatusTextOf(Error.what());
      SetState(dsNotConnected);
      if (FOnChange) FOnChange(*this);
    });
  } catch (const std::exception&) {
    // The refresh after a failure failed in turn: the device's state is set already.
  }
}

void TNodeDevice::TakeRefusal(const ELoginRefused& Refusal) {
  // Every refusal reason sets the earliest retry time, including OtherReason.
  FRetryNotBefore = std::chrono::steady_clock::now() + Refusal.RetryAfter();
  switch (Refusal.Reason()) {
  // Wrong password and missing password both block further automatic tries through FLoginRefused.
  // OtherReason and TooManyLogins only wait out the delay.
  case TLoginRefusal::WrongPassword:
    FStatusText = StatusTextOf(Refusal.what());
    FLoginRefused = true;
    break;
  case TLoginRefusal::RemoteWithoutPassword:
  case TLoginRefusal::UserWithoutPassword:
    // The service says what to do; until it is done another try is refused the same way.
    FStatusText = Translate(QString::fromUtf8(Refusal.what()));
    FLoginRefused = true;
    break;
  case TLoginRefusal::OtherReason:
    // OtherReason's text is shown as the service sent it, neither translated nor lowered.
    FStatusText = QString::fromUtf8(Refusal.what());
    break;
  case TLoginRefusal::TooManyLogins:
    // Example: a RetryAfter of 30 s reads "too many login attempts: the service takes the next one
    // in 30 s".
    FStatusText =
        Format(Translate(QString::fromUtf16(TooManyLoginsText)), {QString::number(Refusal.RetryAfter().count())});
    break;
  }
}

bool TNodeDevice::MayRetryLogin() const {
  // Both conditions must hold: no standing refusal, and the delay from the last refusal has
  // passed.
  return !FLoginRefused && std::chrono::steady_clock::now() >= FRetryNotBefore;
}

void TNodeDevice::SetPasswordUnreadable(const QString& Stored) {
  // The unreadable stored text is kept, and automatic retries stop until the user acts.
  FStoredPassword = Stored;
  FStatusText = Translate(QString::fromUtf16(PasswordUnreadableText));
  FLoginRefused = true;
  SetState(dsNotConnected);
}

// ---------------------------------------------------------------------------
// Identity hashes

namespace {

// Chains lookup3 over values, each call starting from the previous result: the
// console's identity of an entry, the same on every machine (bytes little-endian).
class TIdentityHasher {
public:
  // Each value is hashed at a fixed width, low byte first. For example a uint32_t 0x01020304 is
  // hashed as the bytes 04 03 02 01, and a bool as a single byte 0 or 1.
  void Add(uint64_t Value) { AddBytes<8>(Value); }
  void Add(uint32_t Value) { AddBytes<4>(Value); }
  void Add(bool Value) { AddBytes<1>(Value ? 1 : 0); }
  // The UTF-16 code units, low byte first; an empty text is a call of length 0.
  void Add(const QString& Value) {
    // FBytes is reused across calls, so only a longer text grows it.
    FBytes.resize(size_t(Value.size()) * 2);
    size_t at = 0;
    for (const QChar unit : Value) {
      FBytes[at++] = static_cast<uint8_t>(unit.unicode() & 0xFF);
      FBytes[at++] = static_cast<uint8_t>(unit.unicode() >> 8);
    }
    // Each call seeds lookup3 with the previous result, so the order of the Add calls is part of
    // the identity.
    FValue = HashLittle(FBytes, FValue);
  }
  uint32_t Value() const { return FValue; }

private:
  template <size_t Size> void AddBytes(uint64_t Value) {
    std::array<uint8_t, Size> bytes;
    for (size_t i = 0; i < Size; ++i)
      bytes[i] = static_cast<uint8_t>(Value >> (8 * i));
    FValue = HashLittle(bytes, FValue);
  }

  // The chain starts from seed 0.
  uint32_t FValue = 0;
  std::vector<uint8_t> FBytes;
};

uint32_t ProcessIdentityHash(const TProcessIdentity& Identity) {
  TIdentityHasher hasher;
  // Changing the order or the types of these fields changes every process's identity hash.
  hasher.Add(Identity.RowId);
  hasher.Add(Identity.ProcessID);
  hasher.Add(Identity.IsService);
  hasher.Add(Identity.FileName);
  hasher.Add(Identity.Description);
  return hasher.Value();
}

uint32_t ConnectionIdentityHash(uint64_t Hash) {
  TIdentityHasher hasher;
  // A connection's identity is its 64-bit hash alone, folded to 32 bits by the same chain.
  hasher.Add(Hash);
  return hasher.Value();
}

} // namespace

// ---------------------------------------------------------------------------
// Published properties

QString PropertyValueText(const TPropertyValue& Value) {
  struct TText {
    QString operator()(const QString& Text) const { return Text; }
    QString operator()(int64_t Number) const { return QString::number(Number); }
    QString operator()(uint64_t Number) const { return QString::number(Number); }
    // Booleans print as "True" and "False", not in the user's language.
    QString operator()(bool Flag) const { return Flag ? QStringLiteral("True") : QStringLiteral("False"); }
    QString operator()(const TEnumerationValue& Enumeration) const { return Enumeration.Identifier; }
  };
  return std::visit(TText{}, Value);
}

QString CtrlTypeIdentifier(TCtrlType Value) {
  static const std::array names{u"ctRegular", u"ctLimited", u"ctDelayed", u"ctBlocked"};
  // A value beyond the table shows as its number, for example 7 as "7".
  return Value < names.size() ? QString::fromUtf16(names[Value]) : QString::number(Value);
}

QString PriorityIdentifier(TPriority Value) {
  static const std::array names{u"prNormal", u"prHigh", u"prLow"};
  return Value < names.size() ? QString::fromUtf16(names[Value]) : QString::number(Value);
}

namespace {

template <typename TObject> using TProperty = TPublishedProperty<TObject>;
constexpr TPropertyKind pkString = TPropertyKind::String;
constexpr TPropertyKind pkSigned = TPropertyKind::Signed;
constexpr TPropertyKind pkUnsigned = TPropertyKind::Unsigned;
constexpr TPropertyKind pkBoolean = TPropertyKind::Boolean;
constexpr TPropertyKind pkEnumeration = TPropertyKind::Enumeration;
constexpr TPropertyKind pkObject = TPropertyKind::Object;

// The read accessors, written once per value type.
TPropertyValue Signed(int32_t Value) { return int64_t{Value}; }
TPropertyValue Unsigned(uint64_t Value) { return Value; }

// Each entry gives a property's name, its kind, a flag set only on the object-kind entry, and the
// accessor that reads it. The object property yields the referred device's text, or an empty text
// when there is none.
const std::array ProcessProperties{
    TProperty<TNodeProcess>{"RowId", pkUnsigned, false, [](const TNodeProcess& P) { return Unsigned(P.RowId()); }},
    TProperty<TNodeProcess>{"Pinned", pkBoolean, false, [](const TNodeProcess& P) { return TPropertyValue(P.Pinned); }},
    TProperty<TNodeProcess>{"Skipped", pkBoolean, false,
                            [](const TNodeProcess& P) { return TPropertyValue(P.Skipped); }},
    TProperty<TNodeProcess>{"FileName", pkString, false,
                            [](const TNodeProcess& P) { return TPropertyValue(P.FileName()); }},
    TProperty<TNodeProcess>{"IsService", pkBoolean, false,
                            [](const TNodeProcess& P) { return TPropertyValue(P.IsService()); }},
    TProperty<TNodeProcess>{"IsCritical", pkBoolean, false,
                            [](const TNodeProcess& P) { return TPropertyValue(P.IsCritical); }},
    TProperty<TNodeProcess>{"Connected", pkBoolean, false,
                            [](const TNodeProcess& P) { return TPropertyValue(P.Connected); }},
    TProperty<TNodeProcess>{"ProcessID", pkUnsigned, false,
                            [](const TNodeProcess& P) { return Unsigned(P.ProcessID()); }},
    TProperty<TNodeProcess>{"Description", pkString, false,
                            [](const TNodeProcess& P) { return TPropertyValue(P.Description()); }},
    TProperty<TNodeProcess>{"RecvLimit", pkSigned, false, [](const TNodeProcess& P) { return Signed(P.RecvLimit); }},
    TProperty<TNodeProcess>{"SendLimit", pkSigned, false, [](const TNodeProcess& P) { return Signed(P.SendLimit); }},
    TProperty<TNodeProcess>{"RecvDelay", pkSigned, false, [](const TNodeProcess& P) { return Signed(P.RecvDelay); }},
    TProperty<TNodeProcess>{"SendDelay", pkSigned, false, [](const TNodeProcess& P) { return Signed(P.SendDelay); }},
    TProperty<TNodeProcess>{"CtrlType", pkEnumeration, false,
                            [](const TNodeProcess& P) {
                              return TPropertyValue(TEnumerationValue{P.CtrlType, CtrlTypeIdentifier(P.CtrlType)});
                            }},
    TProperty<TNodeProcess>{"Priority", pkEnumeration, false,
                            [](const TNodeProcess& P) {
                              return TPropertyValue(TEnumerationValue{P.Priority, PriorityIdentifier(P.Priority)});
                            }},
    TProperty<TNodeProcess>{
        "NodeDevice", pkObject, true,
        [](const TNodeProcess& P) { return TPropertyValue(P.NodeDevice() ? P.NodeDevice()->ToString() : QString()); }},
};

// Connection properties follow the same layout; NodeProcess yields the owning process's text or an
// empty one.
const std::array ConnectionProperties{
    TProperty<TNodeConnection>{"Hash", pkUnsigned, false, [](const TNodeConnection& C) { return Unsigned(C.Hash()); }},
    TProperty<TNodeConnection>{"Value", pkString, false,
                               [](const TNodeConnection& C) { return TPropertyValue(C.Value); }},
    TProperty<TNodeConnection>{"Address", pkString, false,
                               [](const TNodeConnection& C) { return TPropertyValue(C.Address); }},
    TProperty<TNodeConnection>{"Location", pkString, false,
                               [](const TNodeConnection& C) { return TPropertyValue(C.Location); }},
    TProperty<TNodeConnection>{"Outbound", pkBoolean, false,
                               [](const TNodeConnection& C) { return TPropertyValue(C.Outbound); }},
    TProperty<TNodeConnection>{"NodeProcess", pkObject, true,
                               [](const TNodeConnection& C) {
                                 return TPropertyValue(C.NodeProcess() ? C.NodeProcess()->ToString() : QString());
                               }},
};

} // namespace

// ---------------------------------------------------------------------------
// TFlowHoldingClass, TNodeProcess, TNodeConnection

void TFlowHoldingClass::CopyFlows(const TFlowHoldingClass& Source) {
  RecvBytes = Source.RecvBytes;
  SendBytes = Source.SendBytes;
  RecvFlow = Source.RecvFlow;
  SendFlow = Source.SendFlow;
}

TNodeProcess::TNodeProcess(TNodeDevice* Device, TProcessIdentity Identity)
    : FIdentity(std::move(Identity)), FIdentityHash(ProcessIdentityHash(FIdentity)), FNodeDevice(Device) {}

void TNodeProcess::CopyValues(const TNodeProcess& Source) {
  // Only an entry with the same identity may be copied from; values and flows change, while
  // identity and device stay.
  Assert(SameIdentity(Source), UnitName, 498);
  CopyFlows(Source);
  Connected = Source.Connected;
  RecvLimit = Source.RecvLimit;
  SendLimit = Source.SendLimit;
  RecvDelay = Source.RecvDelay;
  SendDelay = Source.SendDelay;
  CtrlType = Source.CtrlType;
  Priority = Source.Priority;
  IsCritical = Source.IsCritical;
  Pinned = Source.Pinned;
  Skipped = Source.Skipped;
}

// Example: "/usr/bin/ssh" gives "ssh", and a name without '/' is returned whole because
// lastIndexOf gives -1.
QString TNodeProcess::GetExeName() const { return FIdentity.FileName.mid(FIdentity.FileName.lastIndexOf(u'/') + 1); }

QString TNodeProcess::ToString() const {
  // A process without an image path (a kernel thread) is known by its description only.
  const bool byDescription = !FIdentity.Description.isEmpty() && (ViewAsName || FIdentity.FileName.isEmpty());
  return VisibleText(byDescription ? FIdentity.Description : GetExeName());
}

QString TNodeConnection::ToString() const { return VisibleText(Value); }

void TNodeProcess::AddCommand(TXMLCommand Command, QStringList Names, TVariantDynArray Values,
                              TCommandCompleteEvent OnComplete, TCommandContext Context,
                              TCommandPriority Priority) const {
  // FNodeDevice must be set; the command joins that device's queue and is dropped there unless the
  // device is ready.
  FNodeDevice->AddCommand(Command, std::move(Names), std::move(Values), std::move(OnComplete), std::move(Context),
                          Priority);
}

std::span<const TPublishedProperty<TNodeProcess>> TNodeProcess::PublishedProperties() { return ProcessProperties; }

TNodeConnection::TNodeConnection(TNodeProcess* Process, uint64_t Hash)
    : FHash(Hash), FIdentityHash(ConnectionIdentityHash(Hash)), FNodeProcess(Process) {}

void TNodeConnection::CopyValues(const TNodeConnection& Source) {
  Assert(SameIdentity(Source), UnitName, 603);
  Value = Source.Value;
  Address = Source.Address;
  Outbound = Source.Outbound;
  Location = Source.Location;
  CopyFlows(Source);
}

void TNodeConnection::AddCommand(TXMLCommand Command, QStringList Names, TVariantDynArray Values,
                                 TCommandCompleteEvent OnComplete, TCommandContext Context) const {
  // Forwarded through the owning process, with the priority left to its default.
  FNodeProcess->AddCommand(Command, std::move(Names), std::move(Values), std::move(OnComplete), std::move(Context));
}

std::span<const TPublishedProperty<TNodeConnection>> TNodeConnection::PublishedProperties() {
  return ConnectionProperties;
}

// ---------------------------------------------------------------------------
// Reading and matching a reply's rows

namespace {

constexpr const char* ProcessListName = "process";
constexpr const char* ConnectionListName = "connection";

QString ReadText(const TXMLReader& Reader, const char* Name) { return QString::fromStdString(Reader.ReadString(Name)); }

// A history's text; a missing element leaves every sample 0.
void ReadFlow(const TXMLReader& Reader, const char* Name, TFlowInfo& Flow) {
  const std::string text = Reader.ReadString(Name);
  // An empty text counts as missing and leaves the history untouched.
  if (!text.empty()) Flow.SetAsString(text);
}

void ReadTraffic(const TXMLReader& Reader, TFlowHoldingClass& Entry) {
  Entry.RecvBytes = Reader.ReadUInt64("recv-bytes");
  Entry.SendBytes = Reader.ReadUInt64("send-bytes");
  ReadFlow(Reader, "recv-flow", Entry.RecvFlow);
  ReadFlow(Reader, "send-flow", Entry.SendFlow);
}

std::unique_ptr<TNodeProcess> ReadProcess(const TXMLReader& Reader, TNodeDevice* Device) {
  TProcessIdentity identity;
  identity.RowId = Reader.ReadUInt64("row");
  // Process ids travel unsigned and are read signed 64-bit; the low 32 bits count.
  identity.ProcessID = static_cast<uint32_t>(Reader.ReadInt64("pid"));
  identity.FileName = ReadText(Reader, "name");
  identity.Description = ReadText(Reader, "desc");
  identity.IsService = Reader.ReadBool("service");
  auto process = std::make_unique<TNodeProcess>(Device, std::move(identity));
  process->IsCritical = Reader.ReadBool("critical");
  process->Connected = Reader.ReadBool("connected");
  ReadTraffic(Reader, *process);
  process->RecvLimit = Reader.ReadInteger("recv-limit");
  process->SendLimit = Reader.ReadInteger("send-limit");
  process->RecvDelay = Reader.ReadInteger("recv-delay");
  process->SendDelay = Reader.ReadInteger("send-delay");
  // Both travel as integers and are kept in one byte.
  process->CtrlType = static_cast<TCtrlType>(static_cast<uint8_t>(Reader.ReadInteger("ctrl-type")));
  process->Priority = static_cast<TPriority>(static_cast<uint8_t>(Reader.ReadInteger("priority")));
  process->Pinned = Reader.ReadBool("pinned");
  process->Skipped = Reader.ReadBool("skipped");
  return process;
}

std::unique_ptr<TNodeConnection> ReadConnection(const TXMLReader& Reader, TNodeProcess* Process) {
  auto connection = std::make_unique<TNodeConnection>(Process, Reader.ReadUInt64("hash"));
  connection->Value = ReadText(Reader, "remote");
  connection->Outbound = Reader.ReadBool("outbound");
  connection->Address = ReadText(Reader, "address");
  connection->Location = ReadText(Reader, "location");
  ReadTraffic(Reader, *connection);
  return connection;
}

// Reads the first Limit items of the list ListName, by position, with ReadRow; Sent
// takes how many there were.
template <typename TEntry, typename TReadRow>
std::vector<std::unique_ptr<TEntry>> ReadRows(TXMLReader& Reader, const char* ListName, TReadRow ReadRow,
                                              size_t* Sent = nullptr, size_t Limit = ReplyRowLimit()) {
  // The reader's current node is pushed for the scope, so the caller's position is back when the
  // function returns.
  const TXMLBaseIO::TPushedNode list(Reader);
  Reader.SelectNode(ListName);
  const size_t sent = Reader.ChildCount();
  if (Sent != nullptr) *Sent = sent;
  // Example: 120000 rows sent with a limit of 50000 reads the first 50000 and sets Sent to 120000.
  const size_t count = std::min(sent, Limit);
  std::vector<std::unique_ptr<TEntry>> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const TXMLBaseIO::TPushedNode item(Reader);
    Reader.SelectChild(static_cast<int64_t>(i));
    rows.push_back(ReadRow(Reader));
  }
  return rows;
}

template <typename TEntry>
TMergePlan MatchByIndex(std::span<const TEntry* const> Current, std::span<const std::unique_ptr<TEntry>> Reply) {
  // Each identity of the reply with the position of its first entry.
  std::unordered_map<const TEntry*, size_t, TByIdentity<TEntry>, TByIdentity<TEntry>> firstOf;
  firstOf.reserve(Reply.size());
  for (size_t i = 0; i < Reply.size(); ++i)
    firstOf.try_emplace(Reply[i].get(), i);

  TMergePlan plan;
  // The first reply positions of the identities that the remaining current entries have.
  std::vector<bool> kept(Reply.size(), false);
  // Example: Current [A, B] with Reply [A, C, A, C] gives the update (0, 0), the deletion of 1,
  // and the additions 1 and 3. The second A is neither added nor used, and two current entries of
  // one identity would both update from that identity's first row.
  for (size_t i = 0; i < Current.size(); ++i) {
    const auto found = firstOf.find(Current[i]);
    if (found == firstOf.end()) {
      plan.Deletions.push_back(i);
      continue;
    }
    plan.Updates.push_back({i, found->second});
    kept[found->second] = true;
  }
  for (size_t i = 0; i < Reply.size(); ++i)
    if (!kept[firstOf.find(Reply[i].get())->second]) plan.Additions.push_back(i);
  return plan;
}

} // namespace

size_t ReplyRowLimit() {
  // Computed once per process. If sysconf fails the limit is MaxReplyRows, otherwise an eighth of
  // physical memory divided by an entry's estimated size, kept within 1 to MaxReplyRows.
  static const size_t limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return MaxReplyRows;
    // A process entry in the tree: the object, its two histories, its name and node.
    constexpr size_t entryBytes = sizeof(TNodeProcess) + 2 * TFlowInfo::SmallSize * sizeof(uint64_t) + 512;
    const size_t memory = size_t(pages) * size_t(pageSize);
    // Example: 8 GiB gives 1073741824 bytes after dividing by 8; with an entry of 2048 bytes that
    // is 524288 rows, before the clamp.
    return std::clamp(memory / 8 / entryBytes, size_t{1}, MaxReplyRows);
  }();
  return limit;
}

std::vector<std::unique_ptr<TNodeProcess>> ReadProcessRows(TXMLReader& Reader, TNodeDevice* Device, size_t* Sent,
                                                           size_t Limit) {
  return ReadRows<TNodeProcess>(
      Reader, ProcessListName, [Device](const TXMLReader& Row) { return ReadProcess(Row, Device); }, Sent, Limit);
}

TProcessRows::TProcessRows(std::vector<std::unique_ptr<TNodeProcess>> Value, size_t SentRows)
    : Rows(std::move(Value)), Sent(std::max(SentRows, Rows.size())) {
  // At most half the slots taken, so that a search ends soon at a free one.
  size_t size = 16;
  while (size < 2 * Rows.size())
    size *= 2;
  FSlots.assign(size, 0);
  FirstPosition.reserve(Rows.size());
  for (size_t i = 0; i < Rows.size(); ++i) {
    const TNodeProcess& row = *Rows[i];
    RecvSum.SumUp(row.RecvFlow);
    SendSum.SumUp(row.SendFlow);
    // Open addressing with linear probing: a slot holds a row's index plus one, so 0 marks a free
    // slot. A later row of an identity already present keeps the first row's slot, and its
    // FirstPosition entry points to that first row.
    size_t slot = static_cast<uint32_t>(row.GetHashCode()) & (size - 1);
    while (FSlots[slot] != 0 && !Rows[FSlots[slot] - 1]->SameIdentity(row))
      slot = (slot + 1) & (size - 1);
    if (FSlots[slot] == 0) FSlots[slot] = static_cast<uint32_t>(i + 1);
    FirstPosition.push_back(FSlots[slot] - 1);
  }
}

std::optional<size_t> TProcessRows::FirstOf(const TNodeProcess& Entry) const {
  const size_t mask = FSlots.size() - 1;
  // Probing stops at the first free slot, and one always exists because at most half the slots are
  // taken.
  for (size_t slot = static_cast<uint32_t>(Entry.GetHashCode()) & mask; FSlots[slot] != 0; slot = (slot + 1) & mask)
    if (Rows[FSlots[slot] - 1]->SameIdentity(Entry)) return FSlots[slot] - 1;
  return std::nullopt;
}

size_t TProcessKeyHash::operator()(const TProcessKey& Key) const {
  // The row id, process id and file name are mixed together, so keys that differ in any one of
  // them usually hash apart.
  return std::hash<uint64_t>()(Key.RowId * 0x9E3779B97F4A7C15ULL ^ Key.ProcessID) ^ qHash(Key.FileName);
}

// Unlike ReadRows, every row is read with no limit, and only the pid, row and name key of each is
// kept. Rows with equal keys collapse into one entry of the set.
std::unique_ptr<TRunningProcesses> ReadRunningProcesses(TXMLReader& Reader) {
  auto running = std::make_unique<TRunningProcesses>();
  const TXMLBaseIO::TPushedNode list(Reader);
  Reader.SelectNode(ProcessListName);
  const size_t count = Reader.ChildCount();
  running->Keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const TXMLBaseIO::TPushedNode item(Reader);
    Reader.SelectChild(static_cast<int64_t>(i));
    running->Keys.insert(
        {static_cast<uint32_t>(Reader.ReadInt64("pid")), Reader.ReadUInt64("row"), ReadText(Reader, "name")});
  }
  return running;
}

std::vector<std::unique_ptr<TNodeConnection>> ReadConnectionRows(TXMLReader& Reader, TNodeProcess* Process) {
  // Connection rows use the default limit and do not report how many were sent.
  return ReadRows<TNodeConnection>(Reader, ConnectionListName,
                                   [Process](const TXMLReader& Row) { return ReadConnection(Row, Process); });
}

TMergePlan MatchEntries(std::span<const TNodeProcess* const> Current,
                        std::span<const std::unique_ptr<TNodeProcess>> Reply) {
  return MatchByIndex(Current, Reply);
}

TMergePlan MatchEntries(std::span<const TNodeConnection* const> Current,
                        std::span<const std::unique_ptr<TNodeConnection>> Reply) {
  return MatchByIndex(Current, Reply);
}

// ---------------------------------------------------------------------------
// Selection snapshots

QString TObjectSelected::ToString() const { return QStringLiteral("TObjectSelected"); }

TDeviceSelected::TDeviceSelected(TNodeDevice& Device, TNodeId DeviceNode)
    : FDevice(Device.weak_from_this()), FDeviceNode(DeviceNode) {}

void TDeviceSelected::AddCommand(TXMLCommand Command, QStringList Names, TVariantDynArray Values,
                                 TCommandCompleteEvent OnComplete) const {
  // A device removed while a dialog was open takes no more commands, as one not ready.
  if (const std::shared_ptr<TNodeDevice> device = Device())
    device->AddCommand(Command, std::move(Names), std::move(Values), std::move(OnComplete), GetContext());
}

QString TDeviceSelected::ToString() const {
  const std::shared_ptr<TNodeDevice> device = Device();
  // An empty text once the device is gone.
  return device ? device->ToString() : QString();
}

QString TProcessSelected::ToString() const { return Process ? Process->ToString() : QString(); }

QString TConnectionSelected::ToString() const { return Connection ? Connection->ToString() : QString(); }

QString JoinSortedNames(const QStringList& Names) {
  // Names are insertion-sorted by case-insensitive collation. A name that compares equal to one
  // already present is dropped, so the first spelling wins; for example "beta", "Alpha", "ALPHA"
  // gives "Alpha, beta".
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  QStringList sorted;
  for (const QString& name : Names) {
    const auto place =
        std::lower_bound(sorted.begin(), sorted.end(), name,
                         [&](const QString& Left, const QString& Right) { return collator.compare(Left, Right) < 0; });
    if (place != sorted.end() && collator.compare(*place, name) == 0) continue;
    sorted.insert(place, name);
  }
  return sorted.join(QStringLiteral(", "));
}
