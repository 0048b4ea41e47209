/*
 * Tests TdmMain's window handling. On WindowActivate a window is translated and widened once by
 * the current language's scale, with each control moved or resized according to its anchors.
 * Windows marked qvScalesItself and the registered main window keep their size, and the main
 * window is retranslated from its English texts at every change of language. Every named image and
 * flag icon is also checked. The fixture resets to English and the built-in table around each
 * test, since the language object is shared by all tests.
 */
#include "GUI.DataModule.h"

#include "Common.Lang.h"
#include "GUI.Images.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>

namespace {

void Activate(QWidget* Window) {
  // Sends WindowActivate directly, which starts the translation and scaling without showing the
  // window.
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(Window, &activate);
}

// Every test starts and ends in English with the built-in table.
class DataModuleTest : public testing::Test {
protected:
  void SetUp() override { Restore(); }
  void TearDown() override { Restore(); }
  static void Restore() {
    // A table loaded from a file is dropped first, so later tests see the built-in texts.
    if (Language().External()) Language().LoadBuiltIn();
    Language().SetLanguage("English");
  }

  TdmMain FData;
};

// Gives the control fixed geometry and the anchor flags that the scaling reads.
template <typename T> T* AddControl(QWidget* Parent, QRect Bounds, int Anchors) {
  auto* control = new T(Parent);
  control->setGeometry(Bounds);
  SetAnchors(control, Anchors);
  return control;
}

// A dialog laid out by hand (300 wide at x 500) with one control of each scaling rule
// and one control inside a layout.
struct TScaledDialog {
  QDialog Form;
  QPushButton* LeftAnchored = AddControl<QPushButton>(&Form, {100, 10, 65, 20}, akLeft | akTop);
  QPushButton* BothSides = AddControl<QPushButton>(&Form, {20, 40, 100, 20}, akLeft | akRight | akTop);
  QPushButton* RightOnly = AddControl<QPushButton>(&Form, {200, 70, 50, 20}, akRight | akTop);
  QSpinBox* Spin = AddControl<QSpinBox>(&Form, {10, 100, 50, 20}, akLeft | akTop);
  QWidget* Panel = AddControl<QWidget>(&Form, {10, 130, 100, 40}, akLeft | akTop);
  QPushButton* InLayout = new QPushButton(Panel);

