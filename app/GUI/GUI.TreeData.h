#pragma once

#include "Common.Shaping.h"
#include "Common.Streaming.h"
#include "Common.Types.h"
#include "GUI.HandOver.h"
#include "GUI.Http.Client.h"
#include "GUI.Types.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

// What the console's tree shows: services ("devices", each with the worker thread that
// sends its commands one at a time and hands every reply back to the main thread), the
// processes each service reports and their connections; the data half of merging a
// reply into the tree; and the snapshots through which commands address a selection.

enum TDeviceState : uint8_t {
  dsNotConnected = 0,
  dsConnecting = 1,      // the session setup is queued
  dsVersionMismatch = 2, // the service runs another version; the device is not used
  dsReady = 3,           // commands are accepted
};

enum TCommandContextKind : uint8_t { ckNode = 0, ckString = 1, ckObject = 2, ckNone = 3 };

// A tree node's identity. Contexts keep it rather than the node's address: a reply
// may arrive after its node was deleted and the address reused.
using TNodeId = uint64_t;

// The base of objects that a command's context owns.
class TContextObject {
public:
  virtual ~TContextObject() = default;
};

// What a command was about, for its completion handler. Owns its string or object.
class TCommandContext final {
public:
  // No data (ckNone).
  TCommandContext() = default;
  static TCommandContext Node(TNodeId Id);
  static TCommandContext String(QString Text);
  static TCommandContext Object(std::unique_ptr<TContextObject> Object);

  TCommandContextKind Kind() const { return static_cast<TCommandContextKind>((FData.index() + 3) % 4); }
  // The data of each kind; asking for another kind than the context's is an assertion failure.
  TNodeId NodeId() const;
  const QString& Text() const;
  TContextObject& Data() const;
  // What the worker made of the reply before the completion runs (a command's
  // TReplyReader), or null.
  TContextObject* Prepared() const { return FPrepared.get(); }
  void SetPrepared(std::unique_ptr<TContextObject> Value) { FPrepared = std::move(Value); }
  // Hands what Prepared gives over to a completion that keeps it beyond its own run.
  std::unique_ptr<TContextObject> TakePrepared() const { return std::move(FPrepared); }

private:
  // Alternatives in the order ckNone, ckNode, ckString, ckObject.
  std::variant<std::monostate, TNodeId, QString, std::unique_ptr<TContextObject>> FData;
  mutable std::unique_ptr<TContextObject> FPrepared;
};

// The context without data.
inline TCommandContext NoContext() { return {}; }

class TNodeDevice;

// Runs on the main thread with the reply loaded and positioned at its root.
using TCommandCompleteEvent =
    std::function<void(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context)>;
using TDeviceChangeEvent = std::function<void(TNodeDevice& Sender)>;
// Runs on the device's worker thread with the reply, before the completion: reading a
// large reply there keeps the main thread free. What it gives reaches the completion as
// its context's Prepared(); what it raises fails the device as a failed request does.
using TReplyReader = std::function<std::unique_ptr<TContextObject>(TCommandReader& Reader)>;

// How a queued command waits: background commands (the programs' icons) go only when no
// other command waits, so that a poll never waits behind them.
enum class TCommandPriority : uint8_t { cpNormal, cpBackground };

class TNodeDevice final : public TWaitableThread, public std::enable_shared_from_this<TNodeDevice> {
  struct TPrivate {};

public:
  // One queued command; destroying it releases what its context owns.
  struct TCommandItem {
    TXMLCommand Command = XmlInvalidCommand;
    QStringList Names;
    TVariantDynArray Values;
    TCommandCompleteEvent OnComplete;
    TCommandContext Context;
    TReplyReader ReadReply;
  };

  // A device in dsNotConnected whose worker waits for commands. Owners keep the shared
  // handle; everybody else (snapshots, windows, pending hand-overs) a weak one. Releasing
  // the last shared handle never waits for the network (see Retire).
  static std::shared_ptr<TNodeDevice> Create(const QString& Host, const QString& Password,
                                             THttpTimeouts Timeouts = DefaultHttpTimeouts);
  TNodeDevice(TPrivate, const QString& Host, const QString& Password, THttpTimeouts Timeouts);
  // Ends the worker without waiting for a request in flight; queued commands are freed
  // unsent and no completion runs any more.
  ~TNodeDevice() override;

