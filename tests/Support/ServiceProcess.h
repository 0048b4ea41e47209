#pragma once

#include "Support/Sanitizers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/NetworkNamespaces.h"
#include "Support/ServiceClient.h"
#include "Support/TempFolder.h"

extern char** environ;

namespace qvtest {

// How a test runs the service.
struct TServiceOptions {
  // The host name the service sees, set in a host-name namespace of its own; empty keeps
  // the computer's name (which tests of local and remote services compare against).
  std::string HostName = "Quorvane";
  // The database's folder, when it is not the service's folder (which keeps its output).
  std::filesystem::path DataFolder{};
  // Runs it in a PID namespace of its own with that namespace's /proc, as a container
  // does; its own process is then the namespace's first (ServicePid names it here).
  bool OwnPidNamespace = false;
  // Seconds between the usage writes, to see one within seconds; 0 keeps the service's minute.
  uint32_t UsageInterval = 0;
};

// The service program QVCore run in a network namespace of its own (its port is fixed),
// without the test's QUORVANE_ variables, with its database and configuration in Folder
// (a temporary folder of its own when none is named) and its standard output and error
// in Folder/output. It is ready once it has said that it answers on its port. The
// object's end stops it by SIGTERM, as its service manager would (the packet-diversion
// library then removes its rules), kills it when it has not ended within 30 s, and passes
// on to the test's error output the sanitizer reports its output holds.
class TServiceProcess {
public:
  static constexpr uint16_t Port = 8702;

  TServiceProcess(const std::string& Program, const std::string& Namespace, const std::filesystem::path& Folder,
                  TServiceOptions Options = {})
      : FNamespace(Namespace), FOutput(Folder / "output") {
    Spawn(Program, Folder, Options);
  }
  TServiceProcess(const std::string& Program, const std::string& Namespace, TServiceOptions Options = {})
      : FOwnFolder(std::make_unique<TempFolder>()), FNamespace(Namespace), FOutput(FOwnFolder->Path() / "output") {
    Spawn(Program, FOwnFolder->Path(), Options);
  }

