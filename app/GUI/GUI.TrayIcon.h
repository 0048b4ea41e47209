#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

// The console's icon in the notification area: always shown while the console runs,
// with the popup menu the main window builds from its actions; a double click asks for
// the window. Its balloon goes through ITrayBalloon, which tests replace by a recorder
// (the offscreen platform and virtual displays have no notification area).

class ITrayBalloon {
public:
  virtual ~ITrayBalloon() = default;
  // An information balloon.
  virtual void ShowBalloon(const QString& Title, const QString& Text) = 0;
};

// The actions of the icon's menu in the menu's order; those not made yet are null and
// left out, as is a separator with nothing on one side.
struct TTrayActions {
  QAction* FloatingGraph = nullptr; // "Graph"
  QAction* ShowApp = nullptr;       // "Show Quorvane"
  QAction* Taskbar = nullptr;       // "Display Speed in Taskbar" (checkable)
  QAction* Transparent = nullptr;   // "Transparent" (checkable)
  QAction* Font = nullptr;          // "Font..."
  QAction* ExitApp = nullptr;       // "Exit"
};

void BuildTrayMenu(QMenu& Menu, const TTrayActions& Actions);

// The balloon that says the console keeps running in the notification area, shown when
// the main window hides while TrayWarning is set and the console is not exiting;
// TrayWarning is then cleared (and saved so, so it shows once per user).
void ShowTrayWarning(bool& TrayWarning, bool Exiting, ITrayBalloon& Balloon);

class TTrayIcon final : public QObject, public ITrayBalloon {
  Q_OBJECT
  Q_DISABLE_COPY_MOVE(TTrayIcon)

public:
  explicit TTrayIcon(const QIcon& Icon, QObject* Parent = nullptr);

  // The popup menu, empty until the main window builds it.
  QMenu& Menu() { return FMenu; }
  void ShowBalloon(const QString& Title, const QString& Text) override;

signals:
  void DoubleClicked();

private:
  QMenu FMenu;
  QSystemTrayIcon FIcon;
};
