#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qvtest {

// How a program run ended: its exit code (-1 when it could not start or was killed)
// and what it wrote to the stream that was kept.
struct TRunResult {
  int ExitCode = -1;
  std::string Output;
  bool Succeeded() const { return ExitCode == 0; }
};

// The command line of a run, as a reader would type it.
inline std::string CommandText(const std::vector<std::string>& Arguments) {
  std::string text;
  for (const std::string& argument : Arguments)
    text += (text.empty() ? "" : " ") + argument;
  return text;
}

// Runs a program with an argument list (no shell), keeping what it writes to Kept
// (standard output or standard error) and discarding the other stream.
inline TRunResult RunProgram(const std::vector<std::string>& Arguments, int Kept = STDERR_FILENO) {
  TRunResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.Output = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  std::vector<char*> argv;
  for (const std::string& argument : Arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], Kept);
  posix_spawn_file_actions_addopen(&actions, Kept == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  pid_t child = -1;
  const int rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char chunk[4096];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], chunk, sizeof(chunk))) > 0)
    result.Output.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0) {
    result.Output = Arguments.front() + ": " + std::strerror(rc);
    return result;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  return result;
}

// Runs a program with an argument list (no shell), its output discarded. True on exit code 0.
inline bool RunQuietly(const std::vector<std::string>& Arguments) { return RunProgram(Arguments).Succeeded(); }

// Runs a program with an argument list (no shell) and returns what it wrote to standard output.
inline std::string RunCapturing(const std::vector<std::string>& Arguments) {
  return RunProgram(Arguments, STDOUT_FILENO).Output;
}

// Runs a program that must succeed; raises with its command line and its error output otherwise.
inline void RunOrRaise(const std::vector<std::string>& Arguments) {
  TRunResult result = RunProgram(Arguments);
  if (result.Succeeded()) return;
  while (!result.Output.empty() && (result.Output.back() == '\n' || result.Output.back() == '\r'))
    result.Output.pop_back();
  std::string message = '"' + CommandText(Arguments) + "\" failed";
  if (result.ExitCode > 0) message += " with exit code " + std::to_string(result.ExitCode);
  if (!result.Output.empty()) message += ": " + result.Output;
  throw std::runtime_error(message);
}

// Whether the root folder is a mount point, which "ip netns exec" needs: it makes the
// mounts of the namespace it enters private from the root down, and the kernel refuses
// that below a root that is none (a chroot entered without binding its folder onto
// itself). A /proc that cannot be read says nothing against it.
inline bool RootIsAMountPoint() {
  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts) return true;
  // "id parent major:minor root mount-point ...": a mount the root cannot reach is not listed.
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    if (fields >> id >> parent >> device >> root >> mountPoint && mountPoint == "/") return true;
  }
  return false;
}

// Why tests of real traffic cannot run here ("" when they can); scripts/check-machine.sh
// says the same once, before the tests.
inline std::string NamespacesUnavailable() {
  if (geteuid() != 0) return "needs root to create network namespaces and divert packets";
  if (!RunQuietly({"ip", "-V"})) return "needs the ip program (iproute2)";
  if (!RootIsAMountPoint())
    return "the root folder is not a mount point, which \"ip netns exec\" needs; in a chroot, bind its folder onto "
           "itself (mount --rbind DIR DIR) before entering it";
  return {};
}

