/*
 * Tests the connect dialog: host text checked on OK, the reconnect mode with a fixed host and a
 * remembered password, where typing lands as soon as the dialog shows, and an editable host box
 * that never inserts the typed text. Host discovery runs each time the list opens, under a wait
 * cursor, and appends only names not already present regardless of case. TPreAnswered feeds one
 * answer per discovery call and records the override cursor seen, and TRecordedMessages collects
 * the texts of the messages the dialog raises.
 */
#include "GUI.Connect.h"

#include "GUI.DataModule.h"
#include "GUI.Frame.ModalCtl.Wide.h"

#include "RecordedMessages.h"
#include "SelectedLanguage.h"
#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <stdexcept>

namespace {

QStringList Items(const QComboBox& Box) {
  QStringList items;
  for (int i = 0; i < Box.count(); ++i)
    items.append(Box.itemText(i));
  return items;
}

// True when the focus of Dialog's window lies in Control or a part of it.
bool HasFocusIn(const QWidget& Dialog, const QWidget* Control) {
  // focusWidget gives the window's focus child even when the window is not active, so the check
  // works without real activation.
  const QWidget* focused = Dialog.focusWidget();
  return focused != nullptr && (focused == Control || Control->isAncestorOf(focused));
}

// A discovery that answers from a list per call and records the cursor it ran under.
struct TPreAnswered {
  QList<QStringList> Answers;
  int Calls = 0;
  QList<Qt::CursorShape> Cursors;

  TServerDiscovery Discovery() {
    return [this](QStringList& Names) {
      const QCursor* cursor = QGuiApplication::overrideCursor();
      // Records ArrowCursor when no override is set, so an expected WaitCursor proves discovery
      // ran under the override.
      Cursors.append(cursor != nullptr ? cursor->shape() : Qt::ArrowCursor);
      // value() yields an empty list once the calls run past Answers, so extra calls add nothing.
      Names.append(Answers.value(Calls++));
    };
  }
};

TEST(ConnectTest, AHostTextTheClientCannotReachKeepsTheDialogOpen) {
  const TSelectedLanguage german("German");
  struct TCase {
    QString Host;
    bool Accepted;
  };
  const TCase cases[] = {
      {"server.example.org:8702", true}, {"[::1]:8702", true}, {"server:65536", false}, {"my_pc", false}};
  for (const TCase& test : cases) {
    const TRecordedMessages messages;
    // This discovery fails the test if called, proving that OK never fills the list.
    TfmConnect dialog(nullptr, [](QStringList&) { FAIL() << "no discovery without opening the list"; });
    dialog.show();
    dialog.SetHostName(test.Host);
    // Focus is moved away so the later check shows that the dialog puts focus back on the host box
    // after an error.
    dialog.lePassword()->setFocus();

    dialog.fmModalCtlWide()->btnOK()->click();

    EXPECT_EQ(dialog.result(), test.Accepted ? QDialog::Accepted : QDialog::Rejected) << test.Host.toStdString();
    EXPECT_EQ(dialog.isVisible(), !test.Accepted) << test.Host.toStdString();
    if (test.Accepted) {
      EXPECT_TRUE(messages.Texts().isEmpty()) << test.Host.toStdString();
    } else {
      // The words around the message are translated, the message itself is not.
      EXPECT_EQ(messages.Texts(), QStringList{"Ungültige Eingabe: Not a valid host name or IP address"})
          << test.Host.toStdString();
      EXPECT_TRUE(HasFocusIn(dialog, dialog.cmbHostName())) << test.Host.toStdString();
      // The typed text is left as it was.
      EXPECT_EQ(dialog.HostName(), test.Host);
    }
  }
}

TEST(ConnectTest, ReconnectShowsAFixedHostAndTheRememberedPassword) {
  TfmConnect dialog;
  EXPECT_EQ(dialog.Caption(), "Connect");
  EXPECT_TRUE(dialog.HostNameEnabled());
  EXPECT_EQ(dialog.lePassword()->echoMode(), QLineEdit::Password);

  dialog.SetCaption("Reconnect");
  dialog.SetHostNameEnabled(false);
  dialog.SetHostName("pc-1:8702");
  dialog.SetPassword("s3cret");

  EXPECT_EQ(dialog.Caption(), "Reconnect");
  EXPECT_FALSE(dialog.HostNameEnabled());
  EXPECT_EQ(dialog.HostName(), "pc-1:8702");
  EXPECT_EQ(dialog.Password(), "s3cret");
}

TEST(ConnectTest, WhatIsTypedAsSoonAsTheDialogShowsReachesTheHostOrForReconnectThePassword) {
  for (const bool hostFixed : {false, true}) {
    TfmConnect dialog;
    if (hostFixed) dialog.SetHostNameEnabled(false);
    dialog.show();
    QWidget* focused = dialog.focusWidget();
    ASSERT_NE(focused, nullptr) << hostFixed;
    for (const QChar typed : QStringLiteral("pc-7")) {
      // Key code 0 with only the text, so the character reaches whatever widget has focus.
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(typed));
      QCoreApplication::sendEvent(focused, &press);
    }
    // The first focus widget takes the typing: the host box normally, the password when the host
    // is fixed.
    EXPECT_EQ(hostFixed ? dialog.Password() : dialog.HostName(), "pc-7") << hostFixed;
    EXPECT_EQ(hostFixed ? dialog.HostName() : dialog.Password(), "") << hostFixed;
  }
}

