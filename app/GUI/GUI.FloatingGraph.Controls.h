#pragma once

#include "GUI.Main.Displays.h"

#include <QImage>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class TTreeImages;

// The floating graph window's small controls: the transparency slider, the list of the
// busiest programs and the bar of current rates.

// A horizontal slider drawn as a track filled up to its position. Any mouse button
// drags it: OnChanging follows every move, OnChanged the release.
class TSimpleSlider final : public QWidget {
  Q_OBJECT

public:
  explicit TSimpleSlider(QWidget* Parent = nullptr);

  int Pos() const { return FPos; }
  int Min() const { return FMin; }
  int Max() const { return FMax; }
  // These repaint.
  void SetPos(int Value);
  void SetMin(int Value);
  void SetMax(int Value);

  std::function<void(int Value)> OnChanging;
  std::function<void()> OnChanged;

protected:
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

private:
  void MoveTo(QPoint Point);

  int FPos = 0;
  int FMax = 100;
  int FMin = 0;
  bool FChanging = false;
};

// The programs of the floating graph's list, highest total rate first.
class TProcessViewList final {
public:
  std::vector<TProcessViewItem> Items;
  // The sums of the items' rates.
  uint64_t GetRecvRate() const;
  uint64_t GetSendRate() const;
};

// The list of programs: icon, name, and the receive and send rate of each, as many rows
// as fit (the first always), or "No active connections".
class TProcessView final : public QWidget {
  Q_OBJECT

public:
  explicit TProcessView(QWidget* Parent = nullptr);

  TProcessViewList& ProcessViewList() { return FProcessViewList; }
  // The icons' source (null: none drawn, rows of 16 pixels).
  void SetImages(TTreeImages* Images) { FImages = Images; }

  // Paints the list for a size (device-independent pixels) into Target (none: its own
  // buffer); the rows drawn are counted.
  void PaintTo(QImage& Target, QSize Size);
  int RowsDrawn() const { return FRowsDrawn; }

protected:
  void paintEvent(QPaintEvent* Event) override;

private:
  TProcessViewList FProcessViewList;
  TTreeImages* FImages = nullptr;
  QImage FBuffer;
  int FRowsDrawn = 0;
};

// The bar of current rates: the received rate in the left half, the sent rate in the
// right half, in the display settings' colours.
class TCurRateView final : public QWidget {
  Q_OBJECT

public:
  explicit TCurRateView(QWidget* Parent = nullptr);

  void SetRate(uint64_t RecvRate, uint64_t SendRate);
  uint64_t RecvRate() const { return FRecvRate; }
  uint64_t SendRate() const { return FSendRate; }
  // The texts shown: empty for a rate at or below 1024 bytes a second.
  QString RecvText() const;
  QString SendText() const;

protected:
  void paintEvent(QPaintEvent* Event) override;

private:
  uint64_t FRecvRate = 0;
  uint64_t FSendRate = 0;
  QImage FBuffer;
};

// "▼" or "▲" and the rate, or nothing for a rate at or below 1024 bytes a second.
QString ArrowRateText(const QString& Arrow, uint64_t Rate);
QString RecvRateText(uint64_t Rate);
QString SendRateText(uint64_t Rate);
