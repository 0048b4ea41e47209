/*
 * Reads and writes the console's settings record in an INI store, one named key per field, grouped
 * into sections. Loading starts from the defaults already in the record and replaces each one only
 * with a stored value that passes its check, so a missing or bad key leaves that default in place.
 * Remembered passwords go through ProtectPassword and UnprotectPassword with a key file; a
 * password that cannot be unprotected keeps its stored text, so saving writes it back as it was,
 * and KeyProblem says why. The two File functions open a TSettingsStore at a path for one load or
 * one save, and only the save calls Save.
 */
#include "GUI.ConsoleSettings.h"

#include "Common.Base64.h"
#include "Common.Lang.h"
#include "DataProtection.h"

#include <algorithm>

namespace {

// Section and key names as they appear in the store; indexed keys get a decimal suffix from
// Indexed, so WidthKey with index 3 becomes "Width3".
constexpr QStringView MainSection = u"Main";
constexpr QStringView ColumnsSection = u"Columns";
constexpr QStringView ChartSection = u"Chart";
constexpr QStringView AutoSection = u"Auto";
constexpr QStringView UsageSection = u"Usage";
constexpr QStringView ProcessHandlersSection = u"ProcessHandlers";
constexpr QStringView ConnectionHandlersSection = u"ConnectionHandlers";

constexpr QStringView LangKey = u"Lang";
constexpr QStringView LeftKey = u"Left";
constexpr QStringView TopKey = u"Top";
constexpr QStringView WidthKey = u"Width";
constexpr QStringView HeightKey = u"Height";
constexpr QStringView StateKey = u"State";
constexpr QStringView BottomHeightKey = u"BottomHeight";
constexpr QStringView PosKey = u"Pos";
constexpr QStringView ColorSchemeKey = u"ColorScheme";
constexpr QStringView RecvColorKey = u"RecvColor";
constexpr QStringView SendColorKey = u"SendColor";
constexpr QStringView BackColorKey = u"BackColor";
constexpr QStringView TextColorKey = u"TextColor";
constexpr QStringView RateValueKey = u"RateValue";
constexpr QStringView SizeFormatKey = u"SizeFormat";
constexpr QStringView RateFormatKey = u"RateFormat";
constexpr QStringView ViewChartKey = u"ViewChart";
constexpr QStringView ViewAsNameKey = u"ViewAsName";
constexpr QStringView ViewOnlineKey = u"ViewOnline";
constexpr QStringView ViewToolbarKey = u"ViewToolbar";
constexpr QStringView LineTypeKey = u"LineType";
constexpr QStringView LogarithmicKey = u"Logarithmic";
constexpr QStringView TickWidthKey = u"TickWidth";
constexpr QStringView TrayWarningKey = u"TrayWarning";
constexpr QStringView TaskbarKey = u"Taskbar";
constexpr QStringView CountKey = u"Count";
constexpr QStringView NameKey = u"Name";
constexpr QStringView NickKey = u"Nick";
constexpr QStringView PassKey = u"Pass";
constexpr QStringView FormStateKey = u"FormState";
constexpr QStringView FormWidthKey = u"FormWidth";
constexpr QStringView FormHeightKey = u"FormHeight";
constexpr QStringView FormSplitterKey = u"FormSplitter";
constexpr QStringView NamedWidthKey = u"NamedWidth";
constexpr QStringView DatedWidthKey = u"DatedWidth";

// The only two LineType values that LoadConsoleSettings accepts; any other stored value keeps the
// default.
constexpr int32_t LineTypeLine = 1;
constexpr int32_t LineTypeColumns = 2;

// "State" followed by the index: the key of item Index.
QString Indexed(QStringView Name, std::size_t Index) { return Name.toString() + QString::number(Index); }

// The stored integer when Valid accepts it, else Default.
template <typename TValid>
int32_t ReadChecked(const TIniFile& Ini, QStringView Section, QStringView Name, int32_t Default, TValid Valid) {
  // Default is both ReadInteger's fallback and the result for a rejected value, so a missing key
  // and a bad one give the same result: a stored Width of 0 checked with IsSize gives the default
  // width.
  const int32_t value = Ini.ReadInteger(Section, Name, Default);
  return Valid(value) ? value : Default;
}

// Window states are accepted as the closed range 0..2, so this check relies on the three constants
// staying consecutive.
bool IsWindowState(int32_t Value) { return Value >= WindowStateNormal && Value <= WindowStateMaximized; }
bool IsSize(int32_t Value) { return Value >= 1; }
bool IsNotNegative(int32_t Value) { return Value >= 0; }
// Accepts every integer from vfAuto through vfTera, compared as plain ints.
bool IsValueFormat(int32_t Value) { return Value >= int32_t(vfAuto) && Value <= int32_t(vfTera); }

// Only as many columns as the caller sized Columns to are read; stored keys for higher indices are
// ignored.
void LoadColumns(const TIniFile& Ini, std::vector<TColumnSettings>& Columns) {
  for (std::size_t i = 0; i < Columns.size(); ++i) {
    Columns[i].Visible = Ini.ReadBool(ColumnsSection, Indexed(StateKey, i), Columns[i].Visible);
    Columns[i].Width = ReadChecked(Ini, ColumnsSection, Indexed(WidthKey, i), Columns[i].Width, IsSize);
  }
  // The positions count only as a whole: each position once.
  std::vector<int32_t> positions;
  // A missing Pos key gives that column's current position, and that value takes part in the check
  // below.
  for (std::size_t i = 0; i < Columns.size(); ++i)
    positions.push_back(Ini.ReadInteger(ColumnsSection, Indexed(PosKey, i), Columns[i].Position));
  std::vector<int32_t> sorted = positions;
  std::sort(sorted.begin(), sorted.end());
  // The positions must be exactly 0..n-1 once each. For example, Pos 2,0,1 sorts to 0,1,2 and is
  // taken, while 0,0,2 fails at sorted[1] and all positions stay as they were. Visibility and
  // widths above are kept in either case.
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != static_cast<int32_t>(i)) return;
  // The unsorted list is applied, so column i gets the position stored for it.
  for (std::size_t i = 0; i < Columns.size(); ++i)
    Columns[i].Position = positions[i];
}

