/*
 * Implements the simulator behind the exports: a list of sessions (open handles), each with its
 * own queue, a sent list, counters and a send mode, all guarded by the mutex FLock and the
 * condition variable FChanged. Open parses the filter and appends a session; InjectPackets and
 * InjectFlowEvent evaluate the filters and push items onto session queues; Recv blocks until its
 * queue has items or its handle is shut down or closed. Send validates a batch and appends it to
 * the sent list or, in pending mode, queues it for the CompletePendingSends thread. Every state
 * change notifies FChanged so each waiter re-checks its condition.
 */
#include "Simulator.State.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "QVDriver.Errors.h"
#include "QVDriver.Packet.h"

namespace QVDriver {

namespace {

constexpr uint32_t AddressSize = sizeof(WINDIVERT_ADDRESS);
constexpr uint32_t InterfaceIndex = 1;

// The steady-clock nanoseconds are divided by 100, giving timestamps in 100-nanosecond ticks.
int64_t Timestamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

// A handle is only the session's numeric Id cast to a pointer; it is never dereferenced.
uintptr_t IdOf(WINDIVERT_HANDLE Handle) { return reinterpret_cast<uintptr_t>(Handle); }

// Clears a manual-reset event descriptor without blocking.
void ResetEvent(int Descriptor) {
  if (Descriptor < 0) return;
  pollfd Poll{Descriptor, POLLIN, 0};
  uint64_t Count;
  // Each read takes the whole 8-byte counter; the loop stops once poll reports nothing readable.
  while (poll(&Poll, 1, 0) == 1 && (Poll.revents & POLLIN) != 0)
    if (read(Descriptor, &Count, sizeof(Count)) != sizeof(Count)) break;
}

void SignalEvent(int Descriptor) {
  if (Descriptor < 0) return;
  const uint64_t One = 1;
  // The write result is ignored.
  [[maybe_unused]] const ssize_t Written = write(Descriptor, &One, sizeof(One));
}

void ToWords(bool IPv6, const uint8_t (&Bytes)[16], uint32_t (&Words)[4]) {
  TAddress128 Address;
  if (IPv6) {
    Address = TAddress128::FromIPv6(Bytes);
  } else {
    // Only the first four bytes carry an IPv4 address, as the event layout in QVDriverSim.h puts
    // it.
    const uint8_t V4[4] = {Bytes[0], Bytes[1], Bytes[2], Bytes[3]};
    Address = TAddress128::FromIPv4(V4);
  }
  Address.ToWords(Words);
}

} // namespace

TSimulator::TSimulator() = default;

// The completer thread exists only after a pending send. request_stop and notify_all wake both of
// its waits, and join finishes it before the members it uses are destroyed.
TSimulator::~TSimulator() {
  if (FCompleter.joinable()) {
    FCompleter.request_stop();
    FChanged.notify_all();
    FCompleter.join();
  }
}

std::shared_ptr<TSimSession> TSimulator::Find(WINDIVERT_HANDLE Handle) {
  // Closed sessions are erased from FSessions, so their handles are no longer found and calls fail
  // with an invalid handle.
  for (const auto& Session : FSessions)
    if (Session->Id == IdOf(Handle)) return Session;
  return nullptr;
}

WINDIVERT_HANDLE TSimulator::Open(const char* Filter, WINDIVERT_LAYER Layer, int16_t Priority, uint64_t Flags) {
  std::scoped_lock Guard(FLock);
  auto Refuse = [](uint32_t Code) {
    Fail(Code);
    return WINDIVERT_INVALID_HANDLE;
  };
  // std::exchange clears the planned failure, so exactly one open consumes it, even an open whose
  // parameters are valid.
  if (FOpenFailure != 0) return Refuse(std::exchange(FOpenFailure, 0));
  if (Filter == nullptr || (Flags & ~uint64_t{WINDIVERT_FLAGS_ALL}) != 0 || Priority < WINDIVERT_PRIORITY_LOWEST ||
      Priority > WINDIVERT_PRIORITY_HIGHEST)
    return Refuse(WINDIVERT_ERROR_INVALID_PARAMETER);
  const bool RecvOnly = (Flags & WINDIVERT_FLAG_RECV_ONLY) != 0;
  const bool SendOnly = (Flags & WINDIVERT_FLAG_SEND_ONLY) != 0;
  if (RecvOnly && SendOnly) return Refuse(WINDIVERT_ERROR_INVALID_PARAMETER);
  if (Layer == WINDIVERT_LAYER_FLOW) {
    // Flow events can only be watched.
    if ((Flags & WINDIVERT_FLAG_SNIFF) == 0 || !RecvOnly) return Refuse(WINDIVERT_ERROR_INVALID_PARAMETER);
  } else if (Layer != WINDIVERT_LAYER_NETWORK) {
    return Refuse(WINDIVERT_ERROR_NOT_SUPPORTED);
  }

  auto Session = std::make_shared<TSimSession>();
  try {
    Session->Filter = TDivertFilter::Parse(Filter);
  } catch (const EFilterError&) {
    // A parse error returns before an Id is taken or the session is listed, so nothing has to be
    // undone.
    return Refuse(WINDIVERT_ERROR_INVALID_PARAMETER);
  }
  // FNextId only grows and Reset leaves it alone, so a closed handle's value cannot match a later
  // session.
  Session->Id = FNextId++;
  Session->Layer = Layer;
  Session->Priority = Priority;
  Session->Flags = Flags;
  Session->FilterText = Filter;
  FSessions.push_back(Session);
  ++FStats.Opens;
  FChanged.notify_all();
  return reinterpret_cast<WINDIVERT_HANDLE>(Session->Id);
}

bool TSimulator::Recv(WINDIVERT_HANDLE Handle, void* Packet, uint32_t PacketLen, uint32_t* RecvLen,
                      WINDIVERT_ADDRESS* Addr, uint32_t* AddrLen) {
  std::unique_lock Guard(FLock);
  const auto Session = Find(Handle);
  if (!Session) return Fail(WINDIVERT_ERROR_INVALID_HANDLE);
  // Capacity counts address records: AddrLen in bytes divided by the record size, capped at
  // WINDIVERT_BATCH_MAX. Example: AddrLen of three records allows three packets; no AddrLen allows
  // one.
  const uint32_t Capacity = std::min(AddrLen != nullptr ? *AddrLen / AddressSize : 1u, uint32_t{WINDIVERT_BATCH_MAX});
  // A flow-layer receive copies no packet bytes, so Packet may be null there.
  if (Session->Has(WINDIVERT_FLAG_SEND_ONLY) || Addr == nullptr || Capacity == 0 ||
      (Session->Layer == WINDIVERT_LAYER_NETWORK && Packet == nullptr))
    return Fail(WINDIVERT_ERROR_INVALID_PARAMETER);

  // The wait releases FLock. The local shared_ptr keeps the session alive after Close erases it
  // from FSessions.
  FChanged.wait(Guard, [&] { return !Session->Queue.empty() || Session->RecvShutdown || Session->Closed; });
  // Closed is checked first, so a close from another thread aborts the wait. After a receive
  // shutdown, items still queued are delivered; only an empty queue yields no data.
  if (Session->Closed) return Fail(WINDIVERT_ERROR_OPERATION_ABORTED);
  if (Session->Queue.empty()) return Fail(WINDIVERT_ERROR_NO_DATA);

  uint32_t Count = 0;
  uint32_t Length = 0;
  while (Count < Capacity && !Session->Queue.empty()) {
    TSimItem& Item = Session->Queue.front();
    const auto Size = static_cast<uint32_t>(Item.Bytes.size());
    // Length never exceeds PacketLen, so the remaining space cannot wrap. Once some packets have
    // been copied, a packet that does not fit stays queued for the next call.
    if (Size > PacketLen - Length) {
      if (Count > 0) break;
      // It could never be received: a receive buffer smaller than one packet.
      Session->Queue.pop_front();
      ++FStats.Dropped;
      FChanged.notify_all();
      return Fail(WINDIVERT_ERROR_INSUFFICIENT_BUFFER);
    }
    // Flow events have no bytes, so the copy is skipped and a null Packet is never written.
    if (Size != 0) std::memcpy(static_cast<uint8_t*>(Packet) + Length, Item.Bytes.data(), Size);
    Addr[Count++] = Item.Addr;
    Length += Size;
    Session->Queue.pop_front();
  }
  if (RecvLen != nullptr) *RecvLen = Length;
  // AddrLen reports the bytes of address records actually written.
  if (AddrLen != nullptr) *AddrLen = Count * AddressSize;
  FChanged.notify_all();
  return true;
}

bool TSimulator::Send(WINDIVERT_HANDLE Handle, const void* Packet, uint32_t PacketLen, uint32_t* SendLen,
                      const WINDIVERT_ADDRESS* Addr, uint32_t AddrLen, WINDIVERT_OVERLAPPED* Overlapped) {
  std::unique_lock Guard(FLock);
  const auto Session = Find(Handle);
  if (!Session) return Fail(WINDIVERT_ERROR_INVALID_HANDLE);
  // A shut-down send side is reported before any parameter is checked.
  if (Session->SendShutdown) return Fail(WINDIVERT_ERROR_NO_DATA);
  const uint32_t Count = AddrLen / AddressSize;
  if (Session->Layer != WINDIVERT_LAYER_NETWORK || Session->Has(WINDIVERT_FLAG_RECV_ONLY) || Packet == nullptr ||
      Addr == nullptr || AddrLen % AddressSize != 0 || Count == 0 || Count > WINDIVERT_BATCH_MAX)
    return Fail(WINDIVERT_ERROR_INVALID_PARAMETER);

  // The batch must be exactly Count whole packets, each with a network-layer record.
  std::vector<TSimItem> Batch(Count);
  const auto* Position = static_cast<const uint8_t*>(Packet);
  uint32_t Left = PacketLen;
  // Each packet is parsed with the rest of the buffer as its limit. Example: two 60-byte packets
  // in 120 bytes leave 60 bytes after the first and 0 after the second.
  for (TSimItem& Item : Batch) {
    TParsedPacket Parsed;
    const WINDIVERT_ADDRESS& Record = Addr[&Item - Batch.data()];
    // Running out of bytes before the records are used up is rejected, as is a record for another
    // layer.
    if (Left == 0 || !ParsePacket(Position, Left, Parsed) || Record.Layer() != WINDIVERT_LAYER_NETWORK)
      return Fail(WINDIVERT_ERROR_INVALID_PARAMETER);
    Item.Addr = Record;
    Item.Bytes.assign(Position, Position + Parsed.Length);
    Position = Parsed.Next;
    Left = Parsed.NextLength;
  }
  // Bytes left after Count packets mean more packets than records.
  if (Left != 0) return Fail(WINDIVERT_ERROR_INVALID_PARAMETER);

  // Failure mode applies only after validation, so a malformed batch still reports an invalid
  // parameter; a valid batch is discarded.
  if (FSendMode == QVSIM_SEND_FAIL) return Fail(FSendArgument);
  // Pending mode needs an overlapped record; without one the send completes at once.
  if (FSendMode == QVSIM_SEND_PENDING && Overlapped != nullptr) {
    ResetEvent(Overlapped->Event);
    Overlapped->Transferred = 0;
    // The overlapped record is written again by the completer thread at its due time.
    Overlapped->StoreStatus(WINDIVERT_STATUS_PENDING);
    FPendingSends.push_back({std::move(Batch), Overlapped, PacketLen,
                             std::chrono::steady_clock::now() + std::chrono::milliseconds(FSendArgument)});
    // The completer starts with the first pending send and runs until the simulator is destroyed.
    if (!FCompleter.joinable()) FCompleter = std::jthread([this](std::stop_token Stop) { CompletePendingSends(Stop); });
    FChanged.notify_all();
    // The call reports the pending error, and the packets are counted as sent only when they
    // complete.
    return Fail(WINDIVERT_ERROR_IO_PENDING);
  }
  for (TSimItem& Item : Batch)
    FSent.push_back(std::move(Item));
  FStats.Sent += Count;
  if (SendLen != nullptr) *SendLen = PacketLen;
  FChanged.notify_all();
  return true;
}

void TSimulator::CompletePendingSends(std::stop_token Stop) {
  std::unique_lock Guard(FLock);
  while (!Stop.stop_requested()) {
    if (FPendingSends.empty()) {
      // This waits until a pending send arrives or a stop is requested.
      FChanged.wait(Guard, Stop, [&] { return !FPendingSends.empty(); });
      continue;
    }
    const auto Due = FPendingSends.front().Due;
    if (std::chrono::steady_clock::now() < Due) {
      // The predicate is always false, so notifications do not end this wait; only the due time or
      // a stop does. Sends complete in queue order.
      FChanged.wait_until(Guard, Stop, Due, [] { return false; });
      continue;
    }
    TPendingSend Send = std::move(FPendingSends.front());
    FPendingSends.pop_front();
    FStats.Sent += Send.Packets.size();
    for (TSimItem& Item : Send.Packets)
      FSent.push_back(std::move(Item));
    // Transferred reports the whole buffer length given to the original call.
    Send.Overlapped->Transferred = Send.Length;
    Send.Overlapped->StoreStatus(WINDIVERT_ERROR_SUCCESS);
    // The event is signalled only after the status has been stored.
    SignalEvent(Send.Overlapped->Event);
    FChanged.notify_all();
  }
}

bool TSimulator::Shutdown(WINDIVERT_HANDLE Handle, WINDIVERT_SHUTDOWN How) {
  std::scoped_lock Guard(FLock);
  const auto Session = Find(Handle);
  if (!Session) return Fail(WINDIVERT_ERROR_INVALID_HANDLE);
  // How must be nonzero and use no bits beyond WINDIVERT_SHUTDOWN_BOTH.
  if ((How & ~uint32_t{WINDIVERT_SHUTDOWN_BOTH}) != 0 || How == 0) return Fail(WINDIVERT_ERROR_INVALID_PARAMETER);
  // A repeated shutdown of the same side is not counted twice.
  if ((How & WINDIVERT_SHUTDOWN_RECV) != 0 && !Session->RecvShutdown) {
    Session->RecvShutdown = true;
    ++FStats.RecvShutdowns;
  }
  if ((How & WINDIVERT_SHUTDOWN_SEND) != 0 && !Session->SendShutdown) {
    Session->SendShutdown = true;
    ++FStats.SendShutdowns;
  }
  FChanged.notify_all();
  return true;
}

bool TSimulator::Close(WINDIVERT_HANDLE Handle) {
  std::scoped_lock Guard(FLock);
  const auto Session = Find(Handle);
  if (!Session) return Fail(WINDIVERT_ERROR_INVALID_HANDLE);
  // Closed is set before the erase so a Recv blocked on this session wakes with an aborted
  // operation.
  Session->Closed = true;
  // Items still queued are counted as dropped.
  FStats.Dropped += Session->Queue.size();
  Session->Queue.clear();
  std::erase(FSessions, Session);
  ++FStats.Closes;
  FChanged.notify_all();
  return true;
}

// Open sessions, FNextId and pending sends are left as they are.
void TSimulator::Reset() {
  std::scoped_lock Guard(FLock);
  FSent.clear();
  FStats = QVSimStats{};
  FSendMode = QVSIM_SEND_COMPLETE;
  FSendArgument = 0;
  FOpenFailure = 0;
}

int32_t TSimulator::InjectPackets(const QVSimPacket* Packets, uint32_t Count) {
  // A null array with zero packets goes on to deliver nothing and returns 0. Validation below runs
  // before FLock is taken.
  if (Packets == nullptr && Count != 0) return -1;
  // Check every packet before any is delivered.
  std::vector<TFilterFacts> Facts(Count);
  std::vector<WINDIVERT_ADDRESS> Records(Count);
  const int64_t Now = Timestamp();
  for (uint32_t i = 0; i < Count; ++i) {
    const auto* Bytes = static_cast<const uint8_t*>(Packets[i].Data);
    TParsedPacket Parsed;
    // The parsed length must equal the given length: exactly one packet, with no trailing bytes.
    if (Packets[i].Length > WINDIVERT_MTU_MAX || !ParsePacket(Bytes, Packets[i].Length, Parsed) ||
        Parsed.Length != Packets[i].Length)
      return -1;
    WINDIVERT_ADDRESS& Addr = Records[i];
    Addr.Timestamp = Now;
    Addr.SetLayer(WINDIVERT_LAYER_NETWORK);
    Addr.SetEvent(WINDIVERT_EVENT_NETWORK_PACKET);
    // Only these three flag bits are taken from the test's input.
    Addr.Flags |=
        Packets[i].Flags & (WINDIVERT_ADDRESS_OUTBOUND | WINDIVERT_ADDRESS_LOOPBACK | WINDIVERT_ADDRESS_IMPOSTOR);
    Addr.SetFlag(WINDIVERT_ADDRESS_IPV6, Parsed.IPv6 != nullptr);
    Addr.Network.IfIdx = InterfaceIndex;
    // Its result is not checked; ParsePacket has already found an IP header.
    FactsOfPacket(Bytes, Packets[i].Length, Addr, Facts[i]);
  }

  std::scoped_lock Guard(FLock);
  std::vector<std::shared_ptr<TSimSession>> Order;
  for (const auto& Session : FSessions)
    if (Session->Layer == WINDIVERT_LAYER_NETWORK && !Session->Has(WINDIVERT_FLAG_SEND_ONLY) && !Session->RecvShutdown)
      Order.push_back(Session);
  // FSessions is in opening order, and the stable sort keeps that order among equal priorities.
  std::stable_sort(Order.begin(), Order.end(), [](const auto& A, const auto& B) { return A->Priority > B->Priority; });

  int32_t Received = 0;
  for (uint32_t i = 0; i < Count; ++i) {
    bool Taken = false;
    bool Seen = false;
    for (const auto& Session : Order) {
      // Order is fixed before this loop, so every packet of the arrival meets the same handles.
      if (!Session->Filter.Evaluate(Facts[i])) continue;
      TSimItem Item{Records[i], {}};
      const auto* Bytes = static_cast<const uint8_t*>(Packets[i].Data);
      Item.Bytes.assign(Bytes, Bytes + Packets[i].Length);
      const bool Sniff = Session->Has(WINDIVERT_FLAG_SNIFF);
      Item.Addr.SetFlag(WINDIVERT_ADDRESS_SNIFFED, Sniff);
      Session->Queue.push_back(std::move(Item));
      Seen = true;
      // A non-sniffing handle takes the original and the walk ends; the packet then does not count
      // as passed.
      if (!Sniff) {
        Taken = true;
        break;
      }
    }
    if (!Taken) ++FStats.Passed;
    // A packet counts once however many sniffers copied it.
    if (Seen) ++Received;
  }
  // One notification after everything is queued lets a waiting receiver see the whole arrival at
  // once.
  FChanged.notify_all();
  return Received;
}

int32_t TSimulator::InjectFlowEvent(const QVSimFlowEvent& Event) {
  WINDIVERT_ADDRESS Addr{};
  Addr.Timestamp = Timestamp();
  Addr.SetLayer(WINDIVERT_LAYER_FLOW);
  Addr.SetEvent(Event.Event);
  Addr.SetFlag(WINDIVERT_ADDRESS_SNIFFED, true);
  Addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, Event.Outbound != 0);
  Addr.SetFlag(WINDIVERT_ADDRESS_LOOPBACK, Event.Loopback != 0);
  Addr.SetFlag(WINDIVERT_ADDRESS_IPV6, Event.IPv6 != 0);
  WINDIVERT_DATA_FLOW Flow{};
  Flow.ProcessId = Event.ProcessId;
  ToWords(Event.IPv6 != 0, Event.LocalAddr, Flow.Tuple.LocalAddr);
  ToWords(Event.IPv6 != 0, Event.RemoteAddr, Flow.Tuple.RemoteAddr);
  Flow.Tuple.LocalPort = Event.LocalPort;
  Flow.Tuple.RemotePort = Event.RemotePort;
  Flow.Tuple.Protocol = Event.Protocol;
  Addr.Flow = Flow;
  const TFilterFacts Facts = FactsOfFlow(Addr);

