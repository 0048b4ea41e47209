/*
 * Keeps per-second byte histories as rings of 64-bit samples whose start index moves back each
 * second, with a running sum updated on every change so that GetSum stays constant time. Position
 * maps a newest-first index into the ring; GetData, GetAsString, Combine, GetItem and GetRate all
 * read through it, while SetData and SetAsString reset the start to 0. The text form is each
 * sample as eight little-endian bytes, newest first, in Base64.
 */
#include "Common.Shaping.h"

#include <algorithm>

#include "Common.Base64.h"
#include "Common.Exceptions.h"

namespace {

constexpr std::string_view UnitName = "Common.Shaping";
constexpr int GetItemAssertionLine = 73;
constexpr int SetItemAssertionLine = 97;

constexpr std::size_t SampleBytes = sizeof(std::uint64_t);
// The rate every display shows is the mean of this many newest seconds.
constexpr std::size_t RateSeconds = 5;

void StoreLittleEndian(std::uint64_t Value, std::uint8_t* Out) {
  for (std::size_t i = 0; i < SampleBytes; ++i)
    Out[i] = static_cast<std::uint8_t>(Value >> (8 * i));
}

std::uint64_t LoadLittleEndian(const std::uint8_t* In) {
  std::uint64_t Value = 0;
  for (std::size_t i = 0; i < SampleBytes; ++i)
    Value |= std::uint64_t{In[i]} << (8 * i);
  return Value;
}

} // namespace

// A negative Size gives an empty history, for which MoveThenSet does nothing and GetMean and
// GetMax return 0.
TFlowInfo::TFlowInfo(int Size) : FData(static_cast<std::size_t>(std::max(Size, 0)), 0) {}

TFlowData TFlowInfo::GetData() const {
  TFlowData Result;
  Result.reserve(FData.size());
  // Unrolls the ring: the slots from FStart to the end hold the newest samples, then come the
  // wrapped slots before FStart.
  Result.insert(Result.end(), FData.begin() + static_cast<std::ptrdiff_t>(FStart), FData.end());
  Result.insert(Result.end(), FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(FStart));
  return Result;
}

void TFlowInfo::SetData(std::span<const std::uint64_t> Value) {
  FData.assign(Value.begin(), Value.end());
  FStart = 0;
  Resum();
}

void TFlowInfo::Resum() {
  FSum = 0;
  for (const std::uint64_t Sample : FData)
    FSum += Sample;
}

std::string TFlowInfo::GetAsString() const {
  std::vector<std::uint8_t> Bytes(FData.size() * SampleBytes);
  for (std::size_t i = 0; i < FData.size(); ++i)
    StoreLittleEndian(FData[Position(i)], &Bytes[i * SampleBytes]);
  return EncodeBase64(Bytes);
}

void TFlowInfo::SetAsString(std::string_view Text) {
  Clear();
  if (Text.empty()) return;
  const std::vector<std::uint8_t> Bytes = DecodeBase64(Text);
  // A decoded length other than eight bytes per sample leaves the samples cleared: 120 samples
  // need exactly 960 bytes.
  if (Bytes.size() != FData.size() * SampleBytes) return;
  for (std::size_t i = 0; i < FData.size(); ++i)
    FData[i] = LoadLittleEndian(&Bytes[i * SampleBytes]);
  Resum();
}

void TFlowInfo::MoveThenSet(std::uint64_t Value) {
  if (FData.empty()) return;
  // Moving back from 0 wraps to the last slot: with 120 samples, FStart 0 becomes 119. The
  // unsigned sum then stays exact modulo 2^64 even when Value is below the sample it replaces.
  FStart = FStart == 0 ? FData.size() - 1 : FStart - 1;
  // The place of the oldest sample, which the new one replaces.
  FSum += Value - FData[FStart];
  FData[FStart] = Value;
}

void TFlowInfo::SumUp(const TFlowInfo& Other) { Combine(Other, 1); }

void TFlowInfo::TakeAway(const TFlowInfo& Other) { Combine(Other, -1); }

void TFlowInfo::Combine(const TFlowInfo& Other, int Sign) {
  const std::size_t Count = std::min(FData.size(), Other.FData.size());
  // In runs where neither ring wraps (three at most), so that the additions go in blocks.
  for (std::size_t i = 0; i < Count;) {
    const std::size_t Here = Position(i);
    const std::size_t There = Other.Position(i);
    // Each run ends where either ring wraps: with 120 samples each and starts of 100 and 50, the
    // runs are 20, 50 and 50.
    const std::size_t Run = std::min({Count - i, FData.size() - Here, Other.FData.size() - There});
    if (Sign > 0)
      for (std::size_t k = 0; k < Run; ++k)
        FData[Here + k] += Other.FData[There + k];
    else
      for (std::size_t k = 0; k < Run; ++k)
        FData[Here + k] -= Other.FData[There + k];
    i += Run;
  }
  // Only the common length changed: the whole of a shorter Other, or Other's newest part.
  if (Count == Other.FData.size())
    FSum = Sign > 0 ? FSum + Other.FSum : FSum - Other.FSum;
  else
    Resum();
}

std::uint64_t TFlowInfo::GetItem(int Index) const {
  Assert(Index >= 0 && Index < GetSize(), UnitName, GetItemAssertionLine);
  return FData[Position(static_cast<std::size_t>(Index))];
}

void TFlowInfo::SetItem(int Index, std::uint64_t Value) {
  Assert(Index >= 0 && Index < GetSize(), UnitName, SetItemAssertionLine);
  std::uint64_t& Sample = FData[Position(static_cast<std::size_t>(Index))];
  FSum += Value - Sample;
  Sample = Value;
}

// Integer division: a sum of 250 over 120 samples gives 2.
std::uint64_t TFlowInfo::GetMean() const { return FData.empty() ? 0 : GetSum() / FData.size(); }

std::uint64_t TFlowInfo::GetRate() const {
  // A history shorter than the rate's window counts the missing seconds as 0.
  std::uint64_t Sum = 0;
  for (std::size_t i = 0; i < std::min(RateSeconds, FData.size()); ++i)
    Sum += FData[Position(i)];
  // The divisor stays 5 even when fewer samples exist, so a 3-sample history summing 30 gives a
  // rate of 6.
  return Sum / RateSeconds;
}

std::uint64_t TFlowInfo::GetMax() const { return FData.empty() ? 0 : *std::max_element(FData.begin(), FData.end()); }

void TFlowInfo::Clear() {
  std::fill(FData.begin(), FData.end(), 0);
  FStart = 0;
  FSum = 0;
}
