// The main window's menus against fake services: the chart's type and scale, the
// preferences (Cancel still saves), the notification-area menu, the language menu, and
// the operator's external commands read from the settings file.
#include "MainWindowFixture.h"

#include "GUI.Component.Histogram.h"
#include "GUI.Component.StateSwitch.h"
#include "GUI.FileDialog.h"
#include "GUI.FloatingGraph.h"
#include "GUI.Preferences.h"
#include "SelectedLanguage.h"

#include <QCheckBox>
#include <QDialog>
#include <QFile>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A menu's entries as their texts, separators as "-".
QStringList Entries(const QMenu& Menu) {
  QStringList texts;
  // Separators have no text, so they are written as "-" to keep the menu's layout in the
  // comparison.
  for (const QAction* action : Menu.actions())
    texts.append(action->isSeparator() ? u"-"_qs : action->text());
  return texts;
}

std::string ReadWhole(const std::filesystem::path& Path) {
  // Binary mode keeps the recorder's NUL bytes and the language file's line ends exactly as
  // written.
  std::ifstream file(Path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class MainMenusTest : public TMainWindowFixture {
protected:
  // The settings file with Sections appended as they would be typed.
  void RememberWith(const std::vector<QString>& Hosts, const std::string& Sections) {
    Remember(Hosts);
    // Append mode keeps the hosts Remember wrote. The temporary stream flushes and closes at the
    // end of the statement, before any window reads the file.
    std::ofstream(SettingsPath.toStdString(), std::ios::app) << Sections;
  }
  QAction* LanguageItem(TfmQuorvane& Window, const QString& Name) {
    // Matches by the section name in the item's data, because the text may be translated or carry
    // an accelerator. Returns nullptr when no item has that name.
    for (QAction* item : Window.mmiLanguage().actions())
      if (item->data().toString() == Name) return item;
    return nullptr;
  }
};

} // namespace

TEST_F(MainMenusTest, ChartTypeAndScaleReachTheChartAndTheFloatingGraph) {
  auto window = MakeWindow({}, true);
  auto* chart = window->findChild<THistogram*>(QStringLiteral("FBottomChart"));
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(Entries(window->pmBottomChart()),
            (QStringList{u"Logarithmic Scale"_qs, u"-"_qs, u"Line Graph"_qs, u"Median Columns"_qs}));
  QAction& columns = *window->Action(TMainAction::ChartColumns);
  // SettingsCopies counts each time the floating graph takes the chart's settings, so each of the
  // two actions below must add exactly one.
  const int copies = Graph.SettingsCopies;
  columns.trigger();
  EXPECT_EQ(chart->LineType(), 2);
  EXPECT_EQ(Graph.SettingsCopies, copies + 1);
  window->Action(TMainAction::Logarithmic)->trigger();
  EXPECT_TRUE(chart->Logarithmic());
  EXPECT_EQ(Graph.SettingsCopies, copies + 2);
  // The marks follow the chart.
  chart->SetLineType(1);
  chart->SetLogarithmic(false);
  window->UpdateActions();
  EXPECT_TRUE(window->Action(TMainAction::ChartPolyline)->isChecked());
  EXPECT_FALSE(window->Action(TMainAction::Logarithmic)->isChecked());
}

TEST_F(MainMenusTest, PreferencesSaveAndApplyAlsoAfterCancel) {
  auto window = MakeWindow();
  // Cancel runs first, then OK. The file is removed each time, so its existence proves a save in
  // both cases.
  for (const bool ok : {false, true}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    QFile::remove(SettingsPath);
    WhenModal([ok](QWidget& Modal) {
      auto& dialog = dynamic_cast<TfmPreferences&>(Modal);
      dialog.SetRateValue(rvBits);
      ok ? dialog.accept() : dialog.reject();
    });
    window->Action(TMainAction::Preferences)->trigger();
    EXPECT_TRUE(QFile::exists(SettingsPath)) << "saved";
    TConsoleSettings saved;
    LoadConsoleSettingsFile(saved, SettingsPath);
    // After Cancel the rate stays bytes, but the file is still written.
    EXPECT_EQ(saved.RateValue, ok ? rvBits : rvBytes);
    EXPECT_EQ(UISettings.RateValue, ok ? rvBits : rvBytes);
  }
  // Restores the shared UISettings so later tests start from bytes again.
  UISettings.RateValue = rvBytes;
}

TEST_F(MainMenusTest, TrayMenuListsItsEntriesInOrderAndGraphShowsTheFloatingGraph) {
  int alive = 0;
  // The factory's counter tells how many taskbar displays are alive.
  auto window = MakeWindow([&alive] { return std::make_unique<TRecordingTaskbar>(alive); });
  EXPECT_EQ(Entries(window->pmTrayMenu()),
            (QStringList{u"Graph"_qs, u"Show Quorvane"_qs, u"-"_qs, u"Display Speed in Taskbar"_qs, u"Transparent"_qs,
                         u"Font..."_qs, u"-"_qs, u"Exit"_qs}));
  window->Action(TMainAction::FloatingGraph)->setEnabled(true);
  window->Action(TMainAction::FloatingGraph)->trigger();
  EXPECT_EQ(Graph.Shown, 1);
  // Triggering a checkable action toggles it, so unchecking first makes this trigger turn the
  // display on.
  window->acTaskbar().setChecked(false);
  window->acTaskbar().trigger();
  window->UpdateActions();
  EXPECT_EQ(alive, 1);
  EXPECT_TRUE(window->Action(TMainAction::Transparent)->isEnabled());
  EXPECT_TRUE(window->Action(TMainAction::Font)->isEnabled());
  window->acTaskbar().trigger();
  window->UpdateActions();
  EXPECT_EQ(alive, 0);
  // The second trigger turned the display off and destroyed it, which also disables Transparent.
  EXPECT_FALSE(window->Action(TMainAction::Transparent)->isEnabled()) << "no display, nothing to make transparent";
}

TEST_F(MainMenusTest, LanguageItemsSelectByTheirSectionAndAFileIsLoadedOrRejectedWhole) {
  const TSelectedLanguage english(u"English"_qs);
  auto window = MakeWindow();
  QAction* german = LanguageItem(*window, u"German"_qs);
  ASSERT_NE(german, nullptr);
  // A caption shown translated or with an accelerator still names the section by its data.
  german->setText(u"&Deutsch"_qs);
  german->trigger();
  EXPECT_EQ(Language().Language(), u"German"_qs);

  // A language from a file, then a built-in one again.
  const std::filesystem::path file = Folder.Path() / "Klingon.ini";
  std::string text = ReadWhole(std::filesystem::path(QV_LANGUAGE_DIR) / "en.ini");
  // "[English]" is 9 characters, so the whole header is swapped for the new section name.
  text.replace(text.find("[English]"), 9, "[Klingon]");
  std::ofstream(file) << text;
  // Stands in for the file dialog: checks the filter offered and answers with the prepared file.
  SetFileDialogHandler([&](const TFileDialogRequest& Request) -> std::optional<QString> {
    EXPECT_EQ(Request.NameFilters, QStringList{u"*.ini"_qs});
    return QString::fromStdString(file.string());
  });
  QAction* load = window->findChild<QAction*>(QStringLiteral("miLoadLanguageFile"));
  ASSERT_NE(load, nullptr);
  load->trigger();
  EXPECT_EQ(Language().Language(), u"Klingon"_qs);
  EXPECT_TRUE(Language().External());
  // Choosing a built-in item drops the table loaded from the file.
  LanguageItem(*window, u"French"_qs)->trigger();
  EXPECT_EQ(Language().Language(), u"French"_qs);
  EXPECT_FALSE(Language().External()) << "the built-in table is back";

  // Two sections: refused, and nothing changes.
  std::ofstream(file) << "[One]\nFile=File\n[Two]\nFile=File\n";
  const TRecordedMessages messages;
  load->trigger();
  // Clears the handler so later dialogs in other tests are not answered with this file.
  SetFileDialogHandler({});
  EXPECT_EQ(Language().Language(), u"French"_qs);
  EXPECT_FALSE(Language().External());
  ASSERT_EQ(messages.Shown().size(), 1);
  EXPECT_EQ(messages.Shown().front().Kind, TMessageKind::mkError);
}

TEST_F(MainMenusTest, ColumnsMenuFollowsEveryLanguageFromAStoredOne) {
  const TSelectedLanguage english(u"English"_qs);
  TConsoleSettings stored;
  stored.Lang = u"German"_qs;
  SaveConsoleSettingsFile(stored, SettingsPath);
  auto window = MakeWindow();
  DataModule.SetMainWindow(window.get()); // as the console's start does
  // Lets the queued translation pass run before the menu is read.
  QCoreApplication::processEvents();      // the first translation pass
  auto* columns = window->findChild<QMenu*>(QStringLiteral("mmiColumns"));
  ASSERT_NE(columns, nullptr);
  const auto expectTitlesIn = [&](const QString& Name) {
    SCOPED_TRACE(Name.toStdString());
    ASSERT_EQ(Language().Language(), Name);
    // One action per tree column, in column order.
    ASSERT_EQ(columns->actions().size(), TreeColumnCount);
    for (int column = 0; column < TreeColumnCount; ++column)
      EXPECT_EQ(columns->actions()[column]->text(), Translate(TTreeModel::ColumnTitle(column)));
  };
  expectTitlesIn(u"German"_qs);
  // Without a real German translation of a title, matching titles would prove nothing.
  ASSERT_NE(Translate(u"Priority"_qs), u"Priority"_qs) << "the check needs a translated title";
  LanguageItem(*window, u"French"_qs)->trigger();
  expectTitlesIn(u"French"_qs);
  LanguageItem(*window, u"German"_qs)->trigger();
  expectTitlesIn(u"German"_qs);
}

TEST_F(MainMenusTest, FileMenuOrderAndTheToolbarsConnectCaption) {
  auto window = MakeWindow();
  auto* file = window->findChild<QMenu*>(QStringLiteral("miFile"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Entries(*file), (QStringList{u"Preferences..."_qs, u"Connect to..."_qs, u"-"_qs, u"Exit"_qs}));
  const TSelectedLanguage german(u"German"_qs);
  LanguageItem(*window, u"German"_qs)->trigger();
  // The toolbar button made for the Connect action must carry the same translated caption, "..."
  // included.
  auto* button = qobject_cast<QToolButton*>(window->tbMain().widgetForAction(window->Action(TMainAction::Connect)));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), Translate(u"Connect to..."_qs)) << "the caption whole, as the action's";
}

