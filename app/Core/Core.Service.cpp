#include "Core.Service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "Common.Exceptions.h"
#include "Common.Format.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Core.Http.Server.h"
#include "Core.Main.Engine.h"
#include "Core.WinDivert.h"

std::atomic<bool> LocalOnly{false};

namespace {

constexpr const char* ConfigFolderVariable = "QUORVANE_CONFIG_DIR";
constexpr const char* DefaultConfigFolder = "/etc/Orvindel/Quorvane";
constexpr const char* ConfigFileName = "QVService.conf";
constexpr std::string_view ParametersSection = "Parameters";
constexpr std::string_view LocalOnlyName = "LocalOnly";
constexpr const char* CannotReadText = "Cannot read %s";
constexpr const char* ServiceName = "QVService";
constexpr const char* StartupErrorText = "Unexpected startup error occurred. Error message: %s";
constexpr const char* ShutdownErrorText = "Unexpected shutdown error occurred. Error message: %s";
constexpr const char* NotifySocketVariable = "NOTIFY_SOCKET";

// Writes a failure of the service host to the system log and to standard error.
void ReportFailure(const char* Template, const char* Message) {
  const std::string text = Format(Template, Message);
  std::fprintf(stderr, "%s\n", text.c_str());
  syslog(LOG_ERR, "%s", text.c_str());
}

// Blocks the stop signals in every thread (the engine's threads inherit the mask), so
// that only the waiting main thread sees them.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The text of Name in Section of an INI-style file, if the file holds it. Section and
// value names are matched without regard to case, so that "localonly=1" is not
// passed over in silence.
std::optional<std::string> ReadIniValue(const std::filesystem::path& File, std::string_view Section,
                                        std::string_view Name) {
  // A missing file sets nothing; one that is there but cannot be read fails the start
  // rather than leaving the service open to the network against its settings.
  std::error_code error;
  if (!std::filesystem::exists(File, error) && !error) return std::nullopt;
  std::ifstream input(File);
  if (error || !std::filesystem::is_regular_file(File, error) || !input)
    throw Exception(Format(CannotReadText, File.c_str()));
  std::string line;
  bool inSection = false;
  while (std::getline(input, line)) {
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == ';' || text.front() == '#') continue;
    if (text.front() == '[' && text.back() == ']') {
      inSection = SameNameIgnoringCase(Trim(text.substr(1, text.size() - 2)), Section);
      continue;
    }
    const auto equals = text.find('=');
    if (inSection && equals != std::string_view::npos && SameNameIgnoringCase(Trim(text.substr(0, equals)), Name))
      return std::string(Trim(text.substr(equals + 1)));
  }
  return std::nullopt;
}

} // namespace

std::filesystem::path ServiceConfigFolder() {
  const char* folder = std::getenv(ConfigFolderVariable);
  return folder != nullptr && *folder != '\0' ? folder : DefaultConfigFolder;
}

void ReadParameters() {
  const std::filesystem::path file = ServiceConfigFolder() / ConfigFileName;
  const std::optional<std::string> value = ReadIniValue(file, ParametersSection, LocalOnlyName);
  if (!value) return;
  // The value stands for a 32-bit unsigned number; "-1" or a larger number is as wrong
  // as a text and fails the start.
  uint32_t number = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (value->empty() || error != std::errc() || end != value->data() + value->size())
    throw Exception(Format("Invalid value \"%s\" of %s in %s: a whole number from 0 to 4294967295 is expected",
                           value->c_str(), std::string(LocalOnlyName).c_str(), file.c_str()));
  LocalOnly = number != 0;
}

void NotifyServiceManager(std::string_view State) {
  const char* socketName = std::getenv(NotifySocketVariable);
  if (socketName == nullptr || (socketName[0] != '/' && socketName[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(socketName);
  if (length >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, socketName, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0'; // an abstract socket
  const int socketHandle = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socketHandle < 0) return;
  sendto(socketHandle, State.data(), State.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(socketHandle);
}

TQVService::TQVService() = default;
TQVService::~TQVService() { ServiceStop(); }

bool TQVService::ServiceStart() {
  try {
    // The packet-diversion operations are bound first: a missing or incomplete library
    // fails the start, not the first use.
    TWinDivertLibrary& driver = WinDivert();
    ReadParameters();
    FMain = std::make_unique<TMainClass>(driver);
    return true;
  } catch (const std::exception& error) {
    ReportFailure(StartupErrorText, error.what());
    return false;
  }
}

bool TQVService::ServiceStop() {
  if (!FMain) return true;
  // The engine is freed once, whatever the outcome.
  const std::unique_ptr<TMainClass> main = std::move(FMain);
  try {
    main->Stop();
    return true;
  } catch (const std::exception& error) {
    ReportFailure(ShutdownErrorText, error.what());
    return false;
  }
}

int RunService() {
  openlog(ServiceName, LOG_PID, LOG_DAEMON);
  const sigset_t stopSignals = BlockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);
  TQVService service;
  if (!service.ServiceStart()) return 1;
  NotifyServiceManager("READY=1");
  std::printf("QVCore %s answers on port %u%s\n", GetVersionString().c_str(), ServicePort,
              LocalOnly ? " of 127.0.0.1" : "");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  NotifyServiceManager("STOPPING=1");
  return service.ServiceStop() ? 0 : 1;
}
