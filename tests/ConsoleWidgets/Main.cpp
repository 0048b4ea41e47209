// The console widgets' tests run inside a QApplication on the offscreen platform (CTest
// sets it; a run by hand gets it here too).
#include <QApplication>

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // As in the console program: a peer that closes its end while the HTTP library writes
  // (it writes without MSG_NOSIGNAL) must fail that exchange, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
