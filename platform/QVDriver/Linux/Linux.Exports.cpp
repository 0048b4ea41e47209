// The library's exported operations on Linux: each finds its handle, checks the
// call, runs it, and turns failures into the interface's error codes (also left
// in errno as the Linux error, and explained in the system log).

#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "Linux.Error.h"
#include "Linux.FlowHandle.h"
#include "Linux.FlowRequests.h"
#include "Linux.NetworkHandle.h"
#include "QVDriver.Errors.h"
#include "QVDriver.h"

namespace {

std::mutex HandlesLock;
// Keyed by each handle's own address, which the caller receives as its handle; the shared pointers
// keep a handle alive while any call still uses it.
std::map<WINDIVERT_HANDLE, std::shared_ptr<TDriverHandle>> Handles;

std::shared_ptr<TDriverHandle> Find(WINDIVERT_HANDLE Handle) {
  // The lock covers only the lookup; the returned copy keeps the handle alive after the lock is
  // released.
  std::lock_guard guard(HandlesLock);
  auto found = Handles.find(Handle);
  return found == Handles.end() ? nullptr : found->second;
}

// Maps a Linux error to the interface's error code; any error not listed passes through as its own
// number.
uint32_t WindowsCode(int Code) {
  switch (Code) {
  case EPERM:
  case EACCES:
    return WINDIVERT_ERROR_ACCESS_DENIED;
  case ENOENT:
  case EPROTONOSUPPORT:
    return WINDIVERT_ERROR_FILE_NOT_FOUND;
  case EINVAL:
    return WINDIVERT_ERROR_INVALID_PARAMETER;
  case ENOMEM:
    return WINDIVERT_ERROR_NOT_ENOUGH_MEMORY;
  case EOPNOTSUPP:
    return WINDIVERT_ERROR_NOT_SUPPORTED;
  case ENOBUFS:
    return WINDIVERT_ERROR_INSUFFICIENT_BUFFER;
  case ESHUTDOWN:
    return WINDIVERT_ERROR_NO_DATA;
  case EBADF:
    return WINDIVERT_ERROR_INVALID_HANDLE;
  default:
    return static_cast<uint32_t>(Code);
  }
}

// errno is set last, so the syslog and QVDriver::Fail calls made before it cannot change what the
// caller sees.
bool Fail(int Code, const std::string& Message, bool Log) {
  SetLastDriverMessage(Message);
  if (Log) syslog(LOG_ERR, "QVDriver: %s", Message.c_str());
  QVDriver::Fail(WindowsCode(Code));
  errno = Code;
  return false;
}

// Runs one operation; a failure becomes the error code and false.
template <typename TBody> bool Guarded(TBody&& Body, bool LogFailures = false) {
  try {
    Body();
    // A success also stores an error code, clearing one left by an earlier failed call.
    QVDriver::Fail(WINDIVERT_ERROR_SUCCESS);
    return true;
  } catch (const EDriverError& error) {
    // A shut-down receive is the normal end of a receiving thread, not worth a log line.
    return Fail(error.Code(), error.what(), LogFailures && error.Code() != ESHUTDOWN);
  } catch (const std::bad_alloc&) {
    // An out-of-memory failure reports ENOMEM and is logged only when the operation asks for
    // logging.
    return Fail(ENOMEM, "Out of memory", LogFailures);
  } catch (const std::exception& error) {
    // Any other exception is unexpected, so it is always logged and reported as EIO.
    return Fail(EIO, error.what(), true);
  }
}

bool Receive(WINDIVERT_HANDLE Handle, void* Packet, uint32_t PacketLen, uint32_t* RecvLen, WINDIVERT_ADDRESS* Addr,
             uint32_t MaxCount, uint32_t* AddrLen) {
  std::shared_ptr<TDriverHandle> handle = Find(Handle);
  // An unknown or already closed handle fails with EBADF before any buffer is checked.
  if (!handle) return Fail(EBADF, "Not an open handle", false);
  // At least one address slot is required; a packet buffer may be absent only when its length is
  // 0.
  if (!Addr || MaxCount == 0 || (PacketLen > 0 && !Packet)) return Fail(EINVAL, "Invalid receive buffers", false);
  TReceiveBatch batch{static_cast<uint8_t*>(Packet), Packet ? PacketLen : 0, 0, Addr, MaxCount, 0};
  bool done = Guarded([&] { handle->Receive(batch); });
  // The lengths are written even after a failure, reporting what the batch had filled by then.
  if (RecvLen) *RecvLen = batch.Used;
  if (AddrLen) *AddrLen = batch.Count * static_cast<uint32_t>(sizeof(WINDIVERT_ADDRESS));
  return done;
}

// Opens a handle; a network handle takes its packets from Queues kernel queues.
WINDIVERT_HANDLE Open(const char* Filter, WINDIVERT_LAYER Layer, int16_t Priority, uint64_t Flags, uint32_t Queues) {
  // Flow events can only be watched: the flow layer takes sniff and receive-only.
  constexpr uint64_t FlowFlags = WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY;
  // Every open argument is checked before a handle is built. Only known flags are accepted, and
  // receive-only excludes send-only. A flow-layer handle must carry both sniff and receive-only,
  // and the priority must lie within the interface's range. Queues must be between 1 and
  // QVDRIVER_QUEUES_MAX, and more than one queue is refused for sniffing or send-only handles.
  if (!Filter || (Flags & ~uint64_t{WINDIVERT_FLAGS_ALL}) ||
      ((Flags & WINDIVERT_FLAG_RECV_ONLY) && (Flags & WINDIVERT_FLAG_SEND_ONLY)) ||
      (Layer == WINDIVERT_LAYER_FLOW && (Flags & FlowFlags) != FlowFlags) || Priority < WINDIVERT_PRIORITY_LOWEST ||
      Priority > WINDIVERT_PRIORITY_HIGHEST || Queues == 0 || Queues > QVDRIVER_QUEUES_MAX ||
      (Queues > 1 && (Flags & (WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_SEND_ONLY)))) {
    Fail(EINVAL, "Invalid arguments to open", false);
    return WINDIVERT_INVALID_HANDLE;
  }
  std::shared_ptr<TDriverHandle> handle;
  bool opened = Guarded(
      [&] {
        if (Layer == WINDIVERT_LAYER_NETWORK)
          handle = std::make_shared<TNetworkHandle>(Filter, Priority, Flags, Queues);
        else if (Layer == WINDIVERT_LAYER_FLOW)
          handle = std::make_shared<TFlowHandle>(Filter, Flags);
        else
          throw EDriverError(EINVAL, "Unknown layer");
      },
      true);
  if (!opened) return WINDIVERT_INVALID_HANDLE;
  std::lock_guard guard(HandlesLock);
  WINDIVERT_HANDLE key = handle.get();
  // The handle enters the map only after it was fully built, so Find never sees one that is half
  // made.
  Handles.emplace(key, std::move(handle));
  return key;
}

} // namespace

