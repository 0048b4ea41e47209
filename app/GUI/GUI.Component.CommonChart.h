#pragma once

#include "Common.UITypes.h"

#include <QImage>
#include <QPen>
#include <QWidget>

#include <cstdint>

// The base of the console's charts: colours, the unit multiplier (1024 for binary units,
// 1000 for decimal ones) with the conversions that put a round decimal grid on binary
// rates, and the dotted grid pen. A chart paints every pixel itself (opaque).
class TCommonChart : public QWidget {
  Q_OBJECT

public:
  explicit TCommonChart(QWidget* Parent = nullptr);

  TColor BackColor() const { return FBackColor; }
  TColor TickColor() const { return FTickColor; }
  TColor TextColor() const { return FTextColor; }
  int Multiplier() const { return FMultiplier; }
  // The colours repaint; the multiplier is used from the next paint on.
  void SetBackColor(TColor Value);
  void SetTickColor(TColor Value);
  void SetTextColor(TColor Value);
  void SetMultiplier(int Value) { FMultiplier = Value; }

  // A round decimal value in the chart's units and back (see GUI.Component.HistogramScale).
  uint64_t ToByteScale(uint64_t Value) const;
  uint64_t FromByteScale(uint64_t Value) const;

  // The grid pen: 1 pixel, a dot every four pixels, in TickColor.
  QPen CreateTickPen() const;

protected:
  // Buffer made Size (in device-independent pixels) at the control's pixel ratio; it keeps
  // its contents when it already has that size. False when there is nothing to paint.
  bool PrepareBuffer(QImage& Buffer, QSize Size) const;
  // Field := Value, then a repaint (coalesced).
  template <typename T> void StoreAndRepaint(T& Field, const T& Value) {
    Field = Value;
    update();
  }

private:
  TColor FBackColor = 0x808080;
  TColor FTickColor = 0xC0C0C0;
  TColor FTextColor = 0xFFFFFF;
  int FMultiplier = 1024;
};
