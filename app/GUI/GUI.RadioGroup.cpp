/*
 * A group box of radio buttons held in a QButtonGroup whose ids are the item indexes, so the
 * checked id is the chosen index. When a button becomes checked, after construction, and after a
 * reset to none, FollowChosenItem points the box's focus proxy at the chosen button, or at the
 * first button when none is chosen.
 */
#include "GUI.RadioGroup.h"

#include "Common.Exceptions.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

constexpr std::string_view UnitName = "GUI.RadioGroup";

} // namespace

TRadioGroup::TRadioGroup(const QString& Caption, const QStringList& Items, QWidget* Parent)
    : QGroupBox(Caption, Parent), FButtons(new QButtonGroup(this)) {
  auto* layout = new QVBoxLayout(this);
  for (int i = 0; i < Items.size(); ++i) {
    auto* button = new QRadioButton(Items[i], this);
    // The id equals the index, so Item and ItemIndex can use button() and checkedId() directly.
    FButtons->addButton(button, i);
    layout->addWidget(button);
  }
  // idToggled fires for the button turning off as well as the one turning on; acting only on the
  // checked one moves the focus proxy once per choice.
  connect(FButtons, &QButtonGroup::idToggled, this, [this](int, bool Checked) {
    if (Checked) FollowChosenItem();
  });
  FollowChosenItem();
}

int TRadioGroup::Count() const { return static_cast<int>(FButtons->buttons().size()); }

QRadioButton* TRadioGroup::Item(int Index) const {
  Assert(Index >= 0 && Index < Count(), UnitName, __LINE__);
  return static_cast<QRadioButton*>(FButtons->button(Index));
}

int TRadioGroup::ItemIndex() const { return FButtons->checkedId(); }

void TRadioGroup::SetItemIndex(int Index) {
  if (Index >= 0 && Index < Count()) {
    Item(Index)->setChecked(true);
    return;
  }
  // An exclusive group never unchecks its chosen button by itself.
  if (QAbstractButton* chosen = FButtons->checkedButton()) {
    // Turning exclusivity off for a moment lets the checked button be unchecked, so ItemIndex then
    // reads -1.
    FButtons->setExclusive(false);
    chosen->setChecked(false);
    FButtons->setExclusive(true);
  }
  // An uncheck brings no toggled-on signal, so the proxy is reset here to the first item.
  FollowChosenItem();
}

void TRadioGroup::SetItemEnabled(int Index, bool Enabled) { Item(Index)->setEnabled(Enabled); }

void TRadioGroup::FollowChosenItem() {
  QAbstractButton* focused = FButtons->checkedButton();
  // With nothing chosen, focus still lands on the first button; an empty group gets a null proxy.
  if (focused == nullptr && Count() > 0) focused = Item(0);
  setFocusProxy(focused);
}
