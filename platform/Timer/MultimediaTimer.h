#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "AutoResetEvent.h"

// The multimedia time: milliseconds of the monotonic clock as a 32-bit number that
// wraps about every 49.7 days. Take differences of two readings unsigned.
uint32_t MultimediaTime();

// The smallest period in milliseconds that the periodic timer supports (the
// monotonic clock's resolution, rounded up). Raises std::system_error when the
// clock cannot be read.
uint32_t MultimediaTimerMinPeriod();

// A periodic timer: a thread of its own that calls OnPeriod once per period, on
// an absolute schedule of the monotonic clock, so that the periods do not drift.
// Periods that passed while the callback was still running are not made up for
// with a burst of calls. OnPeriod must not raise.
class TMultimediaTimer final {
public:
  using TCallback = std::function<void()>;

  // Starts the timer (a period of 0 counts as 1); the first call comes one period
  // from now. Raises std::system_error when the timer cannot be set up.
  TMultimediaTimer(uint32_t PeriodMs, TCallback OnPeriod);
  // Stops the timer and waits for a running call to end: no call follows. Must not
  // be called from within OnPeriod.
  ~TMultimediaTimer();
  // Changes the period (0 counts as 1); the next call comes one new period from now.
  // Raises std::system_error when the timer cannot be set.
  void SetPeriod(uint32_t PeriodMs);
  TMultimediaTimer(const TMultimediaTimer&) = delete;
  TMultimediaTimer& operator=(const TMultimediaTimer&) = delete;

private:
  void Run() noexcept;

  int FTimerDescriptor;
  TAutoResetEvent FStop;
  TCallback FOnPeriod;
  std::thread FThread;
};
