// A blocked program's control holds on the connections it did not open itself: one it
// takes over by an exec, and one whose bytes the kernel still sends after the program
// has ended. The whole service program with the real packet-diversion library in a
// network namespace of its own; the programs are shells, whose builtins write to the
// connection without starting other processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ServiceCommands.h"
#include "SmallDisk.h"
#include "Support/NetworkNamespaces.h"
#include "Support/Sanitizers.h"
#include "Support/ServiceProcess.h"
#include "Support/TempFolder.h"
#include "TcpServers.h"
#include "TrafficClient.h"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

constexpr uint16_t SinkPort = 6211;

class ExecControlNetworkTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const std::string reason = NamespacesUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    Pair = std::make_unique<TNamespacePair>();
    Sink = std::make_unique<TBulkServer>(*Pair, SinkPort, TBulkServer::Reads);
    // A shell of its own name, so that its controls are not the ordinary shell's.
    std::filesystem::create_directories(Folder.Path() / "programs");
    std::filesystem::copy_file(std::filesystem::canonical("/bin/bash"), BlockedShell());
  }
  void TearDown() override {
    if (Service) {
      EXPECT_TRUE(Service->Terminate(30s)) << Service->Output();
    }
  }

  // Starts the service in namespace A with the address filter off, so that the test's
  // private addresses are watched.
  void StartService(const TServiceOptions& Options = {}) {
    Service = std::make_unique<TServiceProcess>(QV_CORE_PATH, Pair->NameA(), Folder.Path(), Options);
    ASSERT_TRUE(Service->WaitUntilListening("127.0.0.1", Widened(20s))) << Service->Output();
    ASSERT_TRUE(SendCommand(Pair->NameA(), XmlSetSettings, Settings(false)).Status);
  }

  std::filesystem::path BlockedShell() const { return Folder.Path() / "programs" / "blocked-shell"; }
  // Shell words that open the connection to the sink as descriptor 3.
  std::string OpenSink() const { return "exec 3<>/dev/tcp/" + Pair->AddressB() + "/" + std::to_string(SinkPort); }

  // Runs the blocked shell once (in the PID namespace of PidNamespaceOf when one is
  // named), so that the service stores a block for it.
  void BlockTheBlockedShell(pid_t PidNamespaceOf = 0) {
    TTrafficClient first(*Pair, TCommandLine{{BlockedShell().string(), "-c", OpenSink() + " && read -r -u 3 line"}},
                         PidNamespaceOf);
    ASSERT_TRUE(WaitFor([&] { return ShownName(Pair->NameA(), first.Pid()) == BlockedShell().string(); }, 10s));
    ASSERT_TRUE(SendCommand(Pair->NameA(), XmlSetProcessLimit, Control(first.Pid(), ctBlocked)).Status);
    ASSERT_TRUE(WaitFor([&] { return Diverts(Pair->NameA()); }, Widened(10s))) << ServiceRules(Pair->NameA());
  }

  // An ordinary shell connects and sends until it becomes the blocked program by exec,
  // which writes on: from the exec on, nothing reaches the peer.
  void ExpectNothingAfterAnExecIntoTheBlockedShell(pid_t PidNamespaceOf = 0) {
    const std::string go = (Folder.Path() / "exec").string();
    const std::string execed = (Folder.Path() / "execed").string();
    const std::string script = OpenSink() + " && until [ -e " + go + " ]; do printf '%65536s' >&3; done; exec " +
                               BlockedShell().string() + " -c ': >" + execed +
                               "; while printf \"%65536s\" >&3; do :; done'";
    TTrafficClient shell(*Pair, TCommandLine{{"/bin/bash", "-c", script}}, PidNamespaceOf);
    ASSERT_TRUE(WaitFor([&] { return Sink->Bytes() >= 1000000; }, Widened(10s))) << Sink->Bytes();
    std::ofstream{go};
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(execed); }, 10s));
    // What the shell sent itself may still be on its way.
    const uint64_t atExec = Sink->Bytes();
    std::this_thread::sleep_for(2s);
    const uint64_t afterExec = Sink->Bytes() - atExec;
    std::printf("%llu bytes reached the peer after the exec into the blocked program (%llu before)\n",
                static_cast<unsigned long long>(afterExec), static_cast<unsigned long long>(atExec));
    EXPECT_EQ(afterExec, 0u);
  }

  // Many times over, an ordinary shell connects and at once becomes the blocked program
  // by exec, which writes from then on: nothing of any of them reaches the peer. The
  // exec comes while the connection's first packets are on their way, so the blocked
  // program's first window is decided right after it.
  void ExpectNothingFromExecsRightAfterTheConnect(int Runs, pid_t PidNamespaceOf = 0) {
    const uint64_t atStart = Sink->Bytes();
    int leakingRuns = 0;
    for (int run = 0; run < Runs; ++run) {
      const uint64_t before = Sink->Bytes();
      const std::string execed = (Folder.Path() / ("execed" + std::to_string(run))).string();
      const std::string script = OpenSink() + " && exec " + BlockedShell().string() + " -c ': >" + execed +
                                 "; while printf \"%65536s\" >&3; do :; done'";
      TTrafficClient shell(*Pair, TCommandLine{{"/bin/bash", "-c", script}}, PidNamespaceOf);
      ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(execed); }, 10s)) << "run " << run;
      // Once the service names the process by the blocked program, its item decides.
      ASSERT_TRUE(WaitFor([&] { return ShownName(Pair->NameA(), shell.Pid()) == BlockedShell().string(); }, 10s))
          << "run " << run << ": shown as '" << ShownName(Pair->NameA(), shell.Pid()) << "'\n"
          << Service->Output();
      std::this_thread::sleep_for(100ms);
      if (Sink->Bytes() != before) ++leakingRuns;
    }
    // What the last one may have sent is on its way.
    std::this_thread::sleep_for(500ms);
    const uint64_t leaked = Sink->Bytes() - atStart;
    std::printf("%llu bytes reached the peer from %d of %d execs right after the connect\n",
                static_cast<unsigned long long>(leaked), leakingRuns, Runs);
    EXPECT_EQ(leaked, 0u);
  }

  TempFolder Folder;
  std::unique_ptr<TNamespacePair> Pair;
  std::unique_ptr<TBulkServer> Sink;
  std::unique_ptr<TServiceProcess> Service;
};

