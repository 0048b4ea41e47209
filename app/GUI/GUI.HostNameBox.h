#pragma once

#include <QComboBox>
#include <QStringList>

#include <functional>

// Finds the services of the network: appends the names that answer to Names.
using TServerDiscovery = std::function<void(QStringList& Names)>;
// FindServers with its usual options: a broadcast, answers collected for half a second.
void DiscoverServers(QStringList& Names);

// The editable list of service hosts: a name can be typed, or picked from the services
// found on the network, which are looked for each time the list opens. Enter does not add
// the typed text to the list.
class THostNameBox final : public QComboBox {
  Q_OBJECT

public:
  explicit THostNameBox(QWidget* Parent = nullptr, TServerDiscovery Discovery = DiscoverServers);
  Q_DISABLE_COPY_MOVE(THostNameBox)

  // Runs the discovery first (with the wait cursor), then opens the list. A failing
  // discovery reaches the application's error box and the list stays closed.
  void showPopup() override;

private:
  // Appends the names found that the list does not hold yet (ignoring case, as host
  // names compare); the typed text stays as it was.
  void AppendServers();

  TServerDiscovery FDiscovery;
};
