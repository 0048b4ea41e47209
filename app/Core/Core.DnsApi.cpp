/*
 * Runs reverse lookups on one resolver thread, which is the only user of the library's channel.
 * LookupReverse counts each request against MaxInFlight, builds its query name and queues it, then
 * wakes the thread. Execute takes turns between two steps: StartQueued hands each queued request
 * to ares_query, and WaitAndProcess polls the channel's sockets, the wake event and the shutdown
 * event. QueryDone takes each request back and lowers the in-flight count. When the answer parses
 * to a name, it passes that name to TDnsLookup::Complete, which skips cancelled lookups.
 */
#include "Core.DnsApi.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

#include <cstring>

#include "Common.Format.h"

namespace {

constexpr std::string_view UnitName = "Core.DnsApi";
constexpr const char* CannotStartText = "DNS resolver cannot start: %s";
constexpr std::string_view IPv4ReverseDomain = "IN-ADDR.ARPA";
constexpr std::string_view IPv6ReverseDomain = "IP6.ARPA";

struct THostEntFree {
  void operator()(hostent* Entry) const { ares_free_hostent(Entry); }
};

// If ares_library_init fails, the exception leaves the once_flag unset, so a later resolver tries
// the initialisation again.
void InitialiseLibrary() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    const int Status = ares_library_init(ARES_LIB_INIT_ALL);
    if (Status != ARES_SUCCESS) throw EDnsError(Format(CannotStartText, ares_strerror(Status)));
  });
}

// The server list of the options as the library's linked list (nodes kept in Nodes).
void SetServers(ares_channel Channel, const std::vector<TDnsServer>& Servers) {
  // The constructor calls this only when Servers is non-empty, so Nodes always has a head node.
  std::vector<ares_addr_port_node> Nodes(Servers.size());
  for (size_t i = 0; i < Servers.size(); ++i) {
    ares_addr_port_node& Node = Nodes[i];
    const std::string& Address = Servers[i].Address;
    // IPv4 text is tried first, then IPv6: "::1" fails as IPv4 and parses as IPv6, while a host
    // name fails both and throws.
    if (inet_pton(AF_INET, Address.c_str(), &Node.addr.addr4) == 1)
      Node.family = AF_INET;
    else if (inet_pton(AF_INET6, Address.c_str(), &Node.addr.addr6) == 1)
      Node.family = AF_INET6;
    else
      throw EDnsError(Format(CannotStartText, Format("\"%s\" is no server address", Address.c_str()).c_str()));
    Node.udp_port = Servers[i].Port;
    Node.tcp_port = Servers[i].Port;
    // Links each node to the next one in the vector, so the list follows the order of Servers; the
    // last node ends it with nullptr.
    Node.next = i + 1 < Servers.size() ? &Nodes[i + 1] : nullptr;
  }
  const int Status = ares_set_servers_ports(Channel, Nodes.data());
  if (Status != ARES_SUCCESS) throw EDnsError(Format(CannotStartText, ares_strerror(Status)));
}

} // namespace

std::string ReverseQueryName(const TIPAddr& Addr) {
  static constexpr char HexDigits[] = "0123456789ABCDEF";
  std::string Name;
  switch (Addr.Ver) {
  case atIPv4: {
    uint8_t Octets[4];
    std::memcpy(Octets, &Addr.V4Addr, sizeof(Octets));
    // The octets are taken in memory order and written last to first: memory bytes 192,0,2,1 give
    // "1.2.0.192.IN-ADDR.ARPA".
    for (int i = 3; i >= 0; --i)
      Name += std::to_string(Octets[i]) + '.';
    Name += IPv4ReverseDomain;
    break;
  }
  case atIPv6:
    for (int i = 15; i >= 0; --i) {
      // Within each byte, from the last byte to the first, the low nibble comes before the high
      // one: byte 0x2A gives "A.2.".
      Name += HexDigits[Addr.V6Addr[i] & 0x0F];
      Name += '.';
      Name += HexDigits[Addr.V6Addr[i] >> 4];
      Name += '.';
    }
    Name += IPv6ReverseDomain;
    break;
  // Any other address version is an assertion failure.
  default:
    RaiseAssertionFailure(UnitName, __LINE__);
  }
  return Name;
}

