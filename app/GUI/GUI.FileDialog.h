#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

// The console's file dialogs. Tests install a handler that answers instead.

enum class TFileDialogMode { fdOpenFile, fdPickFolder };

struct TFileDialogRequest {
  TFileDialogMode Mode = TFileDialogMode::fdOpenFile;
  QWidget* Owner = nullptr;
  // Named filters such as "Language files (*.ini)"; for fdOpenFile.
  QStringList NameFilters;
  // Lists only files with execute permission (what a program file is here).
  bool ExecutablesOnly = false;
};

using TFileDialogHandler = std::function<std::optional<QString>(const TFileDialogRequest& Request)>;

// The chosen file or folder (an existing one), or none when the operator cancelled.
std::optional<QString> RunFileDialog(const TFileDialogRequest& Request);
// Replaces the dialogs (an empty handler restores them).
void SetFileDialogHandler(TFileDialogHandler Handler);

// The save dialog: a file name (an existing file is replaced after the operator agreed)
// and the filter chosen, from 0 in the order of NameFilters. A name typed without an
// extension gets the chosen filter's ("(*.csv)" gives ".csv").
struct TSaveDialogRequest {
  QWidget* Owner = nullptr;
  QStringList NameFilters;
};
struct TSaveDialogAnswer {
  QString FileName;
  int FilterIndex = 0;
};
using TSaveDialogHandler = std::function<std::optional<TSaveDialogAnswer>(const TSaveDialogRequest& Request)>;

// The answer, or none when the operator cancelled.
std::optional<TSaveDialogAnswer> RunSaveDialog(const TSaveDialogRequest& Request);
// Replaces the save dialog (an empty handler restores it).
void SetSaveDialogHandler(TSaveDialogHandler Handler);
// The extension of a filter such as "CSV files (*.csv)": "csv"; empty when it has none.
QString FilterExtension(const QString& NameFilter);
// FileName with the filter's extension appended when it has none of its own.
QString WithFilterExtension(const QString& FileName, const QString& NameFilter);
