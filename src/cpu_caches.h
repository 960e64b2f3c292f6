// What the operating system reports about the CPU's caches. Kept apart so
// that each system's query stays in one small place.
#pragma once

#include <cstddef>

// The size in bytes of the CPU's last-level cache (level 3, else level 2) as
// the operating system reports it, or 0 where it reports none. Asked once.
size_t lastLevelCacheBytes();
