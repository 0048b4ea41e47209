#include "Core.Main.Engine.h"

#include <unistd.h>

#include <exception>
#include <span>
#include <system_error>

#include "Common.Format.h"
#include "Core.DB.h"
#include "Core.DnsApi.h"
#include "Core.ExecWatcher.h"
#include "Core.GeoLocator.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.ProcessIcon.h"
#include "Core.ProcessInfo.Linux.h"
#include "Core.ProcessTable.h"
#include "Core.Settings.h"
#include "Core.Threads.h"
#include "Core.Timer.h"
#include "Core.UsageQueue.h"

namespace {

constexpr const char* ProductName = "Quorvane";
constexpr const char* EngineStartedText = "%s engine has started";
constexpr const char* EngineStoppedText = "%s engine has stopped";
constexpr const char* ModeRespawnFailedText = "Failed to respawn on mode change: %s";
constexpr const char* FilterRespawnFailedText = "Failed to respawn on filter change: %s";
constexpr const char* NoNameServiceText = "Remote endpoints are shown by address only: %s";
// The message of a failure that is no std::exception.
constexpr const char* UnknownExceptionText = "unknown exception";
constexpr const char* NoExecEventsText =
    "A process that starts another program is seen as that program within a second only: %s";

// Takes a component down: its reference is cleared before it goes. The first failure
// is kept in FirstFailure and the take-down goes on.
template <typename T>
void FreeComponent(std::unique_ptr<T>& Component, TComponentReference<T>* Reference, std::exception_ptr& FirstFailure) {
  if (Reference != nullptr) Reference->Clear();
  try {
    Component.reset();
  } catch (...) {
    if (!FirstFailure) FirstFailure = std::current_exception();
  }
}

// The planner's statistics follow the usage tables' growth once an hour.
constexpr uint32_t StatisticsInterval = 3600;

// The periodic items, in the order of their registration.
TTimerMethod CheckSniffModeItem(TMainClass& Main) { return TimerMethod<&TMainClass::CheckSniffMode>(Main); }

} // namespace

TMainClass::TMainClass(TWinDivertLibrary& Driver) : FDriver(Driver) {
  try {
    OpenDatabase();
    CreateGlobals();
    CreateThreads();
    RegisterTimers();
    FLogger->InformationFmt(EngineStartedText, ProductName);
  } catch (...) {
    // What exists is taken down as at a stop; the failure of the start is the one reported.
    try {
      Stop();
    } catch (...) {
    }
    throw;
  }
}

TMainClass::~TMainClass() {
  try {
    Stop();
  } catch (...) {
  }
}

void TMainClass::OpenDatabase() {
  // Settings that cannot be read fail the start before the file is touched; the engine's
  // own settings read them again once the schema is current.
  FDatabase = std::make_unique<TDatabase>(CheckStoredSettings);
  GDatabase.Publish(*FDatabase);
}

void TMainClass::CreateGlobals() {
  FTimer = std::make_unique<TTimer>();
  GTimer.Publish(*FTimer);
  FTimer->Start();

  FLogger = std::make_unique<TLogger>(*FDatabase);
  GLogger.Publish(*FLogger);

  FSettings = std::make_unique<TSettings>(*FDatabase);
  FSettings->SetFilterChanged([this](TSettings& Sender) { FilterChanged(Sender); });
  FSettings->LoadCommonParams();
  GSettings.Publish(*FSettings);

  FGeoLocator = std::make_unique<TGeoLocator>(TGeoLocator::DatabaseFolder());
  try {
    FDnsResolver = std::make_unique<TDnsResolver>();
  } catch (const std::exception& error) {
    // Without name servers the service still counts and shapes.
    FLogger->ErrorFmt(NoNameServiceText, error.what());
  }
  FNaming = TEndpointNaming{FDnsResolver.get(), FGeoLocator.get()};

  FUsageQueue = std::make_unique<TUsageQueue>(*FDatabase);
  GUsageQueue.Publish(*FUsageQueue);

  // The icon cache names icons through the desktop entries that describe the processes.
  FProcessInfo = std::make_unique<TLinuxProcessInfo>();
  FProcessIcon = std::make_unique<TProcessIcon>(FProcessInfo->DesktopEntries());
  GProcessIcon.Publish(*FProcessIcon);

  FProcessTable = std::make_unique<TProcessDictionary>(*FDatabase, *FProcessInfo, FNaming);
  GProcessTable.Publish(*FProcessTable);

  try {
    TProcessDictionary* table = FProcessTable.get();
    FExecWatcher = std::make_unique<TExecWatcher>(
        [table](std::span<const uint32_t> ProcessIds) { table->CheckPrograms(ProcessIds); },
        [table] { table->NoteExecEventsLost(); },
        [table](std::span<const uint32_t> ProcessIds) { table->NoteExecs(ProcessIds); });
    FExecWatcher->Start();
    TExecWatcher* watcher = FExecWatcher.get();
    table->SetProcessWatch({.Watch = [watcher](uint32_t ProcessId) { watcher->Watch(ProcessId); },
                            .Unwatch = [watcher](uint32_t ProcessId) { watcher->Unwatch(ProcessId); }});
    table->SetExecWatched(true);
  } catch (const std::system_error& error) {
    FExecWatcher.reset();
    FLogger->WarningFmt(NoExecEventsText, error.what());
  }
}

