/*
 * Runs named cases one after another and prints GoogleTest-like lines for them. A case counts once
 * as failed when any of its checks fails or an exception escapes it.
 */
#include "Checks.h"

#include <cstdio>
#include <exception>

// One collector for the whole program, built on first use; CHECK reaches it through here.
TChecks& CurrentChecks() {
  static TChecks Checks;
  return Checks;
}

void TChecks::Run(std::string_view Name, const std::function<void()>& Case) {
  std::printf("[ RUN      ] %.*s\n", static_cast<int>(Name.size()), Name.data());
  // Cleared for each case, so one case's failure does not mark the next.
  FCaseFailed = false;
  try {
    Case();
  } catch (const std::exception& Error) {
    std::printf("  exception: %s\n", Error.what());
    FCaseFailed = true;
  }
  if (FCaseFailed) ++FFailedCases;
  std::printf("%s %.*s\n", FCaseFailed ? "[  FAILED  ]" : "[       OK ]", static_cast<int>(Name.size()), Name.data());
  std::fflush(stdout);
}

void TChecks::Check(bool Passed, std::string_view What, const char* File, int Line) {
  if (Passed) return;
  FCaseFailed = true;
  std::printf("  %s:%d: failed: %.*s\n", File, Line, static_cast<int>(What.size()), What.data());
  std::fflush(stdout);
}
