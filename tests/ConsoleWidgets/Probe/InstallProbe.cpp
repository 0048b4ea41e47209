// A console start as far as the single instance goes: the first start says "first" and
// then "another start" for every later start it hears of; a later start tells the first
// and ends (0 when told, 1 when the first could not be reached, 2 on a failure).
#include "GUI.Install.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  try {
    TInstallMutex mutex;
    if (!mutex.IsFirst()) return mutex.NotifyFirst() ? 0 : 1;
    QObject::connect(&mutex, &TInstallMutex::AnotherStart, [] {
      std::fputs("another start\n", stdout);
      std::fflush(stdout);
    });
    std::fputs("first\n", stdout);
    std::fflush(stdout);
    return application.exec();
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "%s\n", Error.what());
    return 2;
  }
}
