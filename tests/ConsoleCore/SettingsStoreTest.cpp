/*
 * Checks where the settings file lives and how the store makes its folders and writes the file.
 * Each test works under a fresh temporary folder. The store reads what exists at its path when it
 * is built and writes only on Save. Save must replace the file whole with owner-only permissions,
 * and must raise and leave everything as it was when it cannot.
 */
#include "GUI.SettingsStore.h"

#include "Common.Exceptions.h"

#include "Support/QtPrinters.h"
#include "Support/TempFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

mode_t Mode(const QString& Path) {
  struct stat status {};
  EXPECT_EQ(stat(Path.toLocal8Bit().constData(), &status), 0) << Path.toStdString();
  // Masking with 07777 keeps the permission bits and drops the file-type bits that stat puts in
  // st_mode.
  return status.st_mode & 07777;
}

QByteArray FileText(const QString& Path) {
  QFile file(Path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return file.readAll();
}

class SettingsStoreTest : public testing::Test {
protected:
  qvtest::TempFolder Folder;
  // Built after Folder because it is declared after it, so the temporary folder already exists.
  QString Root = QString::fromStdString(Folder.Path().string());
};

TEST_F(SettingsStoreTest, PathFollowsTheConfigurationFolderOfTheEnvironment) {
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", Root.toUtf8() + "/config");
  const QString path = SettingsFilePath();
  // The variable is restored before the check. A variable that was unset (null) is unset again
  // rather than left empty.
  if (saved.isNull())
    qunsetenv("XDG_CONFIG_HOME");
  else
    qputenv("XDG_CONFIG_HOME", saved);
  EXPECT_EQ(path, Root + "/config/Orvindel/Quorvane.ini");
}

TEST_F(SettingsStoreTest, MissingFolderIsMadeForTheUserAloneAndTheFileIsWrittenForThemAlone) {
  const QString path = Root + "/config/Orvindel/Quorvane.ini";
  // With no mask the modes checked below are the ones the store asks for. The mask is then set to
  // 022, not to its earlier value.
  umask(0);
  TSettingsStore store(path);
  umask(022);
  EXPECT_EQ(Mode(Root + "/config"), 0700u);
  EXPECT_EQ(Mode(Root + "/config/Orvindel"), 0700u);
  EXPECT_TRUE(store.Ini().Sections().isEmpty());
  // Building the store made the folders but no file; the file appears only on Save.
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_EQ(store.KeyPath(), Folder.Path() / "config/Orvindel/Quorvane.key");

  store.Ini().WriteString(u"Main", u"Lang", "English");
  store.Save();
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(FileText(path), "[Main]\nLang=English\n");
  // A new store reads the value back through a lower-case section and key.
  EXPECT_EQ(TSettingsStore(path).Ini().ReadString(u"main", u"lang", {}), "English");
}

TEST_F(SettingsStoreTest, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  const QString path = Root + "/Quorvane.ini";
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Main]\nLang=Deutsch\nLeft=10\n");
    // The old file is also readable by others, so the 0600 below shows that Save sets the mode
    // rather than keeping it.
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
  }
  TSettingsStore store(path);
  store.Ini().WriteString(u"Main", u"Lang", "English");
  store.Save();
  EXPECT_EQ(FileText(path), "[Main]\nLang=English\nLeft=10\n");
  EXPECT_EQ(Mode(path), 0600u);
  // Hidden files are listed too, so a leftover temporary file would show up here.
  EXPECT_EQ(QDir(Root).entryList(QDir::Files | QDir::Hidden), QStringList({"Quorvane.ini"}));
}

TEST_F(SettingsStoreTest, FailedSaveRaisesAndChangesNothing) {
  // A folder in the file's place cannot be replaced by a file.
  const QString path = Root + "/Quorvane.ini";
  ASSERT_TRUE(QDir(Root).mkpath("Quorvane.ini/inside"));
  EXPECT_THROW(TSettingsStore{path}, Exception);
  // mkpath made two folders, so both must be removed before the path is free for the next store.
  ASSERT_TRUE(QDir(Root).rmdir("Quorvane.ini/inside"));
  ASSERT_TRUE(QDir(Root).rmdir("Quorvane.ini"));
  TSettingsStore store(path);
  ASSERT_TRUE(QDir(Root).mkpath("Quorvane.ini/inside"));
  store.Ini().WriteString(u"Main", u"Lang", "English");
  EXPECT_THROW(store.Save(), Exception);
  EXPECT_TRUE(QFileInfo(path).isDir());
  EXPECT_EQ(QDir(Root).entryList(QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(SettingsStoreTest, FolderThatCannotBeMadeRaises) {
  QFile file(Root + "/plain");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  EXPECT_THROW(TSettingsStore{Root + "/plain/Orvindel/Quorvane.ini"}, Exception);
}

} // namespace
