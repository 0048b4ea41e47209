#pragma once

#include "Common.Shaping.h"
#include "Common.UITypes.h"

#include <QImage>
#include <QRect>

#include <cstdint>

// The small picture of one row's rate history in the main tree: a column of LEDs per
// second, newest on the right, receive and send drawn from the same base line against
// one scale.
class TThroughputGraph final {
public:
  // Not owned; they must outlive the graph (it lives for one cell's paint).
  TThroughputGraph(const TFlowInfo& RecvFlow, const TFlowInfo& SendFlow);

  // Resizes the picture and fills it with the background.
  void SetSize(int Width, int Height);
  // Draws the frame and, with a scale above 0, the LEDs.
  void Draw();
  const QImage& Image() const { return FImage; }

  uint64_t FMaxValue = 0; // bytes per second that fill the whole height
  int FBarWidth = 1;      // pixels of one second's column, its gap included
  TColor FRecvColor = 0xFF0000;
  TColor FSendColor = 0x008000;
  bool FFramed = true;
  TColor FFrameColor = TColor(0xFF00000F); // the button face
  TColor FBackColor = 0xFFFFFF;            // what SetSize fills with

private:
  void DrawBars();
  void DrawLeds(int Left, int Right, uint64_t Value, int RowCount, TColor Color);

  const TFlowInfo& FRecvFlow;
  const TFlowInfo& FSendFlow;
  QRect FBounds;
  QImage FImage;
};
