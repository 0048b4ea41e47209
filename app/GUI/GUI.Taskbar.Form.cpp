/*
 * Runs the rate display window, which draws a fresh picture of both flow histories on each paint
 * and is resized by dragging a strip along its left or top edge. Each show reads the settings,
 * takes their size and calls the owner's handler to be placed. The end of each drag also calls
 * that handler, then writes the settings with the window's current size.
 */
#include "GUI.Taskbar.Form.h"

#include "Common.Exceptions.h"
#include "GUI.Desktop.h"
#include "GUI.Taskbar.Content.h"
#include "GUI.Taskbar.X11.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view UnitName = "GUI.Taskbar.Form";

} // namespace

TfmTaskbar::TfmTaskbar(bool Vertical, QScreen* Screen, QString SettingsPath)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::WindowDoesNotAcceptFocus),
      FVertical(Vertical), FSettingsPath(std::move(SettingsPath)) {
  // Before the native window exists: X11 gives a window its alpha visual only when made.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Delivers move events with no button pressed too, so mouseMoveEvent can switch the cursor over
  // the resize strip.
  setMouseTracking(true);
  setMinimumSize(MinimumSize, MinimumSize);
  if (Screen != nullptr) setScreen(Screen);
  FSettings = ReadSettings(TIniFile());
  // One more window in the panel's task list would be a second button of the console;
  // like the panel, the display is on every desktop.
  PlaceAsPanel(*this);
}

TfmTaskbar::~TfmTaskbar() = default;

void TfmTaskbar::Step(uint64_t RecvValue, uint64_t SendValue) {
  FRecvFlow.MoveThenSet(RecvValue);
  FSendFlow.MoveThenSet(SendValue);
  Invalidate();
}

void TfmTaskbar::Load(const TFlowInfo& RecvFlow, const TFlowInfo& SendFlow) {
  FRecvFlow.SetData(RecvFlow.GetData());
  FSendFlow.SetData(SendFlow.GetData());
  Invalidate();
}

void TfmTaskbar::Invalidate() { update(); }

void TfmTaskbar::SetTransparent(bool Value) {
  FSettings.Transparent = Value;
  SaveSettings();
  Invalidate();
}

// Unlike SetTransparent, this repaints before saving, so the new font shows even when SaveSettings
// raises.
void TfmTaskbar::SetTaskbarFont(const TTaskbarFont& Value) {
  FSettings.Font = Value;
  Invalidate();
  SaveSettings();
}

void TfmTaskbar::SetMaximumLength(int Length) {
  // The length is raised to at least MinimumSize (5 becomes 20), so the maximum never falls under
  // the minimum.
  const int length = std::max(Length, MinimumSize);
  if (FVertical)
    setMaximumHeight(length);
  else
    setMaximumWidth(length);
}

QImage TfmTaskbar::DrawContent() const {
  const TTaskbarContent content{.Size = size(),
                                .PixelRatio = devicePixelRatioF(),
                                .Font = TaskbarFontToQFont(FSettings.Font),
                                .Vertical = FVertical,
                                .Transparent = FSettings.Transparent,
                                .RecvFlow = FRecvFlow,
                                .SendFlow = FSendFlow};
  return DrawTaskbarContent(content, UISettings);
}

void TfmTaskbar::LoadSettings() {
  TSettingsStore store(FSettingsPath);
  // FSettings is assigned only after the file is read, so a failure in opening or reading it
  // leaves FSettings as it was.
  FSettings = ReadSettings(store.Ini());
}

TTaskbarSettings TfmTaskbar::ReadSettings(const TIniFile& Ini) const {
  // The default size shows the texts and the graph at the font read.
  const qreal scale = logicalDpiX() / 96.0;
  return LoadTaskbarSettings(Ini, QGuiApplication::font().family(), [scale](const TTaskbarFont& Font) {
    return DefaultTaskbarSize(TaskbarFontToQFont(Font), UISettings, scale);
  });
}

