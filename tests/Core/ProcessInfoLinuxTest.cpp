/*
 * Tests how Linux processes are described. Desktop entries are parsed and indexed so an executable
 * maps to a name and an icon. Cgroup text is classified, the exe link text is cleaned, and
 * critical and kernel-thread processes are recognised. The process listing is checked against
 * /proc/self/task. Real child processes, one chrooted in its own mount namespace, check image
 * paths. A last test feeds a real child through TLinuxProcessInfo into a TProcessDictionary and
 * its database file across DeleteZombies and GetRunningProcesses scans, until it is killed.
 */
#include "Core.ProcessInfo.Linux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.DesktopEntries.h"
#include "Core.ProcessTable.h"
#include "RawDatabaseFile.h"
#include "Support/ChildProcess.h"
#include "Support/Eventually.h"
#include "Support/FakeHighPerfTimer.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TempFolder.h"

namespace {

void WriteFile(const std::filesystem::path& Path, const std::string& Text) {
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream(Path) << Text;
}

// Resolved with canonical because /bin may be a link, while the kernel reports the resolved
// executable.
std::string SleepProgram() { return std::filesystem::canonical("/bin/sleep").string(); }

TEST(DesktopEntryTest, ParsesTheProgramAndNameOfTheMainGroup) {
  const struct {
    const char* Text;
    const char* Name; // nullptr: no entry
    const char* Program;
    const char* TryExec;
  } Cases[] = {
      {"[Desktop Entry]\nName=Editor\nName[de]=Bearbeiter\nExec=editor %F\n", "Editor", "editor", ""},
      {"# comment\n[Desktop Entry]\nExec=\"/opt/My App/run\" --x\nName = Spaced \n", "Spaced", "/opt/My App/run", ""},
      {"[Desktop Entry]\nName=Tool\nExec=env LANG=C FOO=1 /usr/bin/tool\nTryExec=tool-bin\n", "Tool", "/usr/bin/tool",
       "tool-bin"},
      {"[Desktop Entry]\nName=A\\sB\nExec=ab\n", "A B", "ab", ""},
      {"[Desktop Action New]\nName=Other\nExec=other\n[Desktop Entry]\nName=Main\nExec=main\n", "Main", "main", ""},
      {"[Desktop Entry]\nName=Gone\nExec=gone\nHidden=true\n", nullptr, "", ""},
      {"[Desktop Entry]\nExec=nameless\n", nullptr, "", ""},
      {"[Desktop Entry]\nName=Link\nType=Link\nURL=https://example.org\n", nullptr, "", ""},
      {"Name=Groupless\nExec=x\n", nullptr, "", ""},
  };
  for (const auto& Case : Cases) {
    const auto entry = ParseDesktopEntry(Case.Text);
    // A nullptr Name means the text must give no entry.
    if (Case.Name == nullptr) {
      EXPECT_FALSE(entry) << Case.Text;
      continue;
    }
    ASSERT_TRUE(entry) << Case.Text;
    EXPECT_EQ(entry->Name, Case.Name);
    EXPECT_EQ(entry->Program, Case.Program);
    EXPECT_EQ(entry->TryExec, Case.TryExec);
  }
}

TEST(DesktopEntryTest, IndexFindsTheEntryOfAnExecutableWithItsIconAndFollowsFolderChanges) {
  qvtest::TempFolder home;
  qvtest::TempFolder system;
  const std::filesystem::path bin = home.Path() / "bin";
  WriteFile(bin / "real-tool", "#!/bin/sh\n");
  std::filesystem::create_symlink(bin / "real-tool", bin / "tool"); // the process shows the link's target
  WriteFile(home.Path() / "applications" / "tool.desktop", "[Desktop Entry]\nName=Mine\nExec=tool --x\nIcon=mine\n");
  WriteFile(system.Path() / "applications" / "sub" / "tool.desktop",
            "[Desktop Entry]\nName=System's\nExec=tool\nIcon=system\n");
  WriteFile(system.Path() / "applications" / "sleep.desktop", "[Desktop Entry]\nName=Sleeper\nExec=/bin/sleep 1\n");
  // Bare Exec names are looked up in the given search string. tool resolves through the link in
  // bin to real-tool, the path a process shows. Subfolders such as sub are read too.
  TDesktopEntryIndex index({home.Path() / "applications", system.Path() / "applications"}, bin.string());
  const std::string tool = std::filesystem::canonical(bin / "real-tool").string();
  EXPECT_EQ(index.Describe(tool), "Mine") << "the first folder takes precedence";
  EXPECT_EQ(index.IconName(tool), "mine") << "the icon of the same entry";
  // The absolute /bin/sleep in Exec matches the canonical sleep path.
  EXPECT_EQ(index.Describe(SleepProgram()), "Sleeper");
  EXPECT_EQ(index.IconName(SleepProgram()), "") << "an entry without Icon";
  EXPECT_EQ(index.Describe("/usr/bin/unknown"), "");
  EXPECT_EQ(index.IconName("/usr/bin/unknown"), "");

  std::filesystem::remove(home.Path() / "applications" / "tool.desktop");
  // The index looks at the folders again after a second at the latest.
  EXPECT_TRUE(qvtest::Eventually([&] { return index.Describe(tool) == "System's"; }, std::chrono::seconds(3)));
  EXPECT_EQ(index.IconName(tool), "system");
}

TEST(LinuxProcessFactsTest, CgroupOfASystemServiceUnit) {
  const struct {
    const char* Text;
    bool Service;
  } Cases[] = {
      {"0::/system.slice/ssh.service\n", true},
      {"0::/system.slice/system-getty.slice/getty@tty1.service\n", true},
      {"12:pids:/\n1:name=systemd:/system.slice/cron.service\n0::/\n", true},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/a.scope\n", false},
      {"0::/init.scope\n", false},
      {"0::/system.slice\n", false},
      {"0::/machine.slice/x.service\n", false},
      {"", false},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(IsSystemServiceCgroup(Case.Text), Case.Service) << Case.Text;
}

TEST(LinuxProcessFactsTest, ReplacedExecutableKeepsItsPath) {
  // Only a trailing " (deleted)" with its space is removed, so "/opt/(deleted)" is kept whole.
  EXPECT_EQ(ImagePathOfLink("/usr/bin/app (deleted)"), "/usr/bin/app");
  EXPECT_EQ(ImagePathOfLink("/usr/bin/app"), "/usr/bin/app");
  EXPECT_EQ(ImagePathOfLink("/opt/(deleted)"), "/opt/(deleted)");
}

TEST(LinuxProcessFactsTest, InitAndKernelThreadsAreCriticalAndKernelThreadsHaveNoExecutable) {
  TLinuxProcessInfo info;
  EXPECT_TRUE(info.IsCritical(1));
  EXPECT_FALSE(info.IsCritical(static_cast<uint32_t>(::getpid())));
  std::ifstream comm("/proc/2/comm");
  std::string name;
  // In a PID namespace, process 2 may not be the kernel thread daemon, so the test is skipped
  // there.
  if (!std::getline(comm, name) || name != "kthreadd") GTEST_SKIP() << "process 2 is not the kernel thread daemon here";
  EXPECT_TRUE(info.IsCritical(2));
  // A kernel thread has no executable; its name comes from the kernel's own name for it.
  EXPECT_EQ(info.GetImagePath(2), "");
  EXPECT_EQ(info.GetKernelName(2), "kthreadd");
}

TEST(LinuxProcessFactsTest, ListingHoldsProcessesButNotThreads) {
  TLinuxProcessInfo info;
  // The worker sleeps 200 ms, so its thread exists while the listing is taken.
  std::thread worker([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  const std::vector<uint32_t> ids = info.EnumProcesses();
  worker.join();
  EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<uint32_t>(::getpid())), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), 1u), ids.end());
  // The worker's thread identifier appears only under /proc/PID/task.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const uint32_t tid = static_cast<uint32_t>(std::stoul(task.path().filename().string()));
    // The main thread's id equals the process id, so it is skipped.
    if (tid != static_cast<uint32_t>(::getpid())) {
      EXPECT_EQ(std::find(ids.begin(), ids.end(), tid), ids.end());
    }
  }
}

