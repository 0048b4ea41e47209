/*
 * Checks how TConsoleSettings are read from and written to a TIniFile and to a settings file on
 * disk. WindowDefaults stands for the values the main window holds before loading, and
 * ChangedSettings moves every field off them, so an equal round trip shows each field was both
 * written and read. The fixture loads through LoadConsoleSettings, starting from WindowDefaults,
 * with a fixed list of three known languages and a key file in a temporary folder. Remembered
 * device passwords are stored protected with that key file. The later tests cover older
 * unprotected values, forged values, a key file that cannot be read, removed devices and a failed
 * protection.
 */
#include "GUI.ConsoleSettings.h"

#include "Common.Base64.h"
#include "Common.Lang.h"
#include "DataProtection.h"
#include "GUI.SettingsStore.h"

#include "Support/QtPrinters.h"
#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The known languages: a stored Lang must match one of these exactly, letter case included, or the
// default stays.
const QStringList Languages = {"Deutsch", "English", "Français"};

// The defaults the main window gives before it loads: three tree columns.
TConsoleSettings WindowDefaults() {
  TConsoleSettings settings;
  settings.Lang = "English";
  settings.Left = 100;
  settings.Top = 50;
  settings.Width = 800;
  settings.Height = 600;
  settings.BottomHeight = 150;
  // One entry per tree column, in the order of the State, Width and Pos keys the save writes;
  // positions 0, 1, 2 are also what an invalid set of stored positions falls back to.
  settings.Columns = {{true, 200, 0}, {true, 80, 1}, {true, 80, 2}};
  return settings;
}

// Every value other than its default.
TConsoleSettings ChangedSettings() {
  TConsoleSettings settings = WindowDefaults();
  settings.Lang = "Français";
  settings.Left = -20;
  settings.Top = 30;
  settings.Width = 1024;
  settings.Height = 700;
  settings.BottomHeight = 99;
  settings.Columns = {{false, 210, 2}, {true, 81, 0}, {false, 82, 1}};
  settings.ColorScheme = 3;
  settings.RecvColor = 0x0000FF;
  settings.SendColor = int32_t(0xFF000005); // a system colour
  settings.BackColor = 0;
  settings.TextColor = 0x123456;
  settings.RateValue = rvBits;
  settings.SizeFormat = vfGiga;
  settings.RateFormat = vfTera;
  settings.ViewChart = false;
  settings.ViewAsName = false;
  settings.ViewOnline = false;
  settings.ViewToolbar = false;
  settings.LineType = 2;
  settings.Logarithmic = true;
  settings.TickWidth = 3;
  settings.TrayWarning = false;
  settings.Taskbar = false;
  // The devices cover a non-ASCII password, a host with a port and nothing else, and an empty host
  // whose password holds '=' and a line break, characters that must survive as an INI value.
  settings.Devices = {{"127.0.0.1", "here", "pässwörd"}, {"server:8702", "", ""}, {"", "no host", "x=y\nz"}};
  settings.UsageForm.Splitter = 120;
  settings.UsageForm.Width = 640;
  settings.UsageForm.Height = 480;
  settings.UsageForm.NamedWidth = {1, 2, 3, 4};
  settings.UsageForm.DatedWidth = {5, 6, 7, 8};
  settings.ProcessHandlers = {{"Search", "https://example.com/?q={name}"}, {"Files", "nautilus {path}"}};
  settings.ConnectionHandlers = {{"Whois", "https://example.com/{remote-address}"}};
  return settings;
}

class ConsoleSettingsTest : public testing::Test {
protected:
  // Starting from WindowDefaults means any key the store lacks or rejects shows up as the default
  // value, which most tests compare against.
  TConsoleSettings Loaded(const TIniFile& Ini) const {
    TConsoleSettings settings = WindowDefaults();
    LoadConsoleSettings(Ini, settings, Languages, KeyFile);
    return settings;
  }

  qvtest::TempFolder Folder;
  // Lies in the temporary folder, and no save creates it unless it has a password to protect, as
  // the first test checks.
  std::filesystem::path KeyFile = Folder.Path() / "Quorvane.key";
};

