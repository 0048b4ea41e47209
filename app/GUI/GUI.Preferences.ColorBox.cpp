/*
 * A combo box of colour swatches. Item 0 is a changeable custom entry and the rest are
 * NamedColors, and each item's data is its TColor. Activating item 0 opens the shared colour
 * dialog, and cancelling it goes back to the entry kept in FChosen. ColorChanged fires on index
 * changes, and also when the custom colour changes while the custom entry is shown.
 */
#include "GUI.Preferences.ColorBox.h"

#include "Common.Lang.h"
#include "GUI.Desktop.h"
#include "GUI.Preferences.Colors.h"

#include <QColorDialog>
#include <QPainter>
#include <QPixmap>

namespace {

constexpr int CustomItem = 0;
constexpr int DropDownLines = 20;
constexpr int SwatchSize = 16;
// Translated as "Custom colour", the ellipsis kept.
constexpr auto CustomText = u"Custom colour...";

TColorDialog& ColorDialog() {
  // One dialog function is shared by every box, and it stays empty until SetColorDialog sets it.
  static TColorDialog dialog;
  return dialog;
}

QIcon Swatch(TColor Color) {
  QPixmap swatch(SwatchSize, SwatchSize);
  swatch.fill(ColorToQColor(Color));
  QPainter painter(&swatch);
  painter.setPen(Qt::black);
  // The outline is drawn to SwatchSize - 1 so that its right and bottom edges fall inside the
  // pixmap.
  painter.drawRect(0, 0, SwatchSize - 1, SwatchSize - 1);
  return QIcon(swatch);
}

QColor AskForColor(const QColor& Initial, QWidget* Parent) {
  // An empty std::function tests false, so the call falls back to QColorDialog::getColor.
  if (ColorDialog()) return ColorDialog()(Initial, Parent);
  return QColorDialog::getColor(Initial, Parent);
}

} // namespace

TColorBox::TColorBox(QWidget* Parent) : QComboBox(Parent) {
  setMaxVisibleItems(DropDownLines);
  addItem(Swatch(FCustomColor), Translate(CustomText), FCustomColor);
  for (const TNamedColor& named : NamedColors)
    addItem(Swatch(named.Color), QString::fromUtf8(named.Name), named.Color);
  setCurrentIndex(CustomItem);
  connect(this, &QComboBox::activated, this, &TColorBox::ItemActivated);
  connect(this, &QComboBox::currentIndexChanged, this, [this] { emit ColorChanged(); });
}

void TColorBox::SetColorDialog(TColorDialog Dialog) { ColorDialog() = std::move(Dialog); }

TColor TColorBox::Selected() const { return currentData().toInt(); }

void TColorBox::SetSelected(TColor Color) {
  int index = findData(Color);
  // findData returns -1 when no item holds the colour, and 0 when only the custom entry does. In
  // both cases the colour is stored in the custom entry. For example, a colour missing from
  // NamedColors gives -1 and selects the custom entry.
  if (index <= CustomItem) {
    SetCustomColor(Color);
    index = CustomItem;
  }
  FChosen = index;
  setCurrentIndex(index);
}

void TColorBox::SetCustomColor(TColor Color) {
  const bool changed = Color != FCustomColor;
  FCustomColor = Color;
  setItemData(CustomItem, Color);
  setItemIcon(CustomItem, Swatch(Color));
  // Changing the item data doesn't change the current index, so the signal has to be emitted here.
  if (changed && currentIndex() == CustomItem) emit ColorChanged();
}

void TColorBox::ItemActivated(int Index) {
  if (Index != CustomItem) {
    FChosen = Index;
    return;
  }
  const QColor chosen = AskForColor(ColorToQColor(FCustomColor), this);
  if (!chosen.isValid()) {
    // A cancelled dialog restores the earlier entry, because activation has already moved the box
    // to item 0.
    setCurrentIndex(FChosen);
    return;
  }
  FChosen = CustomItem;
  SetCustomColor(QColorToColor(chosen));
}
