// The simulator build's exports: the library's operations and the control
// interface for tests, over one in-memory state. No exception leaves the library.

#include "QVDriverSim.h"

#include <new>
#include <vector>

#include "QVDriver.Errors.h"
#include "Simulator.State.h"

using QVDriver::TSimulator;

namespace {

// A function-local static: one simulator per process, built on first use with the language's
// thread-safe initialisation, shared by every export and every test control function.
TSimulator& Simulator() {
  static TSimulator Instance;
  return Instance;
}

// Runs Operation; an allocation failure becomes the library's out-of-memory error.
template <typename TResult, typename TOperation> TResult Guarded(TResult Failure, TOperation Operation) {
  // Every exception, not only bad_alloc, is caught here and reported the same way, so none crosses
  // the extern "C" boundary.
  try {
    return Operation();
  } catch (const std::bad_alloc&) {
  } catch (...) {
  }
  // Failure is whatever the export returns on error: an invalid handle for open, false for receive
  // and send, -1 for injection.
  QVDriver::Fail(WINDIVERT_ERROR_NOT_ENOUGH_MEMORY);
  return Failure;
}

} // namespace

extern "C" {

QVDRIVER_API WINDIVERT_HANDLE WinDivertOpen(const char* Filter, WINDIVERT_LAYER Layer, int16_t Priority,
                                            uint64_t Flags) {
  return Guarded(WINDIVERT_INVALID_HANDLE, [&] { return Simulator().Open(Filter, Layer, Priority, Flags); });
}

QVDRIVER_API bool WinDivertRecv(WINDIVERT_HANDLE Handle, void* Packet, uint32_t PacketLen, uint32_t* RecvLen,
                                WINDIVERT_ADDRESS* Addr) {
  // Passing no AddrLen makes Recv assume room for exactly one address record, so at most one
  // packet is returned.
  return Guarded(false, [&] { return Simulator().Recv(Handle, Packet, PacketLen, RecvLen, Addr, nullptr); });
}

QVDRIVER_API bool WinDivertRecvEx(WINDIVERT_HANDLE Handle, void* Packet, uint32_t PacketLen, uint32_t* RecvLen,
                                  uint64_t Flags, WINDIVERT_ADDRESS* Addr, uint32_t* AddrLen,
                                  WINDIVERT_OVERLAPPED* Overlapped) {
  // Unlike WinDivertRecv, the extended form requires AddrLen and rejects any flag bit.
  if (Flags != 0 || AddrLen == nullptr) return QVDriver::Fail(WINDIVERT_ERROR_INVALID_PARAMETER);
  // Overlapped receive is not simulated and is refused before the simulator is touched.
  if (Overlapped != nullptr) return QVDriver::Fail(WINDIVERT_ERROR_NOT_SUPPORTED);
  return Guarded(false, [&] { return Simulator().Recv(Handle, Packet, PacketLen, RecvLen, Addr, AddrLen); });
}

QVDRIVER_API bool WinDivertSendEx(WINDIVERT_HANDLE Handle, const void* Packet, uint32_t PacketLen, uint32_t* SendLen,
                                  uint64_t Flags, const WINDIVERT_ADDRESS* Addr, uint32_t AddrLen,
                                  WINDIVERT_OVERLAPPED* Overlapped) {
  // Overlapped is passed through, so the pending send mode can complete this call later.
  if (Flags != 0) return QVDriver::Fail(WINDIVERT_ERROR_INVALID_PARAMETER);
  return Guarded(false,
                 [&] { return Simulator().Send(Handle, Packet, PacketLen, SendLen, Addr, AddrLen, Overlapped); });
}

// Packets are only ever received copied here; gathered ones are sent as one batch.
QVDRIVER_API bool QVDriverSendGathered(WINDIVERT_HANDLE Handle, const QVDRIVER_PACKET* Packets,
                                       const WINDIVERT_ADDRESS* Addr, uint32_t Count) {
  if (Packets == nullptr || Count == 0) return QVDriver::Fail(WINDIVERT_ERROR_INVALID_PARAMETER);
  // Send parses a batch as packets laid back to back, so the gathered pieces are copied into one
  // contiguous buffer.
  std::vector<uint8_t> batch;
  for (uint32_t index = 0; index < Count; ++index)
    batch.insert(batch.end(), Packets[index].Data, Packets[index].Data + Packets[index].Length);
  // Addr is read as Count records, one per packet; Send checks each record against its packet.
  const auto addrLength = static_cast<uint32_t>(Count * sizeof(WINDIVERT_ADDRESS));
  return Guarded(false, [&] {
    // With no overlapped record a gathered send either completes at once or fails; it never
    // becomes pending.
    return Simulator().Send(Handle, batch.data(), static_cast<uint32_t>(batch.size()), nullptr, Addr, addrLength,
                            nullptr);
  });
}

QVDRIVER_API bool WinDivertShutdown(WINDIVERT_HANDLE Handle, WINDIVERT_SHUTDOWN How) {
  return Guarded(false, [&] { return Simulator().Shutdown(Handle, How); });
}

QVDRIVER_API bool WinDivertClose(WINDIVERT_HANDLE Handle) {
  return Guarded(false, [&] { return Simulator().Close(Handle); });
}

QVDRIVER_API void QVSimReset(void) { Simulator().Reset(); }

QVDRIVER_API int32_t QVSimInjectPackets(const QVSimPacket* Packets, uint32_t Count) {
  return Guarded(-1, [&] { return Simulator().InjectPackets(Packets, Count); });
}

QVDRIVER_API int32_t QVSimInjectFlowEvent(const QVSimFlowEvent* Event) {
  // A null event reports zero receivers without recording an error.
  if (Event == nullptr) return 0;
  return Guarded(0, [&] { return Simulator().InjectFlowEvent(*Event); });
}

QVDRIVER_API uint32_t QVSimSentCount(void) { return Simulator().SentCount(); }

QVDRIVER_API bool QVSimWaitSent(uint32_t Count, uint32_t TimeoutMs) {
  // The wait and take functions bypass Guarded and go straight to the simulator.
  return Simulator().WaitSent(Count, std::chrono::milliseconds(TimeoutMs));
}

QVDRIVER_API bool QVSimTakeSent(void* Buffer, uint32_t BufferLength, uint32_t* Length, WINDIVERT_ADDRESS* Addr) {
  return Simulator().TakeSent(Buffer, BufferLength, Length, Addr);
}

QVDRIVER_API bool QVSimWaitDrained(uint32_t TimeoutMs) {
  return Simulator().WaitDrained(std::chrono::milliseconds(TimeoutMs));
}

QVDRIVER_API void QVSimSetSendMode(uint32_t Mode, uint32_t Argument) { Simulator().SetSendMode(Mode, Argument); }

QVDRIVER_API void QVSimFailNextOpen(uint32_t Code) { Simulator().FailNextOpen(Code); }

QVDRIVER_API uint32_t QVSimHandleCount(void) { return Simulator().HandleCount(); }

QVDRIVER_API bool QVSimGetHandleInfo(uint32_t Index, QVSimHandleInfo* Info) {
  // The && short-circuit returns false for a null Info without consulting the simulator.
  return Info != nullptr && Simulator().GetHandleInfo(Index, *Info);
}

QVDRIVER_API void QVSimGetStats(QVSimStats* Stats) {
  if (Stats != nullptr) *Stats = Simulator().Stats();
}

} // extern "C"
