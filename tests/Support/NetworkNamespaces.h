#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qvtest {

// Runs a program with an argument list (no shell), its output discarded. True on exit code 0.
inline bool RunQuietly(const std::vector<std::string>& Arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : Arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  int rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a program with an argument list (no shell) and returns what it wrote to standard output.
inline std::string RunCapturing(const std::vector<std::string>& Arguments) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv;
  for (const std::string& argument : Arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  int rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string output;
  char chunk[4096];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], chunk, sizeof(chunk))) > 0) output.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (rc == 0) waitpid(child, &status, 0);
  return output;
}

// Why tests of real traffic cannot run here ("" when they can).
inline std::string NamespacesUnavailable() {
  if (geteuid() != 0) return "needs root to create network namespaces and divert packets";
  if (!RunQuietly({"ip", "-V"})) return "needs the ip program (iproute2)";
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
    bool ok = AddNamespaces() && NoAddressChecks(FNameA) && NoAddressChecks(FNameB) &&
              RunQuietly({"ip", "link", "add", "qva", "netns", FNameA, "type", "veth", "peer", "name", "qvb", "netns",
                          FNameB});
    for (const auto& [name, suffix] : {std::pair{FNameA, std::string("1")}, std::pair{FNameB, std::string("2")}}) {
      std::string device = name == FNameA ? "qva" : "qvb";
      ok = ok && Exec(name, {"ip", "addr", "add", "10.199." + FNet + "." + suffix + "/24", "dev", device}) &&
           Exec(name, {"ip", "addr", "add", "fd00:199:" + FNet + "::" + suffix + "/64", "dev", device, "nodad"}) &&
           Exec(name, {"ip", "link", "set", device, "up"}) && Exec(name, {"ip", "link", "set", "lo", "up"});
    }
    if (!ok || !WaitUntilIPv6Works()) {
      Remove();
      throw std::runtime_error("cannot create the test's network namespaces");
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
    Arguments.insert(Arguments.begin(), {"ip", "netns", "exec", Namespace});
    return RunQuietly(Arguments);
  }

private:
  bool AddNamespaces() const {
    TNamespaceChangeLock changing;
    return RunQuietly({"ip", "netns", "add", FNameA}) && RunQuietly({"ip", "netns", "add", FNameB});
  }

  // New addresses are usable at once: no duplicate address detection in these namespaces.
  static bool NoAddressChecks(const std::string& Namespace);
  // A fresh veth pair loses the first IPv6 datagrams now and then: probe until one passes.
  bool WaitUntilIPv6Works() const;

  void Remove() {
    TNamespaceChangeLock changing;
    RunQuietly({"ip", "netns", "del", FNameA});
    RunQuietly({"ip", "netns", "del", FNameB});
  }

  std::string FNet, FNameA, FNameB;
};

class TNamespaceScope;
// Moves the calling thread into a named network namespace until the scope ends.
// Sockets opened and programs started meanwhile belong to that namespace.
class TNamespaceScope {
public:
  explicit TNamespaceScope(const std::string& Name) {
    FOriginal = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = FOriginal >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
    if (!entered) {
      if (FOriginal >= 0) close(FOriginal);
      throw std::runtime_error("cannot enter network namespace " + Name);
    }
  }
  ~TNamespaceScope() {
    setns(FOriginal, CLONE_NEWNET);
    close(FOriginal);
  }
  TNamespaceScope(const TNamespaceScope&) = delete;
  TNamespaceScope& operator=(const TNamespaceScope&) = delete;

private:
  int FOriginal = -1;
};

// One network namespace with only its loopback up, made for one test and removed
// with it: a service started inside answers on its own 127.0.0.1, apart from the host's.
class TNamespace {
public:
  TNamespace() {
    static std::atomic<int> counter{0};
    FName = "qvt" + std::to_string(getpid()) + "s" + std::to_string(counter++);
    bool ok;
    {
      TNamespaceChangeLock changing;
      ok = RunQuietly({"ip", "netns", "add", FName});
    }
    if (!ok || !TNamespacePair::Exec(FName, {"ip", "link", "set", "lo", "up"})) {
      Remove();
      throw std::runtime_error("cannot create the test's network namespace");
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

inline bool TNamespacePair::NoAddressChecks(const std::string& Namespace) {
  TNamespaceScope inside(Namespace);
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/accept_dad", "/proc/sys/net/ipv6/conf/default/accept_dad"}) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;  // a kernel without IPv6
    [[maybe_unused]] ssize_t written = write(fd, "0", 1);
    close(fd);
  }
  return true;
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

}  // namespace qvtest