TEST_F(MainMenusTest, ViewSwitchesShowBothStatesFollowTheirActionsAndStayWithoutTheToolbar) {
  TFakeService service;
  service.SetProcesses({ProcessRow(11, "first")});
  auto window = ReadyWindow(service);
  window->UpdateActions();
  auto* names = window->findChild<TStateSwitch*>(QStringLiteral("FNameSwitch"));
  auto* online = window->findChild<TStateSwitch*>(QStringLiteral("FStateSwitch"));
  ASSERT_NE(names, nullptr);
  ASSERT_NE(online, nullptr);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  window->acViewToolbar().setChecked(true);
  // The action was checked, so this trigger hides the toolbar. The switches must stay visible on
  // their own.
  window->acViewToolbar().trigger(); // the toolbar goes; the switches stay
  ASSERT_FALSE(window->tbMain().isVisible());
  struct TCase {
    TStateSwitch* Switch;
    QAction* Action;
    QStringList Items;
  };
  for (const TCase& c : {TCase{names, &window->acViewAsName(), {u"EXE"_qs, u"Name"_qs}},
                         TCase{online, &window->acViewOnline(), {u"All"_qs, u"Online"_qs}}}) {
    SCOPED_TRACE(c.Items.join('/').toStdString());
    EXPECT_EQ(c.Switch->Items(), c.Items);
    EXPECT_TRUE(c.Switch->isVisible());
    EXPECT_TRUE(c.Switch->isEnabled()) << "a service is ready";
    for (const QAction* action : window->tbMain().actions())
      EXPECT_NE(action, c.Action) << "no toggle button on the toolbar";
    const bool before = c.Action->isChecked();
    // Painting lays out the two cells that Rects returns.
    c.Switch->repaint();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.Switch->Rects().size() == 2; }));
    // Clicks the cell opposite the action's state. With the action checked the switch stands at 1,
    // so cell 0 is clicked and the action becomes unchecked.
    QTest::mouseClick(c.Switch, Qt::LeftButton, {}, c.Switch->Rects()[before ? 0 : 1].center());
    EXPECT_EQ(c.Action->isChecked(), !before);
    EXPECT_EQ(c.Switch->ItemIndex(), before ? 0 : 1);
    // Triggering the action must move the switch back, so the two stay in step both ways.
    c.Action->trigger();
    EXPECT_EQ(c.Switch->ItemIndex(), before ? 1 : 0);
  }
  const TSelectedLanguage german(u"German"_qs);
  LanguageItem(*window, u"German"_qs)->trigger();
  EXPECT_EQ(online->Items(), (QStringList{Translate(u"All"_qs), Translate(u"Online"_qs)}));
  EXPECT_NE(online->Items().front(), u"All"_qs);
}

