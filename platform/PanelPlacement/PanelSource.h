#pragma once

#include <QMetaObject>
#include <QObject>
#include <QRect>

class QScreen;

// False where a program can neither learn the panel nor place its windows (Wayland).
bool PanelPlacementPossible();

// The screen whose panel the rate display follows, and its signal when that screen, its
// geometry or its work area changed. An interface, so that tests can feed it.
class TPanelSource : public QObject {
  Q_OBJECT

public:
  using QObject::QObject;

  // The screen (null when there is none) and its geometry and work area.
  virtual QScreen* Screen() const = 0;
  virtual QRect ScreenGeometry() const = 0;
  virtual QRect WorkArea() const = 0;

signals:
  void Changed();
};

// The primary screen as Qt sees it (on X11 the work area comes from _NET_WORKAREA). Follows
// a new primary screen. Under Wayland a client learns no panel, nor can it place or raise
// its windows: the work area then reads as the whole screen (no panel).
class TScreenPanelSource final : public TPanelSource {
  Q_OBJECT

public:
  explicit TScreenPanelSource(QObject* Parent = nullptr);
  ~TScreenPanelSource() override;
  Q_DISABLE_COPY_MOVE(TScreenPanelSource)

  QScreen* Screen() const override;
  QRect ScreenGeometry() const override;
  QRect WorkArea() const override;

private:
  // Watches the primary screen's geometry and work area.
  void FollowPrimaryScreen();

  QMetaObject::Connection FGeometryChanged;
  QMetaObject::Connection FWorkAreaChanged;
};
