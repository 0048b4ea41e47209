#include "Core.ProcessTable.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "Common.Types.h"
#include "MultimediaTimer.h"

namespace {

// The histories hold one sample per second.
constexpr int32_t RotationPeriodMs = 1000;

// A limited direction's rate in bytes per second. Kept in 64 bits: a limit of
// 2 GiB/s or more does not fit 32 bits once multiplied by 1024.
int64_t BytesPerSecond(int32_t Limit) { return static_cast<int64_t>(Limit) * 1024; }

// At most one second's worth of tokens, never less than a full-sized frame, and
// never more than the 32-bit token count holds.
int64_t TokenCapacity(int32_t Limit) {
  return std::clamp<int64_t>(BytesPerSecond(Limit), TShapingParams::MinTokenCapacity,
                             std::numeric_limits<int32_t>::max());
}

void RaiseTokens(int32_t& Tokens, int32_t Limit, int32_t TimerPeriod) {
  if (Limit <= 0) return;
  // Periods per second, as a whole number (a period above a second still counts once).
  const int64_t periods = std::max<int64_t>(1000 / std::max(TimerPeriod, 1), 1);
  const int64_t increment = BytesPerSecond(Limit) / periods;
  Tokens = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(Tokens) + increment, TokenCapacity(Limit)));
}

} // namespace

// ---------------------------------------------------------------------------
// TShapingParams

void TShapingParams::RaiseLimitedTokens(int32_t TimerPeriod) {
  RaiseTokens(FRecvToken, FRecvLimit, TimerPeriod);
  RaiseTokens(FSendToken, FSendLimit, TimerPeriod);
}

bool TShapingParams::CanDequeueRecv(const TPacketQueue& Queue, uint32_t Now) const {
  return CanDequeue(Queue, Now, FRecvDelay, FRecvToken, FRecvLimit);
}

bool TShapingParams::CanDequeueSend(const TPacketQueue& Queue, uint32_t Now) const {
  return CanDequeue(Queue, Now, FSendDelay, FSendToken, FSendLimit);
}

bool TShapingParams::CanDequeue(const TPacketQueue& Queue, uint32_t Now, int32_t Delay, int32_t Tokens,
                                int32_t Limit) const {
  if (Queue.empty()) return false;
  const TDataBuffer& head = *Queue.front();
  switch (FCtrlType) {
  case ctLimited:
    if (Limit <= 0) return true;
    // A packet larger than the bucket can ever hold leaves once the bucket is full;
    // its debt then holds the following packets back until it is repaid.
    return head.Size <= Tokens || Tokens >= TokenCapacity(Limit);
  case ctDelayed:
    // Unsigned difference: the 32-bit clock's wrap-around does no harm.
    return Delay <= 0 || Now - head.Time >= static_cast<uint32_t>(Delay);
  default:
    return true;
  }
}

void TShapingParams::LowerRecvTokens(int32_t FrameSize) { LowerTokens(FRecvToken, FRecvLimit, FrameSize); }

void TShapingParams::LowerSendTokens(int32_t FrameSize) { LowerTokens(FSendToken, FSendLimit, FrameSize); }

void TShapingParams::LowerTokens(int32_t& Tokens, int32_t Limit, int32_t FrameSize) const {
  if (FCtrlType == ctLimited && Limit > 0 && Tokens > 0) Tokens -= FrameSize;
}

// ---------------------------------------------------------------------------
// TConnectionFlow

void TConnectionFlow::RotateFlow() {
  if (FSampleCount != 0) {
    const uint64_t sample = FByteCount - FLastSample; // wraps with the counter
    FSmallFlow.MoveThenSet(sample);
    FLargeFlow.MoveThenSet(sample);
  }
  FLastSample = FByteCount;
  ++FSampleCount;
}

// ---------------------------------------------------------------------------
// THighPerfTimer

THighPerfTimer::THighPerfTimer(TNotifyEvent OnTimer) : FTimerPeriod(0), FOnTimer(std::move(OnTimer)) {
  FTimerPeriod = std::max<uint32_t>(MultimediaTimerMinPeriod(), 1);
  FTimer = std::make_unique<TMultimediaTimer>(FTimerPeriod, [this] { DoTimer(); });
}

THighPerfTimer::THighPerfTimer(TNotifyEvent OnTimer, uint32_t TimerPeriod)
    : FTimerPeriod(TimerPeriod), FOnTimer(std::move(OnTimer)) {}

THighPerfTimer::~THighPerfTimer() { FTimer.reset(); }

// ---------------------------------------------------------------------------
// TProcessDictionary

std::unique_ptr<THighPerfTimer> TProcessDictionary::MakeHighPerfTimer(THighPerfTimer::TNotifyEvent OnTimer) {
  return std::make_unique<THighPerfTimer>(std::move(OnTimer));
}

TProcessDictionary::TProcessDictionary(const TTimerFactory& MakeTimer)
    : FNewTokens(OpenNamedEvent(std::string(NewTokensAddedEventName))) {
  FHighPerfTimer = MakeTimer([this](THighPerfTimer& Sender) { HighPerfTimerTick(Sender); });
}

TProcessDictionary::~TProcessDictionary() { FHighPerfTimer.reset(); }

TShapingParams& TProcessDictionary::EffectiveShapingParams(TProcessItem& Process) {
  TShapingParams& own = Process.ShapingParams();
  return own.CtrlType() != ctRegular ? own : FShapingParams;
}

void TProcessDictionary::HighPerfTimerTick(THighPerfTimer& Sender) {
  {
    TLockGuard guard(*this);
    const int32_t period = static_cast<int32_t>(Sender.TimerPeriod());
    // Every process's own bucket fills, whether or not it is the one in force.
    FShapingParams.RaiseShapingTokens(period);
    for (int32_t i = 0; i < Count(); ++i)
      Item(i).ShapingParams().RaiseShapingTokens(period);
    FSampleTimer += period;
    if (FSampleTimer >= RotationPeriodMs) {
      RotateFlows();
      FSampleTimer = 0; // a remainder beyond the second is dropped
    }
  }
  FNewTokens->Set();
}

void TProcessDictionary::RotateFlows() {
  for (int32_t i = 0; i < Count(); ++i) {
    TProcessItem& process = Item(i);
    process.RecvFlow().RotateFlow();
    process.SendFlow().RotateFlow();
    const TConnectionDictionary& connections = process.Connections();
    for (int32_t j = 0; j < connections.Count(); ++j) {
      TConnectionItem& connection = connections.Item(j);
      connection.RecvFlow().RotateFlow();
      connection.SendFlow().RotateFlow();
    }
  }
}
