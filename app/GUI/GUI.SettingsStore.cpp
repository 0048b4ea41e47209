/*
 * Reads and writes the settings INI file, beside which lies the password key. The constructor
 * makes the folder with owner-only permissions and parses the file when it exists. Save writes the
 * whole text to a temporary file in the same folder, syncs it, renames it over the target and
 * syncs the folder, so a reader sees either the old file or the new one. File errors become
 * Exception carrying the path and the system's reason.
 */
#include "GUI.SettingsStore.h"

#include "Common.Exceptions.h"
#include "Common.UIFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr QStringView MakerFolder = u"Orvindel";
constexpr QStringView SettingsFileName = u"Quorvane.ini";
constexpr char KeyFileName[] = "Quorvane.key";

const QString CannotCreateFolderMessage = QStringLiteral("Cannot create the settings folder %s: %s");
const QString CannotReadMessage = QStringLiteral("Cannot read the settings file %s: %s");
const QString CannotSaveMessage = QStringLiteral("Cannot save the settings file %s: %s");

[[noreturn]] void RaiseFileError(const QString& Template, const QString& Path, const QString& Reason) {
  throw Exception(Format(Template, {Path, Reason}).toStdString());
}

[[noreturn]] void RaiseFileError(const QString& Template, const QString& Path, int Error) {
  // Turns an errno value into the system's message text for the error.
  RaiseFileError(Template, Path, QString::fromLocal8Bit(std::strerror(Error)));
}

// Makes Folder and its missing parents, each readable by the user alone.
void MakeFolders(const QString& Folder) {
  const std::filesystem::path target = Folder.toStdString();
  std::filesystem::path current;
  // Each prefix is made in turn, and EEXIST on a part that exists is accepted, so only folders
  // made here get mode 0700. Example: for /a/b/c with /a present, /a/b and then /a/b/c are made.
  for (const std::filesystem::path& part : target) {
    current /= part;
    if (mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    RaiseFileError(CannotCreateFolderMessage, Folder, errno);
  }
  // The final stat catches a target that exists as a plain file, which mkdir also reports as
  // EEXIST.
  struct stat status {};
  if (stat(target.c_str(), &status) != 0) RaiseFileError(CannotCreateFolderMessage, Folder, errno);
  if (!S_ISDIR(status.st_mode)) RaiseFileError(CannotCreateFolderMessage, Folder, ENOTDIR);
}

bool WriteAll(int Descriptor, const char* Data, qsizetype Size) {
  while (Size > 0) {
    const ssize_t done = write(Descriptor, Data, static_cast<size_t>(Size));
    // An interrupted write is retried; a zero-byte write counts as failure so the loop cannot
    // spin.
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    Data += done;
    Size -= done;
  }
  return true;
}

// A temporary file beside the settings file: removed when it goes, unless renamed.
class TTemporaryFile {
public:
  // mkostemp replaces the six Xs in place with a unique suffix, which is why FPath is a writable
  // string.
  explicit TTemporaryFile(const std::string& Target) : FPath(Target + ".XXXXXX") {
    FDescriptor = mkostemp(FPath.data(), O_CLOEXEC);
  }
  // Runs on every exit from Save, so a failed step leaves no temporary file behind.
  ~TTemporaryFile() {
    if (FDescriptor >= 0) close(FDescriptor);
    if (!FRenamed) unlink(FPath.c_str());
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;

  bool IsOpen() const { return FDescriptor >= 0; }
  int Descriptor() const { return FDescriptor; }
  bool Close() {
    const int result = close(FDescriptor);
    // The descriptor is dropped even when close fails, so the destructor never closes it a second
    // time.
    FDescriptor = -1;
    return result == 0;
  }
  bool RenameTo(const std::string& Target) {
    FRenamed = rename(FPath.c_str(), Target.c_str()) == 0;
    return FRenamed;
  }

private:
  std::string FPath;
  int FDescriptor = -1;
  bool FRenamed = false;
};

} // namespace

QString SettingsFilePath() {
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return QDir(config).filePath(MakerFolder.toString() + u'/' + SettingsFileName.toString());
}

TSettingsStore::TSettingsStore(const QString& Path) : FPath(Path) {
  MakeFolders(QFileInfo(Path).absolutePath());
  QFile file(Path);
  if (!file.exists()) return;
  if (!file.open(QIODevice::ReadOnly)) RaiseFileError(CannotReadMessage, Path, file.errorString());
  // One byte more than the limit is read, so a file past the limit is not silently cut down to fit
  // it.
  const QByteArray bytes = file.read(MaxIniTextSize + 1);
  if (file.error() != QFileDevice::NoError) RaiseFileError(CannotReadMessage, Path, file.errorString());
  FIni = TIniFile::Parse(bytes);
}

std::filesystem::path TSettingsStore::KeyPath() const {
  return std::filesystem::path(FPath.toStdString()).parent_path() / KeyFileName;
}

void TSettingsStore::Save() const {
  const std::string target = FPath.toStdString();
  const QByteArray text = FIni.Text();
  TTemporaryFile file(target);
  // mkostemp makes the file 0600 whatever the umask.
  if (!file.IsOpen() || !WriteAll(file.Descriptor(), text.constData(), text.size()) || fsync(file.Descriptor()) != 0 ||
      !file.Close() || !file.RenameTo(target))
    RaiseFileError(CannotSaveMessage, FPath, errno == 0 ? EIO : errno);
  // Syncing the folder makes the rename durable. A failure here is ignored because the new file is
  // already in place.
  const int folder = open(std::filesystem::path(target).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}
