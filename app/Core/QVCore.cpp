// The service program. Without arguments it runs the service in the foreground (the
// system's service manager keeps it running); its switches install, start, stop and
// remove the service.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "Core.Install.h"
#include "Core.MemoryReuse.h"
#include "Core.Service.h"

int main(int argc, char** argv) {
  TCommandLine commandLine;
  try {
    commandLine = ParseCommandLine({argv + 1, argv + argc});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  if (commandLine.Action != TProgramAction::RunService)
    return RunSetupAction(commandLine, std::filesystem::read_symlink("/proc/self/exe"));
  KeepFreedMemoryForReuse();
  return RunService();
}
