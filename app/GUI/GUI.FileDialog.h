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
