// The file dialogs as the console shows them when no handler answers: what each lists.
#include "GUI.FileDialog.h"

#include "Support/TempFolder.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QListView>
#include <QSet>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Shows the dialog for Request, notes how it is set up and cancels it.
QFileDialog::FileMode Inspect(const TFileDialogRequest& Request, QDir::Filters& Filters, bool& Native,
                              std::optional<QString>& Result) {
  // Stays AnyFile if the timer never finds a dialog to read.
  QFileDialog::FileMode mode = QFileDialog::AnyFile;
  // RunFileDialog blocks in the dialog's own event loop, so this zero-delay timer fires while the
  // dialog is up; it records the setup and rejects the dialog.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    mode = dialog->fileMode();
    Filters = dialog->filter();
    // Native means the dialog was not told to avoid the platform's dialog.
    Native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
    dialog->reject();
  });
  Result = RunFileDialog(Request);
  return mode;
}

TEST(FileDialogTest, ProgramFilesListOnlyExecutablesInQtsOwnDialogAndFoldersOnlyFolders) {
  QDir::Filters filters;
  bool native = true;
  // Preset to a value so that nullopt afterwards proves RunFileDialog wrote the cancelled result.
  std::optional<QString> result = QStringLiteral("unset");
  const QFileDialog::FileMode fileMode = Inspect({.Mode = TFileDialogMode::fdOpenFile,
                                                  .Owner = nullptr,
                                                  .NameFilters = {QStringLiteral("EXE (*)")},
                                                  .ExecutablesOnly = true},
                                                 filters, native, result);
  EXPECT_EQ(fileMode, QFileDialog::ExistingFile);
  EXPECT_FALSE(native) << "a native dialog cannot filter by permission";
  EXPECT_EQ(result, std::nullopt) << "cancelled";

  const QFileDialog::FileMode folderMode =
      Inspect({.Mode = TFileDialogMode::fdPickFolder, .Owner = nullptr, .NameFilters = {}, .ExecutablesOnly = false},
              filters, native, result);
  EXPECT_EQ(folderMode, QFileDialog::Directory);
  EXPECT_EQ(result, std::nullopt);
}

// The names the open dialog lists for Folder once they hold Expected and have stopped
// changing (the file model reads folders in the background), or after 10 s.
QSet<QString> ListedNames(QFileDialog& Dialog, const QString& Folder, const QSet<QString>& Expected) {
  Dialog.setDirectory(Folder);
  auto* view = Dialog.findChild<QListView*>(QStringLiteral("listView"));
  if (view == nullptr) return {};
  QSet<QString> names;
  QDeadlineTimer deadline(10000);
  int unchangedRounds = 0;
  // The loop stops after 10 s, or once the listing has stayed the same for 20 rounds of about 10
  // ms each and includes every Expected name.
  while (!deadline.hasExpired() && (unchangedRounds < 20 || !names.contains(Expected))) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QSet<QString> now;
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(root); ++row)
      now.insert(view->model()->index(row, 0, root).data().toString());
    // Any change in the listing restarts the count of unchanged rounds.
    unchangedRounds = now == names ? unchangedRounds + 1 : 0;
    names = now;
  }
  return names;
}

TEST(FileDialogTest, TheProgramPickerListsProgramsAndFoldersButNoOtherFiles) {
  const qvtest::TempFolder folder;
  const fs::path program = folder.Path() / "tool";
  std::ofstream(program) << "#!/bin/sh\n";
  // Only "tool" may be run. "notes.txt" has read and write permission only, and "sub" is a folder,
  // which the picker still lists.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  std::ofstream(folder.Path() / "notes.txt") << "text";
  fs::permissions(folder.Path() / "notes.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(folder.Path() / "sub");
  // A program of the system's: the first regular file of /usr/bin that may be run.
  QString systemProgram;
  for (const QFileInfo& entry : QDir(QStringLiteral("/usr/bin")).entryInfoList(QDir::Files, QDir::Name))
    if (entry.isExecutable() && !entry.isSymLink()) {
      systemProgram = entry.fileName();
      break;
    }
  ASSERT_FALSE(systemProgram.isEmpty());

  QSet<QString> inFolder;
  QSet<QString> inUsrBin;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    // The same dialog is pointed first at the temporary folder and then at /usr/bin before it is
    // cancelled.
    inFolder = ListedNames(*dialog, QString::fromStdString(folder.Path().string()),
                           {QStringLiteral("tool"), QStringLiteral("sub")});
    inUsrBin = ListedNames(*dialog, QStringLiteral("/usr/bin"), {systemProgram});
    dialog->reject();
  });
  RunFileDialog({.Mode = TFileDialogMode::fdOpenFile,
                 .Owner = nullptr,
                 .NameFilters = {QStringLiteral("EXE (*)")},
                 .ExecutablesOnly = true});

  EXPECT_EQ(inFolder, (QSet<QString>{QStringLiteral("tool"), QStringLiteral("sub")}));
  EXPECT_TRUE(inUsrBin.contains(systemProgram)) << systemProgram.toStdString();
}

TEST(FileDialogTest, HandlerAnswersInsteadAndAnEmptyOneRestoresTheDialog) {
  // With a handler set, RunFileDialog returns the handler's answer and shows no dialog.
  SetFileDialogHandler([](const TFileDialogRequest&) { return std::optional<QString>(QStringLiteral("/bin/true")); });
  EXPECT_EQ(RunFileDialog({}), QStringLiteral("/bin/true"));
  // An empty handler removes the override, so the dialog shows again; a default request opens it
  // for an existing file.
  SetFileDialogHandler({});
  QDir::Filters filters;
  bool native = false;
  std::optional<QString> result;
  EXPECT_EQ(Inspect({}, filters, native, result), QFileDialog::ExistingFile) << "the dialog shows again";
}

} // namespace
