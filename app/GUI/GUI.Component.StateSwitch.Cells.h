#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <vector>

// The arithmetic of the segmented switch (GUI.Component.StateSwitch): where its items lie
// and which one a press hits.

// The items' cells: the client area less 2 pixels on every side, cut into Count equal
// columns (the last one reaching the right edge). None when Count is 0 or a column would
// be less than a pixel wide.
std::vector<QRect> StateSwitchCells(QSize Client, int Count);

// The first item other than Selected whose cell holds Point (right and bottom edges
// excluded); -1 when there is none.
int StateSwitchHit(const std::vector<QRect>& Cells, int Selected, QPoint Point);
