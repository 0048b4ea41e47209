#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AutoResetEvent.h"
#include "Common.Exceptions.h"

// ---------------------------------------------------------------------------
// Threads

// The common ancestor of every thread class of the system. The body runs only
// after Start, that is after the most derived object is complete, and Stop (or
// the destructor, as a last resort) asks it to end and joins it.
class TInterruptibleThread {
public:
  TInterruptibleThread() = default;
  virtual ~TInterruptibleThread();
  TInterruptibleThread(const TInterruptibleThread&) = delete;
  TInterruptibleThread& operator=(const TInterruptibleThread&) = delete;

  // Starts the body on a new thread. Call once, when the object is complete.
  void Start();
  // Sets the terminated flag and runs the termination hook; does not wait.
  void Terminate();
  // Waits until the body has returned.
  void WaitFor();
  // Terminate, then WaitFor. Every owner (or the most derived destructor) calls it
  // before the members that the body uses go away.
  void Stop();

  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  bool Started() const { return FThread.joinable(); }
  // The exception that ended the body, if one did.
  std::exception_ptr FatalException() const { return FFatalException; }

protected:
  // The thread body.
  virtual void Execute() = 0;
  // Called by Terminate after the terminated flag is set.
  virtual void TerminationRequested() {}

private:
  void Run();

  std::atomic<bool> FTerminated{false};
  std::exception_ptr FFatalException;
  std::thread FThread;
};

// A thread with an auto-reset shutdown event that a termination request sets, so
// the body can leave its waits at once. The event is a descriptor and can be
// waited on together with sockets.
class TWaitableThread : public TInterruptibleThread {
public:
  // Owners call Stop first. One that forgot still gets a prompt end for a body that
  // waits on FShutdown: the request sets the event while it still exists.
  ~TWaitableThread() override;

  // Sets FShutdown, nothing else.
  void SignalShutdown() { FShutdown.Set(); }

protected:
  void TerminationRequested() override { SignalShutdown(); }

  TAutoResetEvent FShutdown;
};

// ---------------------------------------------------------------------------
// Lockable containers

// A re-entrant lock with a nesting count. Users bracket every access to the
// container with Lock and Unlock (best through TLockGuard); the container's own
// operations do not lock. Destroying a locked container is a programming error that
// ends the process with the family's assertion failure (a destructor cannot raise).
template <int AssertionLine> class TLockableBase {
public:
  TLockableBase() = default;
  TLockableBase(const TLockableBase&) = delete;
  TLockableBase& operator=(const TLockableBase&) = delete;

  void Lock() {
    FCriticalSection.lock();
    ++FLockCount;
  }
  void Unlock() {
    --FLockCount;
    FCriticalSection.unlock();
  }
  // Current lock depth; meaningful only to the thread that holds the lock.
  int LockCount() const { return FLockCount; }

protected:
  ~TLockableBase() {
    if (FLockCount != 0) AbortOnAssertionFailure("Common.Types", AssertionLine);
  }

private:
  int32_t FLockCount = 0;
  std::recursive_mutex FCriticalSection;
};