  std::scoped_lock Guard(FLock);
  int32_t Received = 0;
  for (const auto& Session : FSessions) {
    // Open makes every flow handle sniff, so each matching one gets its own copy, with no priority
    // order.
    if (Session->Layer != WINDIVERT_LAYER_FLOW || Session->RecvShutdown || !Session->Filter.Evaluate(Facts)) continue;
    Session->Queue.push_back(TSimItem{Addr, {}});
    ++Received;
  }
  FChanged.notify_all();
  return Received;
}

uint32_t TSimulator::SentCount() {
  std::scoped_lock Guard(FLock);
  return static_cast<uint32_t>(FSent.size());
}

bool TSimulator::WaitSent(uint32_t Count, std::chrono::milliseconds Timeout) {
  std::unique_lock Guard(FLock);
  // wait_for returns the predicate's final value, so false means the count was still short at
  // time-out.
  return FChanged.wait_for(Guard, Timeout, [&] { return FSent.size() >= Count; });
}

bool TSimulator::TakeSent(void* Buffer, uint32_t BufferLength, uint32_t* Length, WINDIVERT_ADDRESS* Addr) {
  std::scoped_lock Guard(FLock);
  // All checks come before anything is taken, so a buffer that is too small leaves the packet in
  // place.
  if (FSent.empty() || FSent.front().Bytes.size() > BufferLength || (Buffer == nullptr && BufferLength != 0))
    return false;
  const TSimItem& Item = FSent.front();
  // An empty packet skips the copy, so a null Buffer with length 0 is accepted.
  if (!Item.Bytes.empty()) std::memcpy(Buffer, Item.Bytes.data(), Item.Bytes.size());
  if (Length != nullptr) *Length = static_cast<uint32_t>(Item.Bytes.size());
  if (Addr != nullptr) *Addr = Item.Addr;
  FSent.pop_front();
  return true;
}

