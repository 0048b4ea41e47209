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
// only for what is left of it. Each name is appended unless List holds it already
// (names compare without regard to case, as host names do); a name that answers from
// several addresses is appended as those addresses instead, one entry each. Answers
// that are no host name of at most 253 characters are dropped, since the console
// would connect to them. Adds entries, never removes any. Without a way to the network
// (no route, no address) nothing is found; another failure to send raises
// std::system_error.
void FindServers(QStringList& List, const TDiscoveryOptions& Options = {});
