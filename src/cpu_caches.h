// What the CPU or the operating system reports about the caches. Kept apart
// so that each system's query stays in one small place.
#pragma once

#include <cstddef>

// The size in bytes of the last-level cache one core has (level 3, else level
// 2) as the CPU (x86: CPUID) or else the operating system reports it, or 0
// where neither does. Asked once.
size_t lastLevelCacheBytes();
