/*
 * Checks the preferences colour lists and dialog. The named-colour table is compared with Qt's web
 * colour names. Choosing a scheme must fill the four colour boxes and repaint the sample. The bits
 * option must rename the speed units while keeping the chosen magnitude, and a colour box's custom
 * entry must run a colour dialog. TColorAnswer replaces that dialog through
 * TColorBox::SetColorDialog for its lifetime, so no real dialog opens.
 */
#include "GUI.Preferences.h"

#include "GUI.Component.Histogram.h"
#include "GUI.DataModule.h"
#include "GUI.Desktop.h"
#include "GUI.Preferences.ColorBox.h"
#include "GUI.Preferences.Colors.h"

#include "SelectedLanguage.h"
#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QRadioButton>
#include <QSet>

#include <optional>

namespace {

// Answers the colour dialog while it lives: the colour, or a cancel without one.
class TColorAnswer final {
public:
  // The hook counts each call and returns the given colour, or an invalid QColor for nullopt; the
  // box treats that as a cancel and keeps its previous choice.
  explicit TColorAnswer(std::optional<QColor> Answer) {
    TColorBox::SetColorDialog([this, Answer](const QColor&, QWidget*) {
      ++FAsked;
      return Answer.value_or(QColor());
    });
  }
  ~TColorAnswer() { TColorBox::SetColorDialog({}); }
  // Copies are barred because the installed hook captures this object's address.
  TColorAnswer(const TColorAnswer&) = delete;
  TColorAnswer& operator=(const TColorAnswer&) = delete;
  int Asked() const { return FAsked; }

private:
  int FAsked = 0;
};

TEST(PreferencesTest, NamedColoursAreTheWebColoursOfTheirNames) {
  QSet<QString> names;
  int mediumSlateBlue = 0;
  for (const TNamedColor& named : NamedColors) {
    const QString name = QString::fromUtf8(named.Name);
    names.insert(name);
    if (name == "Medium slate blue") ++mediumSlateBlue;
    // Amethyst is compared with a fixed RGB value instead of a colour parsed from its name.
    if (name == "Amethyst") {
      EXPECT_EQ(ColorToQColor(named.Color), QColor(153, 102, 204));
      continue;
    }
    // Web names have no spaces and are lower case, so "Indian red" is looked up as "indianred".
    const QColor web = QColor::fromString(name.toLower().remove(u' '));
    ASSERT_TRUE(web.isValid()) << named.Name;
    EXPECT_EQ(ColorToQColor(named.Color), web) << named.Name;
  }
  // The set counts Medium slate blue once, though it appears twice in the table.
  EXPECT_EQ(names.size(), 141);
  EXPECT_EQ(mediumSlateBlue, 2);
  EXPECT_STREQ(NamedColors.front().Name, "Indian red");
  EXPECT_STREQ(NamedColors.back().Name, "Black");
}

TEST(PreferencesTest, ASchemeFillsTheBoxesAndTheSample) {
  TfmPreferences dialog;
  dialog.resize(500, 400);
  dialog.show();
  dialog.cmbColorScheme()->setCurrentIndex(5);
  // setCurrentIndex does not emit activated, which Qt sends only for user choices, so the signal
  // is emitted by hand to run the dialog's handler.
  emit dialog.cmbColorScheme()->activated(5);
  ASSERT_EQ(dialog.cmbColorScheme()->currentText(), "Ocean");
  EXPECT_EQ(ColorToQColor(dialog.BackColor()), QColor(63, 64, 108));
  EXPECT_EQ(dialog.Sample()->BackColor(), dialog.BackColor());
  const QImage sample = dialog.Sample()->grab().toImage();
  // A pixel near the sample's top right corner must show the scheme's background.
  EXPECT_EQ(QColor(sample.pixel(sample.width() - 2, 2)), QColor(63, 64, 108));

  // Springtime's background and text are no named colours: they land in the custom entries.
  dialog.cmbColorScheme()->setCurrentIndex(1);
  emit dialog.cmbColorScheme()->activated(1);
  const TColorScheme& springtime = ColorSchemes.at(1);
  for (const auto& [box, color] : {std::pair{dialog.cbRecvColor(), springtime.RecvColor},
                                   {dialog.cbSendColor(), springtime.SendColor},
                                   {dialog.cbBackColor(), springtime.BackColor},
                                   {dialog.cbTextColor(), springtime.TextColor}}) {
    // Index 0 is the custom entry, where colours outside the named list are shown.
    EXPECT_EQ(box->currentIndex(), 0) << box->objectName().toStdString();
    EXPECT_EQ(box->Selected(), color) << box->objectName().toStdString();
  }
  EXPECT_EQ(dialog.Sample()->RecvColor(), springtime.RecvColor);

  // A named colour is chosen by name.
  dialog.cbRecvColor()->SetSelected(0x0000FF); // red
  EXPECT_EQ(dialog.cbRecvColor()->currentText(), "Red");
  EXPECT_EQ(dialog.Sample()->RecvColor(), 0x0000FF);
}

TEST(PreferencesTest, BitsRenameTheSpeedUnitsAndKeepTheChoice) {
  const TSelectedLanguage german("German");
  TfmPreferences dialog;
  dialog.SetRateValue(rvBytes);
  dialog.SetRateFormat(vfMega);
  EXPECT_EQ(dialog.cmbRateFormat()->currentText(), "MB/s");
  dialog.rbRateBits()->click();
  EXPECT_EQ(dialog.RateValue(), rvBits);
  EXPECT_EQ(dialog.RateFormat(), vfMega);
  EXPECT_EQ(dialog.cmbRateFormat()->currentText(), "Mbit/s");
  // Item 0 of the rate list is already in German from the selected language, before any window
  // translation.
  EXPECT_EQ(dialog.cmbRateFormat()->itemText(0), "Automatisch");

  // The window's translation translates the plain lists only: colour names stay as written.
  TdmMain dataModule;
  dataModule.TranslateComponentTree(&dialog);
  EXPECT_EQ(dialog.cmbSizeFormat()->itemText(0), "Automatisch");
  EXPECT_EQ(dialog.cmbColorScheme()->itemText(5), "Ocean");
  // The colour box is a subclass, not a plain QComboBox; its items stay English after translation,
  // as item 7 shows.
  EXPECT_NE(dialog.cbRecvColor()->metaObject(), &QComboBox::staticMetaObject);
  EXPECT_EQ(dialog.cbRecvColor()->itemText(7), "Red");
  EXPECT_EQ(dialog.cmbRateFormat()->currentText(), "Mbit/s");
}

TEST(PreferencesTest, TheCustomEntryAsksForAColour) {
  const TSelectedLanguage german("German");
  TColorBox box;
  EXPECT_EQ(box.itemText(0), "Benutzerdefinierte Farbe...");
  EXPECT_EQ(box.itemText(7), "Red");
  EXPECT_EQ(box.maxVisibleItems(), 20);
  box.SetSelected(0x008000); // green
  {
    const TColorAnswer cancel(std::nullopt);
    box.setCurrentIndex(0);
    emit box.activated(0);
    EXPECT_EQ(cancel.Asked(), 1);
    EXPECT_EQ(box.currentText(), "Green");
    EXPECT_EQ(box.Selected(), 0x008000);
  }
  {
    const TColorAnswer chosen(QColor(1, 2, 3));
    box.setCurrentIndex(0);
    emit box.activated(0);
    EXPECT_EQ(box.currentIndex(), 0);
    EXPECT_EQ(ColorToQColor(box.Selected()), QColor(1, 2, 3));
  }
}

} // namespace