void LoadDevices(const TIniFile& Ini, std::vector<TRememberedDevice>& Devices, const std::filesystem::path& KeyFile) {
  // A Count outside 0..MaxRememberedDevices reads as 0, which loads no devices at all.
  const int32_t count = ReadChecked(Ini, AutoSection, CountKey, 0,
                                    [](int32_t Value) { return Value >= 0 && Value <= MaxRememberedDevices; });
  // Devices already in the record are dropped, even when count is 0.
  Devices.clear();
  for (int32_t i = 0; i < count; ++i) {
    const auto index = static_cast<std::size_t>(i);
    TRememberedDevice device{Ini.ReadString(AutoSection, Indexed(NameKey, index), QString()),
                             Ini.ReadString(AutoSection, Indexed(NickKey, index), QString()), QString(), QString()};
    const QString stored = Ini.ReadString(AutoSection, Indexed(PassKey, index), QString());
    // An empty stored value reads as an empty, readable password. Any value that fails is
    // therefore non-empty, so keeping it in StoredPassword makes PasswordUnreadable true.
    if (const std::optional<QString> password = UnprotectPassword(stored, KeyFile))
      device.Password = *password;
    else
      device.StoredPassword = stored; // kept as it is: the key may come back
    Devices.push_back(std::move(device));
  }
}

// Why the passwords could not be read: the key file's problem, or that they were not
// made with this key.
QString KeyProblemText(const std::filesystem::path& KeyFile) {
  // An empty problem means the key file itself can be used, so the failure is put down to the
  // values not matching this key.
  const std::string problem = KeyFileProblem(KeyFile);
  return QString::fromStdString(
      problem.empty() ? "the stored values were not made with the key file " + KeyFile.string() : problem);
}

// Usage sizes accept 0 because 0 stands for the window's design value, unlike the main window's
// sizes, which must be at least 1.
void LoadUsage(const TIniFile& Ini, TConsoleSettings& Settings) {
  Settings.UsageForm.State = ReadChecked(Ini, UsageSection, FormStateKey, Settings.UsageForm.State, IsWindowState);
  Settings.UsageForm.Width = ReadChecked(Ini, UsageSection, FormWidthKey, Settings.UsageForm.Width, IsNotNegative);
  Settings.UsageForm.Height = ReadChecked(Ini, UsageSection, FormHeightKey, Settings.UsageForm.Height, IsNotNegative);
  Settings.UsageForm.Splitter =
      ReadChecked(Ini, UsageSection, FormSplitterKey, Settings.UsageForm.Splitter, IsNotNegative);
  for (std::size_t i = 0; i < UsageColumnCount; ++i) {
    Settings.UsageForm.NamedWidth[i] =
        ReadChecked(Ini, UsageSection, Indexed(NamedWidthKey, i), Settings.UsageForm.NamedWidth[i], IsNotNegative);
    Settings.UsageForm.DatedWidth[i] =
        ReadChecked(Ini, UsageSection, Indexed(DatedWidthKey, i), Settings.UsageForm.DatedWidth[i], IsNotNegative);
  }
}

