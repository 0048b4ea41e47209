#pragma once

#include "GUI.Base.Input.Dialog.h"
#include "GUI.HostNameBox.h"

class QGroupBox;
class QLabel;
class QLineEdit;

// The Connect dialog: the host of a service, typed or picked from the services found on
// the network, and its password. Reconnect shows it with the host fixed.
class TfmConnect final : public TfmBaseDialogInput {
public:
  explicit TfmConnect(QWidget* Parent = nullptr, TServerDiscovery Discovery = DiscoverServers);
  Q_DISABLE_COPY_MOVE(TfmConnect)

  // The host text as typed (not trimmed).
  QString HostName() const;
  void SetHostName(const QString& Value);
  QString Password() const;
  void SetPassword(const QString& Value);
  bool HostNameEnabled() const;
  void SetHostNameEnabled(bool Value);
  QString Caption() const { return windowTitle(); }
  void SetCaption(const QString& Value) { setWindowTitle(Value); }

  THostNameBox* cmbHostName() const { return FHostName; }
  QLineEdit* lePassword() const { return FPassword; }

protected:
  // The host text must name a host as the client can reach it.
  void Validate() override;

private:
  QLabel* FConnectIcon;
  QLabel* FWelcome;
  QGroupBox* FLoginInfo;
  QLabel* FHostNameLabel;
  THostNameBox* FHostName;
  QLabel* FPasswordLabel;
  QLineEdit* FPassword;
};