  // Queues a command; unless the device is ready, only the session setup is taken and
  // anything else is dropped without trace (what Context owns is released at once).
  void AddCommand(TXMLCommand Command, QStringList Names, TVariantDynArray Values, TCommandCompleteEvent OnComplete,
                  TCommandContext Context, TCommandPriority Priority = TCommandPriority::cpNormal,
                  TReplyReader ReadReply = {});
  void SetState(TDeviceState Value) { FState = Value; }
  // Closes the link; for a completion that refuses the service.
  void Disconnect() { FHttpClient.SetConnected(false); }
  // Ready, and the last reply came from this computer (loopback or an address of its own).
  bool IsLocal() const;
  // The service's name when ready, otherwise the host as typed.
  QString DisplayHost() const;
  // The larger of the largest receive and send samples: the scale of the device's chart cells.
  uint64_t GetMaxRate() const;
  // Takes the password the service has just stored: every later request uses it.
  void AdoptPassword();
  // The device's text in the tree.
  QString ToString() const;

  TDeviceState State() const { return FState; }
  const QString& NodeName() const { return FNodeName; }
  void SetNodeName(const QString& Value) { FNodeName = Value; }
  const QString& Nick() const { return FNick; }
  void SetNick(const QString& Value) { FNick = Value; }
  const QString& Host() const { return FHost; }
  const QString& Password() const { return FPassword; }
  const QString& StatusText() const { return FStatusText; }
  int32_t RecvLimit = 0;
  int32_t SendLimit = 0;
  int32_t RecvDelay = 0;
  int32_t SendDelay = 0;
  TCtrlType CtrlType = ctRegular;
  TFlowInfo& RecvFlow() { return FRecvFlow; }
  TFlowInfo& SendFlow() { return FSendFlow; }
  TFlowInfo& RecvLargeFlow() { return FRecvLargeFlow; }
  TFlowInfo& SendLargeFlow() { return FSendLargeFlow; }
  TDeviceSettings& Settings() { return FSettings; }
  TGUIHttpClient& HttpClient() { return FHttpClient; }
  void SetOnChange(TDeviceChangeEvent Value) { FOnChange = std::move(Value); }
  // How many rows the last process table held and how many of them the console took:
  // the device's text says when a reply was cut.
  void SetTableRows(size_t Taken, size_t Sent) {
    FRowsTaken = Taken;
    FRowsSent = Sent;
  }
  bool TableCut() const { return FRowsTaken < FRowsSent; }
  // Whether the periodic retry may connect the device: not before the wait its service
  // named, and never with a password it refused (until the operator gives another, which
  // makes a new device).
  bool MayRetryLogin() const;
  // The device's password could not be read from the store (Stored is its value there):
  // it is not connected, says so, and keeps Stored for the store until the operator gives
  // the password again.
  void SetPasswordUnreadable(const QString& Stored);
  // The stored value kept in place of a password that could not be read; empty otherwise.
  const QString& StoredPassword() const { return FStoredPassword; }

protected:
  void Execute() override;

private:
  // The deleter of the shared handle: ends the device's work at once and destroys it
  // (waiting for its worker) on another thread. Main thread.
  static void Retire(TNodeDevice* Device);
  // Frees every queued command, unsent.
  void ClearQueues();
  void SendQueuedCommands(const std::weak_ptr<const void>& Owner);
  void Fail(const std::weak_ptr<const void>& Owner, const std::exception& Error);
  // The status text and the retry rule of a refused login. Main thread.
  void TakeRefusal(const ELoginRefused& Refusal);

  QString FNodeName;
  QString FNick;
  QString FHost;
  QString FPassword;
  QString FStoredPassword;
  QString FStatusText;
  TFlowInfo FRecvFlow = TFlowInfo::CreateSmall();
  TFlowInfo FSendFlow = TFlowInfo::CreateSmall();
  TAutoResetEvent FQueueEvent;
  TFlowInfo FRecvLargeFlow = TFlowInfo::CreateLarge();
  TFlowInfo FSendLargeFlow = TFlowInfo::CreateLarge();
  TDeviceSettings FSettings;
  TGUIHttpClient FHttpClient;
  TDeviceChangeEvent FOnChange;
  TDeviceState FState = dsNotConnected;
  bool FLoginRefused = false;
  std::chrono::steady_clock::time_point FRetryNotBefore{};
  size_t FRowsTaken = 0;
  size_t FRowsSent = 0;
  TLockableObjectQueue<TCommandItem> FQueue;
  // Taken only while FQueue is empty; guarded by FQueue's lock.
  std::deque<std::unique_ptr<TCommandItem>> FBackgroundQueue;
  TMainThreadHandOver FHandOver;
  // Set when the worker's body has returned.
  TAutoResetEvent FWorkerDone;
};

// ---------------------------------------------------------------------------
// Processes and connections

