/*
 * Runs an external program without a shell, with its three standard streams connected to pipes.
 * The program's input is written while both of its outputs are read in a single poll loop, so that
 * a full pipe on either side cannot stall the other. FindProgram supplies the full path that
 * RunCommand needs, because posix_spawn does not search PATH.
 */
#include "Linux.Command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

// The child inherits this process's environment unchanged.
extern char** environ;

namespace {

// A pipe whose ends close themselves.
struct TPipe {
  int Read = -1;
  int Write = -1;
  TPipe() {
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of the child; the copies that dup2 places on descriptors 0
    // to 2 lose that flag and stay open.
    if (pipe2(fds, O_CLOEXEC) == 0) {
      Read = fds[0];
      Write = fds[1];
    }
  }
  ~TPipe() {
    CloseRead();
    CloseWrite();
  }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;
  void CloseRead() {
    if (Read >= 0) close(Read);
    Read = -1;
  }
  void CloseWrite() {
    if (Write >= 0) close(Write);
    Write = -1;
  }
  bool Valid() const { return Read >= 0 && Write >= 0; }
};

// Spawn file actions that are destroyed with their scope.
struct TFileActions {
  posix_spawn_file_actions_t Actions;
  TFileActions() { posix_spawn_file_actions_init(&Actions); }
  ~TFileActions() { posix_spawn_file_actions_destroy(&Actions); }
  TFileActions(const TFileActions&) = delete;
  TFileActions& operator=(const TFileActions&) = delete;
};

// Writes the input and reads both outputs until the child closes them.
void Exchange(TPipe& In, TPipe& Out, TPipe& Err, const std::string& Input, TCommandResult& Result) {
  size_t written = 0;
  // With nothing to write, input is closed at once, so the child reads end-of-file immediately.
  if (Input.empty()) In.CloseWrite();
  std::array<char, 4096> chunk;
  while (Out.Read >= 0 || Err.Read >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    fds[count++] = {Out.Read, POLLIN, 0};
    fds[count++] = {Err.Read, POLLIN, 0};
    // Entries always keep indices 0, 1 and 2; an end already closed is -1, which poll ignores.
    fds[count++] = {In.Write, POLLOUT, 0};
    if (poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (In.Write >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(In.Write, Input.data() + written, Input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A write error or a complete write closes the input, which tells the child its input has
      // ended.
      if (n < 0 || written == Input.size()) In.CloseWrite();
    }
    for (int i = 0; i < 2; ++i) {
      TPipe& pipe = i == 0 ? Out : Err;
      // A hang-up or error is also read, so the read returns 0 or fails and the end gets closed.
      if (pipe.Read < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(pipe.Read, chunk.data(), chunk.size());
      if (n > 0)
        (i == 0 ? Result.Output : Result.Errors).append(chunk.data(), static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        pipe.CloseRead();
    }
  }
}

} // namespace

TCommandResult RunCommand(const std::vector<std::string>& Arguments, const std::string& Input) {
  TCommandResult result;
  if (Arguments.empty()) return result;
  TPipe in, out, err;
  // If any pipe could not be made, the result keeps ExitCode -1 and empty outputs.
  if (!in.Valid() || !out.Valid() || !err.Valid()) return result;

  TFileActions actions;
  posix_spawn_file_actions_adddup2(&actions.Actions, in.Read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions.Actions, out.Write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.Actions, err.Write, STDERR_FILENO);

  std::vector<char*> argv;
  for (const std::string& argument : Arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = -1;
  int rc = posix_spawn(&child, Arguments[0].c_str(), &actions.Actions, nullptr, argv.data(), environ);
  // The parent closes the child's ends, so the child exiting is seen as end-of-file on both
  // outputs.
  in.CloseRead();
  out.CloseWrite();
  err.CloseWrite();
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno; the program then never ran, and
    // ExitCode stays -1.
    result.Errors = std::strerror(rc);
    return result;
  }
  Exchange(in, out, err, Input, result);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and reports -1.
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string FindProgram(const std::string& Name) {
  // The system folders are searched before PATH; for example, with PATH "/opt/x::/bin" the order
  // is /usr/sbin, /sbin, /usr/bin, /bin, /opt/x, /bin, and the empty segment is skipped.
  std::string folders = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* path = std::getenv("PATH")) folders = folders + ":" + path;
  std::string_view rest = folders;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (folder.empty()) continue;
    std::string candidate = std::string(folder) + "/" + Name;
    // The first executable candidate wins.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}
