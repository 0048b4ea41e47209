#include "Linux.DelayedFlows.h"

#include <cstddef>

namespace {

constexpr size_t SlotCount = 4096;

} // namespace

TDelayedFlows::TDelayedFlows() : FSlots(SlotCount) {}

void TDelayedFlows::HeldLong(uint32_t FlowHash, uint32_t Now) {
  if (FlowHash == 0 || IsDelayed(FlowHash, Now)) return;
  TSlot& slot = FSlots[FlowHash % SlotCount];
  // A stretch ends when no long hold came for a mark's time.
  if (slot.Hash != FlowHash || Now - slot.LastLongHold >= Memory) slot = {FlowHash, Now, Now, 0, false};
  slot.LastLongHold = Now;
  if (Now - slot.FirstLongHold >= Confirm) {
    slot.Marked = Now;
    slot.IsMarked = true;
    slot.FirstLongHold = Now; // the next mark needs a stretch of its own
  }
}

bool TDelayedFlows::IsDelayed(uint32_t FlowHash, uint32_t Now) const {
  const TSlot& slot = FSlots[FlowHash % SlotCount];
  return FlowHash != 0 && slot.Hash == FlowHash && slot.IsMarked && Now - slot.Marked < Memory;
}
