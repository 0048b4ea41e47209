// The file dialogs as the console shows them when no handler answers: what each lists.
#include "GUI.FileDialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Shows the dialog for Request, notes how it is set up and cancels it.
QFileDialog::FileMode Inspect(const TFileDialogRequest& Request, QDir::Filters& Filters, bool& Native,
                              std::optional<QString>& Result) {
  QFileDialog::FileMode mode = QFileDialog::AnyFile;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    mode = dialog->fileMode();
    Filters = dialog->filter();
    Native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
    dialog->reject();
  });
  Result = RunFileDialog(Request);
  return mode;
}

TEST(FileDialogTest, ProgramFilesListOnlyExecutablesInQtsOwnDialogAndFoldersOnlyFolders) {
  QDir::Filters filters;
  bool native = true;
  std::optional<QString> result = QStringLiteral("unset");
  const QFileDialog::FileMode fileMode =
      Inspect({.Mode = TFileDialogMode::fdOpenFile, .Owner = nullptr, .NameFilters = {QStringLiteral("EXE (*)")},
               .ExecutablesOnly = true},
              filters, native, result);
  EXPECT_EQ(fileMode, QFileDialog::ExistingFile);
  EXPECT_TRUE(filters.testFlag(QDir::Executable));
  EXPECT_FALSE(native) << "a native dialog cannot filter by permission";
  EXPECT_EQ(result, std::nullopt) << "cancelled";

  const QFileDialog::FileMode folderMode =
      Inspect({.Mode = TFileDialogMode::fdPickFolder, .Owner = nullptr, .NameFilters = {}, .ExecutablesOnly = false},
              filters, native, result);
  EXPECT_EQ(folderMode, QFileDialog::Directory);
  EXPECT_EQ(result, std::nullopt);
}

TEST(FileDialogTest, HandlerAnswersInsteadAndAnEmptyOneRestoresTheDialog) {
  SetFileDialogHandler([](const TFileDialogRequest&) { return std::optional<QString>(QStringLiteral("/bin/true")); });
  EXPECT_EQ(RunFileDialog({}), QStringLiteral("/bin/true"));
  SetFileDialogHandler({});
  QDir::Filters filters;
  bool native = false;
  std::optional<QString> result;
  EXPECT_EQ(Inspect({}, filters, native, result), QFileDialog::ExistingFile) << "the dialog shows again";
}

} // namespace
