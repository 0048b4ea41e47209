#pragma once

#include <QMetaObject>
#include <QObject>
#include <QRect>

#include <memory>

class QScreen;
class TPanelStrutsX11;

// False where a program can neither learn the panel nor place its windows (Wayland).
bool PanelPlacementPossible();

// The screen whose panel the rate display follows, and its signal when that screen, its
// geometry or its work area changed. An interface, so that tests can feed it.
class TPanelSource : public QObject {
  Q_OBJECT

public:
  using QObject::QObject;

  // The screen (null when there is none) and its geometry and work area. The work area is
  // what the desktop's panels leave, never reduced by a rate display's strip.
  virtual QScreen* Screen() const = 0;
  virtual QRect ScreenGeometry() const = 0;
  virtual QRect WorkArea() const = 0;
  // Whether the last work area came from the panels' own struts, so that a display beside
  // them may reserve its strip too. Where only the window manager's work area tells of a
  // panel, a strip would come back in the next work area, and none is reserved.
  virtual bool StripReservable() const { return true; }

signals:
  void Changed();
};

// The primary screen as Qt sees it. On X11 the work area is what the struts of the
// windows that are no rate display leave (TPanelStrutsX11); without such a strut on the
// screen, the window manager's _NET_WORKAREA (a panel the window manager draws itself).
// Follows a new primary screen, and the panels' struts as they change. Under Wayland a client learns no panel, nor can
// it place or raise its windows: the work area then reads as the whole screen (no panel).
class TScreenPanelSource final : public TPanelSource {
  Q_OBJECT

public:
  explicit TScreenPanelSource(QObject* Parent = nullptr);
  ~TScreenPanelSource() override;
  Q_DISABLE_COPY_MOVE(TScreenPanelSource)

  QScreen* Screen() const override;
  QRect ScreenGeometry() const override;
  QRect WorkArea() const override;
  bool StripReservable() const override { return FFromStruts; }

private:
  // Watches the primary screen's geometry and work area.
  void FollowPrimaryScreen();

  QMetaObject::Connection FGeometryChanged;
  QMetaObject::Connection FWorkAreaChanged;
  std::unique_ptr<TPanelStrutsX11> FStruts;
  mutable bool FFromStruts = false;
};
