#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

class TMainClass;

// The service's parameters, read when it starts.

// Serve commands and discovery on 127.0.0.1 only. Off until ReadParameters turns it on;
// keeps its value until the process ends.
extern std::atomic<bool> LocalOnly;

// The folder of the service's configuration file: /etc/Orvindel/Quorvane, or the folder
// named by the environment variable QUORVANE_CONFIG_DIR.
std::filesystem::path ServiceConfigFolder();

// Reads the value LocalOnly of the section [Parameters] of QVService.conf (names in any
// letter case). A missing file, section or value leaves the switch off; a file that is
// there but cannot be read, or a value that is not a whole number from 0 to 4294967295,
// raises, and the start fails.
void ReadParameters();

// Tells systemd about the service's state ("READY=1", "STOPPING=1") when it started
// the service with a notification socket; nothing otherwise.
void NotifyServiceManager(std::string_view State);

// The service host: starts the engine and frees it again. Failures go to the system
// log and to standard error.
class TQVService {
public:
  TQVService();
  ~TQVService();
  TQVService(const TQVService&) = delete;
  TQVService& operator=(const TQVService&) = delete;

  // Reads the parameters and starts the engine; false after a failure, which is
  // reported as "Unexpected startup error occurred. Error message: %s".
  bool ServiceStart();
  // Stops and frees the engine (once); false after a failure, which is reported as
  // "Unexpected shutdown error occurred. Error message: %s".
  bool ServiceStop();

private:
  std::unique_ptr<TMainClass> FMain;
};

// Runs the service in the foreground until SIGTERM, SIGINT or SIGHUP and returns the
// program's exit status: 0 after a clean stop, 1 after a failed start or stop.
int RunService();
