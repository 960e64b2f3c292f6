// The aarch64 row-pair kernels, with Advanced SIMD, which every aarch64 CPU
// has. On other CPUs they are stubs.
#include "reverse_channels.h"
#include "reverse_channels_walk.h"

#if defined(__aarch64__)
#include <arm_neon.h>

bool cpuHasNeon() {
    return true;
}

namespace {

DEFINE_ROW_PAIR_WALK(walkPairs, )

// Three channels: the de-interleaving load puts each channel of 16 pixels in
// a register of its own, so reversing the channels is storing the registers
// in the opposite order. Both blocks are loaded before either is stored.
inline uint8x16x3_t reversed(uint8x16x3_t v) {
    return {{v.val[2], v.val[1], v.val[0]}};
}

ROW_FUNCTION size_t swapReverse3Neon(unsigned char *top, unsigned char *bottom, size_t pixels,
                                     size_t ahead) {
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
// every 32-bit lane reverses every pixel.
inline uint8x16x4_t reversed(uint8x16x4_t v) {
    return {
        {vrev32q_u8(v.val[0]), vrev32q_u8(v.val[1]), vrev32q_u8(v.val[2]), vrev32q_u8(v.val[3])}};
}

ROW_FUNCTION size_t swapReverse4Neon(unsigned char *top, unsigned char *bottom, size_t pixels,
                                     size_t ahead) {
    size_t j = 0;
    for (; j + 16 <= pixels; j += 16) {
        unsigned char *t = top + j * 4;
        unsigned char *b = bottom + j * 4;
        prefetchPair(t, b, ahead);
        const uint8x16x4_t toBottom = reversed(vld1q_u8_x4(t));
        const uint8x16x4_t toTop = reversed(vld1q_u8_x4(b));
        vst1q_u8_x4(t, toTop);
        vst1q_u8_x4(b, toBottom);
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

} // namespace

size_t swapReverseChannelsNeon(unsigned char *top, unsigned char *bottom, size_t pixels,
                               int channels, size_t step, size_t pairs) {
    switch (channels) {
    case 3: return walkPairs<swapReverse3Neon>(top, bottom, pixels, step, pairs);
    case 4: return walkPairs<swapReverse4Neon>(top, bottom, pixels, step, pairs);
    default: return 0;
    }
}

#else

bool cpuHasNeon() {
    return false;
}

size_t swapReverseChannelsNeon(unsigned char *, unsigned char *, size_t, int, size_t, size_t) {
    return 0;
}

#endif
