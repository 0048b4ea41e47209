#pragma once

#include "Common.Shaping.h"
#include "Common.UITypes.h"

#include <QFont>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>

// The picture of the taskbar display: the send and receive rates as two text lines and
// beside (horizontal panel) or below them (vertical panel) an LED graph of the last
// seconds, newest on the right.

// What one picture shows.
struct TTaskbarContent {
  QSize Size;             // device-independent pixels
  qreal PixelRatio = 1.0; // the window's device pixel ratio
  QFont Font;
  bool Vertical = false;
  bool Transparent = true; // no background
  const TFlowInfo& RecvFlow;
  const TFlowInfo& SendFlow;
};

// Where the parts lie, in device-independent pixels.
struct TTaskbarLayout {
  QRect TextBlock; // the upper half holds the send rate, the lower half the receive rate
  QRect Graph;
  bool ShowGraph = false; // the graph area is more than 40 wide (horizontal) or 20 high (vertical)
};

// The two texts: "▲" or "▼" and the rate, 0 included.
QString TaskbarSendText(const TFlowInfo& SendFlow, const TSettings& Settings);
QString TaskbarRecvText(const TFlowInfo& RecvFlow, const TSettings& Settings);

// The client area shrunk by 2 on every side; along the panel's length the text block takes
// the texts' extent rounded up to a multiple of 20, and the graph the rest.
TTaskbarLayout LayoutTaskbarContent(QSize Size, const QFont& Font, bool Vertical, const QString& SendText,
                                    const QString& RecvText);

// The size the display opens with at Font: the design size (120 by 60 at 96 dots per
// inch, Scale times that here) or, where that is too small, as long as the widest rate
// text rounded as the layout rounds it plus a graph of 60 pixels (horizontal) or
// 32 pixels (vertical), so that both show.
QSize DefaultTaskbarSize(const QFont& Font, const TSettings& Settings, qreal Scale);

// The number of lit LEDs of a column: Sample × Rows / Scale rounded up, in exact integers
// (at most Rows). Scale must be above 0.
int LitLedCount(uint64_t Sample, uint64_t Scale, int Rows);

// The picture (ARGB32 premultiplied at PixelRatio). Without a background every pixel left
// untouched is black with alpha 1, so that the whole window still takes the mouse.
QImage DrawTaskbarContent(const TTaskbarContent& Content, const TSettings& Settings);
