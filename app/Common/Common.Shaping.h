#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The vocabulary of control that the service and the console share, and the
// per-second byte histories of processes and connections.

// The control applied to a program or to the whole computer. The ordinals travel
// on the wire and are kept in the database.
enum TCtrlType : std::uint8_t {
  ctRegular = 0, // no control
  ctLimited = 1, // receive and send limits in kilobytes per second
  ctDelayed = 2, // receive and send delays in milliseconds
  ctBlocked = 3, // all traffic dropped
};

// A program's priority. The ordinals are not the order of precedence: the service
// serves high, then normal, then low.
enum TPriority : std::uint8_t {
  prNormal = 0,
  prHigh = 1,
  prLow = 2,
};

// Per-second byte counts, element 0 the newest second.
using TFlowData = std::vector<std::uint64_t>;

// A fixed-length history of per-second byte counts, newest sample first, in one of
// two sizes: two minutes (small) or two hours (large). It travels as Base64 text of
// its samples, 8 bytes little-endian each, newest first.
//
// The samples are kept in a ring whose start moves back one place per rotation, so
// that the once-a-second MoveThenSet of every history of every process and
// connection costs the same for both sizes and never moves the samples.
class TFlowInfo {
public:
  static constexpr int SmallSize = 120;  // two minutes
  static constexpr int LargeSize = 7200; // two hours

  static TFlowInfo CreateSmall() { return TFlowInfo(SmallSize); }
  static TFlowInfo CreateLarge() { return TFlowInfo(LargeSize); }

  // The number of samples.
  int GetSize() const { return static_cast<int>(FData.size()); }

  // A copy of the samples, newest first.
  TFlowData GetData() const;
  // The samples become a copy of Value (newest first); its length is the new size.
  void SetData(std::span<const std::uint64_t> Value);

  // The Base64 text of the samples in lines of 76 characters joined by CR LF.
  std::string GetAsString() const;
  // Loads a text made by GetAsString. Characters outside the Base64 alphabet are
  // skipped; a text that does not decode to exactly GetSize() samples leaves every
  // sample 0. Never fails.
  void SetAsString(std::string_view Text);

  // Every sample moves one place towards the end (the oldest is dropped), then
  // sample 0 := Value. Constant time, no allocation.
  void MoveThenSet(std::uint64_t Value);
  // Sample i += Other's sample i (wrapping) for every i both histories have.
  void SumUp(const TFlowInfo& Other);
  // Sample i -= Other's sample i (wrapping) for every i both histories have: undoes a
  // SumUp of Other.
  void TakeAway(const TFlowInfo& Other);

  // The sum of all samples, wrapping. Kept as the samples change: constant time.
  std::uint64_t GetSum() const { return FSum; }
  // Sample Index; an Index outside 0 to GetSize() - 1 is an assertion failure.
  std::uint64_t GetItem(int Index) const;
  // Sample Index := Value; an Index outside the range is an assertion failure.
  void SetItem(int Index, std::uint64_t Value);
  // GetSum() divided by the size (0 for a history without samples).
  std::uint64_t GetMean() const;
  // The mean of the five newest seconds: the current rate every display shows.
  std::uint64_t GetRate() const;
  // The largest sample; 0 for an all-zero history.
  std::uint64_t GetMax() const;
  // Every sample := 0.
  void Clear();

protected:
  explicit TFlowInfo(int Size);

private:
  // Where sample Index (0 the newest) lies in FData.
  std::size_t Position(std::size_t Index) const {
    const std::size_t Place = FStart + Index;
    return Place >= FData.size() ? Place - FData.size() : Place;
  }

  // Adds (Sign 1) or subtracts (Sign -1) Other's samples sample by sample.
  void Combine(const TFlowInfo& Other, int Sign);
  // FSum anew from the samples.
  void Resum();

  TFlowData FData;        // the ring of samples
  std::size_t FStart = 0; // the place of sample 0 in FData
  std::uint64_t FSum = 0; // the sum of the samples, wrapping
};
