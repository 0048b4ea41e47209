#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <memory>

class QLocalSocket;

// One console per user. The first start takes an exclusive lock on a lock file in the
// user's runtime folder (the kernel drops it when that console ends, however it ends)
// and holds it for the whole run; it then listens on a local socket beside it, which only
// the user may connect to. A later start finds the lock taken, connects, sends one
// message and ends; the first console hears of it through AnotherStart. The lock decides,
// not the socket, so two consoles starting at once cannot both become the first, and a
// socket left by a console that was killed is removed by the next first one.
//
// The runtime folder must belong to the user and be closed to everyone else, so that no
// other user can take the lock or send the message.

// The name of the lock file and socket (with ".lock" and ".socket").
inline constexpr char InstallMutexName[] = "Orvindel Quorvane";

class TInstallMutex final : public QObject {
  Q_OBJECT
  Q_DISABLE_COPY_MOVE(TInstallMutex)

public:
  // Takes the lock, and when it is ours, listens. Folder empty: the user's runtime folder
  // ($XDG_RUNTIME_DIR). Raises Exception when the folder is missing or open to others,
  // when the lock file cannot be opened, or when the first console cannot listen.
  explicit TInstallMutex(const QString& Name = QString::fromLatin1(InstallMutexName), const QString& Folder = QString(),
                         QObject* Parent = nullptr);
  ~TInstallMutex() override;

  const QString& Name() const { return FName; }
  // This is the first console: it holds the lock and listens.
  bool IsFirst() const { return FServer != nullptr; }
  QString SocketPath() const;

  // For a later start: tells the first console that another start was attempted.
  // Retries while the first console is not yet listening; false when the message could
  // not be delivered within TimeoutMs.
  bool NotifyFirst(int TimeoutMs = 5000) const;

signals:
  // Another start was attempted (the first console shows its window, or flashes it).
  void AnotherStart();

private:
  void Listen();
  void ReadMessage(QLocalSocket* Socket);

  QString FName;
  QString FFolder;
  int FLockDescriptor = -1;
  std::unique_ptr<QLocalServer> FServer;
};
