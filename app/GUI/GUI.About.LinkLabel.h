#pragma once

#include <QLabel>
#include <QPointer>

class QAction;

// A label that reads like a web link (navy, underlined, the hand cursor) and triggers
// the action bound to it when clicked.
class TLinkLabel final : public QLabel {
  // Declared so that the translation tells it from a plain label.
  Q_OBJECT

public:
  explicit TLinkLabel(const QString& Text, QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TLinkLabel)

  // Takes the action's caption; a click triggers it.
  void BindAction(QAction* Action);
  QAction* Action() const { return FAction; }

protected:
  void mouseReleaseEvent(QMouseEvent* Event) override;

private:
  QPointer<QAction> FAction;
};