// Every item's text fits its cell in every language, also at a larger font ("Wszystkie"
// in Polish, Norwegian and Spanish at 11 pt).
TEST_F(MainMenusTest, ViewSwitchesAreAsWideAsTheirTextsNeed) {
  // The application font is restored at the end; the window lives in the inner block so that it is
  // gone before that.
  const QFont saved = QApplication::font();
  QFont large = saved;
  large.setPointSize(11);
  QApplication::setFont(large);
  {
    auto window = MakeWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // 120 pixels at 96 dpi, scaled: at 144 dpi the switch must be at least 180 wide.
    const int design = 120 * window->logicalDpiX() / 96;
    const TSelectedLanguage english(u"English"_qs);
    for (const QString& language : Language().GetLanguages()) {
      SCOPED_TRACE(language.toStdString());
      LanguageItem(*window, language)->trigger();
      for (const char* name : {"FNameSwitch", "FStateSwitch"}) {
        auto* view = window->findChild<TStateSwitch*>(QString::fromLatin1(name));
        ASSERT_NE(view, nullptr);
        QApplication::processEvents();
        view->repaint();
        ASSERT_EQ(view->Rects().size(), 2u);
        EXPECT_GE(view->width(), design);
        const QFontMetrics metrics(view->font());
        // Each cell must be strictly wider than its text's advance in the switch's own font.
        for (size_t i = 0; i < 2; ++i)
          EXPECT_GT(view->Rects()[i].width(), metrics.horizontalAdvance(view->Items()[int(i)]))
              << view->Items()[int(i)].toStdString();
      }
    }
  }
  QApplication::setFont(saved);
}

