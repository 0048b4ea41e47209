#include "Linux.DelayedFlows.h"

#include <cstddef>

namespace {

constexpr size_t SlotCount = 4096;

}  // namespace

TDelayedFlows::TDelayedFlows() : FSlots(SlotCount) {}

void TDelayedFlows::Mark(uint32_t FlowHash, uint32_t Now) {
  if (FlowHash != 0 && !IsDelayed(FlowHash, Now)) FSlots[FlowHash % SlotCount] = {FlowHash, Now};
}

bool TDelayedFlows::IsDelayed(uint32_t FlowHash, uint32_t Now) const {
  const TSlot& slot = FSlots[FlowHash % SlotCount];
  return FlowHash != 0 && slot.Hash == FlowHash && Now - slot.Time < Memory;
}
