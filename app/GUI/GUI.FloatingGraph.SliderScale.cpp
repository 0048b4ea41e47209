/*
 * Does the integer geometry of the transparency slider: the track rectangle, the filled width for
 * a position, and the position under a pointer. All fractions go through RoundHalfEven.
 */
#include "GUI.FloatingGraph.SliderScale.h"

#include <cfenv>
#include <cmath>

namespace {
constexpr int FrameInset = 1;
constexpr int TrackInset = 5;
} // namespace

int RoundHalfEven(double Value) {
  // nearbyint rounds in the current mode, which is to nearest, ties to even, unless changed.
  return int(std::nearbyint(Value));
}

QRect SliderTrack(QSize Client) {
  // Example: a 50x30 client gives a frame from (1,1) to (49,29), and then a track from (6,6) to
  // (44,24), 39 wide.
  const QRect frame(QPoint(FrameInset, FrameInset), QPoint(Client.width() - 1, Client.height() - 1));
  return frame.adjusted(TrackInset, TrackInset, -TrackInset, -TrackInset);
}

int SliderFilledWidth(int TrackWidth, int Pos, int Min, int Max) {
  // Equal bounds would divide by zero; nothing is filled then.
  if (Max == Min) return 0;
  // Example: a 39-wide track at 152 in 50..255 gives 39*102/205=19.40, so 19.
  return RoundHalfEven(double(TrackWidth) * (Pos - Min) / (Max - Min));
}

int SliderPosAt(QRect Track, QPoint Point, int Min, int Max, int Current) {
  if (Track.width() > 0 && Track.contains(Point)) {
    // Example: track left 6, width 39, range 50..255 and a pointer at x=25 give
    // 50+round(205/39*19)=50+round(99.87)=150.
    return Min + RoundHalfEven(double(Max - Min) / Track.width() * (Point.x() - Track.left()));
  }
  if (Point.x() < Track.left()) return Min;
  if (Point.x() > Track.right()) return Max;
  return Current;
}
