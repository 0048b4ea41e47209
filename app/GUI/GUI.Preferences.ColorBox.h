#pragma once

#include "Common.UITypes.h"

#include <QColor>
#include <QComboBox>

#include <functional>

// Asks for a colour, starting at Initial; an invalid colour when cancelled.
using TColorDialog = std::function<QColor(const QColor& Initial, QWidget* Parent)>;

// A list of colours with a swatch each: first the custom entry, which opens the colour
// dialog and shows the colour chosen there, then the named colours.
class TColorBox final : public QComboBox {
  // Declared so that the list translation tells it from a plain combo box: the colour
  // names are never translated.
  Q_OBJECT

public:
  explicit TColorBox(QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TColorBox)

  // The chosen colour.
  TColor Selected() const;
  // Chooses the first named entry of the colour, else the custom entry holding it.
  void SetSelected(TColor Color);
  TColor CustomColor() const { return FCustomColor; }

  // The colour dialog all boxes use (QColorDialog::getColor until set; an empty
  // function restores it). Tests answer through it.
  static void SetColorDialog(TColorDialog Dialog);

signals:
  // The chosen colour changed.
  void ColorChanged();

private:
  void SetCustomColor(TColor Color);
  void ItemActivated(int Index);

  TColor FCustomColor = 0;
  // The entry chosen before the custom one was opened: kept when the dialog is cancelled.
  int FChosen = 0;
};
