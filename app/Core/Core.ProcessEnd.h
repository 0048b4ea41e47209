#pragma once

#include <cstdint>

class TProcessItem;

// Whether the service must never end the process of Process: init (PID 1), kernel
// threads and other processes critical to the system, and the service itself.
bool IsProtectedProcess(uint32_t ProcessId, const TProcessItem& Process);

// Ends the process of the table's item Process with SIGKILL, through a pidfd (Linux
// has no exit code to hand another process). The signal goes only while the item's
// own handle shows its process still running, so a reused identifier is never hit.
// False when the process could not be ended; nothing is raised.
bool KillProcess(uint32_t ProcessId, const TProcessItem& Process);
