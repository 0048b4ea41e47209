/*
 * Implements the charts' arithmetic: decimal and binary units converted by groups of three digits,
 * the linear or logarithmic scale of one paint, column heights, points and grid lines from that
 * scale, the time texts and the scroll limits. ComputeScale's result feeds SeriesHeight, SeriesY
 * and GridLines, so it must be computed for the same layout first. None of these functions keeps
 * state between calls.
 */
#include "GUI.Component.HistogramScale.h"

#include "Common.Lang.h"
#include "Common.UIFormat.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr uint64_t LargestValue = std::numeric_limits<uint64_t>::max();

// Round with halves to even (the default rounding mode), as every chart rounds.
int RoundEven(double Value) { return static_cast<int>(std::nearbyint(Value)); }

// A non-negative real as an unsigned value, saturated at the 64-bit range.
uint64_t RoundToUnsigned(long double Value) {
  const long double rounded = std::nearbyint(Value);
  // NaN and negative values fail this test and give 0.
  if (!(rounded > 0)) return 0;
  if (rounded >= 18446744073709551615.0L) return LargestValue;
  return static_cast<uint64_t>(rounded);
}

// Every full group of three digits of Value scaled by Numerator / Denominator: the product
// is exact in 128 bits, the division is real.
uint64_t ScaleGroups(uint64_t Value, unsigned Numerator, unsigned Denominator) {
  // The count of scalings, (digits - 1) / 3, is fixed from the original value: 1048576 has 7
  // digits, so two divisions by 1.024 give 1024000, then 1000000.
  for (int k = DecimalDigits(Value) - 1; k >= 3; k -= 3) {
    // A 64-bit value times a multiplier of at most 32 bits cannot overflow 128 bits.
    const unsigned __int128 product = static_cast<unsigned __int128>(Value) * Numerator;
    Value = RoundToUnsigned(static_cast<long double>(product) / Denominator);
  }
  return Value;
}

uint64_t PowerOfTen(int Exponent) {
  uint64_t value = 1;
  for (int i = 0; i < Exponent; ++i) {
    // 10 to the 19th still fits in 64 bits; higher powers saturate instead of overflowing.
    if (value > LargestValue / 10) return LargestValue;
    value *= 10;
  }
  return value;
}

} // namespace

int DecimalDigits(uint64_t Value) {
  int digits = 0;
  for (; Value != 0; Value /= 10)
    ++digits;
  return digits;
}

uint64_t ToByteScale(uint64_t Value, int Multiplier) {
  // A multiplier of 0 or below leaves the value unchanged, so FromByteScale never divides by zero.
  if (Multiplier == 1000 || Value == 0 || Multiplier <= 0) return Value;
  return ScaleGroups(Value, unsigned(Multiplier), 1000);
}

uint64_t FromByteScale(uint64_t Value, int Multiplier) {
  if (Multiplier == 1000 || Value == 0 || Multiplier <= 0) return Value;
  return ScaleGroups(Value, 1000, unsigned(Multiplier));
}

// A text height of 16 gives 24; 15 gives 22.5, rounded to 22.
int GridSpacing(int TextHeight) { return RoundEven(1.5 * TextHeight); }

THistogramScale ComputeScale(const THistogramLayout& Layout, uint64_t MaxValue) {
  THistogramScale scale;
  const int textHeight = Layout.TextHeight;
  // The plot starts 2 pixels left of the image, with its top half a text height minus 2 down so
  // the top label fits; Right is where the value axis begins.
  scale.Plot.Left = -2;
  scale.Plot.Top = -2 + textHeight / 2;
  scale.Plot.Right = Layout.Width - Layout.AxisWidth;
  scale.Plot.Bottom = Layout.ShowTimeAxis ? Layout.Height - RoundEven(1.2 * textHeight) : Layout.Height;
  const int height = scale.Plot.Height();
  const int spacing = GridSpacing(textHeight);
  uint64_t top = MaxValue;

  if (Layout.Logarithmic) {
    // Digits of m - 1 are Ceil(log10 m), counted exactly (a real log10 rounds 10^15 - 1
    // up to 15).
    scale.Decades = top <= 1 ? 0 : DecimalDigits(top - 1);
    // A whole number of grid spacings: a height of 200 with spacing 24 uses 192, where GridLines
    // puts its top line.
    scale.LogHeight = spacing > 0 ? height / spacing * spacing : 0;
    return scale;
  }
  if (top > 0 && height > 0 && spacing > 0) {
    scale.LineCount = uint64_t(height / spacing);
    if (scale.LineCount > 0) {
      // The step between lines: the value per line rounded up to one significant digit.
      const double raw = double(top) / double(scale.LineCount);
      const int exponent = int(std::ceil(std::log10(raw) - 1));
      const double power = std::pow(10.0, exponent);
      // For top 1234567 over 8 lines, raw is 154320.875, the exponent 5 and the step 200000; the
      // count below becomes 7 and top 1400000.
      scale.Step = RoundToUnsigned(std::ceil(raw / power) * power);
      if (scale.Step > 0) {
        scale.LineCount = top / scale.Step + (top % scale.Step != 0 ? 1 : 0);
        const unsigned __int128 rounded = static_cast<unsigned __int128>(scale.Step) * scale.LineCount;
        top = rounded > LargestValue ? LargestValue : uint64_t(rounded);
      } else {
        top = 0;
      }
    }
  }
  // With no height or a top of 0, UnitsPerPixel stays 0.
  if (height > 0) scale.UnitsPerPixel = double(top) / height;
  return scale;
}