TEST_F(MainMenusTest, DisplayFontDialogOffersNoUnderlineOrStrikeOut) {
  int alive = 0;
  TRecordingTaskbar* display = nullptr;
  auto window = MakeWindow([&] {
    auto made = std::make_unique<TRecordingTaskbar>(alive);
    display = made.get();
    return made;
  });
  // Turns the taskbar display on, so that there is a display whose font can be set.
  window->acTaskbar().setChecked(false);
  window->acTaskbar().trigger();
  window->UpdateActions();
  ASSERT_NE(display, nullptr);
  // Stays -1 if no modal dialog ever appears, which fails the check below.
  int visibleEffects = -1;
  WhenModal([&](QWidget& Dialog) {
    visibleEffects = 0;
    for (const QCheckBox* box : Dialog.findChildren<QCheckBox*>())
      visibleEffects += box->isVisibleTo(&Dialog) ? 1 : 0;
    dynamic_cast<QDialog&>(Dialog).accept();
  });
  window->Action(TMainAction::Font)->trigger();
  EXPECT_EQ(visibleEffects, 0);
  // Even a style stored with underline or strike-out loses those bits.
  EXPECT_EQ(display->Font.Style & (TTaskbarFont::Underline | TTaskbarFont::StrikeOut), 0)
      << "a stored effect is not kept either";
  EXPECT_EQ(display->Font.Size, 9);
}

