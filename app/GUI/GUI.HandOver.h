#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Runs a worker thread's calls on the main thread and lets the worker wait for them,
// without the deadlock of a blocking queued connection: the main thread, when it ends
// the worker, cancels the hand-over instead of waiting for a call it would never run.

class TMainThreadHandOver final {
public:
  TMainThreadHandOver() = default;
  TMainThreadHandOver(const TMainThreadHandOver&) = delete;
  TMainThreadHandOver& operator=(const TMainThreadHandOver&) = delete;

  // Worker side: queues Call to the main thread's event loop and waits until it has run,
  // was dropped, or Cancel. Call runs only while Owner is alive and nothing was
  // cancelled, and Owner is held for its whole run. An EAbort from Call ends it quietly;
  // any other exception is raised again here. True when Call ran to its end.
  bool Run(const std::weak_ptr<const void>& Owner, std::function<void()> Call);

  // Main thread: releases a waiting Run at once, and every later Run returns at once
  // without queuing anything; a call already queued runs nothing.
  void Cancel();

private:
  struct TCall;
  static void RunOnMainThread(TCall& State, const std::weak_ptr<const void>& Owner, const std::function<void()>& Call);

  std::mutex FLock;
  bool FCancelled = false;
  std::shared_ptr<TCall> FCurrent;
};
