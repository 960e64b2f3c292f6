// The CPU features the kernels may use: what the CPU reports, less what an
// environment switch takes away, asked once.
#include "cpu_features.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int featureCount = static_cast<int>(CpuFeature::neon) + 1;

// The switch of each feature, in the order of CpuFeature.
const char *const disableSwitches[featureCount] = {nullptr, "KELPO_DISABLE_SSSE3",
                                                   "KELPO_DISABLE_AVX512", "KELPO_DISABLE_NEON"};

struct Features {
    bool has[featureCount];
};

Features queryFeatures() {
    Features features{};
    for (int i = 0; i < featureCount; ++i) {
        const CpuFeature feature = static_cast<CpuFeature>(i);
        const char *const value =
            disableSwitches[i] == nullptr ? nullptr : getenv(disableSwitches[i]);
        const bool disabled = value != nullptr && strcmp(value, "1") == 0;
        features.has[i] = feature == CpuFeature::none || (!disabled && cpuReports(feature));
    }
    return features;
}

} // namespace

bool cpuHas(CpuFeature feature) {
    static const Features features = queryFeatures();
    return features.has[static_cast<int>(feature)];
}
