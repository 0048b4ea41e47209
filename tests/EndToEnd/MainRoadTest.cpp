// The main road, end to end: the real service in a network namespace of its own, a
// program there sending to a sink in a second namespace at a steady pace, and the
// console started by its real start-up function in the first namespace, which must show
// the service's computer and the program's upload rate. Then the console program itself
// on a virtual display there: its window maps, and a second start ends at once while the
// first runs on. Needs root (namespaces, the packet-diversion library).
#include "GUI.Main.h"
#include "GUI.Startup.h"

#include "Support/ChildProcess.h"
#include "Support/NetworkNamespaces.h"
#include "Support/Sanitizers.h"
#include "Support/ServiceProcess.h"
#include "Support/TempFolder.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

// Outside the service's default exempt ranges, so the traffic is counted.
constexpr const char* SenderAddress = "198.18.0.1";
constexpr const char* SinkAddress = "198.18.0.2";
constexpr uint16_t SinkPort = 9100;
constexpr uint64_t Pace = 200'000; // bytes a second
constexpr const char* SenderName = "QVPacedSender";

// Accepts connections in a namespace and reads whatever arrives until it goes.
class TSink {
public:
  explicit TSink(const std::string& Namespace) {
    {
      qvtest::TNamespaceScope inside(Namespace);
      FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    const int yes = 1;
    setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(SinkPort);
    inet_pton(AF_INET, SinkAddress, &address.sin_addr);
    if (bind(FListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(FListener, 4) != 0)
      throw std::runtime_error("the sink cannot listen");
    FThread = std::thread([this] { Run(); });
  }
  ~TSink() {
    FStop = true;
    FThread.join();
    close(FListener);
  }
  uint64_t Received() const { return FReceived; }

private:
  void Run() {
    std::vector<pollfd> polled{{FListener, POLLIN, 0}};
    std::vector<char> buffer(65536);
    while (!FStop) {
      if (poll(polled.data(), polled.size(), 100) <= 0) continue;
      if (polled[0].revents & POLLIN) {
        const int accepted = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) polled.push_back({accepted, POLLIN, 0});
      }
      for (size_t i = 1; i < polled.size(); ++i)
        if (polled[i].revents & (POLLIN | POLLHUP)) {
          const ssize_t got = read(polled[i].fd, buffer.data(), buffer.size());
          if (got > 0) FReceived += static_cast<uint64_t>(got);
        }
    }
    for (size_t i = 1; i < polled.size(); ++i)
      close(polled[i].fd);
  }

  int FListener = -1;
  std::atomic<bool> FStop = false;
  std::atomic<uint64_t> FReceived = 0;
  std::thread FThread;
};

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// A fresh folder of the user alone, for XDG_RUNTIME_DIR or XDG_CONFIG_HOME.
std::string PrivateFolder(const qvtest::TempFolder& Base, const char* Name) {
  const std::filesystem::path folder = Base.Path() / Name;
  std::filesystem::create_directories(folder);
  chmod(folder.c_str(), 0700);
  return folder.string();
}

// The output of a shell command run from this thread (and so in its namespace).
std::string Output(const std::string& Command) {
  std::string output;
  FILE* pipe = popen(Command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[512];
  while (fgets(chunk, sizeof chunk, pipe) != nullptr)
    output += chunk;
  pclose(pipe);
  return output;
}

} // namespace

TEST(MainRoadTest, ConsoleShowsTheServiceAndAProgramsUploadRate) {
  if (const std::string reason = qvtest::NamespacesUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  qvtest::TNamespacePair pair;
  qvtest::TNamespacePair::ExecOrRaise(pair.NameA(),
                                      {"ip", "addr", "add", std::string(SenderAddress) + "/24", "dev", "qva"});
  qvtest::TNamespacePair::ExecOrRaise(pair.NameB(),
                                      {"ip", "addr", "add", std::string(SinkAddress) + "/24", "dev", "qvb"});
  const auto service = qvtest::StartService(QV_CORE_PROGRAM, pair.NameA(), {.HostName = ""});
  TSink sink(pair.NameB());
  std::unique_ptr<qvtest::ChildProcess> sender;
  {
    qvtest::TNamespaceScope inside(pair.NameA());
    sender = std::make_unique<qvtest::ChildProcess>(
        QV_PACED_SENDER, std::vector<std::string>{SinkAddress, std::to_string(SinkPort), std::to_string(Pace)});
  }

  qvtest::TempFolder folders;
  const std::string runtime = PrivateFolder(folders, "runtime");
  const std::string config = PrivateFolder(folders, "config");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::filesystem::create_directories(std::filesystem::path(config) / "Orvindel");
  std::ofstream(std::filesystem::path(config) / "Orvindel" / "Quorvane.ini") << "[Auto]\nCount=1\nName0=127.0.0.1\n";

  QString deviceText;
  uint64_t uploadRate = 0;
  bool seen = false;
  {
    // Every thread of the console (its device workers too) starts in the service's namespace.
    qvtest::TNamespaceScope inside(pair.NameA());
    int argc = 1;
    char program[] = "QVGUI";
    char* argv[] = {program, nullptr};
    const int status = RunConsole(argc, argv, [&](TdmMain& DataModule) {
      auto window = std::make_unique<TfmQuorvane>(DataModule);
      TfmQuorvane* shown = window.get();
      auto* watch = new QTimer(shown);
      const auto deadline = std::chrono::steady_clock::now() + qvtest::Widened(std::chrono::seconds(40));
      QObject::connect(watch, &QTimer::timeout, shown, [&, shown, deadline] {
        const std::vector<TNodeId> devices = shown->Model().Devices();
        if (!devices.empty()) {
          deviceText = shown->Model().DeviceOf(devices[0]).ToString();
          for (const TNodeId node : shown->Model().ChildrenOf(devices[0]))
            if (shown->Model().ProcessOf(node).GetExeName() == SenderName)
              uploadRate = shown->Model().ProcessOf(node).SendFlow.GetRate();
        }
        seen = deviceText.toStdString() == HostName() && uploadRate > Pace * 3 / 4 && uploadRate < Pace * 5 / 4;
        if (seen || std::chrono::steady_clock::now() > deadline) QApplication::quit();
      });
      watch->start(200);
      return TConsoleWindow{std::move(window), [shown] { shown->ShowApp(); }};
    });
    EXPECT_EQ(status, 0);
  }
  EXPECT_TRUE(seen) << "device row \"" << deviceText.toStdString() << "\" (expected \"" << HostName()
                    << "\"), upload rate " << uploadRate << " B/s (pace " << Pace << ")";
  EXPECT_GT(sink.Received(), 0u);
}

TEST(MainRoadTest, ConsoleProgramMapsItsWindowAndASecondStartEndsAtOnce) {
  if (const std::string reason = qvtest::NamespacesUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  qvtest::TNamespace space;
  qvtest::TempFolder folders;
  const std::string runtime = PrivateFolder(folders, "runtime");
  const std::string config = PrivateFolder(folders, "config");
  // Tenths of a second for the window to map, seconds for the second start to end: longer
  // in sanitized builds, though within the test's own time limit together.
  const std::string mapTenths = std::to_string(qvtest::SanitizedBuild ? 1200 : 150);
  const std::string secondSeconds = std::to_string(qvtest::SanitizedBuild ? 60 : 10);
  const std::string script =
      std::string("export XDG_RUNTIME_DIR=") + runtime + " XDG_CONFIG_HOME=" + config +
      " QT_QPA_PLATFORM=xcb; " QV_GUI_PROGRAM " & first=$!; "
      "for i in $(seq " +
      mapTenths +
      "); do "
      // The main window by its class; the program has other windows of that title.
      "id=$(xwininfo -root -tree | grep -o \"0x[0-9a-f]* \\\"Quorvane\\\": (\\\"QVGUI\\\"\" | cut -d\" \" -f1); "
      "[ -n \"$id\" ] && xwininfo -id $id | grep -q IsViewable && { echo mapped; break; }; "
      "sleep 0.1; done; "
      "timeout " +
      secondSeconds +
      " " QV_GUI_PROGRAM "; echo second=$?; "
      "kill -0 $first && echo first-runs; kill $first; wait $first";
  std::string output;
  {
    qvtest::TNamespaceScope inside(space.Name());
    output = Output("xvfb-run -a sh -c '" + script + "' 2>/dev/null");
  }
  EXPECT_NE(output.find("mapped\n"), std::string::npos) << output;
  EXPECT_NE(output.find("second=0\n"), std::string::npos) << output;
  EXPECT_NE(output.find("first-runs\n"), std::string::npos) << output;
}
