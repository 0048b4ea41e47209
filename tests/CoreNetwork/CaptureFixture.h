#pragma once

// The service's capture threads over the real packet-diversion library, in namespace A
// of a pair that each test makes, with the test's own servers in namespace B. Needs
// root; skipped otherwise.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Core.ProcessTable.h"
#include "Core.Threads.h"
#include "Support/CaptureWorld.h"
#include "Support/NetworkNamespaces.h"

namespace qvtest {

// The service's threads, opened in namespace A: the capture threads as many as the
// engine makes, or Queues of them.
class TServiceThreads {
public:
  TServiceThreads(TCaptureWorld& World, const std::string& Namespace, bool SniffMode,
                  uint32_t Queues = TEnqueueThread::DefaultQueueCount())
      : FWorld(World), FNamespace(Namespace), FQueues(Queues) {
    TNamespaceScope inA(FNamespace);
    FFlow = std::make_unique<TFlowThread>(FWorld.Environment());
    FFlow->Start();
    StartQueueThreads(SniffMode);
  }
  uint32_t CaptureThreads() const { return FEnqueue->QueueCount(); }
  ~TServiceThreads() {
    StopQueueThreads();
    FFlow.reset();
  }

  // Replaces the queue threads, as the engine does when the sniff decision changes.
  void Replace(bool SniffMode) {
    StopQueueThreads();
    TNamespaceScope inA(FNamespace);
    StartQueueThreads(SniffMode);
  }

private:
  void StartQueueThreads(bool SniffMode) {
    FEnqueue = std::make_unique<TEnqueueThread>(FWorld.Environment(), SniffMode, FQueues);
    FDequeue = std::make_unique<TDequeueThread>(FWorld.Environment(), SniffMode);
    FEnqueue->Start();
    FDequeue->Start();
  }
  void StopQueueThreads() {
    FEnqueue.reset();
    FDequeue.reset();
  }

  TCaptureWorld& FWorld;
  std::string FNamespace;
  uint32_t FQueues;
  std::unique_ptr<TFlowThread> FFlow;
  std::unique_ptr<TEnqueueThread> FEnqueue;
  std::unique_ptr<TDequeueThread> FDequeue;
};

// The fixture: TServers, made from the pair, serves the test's programs in namespace B;
// the service's threads start when the test says how.
template <typename TServers> class TCaptureFixture : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string missing = NamespacesUnavailable();
    if (!missing.empty()) GTEST_SKIP() << missing;
    Pair = std::make_unique<TNamespacePair>();
    Servers = std::make_unique<TServers>(*Pair);
    World = std::make_unique<TCaptureWorld>(Driver, false);
  }
  void TearDown() override {
    Threads.reset();
    World.reset();
    Servers.reset();
    Pair.reset();
  }

  void StartService(bool SniffMode, uint32_t Queues = TEnqueueThread::DefaultQueueCount()) {
    Threads = std::make_unique<TServiceThreads>(*World, Pair->NameA(), SniffMode, Queues);
  }

  // What the service counted for a process (nothing when it does not know it).
  struct TCounts {
    uint64_t Recv = 0;
    uint64_t Send = 0;
    int Connections = 0;
  };
  TCounts Counts(uint32_t ProcessId) {
    TLockGuard guard(*World->Table);
    TProcessItem* process = World->Table->GetItem(ProcessId);
    if (process == nullptr) return {};
    return {process->RecvFlow().ByteCount(), process->SendFlow().ByteCount(), process->Connections().Count()};
  }

  TWinDivertLibrary Driver{QV_DRIVER_PATH};
  std::unique_ptr<TNamespacePair> Pair;
  std::unique_ptr<TServers> Servers;
  std::unique_ptr<TCaptureWorld> World;
  std::unique_ptr<TServiceThreads> Threads;
};

} // namespace qvtest
