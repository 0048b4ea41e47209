#pragma once

// A tiny DNS server on 127.0.0.1 for the tests of reverse lookups: it answers PTR
// queries from a table, NXDOMAIN for names it does not know, and can hold its
// answers back until the test releases them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core.DnsApi.h"

namespace qvtest {

class DnsTestServer {
public:
  DnsTestServer() {
    FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) throw std::runtime_error("DNS test server: socket");
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
      close(FSocket);
      throw std::runtime_error("DNS test server: bind");
    }
    FPort = ntohs(Address.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~DnsTestServer() {
    FStop = true;
    FThread.join();
    close(FSocket);
  }
  DnsTestServer(const DnsTestServer&) = delete;
  DnsTestServer& operator=(const DnsTestServer&) = delete;

  uint16_t Port() const { return FPort; }

  // A resolver that asks only this server and soon gives up on silence.
  TDnsResolverOptions ResolverOptions(size_t MaxInFlight = 16) const {
    TDnsResolverOptions Options;
    Options.Servers = {{"127.0.0.1", FPort}};
    Options.Timeout = std::chrono::milliseconds(300);
    Options.Tries = 1;
    Options.MaxInFlight = MaxInFlight;
    return Options;
  }

  // Answers the query name (any case) with one PTR record naming Name. Name is sent
  // as it is, one label per "."; a label may hold any byte.
  void AddPtr(const std::string& QueryName, const std::string& Name) {
    std::lock_guard Guard(FLock);
    FAnswers[Lower(QueryName)] = Name;
  }
  // While held, queries are kept; Release answers them all.
  void Hold() {
    std::lock_guard Guard(FLock);
    FHolding = true;
  }
  void Release() {
    std::lock_guard Guard(FLock);
    FHolding = false;
    for (const auto& [Query, Peer] : FHeld)
      Answer(Query, Peer);
    FHeld.clear();
  }
  // The query names received so far, in lower case.
  std::vector<std::string> Queries() {
    std::lock_guard Guard(FLock);
    return FQueries;
  }
  size_t HeldCount() {
    std::lock_guard Guard(FLock);
    return FHeld.size();
  }

private:
  using TBytes = std::vector<uint8_t>;

  static std::string Lower(std::string Text) {
    std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char C) { return std::tolower(C); });
    return Text;
  }

  void Serve() {
    while (!FStop) {
      pollfd Descriptor{FSocket, POLLIN, 0};
      if (poll(&Descriptor, 1, 20) <= 0) continue;
      TBytes Query(512);
      sockaddr_in Peer{};
      socklen_t PeerLength = sizeof(Peer);
      const ssize_t Length =
          recvfrom(FSocket, Query.data(), Query.size(), 0, reinterpret_cast<sockaddr*>(&Peer), &PeerLength);
      if (Length < 12) continue;
      Query.resize(static_cast<size_t>(Length));
      std::lock_guard Guard(FLock);
      FQueries.push_back(Lower(QuestionName(Query)));
      if (FHolding)
        FHeld.emplace_back(Query, Peer);
      else
        Answer(Query, Peer);
    }
  }

  // The name of the first question, labels joined by ".".
  static std::string QuestionName(const TBytes& Query) {
    std::string Name;
    size_t Position = 12;
    while (Position < Query.size() && Query[Position] != 0) {
      const size_t Length = Query[Position];
      if (!Name.empty()) Name += '.';
      Name.append(reinterpret_cast<const char*>(Query.data() + Position + 1),
                  std::min(Length, Query.size() - Position - 1));
      Position += 1 + Length;
    }
    return Name;
  }

  // Called with FLock held.
  void Answer(const TBytes& Query, const sockaddr_in& Peer) {
    size_t QuestionEnd = 12;
    while (QuestionEnd < Query.size() && Query[QuestionEnd] != 0)
      QuestionEnd += 1 + Query[QuestionEnd];
    QuestionEnd += 1 + 4; // root label, type and class
    if (QuestionEnd > Query.size()) return;
    const auto Found = FAnswers.find(Lower(QuestionName(Query)));

    TBytes Reply(Query.begin(), Query.begin() + static_cast<std::ptrdiff_t>(QuestionEnd));
    Reply[2] = 0x81;                                  // response, recursion desired
    Reply[3] = Found == FAnswers.end() ? 0x83 : 0x80; // recursion available; NXDOMAIN or no error
    Reply[4] = 0, Reply[5] = 1;                       // one question
    Reply[6] = 0, Reply[7] = Found == FAnswers.end() ? 0 : 1;
    Reply[8] = Reply[9] = Reply[10] = Reply[11] = 0;
    if (Found != FAnswers.end()) {
      TBytes Data;
      size_t Start = 0;
      const std::string& Name = Found->second;
      while (Start <= Name.size()) {
        const size_t End = std::min(Name.find('.', Start), Name.size());
        Data.push_back(static_cast<uint8_t>(End - Start));
        Data.insert(Data.end(), Name.begin() + static_cast<std::ptrdiff_t>(Start),
                    Name.begin() + static_cast<std::ptrdiff_t>(End));
        Start = End + 1;
      }
      Data.push_back(0);
      const TBytes Record = {0xC0,
                             0x0C,
                             0,
                             12,
                             0,
                             1,
                             0,
                             0,
                             0,
                             60,
                             static_cast<uint8_t>(Data.size() >> 8),
                             static_cast<uint8_t>(Data.size())};
      Reply.insert(Reply.end(), Record.begin(), Record.end());
      Reply.insert(Reply.end(), Data.begin(), Data.end());
    }
    sendto(FSocket, Reply.data(), Reply.size(), 0, reinterpret_cast<const sockaddr*>(&Peer), sizeof(Peer));
  }

  int FSocket = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::map<std::string, std::string> FAnswers;
  bool FHolding = false;
  std::vector<std::pair<TBytes, sockaddr_in>> FHeld;
  std::vector<std::string> FQueries;
  std::thread FThread;
};

} // namespace qvtest
