#pragma once

// The simulator's state: the open handles with what waits in them, the list of
// packets the handles sent, and the thread that completes overlapped sends. One
// lock guards it all; one condition variable announces every change.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QVDriver.Filter.h"
#include "QVDriver.h"
#include "QVDriverSim.h"

namespace QVDriver {

// A packet (network layer) or a flow event (no bytes) as it waits or was sent.
struct TSimItem {
  WINDIVERT_ADDRESS Addr{};
  std::vector<uint8_t> Bytes;
};

struct TSimSession {
  uintptr_t Id = 0;
  WINDIVERT_LAYER Layer = WINDIVERT_LAYER_NETWORK;
  int16_t Priority = 0;
  uint64_t Flags = 0;
  std::string FilterText;
  TDivertFilter Filter;
  std::deque<TSimItem> Queue;
  bool RecvShutdown = false;
  bool SendShutdown = false;
  bool Closed = false;

  bool Has(uint64_t Flag) const { return (Flags & Flag) != 0; }
};

// The operations of QVDriver.h and QVDriverSim.h. Each returns false (or the
// invalid handle) after recording the error with Fail.
class TSimulator {
public:
  TSimulator();
  ~TSimulator();
  TSimulator(const TSimulator&) = delete;
  TSimulator& operator=(const TSimulator&) = delete;

  WINDIVERT_HANDLE Open(const char* Filter, WINDIVERT_LAYER Layer, int16_t Priority, uint64_t Flags);
  bool Recv(WINDIVERT_HANDLE Handle, void* Packet, uint32_t PacketLen, uint32_t* RecvLen, WINDIVERT_ADDRESS* Addr,
            uint32_t* AddrLen);
  bool Send(WINDIVERT_HANDLE Handle, const void* Packet, uint32_t PacketLen, uint32_t* SendLen,
            const WINDIVERT_ADDRESS* Addr, uint32_t AddrLen, WINDIVERT_OVERLAPPED* Overlapped);
  bool Shutdown(WINDIVERT_HANDLE Handle, WINDIVERT_SHUTDOWN How);
  bool Close(WINDIVERT_HANDLE Handle);

  void Reset();
  int32_t InjectPackets(const QVSimPacket* Packets, uint32_t Count);
  int32_t InjectFlowEvent(const QVSimFlowEvent& Event);
  uint32_t SentCount();
  bool WaitSent(uint32_t Count, std::chrono::milliseconds Timeout);
  bool TakeSent(void* Buffer, uint32_t BufferLength, uint32_t* Length, WINDIVERT_ADDRESS* Addr);
  bool WaitDrained(std::chrono::milliseconds Timeout);
  void SetSendMode(uint32_t Mode, uint32_t Argument);
  void FailNextOpen(uint32_t Code);
  uint32_t HandleCount();
  bool GetHandleInfo(uint32_t Index, QVSimHandleInfo& Info);
  QVSimStats Stats();

private:
  struct TPendingSend {
    std::vector<TSimItem> Packets;
    WINDIVERT_OVERLAPPED* Overlapped = nullptr;
    uint64_t Length = 0;
    std::chrono::steady_clock::time_point Due;
  };

  std::shared_ptr<TSimSession> Find(WINDIVERT_HANDLE Handle);
  void CompletePendingSends(std::stop_token Stop);

  std::mutex FLock;
  std::condition_variable_any FChanged;
  std::vector<std::shared_ptr<TSimSession>> FSessions; // in opening order
  uintptr_t FNextId = 1;
  std::deque<TSimItem> FSent;
  std::deque<TPendingSend> FPendingSends;
  QVSimStats FStats{};
  uint32_t FSendMode = QVSIM_SEND_COMPLETE;
  uint32_t FSendArgument = 0;
  uint32_t FOpenFailure = 0;
  std::jthread FCompleter; // last: stopped and joined before the state goes
};

} // namespace QVDriver