// A "Pass" key followed by a decimal index: a remembered password.
bool IsPasswordKey(QStringView Name) {
  // Needs at least one character after a case-insensitive "Pass": "Pass" alone and "PassX" give
  // false, "pass12" gives true.
  if (Name.size() <= PassKey.size() || !Name.startsWith(PassKey, Qt::CaseInsensitive)) return false;
  const QStringView digits = Name.sliced(PassKey.size());
  // Char.isDigit also matches digits from non-Latin scripts, so the < 0x80 test limits the suffix
  // to ASCII 0-9.
  return std::all_of(digits.begin(), digits.end(), [](QChar Char) { return Char.isDigit() && Char.unicode() < 0x80; });
}

// Keeps only the names Pass0 through Pass(Count-1), compared without regard to case. With Count 2,
// "Pass0" and "PASS1" stay, while "Pass2" and "Pass01" are deleted, because "Pass01" is not the
// text "Pass1". With Count 0, every Pass key goes.
void DeletePasswordsBeyond(TIniFile& Ini, std::size_t Count) {
  for (const TIniEntry& entry : Ini.ReadSectionValues(AutoSection)) {
    if (!IsPasswordKey(entry.Name)) continue;
    bool kept = false;
    for (std::size_t i = 0; i < Count && !kept; ++i)
      kept = entry.Name.compare(Indexed(PassKey, i), Qt::CaseInsensitive) == 0;
    if (!kept) Ini.DeleteKey(AutoSection, entry.Name);
  }
}

} // namespace

QString ProtectPassword(const QString& Password, const std::filesystem::path& KeyFile) {
  // An empty password is stored as an empty string and is never passed to ProtectData.
  if (Password.isEmpty()) return QString();
  // The protected bytes are the password's UTF-8, encoded as one line of Base64.
  const QByteArray plain = Password.toUtf8();
  const std::vector<uint8_t> protectedBytes =
      ProtectData(std::span(reinterpret_cast<const uint8_t*>(plain.constData()), plain.size()), KeyFile);
  return QString::fromStdString(EncodeBase64Line(protectedBytes));
}

std::optional<QString> UnprotectPassword(const QString& Stored, const std::filesystem::path& KeyFile) {
  // This mirrors ProtectPassword, so an empty stored value reads as an empty password rather than
  // as none.
  if (Stored.isEmpty()) return QString();
  const std::vector<uint8_t> bytes = DecodeBase64(Stored.toStdString());
  const TUnprotectedData result = UnprotectData(bytes, KeyFile);
  switch (result.Status) {
  case TUnprotectStatus::Authentic:
    return QString::fromUtf8(result.Data.data(), static_cast<qsizetype>(result.Data.size()));
  // A value that is not in protected form is read as the older form: the decoded Base64 bytes are
  // taken as the UTF-8 password itself.
  case TUnprotectStatus::NotProtected:
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  case TUnprotectStatus::Failed:
    break;
  }
  return std::nullopt;
}

