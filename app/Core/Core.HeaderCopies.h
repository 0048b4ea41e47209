#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "Core.WinDivert.h"

class TConnectionItem;

// Which connections the enqueue thread lets the packet-diversion library hand out as
// short copies (their headers only): the kernel then copies a packet's headers to the
// service instead of the whole packet, which is all that a packet leaving at once
// needs. Whole packets are needed where a packet may wait, be cut or be re-sent (its
// process or the computer under a control, a priority contest), and while an outbound
// connection's first bytes may still name its host.
//
// A connection is allowed as one of its whole packets goes at once, and taken back as
// soon as one of its short copies finds it no longer free to go at once: a short copy
// cannot wait in a queue (the service lacks its bytes), so those already on their way
// when a control comes still go at once, counted at their whole length against the
// control's tokens, while a blocked process's are dropped.
//
// The changes are noted under the table lock, per packet, and told to the library
// after the batch was sent, while the batch's packets are still where they were read.
class THeaderCopyChoice {
public:
  // Beyond this many connections, which may have ended unseen, all come whole again.
  static constexpr size_t AllowedLimit = 16384;

  // Whether a connection whose packet goes at once under no control of its process or
  // of the computer may come short from now on (its first outbound bytes are counted).
  static bool MayComeShort(TConnectionItem& Connection);

  // The connection of the whole packet Data (Length bytes) with flow key Key comes short
  // from now on, unless it already does.
  void Allow(const uint8_t* Data, uint32_t Length, uint64_t Key);
  // The connection of the short copy Data comes whole again.
  void Revoke(const uint8_t* Data, uint32_t Length, uint64_t Key);
  bool Allowed(uint64_t Key) const { return FAllowed.contains(Key); }

  // Tells the library on Handle what was noted since the last call. A library that
  // cannot hand out short copies is asked no more.
  void Apply(TWinDivertLibrary& Driver, WINDIVERT_HANDLE Handle);

private:
  struct TChange {
    const uint8_t* Data;
    uint32_t Length;
    uint64_t Key;
    bool HeadersOnly;
  };
  std::unordered_set<uint64_t> FAllowed;
  std::vector<TChange> FChanges;
  bool FUnsupported = false;
};
