#include "memory_advice.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

void adviseLargePages(void *data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) {
        return;
    }
    const auto page = static_cast<size_t>(pageSize);
    // The whole pages inside the buffer: from the first page boundary on, as
    // many pages as fit.
    const size_t skip = (page - reinterpret_cast<uintptr_t>(data) % page) % page;
    if (bytes > skip && (bytes - skip) / page > 0) {
        // Advice only: where it is refused, the buffer is backed as usual.
        madvise(static_cast<unsigned char *>(data) + skip, (bytes - skip) / page * page,
                MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}