// A program in a mount namespace of its own, chrooted to a bind of this process's root
// (as a program of a chroot is seen from a service started there through "ip netns
// exec"): the kernel writes its executable's path with the chroot's folder before it,
// yet the program is the one this process finds at the path it runs.
TEST(LinuxProcessFactsTest, AProgramInAnotherMountNamespaceOfTheSameRootHasItsOwnPath) {
  if (const std::string reason = qvtest::NamespacesUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  qvtest::TempFolder folder;
  const std::filesystem::path root = folder.Path() / "root";
  std::filesystem::create_directory(root);
  // unshare makes a private mount namespace. The shell binds / recursively onto root, passed as
  // $0, then chroots there and execs sleep.
  qvtest::ChildProcess child("unshare",
                             {"--mount", "--propagation", "private", "sh", "-c",
                              "mount --rbind / \"$0\" && exec chroot \"$0\" " + SleepProgram() + " 30", root.string()});
  const uint32_t pid = static_cast<uint32_t>(child.Pid());
  TLinuxProcessInfo info;
  // The kernel name turns to "sleep" only after the exec, so the link read after that is the
  // chrooted program's.
  ASSERT_TRUE(qvtest::Eventually([&] { return info.GetKernelName(pid) == "sleep"; }));
  std::error_code error;
  const std::string link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  // The kernel's text for such a program (in a chroot, with the chroot's folder before it too).
  EXPECT_TRUE(link.ends_with(root.string() + SleepProgram())) << link;
  EXPECT_EQ(info.GetImagePath(pid), SleepProgram());
}

// The real provider and a real child: the scan finds it with its executable, its
// description and its row; once it is killed it leaves the table, even before this
// test, its parent, reaps it.
TEST(LinuxProcessFactsTest, RealChildComesAndGoesWithTheScans) {
  qvtest::TempFolder folder;
  WriteFile(folder.Path() / "applications" / "sleep.desktop", "[Desktop Entry]\nName=Sleeper\nExec=sleep 1\n");
  // "/usr/bin:/bin" lets the bare "sleep" in Exec resolve to the executable.
  TLinuxProcessInfo info(std::make_unique<TDesktopEntryIndex>(
      std::vector<std::filesystem::path>{folder.Path() / "applications"}, "/usr/bin:/bin"));
  TDatabase database(folder.Path() / "Quorvane.DB");
  // A fake timer with interval 1 stands in for the table's high-performance timer.
  TProcessDictionary table(database, info, NoEndpointNaming, [](THighPerfTimer::TNotifyEvent OnTimer) {
    return std::make_unique<TFakeHighPerfTimer>(std::move(OnTimer), 1);
  });
  qvtest::ChildProcess child("/bin/sleep", {"30"});
  const uint32_t pid = static_cast<uint32_t>(child.Pid());
  // The child's image is sleep once it has exec'd.
  ASSERT_TRUE(qvtest::Eventually([&] { return info.GetImagePath(pid) == SleepProgram(); }));
  // Zombies are deleted before running processes are listed, in the same order both scans below
  // use.
  table.DeleteZombies();
  table.GetRunningProcesses();
  uint64_t row = 0;
  {
    TLockGuard guard(table);
    const TProcessItem* process = table.GetItem(pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->FileName(), SleepProgram());
    EXPECT_EQ(process->Description(), "Sleeper");
    EXPECT_FALSE(process->IsCritical());
    ASSERT_NE(process->Handle(), nullptr);
    row = process->RowId();
  }
  // The row written to the database file holds the same path and description as the item.
  EXPECT_EQ(qvtest::TRawFile(folder.Path() / "Quorvane.DB")
                .Value("SELECT FILE_NAME || '|' || FILE_DESC FROM PROCESS WHERE ID = " + std::to_string(row)),
            SleepProgram() + "|Sleeper");

  child.Kill(); // a zombie now, still listed in /proc
  ASSERT_TRUE(qvtest::Eventually([&] {
    TLockGuard guard(table);
    // The item must still be present here; only its ended state is awaited.
    return table.GetItem(pid)->HasEnded();
  }));
  // The process has not been reaped, so its /proc entry remains as a zombie.
  ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  table.DeleteZombies();
  table.GetRunningProcesses();
  {
    TLockGuard guard(table);
    EXPECT_EQ(table.GetItem(pid), nullptr);
  }
  // Reaped only after the check, so the table dropped the item while /proc still listed it.
  child.Reap();
}

} // namespace
