#pragma once

#include <string>
#include <vector>

// The outcome of one external program run.
struct TCommandResult {
  int ExitCode = -1;  // the exit status, or -1 when the program could not run or was killed
  std::string Output; // what it wrote to standard output
  std::string Errors; // what it wrote to standard error
};

// Runs a program with an argument list (never through a shell), feeds Input to its
// standard input and collects both outputs. Arguments[0] is the program's path.
TCommandResult RunCommand(const std::vector<std::string>& Arguments, const std::string& Input = {});

// The full path of a program found in the usual system folders and PATH ("" when absent).
std::string FindProgram(const std::string& Name);
