#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "AutoResetEvent.h"
#include "Common.Shaping.h"
#include "Core.Buffers.h"
#include "Core.FastMap.h"
#include "Core.Types.h"

class TMultimediaTimer;

// The event that the shaping timer sets once per period to wake the reinjection thread.
inline constexpr std::string_view NewTokensAddedEventName = "QuorvaneNewTokensAdded";

// ---------------------------------------------------------------------------
// Shaping parameters

// The control of one process or of the whole computer, with a token bucket per
// direction. No lock of its own: every access happens under the process table's lock.
class TShapingParams {
public:
  // A limited direction never holds less than this, so that a full-sized Ethernet
  // frame can leave even under the smallest limit.
  static constexpr int32_t MinTokenCapacity = 1500;

  TCtrlType CtrlType() const { return FCtrlType; }
  void SetCtrlType(TCtrlType Value) { FCtrlType = Value; }
  // Limits in KiB per second; 0 = that direction is not limited.
  int32_t RecvLimit() const { return FRecvLimit; }
  void SetRecvLimit(int32_t Value) { FRecvLimit = Value; }
  int32_t SendLimit() const { return FSendLimit; }
  void SetSendLimit(int32_t Value) { FSendLimit = Value; }
  // Delays in milliseconds; 0 = no delay.
  int32_t RecvDelay() const { return FRecvDelay; }
  void SetRecvDelay(int32_t Value) { FRecvDelay = Value; }
  int32_t SendDelay() const { return FSendDelay; }
  void SetSendDelay(int32_t Value) { FSendDelay = Value; }
  // Tokens in bytes. A change of control or limit keeps them; the next refill
  // clamps them to the new capacity.
  int32_t RecvToken() const { return FRecvToken; }
  int32_t SendToken() const { return FSendToken; }

  // Refills both limited directions for one timer period (milliseconds). Inline:
  // the tick calls it for every process every period, and most are not limited.
  void RaiseShapingTokens(int32_t TimerPeriod) {
    if (FCtrlType == ctLimited) RaiseLimitedTokens(TimerPeriod);
  }

  // May the packet at the head of the queue leave now? Now is the multimedia time.
  // Only the head is looked at, so a queue is never reordered.
  bool CanDequeueRecv(const TPacketQueue& Queue, uint32_t Now) const;
  bool CanDequeueSend(const TPacketQueue& Queue, uint32_t Now) const;

  // Charges a packet of FrameSize bytes that has just left.
  void LowerRecvTokens(int32_t FrameSize);
  void LowerSendTokens(int32_t FrameSize);

private:
  void RaiseLimitedTokens(int32_t TimerPeriod);
  bool CanDequeue(const TPacketQueue& Queue, uint32_t Now, int32_t Delay, int32_t Tokens, int32_t Limit) const;
  void LowerTokens(int32_t& Tokens, int32_t Limit, int32_t FrameSize) const;

  TCtrlType FCtrlType = ctRegular;
  int32_t FRecvToken = 0;
  int32_t FSendToken = 0;
  int32_t FRecvLimit = 0;
  int32_t FSendLimit = 0;
  int32_t FRecvDelay = 0;
  int32_t FSendDelay = 0;
};

// ---------------------------------------------------------------------------
// Flow counters

// The byte counter of one direction of a process or connection, with its small
// (two-minute) and large (two-hour) per-second histories.
class TConnectionFlow {
public:
  void AddBytes(uint64_t Value) { FByteCount += Value; } // wraps
  // Closes the current second: the bytes counted since the last rotation become the
  // newest sample. The first rotation only takes the baseline.
  void RotateFlow();
  // No byte in the last two minutes.
  bool IsEmpty() const { return FSmallFlow.GetSum() == 0; }

  const TFlowInfo& SmallFlow() const { return FSmallFlow; }
  const TFlowInfo& LargeFlow() const { return FLargeFlow; }
  uint64_t ByteCount() const { return FByteCount; }

private:
  uint64_t FByteCount = 0;
  uint64_t FLastSample = 0;
  TFlowInfo FSmallFlow = TFlowInfo::CreateSmall();
  TFlowInfo FLargeFlow = TFlowInfo::CreateLarge();
  uint32_t FSampleCount = 0;
};