uint64_t VisibleMax(std::span<const uint64_t> Recv, std::span<const uint64_t> Send, int ScrollOffset, int PlotWidth) {
  const int64_t count = int64_t(std::min(Recv.size(), Send.size()));
  const int64_t last = std::min<int64_t>(int64_t(ScrollOffset) + PlotWidth, count);
  uint64_t result = 0;
  // i runs to ScrollOffset + PlotWidth inclusive, the same PlotWidth + 1 columns DrawSeries draws,
  // and stops where fewer than five samples remain, so the single tail samples SeriesValue falls
  // back to are not counted.
  for (int64_t i = std::max(ScrollOffset, 0); i <= last && i + 4 < count; ++i) {
    uint64_t recv = 0;
    uint64_t send = 0;
    for (int64_t j = i; j < i + 5; ++j) {
      recv += Recv[size_t(j)];
      send += Send[size_t(j)];
    }
    result = std::max({result, recv / 5, send / 5});
  }
  return result;
}

uint64_t SeriesValue(std::span<const uint64_t> Samples, int Index, const TSeriesStyle& Style) {
  const int64_t count = int64_t(Samples.size());
  if (Style.LineType == 2) {
    // The group start is the index rounded down to a multiple of 5, shifted by StepCount mod 5:
    // index 12 with StepCount 3 takes samples 13 to 17.
    const int64_t start = int64_t(Index) / 5 * 5 + Style.StepCount % 5;
    uint64_t sum = 0;
    for (int64_t j = start; j < start + 5 && j < count; ++j)
      sum += Samples[size_t(j)];
    return sum / 5;
  }
  if (Index + 4 < count) {
    uint64_t sum = 0;
    for (int j = Index; j < Index + 5; ++j)
      sum += Samples[size_t(j)];
    return sum / 5;
  }
  return Samples[size_t(Index)];
}

int SeriesHeight(uint64_t Value, const THistogramScale& Scale, const TSeriesStyle& Style) {
  // The value is converted with FromByteScale before it is measured against the scale: 204800 with
  // 1024 becomes 200000.
  const uint64_t bytes = FromByteScale(Value, Style.Multiplier);
  const int limit = std::max(Scale.Plot.Height(), 0);
  double height = 0;
  if (Style.Logarithmic) {
    if (Scale.Decades > 0) {
      // Zero gives no height and 1 gives a fifth of a decade so that it still shows; with 6
      // decades over 192 pixels, 1000 gives 96.
      const double decades = bytes == 0 ? 0 : bytes == 1 ? 0.2 : std::log10(double(bytes));
      height = std::nearbyint(decades / Scale.Decades * Scale.LogHeight);
    }
  } else if (Scale.UnitsPerPixel == 0) {
    height = double(bytes);
  } else {
    // Truncated, not rounded, so a column reaches a pixel row only when its value fills it.
    height = std::trunc(double(bytes) / Scale.UnitsPerPixel);
  }
  // Values above the scale's top (a single old sample, a group reaching past the window)
  // and the unscaled case stay within the plot.
  return static_cast<int>(std::clamp(height, 0.0, double(limit)));
}

int SeriesY(std::span<const uint64_t> Samples, int Index, const THistogramScale& Scale, const TSeriesStyle& Style) {
  return Scale.Plot.Bottom - SeriesHeight(SeriesValue(Samples, Index, Style), Scale, Style) - 1;
}

void GridLines(const THistogramScale& Scale, const THistogramLayout& Layout, std::vector<TGridLine>& Lines) {
  Lines.clear();
  const int height = Scale.Plot.Height();
  if (!Layout.Logarithmic) {
    for (uint64_t i = 1; i <= Scale.LineCount; ++i) {
      const double y = double(Scale.LineCount - i) * (double(height) / double(Scale.LineCount));
      Lines.push_back({RoundEven(y) + Scale.Plot.Top, i * Scale.Step});
    }
    return;
  }
  const int spacing = GridSpacing(Layout.TextHeight);
  const int count = spacing > 0 ? height / spacing : 0;
  if (count <= 0 || Scale.Decades <= 0) return;
  const double perLine = double(Scale.Decades) / count;
  for (int i = 1; i <= count; ++i) {
    const uint64_t value = i == count ? PowerOfTen(Scale.Decades) : RoundToUnsigned(std::pow(10.0L, i * perLine));
    Lines.push_back({Scale.Plot.Bottom - i * spacing, value});
  }
}

QString TimeText(int64_t Seconds) {
  const int64_t hours = Seconds / 3600 % 24;
  const int64_t minutes = Seconds / 60 % 60;
  if (hours > 0) return Format(QStringLiteral("%d%s %d%s"), {hours, Translate(u"h"), minutes, Translate(u"m")});
  if (minutes > 0) return Format(QStringLiteral("%d%s"), {minutes, Translate(u"m")});
  // Under one minute the label is "now".
  return Translate(u"now");
}

int ClampScrollOffset(int64_t Offset, int PlotWidth) {
  // The upper limit is the history length less the plot width rounded down to whole minutes: a
  // width of 500 gives 7200 - 480 = 6720; a negative width counts as 0 and a very wide plot gives
  // 0.
  const int64_t upper = std::max<int64_t>(HistogramSamples - std::max(PlotWidth, 0) / MinuteWidth * MinuteWidth, 0);
  return static_cast<int>(std::clamp<int64_t>(Offset, 0, upper));
}

int DragScrollOffset(int Offset, int DeltaX, int PlotWidth) {
  // A zero drag returns the offset as it is, without clamping.
  if (DeltaX == 0) return Offset;
  return ClampScrollOffset(int64_t(Offset) + DeltaX, PlotWidth);
}
