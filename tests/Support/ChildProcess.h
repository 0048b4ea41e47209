#pragma once

#include "Support/Eventually.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvtest {

// What a child starts with besides its program and arguments.
struct ChildSetup {
  // "NAME=value" entries that replace or add to this process's environment.
  std::vector<std::string> Environment;
  // Whether the child's standard output comes to the test (Output) rather than to the test's own.
  bool PipeOutput = false;
};

// A real child process running Program (found on PATH unless it names a path) with
// Arguments; killed and reaped when the object goes, unless the test reaped it before.
//
// Started with posix_spawn rather than QProcess: Qt starts a child with clone(CLONE_VM |
// CLONE_VFORK), on which ThreadSanitizer's clone interceptor runs its after-fork bookkeeping
// in the parent's own memory, so that the sanitizer loses track of the parent's threads.
class ChildProcess {
public:
  ChildProcess(const std::string& Program, std::vector<std::string> Arguments, const ChildSetup& Setup = {}) {
    std::string name = Program;
    std::vector<char*> argv{name.data()};
    for (std::string& argument : Arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = Environment(Setup.Environment);
    std::vector<char*> envp;
    for (std::string& entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Both ends close on exec, so that no other child holds the write end open; the
    // child's own copy of it is its standard output. Only the test's end does not block.
    int output[2] = {-1, -1};
    if (Setup.PipeOutput && pipe2(output, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe2");
    FOutputFd = output[0];
    if (FOutputFd >= 0) ::fcntl(FOutputFd, F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (Setup.PipeOutput) posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The child runs under the ordinary scheduling policy whatever its parent's.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sched_param priority{};
    posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attributes, &priority);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
    const int error = posix_spawnp(&FPid, Program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (output[1] >= 0) ::close(output[1]);
    if (error != 0) {
      CloseOutput();
      FReaped = true;
      throw std::system_error(error, std::generic_category(), "posix_spawn " + Program);
    }
  }
  ~ChildProcess() {
    Kill();
    Reap();
    CloseOutput();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return FPid; }
  // Ends the process; it stays a zombie until reaped.
  void Kill() {
    if (!FReaped) ::kill(FPid, SIGKILL);
  }
  void Reap() {
    while (!FReaped)
      if (::waitpid(FPid, &FStatus, 0) == FPid || errno != EINTR) FReaped = true;
  }
  // Whether the process has ended, waiting up to Within; reaps it when it has.
  bool Ended(std::chrono::milliseconds Within = {}) {
    return Eventually([this] { return FReaped || (FReaped = ::waitpid(FPid, &FStatus, WNOHANG) == FPid); }, Within);
  }
  // Whether the process ended within Within by returning 0 from its main.
  bool EndedWell(std::chrono::milliseconds Within) {
    return Ended(Within) && WIFEXITED(FStatus) && WEXITSTATUS(FStatus) == 0;
  }

  // The piped standard output so far (without waiting for more).
  const std::string& Output() {
    while (ReadOutput()) {
    }
    return FOutput;
  }
  // Whether the process closed its standard output (all of it is in Output).
  bool OutputEnded() const { return FOutputFd < 0; }
  // Reads the output until Done() holds, waiting up to Within; whether Done() holds then.
  template <typename TDone> bool WaitForOutput(TDone Done, std::chrono::milliseconds Within) {
    const auto deadline = std::chrono::steady_clock::now() + Within;
    while (!Done()) {
      if (ReadOutput()) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (OutputEnded() || left.count() <= 0) return Done();
      pollfd readable{FOutputFd, POLLIN, 0};
      ::poll(&readable, 1, static_cast<int>(left.count()));
    }
    return true;
  }
  // How many whole lines of the output so far read Line.
  int OutputLines(std::string_view Line) {
    const std::string& output = Output();
    int count = 0;
    for (std::size_t at = 0; (at = output.find(Line, at)) != std::string::npos; at += Line.size())
      count += (at == 0 || output[at - 1] == '\n') && output.compare(at + Line.size(), 1, "\n") == 0;
    return count;
  }

private:
  static std::vector<std::string> Environment(const std::vector<std::string>& Changes) {
    std::vector<std::string> result;
    const auto changed = [&Changes](std::string_view Entry) {
      for (const std::string& change : Changes)
        if (Entry.substr(0, Entry.find('=') + 1) == change.substr(0, change.find('=') + 1)) return true;
      return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!changed(*entry)) result.emplace_back(*entry);
    result.insert(result.end(), Changes.begin(), Changes.end());
    return result;
  }
  // Appends what the pipe holds now; whether it held anything.
  bool ReadOutput() {
    if (FOutputFd < 0) return false;
    char buffer[4096];
    const ssize_t count = ::read(FOutputFd, buffer, sizeof buffer);
    if (count > 0) FOutput.append(buffer, static_cast<std::size_t>(count));
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) CloseOutput();
    return count > 0;
  }
  void CloseOutput() {
    if (FOutputFd >= 0) ::close(FOutputFd);
    FOutputFd = -1;
  }

  pid_t FPid = 0;
  bool FReaped = false;
  int FStatus = 0;
  int FOutputFd = -1;
  std::string FOutput;
};

} // namespace qvtest