// Holds a container's lock for its own lifetime: Lock now, Unlock on every way out.
template <typename TLockable> class [[nodiscard]] TLockGuard {
public:
  explicit TLockGuard(TLockable& Lockable) : FLockable(Lockable) { FLockable.Lock(); }
  ~TLockGuard() { FLockable.Unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

  // Whether this guard holds Lockable's lock (and not another container's): for the
  // accessors that ask for the held guard.
  bool Holds(const TLockable& Lockable) const { return &FLockable == &Lockable; }

private:
  TLockable& FLockable;
};

// A first-in first-out queue that owns its objects.
template <typename T> class TLockableObjectQueue : public TLockableBase<271> {
public:
  TLockableObjectQueue() = default;

  void Enqueue(std::unique_ptr<T> Item) { FItems.push_back(std::move(Item)); }
  // Puts an object back at the head, for a user that took it out and could not finish.
  void EnqueueFront(std::unique_ptr<T> Item) { FItems.push_front(std::move(Item)); }
  // Takes the oldest object out; ownership passes to the caller. Empty queue: nullptr.
  std::unique_ptr<T> Extract() {
    if (FItems.empty()) return nullptr;
    auto item = std::move(FItems.front());
    FItems.pop_front();
    return item;
  }
  T* Peek() const { return FItems.empty() ? nullptr : FItems.front().get(); }
  size_t Count() const { return FItems.size(); }
  bool IsEmpty() const { return FItems.empty(); }
  void Clear() { FItems.clear(); }

private:
  std::deque<std::unique_ptr<T>> FItems;
};

// A list that owns its objects.
template <typename T> class TLockableObjectList : public TLockableBase<244> {
public:
  TLockableObjectList() = default;

  T& Add(std::unique_ptr<T> Item) {
    FItems.push_back(std::move(Item));
    return *FItems.back();
  }
  T& operator[](size_t Index) const { return *FItems.at(Index); }
  size_t Count() const { return FItems.size(); }
  bool IsEmpty() const { return FItems.empty(); }
  // Removes and frees the object at Index.
  void Delete(size_t Index) { FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(CheckedIndex(Index))); }
  // Removes the object at Index without freeing it; ownership passes to the caller.
  std::unique_ptr<T> Extract(size_t Index) {
    auto item = std::move(FItems.at(Index));
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(Index));
    return item;
  }
  // Removes and frees the given object; returns false when it is not in the list.
  bool Remove(const T* Item) {
    for (auto it = FItems.begin(); it != FItems.end(); ++it)
      if (it->get() == Item) {
        FItems.erase(it);
        return true;
      }
    return false;
  }
  void Clear() { FItems.clear(); }

  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

private:
  size_t CheckedIndex(size_t Index) const {
    if (Index >= FItems.size()) throw std::out_of_range("List index out of bounds");
    return Index;
  }

  std::vector<std::unique_ptr<T>> FItems;
};

// A hash dictionary of plain values.
template <typename K, typename V, typename Hash = std::hash<K>> class TLockableDictionary : public TLockableBase<298> {
public:
  TLockableDictionary() = default;

  // Adds a new entry; an existing key raises "Duplicates not allowed".
  void Add(const K& Key, V Value) {
    if (!FItems.emplace(Key, std::move(Value)).second) throw Exception("Duplicates not allowed");
  }
  void AddOrSetValue(const K& Key, V Value) { FItems.insert_or_assign(Key, std::move(Value)); }
  // The value of Key, or nullptr when there is none.
  const V* Find(const K& Key) const {
    auto it = FItems.find(Key);
    return it == FItems.end() ? nullptr : &it->second;
  }
  bool ContainsKey(const K& Key) const { return FItems.contains(Key); }
  bool Remove(const K& Key) { return FItems.erase(Key) != 0; }
  size_t Count() const { return FItems.size(); }
  void Clear() { FItems.clear(); }

  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

private:
  std::unordered_map<K, V, Hash> FItems;
};

// ---------------------------------------------------------------------------
// Version string and natural order

// The four numbers of a program file's version.
struct TFileVersion {
  uint16_t Major = 0;
  uint16_t Minor = 0;
  uint16_t Release = 0;
  uint16_t Build = 0;
};

// The version compiled into the running program.
TFileVersion ProgramFileVersion();

// "Major.Minor.Release", followed by " build N" when the build number N is not 0.
std::string FormatVersionString(const TFileVersion& Version);

// The running program's version string, as the console compares it with a service's.
std::string GetVersionString();

// Orders UTF-8 texts as people read them: runs of digits compare by their value, letters
// of every script without regard to case. Negative, 0 or positive.
int CompareNatural(std::string_view Left, std::string_view Right);
