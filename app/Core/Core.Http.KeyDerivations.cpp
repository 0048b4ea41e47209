#include "Core.Http.KeyDerivations.h"

#include <algorithm>

#include "Common.Types.h"

class TKeyDerivationQueue::TDerivationThread : public TInterruptibleThread {
public:
  explicit TDerivationThread(TKeyDerivationQueue& Queue) : FQueue(Queue) {}
  ~TDerivationThread() override { Stop(); }

protected:
  void Execute() override {
    while (std::optional<TDerivation> derivation = FQueue.Take()) {
      try {
        if (derivation->Wanted()) derivation->Run();
      } catch (...) {
        // A failed derivation costs its request (whose connection then closes), not the thread.
      }
    }
  }

private:
  TKeyDerivationQueue& FQueue;
};

TKeyDerivationQueue::TKeyDerivationQueue() = default;

TKeyDerivationQueue::~TKeyDerivationQueue() { Stop(); }

void TKeyDerivationQueue::Start() {
  {
    std::lock_guard guard(FLock);
    if (FRunning) return;
    FRunning = true;
  }
  for (size_t thread = 0; thread < Threads; ++thread) {
    FThreads.push_back(std::make_unique<TDerivationThread>(*this));
    FThreads.back()->Start();
  }
}

void TKeyDerivationQueue::Stop() {
  std::deque<TDerivation> dropped;
  {
    std::lock_guard guard(FLock);
    FRunning = false;
    dropped.swap(FWaiting);
  }
  FAdded.notify_all();
  // Those that run finish first; what the dropped ones hold ends outside the lock.
  FThreads.clear();
}

bool TKeyDerivationQueue::TryAdd(TDerivation Derivation) {
  std::optional<TDerivation> pushedOut;
  {
    std::lock_guard guard(FLock);
    if (!FRunning) return false;
    if (FWaiting.size() >= Capacity) {
      // The last one of the highest standing gives way to one of a lower standing.
      const auto last = std::max_element(FWaiting.rbegin(), FWaiting.rend(),
                                         [](const auto& A, const auto& B) { return A.Standing < B.Standing; });
      if (last->Standing <= Derivation.Standing) return false;
      pushedOut = std::move(*last);
      FWaiting.erase(std::next(last).base());
    }
    // Behind those of its standing or lower, before those of a higher one.
    const auto before = std::find_if(FWaiting.begin(), FWaiting.end(), [&](const TDerivation& Waiting) {
      return Waiting.Standing > Derivation.Standing;
    });
    FWaiting.insert(before, std::move(Derivation));
  }
  FAdded.notify_one();
  if (pushedOut && pushedOut->PushedOut) pushedOut->PushedOut();
  return true;
}

std::optional<TKeyDerivationQueue::TDerivation> TKeyDerivationQueue::Take() {
  std::unique_lock lock(FLock);
  FAdded.wait(lock, [this] { return !FRunning || !FWaiting.empty(); });
  if (!FRunning) return std::nullopt;
  TDerivation next = std::move(FWaiting.front());
  FWaiting.pop_front();
  return next;
}
