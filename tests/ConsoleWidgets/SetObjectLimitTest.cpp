/*
 * Checks the dialog that sets a process's control type and limits. Most tests pick a type, units
 * and spin values through its accessor widgets, press OK, and compare the result, the messages
 * caught by TRecordedMessages and the focused widget. Others check how limits convert between
 * units and clamp, which card each type shows, assertion failures for types out of range, and that
 * names reach the title and notes literally. One more checks that a long joined name keeps the
 * dialog within the screen. TRateUnit and TSelectedLanguage set global display state for one
 * scope.
 */
#include "GUI.SetObjectLimit.h"

#include "Common.Exceptions.h"
#include "GUI.Frame.ModalCtl.Wide.h"
#include "GUI.RadioGroup.h"

#include "RecordedMessages.h"
#include "SelectedLanguage.h"
#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>

namespace {

// Sets the display's rate unit while it lives.
class TRateUnit final {
public:
  // Saves the global rate unit before overwriting it, so the destructor can put the earlier value
  // back.
  explicit TRateUnit(TRateValue Value) : FSaved(UISettings.RateValue) { UISettings.RateValue = Value; }
  ~TRateUnit() { UISettings.RateValue = FSaved; }
  TRateUnit(const TRateUnit&) = delete;
  TRateUnit& operator=(const TRateUnit&) = delete;

private:
  TRateValue FSaved;
};

TEST(SetObjectLimitTest, OKChecksTheLimitsAsTheyGoOut) {
  const TSelectedLanguage german("German");
  struct TCase {
    const char* Name;
    TRateValue Rate;
    TCtrlType Type;
    int RecvPosition, RecvUnit, SendPosition, SendUnit;
    QString Message; // empty: accepted
    QString Focused; // the control focused on refusal
  };
  const QString limitNeeded = "Bitte geben Sie ein Download- oder Upload-Limit an";
  // Unit 1 is MB/s in bytes mode. 2,097,151 MB/s is 2,147,482,624 KB/s, within INT32_MAX, while
  // 2,097,152 MB/s is 2,147,483,648 KB/s, past it, and is refused. The block case carries that
  // same refused upload and is still accepted.
  const TCase cases[] = {
      {"limit, both 0", rvBytes, ctLimited, 0, 0, 0, 0, limitNeeded, "rgCtrlType"},
      {"limit, 0 and 100", rvBytes, ctLimited, 0, 0, 100, 0, {}, {}},
      {"7 Kb/s down alone", rvBits, ctLimited, 7, 0, 0, 0, "Ungültige Eingabe: Max. Download-Geschwindigkeit",
       "udRecvLimit"},
      {"7 Kb/s down, 100 KB/s up", rvBits, ctLimited, 7, 0, 800, 0, "Ungültige Eingabe: Max. Download-Geschwindigkeit",
       "udRecvLimit"},
      {"2,097,151 MB/s", rvBytes, ctLimited, 2097151, 1, 0, 0, {}, {}},
      {"2,097,152 MB/s up", rvBytes, ctLimited, 0, 0, 2097152, 1, "Ungültige Eingabe: Max. Upload-Geschwindigkeit",
       "udSendLimit"},
      {"delay, both 0", rvBytes, ctDelayed, 0, 0, 0, 0, "Bitte geben Sie eine Download- oder Upload-Verzögerung an",
       "rgCtrlType"},
      {"block, large limit", rvBytes, ctBlocked, 0, 0, 2097152, 1, {}, {}},
      {"no restrictions", rvBytes, ctRegular, 0, 0, 0, 0, {}, {}},
  };
  // Each case gets its own rate unit, message recorder and dialog, all undone at the end of the
  // iteration.
  for (const TCase& test : cases) {
    const TRateUnit rate(test.Rate);
    const TRecordedMessages messages;
    TfmSetObjectLimit dialog;
    dialog.show();
    dialog.SetCtrlType(test.Type);
    dialog.cmbRecvUnit()->setCurrentIndex(test.RecvUnit);
    dialog.udRecvLimit()->setValue(test.RecvPosition);
    dialog.cmbSendUnit()->setCurrentIndex(test.SendUnit);
    dialog.udSendLimit()->setValue(test.SendPosition);

    // A refused OK leaves result() at QDialog's initial Rejected.
    dialog.fmModalCtlWide()->btnOK()->click();

    const bool accepted = test.Message.isEmpty();
    EXPECT_EQ(dialog.result(), accepted ? QDialog::Accepted : QDialog::Rejected) << test.Name;
    if (accepted) {
      EXPECT_TRUE(messages.Texts().isEmpty()) << test.Name;
    } else {
      EXPECT_EQ(messages.Texts(), QStringList{test.Message}) << test.Name;
      ASSERT_NE(dialog.focusWidget(), nullptr) << test.Name;
      const QWidget* focused = dialog.focusWidget();
      // The radio group passes its focus to its chosen button.
      if (test.Focused == "rgCtrlType") focused = focused->parentWidget();
      EXPECT_EQ(focused->objectName(), test.Focused) << test.Name;
    }
  }
}

TEST(SetObjectLimitTest, LimitsGoThroughTheUnitsAndOutClamped) {
  const TRateUnit rate(rvBytes);
  TfmSetObjectLimit dialog;
  // 2048 KB/s is shown as 2 in the MB/s unit, 1500 stays in KB/s, and both getters give back the
  // KB/s figures.
  dialog.SetRecvLimit(2048);
  dialog.SetSendLimit(1500);
  EXPECT_EQ(dialog.cmbRecvUnit()->currentIndex(), 1);
  EXPECT_EQ(dialog.udRecvLimit()->value(), 2);
  EXPECT_EQ(dialog.cmbSendUnit()->currentIndex(), 0);
  EXPECT_EQ(dialog.udSendLimit()->value(), 1500);
  EXPECT_EQ(dialog.GetRecvLimit(), 2048);
  EXPECT_EQ(dialog.GetSendLimit(), 1500);
  EXPECT_EQ(dialog.cmbRecvUnit()->itemText(0), "KB/s");
  EXPECT_EQ(dialog.cmbRecvUnit()->itemText(1), "MB/s");

  dialog.udRecvLimit()->setValue(2097152);
  // 2,097,152 MB/s × 1024 = 2,147,483,648 KB/s, one past INT32_MAX, so the getter clamps.
  EXPECT_EQ(dialog.GetRecvLimit(), INT32_MAX);

  dialog.SetRecvDelay(250);
  EXPECT_EQ(dialog.GetRecvDelay(), 250);
  // The limit box allows far more than the clamp, so its value alone does not bound the result.
  EXPECT_EQ(dialog.udRecvLimit()->maximum(), 2'000'000'000);
  EXPECT_EQ(dialog.udRecvLimit()->singleStep(), 100);
  EXPECT_EQ(dialog.udRecvDelay()->maximum(), 1'000);
  EXPECT_EQ(dialog.udRecvDelay()->singleStep(), 10);
}

TEST(SetObjectLimitTest, EachControlShowsItsCard) {
  TfmSetObjectLimit dialog;
  dialog.show();
  // Card names in TCtrlType order, since the loop indexes them by the type's value.
  const char* cards[] = {"crRegular", "crLimited", "crDelayed", "crBlocked"};
  // The loop relies on ctRegular to ctBlocked being consecutive values from 0 that index cards.
  for (int type = ctRegular; type <= ctBlocked; ++type) {
    dialog.SetCtrlType(static_cast<TCtrlType>(type));
    EXPECT_EQ(dialog.GetCtrlType(), type);
    EXPECT_EQ(dialog.cpValues()->currentWidget()->objectName(), cards[type]);
  }
  dialog.rgCtrlType()->Item(ctLimited)->click();
  EXPECT_EQ(dialog.cpValues()->currentWidget()->objectName(), "crLimited");

  dialog.rgCtrlType()->SetItemEnabled(ctBlocked, false);
  EXPECT_FALSE(dialog.rgCtrlType()->Item(ctBlocked)->isEnabled());

  // 4 is one past ctBlocked and raises EAssertionFailed; reading the type with no button chosen
  // does the same.
  EXPECT_THROW(dialog.SetCtrlType(static_cast<TCtrlType>(4)), EAssertionFailed);
  dialog.rgCtrlType()->SetItemIndex(-1);
  EXPECT_THROW(dialog.GetCtrlType(), EAssertionFailed);
}

TEST(SetObjectLimitTest, TheNameFillsTheNotesLiterally) {
  const TSelectedLanguage german("German");
  // The second name holds %s and HTML tags, which must appear verbatim in both the title and the
  // notes.
  for (const QString& name : {QString("firefox"), QString("50%s <b>x</b>")}) {
    TfmSetObjectLimit dialog;
    dialog.SetObjectName(name);
    EXPECT_EQ(dialog.windowTitle(), name);
    EXPECT_EQ(dialog.lbBlockedInfo()->text(), name + " kann nicht auf das Internet zugreifen.");
    EXPECT_EQ(dialog.lbRegularInfo()->text(), name + " wird in keiner Weise eingeschränkt.");
    EXPECT_EQ(dialog.lbLimitInfo()->text(), "Geben Sie 0 für unbegrenzte Geschwindigkeit ein.");
    for (const QLabel* info :
         {dialog.lbBlockedInfo(), dialog.lbRegularInfo(), dialog.lbLimitInfo(), dialog.lbDelayInfo()}) {
      EXPECT_EQ(info->textFormat(), Qt::PlainText);
      EXPECT_TRUE(info->wordWrap());
    }
  }
}

// Limits for many processes: the caption is their joined names, capped and elided, and
// the dialog stays within the screen.
TEST(SetObjectLimitTest, ManyNamesKeepTheDialogWithinTheScreen) {
  QStringList names;
  for (int i = 0; i < 40; ++i)
    names.append(QStringLiteral("process-number-%1.bin").arg(i));
  const QString joined = names.join(QStringLiteral(", "));
  TfmSetObjectLimit dialog;
  dialog.SetObjectName(joined);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  const QRect screen = dialog.screen()->availableGeometry();
  EXPECT_LE(dialog.frameGeometry().width(), screen.width());
  // The width stays within half the screen or 480, whichever is larger, plus 100.
  EXPECT_LE(dialog.width(), std::max(screen.width() / 2, 480) + 100);
  EXPECT_TRUE(dialog.windowTitle().startsWith(QStringLiteral("process-number-0.bin, process-number-1.bin")))
      << dialog.windowTitle().toStdString();
  // U+2026 is the ellipsis, so the title was cut.
  EXPECT_TRUE(dialog.windowTitle().endsWith(QChar(0x2026))) << dialog.windowTitle().toStdString();
  // Unlike the title, the note keeps the full joined text.
  EXPECT_TRUE(dialog.lbBlockedInfo()->text().startsWith(joined)) << "the notes name every process";
}

} // namespace
