#include "cpu_caches.h"

#if defined(_WIN32)
#include <windows.h>

#include <vector>
#else
#include <unistd.h>

#include <initializer_list>
#endif

namespace {

#if defined(_WIN32)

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

// glibc answers from CPUID on x86; elsewhere it may answer 0.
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
