#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/NetworkNamespaces.h"
#include "Support/TempFolder.h"

extern char** environ;

namespace qvtest {

// The service program QVCore of this build, running in a network namespace with its
// data and configuration in a temporary folder; ready once it has said that it answers
// on its port, ended by SIGTERM with the object.
class TServiceProcess {
public:
  TServiceProcess(const std::string& Program, const std::string& Namespace) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back("QUORVANE_DATA_DIR=" + FData.Path().string());
    environment.push_back("QUORVANE_CONFIG_DIR=" + FData.Path().string());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = Program;
    char* argv[] = {program.data(), nullptr};

    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    int rc;
    {
      // The child is made by this thread and so starts in its namespace.
      TNamespaceScope inside(Namespace);
      rc = posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv, envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (rc != 0) {
      close(output[0]);
      throw std::runtime_error("cannot start " + Program);
    }
    const bool ready = WaitForLine(output[0], "answers on port 8702");
    close(output[0]);
    if (!ready) {
      Stop();
      throw std::runtime_error("the service did not start: " + FOutput);
    }
  }
  ~TServiceProcess() { Stop(); }
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

private:
  bool WaitForLine(int Descriptor, const std::string& Text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (FOutput.find(Text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd polled{Descriptor, POLLIN, 0};
      if (left.count() <= 0 || poll(&polled, 1, static_cast<int>(left.count())) != 1) return false;
      char chunk[512];
      const ssize_t received = read(Descriptor, chunk, sizeof chunk);
      if (received <= 0) return false;
      FOutput.append(chunk, static_cast<size_t>(received));
    }
    return true;
  }

  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
  }

  TempFolder FData;
  pid_t FPid = -1;
  std::string FOutput;
};

} // namespace qvtest
