// Installing and removing the service: the setup manager's order of systemctl calls
// and waits (against a scripted systemd), the program's switches against a recorder of
// systemctl's argument lists, and the unit file against systemd's own checker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "Core.Install.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TempFolder.h"

namespace {

using namespace qvtest;
using TArguments = std::vector<std::string>;

// systemd as the setup manager sees it: a unit that is installed or not and whose
// active state follows the start and stop requests after a number of queries.
class TScriptedSystemd {
public:
  // Whether LoadState answers "loaded". A call to the program sets it when its first argument is
  // "/INSTALL" and clears it for any other argument, so "/UNINSTALL" takes the unit away.
  bool Installed = false;
  // The answer to every ActiveState query. A stop sets it to "inactive" at once, and a start sets
  // it either at once or after the queries set by QueriesUntilStarted.
  std::string State = "inactive";
  // What a start request leads to, and after how many state queries.
  std::string StateAfterStart = "active";
  // The number of ActiveState queries after a start that still answer the old state. With 3, the
  // start leaves 4 pending: queries one to three count down to 1 and answer "inactive", and the
  // fourth reaches 0, switches State and answers "active". With 0 the switch happens at the start
  // itself.
  int QueriesUntilStarted = 0;
  // Every argument list in the order it was run, including the version and ActiveState queries
  // that Requests leaves out.
  std::vector<TArguments> Calls;
  // How many waits the manager made between state queries. Sleep checks that each wait is one
  // second.
  int Sleeps = 0;

  // The lambda keeps this, so the scripted systemd must outlive the manager that runs programs
  // through it.
  TProgramRunner Runner() {
    return [this](const TArguments& Arguments) { return Run(Arguments); };
  }
  // Each wait must ask for exactly 1000 ms, so a count of 60 waits means sixty seconds of waiting.
  TSetupManager::TSleep Sleep() {
    return [this](std::chrono::milliseconds Time) {
      EXPECT_EQ(Time, std::chrono::milliseconds(1000));
      ++Sleeps;
    };
  }
  // The calls without systemctl's path and its start-up query, as one line each.
  std::vector<std::string> Requests() const {
    // These two queries are dropped because their count depends on how often the manager polls,
    // not on what it asks systemd to do.
    std::vector<std::string> lines;
    for (const TArguments& call : Calls) {
      std::string line;
      // Only systemctl's path is dropped: groupadd and the program keep theirs, which is why
      // CreateGroup and Program + " /INSTALL /SILENT" carry full paths. For example, {systemctl,
      // "start", "--no-block", "QVService.service"} becomes "start --no-block QVService.service".
      for (size_t i = call[0] == SystemctlPath() ? 1 : 0; i < call.size(); ++i)
        line += (line.empty() ? "" : " ") + call[i];
      // rfind with position 0 is a prefix test, so an ActiveState query is dropped whatever
      // follows the property.
      if (line != "show --property=Version" && line.rfind("show --property=ActiveState", 0) != 0) lines.push_back(line);
    }
    return lines;
  }

private:
  // Records the call first, so failed or refused requests still show up in Calls.
  TProgramResult Run(const TArguments& Arguments) {
    Calls.push_back(Arguments);
    // Creating the group always succeeds and prints nothing.
    if (Arguments[0] == GroupaddPath()) return {0, "", ""};
    // Anything that is neither groupadd nor systemctl is taken to be the program under test.
    if (Arguments[0] != SystemctlPath()) {
      // The program itself with /INSTALL or /UNINSTALL.
      Installed = Arguments[1] == "/INSTALL";
      return {0, "", ""};
    }
    const std::string& verb = Arguments[1];
    // The trailing newline matches what systemctl prints with --value.
    if (verb == "show" && Arguments[2] == "--property=LoadState")
      return {0, Installed ? "loaded\n" : "not-found\n", ""};
    if (verb == "show" && Arguments[2] == "--property=ActiveState") {
      // The state changes only on the query that brings the pending count to zero. Earlier queries
      // answer the old state, and once the count is zero further queries change nothing.
      if (FPendingQueries > 0 && --FPendingQueries == 0) State = FPendingState;
      return {0, State + "\n", ""};
    }
    if (verb == "start") {
      FPendingState = StateAfterStart;
      // One more than QueriesUntilStarted, because the query that reaches zero is the first one to
      // see the new state.
      FPendingQueries = QueriesUntilStarted + 1;
      if (QueriesUntilStarted == 0) State = StateAfterStart, FPendingQueries = 0;
    }
    // A stop takes effect at once, and a start still pending keeps counting down.
    if (verb == "stop") State = "inactive";
    // Every other verb (daemon-reload, enable, disable) and start and stop themselves succeed with
    // no output.
    return {0, "", ""};
  }

