/*
 * Cuts a switch's client area into equal item cells inside a 2-pixel border, and finds the
 * unselected cell that a point falls in.
 */
#include "GUI.Component.StateSwitch.Cells.h"

namespace {
constexpr int Border = 2;
}

std::vector<QRect> StateSwitchCells(QSize Client, int Count) {
  std::vector<QRect> cells;
  if (Count <= 0) return cells;
  const int left = Border;
  const int right = Client.width() - Border; // exclusive
  const int height = Client.height() - 2 * Border;
  const int width = (right - left) / Count;
  if (width <= 0) return cells;
  cells.reserve(size_t(Count));
  for (int i = 0; i < Count; ++i) {
    const int cellLeft = left + i * width;
    // The last cell takes the remainder of the division. For width 101 and Count 3, columns are 32
    // wide and start at 2, 34 and 66; the last one reaches 99 and is 33 wide.
    const int cellRight = i == Count - 1 ? right : cellLeft + width;
    cells.emplace_back(cellLeft, Border, cellRight - cellLeft, height);
  }
  return cells;
}

int StateSwitchHit(const std::vector<QRect>& Cells, int Selected, QPoint Point) {
  for (int i = 0; i < int(Cells.size()); ++i)
    if (i != Selected && Cells[size_t(i)].contains(Point)) return i;
  return -1;
}
