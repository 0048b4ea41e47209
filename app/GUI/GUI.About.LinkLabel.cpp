/*
 * Shows a plain-text label styled as a link. A left click released inside it triggers the bound
 * action. The QPointer member clears itself when the action is destroyed, so a click then does
 * nothing.
 */
#include "GUI.About.LinkLabel.h"

#include "GUI.Desktop.h"

#include <QAction>
#include <QMouseEvent>

namespace {

constexpr TColor LinkColor = 8388608; // navy

} // namespace

TLinkLabel::TLinkLabel(const QString& Text, QWidget* Parent) : QLabel(Text, Parent) {
  setTextFormat(Qt::PlainText);
  setCursor(Qt::PointingHandCursor);
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, ColorToQColor(LinkColor));
  setPalette(palette);
}

void TLinkLabel::BindAction(QAction* Action) {
  FAction = Action;
  if (Action != nullptr) setText(Action->text());
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* Event) {
  QLabel::mouseReleaseEvent(Event);
  // The release must land inside the label, so a press dragged off the label and released
  // elsewhere triggers nothing.
  if (Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint()) && FAction != nullptr) {
    FAction->trigger();
  }
}
