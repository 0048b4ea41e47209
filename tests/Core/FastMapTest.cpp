/*
 * Tests the sorted dictionaries. Keys are held in ascending unsigned order in a keys array beside
 * a parallel values array, and both can be longer than Count because they span the capacity. The
 * plain map is checked for growth, for errors on duplicate keys and bad indices, for its capacity
 * rules and absent keys, and against std::map under random work. The owning map frees its objects
 * on delete, remove, replace, clear and destruction, and it announces each change through an
 * overridable Notify, which TRecordingMap records. The lockable map is filled by four threads
 * under TLockGuard.
 */
#include "Core.FastMap.h"

#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common.Types.h"
#include "Core.Types.h"

namespace {

// Keys() spans the whole capacity, so only its first Count entries are real keys.
template <typename K, typename V> std::vector<K> KeysOf(const TFastDictionary<K, V>& Map) {
  return std::vector<K>(Map.Keys().begin(), Map.Keys().begin() + Map.Count());
}

// An object that writes its name into a shared log when it is freed.
struct TTracked {
  TTracked(std::string Name, std::vector<std::string>& Log) : FName(std::move(Name)), FLog(Log) {}
  ~TTracked() { FLog.push_back(FName); }
  std::string FName;
  // Held by reference, so the log must outlive every tracked object; each test declares its log
  // before its map.
  std::vector<std::string>& FLog;
};

// An owning map that records what it announces, and whether the object still
// lived at that moment.
class TRecordingMap : public TFastObjectDictionary<uint64_t, TTracked> {
public:
  std::vector<std::string> Announced;

protected:
  // Records before calling the base Notify, so a removal is written while the object still lives;
  // a null value, left by a predicate that took the object, shows as (gone).
  void Notify(std::unique_ptr<TTracked>& Value, TCollectionNotification Action) override {
    Announced.push_back((Action == cnAdded ? "+" : "-") + (Value ? Value->FName : std::string("(gone)")));
    TFastObjectDictionary::Notify(Value, Action);
  }
};

} // namespace

TEST(FastMapTest, KeysSortAsUnsignedNumbersOfTheirWidth) {
  TFastDictionary<uint64_t, uint32_t> wide;
  for (uint64_t key : {0x8000000000000000ull, 5ull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull, 0ull})
    wide.Add(key, 1);
  EXPECT_EQ(KeysOf(wide),
            (std::vector<uint64_t>{0, 5, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}));
  // 0x8000000000000000 sits at index 3, after 0x7FFFFFFFFFFFFFFF, which it would precede if keys
  // compared as signed.
  EXPECT_EQ(wide.IndexOf(0x8000000000000000ull), 3);

  TFastDictionary<uint32_t, uint32_t> narrow;
  for (uint32_t key : {0x80000000u, 4u, 0xFFFFFFFFu, 0u})
    narrow.Add(key, key);
  EXPECT_EQ(KeysOf(narrow), (std::vector<uint32_t>{0, 4, 0x80000000u, 0xFFFFFFFFu}));
}

