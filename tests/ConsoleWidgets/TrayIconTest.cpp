#include "GUI.TrayIcon.h"

#include "Support/QtPrinters.h"

#include <QAction>
#include <QPixmap>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Keeps every balloon in call order as a (title, text) pair, so a test can count them and read
// their wording.
class TRecordedBalloons final : public ITrayBalloon {
public:
  void ShowBalloon(const QString& Title, const QString& Text) override { Shown.emplace_back(Title, Text); }
  std::vector<std::pair<QString, QString>> Shown;
};

// The second argument marks the Exit command: with it set, no balloon is shown and the flag stays
// set. The first hide shows one balloon and clears the flag, so a later hide shows none.
TEST(TrayIconTest, BalloonShowsOnTheFirstHideOnlyAndNotWhenExiting) {
  TRecordedBalloons balloons;
  bool trayWarning = true;
  ShowTrayWarning(trayWarning, true, balloons);
  EXPECT_TRUE(balloons.Shown.empty()) << "the Exit command hides no window into the notification area";
  EXPECT_TRUE(trayWarning);

  ShowTrayWarning(trayWarning, false, balloons);
  ASSERT_EQ(balloons.Shown.size(), 1u);
  EXPECT_EQ(balloons.Shown[0].first, "Quorvane");
  EXPECT_EQ(balloons.Shown[0].second, "The application will keep running in the notification area. To quit it "
                                      "choose 'Exit' from the popup menu.");
  EXPECT_FALSE(trayWarning);

  ShowTrayWarning(trayWarning, false, balloons);
  EXPECT_EQ(balloons.Shown.size(), 1u);
}

// Separators appear as "-" so that their places can be compared as text.
QStringList MenuTexts(const QMenu& Menu) {
  QStringList texts;
  for (const QAction* action : Menu.actions())
    texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
  return texts;
}

// Actions left unset are skipped, and the menu holds the separators that fall between the actions
// it keeps.
TEST(TrayIconTest, MenuHoldsTheActionsThatExistInTheirOrder) {
  QAction graph("Graph"), show("Show Quorvane"), taskbar("Display Speed in Taskbar"), transparent("Transparent"),
      font("Font..."), exit("Exit");
  QMenu all;
  BuildTrayMenu(all, {&graph, &show, &taskbar, &transparent, &font, &exit});
  EXPECT_EQ(MenuTexts(all), QStringList({"Graph", "Show Quorvane", "-", "Display Speed in Taskbar", "Transparent",
                                         "Font...", "-", "Exit"}));
  QMenu now;
  BuildTrayMenu(now, {.ShowApp = &show, .ExitApp = &exit});
  EXPECT_EQ(MenuTexts(now), QStringList({"Show Quorvane", "-", "Exit"}));
}

// Here a menu is built and a balloon is shown on an icon that may have no notification area, and
// the menu must still hold the action.
TEST(TrayIconTest, IconWithoutANotificationAreaStillTakesItsMenuAndBalloon) {
  QPixmap picture(16, 16);
  picture.fill(Qt::blue);
  TTrayIcon icon{QIcon(picture)};
  QAction exit("Exit");
  BuildTrayMenu(icon.Menu(), {.ExitApp = &exit});
  icon.ShowBalloon("Quorvane", "text");
  EXPECT_EQ(MenuTexts(icon.Menu()), QStringList({"Exit"}));
}

} // namespace