void TfmTaskbar::SaveSettings() const {
  TSettingsStore store(FSettingsPath);
  // The copy takes the window's current size, while FSettings keeps its own Width and Height.
  TTaskbarSettings settings = FSettings;
  settings.Width = width();
  settings.Height = height();
  SaveTaskbarSettings(store.Ini(), settings, FVertical);
  store.Save();
}

void TfmTaskbar::ResizeEnded() {
  // The owner positions the window first, so the size saved below is the one the window ends up
  // with.
  if (FOnResizeEnd) FOnResizeEnd(*this);
  SaveSettings();
  Invalidate();
}

void TfmTaskbar::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // An unreadable settings file leaves the settings as they were (the error is shown).
  RunWithErrorBox([this] { LoadSettings(); });
  // The owner places the window: only its size counts here.
  setGeometry(QRect(0, 0, FSettings.Width, FSettings.Height));
  Assert(static_cast<bool>(FOnResizeEnd), UnitName, __LINE__);
  FOnResizeEnd(*this);
}

void TfmTaskbar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Source copies the picture's alpha into the window instead of blending it over what the
  // translucent window held before.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage(QPoint(0, 0), DrawContent());
}

bool TfmTaskbar::InResizeStrip(QPointF Position) const {
  // Position is in window coordinates: with a strip of 10, an x of 9.5 is inside and an x of 10 is
  // not.
  return FVertical ? Position.y() < ResizeStrip : Position.x() < ResizeStrip;
}

QRect TfmTaskbar::DraggedBounds(QPointF Global) const {
  // The edge follows the mouse; the opposite edge stays where it was.
  QRect bounds = FDragStartBounds;
  if (FVertical) {
    const int moved = qRound(Global.y() - FDragStart.y());
    // Taking the larger of the maximum and the minimum keeps std::clamp's lower bound at or below
    // its upper one. For example, a width of 120 dragged from x 500 to x 470 gives moved -30 and a
    // width of 150, and the right edge stays because QRect's right is left + width − 1.
    const int height = std::clamp(bounds.height() - moved, minimumHeight(), std::max(maximumHeight(), minimumHeight()));
    bounds.setTop(bounds.bottom() + 1 - height);
  } else {
    const int moved = qRound(Global.x() - FDragStart.x());
    const int width = std::clamp(bounds.width() - moved, minimumWidth(), std::max(maximumWidth(), minimumWidth()));
    bounds.setLeft(bounds.right() + 1 - width);
  }
  return bounds;
}

void TfmTaskbar::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::LeftButton && InResizeStrip(Event->position())) {
    FDragging = true;
    FDragStart = Event->globalPosition();
    FDragStartBounds = geometry();
    Event->accept();
    return;
  }
  QWidget::mousePressEvent(Event);
}

void TfmTaskbar::mouseMoveEvent(QMouseEvent* Event) {
  if (FDragging) {
    setGeometry(DraggedBounds(Event->globalPosition()));
    return;
  }
  if (InResizeStrip(Event->position()))
    setCursor(FVertical ? Qt::SizeVerCursor : Qt::SizeHorCursor);
  else
    unsetCursor();
}

void TfmTaskbar::mouseReleaseEvent(QMouseEvent* Event) {
  if (!FDragging || Event->button() != Qt::LeftButton) {
    QWidget::mouseReleaseEvent(Event);
    return;
  }
  setGeometry(DraggedBounds(Event->globalPosition()));
  // This is cleared before ResizeEnded, whose error box runs its own event loop, so mouse moves in
  // the meantime no longer resize the window.
  FDragging = false;
  RunWithErrorBox([this] { ResizeEnded(); });
}

void TfmTaskbar::contextMenuEvent(QContextMenuEvent* Event) {
  Event->accept();
  // The strip is the resizing frame: no menu there.
  if (InResizeStrip(Event->pos()) || FPopupMenu.isNull()) return;
  FPopupMenu->popup(Event->globalPos());
}
