/*
 * Checks that FindCmdLineSwitch finds the auto switch in an argument list whose first entry is the
 * program and is never searched.
 */
#include "GUI.CommandLine.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLineTest, AutoSwitchIsFoundWithEitherMarkInAnyCase) {
  struct TCase {
    QStringList Arguments;
    bool Found;
  };
  // Found only as a whole argument after a single '-' or '/', in any letter case; a bare word, a
  // doubled dash, a backslash, a longer word or a partial word does not count.
  const TCase cases[] = {
      {{"QVGUI", "-auto"}, true},
      {{"QVGUI", "/auto"}, true},
      {{"QVGUI", "-AUTO"}, true},
      {{"QVGUI", "/Auto"}, true},
      {{"QVGUI", "other", "/aUtO", "more"}, true},
      {{"QVGUI"}, false},
      {{}, false},
      {{"-auto"}, false}, // the program itself
      {{"QVGUI", "auto"}, false},
      {{"QVGUI", "--auto"}, false},
      {{"QVGUI", "-autostart"}, false},
      {{"QVGUI", "-au"}, false},
      {{"QVGUI", "\\auto"}, false},
      {{"QVGUI", "-"}, false},
  };
  for (const TCase& item : cases)
    EXPECT_EQ(FindCmdLineSwitch(item.Arguments, AutoSwitch), item.Found) << item.Arguments.join(' ').toStdString();
}

} // namespace
