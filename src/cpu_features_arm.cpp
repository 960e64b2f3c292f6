// What an ARM CPU reports: every aarch64 CPU has Advanced SIMD; a 32-bit ARM
// one has it where the compiler may assume it or the kernel says so.
#include "cpu_features.h"

#if defined(KELPO_CPU_ARM)

#if defined(__arm__) && !defined(__ARM_NEON) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

bool armHasNeon() {
#if defined(__aarch64__) || defined(__ARM_NEON)
    return true;
#elif defined(__linux__)
    return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
#else
    return false;
#endif
}

} // namespace

bool cpuReports(CpuFeature feature) {
    switch (feature) {
    case CpuFeature::neon: return armHasNeon();
    default: return feature == CpuFeature::none;
    }
}

#endif
