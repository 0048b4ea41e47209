/*
 * Installs, starts, stops and removes the service as a systemd unit by running systemctl and
 * groupadd through a TProgramRunner, each with an argument list. InstallService and
 * UninstallService write or delete the unit file and enable or disable it; they back the /INSTALL
 * and /UNINSTALL switches. TSetupManager carries out "sinstall" and "suninstall". It runs the
 * program itself with /INSTALL or /UNINSTALL /SILENT, then starts or stops the unit and polls its
 * ActiveState. ParseCommandLine turns the arguments into a TCommandLine, and RunSetupAction
 * carries it out. Every failed program run becomes an EInstallError through RunChecked.
 */
#include "Core.Install.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "Common.Format.h"
#include "Common.Text.h"
#include "Core.Administrators.h"
#include "Linux.Command.h"

namespace {

constexpr const char* ServiceName = "QVService";
constexpr const char* UnitSuffix = ".service";
// When one of these environment variables is set and not empty, it replaces the default unit
// folder or program path below it; an empty value counts as unset.
constexpr const char* UnitFolderVariable = "QUORVANE_UNIT_DIR";
constexpr const char* DefaultUnitFolder = "/etc/systemd/system";
constexpr const char* SystemctlVariable = "QUORVANE_SYSTEMCTL";
constexpr const char* DefaultSystemctl = "/usr/bin/systemctl";
constexpr const char* GroupaddVariable = "QUORVANE_GROUPADD";
constexpr const char* DefaultGroupadd = "/usr/sbin/groupadd";
constexpr const char* DisplayName = "Quorvane Traffic Processing";
constexpr const char* ServiceDescription = "Monitors and controls bandwidth usage.";
// 60 rounds of 1000 ms make up the minute that the timeout messages quote as WaitRounds seconds;
// WaitForState reads the state once more after the last round.
constexpr int WaitRounds = 60;
constexpr std::chrono::milliseconds WaitRound{1000};

// systemd's own states for a unit that runs and one that has ended.
constexpr std::string_view ActiveState = "active";
constexpr std::string_view InactiveState = "inactive";
// StopServiceAndWait accepts failed as well as inactive as a stopped unit.
constexpr std::string_view FailedState = "failed";
// IsInstalled compares LoadState with this value, so any other load state reads as not installed.
constexpr std::string_view LoadedState = "loaded";

// The error text of a run, without its trailing line break.
std::string ErrorTextOf(const TProgramResult& Result) {
  // Standard error is preferred; a program that wrote nothing there falls back to its standard
  // output, so the message still has a reason. Trailing line breaks go, e.g. "No such unit\r\n"
  // becomes "No such unit".
  std::string text = !Result.Errors.empty() ? Result.Errors : Result.Output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// Joins the arguments with single spaces for error messages, e.g. {"/usr/bin/systemctl", "enable",
// "QVService.service"} gives "/usr/bin/systemctl enable QVService.service"; nothing is quoted.
std::string CommandLineText(const std::vector<std::string>& Arguments) {
  std::string text;
  for (const std::string& argument : Arguments)
    text += (text.empty() ? "" : " ") + argument;
  return text;
}

// A path as one word of a unit file's command line: quoted, with systemd's specifiers
// and variables escaped, so that no folder name can add an argument or a variable.
std::string UnitCommandWord(const std::string& Path) {
  std::string word = "\"";
  // Quote and backslash get a backslash, while percent and dollar are doubled, e.g. /opt/a%b$c"d
  // becomes "/opt/a%%b$$c\"d" with the surrounding quotes.
  for (const char c : Path) {
    if (c == '"' || c == '\\') word += '\\';
    if (c == '%') word += '%';
    if (c == '$') word += '$';
    word += c;
  }
  return word + "\"";
}

// Any exit status but 0, including -1 for a program that could not run, raises an EInstallError
// such as "/usr/bin/systemctl enable QVService.service" failed: reason; the colon is left out when
// the program wrote no text. On success the whole result is returned, so callers can read Output.
TProgramResult RunChecked(const TProgramRunner& Runner, const std::vector<std::string>& Arguments) {
  TProgramResult result = Runner(Arguments);
  if (result.ExitCode != 0) {
    const std::string reason = ErrorTextOf(result);
    throw EInstallError(
        Format("\"%s\" failed%s%s", CommandLineText(Arguments).c_str(), reason.empty() ? "" : ": ", reason.c_str()));
  }
  return result;
}

} // namespace

// Copies RunCommand's result field by field; this is the default runner of InstallService,
// UninstallService and TSetupManager.
TProgramResult RunProgramAndWait(const std::vector<std::string>& Arguments) {
  const TCommandResult result = RunCommand(Arguments);
  return {result.ExitCode, result.Output, result.Errors};
}

std::string ServiceUnitName() { return std::string(ServiceName) + UnitSuffix; }

// The variable is read on each call, so changing it between calls moves the unit file that the
// other functions use.
std::filesystem::path UnitFolder() {
  const char* folder = std::getenv(UnitFolderVariable);
  return folder != nullptr && *folder != '\0' ? folder : DefaultUnitFolder;
}

std::filesystem::path UnitFilePath() { return UnitFolder() / ServiceUnitName(); }

std::string SystemctlPath() {
  const char* program = std::getenv(SystemctlVariable);
  return program != nullptr && *program != '\0' ? program : DefaultSystemctl;
}

std::string GroupaddPath() {
  const char* program = std::getenv(GroupaddVariable);
  return program != nullptr && *program != '\0' ? program : DefaultGroupadd;
}

// The description fills the "# %s" header line and the display name fills Description=. In
// ExecStartPre, "-" lets modprobe fail without failing the start and "+" runs it with full
// privileges outside the sandbox settings. Type=notify is why StartServiceAndWait waits for the
// active state.
std::string ServiceUnitText(const std::filesystem::path& Program) {
  // The service needs network administration (packet queues, rules, conntrack, its
  // socket-owner program), raw sockets to send packets back, signals to end processes
  // and the reading of other processes' /proc entries; nothing else. The system's
  // folders are read-only to it but for its database folder.
  return Format("# %s\n"
                "[Unit]\n"
                "Description=%s\n"
                "After=network.target\n"
                "\n"
                "[Service]\n"
                "Type=notify\n"
                "NotifyAccess=main\n"
                "ExecStartPre=-+/sbin/modprobe -a nfnetlink_queue nfnetlink_log nf_conntrack_netlink\n"
                "ExecStart=%s\n"
                "Restart=on-failure\n"
                "RestartSec=5\n"
                "TimeoutStartSec=60\n"
                "TimeoutStopSec=60\n"
                "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_KILL CAP_SYS_PTRACE CAP_DAC_READ_SEARCH "
                "CAP_BPF CAP_PERFMON CAP_SYS_RESOURCE\n"
                "NoNewPrivileges=yes\n"
                "ProtectSystem=strict\n"
                "ProtectHome=read-only\n"
                "PrivateTmp=yes\n"
                "ProtectKernelModules=yes\n"
                "ProtectKernelLogs=yes\n"
                "ProtectClock=yes\n"
                "ProtectHostname=yes\n"
                "RestrictRealtime=yes\n"
                "LockPersonality=yes\n"
                "StateDirectory=Orvindel/Quorvane\n"
                "StateDirectoryMode=0700\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n",
                ServiceDescription, DisplayName, UnitCommandWord(Program.string()).c_str());
}

// The unit file is written before systemd is asked anything. daemon-reload makes systemd read the
// new text, and enable needs the unit to be known. Truncating replaces an older unit, so
// reinstalling with another Program path rewrites ExecStart.
void InstallService(const std::filesystem::path& Program, const TProgramRunner& Runner) {
  const std::filesystem::path file = UnitFilePath();
  {
    std::ofstream output(file, std::ios::trunc);
    output << ServiceUnitText(Program);
    // The stream is closed before the check, so that a failure to flush the last bytes shows in
    // its state.
    output.close();
    if (!output) throw EInstallError(Format("Cannot write %s: %s", file.c_str(), std::strerror(errno)));
  }
  RunChecked(Runner, {SystemctlPath(), "daemon-reload"});
  RunChecked(Runner, {SystemctlPath(), "enable", ServiceUnitName()});
}

// disable runs only while the unit file exists, so a second uninstall does not fail on an unknown
// unit. remove returns false without an error when the file is already gone, which is not treated
// as a failure. daemon-reload comes last, so systemd drops the removed unit.
void UninstallService(const TProgramRunner& Runner) {
  const std::filesystem::path file = UnitFilePath();
  if (std::filesystem::exists(file)) RunChecked(Runner, {SystemctlPath(), "disable", ServiceUnitName()});
  std::error_code error;
  if (!std::filesystem::remove(file, error) && error)
    throw EInstallError(Format("Cannot remove %s: %s", file.c_str(), error.message().c_str()));
  RunChecked(Runner, {SystemctlPath(), "daemon-reload"});
}

TSetupManager::TSetupManager(std::filesystem::path Program, TProgramRunner Runner, TSleep Sleep)
    : FProgram(std::move(Program)), FRunner(std::move(Runner)), FSleep(std::move(Sleep)) {
  // A null Sleep becomes a real sleep of the thread; a test can pass one that returns at once, and
  // WaitForState then polls without delay.
  if (!FSleep) FSleep = [](std::chrono::milliseconds Time) { std::this_thread::sleep_for(Time); };
  // Reaching the service manager first gives one clear message on a system without it.
  Systemctl({"show", "--property=Version"});
}

std::string TSetupManager::GetServiceName() { return ServiceName; }

// Puts the systemctl path before Arguments and returns the standard output of a successful run.
std::string TSetupManager::Systemctl(const std::vector<std::string>& Arguments) {
  std::vector<std::string> command{SystemctlPath()};
  command.insert(command.end(), Arguments.begin(), Arguments.end());
  return RunChecked(FRunner, command).Output;
}

std::string TSetupManager::UnitProperty(const char* Name) {
  // With --value, systemctl prints only the value, e.g. "active\n" for ActiveState; the line break
  // is stripped so the value can be compared with the state constants.
  std::string value = Systemctl({"show", "--property=" + std::string(Name), "--value", ServiceUnitName()});
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
    value.pop_back();
  return value;
}

bool TSetupManager::IsInstalled() { return UnitProperty("LoadState") == LoadedState; }

// The load state is checked first, so a unit systemd does not know never counts as running.
bool TSetupManager::IsRunning() { return IsInstalled() && UnitProperty("ActiveState") == ActiveState; }

// Reads the state before each sleep and once more after the last sleep, so a state reached during
// the final second still counts; with a sleep that returns at once, that is up to 61 reads.
bool TSetupManager::WaitForState(const std::function<bool(const std::string& State)>& Accepted) {
  for (int round = 0; round < WaitRounds; ++round) {
    if (Accepted(UnitProperty("ActiveState"))) return true;
    FSleep(WaitRound);
  }
  return Accepted(UnitProperty("ActiveState"));
}

void TSetupManager::StartServiceAndWait() {
  // systemd takes the start of a running unit as done; the request fails here instead,
  // so that "sinstall" of a running service says so.
  if (UnitProperty("ActiveState") == ActiveState)
    throw EInstallError(Format("The service %s is already running", ServiceName));
  // The request returns at once; the service reports when its start is complete.
  Systemctl({"start", "--no-block", ServiceUnitName()});
  // Only active is accepted: a unit that ends up failed or inactive keeps the loop going until the
  // rounds run out, and then this raises.
  if (!WaitForState([](const std::string& State) { return State == ActiveState; }))
    throw EInstallError(Format("The service %s did not start within %d seconds", ServiceName, WaitRounds));
}

void TSetupManager::StopServiceAndWait() {
  // No state check comes first, so an already stopped unit passes the first read in WaitForState.
  Systemctl({"stop", "--no-block", ServiceUnitName()});
  if (!WaitForState([](const std::string& State) { return State == InactiveState || State == FailedState; }))
    throw EInstallError(Format("The service %s did not stop within %d seconds", ServiceName, WaitRounds));
}

void TSetupManager::RunAndWait(const std::vector<std::string>& Arguments) { RunChecked(FRunner, Arguments); }

void TSetupManager::CreateAdministratorsGroup() {
  // "--force" succeeds quietly where the group exists already.
  RunAndWait({GroupaddPath(), "--force", "--system", AdministratorsGroup});
}

std::string TSetupManager::InstallAndStart() {
  // The group is created before any check, so it exists even when the service was installed
  // already.
  CreateAdministratorsGroup();
  const bool wasInstalled = IsInstalled();
  // The program installs itself through its own /INSTALL switch, so the unit text comes from the
  // program being installed. That child process writes nothing on success because of /SILENT.
  if (!wasInstalled) RunAndWait({FProgram.string(), "/INSTALL", "/SILENT"});
  // This catches a unit that was written and enabled but that systemd does not load, and reports
  // it instead of trying to start it.
  if (!IsInstalled())
    return Format("Service %s: unit %s written and enabled, but systemd does not list it, so it was not started",
                  ServiceName, UnitFilePath().c_str());
  // This raises when the service already runs, so "sinstall" of an installed, running service
  // fails with that message.
  StartServiceAndWait();
  if (wasInstalled) return Format("Service %s started (it was installed already)", ServiceName);
  return Format("Service %s installed: unit %s written, enabled and started", ServiceName, UnitFilePath().c_str());
}

std::string TSetupManager::StopAndUninstall() {
  if (!IsInstalled()) return Format("Service %s is not installed: nothing to do", ServiceName);
  const bool wasRunning = IsRunning();
  // The service is stopped before /UNINSTALL disables it and removes its unit, because disabling
  // alone leaves a running service up.
  if (wasRunning) StopServiceAndWait();
  RunAndWait({FProgram.string(), "/UNINSTALL", "/SILENT"});
  return Format(wasRunning ? "Service %s uninstalled: stopped, disabled and unit %s removed"
                           : "Service %s uninstalled: disabled and unit %s removed (it was not running)",
                ServiceName, UnitFilePath().c_str());
}

// Each argument must be a switch, meaning at least one character after "-" or "/". A bare "-", a
// word without a prefix or "--sinstall" is unknown and raises. SILENT goes with any action, and
// repeats are allowed. Among several actions, the one earliest in Switches wins, not the first
// typed: "/UNINSTALL -sinstall" gives InstallAndStart. With no switch, the action stays
// RunService.
TCommandLine ParseCommandLine(const std::vector<std::string>& Arguments) {
  static constexpr struct {
    std::string_view Name;
    TProgramAction Action;
  } Switches[] = {
      {"sinstall", TProgramAction::InstallAndStart},
      {"suninstall", TProgramAction::StopAndUninstall},
      {"INSTALL", TProgramAction::Install},
      {"UNINSTALL", TProgramAction::Uninstall},
  };
  TCommandLine commandLine;
  // Records which switches appeared, regardless of their order on the command line, for the choice
  // after the loop.
  bool seen[std::size(Switches)] = {};
  for (const std::string& argument : Arguments) {
    const bool isSwitch = argument.size() > 1 && (argument.front() == '-' || argument.front() == '/');
    const std::string_view name = isSwitch ? std::string_view(argument).substr(1) : std::string_view();
    if (isSwitch && SameNameIgnoringCase(name, "SILENT")) {
      commandLine.Silent = true;
      continue;
    }
    bool known = false;
    for (size_t i = 0; i < std::size(Switches); ++i)
      if (isSwitch && SameNameIgnoringCase(name, Switches[i].Name)) seen[i] = known = true;
    if (!known)
      throw EInstallError(Format("Unknown argument \"%s\"; QVCore takes -sinstall, -suninstall, /INSTALL, "
                                 "/UNINSTALL and /SILENT, or nothing to run the service",
                                 argument.c_str()));
  }
  // "sinstall" comes before "suninstall", and both before the unit's own switches.
  for (size_t i = 0; i < std::size(Switches); ++i)
    if (seen[i]) {
      commandLine.Action = Switches[i].Action;
      break;
    }
  return commandLine;
}

// The two combined actions build a TSetupManager, whose constructor already queries systemctl, so
// a system without it fails there. Install and Uninstall call the plain functions. Any
// std::exception becomes its message on standard error and status 1. RunService does nothing and
// returns 0.
int RunSetupAction(const TCommandLine& CommandLine, const std::filesystem::path& Program) {
  try {
    switch (CommandLine.Action) {
    case TProgramAction::InstallAndStart:
    case TProgramAction::StopAndUninstall: {
      TSetupManager manager(Program);
      const std::string done = CommandLine.Action == TProgramAction::InstallAndStart ? manager.InstallAndStart()
                                                                                     : manager.StopAndUninstall();
      if (!CommandLine.Silent) std::printf("%s\n", done.c_str());
      break;
    }
    case TProgramAction::Install:
      InstallService(Program);
      if (!CommandLine.Silent) std::printf("Service installed successfully\n");
      break;
    case TProgramAction::Uninstall:
      UninstallService();
      if (!CommandLine.Silent) std::printf("Service uninstalled successfully\n");
      break;
    case TProgramAction::RunService:
      break;
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