void LoadConsoleSettings(const TIniFile& Ini, TConsoleSettings& Settings, const QStringList& Languages,
                         const std::filesystem::path& KeyFile) {
  // A stored language is taken only when Languages holds it; otherwise the caller's default stays.
  const QString lang = Ini.ReadString(MainSection, LangKey, Settings.Lang);
  if (Languages.contains(lang)) Settings.Lang = lang;
  // Left, Top, ColorScheme and the colours are read with no range check; only sizes, states and
  // enumerations are checked.
  Settings.Left = Ini.ReadInteger(MainSection, LeftKey, Settings.Left);
  Settings.Top = Ini.ReadInteger(MainSection, TopKey, Settings.Top);
  Settings.Width = ReadChecked(Ini, MainSection, WidthKey, Settings.Width, IsSize);
  Settings.Height = ReadChecked(Ini, MainSection, HeightKey, Settings.Height, IsSize);
  Settings.State = ReadChecked(Ini, MainSection, StateKey, Settings.State, IsWindowState);
  Settings.BottomHeight = ReadChecked(Ini, MainSection, BottomHeightKey, Settings.BottomHeight, IsSize);
  LoadColumns(Ini, Settings.Columns);
  Settings.ColorScheme = Ini.ReadInteger(MainSection, ColorSchemeKey, Settings.ColorScheme);
  Settings.RecvColor = Ini.ReadInteger(MainSection, RecvColorKey, Settings.RecvColor);
  Settings.SendColor = Ini.ReadInteger(MainSection, SendColorKey, Settings.SendColor);
  Settings.BackColor = Ini.ReadInteger(MainSection, BackColorKey, Settings.BackColor);
  Settings.TextColor = Ini.ReadInteger(MainSection, TextColorKey, Settings.TextColor);
  Settings.RateValue =
      TRateValue(ReadChecked(Ini, MainSection, RateValueKey, int32_t(Settings.RateValue),
                             [](int32_t Value) { return Value == int32_t(rvBytes) || Value == int32_t(rvBits); }));
  Settings.SizeFormat =
      TValueFormat(ReadChecked(Ini, MainSection, SizeFormatKey, int32_t(Settings.SizeFormat), IsValueFormat));
  Settings.RateFormat =
      TValueFormat(ReadChecked(Ini, MainSection, RateFormatKey, int32_t(Settings.RateFormat), IsValueFormat));
  Settings.ViewChart = Ini.ReadBool(MainSection, ViewChartKey, Settings.ViewChart);
  Settings.ViewAsName = Ini.ReadBool(MainSection, ViewAsNameKey, Settings.ViewAsName);
  Settings.ViewOnline = Ini.ReadBool(MainSection, ViewOnlineKey, Settings.ViewOnline);
  Settings.ViewToolbar = Ini.ReadBool(MainSection, ViewToolbarKey, Settings.ViewToolbar);
  Settings.LineType = ReadChecked(Ini, ChartSection, LineTypeKey, Settings.LineType,
                                  [](int32_t Value) { return Value == LineTypeLine || Value == LineTypeColumns; });
  Settings.Logarithmic = Ini.ReadBool(ChartSection, LogarithmicKey, Settings.Logarithmic);
  Settings.TickWidth = ReadChecked(Ini, ChartSection, TickWidthKey, Settings.TickWidth, IsSize);
  Settings.TrayWarning = Ini.ReadBool(MainSection, TrayWarningKey, Settings.TrayWarning);
  Settings.Taskbar = Ini.ReadBool(MainSection, TaskbarKey, Settings.Taskbar);
  LoadDevices(Ini, Settings.Devices, KeyFile);
  // KeyProblem is cleared first, so a reload in which every password reads leaves no stale
  // message.
  Settings.KeyProblem.clear();
  if (std::any_of(Settings.Devices.begin(), Settings.Devices.end(),
                  [](const TRememberedDevice& Device) { return Device.PasswordUnreadable(); }))
    Settings.KeyProblem = KeyProblemText(KeyFile);
  LoadUsage(Ini, Settings);
  // The handler lists are replaced as a whole by the sections' entries, in stored order.
  Settings.ProcessHandlers = Ini.ReadSectionValues(ProcessHandlersSection);
  Settings.ConnectionHandlers = Ini.ReadSectionValues(ConnectionHandlersSection);
}

