#pragma once

#include "Common.Shaping.h"
#include "GUI.SettingsStore.h"
#include "GUI.Taskbar.Settings.h"

#include <QImage>
#include <QMenu>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <functional>

class QScreen;

// The taskbar display: a small frameless, translucent window that stays on top and never
// takes the focus, beside the desktop panel (its owner, GUI.Taskbar, places it). It shows
// the current send and receive rates and an LED graph of the last seconds, and can be
// resized from the edge that faces away from the panel's end: the left edge beside a
// horizontal panel, the top edge beside a vertical one. Its settings are the section
// "Deskband" of the console's settings file, read on every show and written after every
// resize and every change of transparency or font. Main thread only.
class TfmTaskbar final : public QWidget {
  Q_OBJECT

public:
  // The strip along the resizing edge, in pixels.
  static constexpr int ResizeStrip = 10;
  static constexpr int MinimumSize = 20;

  using TResizeEndEvent = std::function<void(TfmTaskbar& Sender)>;

  // Made hidden, on Screen (null: the primary screen).
  TfmTaskbar(bool Vertical, QScreen* Screen, QString SettingsPath = SettingsFilePath());
  ~TfmTaskbar() override;
  Q_DISABLE_COPY_MOVE(TfmTaskbar)

  bool Vertical() const { return FVertical; }

  // The newest second moves in; repaints.
  void Step(uint64_t RecvValue, uint64_t SendValue);
  // The histories become copies of the given ones (their lengths too); repaints.
  void Load(const TFlowInfo& RecvFlow, const TFlowInfo& SendFlow);
  // Repaints (coalesced).
  void Invalidate();

  bool Transparent() const { return FSettings.Transparent; }
  // Store, save the settings, repaint. Raises Exception when the settings cannot be saved.
  void SetTransparent(bool Value);
  const TTaskbarFont& TaskbarFont() const { return FSettings.Font; }
  // Store, repaint, save the settings. Raises as SetTransparent.
  void SetTaskbarFont(const TTaskbarFont& Value);

  // Called when a show has read the settings and after the end of every resize by the
  // user; must be set before the window is shown.
  void SetOnResizeEnd(TResizeEndEvent Handler) { FOnResizeEnd = std::move(Handler); }
  // The menu a right click pops up (not owned; none when null or gone).
  void SetPopupMenu(QMenu* Menu) { FPopupMenu = Menu; }
  // The largest length along the panel the user may drag the window to.
  void SetMaximumLength(int Length);

  // The picture a paint draws at the window's current size.
  QImage DrawContent() const;

protected:
  void showEvent(QShowEvent* Event) override;
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void contextMenuEvent(QContextMenuEvent* Event) override;

private:
  void LoadSettings();
  // The stored settings over the defaults, the size's default fitting the font.
  TTaskbarSettings ReadSettings(const TIniFile& Ini) const;
  void SaveSettings() const;
  // The end of a resize: the owner places the window, the size is saved, a repaint.
  void ResizeEnded();
  bool InResizeStrip(QPointF Position) const;
  // The window's bounds while the resizing edge is dragged to Global.
  QRect DraggedBounds(QPointF Global) const;

  bool FVertical;
  QString FSettingsPath;
  TTaskbarSettings FSettings;
  TFlowInfo FRecvFlow = TFlowInfo::CreateSmall();
  TFlowInfo FSendFlow = TFlowInfo::CreateSmall();
  TResizeEndEvent FOnResizeEnd;
  QPointer<QMenu> FPopupMenu;
  // A drag of the resizing edge under way: where it started.
  bool FDragging = false;
  QPointF FDragStart;
  QRect FDragStartBounds;
};
