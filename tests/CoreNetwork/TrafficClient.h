#pragma once

// Runs of the traffic client (Client/TrafficClient.cpp), a program of its own that the
// network tests start in namespace A, as the programs whose traffic the service sees.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/NetworkNamespaces.h"
#include "Support/TrafficProbe.h"

extern char** environ;

namespace qvtest {

// A command line whose first word is the program to run.
struct TCommandLine {
  std::vector<std::string> Arguments;
};

// A run of the traffic client, a program of its own in namespace A (its arguments
// without the program), or of a command line that ends by running it; in the PID
// namespace of the process PidNamespaceOf when one is named.
class TTrafficClient {
public:
  TTrafficClient(const TNamespacePair& Pair, std::vector<std::string> Arguments, pid_t PidNamespaceOf = 0)
      : TTrafficClient(Pair, WithClient(std::move(Arguments)), PidNamespaceOf) {}
  TTrafficClient(const TNamespacePair& Pair, TCommandLine Command, pid_t PidNamespaceOf = 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string>& Arguments = Command.Arguments;
    std::vector<char*> argv;
    for (std::string& argument : Arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    TNamespaceScope inA(Pair.NameA());
    std::optional<TPidNamespaceScope> inPidNamespace;
    if (PidNamespaceOf > 0) inPidNamespace.emplace(PidNamespaceOf);
    const int error = posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    FOutput = TSocket(fds[0]);
    if (error != 0) throw std::runtime_error("cannot start the traffic client");
    // The id that the service, in the same PID namespace, knows it by.
    FProcessId = static_cast<uint32_t>(PidNamespaceOf > 0 ? PidInOwnNamespace(FPid) : FPid);
  }
  ~TTrafficClient() {
    if (FPid > 0) kill(FPid, SIGKILL), Wait();
  }

  uint32_t Pid() const { return FProcessId; }
  // Waits for the end: the exit status (0 connected and read, 2 the connection failed).
  int Wait() {
    char chunk[256];
    for (ssize_t n; (n = read(FOutput.Get(), chunk, sizeof(chunk))) > 0;)
      FText.append(chunk, static_cast<size_t>(n));
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The number that the program printed: the bytes it received, or the echoes (0 when none).
  uint64_t Bytes() const { return FText.empty() ? 0 : std::stoull(FText); }
  // Waits for the first line that the program prints, while it may still run; false
  // when it ended without one.
  bool WaitForResult() {
    char chunk[256];
    for (ssize_t n; FText.find('\n') == std::string::npos && (n = read(FOutput.Get(), chunk, sizeof(chunk))) > 0;)
      FText.append(chunk, static_cast<size_t>(n));
    return FText.find('\n') != std::string::npos;
  }

private:
  static TCommandLine WithClient(std::vector<std::string> Arguments) {
    Arguments.insert(Arguments.begin(), QV_TRAFFIC_CLIENT);
    return {std::move(Arguments)};
  }

  pid_t FPid = -1; // -1 once the program has been waited for
  uint32_t FProcessId = 0;
  TSocket FOutput;
  std::string FText;
};

} // namespace qvtest
