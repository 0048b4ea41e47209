#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

// An auto-reset event: Set wakes one waiter (or the next one to wait), and a
// successful wait consumes the signal. Built on an eventfd, so that a thread can
// wait on it together with its sockets and other descriptors (poll).
class TAutoResetEvent {
public:
  TAutoResetEvent();
  ~TAutoResetEvent();
  TAutoResetEvent(const TAutoResetEvent&) = delete;
  TAutoResetEvent& operator=(const TAutoResetEvent&) = delete;

  // Signals the event; signals given while it is already set collapse into one.
  void Set();
  // Clears the event without waiting.
  void Reset();
  // Waits until the event is set (and consumes the signal) or the time-out passes.
  // Returns true when the event was set.
  bool Wait(std::chrono::milliseconds Timeout);
  // Waits without a time-out.
  void Wait();

  // The descriptor to put in a poll set: readable while the event is set.
  int Descriptor() const { return FDescriptor; }
  // After poll reported the descriptor readable: consumes the signal. Returns false
  // when another waiter took it first.
  bool TryConsume();

private:
  int FDescriptor;
};

// Waits until one of the descriptors is readable or the time-out passes (a negative
// time-out waits forever). Returns the index of the first readable descriptor, or -1
// on time-out. Interrupted waits are resumed.
int WaitForReadable(std::span<const int> Descriptors, std::chrono::milliseconds Timeout);

// Named auto-reset events of this process: every caller that opens a name gets the
// same event, which lives as long as somebody holds it.
std::shared_ptr<TAutoResetEvent> OpenNamedEvent(const std::string& Name);
