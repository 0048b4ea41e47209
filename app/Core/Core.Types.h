#pragma once

#include <cstdint>
#include <mutex>

#include "Core.FastMap.h"

// An owning sorted-array map with one exclusive lock, the base of the process
// table. Lock and Unlock pair on one thread and do not nest; take it through
// TLockGuard (Common.Types.h) so that it is released on every way out.
template <typename K, typename T> class TFastLockableObjectDictionary : public TFastObjectDictionary<K, T> {
public:
  TFastLockableObjectDictionary() : TFastObjectDictionary<K, T>(0) {}

  void Lock() { FSRWLock.lock(); }
  // Takes the lock only when it is free; true when it did.
  bool TryLock() { return FSRWLock.try_lock(); }
  void Unlock() { FSRWLock.unlock(); }

private:
  std::mutex FSRWLock;
};
