// What the CPU offers the row kernels, asked of it once per process. An
// environment switch set to 1 takes a feature away, so that tests and
// benchmarks can run the simpler kernels on a CPU that has more:
// KELPO_DISABLE_SSSE3, KELPO_DISABLE_AVX512 and KELPO_DISABLE_NEON.
#pragma once

// The CPU families that have kernels of their own; the CPU queries and the
// kernels of each are in files of their own, built empty for the others.
#if defined(__x86_64__) || defined(__i386__)
#define KELPO_CPU_X86 1
#elif defined(__aarch64__) || defined(__arm__)
#define KELPO_CPU_ARM 1
#endif

enum class CpuFeature {
    none,   // plain C++, any CPU
    ssse3,  // x86 SSSE3
    avx512, // x86 AVX-512 F, BW, VL and VBMI, and BMI2
    neon,   // Advanced SIMD: every aarch64 CPU, some 32-bit ARM ones
};

// Whether this CPU runs code that needs `feature` and no switch took it away.
// Always true for `none`, false for another family's features.
bool cpuHas(CpuFeature feature);

// What the CPU itself reports, switches aside; asked afresh on every call.
// One definition per CPU family (cpu_features_x86.cpp, _arm.cpp, _other.cpp).
bool cpuReports(CpuFeature feature);
