#pragma once

#include <netinet/ip.h>
#include <netinet/udp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common.Base64.h"
#include "Support/NetworkNamespaces.h"
#include "Support/ServiceClient.h"

// Peers that attack the command server, and the console that must still be answered
// meanwhile; shared by the hostile-peer tests and the benchmark.
namespace qvtest {

inline std::string LoginRequest(const std::string& Password,
                                const std::string& Body = "<root><command>XmlSessionSetup</command><status/></root>") {
  return "POST / HTTP/1.1\r\nHost: service\r\nAuthorization: Basic " + EncodeBase64Line("admin:" + Password) +
         "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

inline bool IsStatus(const std::optional<std::string>& Reply, int Status) {
  return Reply && Reply->rfind("HTTP/1.1 " + std::to_string(Status), 0) == 0;
}

// A console that asks Address again and again on one kept-alive connection from inside
// Namespace, a request every Pause, and keeps the time each answer took.
class TConsole {
public:
  TConsole(const std::string& Namespace, const std::string& Address, uint16_t Port, const std::string& Password,
           std::chrono::milliseconds Pause)
      : FThread([=, this] { Run(Namespace, Address, Port, Password, Pause); }) {}
  ~TConsole() { Stop(); }
  TConsole(const TConsole&) = delete;
  TConsole& operator=(const TConsole&) = delete;

  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }

  int Answered() const { return FAnswered; }
  int Failed() const { return FFailed; }
  // The times of the answered requests, shortest first (after Stop).
  std::vector<std::chrono::microseconds> Times() const {
    std::vector<std::chrono::microseconds> times = FTimes;
    std::sort(times.begin(), times.end());
    return times;
  }

private:
  void Run(const std::string& Namespace, const std::string& Address, uint16_t Port, const std::string& Password,
           std::chrono::milliseconds Pause) {
    TNamespaceScope inside(Namespace);
    std::unique_ptr<THttpConnection> connection;
    const std::string request = LoginRequest(Password);
    while (!FStop) {
      const auto start = std::chrono::steady_clock::now();
      std::optional<std::string> reply;
      try {
        if (!connection) connection = std::make_unique<THttpConnection>(Address, Port);
        if (connection->Send(request)) reply = connection->ReadReply(std::chrono::seconds(5));
      } catch (const std::runtime_error&) {
      }
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      if (IsStatus(reply, 200)) {
        ++FAnswered;
        FTimes.push_back(took);
      } else {
        ++FFailed;
        connection.reset();
      }
      std::this_thread::sleep_for(Pause);
    }
  }

  std::atomic<bool> FStop{false};
  std::atomic<int> FAnswered{0};
  std::atomic<int> FFailed{0};
  std::vector<std::chrono::microseconds> FTimes;
  std::thread FThread;
};

// Runs Attack on Threads threads inside Namespace until Duration has passed.
inline void RunAttack(const std::string& Namespace, int Threads, std::chrono::milliseconds Duration,
                      const std::function<void(const std::atomic<bool>& Stop)>& Attack) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  for (int thread = 0; thread < Threads; ++thread)
    attackers.emplace_back([&] {
      TNamespaceScope inside(Namespace);
      Attack(stop);
    });
  std::this_thread::sleep_for(Duration);
  stop = true;
  for (auto& attacker : attackers)
    attacker.join();
}

// Sends Head, then Repeated again and again (up to 256 MiB) until the server answers or
// closes; returns its answer. Bytes counts what was sent. From chooses the local address.
inline std::optional<std::string> FloodOnce(const std::string& Address, uint16_t Port, const std::string& Head,
                                            const std::string& Repeated, const std::atomic<bool>& Stop,
                                            std::atomic<uint64_t>& Bytes, const std::string& From = "") {
  THttpConnection connection(Address, Port, From);
  connection.Send(Head);
  for (size_t sent = 0; sent < 256u * 1024 * 1024 && !Stop && connection.Send(Repeated); sent += Repeated.size()) {
    Bytes += Repeated.size();
    pollfd polled{connection.Descriptor(), POLLIN, 0};
    if (poll(&polled, 1, 0) == 1) break;
  }
  return connection.ReadReply(std::chrono::seconds(2));
}

// A chunked body without end.
inline const std::string ChunkedHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
inline const std::string Chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";

