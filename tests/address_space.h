// Leaving a process little address space, so that a large allocation fails
// for real: the out-of-memory tests call this in a death test's child.
// POSIX only.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// The bytes of address space the process uses now.
inline size_t addressSpaceInUse() {
    unsigned long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) {
        fprintf(stderr, "cannot read /proc/self/statm\n");
        exit(2);
    }
    fclose(statm);
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Leaves about `spare` bytes of address space for allocations from now on.
// A 64-bit process gets its address-space limit lowered. A 32-bit one has
// its free address space taken by inaccessible mappings instead, which works
// under qemu-user too (it ignores RLIMIT_AS, as its own mappings are in the
// same process): first the spare part, then everything else down to 64 KB
// pieces, then the spare part is given back.
inline void leaveAddressSpace(size_t spare) {
    if (sizeof(void *) > 4) {
        const size_t limit = addressSpaceInUse() + spare;
        const rlimit lowered{limit, limit};
        if (setrlimit(RLIMIT_AS, &lowered) != 0) {
            fprintf(stderr, "setrlimit failed\n");
            exit(2);
        }
        return;
    }
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    void *kept = mmap(nullptr, spare, PROT_NONE, flags, -1, 0);
    if (kept == MAP_FAILED) {
        fprintf(stderr, "not even %zu bytes of address space are free\n", spare);
        exit(2);
    }
    for (size_t piece = size_t{1} << 30; piece >= 64 * 1024; piece /= 2) {
        while (mmap(nullptr, piece, PROT_NONE, flags, -1, 0) != MAP_FAILED) {
        }
    }
    munmap(kept, spare);
}
