#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QPoint>
#include <QWidget>

// Mouse events on the taskbar display as the window system delivers them: at points of the
// screen, so that a window that moves under the mouse sees the mouse where it really is.
namespace qvtest {

inline void SendMouse(QWidget& Widget, QEvent::Type Type, QPoint Global) {
  const Qt::MouseButton button = Type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  const Qt::MouseButtons buttons = Type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
  QMouseEvent event(Type, QPointF(Widget.mapFromGlobal(Global)), QPointF(Global), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(&Widget, &event);
}

// A left-button press at From, a move to To and a release there (points of the window
// where it was at the press).
inline void DragWithin(QWidget& Widget, QPoint From, QPoint To) {
  const QPoint origin = Widget.mapToGlobal(QPoint(0, 0));
  SendMouse(Widget, QEvent::MouseButtonPress, origin + From);
  SendMouse(Widget, QEvent::MouseMove, origin + To);
  SendMouse(Widget, QEvent::MouseButtonRelease, origin + To);
}

} // namespace qvtest
