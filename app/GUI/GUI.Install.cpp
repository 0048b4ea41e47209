/*
 * Keeps one console per user by means of an exclusive flock on a file in the user's runtime
 * folder, plus a local socket that later starts use to reach the first console. The constructor
 * checks the folder, opens the lock file and tries the lock without waiting; only the process that
 * gets it calls Listen, and FServer being set is what marks it as first. Incoming connections go
 * to ReadMessage, which emits AnotherStart for the expected message, while a later start calls
 * NotifyFirst instead.
 */
#include "GUI.Install.h"

#include "Common.Exceptions.h"
#include "Common.UIFormat.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The one message a later start sends.
constexpr QByteArrayView AnotherStartMessage = "another start\n";

const QString NoRuntimeFolderMessage = QStringLiteral("The user's runtime folder is not set (XDG_RUNTIME_DIR)");
const QString OpenRuntimeFolderMessage =
    QStringLiteral("The runtime folder %s must belong to the user and be closed to others");
const QString LockFileMessage = QStringLiteral("Cannot open the lock file %s: %s");
const QString ListenMessage = QStringLiteral("Cannot listen on %s: %s");

// The runtime folder, checked: ours alone.
QString CheckedFolder(const QString& Folder) {
  // An empty Folder falls back to Qt's runtime location.
  const QString folder = Folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : Folder;
  if (folder.isEmpty()) throw Exception(NoRuntimeFolderMessage.toStdString());
  struct stat status {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test; any group or other permission bit (mode & 077) is refused.
  if (lstat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != geteuid() || (status.st_mode & 077) != 0)
    throw Exception(Format(OpenRuntimeFolderMessage, {folder}).toStdString());
  return folder;
}

} // namespace

TInstallMutex::TInstallMutex(const QString& Name, const QString& Folder, QObject* Parent)
    : QObject(Parent), FName(Name), FFolder(CheckedFolder(Folder)) {
  const QString lockPath = QDir(FFolder).filePath(FName + QStringLiteral(".lock"));
  // O_NOFOLLOW refuses a link at the lock path, O_CLOEXEC keeps the descriptor out of started
  // programs, and a new file is readable and writable by its owner only.
  FLockDescriptor = open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (FLockDescriptor < 0)
    throw Exception(Format(LockFileMessage, {lockPath, QString::fromLocal8Bit(std::strerror(errno))}).toStdString());
  int locked;
  // Non-blocking: a lock held elsewhere fails at once, and only an interrupted call (EINTR) is
  // retried.
  while ((locked = flock(FLockDescriptor, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // Without the lock FServer stays null, so IsFirst is false and the caller acts as a later start.
  if (locked == 0) {
    try {
      Listen();
    } catch (...) {
      // The destructor does not run when the constructor throws, so the descriptor is closed here
      // before the error goes on.
      close(FLockDescriptor);
      throw;
    }
  }
}

TInstallMutex::~TInstallMutex() {
  // The socket goes before the lock, so that the next first console finds no live one.
  FServer.reset();
  if (FLockDescriptor >= 0) close(FLockDescriptor);
}

QString TInstallMutex::SocketPath() const { return QDir(FFolder).filePath(FName + QStringLiteral(".socket")); }

void TInstallMutex::Listen() {
  auto server = std::make_unique<QLocalServer>();
  // Only the same user may connect to the socket.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock: a socket there is a dead console's.
  QLocalServer::removeServer(SocketPath());
  if (!server->listen(SocketPath()))
    throw Exception(Format(ListenMessage, {SocketPath(), server->errorString()}).toStdString());
  // Each new socket is read at once, since its bytes may already be there, and again on each
  // readyRead; it deletes itself once disconnected.
  connect(server.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] { ReadMessage(socket); });
      ReadMessage(socket);
    }
  });
  FServer = std::move(server);
}

void TInstallMutex::ReadMessage(QLocalSocket* Socket) {
  // Waits until the whole message has arrived; fewer bytes stay buffered for the next readyRead.
  if (Socket->bytesAvailable() < AnotherStartMessage.size()) return;
  const QByteArray message = Socket->read(AnotherStartMessage.size());
  // The connection is ended after one read, whether the message matches or not.
  Socket->disconnectFromServer();
  if (message == AnotherStartMessage) emit AnotherStart();
}

bool TInstallMutex::NotifyFirst(int TimeoutMs) const {
  // One deadline covers every attempt, so a slow connect leaves less time for the write.
  const QDeadlineTimer deadline(TimeoutMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(SocketPath());
    if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
      socket.write(AnotherStartMessage.data(), AnotherStartMessage.size());
      if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return false;
      socket.disconnectFromServer();
      if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
      return true;
    }
    // The first console may hold the lock but not listen yet.
    QThread::msleep(20);
  }
  return false;
}
