#pragma once

#include <QStringList>

#include <chrono>
#include <cstdint>
#include <string>

// Finding services on the local network: a broadcast "Quorvane" to UDP port 8702,
// answered by every service with its computer name.

struct TDiscoveryOptions {
  // Where the question goes: the IPv4 limited broadcast address and the service's port.
  std::string Target = "255.255.255.255";
  uint16_t Port = 8702;
  // How long answers are collected.
  std::chrono::milliseconds CollectTime{500};
};

// Sends the question once and collects answers for the collection time, each wait
// only for what is left of it. An answer is appended unless List holds it already
// (names compare without regard to case, as host names do); answers that are no host
// name of at most 253 characters are dropped, since the console would connect to
// them. Adds entries, never removes any. A failure to send (no route) raises
// std::system_error.
void FindServers(QStringList& List, const TDiscoveryOptions& Options = {});