bool TSimulator::WaitDrained(std::chrono::milliseconds Timeout) {
  std::unique_lock Guard(FLock);
  return FChanged.wait_for(Guard, Timeout, [&] {
    // Closed sessions have been removed, so only open handles count; with none open the wait
    // succeeds at once.
    return std::all_of(FSessions.begin(), FSessions.end(), [](const auto& Session) { return Session->Queue.empty(); });
  });
}

void TSimulator::SetSendMode(uint32_t Mode, uint32_t Argument) {
  std::scoped_lock Guard(FLock);
  // Mode is not checked; any value other than fail or pending makes Send complete at once.
  FSendMode = Mode;
  FSendArgument = Argument;
}

void TSimulator::FailNextOpen(uint32_t Code) {
  std::scoped_lock Guard(FLock);
  // Open treats 0 as no planned failure.
  FOpenFailure = Code;
}

uint32_t TSimulator::HandleCount() {
  std::scoped_lock Guard(FLock);
  return static_cast<uint32_t>(FSessions.size());
}

bool TSimulator::GetHandleInfo(uint32_t Index, QVSimHandleInfo& Info) {
  std::scoped_lock Guard(FLock);
  // Index follows FSessions, the order in which the open handles were opened.
  if (Index >= FSessions.size()) return false;
  const TSimSession& Session = *FSessions[Index];
  Info = QVSimHandleInfo{};
  Info.Layer = Session.Layer;
  Info.Priority = Session.Priority;
  Info.Flags = Session.Flags;
  Info.RecvShutdown = Session.RecvShutdown;
  Info.SendShutdown = Session.SendShutdown;
  Info.Queued = static_cast<uint32_t>(Session.Queue.size());
  // The filter text is cut to 4095 bytes so that the terminator always fits.
  const size_t Size = std::min(Session.FilterText.size(), sizeof(Info.Filter) - 1);
  std::memcpy(Info.Filter, Session.FilterText.data(), Size);
  Info.Filter[Size] = '\0';
  return true;
}

QVSimStats TSimulator::Stats() {
  std::scoped_lock Guard(FLock);
  return FStats;
}

} // namespace QVDriver