  // The state a pending start will reach, and how many queries are left before it does; 0 means
  // nothing is pending.
  std::string FPendingState;
  int FPendingQueries = 0;
};

// The program path handed to the manager; it shows up in Requests with its path, because only
// systemctl's path is stripped.
const std::string Program = "/opt/quorvane/QVCore";
// The administrators' group, created quietly where it exists, with an argument list.
const std::string CreateGroup = GroupaddPath() + " --force --system quorvane";

// In both cases the group comes first and LoadState is asked twice, the second time after any
// install. Only the fresh case runs the program's own /INSTALL /SILENT. The start is non-blocking,
// so the manager polls, and the number of waits equals the number of "inactive" answers: 3 for
// fresh and 0 for installed.
TEST(SetupManagerTest, InstallAndStartInstallsOnlyWhatIsMissingAndWaitsUntilTheServiceRuns) {
  const struct {
    const char* Name;
    bool Installed;
    int QueriesUntilStarted;
    std::vector<std::string> Requests;
    std::string Done;
  } cases[] = {
      {"fresh",
       false,
       3,
       {CreateGroup, "show --property=LoadState --value QVService.service", Program + " /INSTALL /SILENT",
        "show --property=LoadState --value QVService.service", "start --no-block QVService.service"},
       "Service QVService installed: unit " + UnitFilePath().string() + " written, enabled and started"},
      {"installed",
       true,
       0,
       {CreateGroup, "show --property=LoadState --value QVService.service",
        "show --property=LoadState --value QVService.service", "start --no-block QVService.service"},
       "Service QVService started (it was installed already)"},
  };
  for (const auto& c : cases) {
    TScriptedSystemd systemd;
    systemd.Installed = c.Installed;
    systemd.QueriesUntilStarted = c.QueriesUntilStarted;
    // The manager is a temporary, built with the program path, the scripted runner and the
    // one-second sleep; InstallAndStart returns its success message.
    EXPECT_EQ(TSetupManager(Program, systemd.Runner(), systemd.Sleep()).InstallAndStart(), c.Done) << c.Name;
    EXPECT_EQ(systemd.Requests(), c.Requests) << c.Name;
    // Reaching "active" shows that the start request was made and that polling went on until the
    // state changed.
    EXPECT_EQ(systemd.State, "active") << c.Name;
    EXPECT_EQ(systemd.Sleeps, c.QueriesUntilStarted) << c.Name;
  }
}

// The unit is installed and already active. The error comes with no start request among the
// requests, which end with the second LoadState query.
TEST(SetupManagerTest, SinstallOfARunningServiceFailsOnTheStartRequest) {
  TScriptedSystemd systemd;
  systemd.Installed = true;
  systemd.State = "active";
  try {
    TSetupManager(Program, systemd.Runner(), systemd.Sleep()).InstallAndStart();
    // Reached only when InstallAndStart returns instead of throwing.
    FAIL() << "no failure";
  } catch (const EInstallError& error) {
    EXPECT_STREQ(error.what(), "The service QVService is already running");
  }
  EXPECT_EQ(systemd.Requests(),
            (std::vector<std::string>{CreateGroup, "show --property=LoadState --value QVService.service",
                                      "show --property=LoadState --value QVService.service"}));
}

TEST(SetupManagerTest, AServiceThatDoesNotRunWithinSixtySecondsEndsTheInstallationWithAMessage) {
  TScriptedSystemd systemd;
  // With QueriesUntilStarted left at 0 the unit turns "activating" at once and never reaches
  // "active", so only the time limit ends the wait.
  systemd.StateAfterStart = "activating";
  TSetupManager manager(Program, systemd.Runner(), systemd.Sleep());
  try {
    manager.InstallAndStart();
    FAIL() << "no failure";
  } catch (const EInstallError& error) {
    EXPECT_STREQ(error.what(), "The service QVService did not start within 60 seconds");
  }
  // Sixty waits of 1000 ms each make up the sixty-second limit.
  EXPECT_EQ(systemd.Sleeps, 60);
}

// A missing unit stops the work after one LoadState query. An installed one is queried again and
// uninstalled through the program's /UNINSTALL /SILENT, with a non-blocking stop first only when
// ActiveState says "active". The message says which steps were taken.
TEST(SetupManagerTest, StopAndUninstallStopsOnlyARunningServiceAndLeavesAMissingOneAlone) {
  const struct {
    const char* Name;
    bool Installed;
    const char* State;
    std::vector<std::string> Requests;
    std::string Done;
  } cases[] = {
      {"missing",
       false,
       "inactive",
       {"show --property=LoadState --value QVService.service"},
       "Service QVService is not installed: nothing to do"},
      {"stopped",
       true,
       "inactive",
       {"show --property=LoadState --value QVService.service", "show --property=LoadState --value QVService.service",
        Program + " /UNINSTALL /SILENT"},
       "Service QVService uninstalled: disabled and unit " + UnitFilePath().string() + " removed (it was not running)"},
      {"running",
       true,
       "active",
       {"show --property=LoadState --value QVService.service", "show --property=LoadState --value QVService.service",
        "stop --no-block QVService.service", Program + " /UNINSTALL /SILENT"},
       "Service QVService uninstalled: stopped, disabled and unit " + UnitFilePath().string() + " removed"},
  };
  for (const auto& c : cases) {
    TScriptedSystemd systemd;
    systemd.Installed = c.Installed;
    systemd.State = c.State;
    EXPECT_EQ(TSetupManager(Program, systemd.Runner(), systemd.Sleep()).StopAndUninstall(), c.Done) << c.Name;
    EXPECT_EQ(systemd.Requests(), c.Requests) << c.Name;
    // Every case ends uninstalled: missing never was installed, and the other two cases are
    // cleared by /UNINSTALL.
    EXPECT_FALSE(systemd.Installed) << c.Name;
  }
}

TEST(SetupManagerTest, FailuresOfSystemctlAndOfTheProgramRaiseWithTheirText) {
  TScriptedSystemd systemd;
  // The program's /INSTALL exits 3 with an error text. The version query succeeds and is recorded,
  // so the manager can be built. Every other call fails as systemctl does without systemd.
  const TProgramRunner failing = [&systemd](const TArguments& Arguments) -> TProgramResult {
    if (Arguments.size() > 1 && Arguments[1] == "/INSTALL") return {3, "", "cannot write the unit\n"};
    if (Arguments.size() > 1 && Arguments[1] == "show" && Arguments[2] == "--property=Version")
      return systemd.Calls.emplace_back(Arguments), TProgramResult{0, "252\n", ""};
    return {1, "", "System has not been booted with systemd as init system (PID 1). Can't operate.\n"};
  };
  try {
    TSetupManager(Program, failing, systemd.Sleep()).RunAndWait({Program, "/INSTALL", "/SILENT"});
    FAIL() << "no failure";
  } catch (const EInstallError& error) {
    // The failure text quotes the argument list joined by spaces and ends with the program's error
    // output without its trailing newline.
    EXPECT_EQ(std::string(error.what()), "\"" + Program + " /INSTALL /SILENT\" failed: cannot write the unit");
  }
  const TProgramRunner noSystemd = [](const TArguments&) {
    return TProgramResult{1, "", "System has not been booted with systemd as init system (PID 1). Can't operate.\n"};
  };
  // The constructor itself throws when even the version query fails, so systemctl is queried
  // before any method is called.
  EXPECT_THROW(TSetupManager(Program, noSystemd, systemd.Sleep()), EInstallError);
}

// No arguments run the service. A switch may start with "-" or "/" in any letter case. "/SILENT"
// may come before or after "/INSTALL" or "/UNINSTALL". Given both, "/suninstall /sinstall" in this
// order ends up as InstallAndStart.
TEST(CommandLineTest, SwitchesAreReadWithDashOrSlashInAnyLetterCase) {
  const struct {
    TArguments Arguments;
    TProgramAction Action;
    bool Silent;
  } cases[] = {
      {{}, TProgramAction::RunService, false},
      {{"-sinstall"}, TProgramAction::InstallAndStart, false},
      {{"/SInstall"}, TProgramAction::InstallAndStart, false},
      {{"-SUNINSTALL"}, TProgramAction::StopAndUninstall, false},
      {{"/INSTALL", "/SILENT"}, TProgramAction::Install, true},
      {{"-silent", "-uninstall"}, TProgramAction::Uninstall, true},
      {{"/suninstall", "/sinstall"}, TProgramAction::InstallAndStart, false},
  };
  for (const auto& c : cases) {
    const TCommandLine commandLine = ParseCommandLine(c.Arguments);
    EXPECT_EQ(commandLine.Action, c.Action) << testing::PrintToString(c.Arguments);
    EXPECT_EQ(commandLine.Silent, c.Silent) << testing::PrintToString(c.Arguments);
  }
  // A switch without a prefix, with a double dash, with no name, or with a misspelled name each
  // throws.
  for (const TArguments& wrong : {TArguments{"install"}, TArguments{"--help"}, TArguments{"-"}, TArguments{"/sinstal"}})
    EXPECT_THROW(ParseCommandLine(wrong), EInstallError) << wrong[0];
}

TEST(ServiceUnitTest, TheProgramPathIsOneWordOfTheCommandLineWhateverItHolds) {
  // The path holds a space, double quotes, a percent specifier, a dollar variable and a backslash.
  const std::string unit = ServiceUnitText("/opt/my \"odd\" %h $HOME\\folder/QVCore");
  // The path stays one quoted word: quotes and backslashes are escaped with a backslash, "%" is
  // doubled to "%%" so systemd does not expand a specifier, and "$" is doubled to "$$" so it does
  // not expand a variable.
  EXPECT_NE(unit.find("ExecStart=\"/opt/my \\\"odd\\\" %%h $$HOME\\\\folder/QVCore\"\n"), std::string::npos) << unit;
}

// The program's switches against a recorder that stands in for systemctl: it writes
// each argument list to a file and answers the state queries from the unit folder.
class ProgramSwitchesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The script appends "$*" (the arguments without the script's path) to the record. It then
    // answers by its first two arguments: the version query with 252, LoadState by whether the
    // unit file exists, and ActiveState from the state file ("inactive" when there is none). Start
    // and stop write that file.
    std::ofstream(Recorder()) << R"(#!/bin/bash
printf '%s\n' "$*" >> "$QV_TEST_RECORD"
case "$1 $2" in
  "show --property=Version") echo 252 ;;
  "show --property=LoadState") [ -f "$QUORVANE_UNIT_DIR/QVService.service" ] && echo loaded || echo not-found ;;
  "show --property=ActiveState") cat "$QV_TEST_STATE" 2>/dev/null || echo inactive ;;
  "start --no-block") echo active > "$QV_TEST_STATE" ;;
  "stop --no-block") echo inactive > "$QV_TEST_STATE" ;;
