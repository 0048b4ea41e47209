/*
 * Builds the connect dialog on the base input dialog. An icon and wrapped welcome text sit above a
 * group that holds a host name box and a masked password field, laid out as a form. The host box
 * receives the server discovery passed in. Accessors read and write the two fields, and disabling
 * the host box moves the focus to the password. Validate rejects host text that is not a valid
 * name or address.
 */
#include "GUI.Connect.h"

#include "GUI.HostText.h"
#include "GUI.Images.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

constexpr auto ConnectCaption = "Connect";
constexpr auto WelcomeText = "You can connect to Quorvane service installed on another computer.";
constexpr auto HostNameText = "Connect to computer";
constexpr auto PasswordText = "Password";
constexpr auto ConnectImage = "Toolbar\\ball";
constexpr int ConnectImageSize = 48;
// Left in English in the box, which translates the words around it.
constexpr auto InvalidHostMessage = "Not a valid host name or IP address";

} // namespace

// Every child is parented to the dialog or to the group box, so Qt deletes it with the dialog; the
// discovery is moved into the host box.
TfmConnect::TfmConnect(QWidget* Parent, TServerDiscovery Discovery)
    : TfmBaseDialogInput(Parent), FConnectIcon(new QLabel(this)),
      FWelcome(new QLabel(QString::fromUtf8(WelcomeText), this)), FLoginInfo(new QGroupBox(this)),
      FHostNameLabel(new QLabel(QString::fromUtf8(HostNameText), FLoginInfo)),
      FHostName(new THostNameBox(FLoginInfo, std::move(Discovery))),
      FPasswordLabel(new QLabel(QString::fromUtf8(PasswordText), FLoginInfo)), FPassword(new QLineEdit(FLoginInfo)) {
  setWindowTitle(QString::fromUtf8(ConnectCaption));
  // Fixed object names let each control be found by name.
  FConnectIcon->setObjectName(QStringLiteral("imConnectIcon"));
  FWelcome->setObjectName(QStringLiteral("lbWelcome"));
  FLoginInfo->setObjectName(QStringLiteral("gbLoginInfo"));
  FHostNameLabel->setObjectName(QStringLiteral("lbHostName"));
  FHostName->setObjectName(QStringLiteral("cmbHostName"));
  FPassword->setObjectName(QStringLiteral("lePassword"));

  FConnectIcon->setPixmap(DrawImage(QString::fromUtf8(ConnectImage), ConnectImageSize));
  FConnectIcon->setAlignment(Qt::AlignTop);
  FWelcome->setWordWrap(true);
  // Plain text keeps the welcome string from being read as rich text.
  FWelcome->setTextFormat(Qt::PlainText);
  auto* welcome = new QHBoxLayout;
  welcome->addWidget(FConnectIcon);
  welcome->addWidget(FWelcome, 1);
  ContentLayout()->addLayout(welcome);

  FPassword->setEchoMode(QLineEdit::Password);
  FHostName->setMinimumContentsLength(24);
  // Buddies tie each label to its field for keyboard access.
  FHostNameLabel->setBuddy(FHostName);
  FPasswordLabel->setBuddy(FPassword);
  auto* login = new QFormLayout(FLoginInfo);
  login->addRow(FHostNameLabel, FHostName);
  login->addRow(FPasswordLabel, FPassword);
  ContentLayout()->addWidget(FLoginInfo);
  // The buttons come first in the focus chain: without this, what the operator types
  // as soon as the dialog shows would go to OK.
  FHostName->setFocus(Qt::OtherFocusReason);
}

QString TfmConnect::HostName() const { return FHostName->currentText(); }
void TfmConnect::SetHostName(const QString& Value) { FHostName->setEditText(Value); }
QString TfmConnect::Password() const { return FPassword->text(); }
void TfmConnect::SetPassword(const QString& Value) { FPassword->setText(Value); }
bool TfmConnect::HostNameEnabled() const { return FHostName->isEnabled(); }
void TfmConnect::SetHostNameEnabled(bool Value) {
  FHostName->setEnabled(Value);
  // A fixed host (Reconnect) leaves the password to type.
  (Value ? static_cast<QWidget*>(FHostName) : FPassword)->setFocus(Qt::OtherFocusReason);
}

void TfmConnect::Validate() {
  // RaiseInputError is given the host box, so the error points at the field to correct.
  if (!IsValidHostText(HostName())) RaiseInputError(FHostName, QString::fromUtf8(InvalidHostMessage));
}
