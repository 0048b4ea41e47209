#pragma once

#include "PanelPlacement.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

// The desktop's panels as the X server knows them: the struts of the window manager's
// clients (_NET_CLIENT_LIST; without one, the root's mapped windows). A console's rate
// display reserves a strip beside the panel too; its window carries a mark, and every
// console leaves marked windows out, so that no display reads its own or another's strip
// as part of the panel. Main thread only; nothing happens outside Qt's xcb platform.

class QWindow;

// Marks Window as a rate display's (the property _QUORVANE_RATE_DISPLAY).
void MarkRateDisplay(QWindow& Window);

class TPanelStrutsX11 final : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

public:
  explicit TPanelStrutsX11(QObject* Parent = nullptr);
  ~TPanelStrutsX11() override;
  Q_DISABLE_COPY_MOVE(TPanelStrutsX11)

  // False outside Qt's xcb platform: Struts then reads nothing.
  bool Available() const;
  // The struts of the windows that are no rate display, as they are now (none found:
  // empty). Watches those windows' struts from then on.
  std::vector<TStrut> Struts();

  bool nativeEventFilter(const QByteArray& EventType, void* Message, qintptr* Result) override;

signals:
  // A panel's strut, or the window manager's list of clients, changed (coalesced).
  void Changed();

private:
  struct TAtoms {
    uint32_t StrutPartial = 0;
    uint32_t Strut = 0;
    uint32_t ClientList = 0;
    uint32_t Mark = 0;
  };

  std::vector<uint32_t> Windows();
  // Asks the X server for the changes of Window's properties, keeping what this process
  // already asked for (Qt's own windows and the root).
  void Watch(uint32_t Window);

  TAtoms FAtoms;
  // Windows whose property changes this process already receives.
  std::set<uint32_t> FWatched;
  // Windows marked as a rate display at the last reading: their strips never count.
  std::set<uint32_t> FDisplays;
  QTimer FChanged;
};
