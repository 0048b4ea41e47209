#pragma once

#include <QGroupBox>
#include <QStringList>

class QButtonGroup;
class QRadioButton;

// A captioned group of radio buttons, one chosen at a time, addressed by index. Its
// focus goes to the chosen button (a group box takes no focus of its own).
class TRadioGroup final : public QGroupBox {
public:
  TRadioGroup(const QString& Caption, const QStringList& Items, QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TRadioGroup)

  int Count() const;
  QRadioButton* Item(int Index) const;
  // The chosen item, -1 when none is.
  int ItemIndex() const;
  // Chooses an item; -1 chooses none.
  void SetItemIndex(int Index);
  void SetItemEnabled(int Index, bool Enabled);

private:
  void FollowChosenItem();

  QButtonGroup* FButtons;
};
