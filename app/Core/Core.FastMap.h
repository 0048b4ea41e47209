#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Common.Exceptions.h"

// Sorted-array maps: the keys in one ascending array, the values in a parallel
// one, found by binary search. Lookups touch contiguous memory and no entry is
// allocated on its own, which suits the lookups per packet under the table lock.

inline constexpr std::string_view DuplicatesNotAllowedText = "Duplicates not allowed";
inline constexpr std::string_view ArgumentOutOfRangeText = "Argument out of range";

// A list operation that would break the list's rules (a duplicate key).
class EListError : public Exception {
public:
  using Exception::Exception;
};

// An index outside the entries.
class EArgumentOutOfRangeException : public Exception {
public:
  using Exception::Exception;
};

// What happened to a value, as announced to Notify.
enum TCollectionNotification : uint8_t { cnAdded, cnRemoved };

// The plain map. K is an unsigned integer (keys sort as unsigned numbers of their
// own width). No lock of its own: its users hold the process table's lock.
template <typename K, typename V> class TFastDictionary {
  static_assert(std::is_integral_v<K> && std::is_unsigned_v<K>, "keys are unsigned integers");

public:
  using TKeyList = std::vector<K>;
  using TValueList = std::vector<V>;

  explicit TFastDictionary(int32_t InitialCapacity = 0) {
    if (InitialCapacity > 0) SetCapacity(InitialCapacity);
  }
  virtual ~TFastDictionary() = default;
  TFastDictionary(const TFastDictionary&) = delete;
  TFastDictionary& operator=(const TFastDictionary&) = delete;

  // The entry's index, or -1.
  int32_t IndexOf(K Key) const {
    const int32_t i = FindInsertIndex(Key);
    return i < FCount && FKeys[i] == Key ? i : -1;
  }

  bool ContainsKey(K Key) const { return IndexOf(Key) >= 0; }

  // True and Value set when Key is present; otherwise false and Value untouched.
  bool TryGetValue(K Key, V& Value) const {
    const int32_t i = IndexOf(Key);
    if (i < 0) return false;
    Value = FValues[i];
    return true;
  }

  // The value of Key, or the empty value when it is absent.
  V GetItem(K Key) const {
    const int32_t i = IndexOf(Key);
    return i < 0 ? V{} : FValues[i];
  }

  // Inserts a new key; a present key raises EListError and changes nothing.
  void Add(K Key, V Value) {
    const int32_t i = FindInsertIndex(Key);
    if (i < FCount && FKeys[i] == Key) throw EListError(std::string(DuplicatesNotAllowedText));
    InsertAt(i, Key, std::move(Value));
  }

  // Replaces the value of a present key, or inserts a new key.
  void SetItem(K Key, V Value) {
    const int32_t i = FindInsertIndex(Key);
    if (i < FCount && FKeys[i] == Key) {
      Notify(FValues[i], cnRemoved);
      FValues[i] = std::move(Value);
      Notify(FValues[i], cnAdded);
    } else {
      InsertAt(i, Key, std::move(Value));
    }
  }

  // Deletes the key's entry; an absent key is not an error.
  void Remove(K Key) {
    const int32_t i = IndexOf(Key);
    if (i >= 0) Delete(i);
  }

  // Deletes the entry at Index; an index outside the entries raises and changes nothing.
  void Delete(int32_t Index) {
    if (Index < 0 || Index >= FCount) throw EArgumentOutOfRangeException(std::string(ArgumentOutOfRangeText));
    // Announced while the entry is still in place: an owning map frees it here.
    Notify(FValues[Index], cnRemoved);
    --FCount;
    std::move(FKeys.begin() + Index + 1, FKeys.begin() + FCount + 1, FKeys.begin() + Index);
    std::move(FValues.begin() + Index + 1, FValues.begin() + FCount + 1, FValues.begin() + Index);
  }

  // Deletes, in one pass, every entry for which Condition (key, value) holds; the
  // others keep their order. Condition may take the value away before answering true.
  // Returns how many entries went.
  template <typename TCondition> int32_t DeleteWhere(TCondition Condition) {
    int32_t kept = 0;
    for (int32_t i = 0; i < FCount; ++i) {
      if (Condition(FKeys[i], FValues[i])) {
        Notify(FValues[i], cnRemoved);
        continue;
      }
      if (kept != i) {
        FKeys[kept] = FKeys[i];
        FValues[kept] = std::move(FValues[i]);
      }
      ++kept;
    }
    const int32_t deleted = FCount - kept;
    FCount = kept;
    return deleted;
  }

  // Deletes every entry, the last first. The capacity stays.
  void Clear() {
    for (int32_t i = FCount - 1; i >= 0; --i)
      Notify(FValues[i], cnRemoved);
    FCount = 0;
  }

  int32_t Count() const { return FCount; }
  int32_t Capacity() const { return FCapacity; }
  // Ignored when Value equals the capacity or is below Count; new slots are empty.
  void SetCapacity(int32_t Value) {
    if (Value == FCapacity || Value < FCount) return;
    FKeys.resize(static_cast<size_t>(Value));
    FValues.resize(static_cast<size_t>(Value));
    FCapacity = Value;
  }

  // The arrays themselves; only entries 0 .. Count - 1 are meaningful.
  const TKeyList& Keys() const { return FKeys; }
  const TValueList& Values() const { return FValues; }

protected:
  // Called after a value is added and before it is removed or replaced.
  virtual void Notify(V& /*Value*/, TCollectionNotification /*Action*/) {}

private:
  // The first index whose key is >= Key, or Count when there is none. The halving
  // step is a conditional move rather than a branch: a lookup per packet cannot
  // afford a mispredicted branch at every step.
  int32_t FindInsertIndex(K Key) const {
    if (FCount == 0) return 0;
    const K* base = FKeys.data();
    int32_t length = FCount; // the answer lies in base[0 .. length]
    while (length > 1) {
      const int32_t half = length / 2;
      base = base[half] < Key ? base + half : base;
      length -= half;
    }
    return static_cast<int32_t>(base - FKeys.data()) + (*base < Key ? 1 : 0);
  }

  void Grow() {
    const int32_t delta = FCapacity > 64 ? FCapacity / 4 : (FCapacity > 8 ? 16 : 4);
    SetCapacity(FCapacity + delta);
  }

  void InsertAt(int32_t Index, K Key, V Value) {
    if (FCount >= FCapacity) Grow();
    std::move_backward(FKeys.begin() + Index, FKeys.begin() + FCount, FKeys.begin() + FCount + 1);
    std::move_backward(FValues.begin() + Index, FValues.begin() + FCount, FValues.begin() + FCount + 1);
    FKeys[Index] = Key;
    FValues[Index] = std::move(Value);
    ++FCount;
    Notify(FValues[Index], cnAdded);
  }

  int32_t FCapacity = 0;
  TKeyList FKeys;
  TValueList FValues;
  int32_t FCount = 0;
};

