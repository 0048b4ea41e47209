#include "GUI.FileDialog.h"

#include <QFileDialog>

namespace {

TFileDialogHandler& Handler() {
  static TFileDialogHandler handler;
  return handler;
}

std::optional<QString> ShowFileDialog(const TFileDialogRequest& Request) {
  QFileDialog dialog(Request.Owner);
  if (Request.Mode == TFileDialogMode::fdPickFolder) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (!Request.NameFilters.isEmpty()) dialog.setNameFilters(Request.NameFilters);
    if (Request.ExecutablesOnly) {
      // A native dialog cannot filter by permission; Qt's own can.
      dialog.setOption(QFileDialog::DontUseNativeDialog);
      dialog.setFilter(QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDotAndDotDot);
    }
  }
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().constFirst();
}

} // namespace

std::optional<QString> RunFileDialog(const TFileDialogRequest& Request) {
  return Handler() ? Handler()(Request) : ShowFileDialog(Request);
}

void SetFileDialogHandler(TFileDialogHandler Handler) { ::Handler() = std::move(Handler); }