// Processes show their description instead of their file name (the View menu's switch).
inline bool ViewAsName = false;

// The traffic of a process or a connection as the service last reported it.
class TFlowHoldingClass {
public:
  TFlowHoldingClass() = default;
  virtual ~TFlowHoldingClass() = default;
  TFlowHoldingClass(const TFlowHoldingClass&) = delete;
  TFlowHoldingClass& operator=(const TFlowHoldingClass&) = delete;

  // Received plus sent bytes: the Session column.
  uint64_t GetTotalBytes() const { return RecvBytes + SendBytes; }

  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;
  TFlowInfo RecvFlow = TFlowInfo::CreateSmall();
  TFlowInfo SendFlow = TFlowInfo::CreateSmall();

protected:
  void CopyFlows(const TFlowHoldingClass& Source);
};

// The kinds of published properties, and a property's value. Enumerations carry their
// identifier ("ctLimited"); an object property gives the referenced object's text.
enum class TPropertyKind : uint8_t { String, Signed, Unsigned, Boolean, Enumeration, Object };
struct TEnumerationValue {
  int Ordinal = 0;
  QString Identifier;
};
using TPropertyValue = std::variant<QString, int64_t, uint64_t, bool, TEnumerationValue>;

// The text of a value in an external command: strings as they are, numbers in decimal,
// "True" or "False", enumerations by their identifiers.
QString PropertyValueText(const TPropertyValue& Value);

// The identifiers of the shared enumerations; an ordinal outside them gives its number.
QString CtrlTypeIdentifier(TCtrlType Value);
QString PriorityIdentifier(TPriority Value);

// A property that operators' external commands can name in braces.
template <typename TObject> struct TPublishedProperty {
  std::string_view Name;
  TPropertyKind Kind;
  bool ReadOnly;
  TPropertyValue (*Read)(const TObject&);
};

// The published property Name (letter case ignored) of TObject's table, or nullptr.
template <typename TObject> const TPublishedProperty<TObject>* FindPublishedProperty(QStringView Name) {
  for (const TPublishedProperty<TObject>& property : TObject::PublishedProperties())
    if (QString::compare(Name, QLatin1StringView(property.Name.data(), qsizetype(property.Name.size())),
                         Qt::CaseInsensitive) == 0)
      return &property;
  return nullptr;
}

// What makes two process entries the same process: set at creation, never changed.
struct TProcessIdentity {
  uint64_t RowId = 0;
  uint32_t ProcessID = 0;
  bool IsService = false;
  QString FileName;
  QString Description;
  bool operator==(const TProcessIdentity&) const = default;
};

// One process as its service reported it. Entries are matched by identity: the 32-bit
// identity hash first, then every identity field, since equal hashes do not prove one
// process.
class TNodeProcess final : public TFlowHoldingClass {
public:
  // Device is not owned and outlives the entry (it may be null only in tests).
  TNodeProcess(TNodeDevice* Device, TProcessIdentity Identity);

  const TProcessIdentity& Identity() const { return FIdentity; }
  uint64_t RowId() const { return FIdentity.RowId; }
  uint32_t ProcessID() const { return FIdentity.ProcessID; }
  bool IsService() const { return FIdentity.IsService; }
  const QString& FileName() const { return FIdentity.FileName; }
  const QString& Description() const { return FIdentity.Description; }
  TNodeDevice* NodeDevice() const { return FNodeDevice; }

  bool Pinned = false;
  bool Skipped = false;
  bool Connected = false;
  int32_t RecvLimit = 0;
  int32_t SendLimit = 0;
  int32_t RecvDelay = 0;
  int32_t SendDelay = 0;
  TCtrlType CtrlType = ctRegular;
  TPriority Priority = prNormal;
  bool IsCritical = false;

  // The identity hash (chained lookup3 over the identity fields).
  int32_t GetHashCode() const { return static_cast<int32_t>(FIdentityHash); }
  bool SameIdentity(const TNodeProcess& Other) const {
    return FIdentityHash == Other.FIdentityHash && FIdentity == Other.FIdentity;
  }
  // Takes the values that change while a process lives from Source, which must be the
  // same process (assertion failure otherwise); the identity and the device stay.
  void CopyValues(const TNodeProcess& Source);

  // The file-name part of FileName.
  QString GetExeName() const;
  // The description when ViewAsName is on and there is one, and for a process without a
  // file name; otherwise the file name. Characters that could disguise it are shown
  // (GUI.VisibleText).
  QString ToString() const;
  // Queues a command on the process's device.
  void AddCommand(TXMLCommand Command, QStringList Names, TVariantDynArray Values, TCommandCompleteEvent OnComplete,
                  TCommandContext Context, TCommandPriority Priority = TCommandPriority::cpNormal) const;

