/*
 * Turns message parameters into rebar limits and clamps a rebar size change to them, passing pure
 * moves, marked changes and changes while a limit is 0.
 */
#include "Hook.Rebar.h"

std::int32_t RebarLimitFromParameter(std::uint64_t Parameter) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(Parameter));
}

TRebarSize ClampRebarChange(const TRebarLimits& Limits, const TRebarChange& Change) {
  TRebarSize Size{Change.Width, Change.Height};
  const bool Limited = Limits.MaxWidth != 0 && Limits.MaxHeight != 0;
  const bool Marked = Change.X == RebarMarkerPosition || Change.Y == RebarMarkerPosition;
  if (!Change.Sizes || !Limited || Marked) return Size;
  if (Size.Width > Size.Height && Size.Width > Limits.MaxWidth) Size.Width = Limits.MaxWidth;
  // A square size passes both checks unclamped.
  if (Size.Width < Size.Height && Size.Height > Limits.MaxHeight) Size.Height = Limits.MaxHeight;
  return Size;
}
