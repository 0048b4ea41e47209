/*
 * Reads and writes the display's keys in the "Deskband" section. Loading starts from the struct's
 * defaults and lets each stored key override its field, with a blank name or a size below 1
 * falling back to the defaults.
 */
#include "GUI.Taskbar.Settings.h"

namespace {

constexpr QStringView Section = u"Deskband";
constexpr QStringView TransparentKey = u"Transparent";
constexpr QStringView FontNameKey = u"FontName";
constexpr QStringView FontSizeKey = u"FontSize";
constexpr QStringView FontStyleKey = u"FontStyle";
constexpr QStringView WidthKey = u"Width";
constexpr QStringView HeightKey = u"Height";

} // namespace

TTaskbarSettings LoadTaskbarSettings(const TIniFile& Ini, const QString& DefaultFontName,
                                     const std::function<QSize(const TTaskbarFont&)>& DefaultSize) {
  TTaskbarSettings settings;
  settings.Transparent = Ini.ReadBool(Section, TransparentKey, settings.Transparent);
  settings.Font.Name = Ini.ReadString(Section, FontNameKey, DefaultFontName);
  if (settings.Font.Name.trimmed().isEmpty()) settings.Font.Name = DefaultFontName;
  settings.Font.Size = Ini.ReadInteger(Section, FontSizeKey, TTaskbarSettings::DefaultFontSize);
  if (settings.Font.Size < 1) settings.Font.Size = TTaskbarSettings::DefaultFontSize;
  // Only the low byte is kept: a stored 257 reads as 1, which is Bold alone.
  settings.Font.Style = static_cast<uint8_t>(Ini.ReadInteger(Section, FontStyleKey, 0) & 0xFF);
  // This is called after the font is read, so the default size fits the stored font rather than
  // the built-in one.
  if (DefaultSize) {
    const QSize size = DefaultSize(settings.Font);
    settings.Width = size.width();
    settings.Height = size.height();
  }
  // Stored sizes win over the computed default; a missing key keeps that default.
  settings.Width = Ini.ReadInteger(Section, WidthKey, settings.Width);
  settings.Height = Ini.ReadInteger(Section, HeightKey, settings.Height);
  return settings;
}

void SaveTaskbarSettings(TIniFile& Ini, const TTaskbarSettings& Settings, bool Vertical) {
  Ini.WriteBool(Section, TransparentKey, Settings.Transparent);
  Ini.WriteString(Section, FontNameKey, Settings.Font.Name);
  Ini.WriteInteger(Section, FontSizeKey, Settings.Font.Size);
  Ini.WriteInteger(Section, FontStyleKey, Settings.Font.Style);
  if (Vertical)
    Ini.WriteInteger(Section, HeightKey, Settings.Height);
  else
    Ini.WriteInteger(Section, WidthKey, Settings.Width);
}
