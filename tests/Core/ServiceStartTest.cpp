// The service program's start: what fails it, and what it then reports. Each run
// has a network namespace of its own, so that the fixed port is never shared.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "RawDatabaseFile.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TempFolder.h"

namespace {

using namespace qvtest;

// Each start failure below must begin the output: rfind at position 0 returns 0 only for a prefix,
// and this text comes before the specific message.
constexpr const char* StartupError = "Unexpected startup error occurred. Error message: ";

class ServiceStartTest : public ::testing::Test {
protected:
  void SetUp() override {
    // unshare --net needs root, and skipping in SetUp skips the test body too.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the service a network namespace of its own";
    // The data and config folders are both the fixture's temporary folder, so the database and
    // QVService.conf that the tests write are the ones the service finds.
    setenv("QUORVANE_DATA_DIR", FFolder.Path().c_str(), 1);
    setenv("QUORVANE_CONFIG_DIR", FFolder.Path().c_str(), 1);
  }
  // Removing the variables keeps later tests in the same process from inheriting them.
  void TearDown() override {
    for (const char* name : {"QUORVANE_DATA_DIR", "QUORVANE_CONFIG_DIR", "QUORVANE_DRIVER"})
      unsetenv(name);
  }

  // Runs the service with the given library until it ends (at most 30 s).
  TRunResult RunService(const std::string& Driver) {
    setenv("QUORVANE_DRIVER", Driver.c_str(), 1);
    // timeout ends the run after 30 s if it has not ended by itself, and unshare --net gives the
    // run a fresh network namespace.
    return RunProgram({"timeout", "30", "unshare", "--net", QV_CORE_PATH});
  }

  TempFolder FFolder;
};

TEST_F(ServiceStartTest, MissingOrIncompleteDiversionLibraryFailsTheStart) {
  // The temporary folder holds no such library, so the load fails; only the start of the message
  // is checked, not the loader's reason after it.
  const std::string missing = (FFolder.Path() / "libQVDriver.so").string();
  const struct {
    std::string Driver;
    std::string Message;
  } cases[] = {
      {missing, "Cannot load the packet-diversion library " + missing + ": "},
      // A library that loads but has none of the operations.
      {"libm.so.6", "The packet-diversion library libm.so.6 lacks the operation WinDivertOpen"},
  };
  for (const auto& c : cases) {
    const TRunResult result = RunService(c.Driver);
    EXPECT_EQ(result.ExitCode, 1) << c.Driver;
    EXPECT_EQ(result.Output.rfind(StartupError + c.Message, 0), 0u) << result.Output;
  }
}

TEST_F(ServiceStartTest, WrongParametersFailTheStartWithTheirReason) {
  // A LocalOnly of -1 must be refused, with the value quoted in the message.
  std::ofstream(FFolder.Path() / "QVService.conf") << "[Parameters]\nLocalOnly=-1\n";
  const TRunResult result = RunService(QV_DRIVER_SIM_PATH);
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Output.rfind(std::string(StartupError) + "Invalid value \"-1\" of LocalOnly", 0), 0u)
      << result.Output;
}

TEST_F(ServiceStartTest, ADamagedDatabaseFailsTheStartNamingTheFileAndIsLeftAsItWas) {
  const auto file = FFolder.Path() / "Quorvane.DB";
  MakeCurrentFile(file);
  // OverwritePage first checkpoints the write-ahead log into the main file, so page 3 really holds
  // garbage when the service opens the file.
  OverwritePage(file, 3);
  // The snapshot is taken after the damage and compared byte for byte after the run.
  const std::string before = FileBytes(file);
  const TRunResult result = RunService(QV_DRIVER_SIM_PATH);
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Output.rfind(
                std::string(StartupError) + "The database " + file.string() + " is damaged and is left as it is: ", 0),
            0u)
      << result.Output;
  EXPECT_TRUE(FileBytes(file) == before) << "the refused file was changed";
}

TEST_F(ServiceStartTest, ANewerOrForeignDataFolderFailsTheStartNamingThePathAndIsLeftAsItWas) {
  const auto file = FFolder.Path() / "Quorvane.DB";
  MakeCurrentFile(file);
  // Version 5 is above the 4 this program reads.
  TRawFile(file).Exec("PRAGMA user_version = 5");
  const std::string before = FileBytes(file);
  TRunResult result = RunService(QV_DRIVER_SIM_PATH);
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Output.rfind(std::string(StartupError) + "The database " + file.string() +
                                    " has the schema version 5, which a newer version of this program wrote; this "
                                    "one reads versions up to 4. It is left as it is",
                                0),
            0u)
      << result.Output;
  EXPECT_TRUE(FileBytes(file) == before) << "the refused file was changed";
  // No -wal or -shm file may appear beside the refused database either.
  for (const char* journal : {"-wal", "-shm"})
    EXPECT_FALSE(std::filesystem::exists(file.string() + journal)) << journal;

  // A folder another user owns could hold any file in place of the database.
  ASSERT_EQ(chown(FFolder.Path().c_str(), 65534, 65534), 0);
  // The same folder, now owned by uid 65534, must be refused, and the message must name the folder
  // and both uids.
  result = RunService(QV_DRIVER_SIM_PATH);
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Output.rfind(std::string(StartupError) + "The data folder " + FFolder.Path().string() +
                                    " cannot be used and is left as it is: it belongs to another user (uid 65534; the "
                                    "service runs as uid 0)",
                                0),
            0u)
      << result.Output;
}

} // namespace
