// What an x86 CPU reports, from CPUID through the compiler's cpu model, which
// also checks that the system saves the wider registers.
#include "cpu_features.h"

#if defined(KELPO_CPU_X86)

bool cpuReports(CpuFeature feature) {
    __builtin_cpu_init(); // the model may be asked before the library set it up
    switch (feature) {
    case CpuFeature::ssse3: return __builtin_cpu_supports("ssse3");
    case CpuFeature::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
               __builtin_cpu_supports("bmi2");
    default: return feature == CpuFeature::none;
    }
}

#endif
