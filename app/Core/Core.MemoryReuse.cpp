#include "Core.MemoryReuse.h"

#include <malloc.h>

namespace {

// Blocks up to this size come from the heaps, which keep them, rather than from a
// mapping of their own that is unmapped when freed (the largest the allocator allows).
constexpr int MmapThreshold = 32 * 1024 * 1024;
// Free memory at a heap's top is handed back only beyond this.
constexpr int TrimThreshold = 128 * 1024 * 1024;
// A heap grows by this much more than asked, so that growing is rare.
constexpr int TopPad = 16 * 1024 * 1024;

} // namespace

void KeepFreedMemoryForReuse() {
  mallopt(M_MMAP_THRESHOLD, MmapThreshold);
  mallopt(M_TRIM_THRESHOLD, TrimThreshold);
  mallopt(M_TOP_PAD, TopPad);
}
