#pragma once

#include "GUI.IniFile.h"

#include <QString>

#include <filesystem>

// The file that holds the console's settings: $XDG_CONFIG_HOME/Orvindel/Quorvane.ini
// (~/.config when XDG_CONFIG_HOME is unset), readable by the user alone. Beside it lies
// the key that protects the remembered passwords, Quorvane.key.

// The settings file's path.
QString SettingsFilePath();

// The settings of one file, read when opened and written back by Save. Open one for
// each load or save, as a registry key would be: other windows save their own sections
// of the same file meanwhile.
class TSettingsStore final {
public:
  // Creates the file's folder when missing (mode 0700, as its missing parents) and reads
  // the file; a missing file reads as empty. Raises Exception when the folder cannot be
  // made or the file cannot be read or is too large.
  explicit TSettingsStore(const QString& Path = SettingsFilePath());

  TIniFile& Ini() { return FIni; }
  const TIniFile& Ini() const { return FIni; }
  const QString& Path() const { return FPath; }
  // The file of the key that protects passwords, beside the settings file.
  std::filesystem::path KeyPath() const;

  // Writes the settings as a whole or not at all: a new file of mode 0600 in the same
  // folder, written and synced, then renamed over the old one. Raises Exception naming
  // the file when any step fails; the old file then stays as it was.
  void Save() const;

private:
  QString FPath;
  TIniFile FIni;
};