// Serialises adding and deleting namespaces across the test processes that ctest runs
// side by side: "ip netns" sets up its folder's mount on first use, and two first uses
// at once can stack two mounts, hiding a namespace that was just made.
class TNamespaceChangeLock {
public:
  TNamespaceChangeLock() : FDescriptor(open("/run/quorvane-test-netns.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (FDescriptor >= 0) flock(FDescriptor, LOCK_EX);
  }
  ~TNamespaceChangeLock() {
    if (FDescriptor >= 0) close(FDescriptor); // releases the lock
  }
  TNamespaceChangeLock(const TNamespaceChangeLock&) = delete;
  TNamespaceChangeLock& operator=(const TNamespaceChangeLock&) = delete;

private:
  int FDescriptor;
};

// Two network namespaces joined by a veth pair, made for one test and removed with
// it: side A has 10.199.N.1 and fd00:199:N::1, side B 10.199.N.2 and fd00:199:N::2.
// Traffic stays between them; nothing touches the host's own network.
class TNamespacePair {
public:
  TNamespacePair() {
    static std::atomic<int> counter{0};
    int index = (getpid() * 7 + counter++) % 250 + 1;
    FNet = std::to_string(index);
    FNameA = "qvt" + std::to_string(getpid()) + "a" + FNet;
    FNameB = "qvt" + std::to_string(getpid()) + "b" + FNet;
    try {
      AddNamespaces();
      NoAddressChecks(FNameA);
      NoAddressChecks(FNameB);
      // Each namespace numbers its own interfaces: with the same number at both ends the
      // kernel takes the pair's carrier change for no urgent one and starts its queues only
      // at its next link check, up to a second later, dropping what is sent before.
      RunOrRaise({"ip", "link", "add", "qva", "index", "20", "netns", FNameA, "type", "veth", "peer", "name", "qvb",
                  "index", "21", "netns", FNameB});
      for (const auto& [name, suffix] : {std::pair{FNameA, std::string("1")}, std::pair{FNameB, std::string("2")}}) {
        std::string device = name == FNameA ? "qva" : "qvb";
        ExecOrRaise(name, {"ip", "addr", "add", "10.199." + FNet + "." + suffix + "/24", "dev", device});
        ExecOrRaise(name, {"ip", "addr", "add", "fd00:199:" + FNet + "::" + suffix + "/64", "dev", device, "nodad"});
        ExecOrRaise(name, {"ip", "link", "set", device, "up"});
        ExecOrRaise(name, {"ip", "link", "set", "lo", "up"});
      }
      if (!WaitUntilIPv6Works()) throw std::runtime_error("no IPv6 datagram passed between them within 2 s");
    } catch (const std::exception& error) {
      Remove();
      // The cause (for instance "ip netns exec" refusing a root that is not a mount
      // point, as in some containers) is what the reader needs to act on.
      throw std::runtime_error(std::string("cannot create the test's network namespaces: ") + error.what());
    }
  }
  ~TNamespacePair() { Remove(); }
  TNamespacePair(const TNamespacePair&) = delete;
  TNamespacePair& operator=(const TNamespacePair&) = delete;

  std::string AddressA() const { return "10.199." + FNet + ".1"; }
  std::string AddressB() const { return "10.199." + FNet + ".2"; }
  std::string Address6A() const { return "fd00:199:" + FNet + "::1"; }
  std::string Address6B() const { return "fd00:199:" + FNet + "::2"; }
  const std::string& NameA() const { return FNameA; }
  const std::string& NameB() const { return FNameB; }

  // Runs a program inside one of the namespaces.
  static bool Exec(const std::string& Namespace, std::vector<std::string> Arguments) {
    return RunQuietly(InNamespace(Namespace, std::move(Arguments)));
  }
  // The same, raising with the program's error output when it fails.
  static void ExecOrRaise(const std::string& Namespace, std::vector<std::string> Arguments) {
    RunOrRaise(InNamespace(Namespace, std::move(Arguments)));
  }

private:
  static std::vector<std::string> InNamespace(const std::string& Namespace, std::vector<std::string> Arguments) {
    Arguments.insert(Arguments.begin(), {"ip", "netns", "exec", Namespace});
    return Arguments;
  }

  void AddNamespaces() const {
    TNamespaceChangeLock changing;
    RunOrRaise({"ip", "netns", "add", FNameA});
    RunOrRaise({"ip", "netns", "add", FNameB});
  }

  // New addresses are usable at once: no duplicate address detection in these namespaces.
  static void NoAddressChecks(const std::string& Namespace);
  // A fresh veth pair loses the first IPv6 datagrams now and then: probe until one passes.
  bool WaitUntilIPv6Works() const;

  void Remove() {
    TNamespaceChangeLock changing;
    RunQuietly({"ip", "netns", "del", FNameA});
    RunQuietly({"ip", "netns", "del", FNameB});
  }