  TScaledDialog() {
    // At 130 per cent the form grows from 300 to 390 and moves left by half the extra 90, from 500
    // to 455, so its centre stays at 650.
    Form.setGeometry(500, 300, 300, 200);
    auto* layout = new QHBoxLayout(Panel);
    layout->addWidget(InLayout);
    InLayout->setGeometry(5, 5, 60, 20);
  }
};

TEST_F(DataModuleTest, ActivationWidensAWindowOnceByTheLanguagesScale) {
  Language().SetLanguage("Russian"); // 130 per cent
  TScaledDialog dialog;
  Activate(&dialog.Form);

  EXPECT_EQ(dialog.Form.geometry(), QRect(455, 300, 390, 200));
  EXPECT_EQ(dialog.LeftAnchored->geometry(), QRect(130, 10, 84, 20)); // 84.5 rounds to even
  // Anchored on both sides: x scales from 20 to 26 and the width stays 100.
  EXPECT_EQ(dialog.BothSides->geometry(), QRect(26, 40, 100, 20));
  // Anchored only on the right: the control is left as it was.
  EXPECT_EQ(dialog.RightOnly->geometry(), QRect(200, 70, 50, 20));
  EXPECT_EQ(dialog.Spin->geometry(), QRect(13, 100, 50, 20));
  // The panel scales in x and width: 10 to 13 and 100 to 130.
  EXPECT_EQ(dialog.Panel->geometry(), QRect(13, 130, 130, 40));
  // A control placed by a layout keeps its geometry.
  EXPECT_EQ(dialog.InLayout->geometry(), QRect(5, 5, 60, 20));

  // A second activation changes nothing: each window is widened once.
  Activate(&dialog.Form);
  EXPECT_EQ(dialog.Form.geometry(), QRect(455, 300, 390, 200));
  EXPECT_EQ(dialog.LeftAnchored->geometry(), QRect(130, 10, 84, 20));
}

TEST_F(DataModuleTest, WindowShownUnscaledIsWidenedWhenALargerScaleComes) {
  TScaledDialog dialog;
  Activate(&dialog.Form);
  EXPECT_EQ(dialog.Form.width(), 300);
  Language().SetLanguage("Polish"); // 110 per cent
  Activate(&dialog.Form);
  // 300 wide at 100 per cent stays 300; after switching to 110 per cent the next activation still
  // widens it to 330.
  EXPECT_EQ(dialog.Form.width(), 330);
}

TEST_F(DataModuleTest, WindowsThatScaleThemselvesAndTheMainWindowKeepTheirSize) {
  Language().SetLanguage("German");
  TScaledDialog floating;
  // This property makes the window keep its size.
  floating.Form.setProperty("qvScalesItself", true);
  Activate(&floating.Form);
  EXPECT_EQ(floating.Form.geometry(), QRect(500, 300, 300, 200));

  TScaledDialog main;
  FData.SetMainWindow(&main.Form);
  FData.TranslateForm(&main.Form);
  // The main window keeps its size while its controls still scale: 100 becomes 120 and 65 becomes
  // 78, i.e. 120 per cent for German.
  EXPECT_EQ(main.Form.geometry(), QRect(500, 300, 300, 200));
  EXPECT_EQ(main.LeftAnchored->geometry(), QRect(120, 10, 78, 20));
}

// A main window with the kinds of texts the console's main window has: named and unnamed
// menu items, a menu, hints, a hint text, list entries and a tool button fed by an action.
struct TMainWindowStandIn {
  QMainWindow Window;
  QMenu* FileMenu = Window.menuBar()->addMenu("&File");
  QAction* Exit = FileMenu->addAction("E&xit");
  QAction* Preferences = FileMenu->addAction("Preferences...");
  QMenu* ColumnsMenu = Window.menuBar()->addMenu("Columns");
  // Shares the text "Download" with a column header, and has no object name, yet must still be
  // translated.
  QAction* Column = ColumnsMenu->addAction("Download"); // made at run time, no name
  QWidget* Central = new QWidget(&Window);
  QLabel* Label = new QLabel("Password", Central);
  QLineEdit* Find = new QLineEdit(Central);
  QGroupBox* Group = new QGroupBox("Remote access", Central);
  QTreeWidget* Tree = new QTreeWidget(Central);
  QComboBox* Units = new QComboBox(Central);
  QTabBar* Tabs = new QTabBar(Central);
  QToolButton* Tool = new QToolButton(Central);

  TMainWindowStandIn() {
    Window.setObjectName("fmQuorvane");
    Window.setWindowTitle("Quorvane");
    Window.setCentralWidget(Central);
    FileMenu->setObjectName("mmiFile");
    Exit->setObjectName("acExitApp");
    Preferences->setObjectName("acPreferences");
    Preferences->setToolTip("Preferences");
    Label->setObjectName("lbPassword");
    Find->setObjectName("edFind");
    Find->setPlaceholderText("Find...");
    Find->setText("Open"); // an edit's own text is never translated
    Group->setObjectName("gbRemoteAccess");
    Tree->setObjectName("stMainView");
    Tree->setHeaderLabels({"Name", "Download", "Upload"});
    Units->setObjectName("cmbRateFormat");
    Units->addItems({"Auto", "KB", "MB"});
    // Index 2 is chosen so the test can check that translating the items keeps the selection.
    Units->setCurrentIndex(2);
    Tabs->setObjectName("tcUsage");
    Tabs->addTab("This Month");
    Tabs->addTab("All Time");
    // The tool button shows Exit's text, so it follows that action's translation.
    Tool->setDefaultAction(Exit);
  }

