/*
 * An append-only byte buffer. Write grows it through the virtual SetCapacity, and Clear releases
 * it through that same virtual call, which lets TMemoryStreamEx refuse the release and keep the
 * buffer.
 */
#include "Core.MemoryStream.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t MinimumGrowth = 4096;
}

uint8_t* TMemoryStream::Write(const void* Buffer, size_t Count) {
  // Example: an empty stream asked for 10 bytes gets capacity max(10, 0, 4096) = 4096. After that,
  // each growth at least doubles the capacity.
  if (FSize + Count > FCapacity) SetCapacity(std::max({FSize + Count, FCapacity * 2, MinimumGrowth}));
  uint8_t* target = FMemory.get() + FSize;
  if (Count != 0) std::memcpy(target, Buffer, Count);
  FSize += Count;
  return target;
}

void TMemoryStream::Clear() {
  FSize = 0;
  SetCapacity(0);
}

void TMemoryStream::SetCapacity(size_t NewCapacity) {
  NewCapacity = std::max(NewCapacity, FSize);
  if (NewCapacity == FCapacity) return;
  std::unique_ptr<uint8_t[]> memory;
  if (NewCapacity != 0) {
    memory = std::make_unique_for_overwrite<uint8_t[]>(NewCapacity);
    if (FSize != 0) std::memcpy(memory.get(), FMemory.get(), FSize);
  }
  FMemory = std::move(memory);
  FCapacity = NewCapacity;
}

void TMemoryStreamEx::SetCapacity(size_t NewCapacity) {
  // Clear ends here without releasing anything, so only FSize drops to 0 and the old buffer is
  // written over.
  if (NewCapacity == 0 && !FPermitZeroCapacity) return;
  TMemoryStream::SetCapacity(NewCapacity);
}
