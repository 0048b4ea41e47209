#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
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
// soon as one of its short copies finds it no longer free to go at once. The copies
// already on their way when a control comes wait in their process's lane as whole
// packets do (the kernel keeps their packets meanwhile; they are never cut nor sent
// from the copy) and leave as the control allows, charged at their whole length, while
// a blocked process's are dropped. A connection that ends is
// taken back too (Forget), so that a new one on the same addresses and ports comes
// whole from its first packet, which may then wait for its owner.
//
// The changes are noted under the table lock, per packet, and told to the library
// after the batch was sent. The capture threads of one handle share the library's
// choice: when one lets every connection come whole again, the others forget theirs.
class THeaderCopyChoice {
public:
  // Beyond this many connections, which may have ended unseen, all come whole again.
  static constexpr size_t AllowedLimit = 16384;
  // The bytes of a packet kept to name its connection later: the longest IPv4 header and
  // the ports (an IPv6 header and the ports are fewer).
  static constexpr size_t HeaderBytes = 64;

  // Whether a connection whose packet goes at once under no control of its process or
  // of the computer may come short from now on (its first outbound bytes are counted).
  static bool MayComeShort(TConnectionItem& Connection);

  // This choice is of the same handle as First's: they share what the library was told last.
  void SharesHandleWith(const THeaderCopyChoice& First) { FAllWhole = First.FAllWhole; }

  // The connection of the whole packet Data (Length bytes) with flow key Key comes short
  // from now on, unless it already does.
  void Allow(const uint8_t* Data, uint32_t Length, uint64_t Key);
  // The connection of packet Data comes whole again: when it was allowed here, or when
  // Data is a short copy (Short), which the library sends only of an allowed connection.
  void Revoke(const uint8_t* Data, uint32_t Length, uint64_t Key, bool Short = false);
  // The connection of Key ended: it comes whole again.
  void Forget(uint64_t Key);
  // Every connection comes whole again (more ended than could be told one by one).
  void ForgetAll() { FAllToWhole = true; }
  bool Allowed(uint64_t Key) const { return FAllowed.contains(Key); }

  // Before a batch: forgets what another capture thread of the handle let come whole.
  void Refresh();
  // Tells the library on Handle what was noted since the last call. A library that
  // cannot hand out short copies is asked no more.
  void Apply(TWinDivertLibrary& Driver, WINDIVERT_HANDLE Handle);

private:
  struct THeaders {
    std::array<uint8_t, HeaderBytes> Bytes{};
    uint32_t Length = 0;
    void Keep(const uint8_t* Data, uint32_t Length);
  };
  struct TChange {
    THeaders Headers;
    uint64_t Key;
    bool HeadersOnly;
  };
  void AllWhole(TWinDivertLibrary& Driver, WINDIVERT_HANDLE Handle);

  std::unordered_map<uint64_t, THeaders> FAllowed;
  std::vector<TChange> FChanges;
  bool FUnsupported = false;
  bool FAllToWhole = false;
  // How often the library was told to let every connection of the handle come whole,
  // shared by its capture threads, and the count this one has caught up with.
  std::shared_ptr<std::atomic<uint64_t>> FAllWhole = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t FAllWholeSeen = 0;
};