  std::string FNet, FNameA, FNameB;
};

// Moves the calling thread into the namespace of type Type (a CLONE_NEW* flag) that the
// file Target stands for, until the scope ends; Own is the file of the thread's current
// one, What the namespace's name in errors.
class TNamespaceEntry {
public:
  TNamespaceEntry(const std::string& Own, const std::string& Target, int Type, const std::string& What) : FType(Type) {
    FOriginal = open(Own.c_str(), O_RDONLY | O_CLOEXEC);
    int target = open(Target.c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = FOriginal >= 0 && target >= 0 && setns(target, Type) == 0;
    const int error = errno;
    if (target >= 0) close(target);
    if (!entered) {
      if (FOriginal >= 0) close(FOriginal);
      throw std::runtime_error("cannot enter " + What + ": " + std::strerror(error));
    }
  }
  ~TNamespaceEntry() {
    setns(FOriginal, FType);
    close(FOriginal);
  }
  TNamespaceEntry(const TNamespaceEntry&) = delete;
  TNamespaceEntry& operator=(const TNamespaceEntry&) = delete;

private:
  int FOriginal = -1;
  int FType;
};

// Moves the calling thread into a named network namespace until the scope ends.
// Sockets opened and programs started meanwhile belong to that namespace.
class TNamespaceScope : public TNamespaceEntry {
public:
  explicit TNamespaceScope(const std::string& Name)
      : TNamespaceEntry("/proc/thread-self/ns/net", "/var/run/netns/" + Name, CLONE_NEWNET,
                        "network namespace " + Name) {}
};

// Makes the programs that the calling thread starts until the scope ends members of
// the PID namespace of the running process Member (which must be one of ours or below).
class TPidNamespaceScope : public TNamespaceEntry {
public:
  explicit TPidNamespaceScope(pid_t Member)
      : TNamespaceEntry("/proc/thread-self/ns/pid_for_children", "/proc/" + std::to_string(Member) + "/ns/pid",
                        CLONE_NEWPID, "the PID namespace of process " + std::to_string(Member)) {}
};

// The process id of Pid (as this process sees it) within the process's own PID
// namespace, from the last number of its "NSpid" status line; 0 when it is not there.
inline pid_t PidInOwnNamespace(pid_t Pid) {
  std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream numbers(line.substr(6));
    pid_t last = 0;
    for (pid_t number; numbers >> number;)
      last = number;
    return last;
  }
  return 0;
}

// One network namespace with only its loopback up, made for one test and removed
// with it: a service started inside answers on its own 127.0.0.1, apart from the host's.
class TNamespace {
public:
  TNamespace() {
    static std::atomic<int> counter{0};
    FName = "qvt" + std::to_string(getpid()) + "s" + std::to_string(counter++);
    try {
      {
        TNamespaceChangeLock changing;
        RunOrRaise({"ip", "netns", "add", FName});
      }
      TNamespacePair::ExecOrRaise(FName, {"ip", "link", "set", "lo", "up"});
    } catch (const std::exception& error) {
      Remove();
      throw std::runtime_error(std::string("cannot create the test's network namespace: ") + error.what());
    }
  }
  ~TNamespace() { Remove(); }
  TNamespace(const TNamespace&) = delete;
  TNamespace& operator=(const TNamespace&) = delete;

  const std::string& Name() const { return FName; }

private:
  void Remove() {
    TNamespaceChangeLock changing;
    RunQuietly({"ip", "netns", "del", FName});
  }

  std::string FName;
};

inline void TNamespacePair::NoAddressChecks(const std::string& Namespace) {
  TNamespaceScope inside(Namespace);
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/accept_dad", "/proc/sys/net/ipv6/conf/default/accept_dad"}) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue; // a kernel without IPv6
    [[maybe_unused]] ssize_t written = write(fd, "0", 1);
    close(fd);
  }
}

inline bool TNamespacePair::WaitUntilIPv6Works() const {
  auto bound = [](const std::string& Namespace, const std::string& Address, uint16_t Port) {
    TNamespaceScope inside(Namespace);
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(Port);
    inet_pton(AF_INET6, Address.c_str(), &local.sin6_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    return std::pair{fd, local};
  };
  auto [sender, from] = bound(FNameA, Address6A(), 0);
  auto [receiver, to] = bound(FNameB, Address6B(), 9);
  bool works = false;
  for (int attempt = 0; attempt < 40 && !works; ++attempt) {
    sendto(sender, "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd fd{receiver, POLLIN, 0};
    works = poll(&fd, 1, 50) > 0;
  }
  close(sender);
  close(receiver);
  return works;
}

} // namespace qvtest