TEST_F(ExecControlNetworkTest, AConnectionTakenOverByAnExecIntoABlockedProgramIsBlockedAtOnce) {
  StartService();
  BlockTheBlockedShell();
  ExpectNothingAfterAnExecIntoTheBlockedShell();
  ExpectNothingFromExecsRightAfterTheConnect(40);
}

// As in a container: the service is the first process of a PID namespace of its own,
// with more processes beside it than a scan checks the programs of, and hears of the
// exec by the ids it knows them by.
TEST_F(ExecControlNetworkTest, AServiceInAPidNamespaceOfItsOwnHearsOfAnExecThereAtOnce) {
  TServiceOptions options;
  options.OwnPidNamespace = true;
  StartService(options);
  const pid_t inside = Service->ServicePid();
  ASSERT_GT(inside, 0);
  ASSERT_EQ(PidInOwnNamespace(inside), 1);
  // They end with the namespace's first process, the service.
  TTrafficClient crowd(
      *Pair, TCommandLine{{"/bin/sh", "-c", "for i in $(seq 300); do sleep 120 >/dev/null & done; wait"}}, inside);
  BlockTheBlockedShell(inside);
  ExpectNothingAfterAnExecIntoTheBlockedShell(inside);
  ExpectNothingFromExecsRightAfterTheConnect(20, inside);
}