TEST(ConnectTest, EnterDoesNotAddTheTypedHostToTheList) {
  TfmConnect dialog;
  THostNameBox* box = dialog.cmbHostName();
  EXPECT_TRUE(box->isEditable());
  // NoInsert stops Enter from adding the typed text as an item, so the list holds only discovered
  // names.
  EXPECT_EQ(box->insertPolicy(), QComboBox::NoInsert);
  EXPECT_EQ(box->maxVisibleItems(), 20);

  dialog.show();
  box->lineEdit()->setText("typed");
  box->setFocus();
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(box->lineEdit(), &enter);
  EXPECT_EQ(box->count(), 0);
}

TEST(ConnectTest, OpeningTheHostListAppendsOnlyNewNames) {
  TPreAnswered discovery;
  // The second answer repeats both names in other case and "gamma" twice; only one "gamma" is
  // expected, so names compare without case against the list and within one answer.
  discovery.Answers = {{"alpha", "Beta"}, {"ALPHA", "beta", "gamma", "gamma"}};
  const TRecordedMessages messages;
  TfmConnect dialog(nullptr, discovery.Discovery());
  dialog.show();
  dialog.SetHostName("typed-host");
  THostNameBox* box = dialog.cmbHostName();

  box->showPopup();
  EXPECT_EQ(Items(*box), (QStringList{"alpha", "Beta"}));
  // Filling the list leaves the edit text as typed.
  EXPECT_EQ(dialog.HostName(), "typed-host");
  EXPECT_TRUE(box->view()->isVisible());
  box->hidePopup();

  box->showPopup();
  box->hidePopup();
  EXPECT_EQ(Items(*box), (QStringList{"alpha", "Beta", "gamma"}));
  EXPECT_EQ(dialog.HostName(), "typed-host");

  // One WaitCursor per opening, and no override cursor remains afterwards.
  EXPECT_EQ(discovery.Cursors, (QList<Qt::CursorShape>{Qt::WaitCursor, Qt::WaitCursor}));
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(messages.Texts().isEmpty());
}

TEST(ConnectTest, AFailingDiscoveryRestoresTheCursorAndReachesTheErrorBox) {
  const TRecordedMessages messages;
  // The exception's message is the text expected in the message box.
  TfmConnect dialog(nullptr, [](QStringList&) { throw std::runtime_error("Network is unreachable"); });
  dialog.show();
  dialog.SetHostName("typed-host");
  THostNameBox* box = dialog.cmbHostName();

  box->showPopup();

  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(messages.Texts(), QStringList{"Network is unreachable"});
  // After a failed discovery the popup stays closed and the box stays usable.
  EXPECT_FALSE(box->view()->isVisible());
  EXPECT_TRUE(box->isEnabled());
  EXPECT_TRUE(box->isEditable());
  EXPECT_EQ(dialog.HostName(), "typed-host");
  EXPECT_TRUE(dialog.isVisible());
}

TEST(ConnectTest, TheDialogIsTranslatedWhenItBecomesActiveButTheHostsAreNot) {
  const TSelectedLanguage german("German");
  TdmMain data;
  TPreAnswered discovery;
  // A host that reads like a translatable word checks that list items are left untranslated.
  discovery.Answers = {{"Password"}};
  TfmConnect dialog(nullptr, discovery.Discovery());
  dialog.cmbHostName()->showPopup();
  dialog.cmbHostName()->hidePopup();

  // Translation happens on WindowActivate, sent here directly without showing the dialog.
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(&dialog, &activate);

  EXPECT_EQ(dialog.Caption(), "Verbinden");
  EXPECT_EQ(dialog.fmModalCtlWide()->btnCancel()->text(), "Abbrechen");
  EXPECT_EQ(Items(*dialog.cmbHostName()), QStringList{"Password"});
}

} // namespace
