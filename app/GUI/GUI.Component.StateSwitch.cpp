/*
 * Implements the segmented switch widget. It keeps its item texts and the selected index, and
 * sizes itself to the widest text. It paints a frame and one cell per item, and turns a left press
 * on an unselected cell into a selection followed by a click. Cells are recomputed on every paint
 * and kept, so presses are hit-tested against what was last drawn. An optional bound action drives
 * both the selection and the enabled state through two stored connections.
 */
#include "GUI.Component.StateSwitch.h"

#include "Common.Exceptions.h"
#include "GUI.Component.StateSwitch.Cells.h"
#include "GUI.Desktop.h"

#include <QAction>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {

constexpr int FramePenWidth = 2;
constexpr auto InvalidItemIndexMessage = "Invalid item index";

} // namespace

TStateSwitch::TStateSwitch(QWidget* Parent) : QWidget(Parent) {
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TStateSwitch::SetItems(const QStringList& Items) {
  FItems = Items;
  // Translated items may need more room.
  updateGeometry();
  update();
}

QSize TStateSwitch::sizeHint() const {
  const QFontMetrics metrics(font());
  int widest = 0;
  for (const QString& item : FItems)
    widest = std::max(widest, metrics.horizontalAdvance(item));
  const int cell = widest + 2 * metrics.averageCharWidth();
  // The cells lie inside a 2-pixel frame on every side.
  return {int(FItems.size()) * cell + 2 * FramePenWidth, metrics.height() + 2 * FramePenWidth + 4};
}

void TStateSwitch::SetItemIndex(int Value) {
  if (Value == FItemIndex) return;
  // The range is checked after the equality test, so setting the current index passes even while
  // the item list is empty (index 0).
  if (Value < 0 || Value >= FItems.size()) throw Exception(InvalidItemIndexMessage);
  FItemIndex = Value;
  update();
}

void TStateSwitch::SetAction(QAction* Action) {
  // The old links are cut first, so a previous action no longer moves the selection or enables the
  // switch.
  disconnect(FActionLink);
  disconnect(FEnabledLink);
  FAction = Action;
  if (Action == nullptr) return;
  // An unchecked action selects the first item, a checked one the second.
  FActionLink = connect(Action, &QAction::toggled, this, [this](bool Checked) { SetItemIndex(Checked ? 1 : 0); });
  FEnabledLink = connect(Action, &QAction::enabledChanged, this, &QWidget::setEnabled);
  // Syncs to the new action's state at once, because the connections only report later changes.
  SetItemIndex(Action->isChecked() ? 1 : 0);
  setEnabled(Action->isEnabled());
}

void TStateSwitch::Click() {
  if (FAction)
    FAction->trigger();
  else
    emit clicked();
}

void TStateSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& colours = palette();
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(ColorToQColor(PaletteColor::ButtonShadow, colours), FramePenWidth));
  // The 2-pixel pen straddles the path, so the rectangle from (1,1) covers the outermost two
  // pixels on each side.
  painter.drawRect(QRectF(1, 1, width() - 1, height() - 1));

  FRects = StateSwitchCells(size(), int(FItems.size()));
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < int(FRects.size()); ++i) {
    const QRect& cell = FRects[size_t(i)];
    const bool selected = i == FItemIndex;
    painter.fillRect(cell, ColorToQColor(selected ? PaletteColor::Highlight : PaletteColor::Window, colours));
    painter.setPen(ColorToQColor(selected ? PaletteColor::HighlightText : PaletteColor::WindowText, colours));
    painter.drawText(cell, Qt::AlignCenter | Qt::TextSingleLine, FItems[i]);
  }
}

void TStateSwitch::mousePressEvent(QMouseEvent* Event) {
  QWidget::mousePressEvent(Event);
  if (Event->button() != Qt::LeftButton) return;
  const int hit = StateSwitchHit(FRects, FItemIndex, Event->position().toPoint());
  if (hit < 0) return;
  // The index is set before Click so that the action's handlers see it; a bound action's toggled
  // signal then sets it again from the checked state.
  FItemIndex = hit;
  RunWithErrorBox([this] { Click(); });
  update();
}
