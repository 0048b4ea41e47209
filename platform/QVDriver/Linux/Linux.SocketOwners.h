#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "Linux.BpfHandles.h"

// Finds the process that created a socket. While the handle lives, an eBPF
// program on the cgroup tree records the creator of every new TCP and UDP socket
// by its cookie, which also covers sockets already gone. Sockets created before
// (or where eBPF is unavailable) are found by their inode in /proc, which is slow.
class TSocketOwners {
public:
  TSocketOwners();
  TSocketOwners(const TSocketOwners&) = delete;
  TSocketOwners& operator=(const TSocketOwners&) = delete;

  // Why the eBPF program is not running ("" when it is).
  const std::string& Unavailable() const { return FUnavailable; }

  // The creating process of the socket with this cookie, as recorded.
  std::optional<uint32_t> ByCookie(uint64_t Cookie) const;
  // Drops the record of a socket that is gone.
  void Forget(uint64_t Cookie) const;
  // The process holding a socket with this inode, from /proc (0: none found).
  static uint32_t ByInode(uint64_t Inode);
  // Every socket that a process holds, by inode, with that process: one pass over /proc
  // for many lookups.
  static std::unordered_map<uint64_t, uint32_t> HeldSockets();

private:
  TBpfObject FObject;
  TBpfLink FLink;
  int FMap = -1; // owned by FObject
  std::string FUnavailable;
};