extern "C" {

QVDRIVER_API WINDIVERT_HANDLE WinDivertOpen(const char* Filter, WINDIVERT_LAYER Layer, int16_t Priority,
                                            uint64_t Flags) {
  // The standard open always uses a single queue.
  return Open(Filter, Layer, Priority, Flags, 1);
}

QVDRIVER_API bool WinDivertRecv(WINDIVERT_HANDLE Handle, void* Packet, uint32_t PacketLen, uint32_t* RecvLen,
                                WINDIVERT_ADDRESS* Addr) {
  // A plain receive fills at most one address.
  return Receive(Handle, Packet, PacketLen, RecvLen, Addr, 1, nullptr);
}

QVDRIVER_API bool WinDivertRecvEx(WINDIVERT_HANDLE Handle, void* Packet, uint32_t PacketLen, uint32_t* RecvLen,
                                  uint64_t Flags, WINDIVERT_ADDRESS* Addr, uint32_t* AddrLen,
                                  WINDIVERT_OVERLAPPED* Overlapped) {
  if (Flags != 0 || Overlapped || !AddrLen) return Fail(EINVAL, "Invalid receive arguments", false);
  // The capacity is the number of whole address records in AddrLen; for example, AddrLen of 2.5
  // records gives 2, and less than one record gives 0, which Receive refuses.
  uint32_t count = *AddrLen / static_cast<uint32_t>(sizeof(WINDIVERT_ADDRESS));
  // The count is capped at WINDIVERT_BATCH_MAX, and on return AddrLen is overwritten with the
  // bytes actually filled.
  if (count > WINDIVERT_BATCH_MAX) count = WINDIVERT_BATCH_MAX;
  return Receive(Handle, Packet, PacketLen, RecvLen, Addr, count, AddrLen);
}

QVDRIVER_API bool WinDivertSendEx(WINDIVERT_HANDLE Handle, const void* Packet, uint32_t PacketLen, uint32_t* SendLen,
                                  uint64_t Flags, const WINDIVERT_ADDRESS* Addr, uint32_t AddrLen,
                                  WINDIVERT_OVERLAPPED* Overlapped) {
  std::shared_ptr<TDriverHandle> handle = Find(Handle);
  if (!handle) return Fail(EBADF, "Not an open handle", false);
  uint32_t count = AddrLen / static_cast<uint32_t>(sizeof(WINDIVERT_ADDRESS));
  // Send needs one or more address records, and no more than a batch holds.
  if (Flags != 0 || !Packet || !Addr || count == 0 || count > WINDIVERT_BATCH_MAX)
    return Fail(EINVAL, "Invalid send arguments", false);
  bool sent = Guarded([&] { handle->Send(static_cast<const uint8_t*>(Packet), PacketLen, Addr, count); });
  // A send reports the whole packet length as sent.
  if (sent && SendLen) *SendLen = PacketLen;
  if (sent && Overlapped) {
    // Done at once: the record reads complete, and its event is set as for any completion.
    Overlapped->Transferred = PacketLen;
    Overlapped->StoreStatus(WINDIVERT_ERROR_SUCCESS);
    if (Overlapped->Event >= 0) {
      uint64_t one = 1;
      // The event descriptor is signalled by writing 1, as an eventfd expects; the write's result
      // is deliberately not checked.
      [[maybe_unused]] ssize_t written = write(Overlapped->Event, &one, sizeof(one));
    }
  }
  return sent;
}

QVDRIVER_API bool QVDriverRecvInPlace(WINDIVERT_HANDLE Handle, QVDRIVER_PACKET* Packets, WINDIVERT_ADDRESS* Addr,
                                      uint32_t* Count) {
  std::shared_ptr<TDriverHandle> handle = Find(Handle);
  if (!handle) return Fail(EBADF, "Not an open handle", false);
  // In-place receiving exists only on network handles.
  if (!Packets || !Addr || !Count || *Count == 0 || !dynamic_cast<TNetworkHandle*>(handle.get()))
    return Fail(EINVAL, "Invalid receive arguments", false);
  // No copy buffer is given: packets are handed over through the caller's Packets array, and at
  // most WINDIVERT_BATCH_MAX of them are returned.
  TReceiveBatch batch{nullptr, 0, 0, Addr, std::min<uint32_t>(*Count, WINDIVERT_BATCH_MAX), 0, Packets};
  bool done = Guarded([&] { handle->Receive(batch); });
  *Count = batch.Count;
  return done;
}

QVDRIVER_API WINDIVERT_HANDLE QVDriverOpenQueues(const char* Filter, int16_t Priority, uint64_t Flags,
                                                 uint32_t Queues) {
  return Open(Filter, WINDIVERT_LAYER_NETWORK, Priority, Flags, Queues);
}

QVDRIVER_API bool QVDriverRecvInPlaceFrom(WINDIVERT_HANDLE Handle, uint32_t Queue, QVDRIVER_PACKET* Packets,
                                          WINDIVERT_ADDRESS* Addr, uint32_t* Count) {
  std::shared_ptr<TDriverHandle> handle = Find(Handle);
  if (!handle) return Fail(EBADF, "Not an open handle", false);
  auto* network = dynamic_cast<TNetworkHandle*>(handle.get());
  // The queue index must be below the handle's queue count, so queue 0 is valid for any network
  // handle.
  if (!Packets || !Addr || !Count || *Count == 0 || !network || Queue >= network->QueueCount())
    return Fail(EINVAL, "Invalid receive arguments", false);
  TReceiveBatch batch{nullptr, 0, 0, Addr, std::min<uint32_t>(*Count, WINDIVERT_BATCH_MAX), 0, Packets};
  bool done = Guarded([&] { network->ReceiveFrom(Queue, batch); });
  *Count = batch.Count;
  return done;
}

QVDRIVER_API bool QVDriverSendGathered(WINDIVERT_HANDLE Handle, const QVDRIVER_PACKET* Packets,
                                       const WINDIVERT_ADDRESS* Addr, uint32_t Count) {
  std::shared_ptr<TDriverHandle> handle = Find(Handle);
  if (!handle) return Fail(EBADF, "Not an open handle", false);
  if (!Packets || !Addr || Count == 0 || Count > WINDIVERT_BATCH_MAX)
    return Fail(EINVAL, "Invalid send arguments", false);
  return Guarded([&] { handle->Send(Packets, Addr, Count); });
}

QVDRIVER_API bool QVDriverCopyHeadersOnly(WINDIVERT_HANDLE Handle, const void* Packet, uint32_t PacketLen,
                                          bool HeadersOnly) {
  std::shared_ptr<TDriverHandle> handle = Find(Handle);
  if (!handle) return Fail(EBADF, "Not an open handle", false);
  auto* network = dynamic_cast<TNetworkHandle*>(handle.get());
  if (!network || !Packet || PacketLen == 0) return Fail(EINVAL, "Invalid arguments", false);
  return Guarded([&] { network->CopyHeadersOnly(static_cast<const uint8_t*>(Packet), PacketLen, HeadersOnly); });
}

QVDRIVER_API bool QVDriverCopyAllWhole(WINDIVERT_HANDLE Handle) {
  std::shared_ptr<TDriverHandle> handle = Find(Handle);
  if (!handle) return Fail(EBADF, "Not an open handle", false);
  auto* network = dynamic_cast<TNetworkHandle*>(handle.get());
  if (!network) return Fail(EINVAL, "Invalid arguments", false);
  return Guarded([&] { network->CopyAllWhole(); });
}

QVDRIVER_API bool QVDriverAnnounceFlows(WINDIVERT_HANDLE Handle, const QVDRIVER_PACKET* Packets,
                                        const WINDIVERT_ADDRESS* Addr, uint32_t Count) {
  std::shared_ptr<TDriverHandle> handle = Find(Handle);
  if (!handle) return Fail(EBADF, "Not an open handle", false);
  if (!Packets || !Addr || Count == 0 || Count > WINDIVERT_BATCH_MAX) return Fail(EINVAL, "Invalid arguments", false);
  const auto* network = dynamic_cast<const TNetworkHandle*>(handle.get());
  // A fixed array sized for the largest batch is enough, because Count was already checked against
  // WINDIVERT_BATCH_MAX.
  std::array<TFlowRequest, WINDIVERT_BATCH_MAX> requests;
  size_t count = 0;
  for (uint32_t index = 0; index < Count; ++index) {
    const QVDRIVER_PACKET& packet = Packets[index];
    // Packets without data, or without a flow request that FlowRequestOf can build from them, are
    // skipped instead of failing the whole call.
    if (packet.Data == nullptr) continue;
    std::optional<TFlowRequest> request = FlowRequestOf(packet.Data, packet.Length, Addr[index].Outbound());
    if (!request) continue;
    // A socket closed right after it sent is found by the note of its packet alone.
    if (network != nullptr && request->Outbound)
      request->Cookie = network->SocketOf(packet.Data, packet.Length).value_or(0);
    requests[count++] = *request;
  }
  // Only the collected requests are posted, so a batch in which every packet was skipped posts an
  // empty list.
  return Guarded([&] { PostFlowRequests(std::span<const TFlowRequest>(requests.data(), count)); });
}

QVDRIVER_API bool WinDivertShutdown(WINDIVERT_HANDLE Handle, WINDIVERT_SHUTDOWN How) {
  std::shared_ptr<TDriverHandle> handle = Find(Handle);
  if (!handle) return Fail(EBADF, "Not an open handle", false);
  // How must lie between the receive and both values; each of its bits then shuts down its own
  // direction.
  if (How < WINDIVERT_SHUTDOWN_RECV || How > WINDIVERT_SHUTDOWN_BOTH) return Fail(EINVAL, "Invalid shutdown", false);
  if (How & WINDIVERT_SHUTDOWN_RECV) handle->ShutdownReceive();
  if (How & WINDIVERT_SHUTDOWN_SEND) handle->ShutdownSend();
  QVDriver::Fail(WINDIVERT_ERROR_SUCCESS);
  return true;
}

QVDRIVER_API bool WinDivertClose(WINDIVERT_HANDLE Handle) {
  std::shared_ptr<TDriverHandle> handle;
  {
    std::lock_guard guard(HandlesLock);
    auto found = Handles.find(Handle);
    if (found == Handles.end()) return Fail(EBADF, "Not an open handle", false);
    // The handle is taken out under the lock, so no new call can find it, and it is shut down
    // after the lock is released.
    handle = std::move(found->second);
    Handles.erase(found);
  }
  // A receive still blocked on the handle returns; the last user releases it.
  handle->ShutdownReceive();
  handle->ShutdownSend();
  QVDriver::Fail(WINDIVERT_ERROR_SUCCESS);
  return true;
}

} // extern "C"
