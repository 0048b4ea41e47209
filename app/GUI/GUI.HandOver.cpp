#include "GUI.HandOver.h"

#include "Common.Exceptions.h"

#include <QCoreApplication>
#include <QMetaObject>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

extern "C" void AnnotateIgnoreWritesBegin(const char* File, int Line);
extern "C" void AnnotateIgnoreWritesEnd(const char* File, int Line);
#endif

// What the worker and the queued call share: the call may outlive the hand-over (its
// owner gone), the hand-over may stop waiting for the call (cancelled). Both notify under
// the lock: the worker that then sees the change may drop the last reference at once, and
// the notification is done with the condition by the time the lock lets the worker see it.
struct TMainThreadHandOver::TCall {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Finished = false;
  bool Cancelled = false;
  bool Ran = false;
  std::exception_ptr Error;

  void Finish(bool HasRun, std::exception_ptr Failure) {
    std::lock_guard lock(Lock);
    if (Finished) return;
    Finished = true;
    Ran = HasRun;
    Error = std::move(Failure);
    Changed.notify_all();
  }
  void Cancel() {
    std::lock_guard lock(Lock);
    Cancelled = true;
    Changed.notify_all();
  }
  bool IsCancelled() {
    std::lock_guard lock(Lock);
    return Cancelled;
  }
};

namespace {

// Qt hands a queued call to the main thread under a lock of its own library, which
// ThreadSanitizer does not see. These tell it about that hand-over: what the worker wrote
// before queuing is seen by the call, and Qt's copy of the call, made while queuing and
// read by the main thread alone, is not checked.
class TQueuingToMainThread {
public:
#if defined(__SANITIZE_THREAD__)
  explicit TQueuingToMainThread(void* Call) {
    __tsan_release(Call);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~TQueuingToMainThread() { AnnotateIgnoreWritesEnd(__FILE__, __LINE__); }
  static void Received(void* Call) { __tsan_acquire(Call); }
#else
  explicit TQueuingToMainThread(void*) {}
  static void Received(void*) {}
#endif
  TQueuingToMainThread(const TQueuingToMainThread&) = delete;
  TQueuingToMainThread& operator=(const TQueuingToMainThread&) = delete;
};

// Finishes the call, as not run, when the queued event is dropped without running
// (the application goes before the device does).
template <typename TCallState> struct TDropGuard {
  explicit TDropGuard(std::shared_ptr<TCallState> State) : Call(std::move(State)) {}
  ~TDropGuard() { Call->Finish(false, nullptr); }
  TDropGuard(const TDropGuard&) = delete;
  TDropGuard& operator=(const TDropGuard&) = delete;

  std::shared_ptr<TCallState> Call;
};

} // namespace

void TMainThreadHandOver::RunOnMainThread(TCall& State, const std::weak_ptr<const void>& Owner,
                                          const std::function<void()>& Call) {
  if (State.IsCancelled()) return;
  const std::shared_ptr<const void> owner = Owner.lock();
  if (!owner) return;
  std::exception_ptr failure;
  try {
    Call();
  } catch (const EAbort&) {
  } catch (...) {
    failure = std::current_exception();
  }
  // Before the owner goes: if this was its last handle, its destructor waits for the
  // worker, which waits for this.
  State.Finish(true, failure);
}

bool TMainThreadHandOver::Run(const std::weak_ptr<const void>& Owner, std::function<void()> Call) {
  auto call = std::make_shared<TCall>();
  auto guard = std::make_shared<TDropGuard<TCall>>(call);
  bool queued = false;
  {
    // Queued under the lock that Cancel takes: once Cancel has returned, nothing of this
    // hand-over reaches the application object, which at the program's end may be in its
    // destruction while a released device's worker ends on a thread of its own.
    std::lock_guard lock(FLock);
    if (FCancelled) return false;
    FCurrent = call;
    QObject* const mainThread = QCoreApplication::instance();
    if (mainThread != nullptr) {
      const TQueuingToMainThread queuing(guard.get());
      queued = QMetaObject::invokeMethod(
          mainThread,
          [guard, Owner, Call = std::move(Call)] {
            TQueuingToMainThread::Received(guard.get());
            RunOnMainThread(*guard->Call, Owner, Call);
          },
          Qt::QueuedConnection);
    }
  }
  guard.reset();
  if (!queued) call->Finish(false, nullptr);

  std::unique_lock lock(call->Lock);
  call->Changed.wait(lock, [&] { return call->Finished || call->Cancelled; });
  const bool ran = call->Finished && call->Ran;
  const std::exception_ptr failure = call->Finished ? call->Error : nullptr;
  lock.unlock();
  {
    std::lock_guard current(FLock);
    FCurrent.reset();
  }
  if (failure) std::rethrow_exception(failure);
  return ran;
}

void TMainThreadHandOver::Cancel() {
  std::lock_guard lock(FLock);
  FCancelled = true;
  if (FCurrent) FCurrent->Cancel();
}
