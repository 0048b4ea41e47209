/*
 * Gives every dialog a fixed-size layout with a 10-pixel border. At the top of the layout, a
 * zero-height spacer keeps the dialog at least as wide as its caption, and changeEvent resizes
 * that spacer whenever the title or the font changes.
 */
#include "GUI.Base.Dialog.h"

#include "GUI.DataModule.h"
#include "GUI.Desktop.h"

#include <QEvent>
#include <QLabel>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int BorderWidth = 10;

} // namespace

TfmBaseDialog::TfmBaseDialog(QWidget* Parent)
    : QDialog(Parent), FClientLayout(new QVBoxLayout(this)),
      FCaptionRoom(new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Fixed)) {
  // The data module's widening is for windows laid out in pixels; this one's layout
  // follows its translated texts.
  SetScalesItself(this);
  FClientLayout->setContentsMargins(BorderWidth, BorderWidth, BorderWidth, BorderWidth);
  FClientLayout->setSizeConstraint(QLayout::SetFixedSize);
  FClientLayout->addItem(FCaptionRoom);
}

void TfmBaseDialog::changeEvent(QEvent* Event) {
  QDialog::changeEvent(Event);
  if (Event->type() != QEvent::WindowTitleChange && Event->type() != QEvent::FontChange) return;
  // The spacer sits inside the margins, so both borders are taken off: a caption room of 300
  // pixels leaves a spacer 280 wide, and anything under 20 gives 0.
  const int room = CaptionRoomWidth(font(), windowTitle()) - 2 * BorderWidth;
  FCaptionRoom->changeSize(std::max(room, 0), 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
  FClientLayout->invalidate();
}

QLabel* CreateBuddyLabel(const QString& Name, const char* Text, QWidget* Buddy, QWidget* Parent) {
  auto* label = new QLabel(QString::fromUtf8(Text), Parent);
  label->setObjectName(Name);
  label->setBuddy(Buddy);
  return label;
}
