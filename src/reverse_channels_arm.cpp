// The ARM row-pair kernels, with Advanced SIMD (NEON): every aarch64 CPU has
// it; on 32-bit ARM, whose baseline (Debian's armhf: ARMv7 with VFPv3-D16)
// lacks it, the kernels are compiled for it with a target attribute and
// chosen only where the CPU reports it. Other CPU families build none of it.
#include "reverse_channels.h"
#include "reverse_channels_walk.h"

#if defined(KELPO_CPU_ARM)

// clang's arm_neon.h declares nothing unless the whole file is compiled for
// NEON, so a clang build for the 32-bit baseline (the fuzzers on armhf) has
// the portable kernel only; GCC's takes the target attribute below.
#if defined(__aarch64__) || defined(__ARM_NEON) || !defined(__clang__)
#define NEON_KERNEL_BUILT 1
#endif

#if defined(NEON_KERNEL_BUILT)
#include <arm_neon.h>

#if defined(__aarch64__) || defined(__ARM_NEON)
#define TARGET_NEON
#else
#define TARGET_NEON __attribute__((target("fpu=neon")))
#endif

namespace {

DEFINE_ROW_PAIR_WALK(walkPairs, TARGET_NEON)

// Three channels: the de-interleaving load puts each channel of 16 pixels in
// a register of its own, so reversing the channels is storing the registers
// in the opposite order. Both blocks are loaded before either is stored.
TARGET_NEON inline uint8x16x3_t reversed(uint8x16x3_t v) {
    return {{v.val[2], v.val[1], v.val[0]}};
}

TARGET_NEON ROW_FUNCTION size_t swapReverse3Neon(unsigned char *top, unsigned char *bottom,
                                                 size_t pixels, size_t ahead) {
    size_t j = 0;
    for (; j + 32 <= pixels; j += 32) {
        unsigned char *t = top + j * 3;
        unsigned char *b = bottom + j * 3;
        prefetchPair(t, b, ahead);
        prefetchPair(t + 64, b + 64, ahead);
        const uint8x16x3_t top0 = vld3q_u8(t);
        const uint8x16x3_t top1 = vld3q_u8(t + 48);
        const uint8x16x3_t bottom0 = vld3q_u8(b);
        const uint8x16x3_t bottom1 = vld3q_u8(b + 48);
        vst3q_u8(t, reversed(bottom0));
        vst3q_u8(t + 48, reversed(bottom1));
        vst3q_u8(b, reversed(top0));
        vst3q_u8(b + 48, reversed(top1));
    }
    if (j + 16 <= pixels) {
        unsigned char *t = top + j * 3;
        unsigned char *b = bottom + j * 3;
        const uint8x16x3_t fromTop = vld3q_u8(t);
        const uint8x16x3_t fromBottom = vld3q_u8(b);
        vst3q_u8(t, reversed(fromBottom));
        vst3q_u8(b, reversed(fromTop));
        j += 16;
    }
    return j;
}

// Four channels: pixels never straddle a vector, and reversing the bytes of
// every 32-bit lane reverses every pixel. Plain 16-byte loads and stores:
// 32-bit ARM has no four-register forms (vld1q_u8_x4) under GCC 12.
struct Block64 {
    uint8x16_t v[4];
};

TARGET_NEON inline Block64 loadReversed64(const unsigned char *p) {
    return {{vrev32q_u8(vld1q_u8(p)), vrev32q_u8(vld1q_u8(p + 16)), vrev32q_u8(vld1q_u8(p + 32)),
             vrev32q_u8(vld1q_u8(p + 48))}};
}

TARGET_NEON inline void store64(unsigned char *p, const Block64 &block) {
    for (size_t i = 0; i < 4; ++i) {
        vst1q_u8(p + 16 * i, block.v[i]);
    }
}

TARGET_NEON ROW_FUNCTION size_t swapReverse4Neon(unsigned char *top, unsigned char *bottom,
                                                 size_t pixels, size_t ahead) {
    size_t j = 0;
    for (; j + 16 <= pixels; j += 16) {
        unsigned char *t = top + j * 4;
        unsigned char *b = bottom + j * 4;
        prefetchPair(t, b, ahead);
        const Block64 toBottom = loadReversed64(t);
        const Block64 toTop = loadReversed64(b);
        store64(t, toTop);
        store64(b, toBottom);
    }
    for (; j + 4 <= pixels; j += 4) {
        unsigned char *t = top + j * 4;
        unsigned char *b = bottom + j * 4;
        const uint8x16_t fromTop = vld1q_u8(t);
        const uint8x16_t fromBottom = vld1q_u8(b);
        vst1q_u8(t, vrev32q_u8(fromBottom));
        vst1q_u8(b, vrev32q_u8(fromTop));
    }
    return j;
}

TARGET_NEON size_t swapReverseChannelsNeon(unsigned char *top, unsigned char *bottom, size_t pixels,
                                           int channels, size_t step, size_t pairs) {
    switch (channels) {
    case 3: return walkPairs<swapReverse3Neon>(top, bottom, pixels, step, pairs);
    case 4: return walkPairs<swapReverse4Neon>(top, bottom, pixels, step, pairs);
    default: return 0;
    }
}

} // namespace
#endif

const std::vector<RowKernel> &rowKernels() {
    static const std::vector<RowKernel> kernels = {
        portableRowKernel,
#if defined(NEON_KERNEL_BUILT)
        {"neon", nullptr, swapReverseChannelsNeon, CpuFeature::neon},
#endif
    };
    return kernels;
}

#endif
