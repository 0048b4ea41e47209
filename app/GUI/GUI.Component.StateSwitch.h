#pragma once

#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QWidget>

#include <vector>

class QAction;

// A segmented switch: a row of items of which one is selected. A press on another item
// selects it and clicks the switch, which triggers its action (or emits clicked); the
// action's checked state selects item 1 when checked, item 0 when not, and its enabled
// state enables the switch. It never takes the keyboard focus. Its width follows its
// items' texts (a layout keeps it no narrower than its minimum width).
class TStateSwitch final : public QWidget {
  Q_OBJECT

public:
  explicit TStateSwitch(QWidget* Parent = nullptr);

  const QStringList& Items() const { return FItems; }
  void SetItems(const QStringList& Items);
  int ItemIndex() const { return FItemIndex; }
  // An equal value changes nothing; one outside the items raises Exception "Invalid item
  // index".
  void SetItemIndex(int Value);

  // Binds the switch to an action (null: none), which it follows from now on.
  void SetAction(QAction* Action);
  QAction* Action() const { return FAction; }

  // The cells of the last paint.
  const std::vector<QRect>& Rects() const { return FRects; }

  // Wide enough that every item's text fits its cell with a character's room on either
  // side, at the switch's font.
  QSize sizeHint() const override;

signals:
  // A press selected an item and no action is bound.
  void clicked();

protected:
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;

private:
  // Runs the bound action, or the click signal without one.
  void Click();

  QStringList FItems;
  int FItemIndex = 0;
  std::vector<QRect> FRects;
  QPointer<QAction> FAction;
  QMetaObject::Connection FActionLink;
  QMetaObject::Connection FEnabledLink;
};