// Guesses passwords on a kept-alive connection until Stop, a guess every Pause; counts
// the guesses checked (403) and those refused unchecked (429). From chooses the local address.
inline void GuessPasswords(const std::string& Address, uint16_t Port, const std::atomic<bool>& Stop,
                           std::atomic<int>& Checked, std::atomic<int>& Throttled, std::chrono::milliseconds Pause,
                           const std::string& From = "") {
  std::unique_ptr<THttpConnection> connection;
  for (int guess = 0; !Stop; ++guess) {
    if (!connection) connection = std::make_unique<THttpConnection>(Address, Port, From);
    const auto reply = connection->Send(LoginRequest("guess " + std::to_string(guess)))
                           ? connection->ReadReply(std::chrono::seconds(5))
                           : std::nullopt;
    if (IsStatus(reply, 403)) ++Checked;
    if (IsStatus(reply, 429)) ++Throttled;
    if (!reply) connection.reset();
    std::this_thread::sleep_for(Pause);
  }
}

// Guesses passwords at 127.0.0.1 of Namespace from each of Count addresses 127.0.0.First,
// 127.0.0.First+1, ... there at once, each on a kept-alive connection of its own, a guess
// every Pause, until Stop; a connection the service refused or closed is opened again.
inline void GuessFromManyAddresses(const std::string& Namespace, uint16_t Port, int First, int Count,
                                   const std::atomic<bool>& Stop, std::atomic<int>& Checked,
                                   std::atomic<int>& Throttled, std::chrono::milliseconds Pause) {
  std::vector<std::thread> guessers;
  for (int peer = 0; peer < Count; ++peer)
    guessers.emplace_back([&, peer] {
      TNamespaceScope inside(Namespace);
      const std::string from = "127.0.0." + std::to_string(First + peer);
      while (!Stop)
        try {
          GuessPasswords("127.0.0.1", Port, Stop, Checked, Throttled, Pause, from);
        } catch (const std::runtime_error&) {
          std::this_thread::sleep_for(Pause + std::chrono::milliseconds(10));
        }
    });
  for (auto& guesser : guessers)
    guesser.join();
}

// Logs in with Password on a fresh connection from the address From of Namespace (to
// 127.0.0.1 there) every Interval, as a console that has just started would, and keeps
// when each login was sent, how long its answer took and whether it was let in.
class TLoginProbe {
public:
  using TClock = std::chrono::steady_clock;
  struct TLogin {
    TClock::time_point Sent;
    std::chrono::microseconds Took;
    bool LetIn;
  };

  TLoginProbe(const std::string& Namespace, const std::string& From, uint16_t Port, const std::string& Password,
              std::chrono::milliseconds Interval, std::chrono::milliseconds Timeout)
      : FThread([=, this] { Run(Namespace, From, Port, Password, Interval, Timeout); }) {}
  ~TLoginProbe() { Stop(); }
  TLoginProbe(const TLoginProbe&) = delete;
  TLoginProbe& operator=(const TLoginProbe&) = delete;

  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  // The logins so far, in the order they were sent.
  std::vector<TLogin> Logins() const {
    std::lock_guard guard(FLock);
    return FLogins;
  }

private:
  void Run(const std::string& Namespace, const std::string& From, uint16_t Port, const std::string& Password,
           std::chrono::milliseconds Interval, std::chrono::milliseconds Timeout) {
    TNamespaceScope inside(Namespace);
    const std::string request = LoginRequest(Password);
    while (!FStop) {
      const auto sent = TClock::now();
      std::optional<std::string> reply;
      try {
        THttpConnection connection("127.0.0.1", Port, From);
        if (connection.Send(request)) reply = connection.ReadReply(Timeout);
      } catch (const std::runtime_error&) {
      }
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - sent);
      {
        std::lock_guard guard(FLock);
        FLogins.push_back({sent, took, IsStatus(reply, 200)});
      }
      while (!FStop && TClock::now() < sent + Interval)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::atomic<bool> FStop{false};
  mutable std::mutex FLock;
  std::vector<TLogin> FLogins;
  std::thread FThread;
};

// Sends one UDP datagram with a forged source address and port (needs root).
inline void SendForgedDatagram(const std::string& From, uint16_t FromPort, const std::string& To, uint16_t ToPort,
                               const std::string& Payload) {
  TSocketHandle raw(::socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
  std::string packet(sizeof(iphdr) + sizeof(udphdr) + Payload.size(), '\0');
  auto* ip = reinterpret_cast<iphdr*>(packet.data());
  auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
  inet_pton(AF_INET, From.c_str(), &ip->saddr);
  inet_pton(AF_INET, To.c_str(), &ip->daddr);
  udp->source = htons(FromPort);
  udp->dest = htons(ToPort);
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + Payload.size()));
  udp->check = 0; // none, which IPv4 allows
  packet.replace(sizeof(iphdr) + sizeof(udphdr), Payload.size(), Payload);
  const sockaddr_in target = LoopbackAddress(To, ToPort);
  if (sendto(raw.Get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
    throw std::runtime_error("cannot send a forged datagram");
}

} // namespace qvtest