// ---------------------------------------------------------------------------
// TDnsLookup

void TDnsLookup::Cancel() {
  std::lock_guard Guard(FLock);
  FCompletion = nullptr;
}

// The completion runs while FLock is held, which is why Cancel on another thread waits for it to
// finish.
void TDnsLookup::Complete(std::string_view Name) {
  std::lock_guard Guard(FLock);
  if (!FCompletion) return;
  // A moved-from std::function is only valid-but-unspecified, so it is cleared explicitly; a
  // second Complete then finds nothing to run.
  const TReverseCompletion Completion = std::move(FCompletion);
  FCompletion = nullptr;
  Completion(Name);
}

bool TDnsLookup::Pending() {
  std::lock_guard Guard(FLock);
  return static_cast<bool>(FCompletion);
}

// ---------------------------------------------------------------------------
// TDnsResolver

// One lookup between LookupReverse and its end; the library holds it while the
// query runs and hands it back to QueryDone exactly once.
struct TDnsResolver::TRequest {
  // Lets the static QueryDone reach the resolver's in-flight count.
  TDnsResolver* Resolver = nullptr;
  std::shared_ptr<TDnsLookup> Lookup;
  TIPAddr Addr;
  std::string QueryName;
};

TDnsResolver::TDnsResolver(const TDnsResolverOptions& Options) : FMaxInFlight(Options.MaxInFlight) {
  InitialiseLibrary();
  ares_options LibraryOptions{};
  // With ARES_OPT_TIMEOUTMS the library reads this field as milliseconds.
  LibraryOptions.timeout = static_cast<int>(Options.Timeout.count());
  LibraryOptions.tries = Options.Tries;
  ares_channel Channel = nullptr;
  const int Status = ares_init_options(&Channel, &LibraryOptions, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (Status != ARES_SUCCESS) throw EDnsError(Format(CannotStartText, ares_strerror(Status)));
  FChannel = Channel;
  // A constructor that throws never runs its destructor, so the channel is destroyed here before
  // the exception goes on.
  try {
    if (!Options.Servers.empty()) SetServers(FChannel, Options.Servers);
  } catch (...) {
    ares_destroy(FChannel);
    throw;
  }
  // The thread starts last, so it only ever sees a fully configured channel.
  Start();
}

TDnsResolver::~TDnsResolver() {
  // The thread is stopped first, because it is the channel's only user.
  Stop();
  // Ends the queries still running: each comes back once through QueryDone, which
  // frees its request without running the completion.
  ares_destroy(FChannel);
  // Queued requests never reached ares_query and will never pass through QueryDone, so their share
  // of the count is removed here.
  FInFlight -= FQueue.size();
  FQueue.clear();
}

std::shared_ptr<TDnsLookup> TDnsResolver::LookupReverse(const TIPAddr& Addr, TReverseCompletion Completion) {
  if (Terminated()) return nullptr;
  // Reserving a slot before checking stops concurrent callers from both getting past the limit.
  // With MaxInFlight 256, a caller that sees 255 proceeds, and one that sees 256 gives its slot
  // back and is refused.
  if (FInFlight.fetch_add(1) >= FMaxInFlight) {
    FInFlight.fetch_sub(1);
    return nullptr;
  }
  auto Request = std::make_unique<TRequest>();
  Request->Resolver = this;
  Request->Lookup = std::make_shared<TDnsLookup>(std::move(Completion));
  Request->Addr = Addr;
  Request->QueryName = ReverseQueryName(Addr);
  // The copy is taken before the push, because once the request is queued the thread may start it
  // and free it.
  std::shared_ptr<TDnsLookup> Lookup = Request->Lookup;
  {
    std::lock_guard Guard(FQueueLock);
    FQueue.push_back(std::move(Request));
  }
  FWake.Set();
  return Lookup;
}

void TDnsResolver::Execute() {
  while (!Terminated()) {
    StartQueued();
    WaitAndProcess();
  }
}

// The channel is used by this thread only: requests reach it through the queue.
void TDnsResolver::StartQueued() {
  std::vector<std::unique_ptr<TRequest>> Requests;
  {
    std::lock_guard Guard(FQueueLock);
    Requests.swap(FQueue);
  }
  for (auto& Request : Requests) {
    const std::string& Name = Request->QueryName;
    // release() passes ownership to the library, and QueryDone takes it back. The query asks for a
    // PTR record in class IN.
    ares_query(FChannel, Name.c_str(), ns_c_in, ns_t_ptr, QueryDone, Request.release());
  }
}

void TDnsResolver::WaitAndProcess() {
  ares_socket_t Sockets[ARES_GETSOCK_MAXNUM];
  // Bits marks, for each socket slot, whether the library wants to read it, write it, or both.
  const int Bits = ares_getsock(FChannel, Sockets, ARES_GETSOCK_MAXNUM);
  std::vector<pollfd> Descriptors{{FShutdown.Descriptor(), POLLIN, 0}, {FWake.Descriptor(), POLLIN, 0}};
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short Events = 0;
    if (ARES_GETSOCK_READABLE(Bits, i)) Events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(Bits, i)) Events |= POLLOUT;
    if (Events != 0) Descriptors.push_back({Sockets[i], Events, 0});
  }
  timeval Wait{};
  const timeval* Next = ares_timeout(FChannel, nullptr, &Wait);
  // A null Next means no query is waiting, so -1 waits until a wake or shutdown. Microseconds are
  // rounded up so the wait does not end just before a timeout: 1 s and 1500 µs gives 1002 ms.
  const int TimeoutMs = Next == nullptr ? -1 : static_cast<int>(Next->tv_sec * 1000 + (Next->tv_usec + 999) / 1000);

  // An interrupted wait simply goes round again.
  if (poll(Descriptors.data(), Descriptors.size(), TimeoutMs) < 0) return;
  // Consuming the wake stops the next poll from returning at once.
  if (Descriptors[1].revents != 0) FWake.TryConsume();
  for (size_t i = 2; i < Descriptors.size(); ++i) {
    const short Events = Descriptors[i].revents;
    if (Events == 0) continue;
    // Errors and hang-ups are passed as readable, so the library handles the socket through its
    // read path.
    const bool Readable = (Events & (POLLIN | POLLERR | POLLHUP)) != 0;
    const bool Writable = (Events & POLLOUT) != 0;
    ares_process_fd(FChannel, Readable ? Descriptors[i].fd : ARES_SOCKET_BAD,
                    Writable ? Descriptors[i].fd : ARES_SOCKET_BAD);
  }
  // Queries whose time is up.
  ares_process_fd(FChannel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

void TDnsResolver::QueryDone(void* Argument, int Status, int, unsigned char* Answer, int AnswerLength) {
  // Taking the request back here frees it on every path, including failures and the channel's
  // destruction.
  const std::unique_ptr<TRequest> Request(static_cast<TRequest*>(Argument));
  Request->Resolver->FInFlight.fetch_sub(1);
  if (Status != ARES_SUCCESS) return;

  const bool IPv4 = Request->Addr.Ver == atIPv4;
  const void* AddrBytes = IPv4 ? static_cast<const void*>(&Request->Addr.V4Addr) : Request->Addr.V6Addr.data();
  hostent* Entry = nullptr;
  if (ares_parse_ptr_reply(Answer, AnswerLength, AddrBytes, IPv4 ? 4 : 16, IPv4 ? AF_INET : AF_INET6, &Entry) !=
      ARES_SUCCESS)
    return;
  const std::unique_ptr<hostent, THostEntFree> Owned(Entry);
  // An answer with no name, or an empty one, leaves the completion unrun.
  if (Entry != nullptr && Entry->h_name != nullptr && Entry->h_name[0] != '\0')
    Request->Lookup->Complete(Entry->h_name);
}
