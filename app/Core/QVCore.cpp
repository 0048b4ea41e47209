// The service program. Without arguments it runs the service in the foreground (the
// system's service manager keeps it running); its switches install, start, stop and
// remove the service.
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <syslog.h>

#include "Common.Format.h"
#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.Install.h"
#include "Core.Main.h"
#include "Core.Service.h"
#include "Core.Settings.h"
#include "Core.WinDivert.h"

namespace {

constexpr const char* ServiceName = "QVService";

// Blocks the stop signals in every thread, so that only the waiting main thread sees them.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

constexpr const char* StartupErrorText = "Unexpected startup error occurred. Error message: %s";
constexpr const char* ShutdownErrorText = "Unexpected shutdown error occurred. Error message: %s";

void ReportFailure(const char* Template, const char* Message) {
  const std::string text = Format(Template, Message);
  std::fprintf(stderr, "%s\n", text.c_str());
  syslog(LOG_ERR, "%s", text.c_str());
}

} // namespace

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

  openlog(ServiceName, LOG_PID, LOG_DAEMON);
  const sigset_t stopSignals = BlockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);
  bool started = false;
  try {
    // The packet-diversion operations are bound first: a missing or incomplete library
    // fails the start, not the first use.
    WinDivert();
    ReadParameters();
    TDatabase database;
    TSettings settings(database);
    settings.LoadCommonParams();

    THttpCommandServer server([&settings](const std::string& Password) { return settings.CheckPassword(Password); });
    server.SetAllowedMethods(hmPost);
    server.SetAuthMethods(hmPost);
    server.Start();
    std::printf("QVCore %s answers on port %u%s\n", GetVersionString().c_str(), server.Port(),
                LocalOnly ? " of 127.0.0.1" : "");
    std::fflush(stdout);
    started = true;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
  } catch (const std::exception& error) {
    ReportFailure(started ? ShutdownErrorText : StartupErrorText, error.what());
    return 1;
  }
  return 0;
}
