#pragma once

#include <cstdint>

// The rule by which the hook library keeps the taskbar's rebar out of the console's
// rate display. Integers only, so that it builds and is tested natively as well as
// inside the Windows library.

// The console marks its own resizing of the rebar with this position in both
// coordinates; such a change passes unclamped.
constexpr std::int32_t RebarMarkerPosition = 2147483647;

// The largest size the console allows the rebar; nothing is clamped while either is 0.
struct TRebarLimits {
  std::int32_t MaxWidth = 0;
  std::int32_t MaxHeight = 0;
};

// The parts of a window position change that the rule looks at.
struct TRebarChange {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  bool Sizes = true; // false for a pure move, whose size is not applied
};

struct TRebarSize {
  std::int32_t Width = 0;
  std::int32_t Height = 0;

  friend bool operator==(const TRebarSize&, const TRebarSize&) = default;
};

// A message parameter as the console means it: its low 32 bits, signed.
std::int32_t RebarLimitFromParameter(std::uint64_t Parameter);

// The size the rebar may take for Change: a horizontal rebar (wider than high) is held
// to MaxWidth, then a vertical one (higher than wide, also after that) to MaxHeight.
TRebarSize ClampRebarChange(const TRebarLimits& Limits, const TRebarChange& Change);
