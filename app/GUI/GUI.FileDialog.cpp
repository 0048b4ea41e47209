/*
 * Shows Qt dialogs for opening a file, picking a folder or saving. When a handler is installed,
 * the handler answers in place of the dialog. Each handler lives in a function-local static, so it
 * exists before its first use and stays until it is replaced. The save dialog keeps its default
 * suffix in step with the chosen filter. FilterExtension and WithFilterExtension take the
 * extension from a filter's "(*.ext)" part.
 */
#include "GUI.FileDialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>

namespace {

// Lets folders and the files this user may run through. QDir's permission filters
// cannot say that: the file model hides every entry that has a permission the filter
// leaves out, so "executable" alone hides everything readable.
class TProgramsAndFolders final : public QSortFilterProxyModel {
public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
  bool filterAcceptsRow(int SourceRow, const QModelIndex& SourceParent) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    // Without a file system model there is no file information to test, so every row is kept.
    if (files == nullptr) return true;
    const QFileInfo entry = files->fileInfo(files->index(SourceRow, 0, SourceParent));
    // Folders always pass so that the operator can move between them; isExecutable tests this
    // user's execute permission.
    return entry.isDir() || entry.isExecutable();
  }
};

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
      // A native dialog cannot filter by permission; Qt's own takes a filter model.
      dialog.setOption(QFileDialog::DontUseNativeDialog);
      // The proxy has the dialog as its parent and is deleted with it.
      dialog.setProxyModel(new TProgramsAndFolders(&dialog));
    }
  }
  // An accepted dialog with no selection counts as cancelled.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().constFirst();
}

} // namespace

std::optional<QString> RunFileDialog(const TFileDialogRequest& Request) {
  // An empty std::function converts to false, so an empty handler falls back to the real dialog.
  return Handler() ? Handler()(Request) : ShowFileDialog(Request);
}

// ::Handler names the function in the enclosing namespace, because the parameter called Handler
// hides it.
void SetFileDialogHandler(TFileDialogHandler Handler) { ::Handler() = std::move(Handler); }

namespace {

TSaveDialogHandler& SaveHandler() {
  static TSaveDialogHandler handler;
  return handler;
}

std::optional<TSaveDialogAnswer> ShowSaveDialog(const TSaveDialogRequest& Request) {
  QFileDialog dialog(Request.Owner);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(Request.NameFilters);
  // The suffix follows the chosen type, so that the overwrite prompt names the real file.
  const auto followFilter = [&dialog](const QString& Filter) { dialog.setDefaultSuffix(FilterExtension(Filter)); };
  // filterSelected fires only when the operator picks a filter, so without this the first filter's
  // suffix would not be set at the start.
  if (!Request.NameFilters.isEmpty()) followFilter(Request.NameFilters.constFirst());
  QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, followFilter);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return TSaveDialogAnswer{dialog.selectedFiles().constFirst(),
                           static_cast<int>(Request.NameFilters.indexOf(dialog.selectedNameFilter()))};
}

} // namespace

std::optional<TSaveDialogAnswer> RunSaveDialog(const TSaveDialogRequest& Request) {
  return SaveHandler() ? SaveHandler()(Request) : ShowSaveDialog(Request);
}

void SetSaveDialogHandler(TSaveDialogHandler Handler) { SaveHandler() = std::move(Handler); }

QString FilterExtension(const QString& NameFilter) {
  // The last "(*." wins, so "Data (v2) (*.csv)" gives csv. For "CSV files (*.csv)", start is 10
  // and end is 16, so the result is mid(13, 3), which is "csv".
  const qsizetype start = NameFilter.lastIndexOf(QStringLiteral("(*."));
  const qsizetype end = NameFilter.indexOf(QLatin1Char(')'), start);
  // A filter such as "All files (*)" has no "(*." and gives an empty extension.
  if (start < 0 || end < 0) return {};
  return NameFilter.mid(start + 3, end - start - 3);
}

QString WithFilterExtension(const QString& FileName, const QString& NameFilter) {
  const QString extension = FilterExtension(NameFilter);
  // A name that already has a suffix keeps it: "report.txt" stays as it is under "(*.csv)", while
  // "report" becomes "report.csv".
  if (extension.isEmpty() || !QFileInfo(FileName).suffix().isEmpty()) return FileName;
  return FileName + QLatin1Char('.') + extension;
}
