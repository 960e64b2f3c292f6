// CPU families without kernels of their own report no feature.
#include "cpu_features.h"

#if !defined(KELPO_CPU_X86) && !defined(KELPO_CPU_ARM)

bool cpuReports(CpuFeature feature) {
    return feature == CpuFeature::none;
}

#endif
