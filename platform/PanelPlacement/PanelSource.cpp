/*
 * Reports the primary screen's geometry and the work area a rate display may sit beside, and tells
 * its users when either may have changed. The constructor starts watching the screen list, the
 * primary screen's own geometry signals and the X11 panel struts, and forwards all of them to
 * Changed. WorkArea prefers the space the panels' struts leave and falls back to the window
 * manager's available geometry. It also records which of the two it used, and StripReservable
 * reports that record until the next call.
 */
#include "PanelSource.h"

#include "PanelPlacement.h"
#include "PanelStrutsX11.h"

#include <QGuiApplication>
#include <QScreen>

bool PanelPlacementPossible() { return !QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

TScreenPanelSource::TScreenPanelSource(QObject* Parent)
    : TPanelSource(Parent), FStruts(std::make_unique<TPanelStrutsX11>()) {
  // A panel strut changing reaches the users as the same Changed signal as a screen change.
  connect(FStruts.get(), &TPanelStrutsX11::Changed, this, &TPanelSource::Changed);
  // A new, added or removed screen may change which screen is primary, so the watched screen is
  // chosen again before users are told.
  auto screensChanged = [this] {
    FollowPrimaryScreen();
    emit Changed();
  };
  connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, screensChanged);
  connect(qGuiApp, &QGuiApplication::screenAdded, this, screensChanged);
  connect(qGuiApp, &QGuiApplication::screenRemoved, this, screensChanged);
  FollowPrimaryScreen();
}

TScreenPanelSource::~TScreenPanelSource() = default;

void TScreenPanelSource::FollowPrimaryScreen() {
  // The old primary screen's signals are dropped first, so a former primary screen no longer
  // raises Changed.
  disconnect(FGeometryChanged);
  disconnect(FWorkAreaChanged);
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen both connections stay empty until a screen signal calls this again.
  if (screen == nullptr) return;
  FGeometryChanged = connect(screen, &QScreen::geometryChanged, this, &TPanelSource::Changed);
  FWorkAreaChanged = connect(screen, &QScreen::availableGeometryChanged, this, &TPanelSource::Changed);
}

QScreen* TScreenPanelSource::Screen() const { return QGuiApplication::primaryScreen(); }

QRect TScreenPanelSource::ScreenGeometry() const {
  const QScreen* screen = Screen();
  return screen != nullptr ? screen->geometry() : QRect();
}

QRect TScreenPanelSource::WorkArea() const {
  const QScreen* screen = Screen();
  // Reset on every call, so that StripReservable reflects only this reading.
  FFromStruts = false;
  if (screen == nullptr) return {};
  // Under Wayland the whole screen is returned, as if there were no panel.
  if (!PanelPlacementPossible()) return screen->geometry();
  if (FStruts->Available()) {
    const QRect beside = WorkAreaBesideStruts(screen->geometry(), screen->virtualGeometry(), FStruts->Struts());
    // When the struts leave the screen unchanged, no panel strut lies on this screen, and the
    // window manager's work area is used instead, with no strip reservable.
    FFromStruts = beside != screen->geometry();
    if (FFromStruts) return beside;
  }
  return screen->availableGeometry();
}