  // In the order property lists enumerate them.
  static std::span<const TPublishedProperty<TNodeProcess>> PublishedProperties();

private:
  TProcessIdentity FIdentity;
  uint32_t FIdentityHash;
  TNodeDevice* FNodeDevice;
};

// One connection of a process; its identity is the service's flow key.
class TNodeConnection final : public TFlowHoldingClass {
public:
  // Process is not owned and outlives the entry (it may be null only in tests).
  TNodeConnection(TNodeProcess* Process, uint64_t Hash);

  uint64_t Hash() const { return FHash; }
  TNodeProcess* NodeProcess() const { return FNodeProcess; }

  QString Value;    // the remote end, name and port
  QString Address;  // the remote address
  QString Location; // two-letter country code
  bool Outbound = false;

  int32_t GetHashCode() const { return static_cast<int32_t>(FIdentityHash); }
  bool SameIdentity(const TNodeConnection& Other) const {
    return FIdentityHash == Other.FIdentityHash && FHash == Other.FHash;
  }
  // Takes the changing values of Source, which must be the same connection.
  void CopyValues(const TNodeConnection& Source);

  // Value, with the characters that could disguise it shown (GUI.VisibleText).
  QString ToString() const;
  // Queues a command on the device of the connection's process.
  void AddCommand(TXMLCommand Command, QStringList Names, TVariantDynArray Values, TCommandCompleteEvent OnComplete,
                  TCommandContext Context) const;

  static std::span<const TPublishedProperty<TNodeConnection>> PublishedProperties();

private:
  uint64_t FHash;
  uint32_t FIdentityHash;
  TNodeProcess* FNodeProcess;
};

// ---------------------------------------------------------------------------
// Merging a reply into the tree: the data half

// The most rows of one reply that the console takes: more processes than Linux can number
// (its largest pid_max), so that only a hostile or broken service's reply is cut.
inline constexpr size_t MaxReplyRows = size_t{1} << 22;

// The rows a reply may add on this computer: MaxReplyRows, or fewer where the tree's
// entries for them would take more than an eighth of the computer's memory.
size_t ReplyRowLimit();

// The rows of a process-table reply ("process") or a connections reply ("connection"),
// in reply order, the first Limit of them (Sent, when given, takes how many the reply
// held). A missing container or a malformed value raises before anything is returned;
// the reader's position is kept.
std::vector<std::unique_ptr<TNodeProcess>> ReadProcessRows(TXMLReader& Reader, TNodeDevice* Device,
                                                           size_t* Sent = nullptr, size_t Limit = ReplyRowLimit());
std::vector<std::unique_ptr<TNodeConnection>> ReadConnectionRows(TXMLReader& Reader, TNodeProcess* Process);

// The rows of a process-table reply as its device's worker read them, with the sums of
// their histories: the device's totals, whole even while the rows reach the tree in turns.
// Entries compared by identity, for indexes of a reply's entries.
template <typename TEntry> struct TByIdentity {
  size_t operator()(const TEntry* Entry) const { return static_cast<uint32_t>(Entry->GetHashCode()); }
  bool operator()(const TEntry* Left, const TEntry* Right) const { return Left->SameIdentity(*Right); }
};

// The rows of a process-table reply as its device's worker read them, with what the main
// thread needs to merge them in turns: the sums of their histories (the device's totals,
// whole even while the rows reach the tree) and their index by identity.
struct TProcessRows final : TContextObject {
  TProcessRows(std::vector<std::unique_ptr<TNodeProcess>> Value, size_t SentRows);
  std::vector<std::unique_ptr<TNodeProcess>> Rows;
  size_t Sent = 0; // the rows the reply held; more than Rows.size() when it was cut
  TFlowInfo RecvSum = TFlowInfo::CreateSmall();
  TFlowInfo SendSum = TFlowInfo::CreateSmall();
  // The first position among Rows of Entry's identity; asked only while Rows still holds
  // every entry.
  std::optional<size_t> FirstOf(const TNodeProcess& Entry) const;
  // FirstPosition[i]: the first position of Rows[i]'s identity.
  std::vector<size_t> FirstPosition;

private:
  // An open-addressed table of first positions plus 1 (0: free): one block, which a large
  // table builds and drops quickly.
  std::vector<uint32_t> FSlots;
};

