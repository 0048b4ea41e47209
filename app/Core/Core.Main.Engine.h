#pragma once

#include <memory>
#include <mutex>

#include "Core.ConnectionEndpoint.h"
#include "Core.SniffDecision.h"

class TDatabase;
class TDnsResolver;
class TDequeueThread;
class TEnqueueThread;
class TExecWatcher;
class TFlowThread;
class TGeoLocator;
class THttpCommandServer;
class TLinuxProcessInfo;
class TLogger;
class TProcessDictionary;
class TProcessIcon;
class TSettings;
class TTimer;
class TUsageQueue;
class TWinDivertLibrary;
struct TDivertEnvironment;

// The engine: creates every component of the service in a fixed order, publishes the
// single ones, starts the packet threads and the command server and registers the
// periodic work; Stop takes everything down in a fixed order. In between it replaces
// the packet threads when the sniff-mode decision or the address-filter switch changes.
class TMainClass final {
public:
  // The start sequence on the packet-diversion library Driver. A failure takes down
  // what was made so far and passes on.
  explicit TMainClass(TWinDivertLibrary& Driver);
  // Runs the stop sequence unless Stop did; a failure then ends nowhere but here.
  ~TMainClass();
  TMainClass(const TMainClass&) = delete;
  TMainClass& operator=(const TMainClass&) = delete;

  // The stop sequence. Every component is taken down even when one fails; the first
  // failure then passes on. Only the first call does anything.
  void Stop();

  // Periodic item: when the controls now call for the other mode, both queue threads
  // are replaced with one decision. The stored controls are counted again only after
  // a write of them, and once a minute.
  void CheckSniffMode();
  // The settings' handler of a changed address-filter switch: replaces all three
  // packet threads, whose filters follow the switch.
  void FilterChanged(TSettings& Sender);

private:
  void OpenDatabase();
  void CreateGlobals();
  void CreateThreads();
  void RegisterTimers();
  void UnregisterTimers();
  void FreeThreads();
  void FreeGlobals();

  // Frees a packet thread, its field emptied first.
  template <typename TThread> static void FreeThread(std::unique_ptr<TThread>& Field);
  void CreateFlowThread();
  void CreateQueueThreads(bool SniffMode);
  // Lets the shaping timer idle once the queue threads only copy (the old ones gone).
  void IdleShapingWhenSniffing();
  TDivertEnvironment Environment();

  TWinDivertLibrary& FDriver;
  // The packet threads and the command server; a thread field is empty between the
  // freeing of its thread and the creation of its replacement.
  std::unique_ptr<TFlowThread> FFlowThread;
  std::unique_ptr<TEnqueueThread> FEnqueueThread;
  std::unique_ptr<TDequeueThread> FDequeueThread;
  std::unique_ptr<THttpCommandServer> FCommandServer;

  // The single components, in the order of their creation.
  std::unique_ptr<TDatabase> FDatabase;
  std::unique_ptr<TTimer> FTimer;
  std::unique_ptr<TLogger> FLogger;
  std::unique_ptr<TSettings> FSettings;
  std::unique_ptr<TGeoLocator> FGeoLocator;
  std::unique_ptr<TDnsResolver> FDnsResolver;
  TEndpointNaming FNaming;
  std::unique_ptr<TUsageQueue> FUsageQueue;
  std::unique_ptr<TProcessIcon> FProcessIcon;
  std::unique_ptr<TLinuxProcessInfo> FProcessInfo;
  std::unique_ptr<TProcessDictionary> FProcessTable;
  // Replaces the table's item of a process that runs another program (exec) at once;
  // none where the kernel refuses it (the scans then catch up within a second).
  std::unique_ptr<TExecWatcher> FExecWatcher;

  // Replacements of the packet threads (scheduler thread, connection thread) never
  // overlap each other or the stop; one that finds the stop begun does nothing.
  std::mutex FReplaceLock;
  // CheckSniffMode's decision, which asks the database only after a write of controls.
  TSniffModeDecision FSniffDecision;
  bool FStopping = false;
  bool FStopped = false;
};
