#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The key derivations of login checks, run on a few threads of their own behind a bounded
// queue. A thread that serves requests hands a derivation over and goes on at once: it
// never waits for a derivation, nor for room for one. The queue is shared by standing:
// a derivation of a lower standing (an address that has failed or been turned away less)
// runs first, and takes the place of the last of the highest standing when the queue is
// full; otherwise a full queue refuses it. A derivation whose requester has gone by the
// time its turn comes is dropped unrun.
class TKeyDerivationQueue {
public:
  // Derivations that run at once: each keeps a core busy for a good part of a second.
  static constexpr size_t Threads = 2;
  // Derivations that wait for a thread: the last of them waits for four derivations'
  // time, still less than a client's patience.
  static constexpr size_t Capacity = 8;

  struct TDerivation {
    // Whether the derivation is still wanted; asked on the derivation's thread just before
    // it would run.
    std::function<bool()> Wanted;
    std::function<void()> Run;
    // Lower goes first.
    unsigned Standing = 0;
    // Called when a derivation of a lower standing took its place in the queue (on the
    // thread that added that one, outside the queue's lock); the derivation is then
    // dropped unrun. May be empty.
    std::function<void()> PushedOut;
  };

  TKeyDerivationQueue();
  ~TKeyDerivationQueue();
  TKeyDerivationQueue(const TKeyDerivationQueue&) = delete;
  TKeyDerivationQueue& operator=(const TKeyDerivationQueue&) = delete;

  // Starts the threads.
  void Start();
  // Drops the derivations that wait, lets those that run finish, and ends the threads.
  // Safe to call twice.
  void Stop();

  // Queues Derivation; false (and Derivation is dropped) when the queue is stopped, or full
  // of derivations of its standing or lower. A dropped derivation is destroyed unrun: what
  // it holds ends with it.
  bool TryAdd(TDerivation Derivation);

private:
  class TDerivationThread;

  // What a thread runs next; nothing once the queue stops.
  std::optional<TDerivation> Take();

  std::mutex FLock;
  std::condition_variable FAdded;
  std::deque<TDerivation> FWaiting;
  bool FRunning = false;
  std::vector<std::unique_ptr<TDerivationThread>> FThreads;
};