// The (process id, row, file name) of every process a process-table reply lists, however
// many: whether a command's process still runs.
struct TProcessKey {
  uint32_t ProcessID = 0;
  uint64_t RowId = 0;
  QString FileName;
  bool operator==(const TProcessKey&) const = default;
};
struct TProcessKeyHash {
  size_t operator()(const TProcessKey& Key) const;
};
struct TRunningProcesses final : TContextObject {
  std::unordered_set<TProcessKey, TProcessKeyHash> Keys;
};
std::unique_ptr<TRunningProcesses> ReadRunningProcesses(TXMLReader& Reader);

// How one parent's entries meet a reply's: every current entry takes the values of the
// first reply entry with its identity, or goes when there is none; every reply entry whose
// identity none of the remaining current entries has becomes a new node (duplicates among
// themselves included).
struct TMergePlan {
  struct TUpdate {
    size_t Current; // position among the current entries
    size_t Reply;   // position among the reply's entries
  };
  std::vector<TUpdate> Updates;  // in the current entries' order
  std::vector<size_t> Deletions; // current positions, ascending
  std::vector<size_t> Additions; // reply positions, ascending
};

// Current: one parent's entries in tree order; Reply: the reply's entries in reply order.
// Linear time: the reply's entries are indexed by identity.
TMergePlan MatchEntries(std::span<const TNodeProcess* const> Current,
                        std::span<const std::unique_ptr<TNodeProcess>> Reply);
TMergePlan MatchEntries(std::span<const TNodeConnection* const> Current,
                        std::span<const std::unique_ptr<TNodeConnection>> Reply);

// ---------------------------------------------------------------------------
// Selection snapshots

// What a command addresses, copied from the selection before any dialog shows.
class TObjectSelected {
public:
  TObjectSelected() = default;
  virtual ~TObjectSelected() = default;
  TObjectSelected(const TObjectSelected&) = delete;
  TObjectSelected& operator=(const TObjectSelected&) = delete;

  virtual QString ToString() const;
};

// A device. The device may go while the snapshot lives (a dialog is open, a usage window
// keeps it): the snapshot then holds an empty handle and its commands are dropped.
class TDeviceSelected : public TObjectSelected {
public:
  // DeviceNode: the id of the device's tree node, which completions validate.
  TDeviceSelected(TNodeDevice& Device, TNodeId DeviceNode);

  // The device, or null when it is gone.
  std::shared_ptr<TNodeDevice> Device() const { return FDevice.lock(); }
  TNodeId DeviceNode() const { return FDeviceNode; }
  // The device node's context; completions get the device as Sender.
  TCommandContext GetContext() const { return TCommandContext::Node(FDeviceNode); }
  // Queues a command on the device with GetContext; dropped when the device is gone.
  void AddCommand(TXMLCommand Command, QStringList Names, TVariantDynArray Values,
                  TCommandCompleteEvent OnComplete) const;
  // The device's text; empty when it is gone.
  QString ToString() const override;

private:
  std::weak_ptr<TNodeDevice> FDevice;
  TNodeId FDeviceNode;
};

// A process, addressed on its service by the values copied here. Process is not owned and
// may be deleted by the next merge: use it (and ToString) only before the first dialog.
class TProcessSelected : public TDeviceSelected {
public:
  using TDeviceSelected::TDeviceSelected;

  uint64_t RowId = 0;
  uint32_t ProcessID = 0;
  const TNodeProcess* Process = nullptr;

  QString ToString() const override;
};

// A connection; Connection, like Process, only before the first dialog.
class TConnectionSelected : public TProcessSelected {
public:
  using TProcessSelected::TProcessSelected;

  uint64_t Hash = 0;
  const TNodeConnection* Connection = nullptr;

  QString ToString() const override;
};

// The texts sorted for the user's locale, letter case ignored, those that compare equal
// counted once (the first stays), joined with ", ".
QString JoinSortedNames(const QStringList& Names);

// The snapshots of a selection; owns them.
template <typename T> class TObjectSelection final {
public:
  T& Add(std::unique_ptr<T> Item) {
    FItems.push_back(std::move(Item));
    return *FItems.back();
  }
  size_t Count() const { return FItems.size(); }
  bool IsEmpty() const { return FItems.empty(); }
  T& operator[](size_t Index) const { return *FItems.at(Index); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  // The entries' texts sorted and without repeats, joined with ", "; names the selected
  // objects in captions and confirmations.
  QString JoinedNames() const {
    QStringList names;
    for (const auto& item : FItems)
      names.append(item->ToString());
    return JoinSortedNames(names);
  }

private:
  std::vector<std::unique_ptr<T>> FItems;
};
