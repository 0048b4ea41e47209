#pragma once

#include <atomic>

#include "Common.Exceptions.h"

// A process-wide reference to one of the service's single components (database,
// scheduler, logger, settings, usage queue, ...). It is empty until the engine
// publishes the component and is cleared again before the component goes, so a
// user that finds it empty knows the component does not exist (yet or any more).
template <typename T> class TComponentReference {
public:
  TComponentReference() = default;
  TComponentReference(const TComponentReference&) = delete;
  TComponentReference& operator=(const TComponentReference&) = delete;

  // The component, or nullptr while there is none.
  T* Get() const { return FObject.load(std::memory_order_acquire); }
  explicit operator bool() const { return Get() != nullptr; }
  // The component, for users that run only while it exists (an assertion failure otherwise).
  T& operator*() const {
    T* object = Get();
    if (object == nullptr) RaiseAssertionFailure("Core.Reference", __LINE__);
    return *object;
  }

  void Publish(T& Object) { FObject.store(&Object, std::memory_order_release); }
  void Clear() { FObject.store(nullptr, std::memory_order_release); }

private:
  std::atomic<T*> FObject{nullptr};
};

// Publishes a component through its reference for the guard's lifetime: declared
// right after the component, it clears the reference before the component goes.
template <typename T> class [[nodiscard]] TPublishedComponent {
public:
  TPublishedComponent(TComponentReference<T>& Reference, T& Object) : FReference(Reference) {
    FReference.Publish(Object);
  }
  ~TPublishedComponent() { FReference.Clear(); }
  TPublishedComponent(const TPublishedComponent&) = delete;
  TPublishedComponent& operator=(const TPublishedComponent&) = delete;

private:
  TComponentReference<T>& FReference;
};