  // Every translated text, next to the English text it must come from.
  QList<std::pair<QString, QString>> Texts() const {
    // The second text of each pair is the English source given to Translate; the window title and
    // the edit's own text are left out because they must not change.
    return {{FileMenu->title(), "File"},
            {Exit->text(), "Exit"},
            {Preferences->text(), "Preferences..."},
            {Preferences->toolTip(), "Preferences"},
            {ColumnsMenu->title(), "Columns"},
            {Column->text(), "Download"},
            {Label->text(), "Password"},
            {Find->placeholderText(), "Find..."},
            {Group->title(), "Remote access"},
            {Tree->headerItem()->text(0), "Name"},
            {Tree->headerItem()->text(2), "Upload"},
            {Units->itemText(0), "Auto"},
            {Units->itemText(1), "KB"},
            {Tabs->tabText(0), "This Month"},
            {Tabs->tabText(1), "All Time"}};
  }
};

TEST_F(DataModuleTest, MainWindowTranslatesFromItsEnglishTextsEveryTime) {
  TMainWindowStandIn main;
  FData.SetMainWindow(&main.Window);
  // Ends with German again after French, so each pass must translate from the English texts, not
  // from the French ones.
  for (const char* language : {"German", "French", "German"}) {
    Language().SetLanguage(language);
    FData.TranslateForm(&main.Window);
    for (const auto& [shown, english] : main.Texts()) {
      EXPECT_EQ(shown, Translate(english)) << language << ": " << english.toStdString();
    }
  }
  EXPECT_EQ(main.FileMenu->title(), "Datei");
  EXPECT_EQ(main.Exit->text(), "Beenden");
  EXPECT_EQ(main.Tool->text(), "Beenden");
  EXPECT_EQ(main.Find->text(), "Open");
  EXPECT_EQ(main.Units->currentIndex(), 2);
  EXPECT_EQ(main.Window.windowTitle(), "Quorvane");
}

// Under a language that widens windows, the main window's size and the parts its layout
// places stay as they are.
TEST_F(DataModuleTest, MainWindowKeepsItsLayoutWhenScaled) {
  Language().SetLanguage("Russian");
  TMainWindowStandIn main;
  main.Window.setGeometry(100, 100, 600, 400);
  // The menu bar geometry is set by hand so any change made by scaling would show.
  const QRect menuBar(0, 0, 600, 24);
  main.Window.menuBar()->setGeometry(menuBar);
  FData.SetMainWindow(&main.Window);
  FData.TranslateForm(&main.Window);
  EXPECT_EQ(main.Window.geometry(), QRect(100, 100, 600, 400));
  EXPECT_EQ(main.Window.menuBar()->geometry(), menuBar);
}

TEST_F(DataModuleTest, OtherWindowsAreTranslatedWhenTheyBecomeActive) {
  QTemporaryDir folder;
  const QString path = folder.filePath("amp.ini");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A table with an ampersand inside a translation and a plain word for "Password".
    file.write("[Ampersand]\nOpen=Auf & zu\nPassword=Kennwort\n");
  }
  // The fixture's Restore brings back the built-in table after this test.
  Language().LoadFromFile(path);

  QDialog dialog;
  dialog.setWindowTitle("Open");
  // "&Open" with its mnemonic mark still matches the "Open" key.
  auto* button = new QPushButton("&Open", &dialog);
  auto* group = new QGroupBox("Open", &dialog);
  auto* label = new QLabel("Open", &dialog);
  auto* buddyLabel = new QLabel("&Password", &dialog);
  buddyLabel->setBuddy(button);
  Activate(&dialog);

  EXPECT_EQ(dialog.windowTitle(), "Auf & zu");
  // Buttons and group titles read & as a mnemonic mark, so the translated & is doubled to show
  // literally; the plain-text label shows it once.
  EXPECT_EQ(button->text(), "Auf && zu");
  EXPECT_EQ(group->title(), "Auf && zu");
  EXPECT_EQ(label->text(), "Auf & zu");
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // The buddy label's mnemonic mark is dropped with the translation: "&Password" becomes
  // "Kennwort".
  EXPECT_EQ(buddyLabel->text(), "Kennwort");

  // The doubled mark reads back as the same text at the next activation.
  Activate(&dialog);
  // The doubled text is recognised as the same translation and is not doubled again.
  EXPECT_EQ(button->text(), "Auf && zu");
}

TEST_F(DataModuleTest, EveryNamedImageAndFlagIsThere) {
  for (const QString& name : ImageNames()) {
    const QIcon image = FData.Image(name);
    // Each named image has six sizes, and the logo has five.
    EXPECT_EQ(image.availableSizes().size(), name == "Common\\logo" ? 5 : 6) << name.toStdString();
  }
  EXPECT_EQ(FlagCodes().size(), 235);
  const QImage unknown = FlagImage("xx", 16).toImage();
  for (const QString& code : FlagCodes()) {
    EXPECT_EQ(FData.Flag(code).availableSizes().size(), 5) << code.toStdString();
    const bool shared = FlagImage(code, 16).toImage() == unknown;
    // At 16 pixels only "xx" and two other codes give the same image as the unknown flag; every
    // other code has its own.
    EXPECT_EQ(shared, code == "xx" || code == "ea" || code == "xk") << code.toStdString();
  }
}

} // namespace
