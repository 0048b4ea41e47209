/*
 * Provides a 32-bit millisecond clock and a periodic timer built on a timerfd armed on an absolute
 * CLOCK_MONOTONIC schedule. The timer's thread polls the timerfd together with an auto-reset stop
 * event. It calls the callback once per successful read, however many periods the read reports.
 * The destructor signals the stop event, joins the thread and only then closes the timerfd.
 */
#include "MultimediaTimer.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

[[noreturn]] void RaiseSystemError(const char* What) { throw std::system_error(errno, std::generic_category(), What); }

constexpr long NanosecondsPerMillisecond = 1000000;
constexpr long NanosecondsPerSecond = 1000000000;

// Splits milliseconds into seconds and nanoseconds; for example, 1500 gives {1, 500000000}.
timespec Milliseconds(uint32_t Value) {
  return timespec{static_cast<time_t>(Value / 1000), static_cast<long>(Value % 1000) * NanosecondsPerMillisecond};
}

// Assumes both nanosecond fields are below one second, so a single carry is enough.
timespec Add(timespec Left, timespec Right) {
  timespec sum{Left.tv_sec + Right.tv_sec, Left.tv_nsec + Right.tv_nsec};
  if (sum.tv_nsec >= NanosecondsPerSecond) {
    sum.tv_nsec -= NanosecondsPerSecond;
    ++sum.tv_sec;
  }
  return sum;
}

} // namespace

uint32_t MultimediaTime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t milliseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec / NanosecondsPerMillisecond);
  return static_cast<uint32_t>(milliseconds); // wraps by design
}

uint32_t MultimediaTimerMinPeriod() {
  timespec resolution{};
  if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) RaiseSystemError("clock_getres");
  const uint64_t nanoseconds =
      static_cast<uint64_t>(resolution.tv_sec) * NanosecondsPerSecond + static_cast<uint64_t>(resolution.tv_nsec);
  // Rounds up to whole milliseconds; for example, a resolution of 1 ns gives 1 and 4000001 ns
  // gives 5.
  return static_cast<uint32_t>((nanoseconds + NanosecondsPerMillisecond - 1) / NanosecondsPerMillisecond);
}

TMultimediaTimer::TMultimediaTimer(uint32_t PeriodMs, TCallback OnPeriod)
    : FTimerDescriptor(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)), FOnPeriod(std::move(OnPeriod)) {
  if (FTimerDescriptor < 0) RaiseSystemError("timerfd_create");
  // The destructor does not run when the constructor throws, so the descriptor is closed here when
  // SetPeriod or starting the thread fails.
  try {
    SetPeriod(PeriodMs);
    // Everything the thread uses exists by now.
    FThread = std::thread([this] { Run(); });
  } catch (...) {
    close(FTimerDescriptor);
    throw;
  }
}

void TMultimediaTimer::SetPeriod(uint32_t PeriodMs) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  itimerspec schedule{};
  schedule.it_interval = Milliseconds(std::max<uint32_t>(PeriodMs, 1));
  // The first expiry is one interval after now, as an absolute time to match TFD_TIMER_ABSTIME;
  // later expiries follow the interval from that point on.
  schedule.it_value = Add(now, schedule.it_interval);
  if (timerfd_settime(FTimerDescriptor, TFD_TIMER_ABSTIME, &schedule, nullptr) != 0)
    RaiseSystemError("timerfd_settime");
}

TMultimediaTimer::~TMultimediaTimer() {
  // The thread must be joined before the descriptor closes, or it could poll a closed or reused
  // descriptor.
  FStop.Set();
  FThread.join();
  close(FTimerDescriptor);
}

void TMultimediaTimer::Run() noexcept {
  pollfd waited[2] = {{FTimerDescriptor, POLLIN, 0}, {FStop.Descriptor(), POLLIN, 0}};
  for (;;) {
    if (poll(waited, 2, -1) < 0) continue; // EINTR
    // The stop event is checked first, so a stop wins even when a period expired in the same poll.
    if (waited[1].revents != 0) return;
    // The number of periods that have passed since the last read; one call
    // stands for all of them.
    uint64_t expirations = 0;
    // A failed read (EAGAIN on the non-blocking timerfd) makes no call.
    if (read(FTimerDescriptor, &expirations, sizeof expirations) == sizeof expirations) FOnPeriod();
  }
}
