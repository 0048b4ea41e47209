#include "GUI.DetachedProcess.h"

#include "Common.Exceptions.h"

#include <QByteArray>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int ErrorPipeFd = 3; // where the child keeps the pipe that reports a failed exec

[[noreturn]] void RaiseSystemError(int Error) { throw Exception(std::strerror(Error)); }

// The file that runs for Program: as given when it holds "/", else the first executable
// file of that name on PATH.
QByteArray ResolveProgram(const QString& Program) {
  if (Program.isEmpty()) RaiseSystemError(ENOENT);
  if (Program.contains(u'/')) return QFile::encodeName(Program);
  const QByteArray path = qgetenv("PATH");
  for (const QByteArray& folder : path.split(':')) {
    const QString candidate = QFile::decodeName(folder.isEmpty() ? QByteArray(".") : folder) + u'/' + Program;
    const QFileInfo file(candidate);
    if (file.isFile() && file.isExecutable()) return QFile::encodeName(candidate);
  }
  RaiseSystemError(ENOENT);
}

// Closes every descriptor from First on; async-signal-safe.
void CloseFrom(int First) {
  if (syscall(SYS_close_range, static_cast<unsigned>(First), ~0U, 0) == 0) return;
  const long last = sysconf(_SC_OPEN_MAX);
  for (long fd = First; fd < last; ++fd)
    close(static_cast<int>(fd));
}

// The grandchild's side: only async-signal-safe calls. Never returns.
[[noreturn]] void ExecProgram(const char* File, char* const* Argv, int ErrorPipe) {
  // The pipe goes to a fixed place above 2 (close-on-exec), everything else above it closes.
  if (ErrorPipe != ErrorPipeFd) {
    if (dup3(ErrorPipe, ErrorPipeFd, O_CLOEXEC) < 0) _exit(127);
  }
  CloseFrom(ErrorPipeFd + 1);
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd)
      dup2(null, fd);
    if (null > 2 && null != ErrorPipeFd) close(null);
  }
  // The console ignores SIGPIPE and may block signals; the program starts with defaults.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(File, Argv, environ);
  const int error = errno;
  [[maybe_unused]] const ssize_t written = write(ErrorPipeFd, &error, sizeof error);
  _exit(127);
}

} // namespace

void StartDetached(const QStringList& Arguments) {
  if (Arguments.isEmpty()) RaiseSystemError(ENOENT);
  const QByteArray file = ResolveProgram(Arguments.front());
  // Everything the children need is made before the fork.
  std::vector<QByteArray> encoded;
  encoded.reserve(size_t(Arguments.size()));
  for (const QString& argument : Arguments)
    encoded.push_back(argument.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& argument : encoded)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipe[2];
  if (pipe2(pipe, O_CLOEXEC) != 0) RaiseSystemError(errno);
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(pipe[0]);
    close(pipe[1]);
    RaiseSystemError(error);
  }
  if (child == 0) {
    // The middle process leaves at once, so the program is nobody's child here and its
    // new session has no controlling terminal.
    setsid();
    const pid_t grandchild = fork();
    if (grandchild == 0) ExecProgram(file.constData(), argv.data(), pipe[1]);
    if (grandchild < 0) {
      const int error = errno;
      [[maybe_unused]] const ssize_t written = write(pipe[1], &error, sizeof error);
    }
    _exit(0);
  }
  close(pipe[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes with a successful exec; an error number arrives otherwise.
  int error = 0;
  ssize_t got = 0;
  do {
    got = read(pipe[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(pipe[0]);
  if (got == static_cast<ssize_t>(sizeof error)) RaiseSystemError(error);
}