esac
)";
    // Made executable so the program can run it as systemctl and as groupadd.
    chmod(Recorder().c_str(), 0755);
    // The program is pointed at the recorder instead of the machine's systemctl.
    setenv("QUORVANE_SYSTEMCTL", Recorder().c_str(), 1);
    // groupadd too: no test makes a group of the machine's own.
    setenv("QUORVANE_GROUPADD", Recorder().c_str(), 1);
    // Units are written to the temporary folder, so UnitFile() is where an install puts the unit.
    setenv("QUORVANE_UNIT_DIR", FFolder.Path().c_str(), 1);
    // The record and the state file live in the temporary folder and are read by the script
    // through these two variables.
    setenv("QV_TEST_RECORD", (FFolder.Path() / "record").c_str(), 1);
    setenv("QV_TEST_STATE", (FFolder.Path() / "state").c_str(), 1);
  }
  // Unset so that no later test in the process runs against a recorder whose folder is gone.
  void TearDown() override {
    for (const char* name :
         {"QUORVANE_SYSTEMCTL", "QUORVANE_GROUPADD", "QUORVANE_UNIT_DIR", "QV_TEST_RECORD", "QV_TEST_STATE"})
      unsetenv(name);
  }

  std::filesystem::path Recorder() const { return FFolder.Path() / "systemctl"; }
  std::filesystem::path UnitFile() const { return FFolder.Path() / "QVService.service"; }
  // The recorded argument lists since the last call, without the state queries.
  std::vector<std::string> TakeRecord() {
    std::ifstream input(FFolder.Path() / "record");
    std::vector<std::string> lines;
    for (std::string line; std::getline(input, line);)
      if (line.rfind("show", 0) != 0) lines.push_back(line);
    std::filesystem::remove(FFolder.Path() / "record");
    return lines;
  }

  TempFolder FFolder;
};