void SaveConsoleSettings(TIniFile& Ini, const TConsoleSettings& Settings, const std::filesystem::path& KeyFile) {
  // Every password is protected before the first write. An unreadable one is written back as its
  // stored text, never protected again.
  QStringList passwords;
  for (const TRememberedDevice& device : Settings.Devices)
    passwords.append(device.PasswordUnreadable() ? device.StoredPassword : ProtectPassword(device.Password, KeyFile));

  // The bounds are written only in the normal state, so a maximised or minimised window leaves the
  // last normal bounds in the store.
  Ini.WriteInteger(MainSection, StateKey, Settings.State);
  if (Settings.State == WindowStateNormal) {
    Ini.WriteInteger(MainSection, LeftKey, Settings.Left);
    Ini.WriteInteger(MainSection, TopKey, Settings.Top);
    Ini.WriteInteger(MainSection, WidthKey, Settings.Width);
    Ini.WriteInteger(MainSection, HeightKey, Settings.Height);
  }
  Ini.WriteInteger(MainSection, BottomHeightKey, Settings.BottomHeight);
  for (std::size_t i = 0; i < Settings.Columns.size(); ++i) {
    Ini.WriteBool(ColumnsSection, Indexed(StateKey, i), Settings.Columns[i].Visible);
    Ini.WriteInteger(ColumnsSection, Indexed(WidthKey, i), Settings.Columns[i].Width);
    Ini.WriteInteger(ColumnsSection, Indexed(PosKey, i), Settings.Columns[i].Position);
  }
  Ini.WriteInteger(MainSection, ColorSchemeKey, Settings.ColorScheme);
  Ini.WriteInteger(MainSection, RecvColorKey, Settings.RecvColor);
  Ini.WriteInteger(MainSection, SendColorKey, Settings.SendColor);
  Ini.WriteInteger(MainSection, BackColorKey, Settings.BackColor);
  Ini.WriteInteger(MainSection, TextColorKey, Settings.TextColor);
  Ini.WriteInteger(MainSection, RateValueKey, int32_t(Settings.RateValue));
  Ini.WriteInteger(MainSection, SizeFormatKey, int32_t(Settings.SizeFormat));
  Ini.WriteInteger(MainSection, RateFormatKey, int32_t(Settings.RateFormat));
  Ini.WriteBool(MainSection, ViewChartKey, Settings.ViewChart);
  Ini.WriteBool(MainSection, ViewAsNameKey, Settings.ViewAsName);
  Ini.WriteBool(MainSection, ViewOnlineKey, Settings.ViewOnline);
  Ini.WriteBool(MainSection, ViewToolbarKey, Settings.ViewToolbar);
  Ini.WriteBool(MainSection, TrayWarningKey, Settings.TrayWarning);
  Ini.WriteBool(MainSection, TaskbarKey, Settings.Taskbar);
  Ini.WriteInteger(ChartSection, LineTypeKey, Settings.LineType);
  Ini.WriteBool(ChartSection, LogarithmicKey, Settings.Logarithmic);
  Ini.WriteInteger(ChartSection, TickWidthKey, Settings.TickWidth);
  Ini.WriteInteger(AutoSection, CountKey, static_cast<int32_t>(Settings.Devices.size()));
  for (std::size_t i = 0; i < Settings.Devices.size(); ++i) {
    Ini.WriteString(AutoSection, Indexed(NameKey, i), Settings.Devices[i].Host);
    Ini.WriteString(AutoSection, Indexed(NickKey, i), Settings.Devices[i].Nick);
    // passwords was built in Devices order, so index i matches device i.
    Ini.WriteString(AutoSection, Indexed(PassKey, i), passwords[static_cast<qsizetype>(i)]);
  }
  // This runs after the new Pass0..Pass(n-1) are written, so it removes only keys left over from a
  // longer list.
  DeletePasswordsBeyond(Ini, Settings.Devices.size());
  // With a language file in use, the stored Lang is left as it was.
  if (!Settings.LanguageExternal) Ini.WriteString(MainSection, LangKey, Settings.Lang);
  Ini.WriteInteger(UsageSection, FormSplitterKey, Settings.UsageForm.Splitter);
  Ini.WriteInteger(UsageSection, FormStateKey, Settings.UsageForm.State);
  // The usage window follows the same rule: its size is written only in the normal state, while
  // the splitter and column widths are always written.
  if (Settings.UsageForm.State == WindowStateNormal) {
    Ini.WriteInteger(UsageSection, FormWidthKey, Settings.UsageForm.Width);
    Ini.WriteInteger(UsageSection, FormHeightKey, Settings.UsageForm.Height);
  }
  for (std::size_t i = 0; i < UsageColumnCount; ++i) {
    Ini.WriteInteger(UsageSection, Indexed(NamedWidthKey, i), Settings.UsageForm.NamedWidth[i]);
    Ini.WriteInteger(UsageSection, Indexed(DatedWidthKey, i), Settings.UsageForm.DatedWidth[i]);
  }
}

void LoadConsoleSettingsFile(TConsoleSettings& Settings, const QString& Path) {
  const TSettingsStore store(Path);
  LoadConsoleSettings(store.Ini(), Settings, Language().GetLanguages(), store.KeyPath());
}

void SaveConsoleSettingsFile(const TConsoleSettings& Settings, const QString& Path) {
  TSettingsStore store(Path);
  // If SaveConsoleSettings throws, Save is never reached, so the file on disk stays unchanged.
  SaveConsoleSettings(store.Ini(), Settings, store.KeyPath());
  store.Save();
}
