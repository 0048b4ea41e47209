#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Common.Exceptions.h"

// Installing, starting, stopping and removing the service as the systemd unit
// QVService. Every program is run with an argument list, never through a shell.

// A failure of the installation: the message says what failed.
class EInstallError : public Exception {
public:
  using Exception::Exception;
};

// The outcome of one program run: its exit status (-1 when it could not run or was
// killed) and what it wrote.
struct TProgramResult {
  int ExitCode = -1;
  std::string Output;
  std::string Errors;
};

// Runs a program with an argument list; Arguments[0] is its path.
using TProgramRunner = std::function<TProgramResult(const std::vector<std::string>& Arguments)>;

// The real runner: spawns the program and waits without time limit until it ends.
TProgramResult RunProgramAndWait(const std::vector<std::string>& Arguments);

// The unit's name ("QVService.service"), the folder of unit files (/etc/systemd/system,
// or the folder named by QUORVANE_UNIT_DIR) and the full path of the unit file.
std::string ServiceUnitName();
std::filesystem::path UnitFolder();
std::filesystem::path UnitFilePath();

// The systemctl program: /usr/bin/systemctl, or the program named by QUORVANE_SYSTEMCTL.
std::string SystemctlPath();

// The groupadd program: /usr/sbin/groupadd, or the program named by QUORVANE_GROUPADD.
std::string GroupaddPath();

// The text of the unit file that runs Program as the service.
std::string ServiceUnitText(const std::filesystem::path& Program);

// Writes the unit file, makes systemd read it and enables the service for the start of
// the system (what "/INSTALL" does).
void InstallService(const std::filesystem::path& Program, const TProgramRunner& Runner = RunProgramAndWait);
// Disables the service and removes its unit file (what "/UNINSTALL" does).
void UninstallService(const TProgramRunner& Runner = RunProgramAndWait);

// What the program is asked to do by its command line. Switches start with "-" or "/"
// and are matched in any letter case.
enum class TProgramAction {
  RunService,       // no switch: run the service in the foreground
  InstallAndStart,  // "sinstall"
  StopAndUninstall, // "suninstall"
  Install,          // "INSTALL"
  Uninstall,        // "UNINSTALL"
};

struct TCommandLine {
  TProgramAction Action = TProgramAction::RunService;
  bool Silent = false; // "SILENT": no message on success
};

// Reads the program's arguments (without the program's own name); an argument that is
// no known switch raises EInstallError.
TCommandLine ParseCommandLine(const std::vector<std::string>& Arguments);

// Carries out an action other than RunService for the program Program and returns the
// program's exit status: 0 on success; otherwise the failure was written to standard error.
int RunSetupAction(const TCommandLine& CommandLine, const std::filesystem::path& Program);

// Installs and starts, or stops and uninstalls, the service without any question.
class TSetupManager {
public:
  using TSleep = std::function<void(std::chrono::milliseconds)>;

  // Program is the service program that "/INSTALL" and "/UNINSTALL" are run with. Raises
  // when systemd cannot be reached.
  explicit TSetupManager(std::filesystem::path Program, TProgramRunner Runner = RunProgramAndWait,
                         TSleep Sleep = nullptr);

  static std::string GetServiceName();
  // Whether systemd knows the unit.
  bool IsInstalled();
  // Whether the service runs (has reported that its start is complete).
  bool IsRunning();
  // Starts the service and waits up to 60 s for it to run; raises when it runs already,
  // on a failed start request or when it does not run in time.
  void StartServiceAndWait();
  // Stops the service and waits up to 60 s for it to end; raises likewise.
  void StopServiceAndWait();
  // Runs a program with an argument list and waits until it ends; a program that could
  // not run or ended with a status other than 0 raises.
  void RunAndWait(const std::vector<std::string>& Arguments);

  // Creates the system group whose members may command the service while no password
  // is set, unless it exists.
  void CreateAdministratorsGroup();
  // "sinstall": creates the administrators' group unless it exists, installs the service
  // unless it is installed, then starts it. Returns one line that says what was done.
  std::string InstallAndStart();
  // "suninstall": stops the service if it runs, then uninstalls it; nothing when it is
  // not installed. Returns one line that says what was done.
  std::string StopAndUninstall();

private:
  // The value of one property of the unit ("LoadState", "ActiveState").
  std::string UnitProperty(const char* Name);
  // Runs systemctl with Arguments; raises with its error text unless it succeeds.
  std::string Systemctl(const std::vector<std::string>& Arguments);
  // Waits up to 60 rounds of one second until the unit's active state is accepted.
  bool WaitForState(const std::function<bool(const std::string& State)>& Accepted);

  std::filesystem::path FProgram;
  TProgramRunner FRunner;
  TSleep FSleep;
};
