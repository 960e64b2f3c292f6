// Leaving a process little address space, so that a large allocation fails
// for real: the out-of-memory tests call this in a death test's child.
// POSIX only.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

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
    for (size_t piece = size_t{1} << 30; piece >= size_t{64} << 10; piece /= 2) {
        while (mmap(nullptr, piece, PROT_NONE, flags, -1, 0) != MAP_FAILED) {
        }
    }
    munmap(kept, spare);
}

// The emulator this process runs under, as the kernel names the executable
// of a child (qemu-user fakes /proc/self/exe for the emulated process itself,
// not for others); empty on real hardware.
inline std::string emulatorName() {
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    if (child < 0) {
        return "";
    }
    char exe[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(child) + "/exe";
    const ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const std::string path(exe, length > 0 ? static_cast<size_t>(length) : 0);
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.rfind("qemu-", 0) == 0 ? name : "";
}

// Why a 64-bit process's address-space limit cannot make an allocation fail
// here, or "" where it can: an emulator accepts setrlimit(RLIMIT_AS) without
// applying it, as the limit would bind the emulator too. A 32-bit process
// has its address space filled instead, which works there as well.
inline std::string whyAddressSpaceCannotBeLimited() {
    if (sizeof(void *) == 4) {
        return "";
    }
    const std::string emulator = emulatorName();
    return emulator.empty() ? ""
                            : "the emulator " + emulator +
                                  " accepts setrlimit(RLIMIT_AS) without applying it (the "
                                  "limit would bind the emulator too), so no allocation fails; "
                                  "on real hardware this test runs";
}
