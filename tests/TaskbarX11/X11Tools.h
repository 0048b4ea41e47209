#pragma once

#include <QApplication>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// What the X server says about windows and the root, through the X utilities.
namespace qvtest {

// Skips the test without an X display (the tests run under xvfb-run).
#define QV_REQUIRE_X11_DISPLAY()                                                                                       \
  if (qApp == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)"

// The standard output of a program that ends well within 10 s, or empty otherwise. Started
// with posix_spawn rather than QProcess: Qt starts a child with clone(CLONE_VM | CLONE_VFORK),
// on which ThreadSanitizer's clone interceptor runs its after-fork bookkeeping in the
// parent's own memory, so that a ThreadSanitizer build refuses every later thread.
inline QString RunTool(const QString& Program, const QStringList& Arguments) {
  std::vector<std::string> words{Program.toStdString()};
  for (const QString& argument : Arguments)
    words.push_back(argument.toStdString());
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  pid_t child = 0;
  const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  QByteArray text;
  bool ended = false;
  if (error == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd readable{output[0], POLLIN, 0};
      if (left <= 0 || (poll(&readable, 1, static_cast<int>(left)) < 0 && errno != EINTR)) break;
      char buffer[4096];
      const ssize_t count = read(output[0], buffer, sizeof buffer);
      if (count > 0) text.append(buffer, count);
      ended = count == 0;
    }
    if (!ended) kill(child, SIGKILL);
  }
  close(output[0]);
  if (error != 0) return {};
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return QString::fromUtf8(text);
}

inline QString WindowInfo(const QWidget& Window) {
  return RunTool("xwininfo", {"-id", QString::number(Window.winId())});
}

inline QString WindowProperties(const QWidget& Window) {
  return RunTool("xprop", {"-id", QString::number(Window.winId())});
}

} // namespace qvtest
