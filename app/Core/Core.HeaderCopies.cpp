#include "Core.HeaderCopies.h"

#include "Core.HostSniffer.h"
#include "Core.ProcessTable.h"

bool THeaderCopyChoice::MayComeShort(TConnectionItem& Connection) {
  return !IsHostSniffCandidate(Connection.Outbound(), Connection.Protocol(), Connection.SendFlow().ByteCount());
}

void THeaderCopyChoice::Allow(const uint8_t* Data, uint32_t Length, uint64_t Key) {
  if (FUnsupported || !FAllowed.insert(Key).second) return;
  FChanges.push_back({Data, Length, Key, true});
}

void THeaderCopyChoice::Revoke(const uint8_t* Data, uint32_t Length, uint64_t Key) {
  if (FAllowed.erase(Key) == 0) return;
  FChanges.push_back({Data, Length, Key, false});
}

void THeaderCopyChoice::Apply(TWinDivertLibrary& Driver, WINDIVERT_HANDLE Handle) {
  if (FChanges.empty()) return;
  if (Driver.CopyHeadersOnly == nullptr || Driver.CopyAllWhole == nullptr) FUnsupported = true;
  for (const TChange& change : FChanges) {
    if (FUnsupported) break;
    if (Driver.CopyHeadersOnly(Handle, change.Data, change.Length, change.HeadersOnly)) continue;
    if (Driver.LastError() == WINDIVERT_ERROR_NOT_SUPPORTED) FUnsupported = true;
    // Allowed in vain: its packets keep coming whole.
    if (change.HeadersOnly) FAllowed.erase(change.Key);
  }
  FChanges.clear();
  if (FUnsupported) {
    FAllowed.clear();
  } else if (FAllowed.size() > AllowedLimit && Driver.CopyAllWhole(Handle)) {
    FAllowed.clear();
  }
}
