// A database file that can no longer be written for another reason than a full disk (an
// immutable file, a failing disk): the service ends with its reason on standard error
// within a tick or two, instead of failing again every second while its queues grow.
// A full disk keeps the service running (LoggerFullDiskTest, UsageQueueFullDiskTest).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Timer.h"
#include "Core.UsageQueue.h"
#include "RawDatabaseFile.h"
#include "Support/ForkedChild.h"
#include "Support/FullDiskVfs.h"
#include "Support/ManualTicks.h"
#include "Support/TempFolder.h"

namespace {

using qvtest::FullDiskVfs;
using qvtest::TDiskWrites;

// The exit status of a child that was still running after the ticks.
constexpr int StillRunning = 42;

// Sets the immutable flag of a file (chattr +i); false when the file system or the
// process's rights allow none.
bool SetImmutable(const std::filesystem::path& File, bool Immutable) {
  const int handle = open(File.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) return false;
  int flags = 0;
  bool done = ioctl(handle, FS_IOC_GETFLAGS, &flags) == 0;
  flags = Immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(handle, FS_IOC_SETFLAGS, &flags) == 0;
  close(handle);
  return done;
}

// The database and its write-ahead journal made immutable, and writable again when it
// goes (the temporary folder could not be removed otherwise). The shared-memory index
// stays as it is: SQLite writes it through a mapping, which the kernel answers with
// SIGBUS on an immutable file.
class TImmutableFiles {
public:
  explicit TImmutableFiles(const std::filesystem::path& Database) : FDatabase(Database) {}
  ~TImmutableFiles() { Set(false); }
  TImmutableFiles(const TImmutableFiles&) = delete;
  TImmutableFiles& operator=(const TImmutableFiles&) = delete;

  bool Set(bool Immutable) {
    bool done = true;
    for (const char* suffix : {"", "-wal"})
      done = SetImmutable(FDatabase.string() + suffix, Immutable) && done;
    return done;
  }

private:
  std::filesystem::path FDatabase;
};

std::string TextOf(const std::filesystem::path& File) {
  std::ifstream input(File);
  return std::string((std::istreambuf_iterator<char>(input)), {});
}

// Runs the logger and the usage write on the scheduler as the engine does; after one
// stored entry the file can no longer be written (Spoil), another entry is logged and
// the scheduler ticks twice. The child's exit status.
int RunUntilTheFileFails(const std::filesystem::path& File, const std::filesystem::path& Errors,
                         const std::function<void()>& Spoil) {
  return qvtest::ExitStatusOfChild([&] {
    if (!std::freopen(Errors.c_str(), "w", stderr)) _exit(98);
    TDatabase database(File);
    TLogger logger(database);
    TPublishedComponent publishedLogger(GLogger, logger);
    TUsageQueue usage(database);
    TPublishedComponent publishedUsage(GUsageQueue, usage);
    qvtest::ManualTicks ticks;
    TTimer timer(ticks.Source());
    timer.AddItem(TimerMethod<&TLogger::Flush>(logger), 1);
    timer.AddItem(TimerMethod<&TUsageQueue::DequeueDatabase>(usage), 1);
    timer.Start();
    logger.Information("before");
    ticks.Tick();
    Spoil();
    logger.Information("after");
    ticks.Tick(2); // the failed flush becomes a fatal entry, which cannot be stored either
    _exit(StillRunning);
  });
}

TEST(UnwritableDatabaseTest, AFileThatCannotBeWrittenEndsTheServiceWithItsReasonOnStandardError) {
  qvtest::TempFolder probeFolder;
  std::ofstream(probeFolder.Path() / "probe") << "x";
  const bool immutableWorks = SetImmutable(probeFolder.Path() / "probe", true);
  SetImmutable(probeFolder.Path() / "probe", false);

  const struct {
    const char* Name;
    bool Runs;
    std::function<void(TImmutableFiles&)> Spoil;
  } cases[] = {
      {"an immutable file (chattr +i)", immutableWorks, [](TImmutableFiles& Files) { Files.Set(true); }},
      {"a disk whose writes fail with EIO", true,
       [](TImmutableFiles&) { FullDiskVfs::Set(TDiskWrites::IoErrorHardware); }},
  };
  FullDiskVfs::Install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Runs) {
      std::fprintf(stderr, "skipped: %s (needs root and a file system with the immutable flag)\n", c.Name);
      continue;
    }
    qvtest::TempFolder folder;
    const auto file = folder.Path() / "Quorvane.DB";
    const auto errors = folder.Path() / "stderr";
    TImmutableFiles immutable(file);
    const int status = RunUntilTheFileFails(file, errors, [&] { c.Spoil(immutable); });
    immutable.Set(false);

    EXPECT_EQ(status, FatalExitStatus);
    const std::string text = TextOf(errors);
    EXPECT_NE(text.find("Unexpected exception in TLogger: Disk I/O error occurred"), std::string::npos) << text;
    EXPECT_NE(text.find("Cannot write the event log to the database " + file.string() + ": Disk I/O error occurred"),
              std::string::npos)
        << text;
    EXPECT_EQ(qvtest::TRawFile(file).Column("SELECT MESSAGE_TEXT FROM EVENT"), std::vector<std::string>{"before"});
  }
}

} // namespace
