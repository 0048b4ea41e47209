#pragma once

// Keeps memory that the service frees for its next use instead of handing it back to
// the system at once. A process-table reply builds a few megabytes on its connection's
// thread once a second per console; memory handed back and taken again costs a page
// fault for every 4 KiB, which on virtual machines made the reply many times slower
// than the work itself. Call once at start, before other threads run.
void KeepFreedMemoryForReuse();