// The owning map: it holds its objects and frees each one when it is deleted,
// removed, cleared or replaced, and when the map goes. Lookups hand out the
// object itself; the map keeps it.
template <typename K, typename T> class TFastObjectDictionary : public TFastDictionary<K, std::unique_ptr<T>> {
  using TBase = TFastDictionary<K, std::unique_ptr<T>>;

public:
  explicit TFastObjectDictionary(int32_t InitialCapacity = 0) : TBase(InitialCapacity) {}
  // Frees the objects here, last first, as Clear does (the base's destructor
  // could no longer reach this class's Notify).
  ~TFastObjectDictionary() override { this->Clear(); }

  bool OwnsObjects() const { return true; }

  // True and Value set to the object when Key is present; otherwise false and Value untouched.
  bool TryGetValue(K Key, T*& Value) const {
    const int32_t i = this->IndexOf(Key);
    if (i < 0) return false;
    Value = this->Values()[i].get();
    return true;
  }

  // The object of Key, or nullptr.
  T* GetItem(K Key) const {
    const int32_t i = this->IndexOf(Key);
    return i < 0 ? nullptr : this->Values()[i].get();
  }

  // The object at Index (0 .. Count - 1), in key order.
  T& Item(int32_t Index) const { return *this->Values()[Index]; }

  // Replaces the object of a present key (freeing the old one) or inserts a new key.
  // Handing in the very object that the key already holds changes nothing.
  void SetItem(K Key, std::unique_ptr<T> Value) {
    const int32_t i = this->IndexOf(Key);
    if (i >= 0 && this->Values()[i].get() == Value.get()) {
      (void)Value.release(); // the map owns it already
      return;
    }
    TBase::SetItem(Key, std::move(Value));
  }

protected:
  void Notify(std::unique_ptr<T>& Value, TCollectionNotification Action) override {
    TBase::Notify(Value, Action);
    if (Action == cnRemoved) Value.reset();
  }
};
