/*
 * Implements an auto-reset event on a Linux eventfd whose counter is nonzero while the event is
 * set, plus a poll helper and a process-wide registry of named events. Set adds to the counter.
 * TryConsume reads it, which empties the counter and so consumes every pending signal at once.
 * Both timed and untimed Wait first block in WaitForReadable and then try to consume, retrying
 * when another waiter emptied the counter first. OpenNamedEvent hands out shared events by name
 * under one static lock.
 */
#include "AutoResetEvent.h"

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

[[noreturn]] void RaiseSystemError(const char* What) { throw std::system_error(errno, std::generic_category(), What); }

} // namespace

// EFD_NONBLOCK lets TryConsume return false on an empty counter instead of blocking; the counter
// starts at 0, so a new event is not set.
TAutoResetEvent::TAutoResetEvent() : FDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (FDescriptor < 0) RaiseSystemError("eventfd");
}

TAutoResetEvent::~TAutoResetEvent() { close(FDescriptor); }

// Only EINTR is retried; any other write failure leaves the loop.
void TAutoResetEvent::Set() {
  const uint64_t one = 1;
  // EAGAIN means the counter is saturated, which is still "set".
  while (write(FDescriptor, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TAutoResetEvent::Reset() { TryConsume(); }

// A read of the 8-byte counter succeeds only while it is nonzero and resets it to 0. EAGAIN (not
// set) ends the loop with false.
bool TAutoResetEvent::TryConsume() {
  uint64_t count = 0;
  for (;;) {
    if (read(FDescriptor, &count, sizeof count) == sizeof count) return true;
    if (errno != EINTR) return false;
  }
}

bool TAutoResetEvent::Wait(std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  const int descriptors[] = {FDescriptor};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is clamped at 0, because WaitForReadable treats a negative time-out as
    // forever; a passed deadline polls once without waiting. A lost race with another waiter loops
    // with whatever time is left.
    if (WaitForReadable(descriptors, std::max(left, std::chrono::milliseconds(0))) < 0) return false;
    if (TryConsume()) return true;
  }
}

void TAutoResetEvent::Wait() {
  const int descriptors[] = {FDescriptor};
  do {
    WaitForReadable(descriptors, std::chrono::milliseconds(-1));
  } while (!TryConsume());
}

int WaitForReadable(std::span<const int> Descriptors, std::chrono::milliseconds Timeout) {
  // The packet threads wait here once per batch: a few descriptors live on the stack.
  constexpr size_t LocalCount = 8;
  std::array<pollfd, LocalCount> local{};
  std::vector<pollfd> allocated;
  // Up to eight descriptors use the stack array, viewed through a span of exactly
  // Descriptors.size() entries; more than eight use a heap vector.
  if (Descriptors.size() > LocalCount) allocated.resize(Descriptors.size());
  const std::span<pollfd> polled =
      allocated.empty() ? std::span<pollfd>(local.data(), Descriptors.size()) : std::span<pollfd>(allocated);
  for (size_t i = 0; i < Descriptors.size(); ++i)
    polled[i] = {Descriptors[i], POLLIN, 0};
  const bool forever = Timeout.count() < 0;
  // The deadline is fixed once, so an interrupted poll resumes with only the rest. For example, a
  // 100 ms wait interrupted after 30 ms polls again for about 70 ms.
  const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : Timeout);
  for (;;) {
    int wait = -1;
    if (!forever) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int ready = poll(polled.data(), polled.size(), wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      RaiseSystemError("poll");
    }
    if (ready == 0) return -1;
    // Any nonzero revents counts, so POLLERR or POLLHUP on a descriptor also returns its index.
    for (size_t i = 0; i < polled.size(); ++i)
      if (polled[i].revents != 0) return static_cast<int>(i);
  }
}

// The registry holds weak pointers, so it does not keep an event alive. A name whose last holder
// is gone gets a fresh event on the next open, and operator[] creates the entry for a new name.
std::shared_ptr<TAutoResetEvent> OpenNamedEvent(const std::string& Name) {
  static std::mutex registryLock;
  static std::map<std::string, std::weak_ptr<TAutoResetEvent>> registry;
  std::lock_guard guard(registryLock);
  auto& entry = registry[Name];
  auto event = entry.lock();
  if (!event) {
    event = std::make_shared<TAutoResetEvent>();
    entry = event;
  }
  return event;
}