TDivertEnvironment TMainClass::Environment() {
  return TDivertEnvironment{FDriver,           *FProcessTable,      *FSettings,
                            *FDatabase,        SystemDivertClock(), static_cast<uint32_t>(getpid()),
                            FExecWatcher.get()};
}

void TMainClass::CreateFlowThread() {
  auto thread = std::make_unique<TFlowThread>(Environment());
  thread->Start();
  FFlowThread = std::move(thread);
}

void TMainClass::CreateQueueThreads(bool SniffMode) {
  // The shaping tick runs at full rate before diverting threads start and idles only
  // once the last diverting thread has gone (the caller frees the old ones, then
  // calls IdleShapingWhenSniffing).
  if (!SniffMode) FProcessTable->SetShapingIdle(false);
  auto enqueue = std::make_unique<TEnqueueThread>(Environment(), SniffMode);
  enqueue->Start();
  FEnqueueThread = std::move(enqueue);
  auto dequeue = std::make_unique<TDequeueThread>(Environment(), SniffMode);
  dequeue->Start();
  FDequeueThread = std::move(dequeue);
}

void TMainClass::IdleShapingWhenSniffing() {
  if (FDequeueThread && FDequeueThread->SniffMode()) FProcessTable->SetShapingIdle(true);
}

void TMainClass::CreateThreads() {
  CreateFlowThread();
  CreateQueueThreads(TQueueThread::IsSniffMode(*FProcessTable, *FDatabase));
  IdleShapingWhenSniffing();
  TSettings* settings = FSettings.get();
  FCommandServer = std::make_unique<THttpCommandServer>(THttpCommandServer::TPasswordCheck{
      .AtOnce = [settings](const std::string& Password) { return settings->CheckPasswordAtOnce(Password); },
      .Full = [settings](const std::string& Password) { return settings->CheckPassword(Password); },
  });
  FCommandServer->SetAllowedMethods(hmPost);
  FCommandServer->SetAuthMethods(hmPost);
  FCommandServer->Start();
}

void TMainClass::RegisterTimers() {
  const uint32_t usageInterval = UsageWriteInterval();
  FTimer->AddItem(CheckSniffModeItem(*this), 1);
  FTimer->AddItem(TimerMethod<&TLogger::Flush>(*FLogger), 1);
  FTimer->AddItem(TimerMethod<&TProcessDictionary::QueueUsage>(*FProcessTable), usageInterval);
  FTimer->AddItem(TimerMethod<&TProcessDictionary::DeleteZombies>(*FProcessTable), 1);
  FTimer->AddItem(TimerMethod<&TProcessDictionary::GetRunningProcesses>(*FProcessTable), 1);
  FTimer->AddItem(TimerMethod<&TUsageQueue::DequeueDatabase>(*FUsageQueue), usageInterval);
  FTimer->AddItem(TimerMethod<&TDatabase::RefreshStatistics>(*FDatabase), StatisticsInterval);
}

void TMainClass::UnregisterTimers() {
  // Each removal waits for a tick that is running; after the last no item runs again.
  FTimer->RemoveItem(CheckSniffModeItem(*this));
  if (FLogger) FTimer->RemoveItem(TimerMethod<&TLogger::Flush>(*FLogger));
  if (FUsageQueue) FTimer->RemoveItem(TimerMethod<&TUsageQueue::DequeueDatabase>(*FUsageQueue));
  if (FDatabase) FTimer->RemoveItem(TimerMethod<&TDatabase::RefreshStatistics>(*FDatabase));
  if (FProcessTable) {
    FTimer->RemoveItem(TimerMethod<&TProcessDictionary::QueueUsage>(*FProcessTable));
    FTimer->RemoveItem(TimerMethod<&TProcessDictionary::DeleteZombies>(*FProcessTable));
    FTimer->RemoveItem(TimerMethod<&TProcessDictionary::GetRunningProcesses>(*FProcessTable));
  }
}

