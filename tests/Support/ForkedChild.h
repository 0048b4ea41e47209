#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace qvtest {

// Runs Body in a forked child process and returns its exit status (-1 when it did not
// exit normally): for code that ends its process, such as a fatal log entry. A Body that
// returns exits with 0, one that raises with 99. The child starts with the forking thread
// alone, so that Body makes whatever it needs (a database connection must not cross a
// fork).
inline int ExitStatusOfChild(const std::function<void()>& Body) {
  std::fflush(nullptr); // the child must not write the parent's buffered output again
  const pid_t child = fork();
  if (child == 0) {
    try {
      Body();
    } catch (...) {
      _exit(99);
    }
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qvtest
