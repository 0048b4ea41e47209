/*
 * Checks the effective capability mask in the process status file for CAP_NET_ADMIN and raises
 * EPERM without it.
 */
#include "Linux.Privileges.h"

#include <linux/capability.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "Linux.Error.h"

void RequireNetworkAdministration() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("CapEff:")) continue;
    // Parses the hexadecimal mask after the prefix; a missing line also raises the error.
    uint64_t effective = std::stoull(line.substr(7), nullptr, 16);
    if (effective & (uint64_t{1} << CAP_NET_ADMIN)) return;
    break;
  }
  throw EDriverError(EPERM, "Diverting packets needs root or the CAP_NET_ADMIN capability");
}