// ---------------------------------------------------------------------------
// Shaping timer

// The periodic timer that drives shaping, at the smallest period the clock offers
// (normally 1 ms). It calls its handler once per period, with itself as Sender,
// on a thread of its own.
class THighPerfTimer {
public:
  using TNotifyEvent = std::function<void(THighPerfTimer& Sender)>;

  // Starts the timer. Raises std::system_error when it cannot be started.
  explicit THighPerfTimer(TNotifyEvent OnTimer);
  // Stops the timer; no call of the handler runs after it returns.
  virtual ~THighPerfTimer();
  THighPerfTimer(const THighPerfTimer&) = delete;
  THighPerfTimer& operator=(const THighPerfTimer&) = delete;

  uint32_t TimerPeriod() const { return FTimerPeriod; }

protected:
  // A timer without a clock, whose periods its owner fires with DoTimer (tests).
  THighPerfTimer(TNotifyEvent OnTimer, uint32_t TimerPeriod);
  void DoTimer() { FOnTimer(*this); }

private:
  uint32_t FTimerPeriod;
  TNotifyEvent FOnTimer;
  std::unique_ptr<TMultimediaTimer> FTimer; // none for a timer without a clock
};

// ---------------------------------------------------------------------------
// The process table, as far as shaping reaches it

// What carries a receive and a send counter: a process or a connection.
class TFlowableItem {
public:
  virtual ~TFlowableItem() = default;
  virtual void AddRecv(uint64_t RecvBytes) { FRecvFlow.AddBytes(RecvBytes); }
  virtual void AddSend(uint64_t SendBytes) { FSendFlow.AddBytes(SendBytes); }

  TConnectionFlow& RecvFlow() { return FRecvFlow; }
  TConnectionFlow& SendFlow() { return FSendFlow; }
  const TConnectionFlow& RecvFlow() const { return FRecvFlow; }
  const TConnectionFlow& SendFlow() const { return FSendFlow; }

private:
  TConnectionFlow FRecvFlow;
  TConnectionFlow FSendFlow;
};

// One connection of a process.
class TConnectionItem : public TFlowableItem {};

// A process's connections by flow key; the map owns them.
using TConnectionDictionary = TFastObjectDictionary<uint64_t, TConnectionItem>;

// One process of the table.
class TProcessItem : public TFlowableItem {
public:
  TShapingParams& ShapingParams() { return FShapingParams; }
  const TShapingParams& ShapingParams() const { return FShapingParams; }
  TConnectionDictionary& Connections() { return FConnections; }
  const TConnectionDictionary& Connections() const { return FConnections; }

private:
  TConnectionDictionary FConnections;
  TShapingParams FShapingParams;
};

// Every process seen, by process identifier, under one exclusive lock, with the
// computer-wide control and the shaping timer.
class TProcessDictionary final : public TFastLockableObjectDictionary<uint32_t, TProcessItem> {
public:
  using TTimerFactory = std::function<std::unique_ptr<THighPerfTimer>(THighPerfTimer::TNotifyEvent)>;

  // The real shaping timer.
  static std::unique_ptr<THighPerfTimer> MakeHighPerfTimer(THighPerfTimer::TNotifyEvent OnTimer);

  // The timer is made last, by MakeTimer, so that ticks begin only once the table
  // is complete.
  explicit TProcessDictionary(const TTimerFactory& MakeTimer = MakeHighPerfTimer);
  // Stops the timer before anything else of the table goes.
  ~TProcessDictionary() override;

  // The computer-wide control, shared by every process whose own control is ctRegular.
  TShapingParams& ShapingParams() { return FShapingParams; }
  // The parameters that apply to a process: its own unless they are ctRegular,
  // then the computer-wide ones.
  TShapingParams& EffectiveShapingParams(TProcessItem& Process);

  // The timer's handler: refills every bucket, rotates every history once a
  // second, then wakes the reinjection thread.
  void HighPerfTimerTick(THighPerfTimer& Sender);

private:
  void RotateFlows();

  std::shared_ptr<TAutoResetEvent> FNewTokens;
  int32_t FSampleTimer = 0; // milliseconds since the last rotation
  std::unique_ptr<THighPerfTimer> FHighPerfTimer;
  TShapingParams FShapingParams;
};
