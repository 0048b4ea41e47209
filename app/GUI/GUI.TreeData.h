#pragma once

#include "Common.Shaping.h"
#include "Common.Streaming.h"
#include "Common.Types.h"
#include "GUI.HandOver.h"
#include "GUI.Http.Client.h"
#include "GUI.Types.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

// A service as the console sees it ("device"): its record and the worker thread that
// sends its commands one at a time and hands every reply back to the main thread.

enum TDeviceState : uint8_t {
  dsNotConnected = 0,
  dsConnecting = 1,    // the session setup is queued
  dsVersionMismatch = 2, // the service runs another version; the device is not used
  dsReady = 3,         // commands are accepted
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

private:
  // Alternatives in the order ckNone, ckNode, ckString, ckObject.
  std::variant<std::monostate, TNodeId, QString, std::unique_ptr<TContextObject>> FData;
};

// The context without data.
inline TCommandContext NoContext() { return {}; }

class TNodeDevice;

// Runs on the main thread with the reply loaded and positioned at its root.
using TCommandCompleteEvent =
    std::function<void(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context)>;
using TDeviceChangeEvent = std::function<void(TNodeDevice& Sender)>;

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
  };

  // A device in dsNotConnected whose worker waits for commands. Owners keep the shared
  // handle; everybody else (snapshots, windows, pending hand-overs) a weak one.
  static std::shared_ptr<TNodeDevice> Create(const QString& Host, const QString& Password,
                                             THttpTimeouts Timeouts = DefaultHttpTimeouts);
  TNodeDevice(TPrivate, const QString& Host, const QString& Password, THttpTimeouts Timeouts);
  // Ends the worker without waiting for a request in flight; queued commands are freed
  // unsent and no completion runs any more. Main thread only.
  ~TNodeDevice() override;

  // Queues a command; unless the device is ready, only the session setup is taken and
  // anything else is dropped without trace (what Context owns is released at once).
  void AddCommand(TXMLCommand Command, QStringList Names, TVariantDynArray Values, TCommandCompleteEvent OnComplete,
                  TCommandContext Context);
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

protected:
  void Execute() override;

private:
  void SendQueuedCommands(const std::weak_ptr<const void>& Owner);
  void Fail(const std::weak_ptr<const void>& Owner, const std::string& Message);

  QString FNodeName;
  QString FNick;
  QString FHost;
  QString FPassword;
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
  TLockableObjectQueue<TCommandItem> FQueue;
  TMainThreadHandOver FHandOver;
  // Set when the worker's body has returned.
  TAutoResetEvent FWorkerDone;
};