// A program connects and sends, is blocked, writes what its socket takes and ends: the
// kernel keeps sending what the socket holds, and none of it reaches the peer.
TEST_F(ExecControlNetworkTest, WhatABlockedProgramWroteStaysBlockedAfterItEnds) {
  constexpr uint64_t BeforeBlock = 100000;
  StartService();
  const std::string go = (Folder.Path() / "write").string();
  const std::string script = OpenSink() + " && printf '%" + std::to_string(BeforeBlock) + "s' >&3 && until [ -e " + go +
                             " ]; do read -r -t 0.05 -u 3 line; done; while printf '%65536s' >&3; do :; done";
  TTrafficClient program(*Pair, TCommandLine{{BlockedShell().string(), "-c", script}});
  ASSERT_TRUE(WaitFor([&] { return Sink->Bytes() >= BeforeBlock; }, Widened(10s))) << Sink->Bytes();
  ASSERT_TRUE(WaitFor([&] { return ShownName(Pair->NameA(), program.Pid()) == BlockedShell().string(); }, 10s));
  ASSERT_TRUE(SendCommand(Pair->NameA(), XmlSetProcessLimit, Control(program.Pid(), ctBlocked)).Status);
  ASSERT_TRUE(WaitFor([&] { return Diverts(Pair->NameA()); }, Widened(10s))) << ServiceRules(Pair->NameA());
  const uint64_t atBlock = Sink->Bytes();
  std::ofstream{go};
  // The writes stop once the socket's buffer is full; the program ends there.
  std::this_thread::sleep_for(1s);
  kill(static_cast<pid_t>(program.Pid()), SIGKILL);
  program.Wait();
  // The item goes within a second of the end; the kernel's retransmissions come seconds apart.
  std::this_thread::sleep_for(8s);
  const uint64_t afterEnd = Sink->Bytes() - atBlock;
  std::printf("%llu bytes written after the block reached the peer (%llu before it)\n",
              static_cast<unsigned long long>(afterEnd), static_cast<unsigned long long>(atBlock));
  EXPECT_EQ(afterEnd, 0u);
}

// A program that the automatic-block list names is first seen while the disk is full:
// its block holds in memory, and once space returns its new row carries it, so that
// the service goes on diverting and the program's connection stays blocked.
TEST_F(ExecControlNetworkTest, AnAutomaticBlockOnAFullDiskStillHoldsOnceSpaceReturns) {
  const TSmallDisk disk(Folder.Path() / "data", "size=2m,mode=0700");
  TServiceOptions options;
  options.DataFolder = Folder.Path() / "data";
  options.UsageInterval = 2;
  StartService(options);
  const std::string& inA = Pair->NameA();
  ASSERT_TRUE(SendCommand(inA, XmlAddAutoBlock, [&](TCommandWriter& Writer) {
                Writer.WriteString(NodeFilename, BlockedShell().string());
              }).Status);
  disk.Fill(options.DataFolder / "filler");
  TTrafficClient program(
      *Pair, TCommandLine{{BlockedShell().string(), "-c", OpenSink() + " && while printf '%65536s' >&3; do :; done"}});
  ASSERT_TRUE(WaitFor([&] { return Service->Output().find("Cannot write to the database") != std::string::npos; },
                      Widened(20s)))
      << Service->Output();
  ASSERT_TRUE(WaitFor([&] { return Diverts(inA); }, Widened(10s))) << ServiceRules(inA);
  // What went before the service diverted has arrived by now.
  std::this_thread::sleep_for(2s);
  const uint64_t blocked = Sink->Bytes();

  std::filesystem::remove(options.DataFolder / "filler");
  const std::string rowControl = "SELECT CTRL_TYPE FROM PROCESS WHERE FILE_NAME = '" + BlockedShell().string() + "'";
  EXPECT_TRUE(WaitFor([&] { return !QueryDatabase(options.DataFolder, rowControl).empty(); }, Widened(20s)));
  // The sniff decision's next seconds, and the usage writes after them.
  std::this_thread::sleep_for(3s);
  const uint64_t afterSpace = Sink->Bytes() - blocked;
  std::printf("%llu bytes reached the peer once space returned (%llu before the block)\n",
              static_cast<unsigned long long>(afterSpace), static_cast<unsigned long long>(blocked));
  EXPECT_EQ(afterSpace, 0u);
  EXPECT_EQ(QueryDatabase(options.DataFolder, rowControl), "3\n");
  EXPECT_TRUE(Diverts(inA)) << ServiceRules(inA);
}

} // namespace
