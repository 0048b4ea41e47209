/*
 * Checks how the taskbar panel's settings are read from and written to the Deskband section of an
 * INI file. LoadTaskbarSettings replaces missing or bad values with defaults; the default font
 * name comes from the caller. SaveTaskbarSettings writes the width beside a horizontal panel and
 * adds the height beside a vertical one. Results are checked after a round trip through the
 * written text.
 */
#include "GUI.Taskbar.Settings.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QStringList>

// Lets gtest print a font as {name, size, style} in failure messages.
inline void PrintTo(const TTaskbarFont& Font, std::ostream* Stream) {
  *Stream << '{' << Font.Name.toStdString() << ", " << Font.Size << ", " << int(Font.Style) << '}';
}

namespace {

const QString DefaultFont = "DejaVu Sans";

// The key names of one section, in the order the INI keeps them.
QStringList KeysOf(const TIniFile& Ini, const QString& Section) {
  QStringList keys;
  for (const TIniEntry& entry : Ini.ReadSectionValues(Section))
    keys << entry.Name;
  return keys;
}

TEST(TaskbarSettingsTest, EmptySettingsReadAsDefaults) {
  const TTaskbarSettings settings = LoadTaskbarSettings(TIniFile(), DefaultFont);
  EXPECT_TRUE(settings.Transparent);
  EXPECT_EQ(settings.Font, (TTaskbarFont{DefaultFont, 9, 0}));
  EXPECT_EQ(settings.Width, 120);
  EXPECT_EQ(settings.Height, 60);
}

TEST(TaskbarSettingsTest, HorizontalWritesWidthOnlyAndVerticalHeightOnlyInTheirOrder) {
  TTaskbarSettings changed;
  changed.Transparent = false;
  changed.Font = {"Liberation Serif", 14, TTaskbarFont::Bold | TTaskbarFont::StrikeOut};
  changed.Width = 210;
  changed.Height = 77;

  TIniFile ini;
  SaveTaskbarSettings(ini, changed, false);
  EXPECT_EQ(KeysOf(ini, "Deskband"), QStringList({"Transparent", "FontName", "FontSize", "FontStyle", "Width"}));
  TTaskbarSettings expected = changed;
  expected.Height = 60; // never written: the default
  EXPECT_EQ(LoadTaskbarSettings(TIniFile::Parse(ini.Text()), DefaultFont), expected);

  // Beside a vertical panel the height joins; the width stays as stored.
  changed.Width = 999;
  // The same ini is written again. A vertical save does not write the width, so the stored 210
  // stays and 999 never reaches the file.
  SaveTaskbarSettings(ini, changed, true);
  EXPECT_EQ(KeysOf(ini, "Deskband"),
            QStringList({"Transparent", "FontName", "FontSize", "FontStyle", "Width", "Height"}));
  expected.Height = 77;
  EXPECT_EQ(LoadTaskbarSettings(TIniFile::Parse(ini.Text()), DefaultFont), expected);
}

TEST(TaskbarSettingsTest, BadFontValuesTakeTheirDefaults) {
  struct TCase {
    const char* Name;
    QByteArray Text;
    TTaskbarFont Expected;
  };
  // A size of 0, a negative size or a non-numeric size falls back to 9, while 1 is kept. An empty
  // or quoted-blank name takes the default name. Style keeps its low eight bits, so 257 gives 1
  // and -1 gives 0xFF.
  const TCase cases[] = {
      {"size zero", "FontName=Mono\nFontSize=0", {"Mono", 9, 0}},
      {"size negative", "FontName=Mono\nFontSize=-12", {"Mono", 9, 0}},
      {"size no number", "FontName=Mono\nFontSize=large", {"Mono", 9, 0}},
      {"size kept", "FontName=Mono\nFontSize=1", {"Mono", 1, 0}},
      {"name empty", "FontName=\nFontSize=11", {DefaultFont, 11, 0}},
      {"name blank", "FontName=\"  \"\nFontSize=11", {DefaultFont, 11, 0}},
      {"style low bits", "FontStyle=257", {DefaultFont, 9, 1}},
      {"style all bits", "FontStyle=-1", {DefaultFont, 9, 0xFF}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case's keys are placed under the Deskband header before parsing.
    const TIniFile ini = TIniFile::Parse("[Deskband]\n" + c.Text + "\n");
    EXPECT_EQ(LoadTaskbarSettings(ini, DefaultFont).Font, c.Expected);
  }
}

} // namespace
