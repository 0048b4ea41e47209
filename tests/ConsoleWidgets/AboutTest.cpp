#include "GUI.About.h"

#include "GUI.About.LinkLabel.h"
#include "GUI.DataModule.h"

#include "SelectedLanguage.h"
#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

TEST(AboutTest, TheWindowNamesTheVersionWordSizeAndYears) {
  const TSelectedLanguage german("German");
  TfmAbout about;
  EXPECT_EQ(about.windowTitle(), "Über Quorvane");
  EXPECT_EQ(about.lbProductName()->text(), "Orvindel Quorvane");
  EXPECT_TRUE(about.lbProductName()->font().bold());
  // The label holds exactly two lines split on a bare newline, so a version line carrying its own
  // line break would fail the size check.
  const QStringList lines = about.lbVerInfo()->text().split(u'\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith("Version 1.")) << lines[0].toStdString();
  // The expected suffix comes from the pointer size: 8 bytes gives " 64-bit", any other size "
  // 32-bit".
  EXPECT_TRUE(lines[0].endsWith(sizeof(void*) == 8 ? " 64-bit" : " 32-bit")) << lines[0].toStdString();
  EXPECT_EQ(lines[1], QString("© 2026-%1 Orvindel").arg(BuildYear()));
  // A carriage return left before the newline would stay at the end of the first line, so it is
  // ruled out separately.
  EXPECT_FALSE(about.lbVerInfo()->text().contains(u'\r'));
  EXPECT_TRUE(about.lbLegal()->wordWrap());
  EXPECT_TRUE(about.btnOK()->isDefault());

  // Translating the window leaves the filled-in texts and translates the notice.
  TdmMain dataModule;
  // Kept from before the translation so the version text can be compared unchanged afterwards.
  const QString verInfo = about.lbVerInfo()->text();
  dataModule.TranslateComponentTree(&about);
  EXPECT_EQ(about.windowTitle(), "Über Quorvane");
  EXPECT_EQ(about.lbVerInfo()->text(), verInfo);
  EXPECT_TRUE(about.lbLegal()->text().startsWith("Dieses Programm ist urheberrechtlich geschützt."));
  EXPECT_EQ(about.lbContact()->text(), "Kontakt");
}

TEST(AboutTest, TheBuildYearIsThisBuildsYear) {
  // Built today, or from a fixed source date in a reproducible build.
  const int year = BuildYear();
  EXPECT_GE(year, 2026);
  // The upper bound is the current UTC year, so a build year later than today fails.
  EXPECT_LE(year, QDateTime::currentDateTimeUtc().date().year());
  TfmAbout english;
  EXPECT_EQ(english.windowTitle(), "About Quorvane");
}

TEST(AboutTest, ALinkTriggersItsActionAndEscClosesWithOK) {
  TfmAbout about;
  about.show();
  QAction webSite("Web-site");
  const QSignalSpy triggered(&webSite, &QAction::triggered);
  about.lbWebSite()->BindAction(&webSite);
  EXPECT_EQ(about.lbWebSite()->text(), "Web-site");
  EXPECT_EQ(about.lbWebSite()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(about.lbWebSite()->font().underline());
  EXPECT_EQ(about.lbWebSite()->palette().color(QPalette::WindowText), QColor(0, 0, 128));

  QTest::mouseClick(about.lbWebSite(), Qt::LeftButton);
  EXPECT_EQ(triggered.count(), 1);
  // A click on a label with no bound action only exercises the unbound path; nothing is triggered.
  QTest::mouseClick(about.lbContact(), Qt::LeftButton); // unbound: nothing happens

  QTest::keyClick(&about, Qt::Key_Escape);
  EXPECT_FALSE(about.isVisible());
  // Esc ends with Accepted rather than the Rejected a plain QDialog gives on Esc.
  EXPECT_EQ(about.result(), QDialog::Accepted);
}

} // namespace
