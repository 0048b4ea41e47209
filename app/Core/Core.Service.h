#pragma once

#include <atomic>
#include <filesystem>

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