TEST_F(MainMenusTest, ExternalCommandsComeFromTheSettingsFileInOrderAndRunForEachSelectedProcess) {
  TFakeService service;
  service.SetProcesses({ProcessRow(11, "first"), ProcessRow(12, "second")});
  const std::filesystem::path out = Folder.Path() / "runs";
  std::filesystem::create_directories(out);
  // The first argument is the record's path, completed below by {ProcessID}. The second holds "=",
  // ";", "#" and quotes that must reach the program unchanged.
  const std::string recorder = std::string("'") + QV_ARGUMENT_RECORDER + "' '" + out.string();
  RememberWith({service.Host()}, "[ProcessHandlers]\n"
                                 "Record=" +
                                     recorder +
                                     "/{ProcessID}' 'a=b;c#d \"q\"' {FileName}\n"
                                     "Mail=mailto:{FileName}\n"
                                     "[ConnectionHandlers]\n"
                                     "Look up=https://example.org/?q={Address}\n");
  auto window = MakeWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->AnyReadyDevice(); }, WaitMs));
  // Loads the process table, so the handler menus can be built and processes selected.
  Poll(*window);
  ASSERT_EQ(window->ProcessHandlerActions().size(), 2u);
  EXPECT_EQ(window->ProcessHandlerActions()[0]->text(), u"Record"_qs);
  EXPECT_EQ(window->ProcessHandlerActions()[1]->text(), u"Mail"_qs);
  ASSERT_EQ(window->ConnectionHandlerActions().size(), 1u);
  EXPECT_EQ(window->pmProcess().actions().back(), window->ProcessHandlerActions()[1]) << "appended to the menu";
  window->UpdateActions();
  // With no process selected, process handlers stay disabled.
  EXPECT_FALSE(window->ProcessHandlerActions()[0]->isEnabled()) << "nothing selected";

  const TNodeId device = window->Model().Devices().front();
  // Selected in reverse order. Each selected process must still get its own run with its own pid
  // and file name.
  for (const char* exe : {"second", "first"})
    window->View().selectionModel()->select(ViewIndex(*window, ProcessNode(*window, device, QString::fromLatin1(exe))),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
  window->UpdateActions();
  ASSERT_TRUE(window->ProcessHandlerActions()[0]->isEnabled());
  // Connection handlers stay disabled while only processes are selected.
  EXPECT_FALSE(window->ConnectionHandlerActions()[0]->isEnabled());
  window->ProcessHandlerActions()[0]->trigger();
  for (const auto& [pid, exe] : {std::pair{"11", "first"}, std::pair{"12", "second"}}) {
    const std::filesystem::path record = out / pid;
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(record); }, WaitMs));
    // The recorder writes each argument after the path followed by NUL. {FileName} became the
    // process's path.
    EXPECT_EQ(ReadWhole(record), std::string("a=b;c#d \"q\"") + '\0' + "/usr/bin/" + exe + '\0');
  }

  // "mailto" is no address the desktop may open: the first run fails, the second never runs.
  const TRecordedMessages messages;
  window->ProcessHandlerActions()[1]->trigger();
  // One error only, although two processes are selected.
  ASSERT_EQ(messages.Shown().size(), 1);
  EXPECT_EQ(messages.Shown().front().Kind, TMessageKind::mkError);
}

TEST_F(MainMenusTest, TheProgramsFloatingGraphOpensWhenAskedFollowsTheChartAndGoesWithTheWindow) {
  {
    // The inner block saves and closes the store before the window reads the settings.
    TSettingsStore store(SettingsPath);
    store.Ini().WriteBool(u"Graph", u"AutoOpen", true);
    store.Save();
  }
  TMainWindowParts parts;
  parts.Balloon = &Balloon;
  parts.SettingsPath = SettingsPath;
  // The factory reads SettingsPath, so AutoOpen makes the window open a TfmFloatingGraph while it
  // is built.
  parts.CreateFloatingGraph = FloatingGraphFactory(SettingsPath);
  auto window = std::make_unique<TfmQuorvane>(DataModule, std::move(parts));
  // Stopped so that no timer tick runs during the checks.
  window->MainTimer().stop();
  const auto graphs = [] {
    std::vector<TfmFloatingGraph*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* graph = qobject_cast<TfmFloatingGraph*>(widget)) found.push_back(graph);
    return found;
  };
  // Exactly one graph window exists right after construction, but it is still hidden.
  ASSERT_EQ(graphs().size(), 1u);
  TfmFloatingGraph& graph = *graphs().front();
  // Shown once the message loop runs, as the window's own start-up is.
  EXPECT_FALSE(graph.isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return graph.isVisible(); }, WaitMs));
  auto* graphChart = graph.findChild<THistogram*>();
  ASSERT_NE(graphChart, nullptr);
  window->Action(TMainAction::ChartColumns)->trigger();
  EXPECT_EQ(graphChart->LineType(), 2);
  window->Action(TMainAction::Logarithmic)->trigger();
  EXPECT_TRUE(graphChart->Logarithmic());
  // Destroying the main window must also destroy its floating graph.
  window.reset();
  EXPECT_TRUE(graphs().empty());
}
