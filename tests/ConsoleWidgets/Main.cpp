// The console widgets' tests run inside a QApplication on the offscreen platform (CTest
// sets it; a run by hand gets it here too).
#include <QApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "Support/TempFolder.h"

int main(int argc, char** argv) {
  // As in the console program: a peer that closes its end while the HTTP library writes
  // (it writes without MSG_NOSIGNAL) must fail that exchange, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Without a session (root in a container) Qt warns of the missing runtime folder and
  // falls back to one that every program of the user shares: each run gets its own (0700).
  std::optional<qvtest::TempFolder> runtimeFolder;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    runtimeFolder.emplace();
    qputenv("XDG_RUNTIME_DIR", runtimeFolder->Path().c_str());
  }
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
