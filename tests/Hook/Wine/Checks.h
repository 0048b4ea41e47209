#pragma once

#include <functional>
#include <string>
#include <string_view>

// A small check collector for the program that runs under Wine, where GoogleTest is not
// available: cases run in order, each failed check is printed with its place, and the
// program's exit code says whether all passed.
class TChecks {
public:
  // Runs one case; an exception counts as a failure of that case.
  void Run(std::string_view Name, const std::function<void()>& Case);

  // Records a failure when Passed is false.
  void Check(bool Passed, std::string_view What, const char* File, int Line);

  bool AllPassed() const { return FFailedCases == 0; }
  int FailedCases() const { return FFailedCases; }

private:
  int FFailedCases = 0;
  bool FCaseFailed = false;
};

// The checks of the running case.
TChecks& CurrentChecks();

#define CHECK(Condition) CurrentChecks().Check((Condition), #Condition, __FILE__, __LINE__)
