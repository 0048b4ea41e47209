#pragma once

#include "Common.UITypes.h"
#include "GUI.IniFile.h"
#include "GUI.SettingsStore.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

// The main window's settings as one plain record, and their reading from and writing to
// the settings store (sections "Main", "Columns", "Chart", "Auto", "Usage", and the
// external commands' "ProcessHandlers" and "ConnectionHandlers"). The window fills the
// record's defaults that depend on it (language, bounds, panel height, columns) before it
// loads, reads the record into its controls, and fills the record from them to save.
//
// Values that the window could not use keep their defaults when read: a window or usage
// window state other than 0 (normal), 1 (minimised) or 2 (maximised); a size below 1; a
// "RateValue" other than 0 or 1; a "SizeFormat" or "RateFormat" outside 0..4; a
// "LineType" other than 1 (line graph) or 2 (averaged columns); a "TickWidth" below 1;
// column positions that are not each position once; a "Count" below 0 or above
// MaxRememberedDevices; a "Lang" the language table does not hold; usage window sizes
// below 0.

// Window states as stored.
inline constexpr int32_t WindowStateNormal = 0;
inline constexpr int32_t WindowStateMinimized = 1;
inline constexpr int32_t WindowStateMaximized = 2;

// The most remembered services read (each one is a worker thread).
inline constexpr int32_t MaxRememberedDevices = 1000;

// The number of columns of each of the usage window's two lists.
inline constexpr std::size_t UsageColumnCount = 4;
using TUsageColumnWidth = std::array<int32_t, UsageColumnCount>;

// What the console remembers of a usage window between openings: its state and size, the
// height of the application list and the widths of both lists' columns (in their defined
// order). 0 stands for the window's design value.
struct TUsageFormLayout {
  int32_t State = WindowStateNormal;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Splitter = 0;
  TUsageColumnWidth NamedWidth{};
  TUsageColumnWidth DatedWidth{};
  friend bool operator==(const TUsageFormLayout&, const TUsageFormLayout&) = default;
};

struct TColumnSettings {
  bool Visible = true;
  int32_t Width = 0;
  int32_t Position = 0;
  friend bool operator==(const TColumnSettings&, const TColumnSettings&) = default;
};

// One remembered service: the host as typed (optionally with a port), its nickname and
// its password in plain text (protected only in the store). A stored password that could
// not be read (its key missing, damaged or unreadable) is empty here and kept in
// StoredPassword as the store held it, to be written back unchanged.
struct TRememberedDevice {
  QString Host;
  QString Nick;
  QString Password;
  QString StoredPassword = {};
  bool PasswordUnreadable() const { return !StoredPassword.isEmpty(); }
  friend bool operator==(const TRememberedDevice&, const TRememberedDevice&) = default;
};

struct TConsoleSettings {
  // Main
  QString Lang;                  // default: the language of the user's locale
  bool LanguageExternal = false; // a language file is in use: "Lang" is not written
  int32_t Left = 0;              // default: centred on the screen
  int32_t Top = 0;
  int32_t Width = 0; // default: the window's scaled design size
  int32_t Height = 0;
  int32_t State = WindowStateNormal;
  int32_t BottomHeight = 0; // default: the bottom panel's height as created
  int32_t ColorScheme = 0;
  TColor RecvColor = 0x00A5FF;
  TColor SendColor = 0x32CD9A;
  TColor BackColor = 0x808080;
  TColor TextColor = 0xFFFFFF;
  TRateValue RateValue = rvBytes;
  TValueFormat SizeFormat = vfAuto;
  TValueFormat RateFormat = vfAuto;
  bool ViewChart = true;
  bool ViewAsName = true;
  bool ViewOnline = true;
  bool ViewToolbar = true;
  bool TrayWarning = true;
  bool Taskbar = true;
  // Columns: one per tree column, by column index (default: design width, current position)
  std::vector<TColumnSettings> Columns;
  // Chart
  int32_t LineType = 1;
  bool Logarithmic = false;
  int32_t TickWidth = 5;
  // Auto: the remembered services in tree order
  std::vector<TRememberedDevice> Devices;
  // Why some of their passwords could not be read (the key file's problem); empty when
  // every one could.
  QString KeyProblem;
  // Usage
  TUsageFormLayout UsageForm;
  // The external commands, name=value in order
  QList<TIniEntry> ProcessHandlers;
  QList<TIniEntry> ConnectionHandlers;

  friend bool operator==(const TConsoleSettings&, const TConsoleSettings&) = default;
};

// Reads the store into Settings, which holds the defaults on entry (Columns sized to the
// tree's columns). Languages are the names the language table holds. Passwords are
// unprotected with the key in KeyFile: a value in the older form (Base64 of the
// password's UTF-8 bytes) reads as that password, a protected value that cannot be
// unprotected reads as an empty password whose stored value is kept (KeyProblem says why).
void LoadConsoleSettings(const TIniFile& Ini, TConsoleSettings& Settings, const QStringList& Languages,
                         const std::filesystem::path& KeyFile);

// Writes Settings into the store, passwords protected with the key in KeyFile (made when
// missing), those that could not be read as they were stored. Every password stored beyond the devices written is
// deleted; their names and nicknames stay. The passwords are protected before anything is written, so a failure
// (Exception or std::exception from the protection) leaves Ini as it was.
void SaveConsoleSettings(TIniFile& Ini, const TConsoleSettings& Settings, const std::filesystem::path& KeyFile);

// The same with the settings file at Path, opened for this one load or save (as other
// windows save their own sections of it meanwhile); the languages are those of the
// console's translator. Raise Exception as TSettingsStore does.
void LoadConsoleSettingsFile(TConsoleSettings& Settings, const QString& Path = SettingsFilePath());
void SaveConsoleSettingsFile(const TConsoleSettings& Settings, const QString& Path = SettingsFilePath());

// A password as the store keeps it (empty for an empty password), and back: none when a
// protected value cannot be unprotected (no usable key, or not made with this key).
QString ProtectPassword(const QString& Password, const std::filesystem::path& KeyFile);
std::optional<QString> UnprotectPassword(const QString& Stored, const std::filesystem::path& KeyFile);