TEST_F(ConsoleSettingsTest, EmptyStoreGivesTheDefaults) {
  const TConsoleSettings settings = Loaded(TIniFile());
  EXPECT_EQ(settings, WindowDefaults());
  // WindowDefaults does not set these fields, so these numbers are the ones TConsoleSettings
  // itself starts with, and an empty store leaves them unchanged.
  EXPECT_EQ(settings.RecvColor, 42495);
  EXPECT_EQ(settings.SendColor, 3329434);
  EXPECT_EQ(settings.BackColor, 8421504);
  EXPECT_EQ(settings.TextColor, 16777215);
  EXPECT_EQ(settings.LineType, 1);
  EXPECT_EQ(settings.TickWidth, 5);
  EXPECT_TRUE(settings.ViewChart && settings.ViewAsName && settings.ViewOnline && settings.ViewToolbar);
  EXPECT_TRUE(settings.TrayWarning && settings.Taskbar);
  EXPECT_TRUE(settings.Devices.empty());
  EXPECT_FALSE(std::filesystem::exists(KeyFile));
}

TEST_F(ConsoleSettingsTest, SavedSettingsReadBackThroughTheFile) {
  // The file lies in a subfolder that does not exist yet, so saving has to create it before the
  // stat checks below can succeed.
  const QString path = QString::fromStdString((Folder.Path() / "Orvindel" / "Quorvane.ini").string());
  TConsoleSettings changed = ChangedSettings();
  {
    // This store goes out of scope before the second one opens, so the reload sees only what Save
    // put on disk.
    TSettingsStore store(path);
    SaveConsoleSettings(store.Ini(), changed, store.KeyPath());
    // The external commands are written by their own windows.
    store.Ini().WriteSectionValues(u"ProcessHandlers", changed.ProcessHandlers);
    store.Ini().WriteSectionValues(u"ConnectionHandlers", changed.ConnectionHandlers);
    store.Save();
  }
  TSettingsStore store(path);
  TConsoleSettings settings = WindowDefaults();
  LoadConsoleSettings(store.Ini(), settings, Languages, store.KeyPath());
  EXPECT_EQ(settings, changed);
  // Both the settings file and the key file must carry permission bits 0600, readable and writable
  // by the owner only.
  for (const QString& file : {path, QString::fromStdString(store.KeyPath().string())}) {
    struct stat status {};
    ASSERT_EQ(stat(file.toLocal8Bit().constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << file.toStdString();
  }
  // The password must not appear as plain text in the stored value.
  EXPECT_FALSE(store.Ini().ReadString(u"Auto", u"Pass0", {}).contains("pässwörd"));
}

TEST_F(ConsoleSettingsTest, FileKeepsTheSectionsOfOtherWindows) {
  const QString path = QString::fromStdString((Folder.Path() / "Quorvane.ini").string());
  {
    TSettingsStore store(path);
    store.Ini().WriteInteger(u"Graph", u"Left", 12);
    store.Save();
  }
  TConsoleSettings changed = ChangedSettings();
  changed.Lang = Language().Language(); // a language of the console's own table
  // Cleared because the handler lists are written by their own windows and not by the console
  // save, so they would not come back from the file.
  changed.ProcessHandlers.clear();
  changed.ConnectionHandlers.clear();
  SaveConsoleSettingsFile(changed, path);
  TConsoleSettings settings = WindowDefaults();
  LoadConsoleSettingsFile(settings, path);
  EXPECT_EQ(settings, changed);
  // A section of another window, written before the console settings, survives the save.
  EXPECT_EQ(TSettingsStore(path).Ini().ReadInteger(u"Graph", u"Left", 0), 12);
}

TEST_F(ConsoleSettingsTest, KeysAreWrittenInTheirOrder) {
  TIniFile ini;
  TConsoleSettings settings = WindowDefaults();
  settings.Devices = {{"a", "b", "c"}};
  SaveConsoleSettings(ini, settings, KeyFile);
  QStringList sections;
  for (const TIniSection& section : ini.Sections()) {
    QStringList names;
    for (const TIniEntry& entry : section.Entries)
      names.append(entry.Name);
    sections.append(section.Name + ": " + names.join(' '));
  }
  // Sections come in a fixed order, and within Usage the widths alternate by index; one device
  // gives Count and one Name, Nick, Pass triple, and with empty handler lists no handler section
  // appears.
  EXPECT_EQ(sections, QStringList({
                          "Main: State Left Top Width Height BottomHeight ColorScheme RecvColor SendColor BackColor "
                          "TextColor RateValue SizeFormat RateFormat ViewChart ViewAsName ViewOnline ViewToolbar "
                          "TrayWarning Taskbar Lang",
                          "Columns: State0 Width0 Pos0 State1 Width1 Pos1 State2 Width2 Pos2",
                          "Chart: LineType Logarithmic TickWidth",
                          "Auto: Count Name0 Nick0 Pass0",
                          "Usage: FormSplitter FormState FormWidth FormHeight NamedWidth0 DatedWidth0 NamedWidth1 "
                          "DatedWidth1 NamedWidth2 DatedWidth2 NamedWidth3 DatedWidth3",
                      }));
}

TEST_F(ConsoleSettingsTest, BoundsOfAWindowNotNormalAreLeftAsStored) {
  TIniFile ini;
  TConsoleSettings settings = ChangedSettings();
  // This first save stores normal bounds. The second, for a maximised main window and a minimised
  // usage form, must store the states but leave those bounds, which is why the load returns this
  // save's numbers and not 5000.
  SaveConsoleSettings(ini, settings, KeyFile);
  TConsoleSettings maximised = settings;
  maximised.State = WindowStateMaximized;
  maximised.Left = maximised.Top = maximised.Width = maximised.Height = 5000;
  maximised.UsageForm.State = WindowStateMinimized;
  maximised.UsageForm.Width = maximised.UsageForm.Height = 5000;
  SaveConsoleSettings(ini, maximised, KeyFile);
  const TConsoleSettings read = Loaded(ini);
  EXPECT_EQ(read.State, WindowStateMaximized);
  EXPECT_EQ(QList<int32_t>({read.Left, read.Top, read.Width, read.Height}),
            QList<int32_t>({settings.Left, settings.Top, settings.Width, settings.Height}));
  EXPECT_EQ(read.UsageForm.State, WindowStateMinimized);
  EXPECT_EQ(read.UsageForm.Width, settings.UsageForm.Width);
  EXPECT_EQ(read.UsageForm.Height, settings.UsageForm.Height);
}

TEST_F(ConsoleSettingsTest, ValuesTheWindowCannotUseKeepTheirDefaults) {
  using TField = std::function<int64_t(const TConsoleSettings&)>;
  struct TCase {
    const char* Section;
    const char* Key;
    const char* Stored;
    TField Field;
  };
  // Each case names the field it spoils through a projection widened to int64_t, so one function
  // type serves fields of every integer and enum type.
  const TField state = [](const TConsoleSettings& S) { return S.State; };
  const TField width = [](const TConsoleSettings& S) { return S.Width; };
  const TField rateValue = [](const TConsoleSettings& S) { return int64_t(S.RateValue); };
  const TField lineType = [](const TConsoleSettings& S) { return S.LineType; };
  const TField devices = [](const TConsoleSettings& S) { return int64_t(S.Devices.size()); };
  // Each stored text is outside what the window can use: State 3 or -1, a width that is 0,
  // negative or beyond 32 bits, a non-numeric Left or colour, ViewChart as a word, and LineType 0
  // or 3, while 1 is the default and 2 round-trips in ChangedSettings.
  const TCase cases[] = {
      {"Main", "State", "3", state},
      {"Main", "State", "-1", state},
      {"Main", "Left", "left", [](const TConsoleSettings& S) { return S.Left; }},
      {"Main", "Width", "0", width},
      {"Main", "Width", "-640", width},
      {"Main", "Width", "99999999999", width},
      {"Main", "Height", "0", [](const TConsoleSettings& S) { return S.Height; }},
      {"Main", "BottomHeight", "0", [](const TConsoleSettings& S) { return S.BottomHeight; }},
      {"Main", "RateValue", "2", rateValue},
      {"Main", "RateValue", "256", rateValue},
      {"Main", "RateValue", "-1", rateValue},
      {"Main", "SizeFormat", "5", [](const TConsoleSettings& S) { return int64_t(S.SizeFormat); }},
      {"Main", "RateFormat", "-1", [](const TConsoleSettings& S) { return int64_t(S.RateFormat); }},
      {"Main", "RecvColor", "orange", [](const TConsoleSettings& S) { return S.RecvColor; }},
      {"Main", "ViewChart", "yes", [](const TConsoleSettings& S) { return int64_t(S.ViewChart); }},
      {"Chart", "LineType", "0", lineType},
      {"Chart", "LineType", "3", lineType},
      {"Chart", "TickWidth", "0", [](const TConsoleSettings& S) { return S.TickWidth; }},
      {"Columns", "Width1", "0", [](const TConsoleSettings& S) { return S.Columns[1].Width; }},
      {"Auto", "Count", "-1", devices},
      {"Auto", "Count", "1001", devices},
      {"Auto", "Count", "2147483647", devices},
      {"Usage", "FormState", "3", [](const TConsoleSettings& S) { return S.UsageForm.State; }},
      {"Usage", "FormWidth", "-1", [](const TConsoleSettings& S) { return S.UsageForm.Width; }},
      {"Usage", "FormSplitter", "-5", [](const TConsoleSettings& S) { return S.UsageForm.Splitter; }},
      {"Usage", "DatedWidth3", "-2", [](const TConsoleSettings& S) { return S.UsageForm.DatedWidth[3]; }},
  };
  const TConsoleSettings defaults = WindowDefaults();
  for (const TCase& item : cases) {
    TIniFile ini;
    ini.WriteString(QString(item.Section), QString(item.Key), item.Stored);
    const TConsoleSettings settings = Loaded(ini);
    EXPECT_EQ(item.Field(settings), item.Field(defaults)) << item.Section << "/" << item.Key << "=" << item.Stored;
    // Comparing the whole struct as well shows that a rejected value disturbs no other field.
    EXPECT_EQ(settings, defaults) << item.Section << "/" << item.Key << "=" << item.Stored;
  }
}

TEST_F(ConsoleSettingsTest, ColumnPositionsCountOnlyAsAWhole) {
  struct TCase {
    QStringList Stored; // Pos0, Pos1, Pos2; empty: not stored
    QList<int32_t> Expected;
  };
  // The stored positions count only if the three together use 0, 1 and 2 once each; a repeat, a 3,
  // a -1 or a non-number puts every column back at 0, 1, 2.
  const TCase cases[] = {
      {{"2", "0", "1"}, {2, 0, 1}},
      {{"", "2", "1"}, {0, 2, 1}}, // the missing one keeps its place, which completes
                                   // them
      {{"1", "1", "2"}, {0, 1, 2}},
      {{"0", "1", "3"}, {0, 1, 2}},
      {{"-1", "0", "1"}, {0, 1, 2}},
      {{"2", "x", "1"}, {0, 1, 2}},
  };
  for (const TCase& item : cases) {
    TIniFile ini;
    for (qsizetype i = 0; i < item.Stored.size(); ++i)
      if (!item.Stored[i].isEmpty()) ini.WriteString(u"Columns", QStringLiteral("Pos%1").arg(i), item.Stored[i]);
    const TConsoleSettings settings = Loaded(ini);
    QList<int32_t> positions;
    for (const TColumnSettings& column : settings.Columns)
      positions.append(column.Position);
    EXPECT_EQ(positions, item.Expected) << item.Stored.join(',').toStdString();
  }
}

TEST_F(ConsoleSettingsTest, UnknownLanguageKeepsTheDefaultAndAnExternalOneIsNotWritten) {
  struct TCase {
    const char* Stored;
    const char* Expected;
  };
  // Matching is exact: lower-case deutsch and the empty string fall back to English. A rejected
  // language still lets the rest load, with TickWidth taken from Chart and not from the stray Main
  // key.
  for (const TCase item :
       {TCase{"Deutsch", "Deutsch"}, TCase{"Klingon", "English"}, TCase{"deutsch", "English"}, TCase{"", "English"}}) {
    TIniFile ini;
    ini.WriteString(u"Main", u"Lang", item.Stored);
    ini.WriteInteger(u"Main", u"TickWidth", 9);
    ini.WriteInteger(u"Chart", u"TickWidth", 7);
    const TConsoleSettings settings = Loaded(ini);
    EXPECT_EQ(settings.Lang, item.Expected) << item.Stored;
    EXPECT_EQ(settings.TickWidth, 7) << "the rest is read";
  }

  TIniFile ini;
  ini.WriteString(u"Main", u"Lang", "Deutsch");
  TConsoleSettings settings = WindowDefaults();
  settings.Lang = "my-own-file";
  // A language loaded from its own file is not written, so the Lang already stored stays.
  settings.LanguageExternal = true;
  SaveConsoleSettings(ini, settings, KeyFile);
  EXPECT_EQ(ini.ReadString(u"Main", u"Lang", {}), "Deutsch");
}

TEST_F(ConsoleSettingsTest, OlderPasswordIsReadAndRewrittenProtected) {
  TIniFile ini;
  ini.WriteInteger(u"Auto", u"Count", 2);
  ini.WriteString(u"Auto", u"Name0", "127.0.0.1");
  // The older form is the password in plain Base64; the load must accept it, and the next save
  // must replace it with the protected form.
  ini.WriteString(u"Auto", u"Pass0", QString::fromStdString(EncodeBase64Line(std::string_view("pässwörd older form"))));
  ini.WriteString(u"Auto", u"Name1", "other");
  ini.WriteString(u"Auto", u"Pass1", "");
  TConsoleSettings settings = Loaded(ini);
  ASSERT_EQ(settings.Devices.size(), 2u);
  EXPECT_EQ(settings.Devices[0], (TRememberedDevice{"127.0.0.1", "", "pässwörd older form"}));
  EXPECT_EQ(settings.Devices[1], (TRememberedDevice{"other", "", ""}));

  SaveConsoleSettings(ini, settings, KeyFile);
  const std::vector<uint8_t> stored = DecodeBase64(ini.ReadString(u"Auto", u"Pass0", {}).toStdString());
  EXPECT_TRUE(IsProtectedForm(stored));
  // An empty password is written as an empty value and is not protected.
  EXPECT_EQ(ini.ReadString(u"Auto", u"Pass1", "missing"), "");
  // The protected value reads back to the same devices with the key file that the save created.
  EXPECT_EQ(Loaded(ini).Devices, settings.Devices);
}

TEST_F(ConsoleSettingsTest, ProtectedPasswordThatIsNotAuthenticReadsEmptyAndIsKeptAsStored) {
  TIniFile ini;
  TConsoleSettings settings = WindowDefaults();
  settings.Devices = {{"host", "", "secret"}};
  SaveConsoleSettings(ini, settings, KeyFile);
  std::vector<uint8_t> stored = DecodeBase64(ini.ReadString(u"Auto", u"Pass0", {}).toStdString());
  // Flipping one bit of the last stored byte makes the value fail authentication.
  stored.back() ^= 1;
  const QString forged = QString::fromStdString(EncodeBase64Line(stored));
  ini.WriteString(u"Auto", u"Pass0", forged);
  const TConsoleSettings loaded = Loaded(ini);
  // The device loads with an empty password, and its fourth member keeps the forged stored text so
  // that a save can write it back unchanged.
  EXPECT_EQ(loaded.Devices, (std::vector<TRememberedDevice>{{"host", "", "", forged}}));
  EXPECT_TRUE(loaded.KeyProblem.startsWith("the stored values were not made with the key file"))
      << loaded.KeyProblem.toStdString();
}

// A key file that cannot be read must not cost the remembered passwords: they read as
// unknown, every save writes them back as they were stored, and they return with the key.
TEST_F(ConsoleSettingsTest, PasswordsOfAKeyThatCannotBeReadAreKeptAndComeBackWithTheKey) {
  const std::filesystem::path saved = Folder.Path() / "key.saved";
  // Each case spoils the key file in its own way and names the text that the load's KeyProblem
  // must contain.
  const struct {
    const char* Name;
    std::function<void()> Damage;
    const char* Problem;
  } cases[] = {
      {"truncated", [&] { std::filesystem::resize_file(KeyFile, 31); }, "holds no key"},
      {"missing", [&] { std::filesystem::remove(KeyFile); }, "does not exist"},
      {"a folder in its place",
       [&] {
         std::filesystem::remove(KeyFile);
         std::filesystem::create_directory(KeyFile);
       },
       "holds no key"},
      {"another user's", [&] { ASSERT_EQ(chown(KeyFile.c_str(), 65534, 65534), 0); }, "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Handing the key file to another user needs root, so without root that case is skipped.
    if (std::string_view(c.Name) == "another user's" && geteuid() != 0) continue; // only root gives files away
    // remove_all also clears a folder left by a previous case, so the save below makes a fresh key
    // file.
    std::filesystem::remove_all(KeyFile);
    TIniFile ini;
    TConsoleSettings settings = WindowDefaults();
    settings.Devices = {{"a", "A", "pa"}, {"b", "B", ""}, {"c", "C", "pc"}};
    SaveConsoleSettings(ini, settings, KeyFile);
    // A copy of the intact key, restored at the end to show that the passwords return.
    std::filesystem::copy_file(KeyFile, saved, std::filesystem::copy_options::overwrite_existing);
    const QByteArray before = ini.Text();

    c.Damage();
    TConsoleSettings loaded = Loaded(ini);
    ASSERT_EQ(loaded.Devices.size(), 3u);
    // Only non-empty passwords depend on the key; they read as unreadable and empty.
    EXPECT_TRUE(loaded.Devices[0].PasswordUnreadable() && loaded.Devices[2].PasswordUnreadable());
    EXPECT_EQ(loaded.Devices[0].Password, "");
    EXPECT_FALSE(loaded.Devices[1].PasswordUnreadable()) << "an empty password needs no key";
    EXPECT_TRUE(loaded.KeyProblem.contains(QString::fromLatin1(c.Problem))) << loaded.KeyProblem.toStdString();
    // Saving what was loaded must write the same text, so the stored forms of the unreadable
    // passwords survive the save.
    SaveConsoleSettings(ini, loaded, KeyFile);
    EXPECT_EQ(ini.Text(), before) << "no save writes over the stored passwords";

    std::filesystem::remove_all(KeyFile);
    std::filesystem::copy_file(saved, KeyFile);
    // With the original key back, the same stored text gives the first passwords and no key
    // problem.
    loaded = Loaded(ini);
    EXPECT_EQ(loaded.Devices, settings.Devices) << "the key back, the passwords are back";
    EXPECT_TRUE(loaded.KeyProblem.isEmpty());
  }
}

TEST_F(ConsoleSettingsTest, RemovedDevicesLeaveNoPasswordBehind) {
  TIniFile ini;
  TConsoleSettings settings = WindowDefaults();
  settings.Devices = {{"a", "A", "pa"}, {"b", "B", "pb"}, {"c", "C", "pc"}};
  SaveConsoleSettings(ini, settings, KeyFile);
  // Three entries that are not passwords of the current devices: an index past the end, a
  // lower-case name with a leading zero, and a name with no index.
  ini.WriteString(u"Auto", u"Pass7", "stray");
  ini.WriteString(u"Auto", u"pass01", "not an index of ours");
  ini.WriteString(u"Auto", u"Password", "not a device's");

  settings.Devices.erase(settings.Devices.begin() + 1);
  // Removing the middle device moves c to index 1.
  SaveConsoleSettings(ini, settings, KeyFile);
  QStringList names;
  for (const TIniEntry& entry : ini.ReadSectionValues(u"Auto"))
    names.append(entry.Name);
  // Pass2, Pass7 and pass01 are gone while Password stays. Name2 and Nick2 are left in place,
  // Name2 still c, and the load ignores them because Count is 2.
  EXPECT_EQ(names,
            QStringList({"Count", "Name0", "Nick0", "Pass0", "Name1", "Nick1", "Pass1", "Name2", "Nick2", "Password"}));
  EXPECT_EQ(ini.ReadString(u"Auto", u"Name2", {}), "c");
  EXPECT_EQ(Loaded(ini).Devices, settings.Devices);
}

TEST_F(ConsoleSettingsTest, FailedProtectionLeavesTheStoreAsItWas) {
  TIniFile ini;
  SaveConsoleSettings(ini, ChangedSettings(), KeyFile);
  const QByteArray before = ini.Text();
  TConsoleSettings settings = WindowDefaults();
  settings.Devices = {{"host", "", "secret"}};
  // The key file's folder does not exist, so protecting the password throws; the store must then
  // hold exactly the text of the earlier save, with nothing partly written.
  EXPECT_ANY_THROW(SaveConsoleSettings(ini, settings, Folder.Path() / "missing" / "Quorvane.key"));
  EXPECT_EQ(ini.Text(), before);
}

} // namespace