TEST_F(ProgramSwitchesTest, SinstallWritesEnablesAndStartsTheUnitAndSuninstallTakesItAwayEachSayingSo) {
  // The recorded list starts with the groupadd arguments without a path, because the script
  // records "$*".
  TRunResult result = RunProgram({QV_CORE_PATH, "-SINSTALL"}, STDOUT_FILENO);
  ASSERT_TRUE(result.Succeeded()) << result.Output;
  EXPECT_EQ(result.Output,
            "Service QVService installed: unit " + UnitFile().string() + " written, enabled and started\n");
  EXPECT_EQ(TakeRecord(), (std::vector<std::string>{"--force --system quorvane", "daemon-reload",
                                                    "enable QVService.service", "start --no-block QVService.service"}));
  std::stringstream unit;
  unit << std::ifstream(UnitFile()).rdbuf();
  // The unit names the program by its canonical path (symbolic links resolved), quoted as one
  // word.
  EXPECT_NE(unit.str().find("ExecStart=\"" + std::filesystem::canonical(QV_CORE_PATH).string() + "\"\n"),
            std::string::npos)
      << unit.str();
  EXPECT_NE(unit.str().find("Description=Quorvane Traffic Processing\n"), std::string::npos);

  // The state file still says "active" from the start, so the uninstall stops the service first.
  result = RunProgram({QV_CORE_PATH, "/suninstall"}, STDOUT_FILENO);
  ASSERT_TRUE(result.Succeeded()) << result.Output;
  EXPECT_EQ(result.Output,
            "Service QVService uninstalled: stopped, disabled and unit " + UnitFile().string() + " removed\n");
  EXPECT_EQ(TakeRecord(), (std::vector<std::string>{"stop --no-block QVService.service", "disable QVService.service",
                                                    "daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));

  // Nothing installed: nothing to do.
  result = RunProgram({QV_CORE_PATH, "-suninstall"}, STDOUT_FILENO);
  EXPECT_TRUE(result.Succeeded()) << result.Output;
  EXPECT_EQ(result.Output, "Service QVService is not installed: nothing to do\n");
  EXPECT_TRUE(TakeRecord().empty());
  // Silent: nothing said.
  result = RunProgram({QV_CORE_PATH, "-sinstall", "/SILENT"}, STDOUT_FILENO);
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(result.Output, "");
}

TEST_F(ProgramSwitchesTest, InstallTellsItsSuccessUnlessSilentAndFailuresEndWithANonZeroStatus) {
  // The plain switches print their own short message instead of the setup manager's.
  TRunResult result = RunProgram({QV_CORE_PATH, "/INSTALL"}, STDOUT_FILENO);
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(result.Output, "Service installed successfully\n");
  result = RunProgram({QV_CORE_PATH, "/UNINSTALL", "/SILENT"}, STDOUT_FILENO);
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(result.Output, "");

  // The unit folder now does not exist, so the program's own /INSTALL /SILENT, run as a child by
  // -sinstall, fails. Its quoted argument list appears in the output and the status is 1.
  setenv("QUORVANE_UNIT_DIR", (FFolder.Path() / "missing").c_str(), 1);
  result = RunProgram({QV_CORE_PATH, "-sinstall"});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Output.find("/INSTALL /SILENT\" failed"), std::string::npos) << result.Output;

  // An unknown switch ends with status 2 and output that starts with the switch named in quotes.
  result = RunProgram({QV_CORE_PATH, "--help"});
  EXPECT_EQ(result.ExitCode, 2);
  EXPECT_EQ(result.Output.rfind("Unknown argument \"--help\"", 0), 0u) << result.Output;
}

TEST(ServiceUnitTest, SystemdAcceptsTheUnit) {
  // systemd-analyze verify checks the unit file itself. --man=no keeps it from looking up manual
  // pages named in the unit. Success with empty output means no warnings either.
  const std::string analyzer = "/usr/bin/systemd-analyze";
  if (!std::filesystem::exists(analyzer)) GTEST_SKIP() << "systemd-analyze is not installed";
  TempFolder folder;
  std::ofstream(folder.Path() / "QVService.service") << ServiceUnitText(std::filesystem::canonical(QV_CORE_PATH));
  const TRunResult result =
      RunProgram({analyzer, "verify", "--man=no", (folder.Path() / "QVService.service").string()});
  EXPECT_TRUE(result.Succeeded()) << result.Output;
  EXPECT_EQ(result.Output, "");
}

} // namespace