TEST(FastMapTest, TenDescendingAddsGiveAscendingKeysAndCapacityTwelve) {
  TFastDictionary<uint64_t, uint32_t> map;
  std::vector<int32_t> capacities;
  for (int key = 9; key >= 0; --key) {
    map.Add(static_cast<uint64_t>(key), static_cast<uint32_t>(100 + key));
    capacities.push_back(map.Capacity());
  }
  EXPECT_EQ(KeysOf(map), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(map.Count(), 10);
  // Capacity changes only when an add finds the arrays full: the fifth add takes it from 4 to 8
  // and the ninth from 8 to 12.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 4, 4, 4, 8, 8, 8, 8, 12, 12}));
  for (int key = 0; key < 10; ++key)
    EXPECT_EQ(map.GetItem(static_cast<uint64_t>(key)), 100u + key);
}

TEST(FastMapTest, CapacityGrowsByFourThenSixteenThenAQuarter) {
  TFastDictionary<uint32_t, uint32_t> map;
  std::vector<int32_t> steps;
  for (uint32_t key = 0; key < 147; ++key) {
    map.Add(key, key);
    if (steps.empty() || steps.back() != map.Capacity()) steps.push_back(map.Capacity());
  }
  // The steps grow by 4 up to 12, by 16 up to 76, then by a quarter rounded down: 76 + 19 = 95, 95
  // + 23 = 118, 118 + 29 = 147. The 147 keys fill that last capacity exactly, so the arrays' sizes
  // equal Count.
  EXPECT_EQ(steps, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
  EXPECT_EQ(map.Keys().size(), 147u);
  EXPECT_EQ(map.Values().size(), 147u);
}

TEST(FastMapTest, AddOfAPresentKeyFailsAndChangesNothing) {
  TFastDictionary<uint64_t, uint32_t> map;
  map.Add(7, 70);
  map.Add(3, 30);
  try {
    map.Add(7, 71);
    FAIL() << "duplicate accepted";
  } catch (const EListError& error) {
    EXPECT_STREQ(error.what(), "Duplicates not allowed");
  }
  EXPECT_EQ(map.Count(), 2);
  EXPECT_EQ(KeysOf(map), (std::vector<uint64_t>{3, 7}));
  EXPECT_EQ(map.GetItem(7), 70u);
}

TEST(FastMapTest, DeleteOutsideTheEntriesFailsAndChangesNothing) {
  TFastDictionary<uint64_t, uint32_t> map;
  for (uint64_t key : {1, 2, 3})
    map.Add(key, static_cast<uint32_t>(key));
  // Index 3 equals Count and so lies past the last entry; -1 and 1000 check both ends.
  for (int32_t index : {3, -1, 1000}) {
    try {
      map.Delete(index);
      FAIL() << "index " << index << " accepted";
    } catch (const EArgumentOutOfRangeException& error) {
      EXPECT_STREQ(error.what(), "Argument out of range");
    }
  }
  // Removing an absent key is silent, unlike Delete with a bad index.
  map.Remove(42);
  EXPECT_EQ(KeysOf(map), (std::vector<uint64_t>{1, 2, 3}));
  // Delete takes an index, not a key: index 1 holds key 2.
  map.Delete(1);
  EXPECT_EQ(KeysOf(map), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(map.GetItem(3), 3u);
}

TEST(FastMapTest, SetCapacityIgnoresValuesAtOrBelowTheLimits) {
  TFastDictionary<uint64_t, uint32_t> map;
  for (uint64_t key = 0; key < 5; ++key)
    map.Add(key, 1);
  ASSERT_EQ(map.Capacity(), 8);
  map.SetCapacity(4); // below Count
  EXPECT_EQ(map.Capacity(), 8);
  map.SetCapacity(8); // equal
  EXPECT_EQ(map.Capacity(), 8);
  map.SetCapacity(5); // = Count: allowed, the arrays shrink to fit
  EXPECT_EQ(map.Capacity(), 5);
  map.SetCapacity(20);
  EXPECT_EQ(map.Capacity(), 20);
  // Growing zero-fills the new value slots, as the last of the twenty reads 0.
  EXPECT_EQ(map.Values()[19], 0u);
  EXPECT_EQ(KeysOf(map), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

TEST(FastMapTest, AbsentKeysAreNoErrors) {
  TFastDictionary<uint64_t, uint32_t> map;
  map.Add(1, 10);
  uint32_t value = 12345;
  EXPECT_FALSE(map.TryGetValue(2, value));
  // A miss leaves the out-value as it was, so a caller can preset a default.
  EXPECT_EQ(value, 12345u);
  EXPECT_TRUE(map.TryGetValue(1, value));
  EXPECT_EQ(value, 10u);
  // GetItem of an absent key gives the value type's default instead of throwing; the object map
  // gives null.
  EXPECT_EQ(map.GetItem(2), 0u);
  EXPECT_EQ(map.IndexOf(2), -1);

  TFastObjectDictionary<uint32_t, int> objects;
  int sentinel = 0;
  int* object = &sentinel;
  EXPECT_FALSE(objects.TryGetValue(5, object));
  EXPECT_EQ(object, &sentinel);
  EXPECT_EQ(objects.GetItem(5), nullptr);
}

TEST(FastMapTest, ClearKeepsTheCapacity) {
  TFastDictionary<uint64_t, uint32_t> map;
  for (uint64_t key = 0; key < 30; ++key)
    map.Add(key, 1);
  const int32_t capacity = map.Capacity();
  map.Clear();
  EXPECT_EQ(map.Count(), 0);
  // Clear resets Count but keeps the arrays, so refilling up to the old size needs no growth.
  EXPECT_EQ(map.Capacity(), capacity);
  EXPECT_EQ(map.IndexOf(3), -1);
}

TEST(FastMapTest, SetItemReplacesOrInserts) {
  TFastDictionary<uint64_t, uint32_t> map;
  map.SetItem(9, 1);
  map.SetItem(2, 2);
  map.SetItem(9, 3);
  EXPECT_EQ(KeysOf(map), (std::vector<uint64_t>{2, 9}));
  EXPECT_EQ(map.GetItem(9), 3u);
}

// Random work against std::map: every lookup, insertion and deletion agrees.
TEST(FastMapTest, AgreesWithAnOrderedMapUnderRandomWork) {
  // A fixed seed makes any failure repeat with the same sequence of steps.
  std::mt19937_64 random(20261214);
  TFastDictionary<uint32_t, uint64_t> map;
  std::map<uint32_t, uint64_t> model;
  for (int step = 0; step < 20000; ++step) {
    // Only 600 keys exist, so adds and removes of present keys happen often. The largest key, 599
    // × 7158278 = 4287808522, still fits in 32 bits and lies above 2^31, which tests unsigned
    // order.
    const uint32_t key = static_cast<uint32_t>(random() % 600) * 7158278u; // spreads over the unsigned range
    const uint64_t value = random();
    switch (random() % 4) {
    case 0:
      if (model.contains(key)) {
        // A duplicate must throw while the model is left alone, so later lookups also check that
        // the map kept its old value.
        EXPECT_THROW(map.Add(key, value), EListError);
      } else {
        map.Add(key, value);
        model[key] = value;
      }
      break;
    case 1:
      map.SetItem(key, value);
      model[key] = value;
      break;
    case 2:
      map.Remove(key);
      model.erase(key);
      break;
    default: {
      uint64_t found = 0;
      ASSERT_EQ(map.TryGetValue(key, found), model.contains(key));
      if (model.contains(key)) {
        ASSERT_EQ(found, model[key]);
      }
    }
    }
  }
  // After the random work the map must hold the model's pairs in the same ascending order, index
  // by index.
  ASSERT_EQ(map.Count(), static_cast<int32_t>(model.size()));
  int32_t index = 0;
  for (const auto& [key, value] : model) {
    ASSERT_EQ(map.Keys()[index], key);
    ASSERT_EQ(map.Values()[index], value);
    ++index;
  }
}

TEST(FastObjectMapTest, FreesObjectsOnDeleteRemoveClearAndDestruction) {
  std::vector<std::string> freed;
  {
    TFastObjectDictionary<uint64_t, TTracked> map;
    EXPECT_TRUE(map.OwnsObjects());
    for (uint64_t key = 1; key <= 6; ++key)
      map.Add(key, std::make_unique<TTracked>("k" + std::to_string(key), freed));
    // Delete(0) frees the entry at index 0, key 1; Remove(4) frees by key.
    map.Delete(0);
    map.Remove(4);
    EXPECT_EQ(freed, (std::vector<std::string>{"k1", "k4"}));
    EXPECT_EQ(map.GetItem(5)->FName, "k5");
    map.Clear();
    // Clear frees from the last index down: k6, k5, k3, k2. Destruction does the same for k11 and
    // k10.
    EXPECT_EQ(freed, (std::vector<std::string>{"k1", "k4", "k6", "k5", "k3", "k2"}));
    map.Add(10, std::make_unique<TTracked>("k10", freed));
    map.Add(11, std::make_unique<TTracked>("k11", freed));
  }
  EXPECT_EQ(freed, (std::vector<std::string>{"k1", "k4", "k6", "k5", "k3", "k2", "k11", "k10"}));
}

TEST(FastObjectMapTest, DeleteWhereRemovesInOnePassAndMayTakeTheObjectsAway) {
  std::vector<std::string> freed;
  TRecordingMap map;
  for (uint64_t key = 1; key <= 6; ++key)
    map.Add(key, std::make_unique<TTracked>("k" + std::to_string(key), freed));
  map.Announced.clear();
  std::vector<std::unique_ptr<TTracked>> taken;
  const int32_t deleted = map.DeleteWhere([&](uint64_t Key, std::unique_ptr<TTracked>& Value) {
    // Moving the object out leaves a null in the entry, so the map frees nothing for key 2 and its
    // announcement shows (gone).
    if (Key == 2) taken.push_back(std::move(Value)); // kept by the caller
    return Key % 2 == 0;
  });
  // Three keys matched, 2, 4 and 6, in ascending order, but the map freed only k4 and k6.
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(KeysOf(map), (std::vector<uint64_t>{1, 3, 5}));
  EXPECT_EQ(map.GetItem(5)->FName, "k5");
  EXPECT_EQ(map.Announced, (std::vector<std::string>{"-(gone)", "-k4", "-k6"}));
  EXPECT_EQ(freed, (std::vector<std::string>{"k4", "k6"}));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->FName, "k2");
  EXPECT_EQ(map.DeleteWhere([](uint64_t, std::unique_ptr<TTracked>&) { return false; }), 0);
  EXPECT_EQ(map.Count(), 3);
}

TEST(FastObjectMapTest, DeleteAnnouncesTheValueWhileItIsStillInPlace) {
  std::vector<std::string> freed;
  TRecordingMap map;
  map.Add(1, std::make_unique<TTracked>("a", freed));
  map.Add(2, std::make_unique<TTracked>("b", freed));
  map.Delete(0);
  // -a is recorded before the freeing, and Item(0) is b afterwards because the entries shift down.
  EXPECT_EQ(map.Announced, (std::vector<std::string>{"+a", "+b", "-a"}));
  EXPECT_EQ(freed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(map.Item(0).FName, "b");
}

TEST(FastObjectMapTest, SetItemFreesTheReplacedObjectButNotTheSameOne) {
  std::vector<std::string> freed;
  TRecordingMap map;
  map.SetItem(1, std::make_unique<TTracked>("old", freed));
  map.SetItem(1, std::make_unique<TTracked>("new", freed));
  EXPECT_EQ(freed, (std::vector<std::string>{"old"}));
  // The replaced object is announced as removed and freed before the new one is announced as
  // added.
  EXPECT_EQ(map.Announced, (std::vector<std::string>{"+old", "-old", "+new"}));

  // Handing back the object the map already holds must not free it.
  TTracked* held = map.GetItem(1);
  map.SetItem(1, std::unique_ptr<TTracked>(held));
  EXPECT_EQ(freed, (std::vector<std::string>{"old"}));
  ASSERT_EQ(map.GetItem(1), held);
  EXPECT_EQ(held->FName, "new");
}

TEST(FastObjectMapTest, FailedAddLeavesTheHeldObjectAlone) {
  std::vector<std::string> freed;
  TFastObjectDictionary<uint32_t, TTracked> map;
  map.Add(3, std::make_unique<TTracked>("first", freed));
  EXPECT_THROW(map.Add(3, std::make_unique<TTracked>("second", freed)), EListError);
  // The object given to the failing Add is freed, while the one already held stays.
  EXPECT_EQ(freed, (std::vector<std::string>{"second"}));
  EXPECT_EQ(map.GetItem(3)->FName, "first");
}

TEST(FastLockableMapTest, LockGuardsConcurrentWriters) {
  TFastLockableObjectDictionary<uint32_t, int> map;
  std::vector<std::thread> writers;
  for (uint32_t writer = 0; writer < 4; ++writer)
    writers.emplace_back([&map, writer] {
      for (uint32_t i = 0; i < 2000; ++i) {
        // Add and Remove run under one guard, so no other writer sees the map between them.
        TLockGuard guard(map);
        map.Add(writer * 100000 + i, std::make_unique<int>(static_cast<int>(i)));
        if (i % 2 == 1) map.Remove(writer * 100000 + i - 1);
      }
    });
  for (auto& writer : writers)
    writer.join();
  TLockGuard guard(map);
  EXPECT_EQ(map.Count(), 4000);
  // The sorted order holds after concurrent inserts only if each Add ran whole under the lock.
  for (int32_t i = 1; i < map.Count(); ++i)
    EXPECT_LT(map.Keys()[i - 1], map.Keys()[i]);
}
