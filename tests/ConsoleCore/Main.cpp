// The console core's tests run inside a QCoreApplication, as the console's code does.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // A peer that closes its end while the command client writes must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
