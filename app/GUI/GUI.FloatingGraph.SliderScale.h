#pragma once

#include <QPoint>
#include <QRect>

// The arithmetic of the floating graph's transparency slider: its track, the part of it
// filled and the position a pointer gives. Rounding is half to even throughout.

// The track inside a slider of the client size: the client area with left and top moved
// in by 1, then shrunk by 5 on every side.
QRect SliderTrack(QSize Client);
// The filled part's width for Pos within Min..Max.
int SliderFilledWidth(int TrackWidth, int Pos, int Min, int Max);
// The position for a pointer at Point while dragging: Min to Max across the track (right
// and bottom edges excluded), Min left of it, Max right of it, Current above or below it.
int SliderPosAt(QRect Track, QPoint Point, int Min, int Max, int Current);
// Rounds half to even.
int RoundHalfEven(double Value);