  ~TServiceProcess() {
    if (FPid > 0 && !Terminate(std::chrono::seconds(30)) && FPid > 0) {
      kill(FPid, SIGKILL);
      while (waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    PassOnSanitizerReports();
  }
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

  pid_t Pid() const { return FPid; }
  // The service program's own process: Pid(), or in a PID namespace of its own the one
  // process that the namespace's maker started (0 when it has not yet been seen).
  pid_t ServicePid() const { return FServicePid; }
  const std::string& Namespace() const { return FNamespace; }

  // Waits until the service has said that it answers on its port and its command port
  // of Address (in its namespace) accepts a connection; false when the program ended or
  // Timeout passed first.
  bool WaitUntilListening(const std::string& Address, std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    bool said = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(FPid, &FStatus, WNOHANG) == FPid) {
        FPid = -1;
        return false;
      }
      said = said || Output().find("answers on port " + std::to_string(Port)) != std::string::npos;
      if (said) try {
          TNamespaceScope inside(FNamespace);
          THttpConnection probe(Address, Port);
          return true;
        } catch (const std::runtime_error&) {
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends SIGTERM and waits up to Timeout for the program to end. True when it ended with
  // exit code 0.
  bool Terminate(std::chrono::milliseconds Timeout) {
    if (FPid <= 0) return false;
    // The maker of a PID namespace waits for its one process, which gets the signal.
    kill(FServicePid > 0 ? FServicePid : FPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(FPid, &FStatus, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(FStatus) && WEXITSTATUS(FStatus) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The most memory the program has held so far (its peak resident set), in bytes.
  size_t PeakMemory() const { return StatusField("VmHWM:") * 1024; }
  // The memory it holds now, in bytes.
  size_t Memory() const { return StatusField("VmRSS:") * 1024; }
  // Lowers the peak to the memory held now, so that PeakMemory tells the most held from
  // here on; false when the kernel refused.
  bool ResetPeakMemory() const {
    std::ofstream clear("/proc/" + std::to_string(FPid) + "/clear_refs");
    return static_cast<bool>(clear << "5" << std::flush);
  }

  // The processor time it has used so far, in seconds.
  double ProcessorSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(FPid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields 3 to 13 precede utime (14) and stime (15).
    for (int index = 3; index <= 13; ++index)
      fields >> field;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // What the program wrote so far.
  std::string Output() const {
    std::ifstream output(FOutput);
    return std::string((std::istreambuf_iterator<char>(output)), std::istreambuf_iterator<char>());
  }

private:
  void Spawn(const std::string& Program, const std::filesystem::path& Folder, const TServiceOptions& Options) {
    std::vector<std::string> arguments = {"ip", "netns", "exec", FNamespace};
    if (!Options.HostName.empty() || Options.OwnPidNamespace) arguments.push_back("unshare");
    if (!Options.HostName.empty()) arguments.push_back("--uts");
    if (Options.OwnPidNamespace) arguments.insert(arguments.end(), {"--pid", "--fork", "--mount-proc", "--kill-child"});
    if (arguments.back() != FNamespace) arguments.push_back("--");
    if (!Options.HostName.empty())
      arguments.insert(arguments.end(), {"sh", "-c", "hostname \"$1\" && exec \"$0\"", Program, Options.HostName});
    else
      arguments.push_back(Program);
    const std::filesystem::path& data = Options.DataFolder.empty() ? Folder : Options.DataFolder;
    std::vector<std::string> variables = {"QUORVANE_DATA_DIR=" + data.string(),
                                          "QUORVANE_CONFIG_DIR=" + Folder.string()};
    if (Options.UsageInterval > 0)
      variables.push_back("QUORVANE_TEST_USAGE_INTERVAL=" + std::to_string(Options.UsageInterval));
    for (char** variable = environ; *variable != nullptr; ++variable)
      if (std::string(*variable).rfind("QUORVANE_", 0) != 0) variables.emplace_back(*variable);
    std::vector<char*> argv, envp;
    for (auto& argument : arguments)
      argv.push_back(argument.data());
    for (auto& variable : variables)
      envp.push_back(variable.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, FOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int error = posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + Program);
    FServicePid = Options.OwnPidNamespace ? ChildOf(FPid, std::chrono::seconds(10)) : FPid;
  }

  // A sanitized program's reports (an address error, leaks at its end, undefined behaviour)
  // land in its output, which few tests read, and its end status goes unseen: they are
  // passed on to the test's own error output, whose sanitizer reports fail the test.
  void PassOnSanitizerReports() const {
    const std::string output = Output();
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "})
      if (output.find(report) != std::string::npos) {
        std::cerr << "The service's output holds a sanitizer's report:\n" << output << std::flush;
        return;
      }
  }

  // The first child of Parent, waiting up to Timeout for it to appear (0 when none did).
  static pid_t ChildOf(pid_t Parent, std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    do {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue; // not a process
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t end = text.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(text.substr(end + 2));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == Parent) return std::stoi(name);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return 0;
  }

  size_t StatusField(const std::string& Name) const {
    std::ifstream status("/proc/" + std::to_string(FPid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(Name, 0) == 0) return std::stoull(line.substr(Name.size()));
    return 0;
  }

  std::unique_ptr<TempFolder> FOwnFolder; // made before the program starts, removed after it ended
  std::string FNamespace;
  std::filesystem::path FOutput;
  pid_t FPid = -1;
  pid_t FServicePid = 0;
  int FStatus = 0;
};

// Starts the service as TServiceProcess does and waits until it answers on 127.0.0.1 of
// its namespace; raises with its output when it does not within 20 s (longer in sanitized
// builds).
inline std::unique_ptr<TServiceProcess> StartService(const std::string& Program, const std::string& Namespace,
                                                     TServiceOptions Options = {}) {
  auto service = std::make_unique<TServiceProcess>(Program, Namespace, std::move(Options));
  if (!service->WaitUntilListening("127.0.0.1", Widened(std::chrono::seconds(20))))
    throw std::runtime_error("the service did not start: " + service->Output());
  return service;
}

} // namespace qvtest
