/*
 * Builds the tray icon's popup menu from groups of actions, shows the keeps-running balloon once,
 * and wraps a QSystemTrayIcon whose double click becomes the DoubleClicked signal.
 */
#include "GUI.TrayIcon.h"

#include "Common.Lang.h"

#include <initializer_list>

namespace {

constexpr QStringView ApplicationTitle = u"Quorvane";
constexpr QStringView KeepsRunningText = u"The application will keep running in the notification area. To quit it "
                                         u"choose 'Exit' from the popup menu.";

} // namespace

// Null actions are skipped. A separator is added only before an action that follows a non-empty
// menu. With no Taskbar, Transparent or Font, the menu is Graph, Show, one separator, then Exit,
// and never ends on a separator.
void BuildTrayMenu(QMenu& Menu, const TTrayActions& Actions) {
  const std::initializer_list<QAction*> groups[] = {
      {Actions.FloatingGraph, Actions.ShowApp},
      {Actions.Taskbar, Actions.Transparent, Actions.Font},
      {Actions.ExitApp},
  };
  bool separatorDue = false;
  for (const auto& group : groups) {
    for (QAction* action : group) {
      if (action == nullptr) continue;
      if (separatorDue) Menu.addSeparator();
      separatorDue = false;
      Menu.addAction(action);
    }
    separatorDue = !Menu.actions().isEmpty();
  }
}

void ShowTrayWarning(bool& TrayWarning, bool Exiting, ITrayBalloon& Balloon) {
  if (!TrayWarning || Exiting) return;
  Balloon.ShowBalloon(ApplicationTitle.toString(), Translate(KeepsRunningText));
  TrayWarning = false;
}

TTrayIcon::TTrayIcon(const QIcon& Icon, QObject* Parent) : QObject(Parent), FIcon(Icon) {
  FIcon.setToolTip(ApplicationTitle.toString());
  // FMenu is declared before FIcon, so the icon is destroyed first and never points at a destroyed
  // menu.
  FIcon.setContextMenu(&FMenu);
  connect(&FIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Reason) {
    if (Reason == QSystemTrayIcon::DoubleClick) emit DoubleClicked();
  });
  FIcon.show();
}

void TTrayIcon::ShowBalloon(const QString& Title, const QString& Text) {
  FIcon.showMessage(Title, Text, QSystemTrayIcon::Information);
}
