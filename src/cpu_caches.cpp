#include "cpu_caches.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(_WIN32)
#include <windows.h>

#include <vector>
#else
#include <unistd.h>

#include <initializer_list>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)

// The size of one instance of the highest-level data or unified cache, from
// CPUID's deterministic cache leaves (0x8000001D on AMD, 4 on Intel). The
// older leaf 0x80000006 is not used for level 3: on AMD's recent CPUs it may
// give the whole package's L3 while each core reaches only its complex's
// share (a virtual machine here reports 508 MB through it and nothing
// through 0x8000001D). Without deterministic leaves, level 2 from 0x80000006
// is what one core surely has.
size_t queryLastLevelCacheBytes() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const unsigned maxExtended = __get_cpuid_max(0x80000000, nullptr);
    const bool amdTopology =
        maxExtended >= 0x8000001D && __get_cpuid(0x80000001, &a, &b, &c, &d) && (c >> 22 & 1) != 0;
    const unsigned leaf = amdTopology ? 0x8000001D : 4;
    size_t size = 0;
    unsigned level = 0;
    if (amdTopology || __get_cpuid_max(0, nullptr) >= 4) {
        for (unsigned index = 0; index < 16; ++index) {
            __cpuid_count(leaf, index, a, b, c, d);
            const unsigned type = a & 31; // 0 none left, 1 data, 2 instruction, 3 unified
            if (type == 0) {
                break;
            }
            const unsigned thisLevel = a >> 5 & 7;
            if (type == 2 || thisLevel < level) {
                continue;
            }
            const size_t ways = (b >> 22) + 1;
            const size_t partitions = (b >> 12 & 0x3FF) + 1;
            const size_t lineBytes = (b & 0xFFF) + 1;
            const size_t sets = static_cast<size_t>(c) + 1;
            level = thisLevel;
            size = ways * partitions * lineBytes * sets;
        }
    }
    if (size == 0 && maxExtended >= 0x80000006 && __get_cpuid(0x80000006, &a, &b, &c, &d)) {
        size = static_cast<size_t>(c >> 16) * 1024; // level 2, in KB
    }
    return size;
}

#elif defined(_WIN32)

// The largest data or unified cache of the highest level Windows lists.
size_t queryLastLevelCacheBytes() {
    DWORD bytes = 0;
    GetLogicalProcessorInformation(nullptr, &bytes);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(
        bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (info.empty() || !GetLogicalProcessorInformation(info.data(), &bytes)) {
        return 0;
    }
    BYTE level = 0;
    size_t size = 0;
    for (const SYSTEM_LOGICAL_PROCESSOR_INFORMATION &entry : info) {
        if (entry.Relationship != RelationCache ||
            (entry.Cache.Type != CacheData && entry.Cache.Type != CacheUnified)) {
            continue;
        }
        if (entry.Cache.Level > level || (entry.Cache.Level == level && entry.Cache.Size > size)) {
            level = entry.Cache.Level;
            size = entry.Cache.Size;
        }
    }
    return size;
}

#elif defined(_SC_LEVEL3_CACHE_SIZE) && defined(_SC_LEVEL2_CACHE_SIZE)

// glibc's answer; on some CPUs it has none and says 0.
size_t queryLastLevelCacheBytes() {
    for (const int name : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
        const long size = sysconf(name);
        if (size > 0) {
            return static_cast<size_t>(size);
        }
    }
    return 0;
}

#else

size_t queryLastLevelCacheBytes() {
    return 0;
}

#endif

} // namespace

size_t lastLevelCacheBytes() {
    static const size_t bytes = queryLastLevelCacheBytes();
    return bytes;
}