template <typename TThread> void TMainClass::FreeThread(std::unique_ptr<TThread>& Field) {
  std::unique_ptr<TThread> thread = std::move(Field);
  thread.reset();
}

void TMainClass::Stop() {
  if (FStopped) return;
  FStopped = true;
  std::exception_ptr firstFailure;
  if (FLogger) FLogger->InformationFmt(EngineStoppedText, ProductName);
  if (FTimer) UnregisterTimers();
  {
    // A replacement that runs now ends first; any later one finds the stop begun.
    std::lock_guard guard(FReplaceLock);
    FStopping = true;
  }
  FreeComponent<TFlowThread>(FFlowThread, nullptr, firstFailure);
  FreeComponent<TEnqueueThread>(FEnqueueThread, nullptr, firstFailure);
  FreeComponent<TDequeueThread>(FDequeueThread, nullptr, firstFailure);
  FreeComponent<THttpCommandServer>(FCommandServer, nullptr, firstFailure);
  // The table tells the watcher of its processes until the watcher goes.
  if (FProcessTable) FProcessTable->SetProcessWatch({});
  FreeComponent<TExecWatcher>(FExecWatcher, nullptr, firstFailure);

  FreeComponent(FLogger, &GLogger, firstFailure);
  FreeComponent(FSettings, &GSettings, firstFailure);
  FreeComponent(FProcessIcon, &GProcessIcon, firstFailure);
  // Each process hands its last usage to the usage queue, which writes it as it goes.
  FreeComponent(FProcessTable, &GProcessTable, firstFailure);
  FreeComponent<TLinuxProcessInfo>(FProcessInfo, nullptr, firstFailure);
  FreeComponent(FUsageQueue, &GUsageQueue, firstFailure);
  FreeComponent<TDnsResolver>(FDnsResolver, nullptr, firstFailure);
  FreeComponent<TGeoLocator>(FGeoLocator, nullptr, firstFailure);
  FreeComponent(FTimer, &GTimer, firstFailure);
  FreeComponent(FDatabase, &GDatabase, firstFailure);
  if (firstFailure) std::rethrow_exception(firstFailure);
}

void TMainClass::CheckSniffMode() {
  std::lock_guard guard(FReplaceLock);
  if (FStopping) return;
  try {
    // One decision for both threads: were they to decide apart, one could divert while
    // the other sniffs, and the packets held by the first would never be sent.
    const bool sniffMode = FSniffDecision.SniffMode(*FProcessTable, *FDatabase);
    const bool enqueueDiffers = FEnqueueThread && FEnqueueThread->SniffMode() != sniffMode;
    const bool dequeueDiffers = FDequeueThread && FDequeueThread->SniffMode() != sniffMode;
    if (!enqueueDiffers && !dequeueDiffers) return;
    // The new threads start before the old ones end, so that no packet passes unseen
    // between them: the library puts a diverting handle's rules in front of a copying
    // one's, so that meanwhile each packet is held or copied, never both.
    std::unique_ptr<TEnqueueThread> enqueue = std::move(FEnqueueThread);
    std::unique_ptr<TDequeueThread> dequeue = std::move(FDequeueThread);
    CreateQueueThreads(sniffMode);
    // The enqueue thread goes first, so that the reinjection thread sends back every
    // packet held so far before it ends.
    FreeThread(enqueue);
    FreeThread(dequeue);
    IdleShapingWhenSniffing();
  } catch (const std::exception& error) {
    if (TLogger* logger = GLogger.Get()) logger->FatalFmt(ModeRespawnFailedText, error.what());
  } catch (...) {
    if (TLogger* logger = GLogger.Get()) logger->FatalFmt(ModeRespawnFailedText, UnknownExceptionText);
  }
}

void TMainClass::FilterChanged(TSettings&) {
  std::lock_guard guard(FReplaceLock);
  if (FStopping) return;
  try {
    FreeThread(FFlowThread);
    FreeThread(FEnqueueThread);
    FreeThread(FDequeueThread);
    CreateFlowThread();
    CreateQueueThreads(TQueueThread::IsSniffMode(*FProcessTable, *FDatabase));
    IdleShapingWhenSniffing();
  } catch (const std::exception& error) {
    if (TLogger* logger = GLogger.Get()) logger->FatalFmt(FilterRespawnFailedText, error.what());
  } catch (...) {
    if (TLogger* logger = GLogger.Get()) logger->FatalFmt(FilterRespawnFailedText, UnknownExceptionText);
  }
}
