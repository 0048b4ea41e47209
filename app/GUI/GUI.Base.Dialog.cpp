#include "GUI.Base.Dialog.h"

#include "GUI.DataModule.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

constexpr int BorderWidth = 10;

} // namespace

TfmBaseDialog::TfmBaseDialog(QWidget* Parent) : QDialog(Parent), FClientLayout(new QVBoxLayout(this)) {
  // The data module's widening is for windows laid out in pixels; this one's layout
  // follows its translated texts.
  SetScalesItself(this);
  FClientLayout->setContentsMargins(BorderWidth, BorderWidth, BorderWidth, BorderWidth);
  FClientLayout->setSizeConstraint(QLayout::SetFixedSize);
}

QLabel* CreateBuddyLabel(const QString& Name, const char* Text, QWidget* Buddy, QWidget* Parent) {
  auto* label = new QLabel(QString::fromUtf8(Text), Parent);
  label->setObjectName(Name);
  label->setBuddy(Buddy);
  return label;
}
