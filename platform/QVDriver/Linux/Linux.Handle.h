#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "Linux.PacketQueue.h"
#include "QVDriver.Filter.h"
#include "QVDriver.h"

// The size of the IP packet at Packet as its header gives it (0: no whole packet in
// the Left bytes there).
uint32_t WholePacketSize(const uint8_t* Packet, uint32_t Left);

// One open handle of the library. The exported operations find it, check the
// call's arguments and call it; failures are raised as EDriverError.
class TDriverHandle {
public:
  TDriverHandle(const std::string& Filter, uint64_t Flags);
  virtual ~TDriverHandle();
  TDriverHandle(const TDriverHandle&) = delete;
  TDriverHandle& operator=(const TDriverHandle&) = delete;

  // Blocks until at least one packet or event is in the batch; raises with
  // ESHUTDOWN once the receive side was shut down and nothing is left.
  virtual void Receive(TReceiveBatch& Batch) = 0;
  // Sends a batch back (network layer only): Count packets back to back in Length
  // bytes, or gathered from anywhere.
  void Send(const uint8_t* Packets, uint32_t Length, const WINDIVERT_ADDRESS* Addr, uint32_t Count);
  virtual void Send(const QVDRIVER_PACKET* Packets, const WINDIVERT_ADDRESS* Addr, uint32_t Count);
  // Wakes blocked receives; later receives fail once nothing is left.
  virtual void ShutdownReceive();
  void ShutdownSend() { FSendShut = true; }

protected:
  // Waits until the descriptor is readable, the receive side is shut down (raises)
  // or the time-out passes (negative: none). True when the descriptor is readable.
  bool WaitReadable(int Descriptor, int TimeoutMs);
  // The same for several descriptors (at most MaxWaitedDescriptors): true when any is readable.
  static constexpr size_t MaxWaitedDescriptors = 32;
  bool WaitReadable(std::initializer_list<int> Descriptors, int TimeoutMs);
  bool WaitReadable(std::span<const int> Descriptors, int TimeoutMs);
  bool ReceiveShut() const { return FReceiveShut; }
  [[noreturn]] void RaiseShutdown() const;

  QVDriver::TDivertFilter FFilter;
  uint64_t FFlags;
  std::atomic<bool> FSendShut = false;

private:
  int FShutdownEvent = -1;
  std::atomic<bool> FReceiveShut = false;
};
