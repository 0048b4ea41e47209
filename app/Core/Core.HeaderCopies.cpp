/*
 * Keeps the connections allowed to come as header-only copies, plus a queue of changes noted per
 * packet that Apply later sends to the diversion library in order. A shared counter tells the
 * capture threads of one handle that another thread reset every connection to whole.
 */
#include "Core.HeaderCopies.h"

#include <algorithm>
#include <cstring>

#include "Core.HostSniffer.h"
#include "Core.ProcessTable.h"

bool THeaderCopyChoice::MayComeShort(TConnectionItem& Connection) {
  return !IsHostSniffCandidate(Connection.Outbound(), Connection.Protocol(), Connection.SendFlow().ByteCount());
}

void THeaderCopyChoice::THeaders::Keep(const uint8_t* Data, uint32_t DataLength) {
  // At most the first 64 bytes are kept; a shorter packet keeps its own length.
  Length = std::min<uint32_t>(DataLength, HeaderBytes);
  std::memcpy(Bytes.data(), Data, Length);
}

void THeaderCopyChoice::Allow(const uint8_t* Data, uint32_t Length, uint64_t Key) {
  if (FUnsupported) return;
  const auto [entry, added] = FAllowed.try_emplace(Key);
  if (!added) return;
  entry->second.Keep(Data, Length);
  FChanges.push_back({entry->second, Key, true});
}

void THeaderCopyChoice::Revoke(const uint8_t* Data, uint32_t Length, uint64_t Key, bool Short) {
  // A short copy is revoked even when the key is not in this set, because the library sends short
  // copies only of connections it still treats as allowed.
  if (FAllowed.erase(Key) == 0 && !Short) return;
  TChange& change = FChanges.emplace_back();
  change.Headers.Keep(Data, Length);
  change.Key = Key;
  change.HeadersOnly = false;
}

void THeaderCopyChoice::Forget(uint64_t Key) {
  const auto found = FAllowed.find(Key);
  if (found == FAllowed.end()) return;
  FChanges.push_back({found->second, Key, false});
  FAllowed.erase(found);
}

void THeaderCopyChoice::Refresh() {
  const uint64_t allWhole = FAllWhole->load(std::memory_order_acquire);
  // An unchanged count means no thread has reset the handle since the last look, so the set still
  // holds.
  if (allWhole == FAllWholeSeen) return;
  FAllWholeSeen = allWhole;
  FAllowed.clear();
}

void THeaderCopyChoice::AllWhole(TWinDivertLibrary& Driver, WINDIVERT_HANDLE Handle) {
  if (!Driver.CopyAllWhole(Handle)) return;
  FAllowed.clear();
  // Records the new count as seen, so this thread's next Refresh does not clear the set again
  // while the other threads do.
  FAllWholeSeen = FAllWhole->fetch_add(1, std::memory_order_acq_rel) + 1;
}

void THeaderCopyChoice::Apply(TWinDivertLibrary& Driver, WINDIVERT_HANDLE Handle) {
  if (FChanges.empty() && !FAllToWhole) return;
  // A library that lacks either entry point is marked unsupported for good, and from then on the
  // queue is dropped unsent.
  if (Driver.CopyHeadersOnly == nullptr || Driver.CopyAllWhole == nullptr) FUnsupported = true;
  if (FAllToWhole && !FUnsupported) AllWhole(Driver, Handle);
  FAllToWhole = false;
  for (const TChange& change : FChanges) {
    if (FUnsupported) break;
    if (Driver.CopyHeadersOnly(Handle, change.Headers.Bytes.data(), change.Headers.Length, change.HeadersOnly))
      continue;
    if (Driver.LastError() == WINDIVERT_ERROR_NOT_SUPPORTED) FUnsupported = true;
    // Allowed in vain: its packets keep coming whole.
    if (change.HeadersOnly) FAllowed.erase(change.Key);
  }
  FChanges.clear();
  if (FUnsupported) {
    FAllowed.clear();
  } else if (FAllowed.size() > AllowedLimit) {
    AllWhole(Driver, Handle);
  }
}
