#pragma once

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <vector>

#include <sched.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

namespace qvtest {

// A real child process running Program with Arguments; killed and reaped when the
// object goes, unless the test reaped it before.
class ChildProcess {
public:
  ChildProcess(const std::string& Program, std::vector<std::string> Arguments) {
    std::vector<char*> argv;
    std::string name = Program;
    argv.push_back(name.data());
    for (std::string& argument : Arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The child runs under the ordinary scheduling policy whatever its parent's.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sched_param priority{};
    posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attributes, &priority);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
    const int error = posix_spawn(&FPid, Program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn " + Program);
  }
  ~ChildProcess() {
    Kill();
    Reap();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return FPid; }
  // Ends the process; it stays a zombie until Reap.
  void Kill() {
    if (!FReaped) ::kill(FPid, SIGKILL);
  }
  void Reap() {
    if (FReaped) return;
    int status = 0;
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FReaped = true;
  }

private:
  pid_t FPid = 0;
  bool FReaped = false;
};

} // namespace qvtest
