// The x86 row-pair kernels: SSSE3 and AVX-512 VBMI, each compiled for its
// instruction set with a target attribute, so the file needs no special
// compiler flags and the caller picks one at run time by the CPU's features.
// Other CPU families build none of it. (AVX2 kernels and a 256-bit AVX-512
// variant were no faster than these here, from 1920x1080 to 24 MP; rows go
// through the portable row function, as an SSSE3 one gained nothing.)
#include "reverse_channels.h"
#include "reverse_channels_walk.h"

#if defined(KELPO_CPU_X86)
#include <cstdint>
#include <immintrin.h>

// The AVX-512 kernel is built for x86-64 only: a 32-bit build lists only the
// kernels a test runs in 32-bit mode, and 32-bit x86 code can be tested only
// in an emulator, whose CPU has SSSE3 and AVX2 but no AVX-512.
#if defined(__x86_64__)
#define AVX512_KERNEL_BUILT 1
#endif

namespace {

// Three channels, 16 pixels (48 bytes, three vectors) at a time. Pixels 5 and
// 10 straddle the vector boundaries, so each output vector gathers bytes from
// its neighbours too; a -1 index yields a zero byte, which `or` ignores.
struct Reverse48Masks {
    __m128i aToA, bToA, aToB, bToB, cToB, bToC, cToC;
};

__attribute__((target("ssse3"))) Reverse48Masks reverse48Masks() {
    return {_mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1),
            _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1),
            _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
            _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15),
            _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1),
            _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
            _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13)};
}

struct Block48 {
    __m128i a, b, c;
};

__attribute__((target("ssse3"))) inline Block48 load48(const unsigned char *p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32))};
}

__attribute__((target("ssse3"))) inline void store48(unsigned char *p, const Block48 &v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v.a);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16), v.b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 32), v.c);
}

__attribute__((target("ssse3"))) inline Block48 reverse48(const Reverse48Masks &m,
                                                          const Block48 &v) {
    return {_mm_or_si128(_mm_shuffle_epi8(v.a, m.aToA), _mm_shuffle_epi8(v.b, m.bToA)),
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v.a, m.aToB), _mm_shuffle_epi8(v.b, m.bToB)),
                         _mm_shuffle_epi8(v.c, m.cToB)),
            _mm_or_si128(_mm_shuffle_epi8(v.b, m.bToC), _mm_shuffle_epi8(v.c, m.cToC))};
}

// Four channels: pixels never straddle a vector, one shuffle per 4 pixels.
__attribute__((target("ssse3"))) __m128i reverse4Mask() {
    return _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}

DEFINE_ROW_PAIR_WALK(walkPairsSsse3, __attribute__((target("ssse3"))))

// Row pairs: both blocks are loaded before either is stored, so no scratch
// memory is needed and every byte is read and written once.
__attribute__((target("ssse3"))) ROW_FUNCTION size_t swapReverse3Ssse3(unsigned char *top,
                                                                       unsigned char *bottom,
                                                                       size_t pixels,
                                                                       size_t ahead) {
    const Reverse48Masks m = reverse48Masks();
    size_t j = 0;
    for (; j + 16 <= pixels; j += 16) {
        unsigned char *t = top + j * 3;
        unsigned char *b = bottom + j * 3;
        prefetchPair(t, b, ahead);
        const Block48 fromTop = reverse48(m, load48(t));
        const Block48 fromBottom = reverse48(m, load48(b));
        store48(t, fromBottom);
        store48(b, fromTop);
    }
    return j;
}

__attribute__((target("ssse3"))) ROW_FUNCTION size_t swapReverse4Ssse3(unsigned char *top,
                                                                       unsigned char *bottom,
                                                                       size_t pixels,
                                                                       size_t ahead) {
    const __m128i mask = reverse4Mask();
    size_t j = 0;
    for (; j + 4 <= pixels; j += 4) {
        unsigned char *t = top + j * 4;
        unsigned char *b = bottom + j * 4;
        if (j % 16 == 0) {
            prefetchPair(t, b, ahead);
        }
        const __m128i fromTop = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t));
        const __m128i fromBottom = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(t), _mm_shuffle_epi8(fromBottom, mask));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b), _mm_shuffle_epi8(fromTop, mask));
    }
    return j;
}

size_t swapReverseChannelsSsse3(unsigned char *top, unsigned char *bottom, size_t pixels,
                                int channels, size_t step, size_t pairs) {
    switch (channels) {
    case 3: return walkPairsSsse3<swapReverse3Ssse3>(top, bottom, pixels, step, pairs);
    case 4: return walkPairsSsse3<swapReverse4Ssse3>(top, bottom, pixels, step, pairs);
    default: return 0;
    }
}

#if defined(AVX512_KERNEL_BUILT)

// What the AVX-512 kernels use, as CpuFeature::avx512 stands for.
#define TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,bmi2")))

DEFINE_ROW_PAIR_WALK(walkPairsAvx512, TARGET_AVX512)

// Three channels with AVX-512 byte permutes, in 64-pixel blocks (192 bytes)
// of three whole 64-byte vectors: output vector 0 takes its bytes from input
// vectors 0 and 1, vector 2 from 1 and 2 (two-source permutes); vector 1 takes
// all but one from 0 and 1, and that one (the pixel straddling its end) from
// vector 2 with a masked permute.
struct Reverse192Index {
    unsigned char at[4][64];      // vectors 0, 1 and 2, and vector 1's byte from vector 2
    unsigned long long fromThird; // the lane of vector 1 that byte goes to
};

constexpr Reverse192Index makeReverse192Index() {
    Reverse192Index index{};
    const int base[3] = {0, 0, 64};
    for (int v = 0; v < 3; ++v) {
        for (int k = 0; k < 64; ++k) {
            const int out = v * 64 + k;
            const int from = out / 3 * 3 + 2 - out % 3;
            index.at[v][k] = static_cast<unsigned char>(from - base[v] < 128 ? from - base[v] : 0);
            if (v == 1 && from >= 128) {
                index.at[3][k] = static_cast<unsigned char>(from - 128);
                index.fromThird |= 1ULL << k;
            }
        }
    }
    return index;
}

constexpr Reverse192Index reverse192Index = makeReverse192Index();

struct Triple {
    __m512i a, b, c;
};

// The mask of a vector's first n bytes (all where n >= 64).
TARGET_AVX512 inline __mmask64 firstBytes(size_t n) {
    return n >= 64 ? ~__mmask64{0} : _bzhi_u64(~0ULL, static_cast<unsigned>(n));
}

// The masks of a block's three vectors for its first n bytes.
struct Masks3 {
    __mmask64 a, b, c;
};

TARGET_AVX512 inline Masks3 firstBytes3(size_t n) {
    return {firstBytes(n), firstBytes(n > 64 ? n - 64 : 0), firstBytes(n > 128 ? n - 128 : 0)};
}

TARGET_AVX512 inline Triple load3(const unsigned char *p, const Masks3 &m) {
    return {_mm512_maskz_loadu_epi8(m.a, p), _mm512_maskz_loadu_epi8(m.b, p + 64),
            _mm512_maskz_loadu_epi8(m.c, p + 128)};
}

TARGET_AVX512 inline void store3(unsigned char *p, const Masks3 &m, const Triple &v) {
    _mm512_mask_storeu_epi8(p, m.a, v.a);
    _mm512_mask_storeu_epi8(p + 64, m.b, v.b);
    _mm512_mask_storeu_epi8(p + 128, m.c, v.c);
}

struct Indices3 {
    __m512i at[4];
    __mmask64 fromThird;
};

TARGET_AVX512 inline Indices3 loadIndices() {
    return {{_mm512_loadu_si512(reverse192Index.at[0]), _mm512_loadu_si512(reverse192Index.at[1]),
             _mm512_loadu_si512(reverse192Index.at[2]), _mm512_loadu_si512(reverse192Index.at[3])},
            static_cast<__mmask64>(reverse192Index.fromThird)};
}

TARGET_AVX512 inline Triple reverse3(const Triple &in, const Indices3 &index) {
    const __m512i middle = _mm512_permutex2var_epi8(in.a, index.at[1], in.b);
    return {_mm512_permutex2var_epi8(in.a, index.at[0], in.b),
            _mm512_mask_permutexvar_epi8(middle, index.fromThird, index.at[3], in.c),
            _mm512_permutex2var_epi8(in.b, index.at[2], in.c)};
}

// Fewer pixels than a block (under 64), with masked loads and stores that
// touch no byte past the last pixel.
TARGET_AVX512 inline void swapReverse3Short(unsigned char *top, unsigned char *bottom,
                                            size_t pixels, const Indices3 &index) {
    const Masks3 m = firstBytes3(pixels * 3);
    const Triple fromTop = reverse3(load3(top, m), index);
    const Triple fromBottom = reverse3(load3(bottom, m), index);
    store3(top, m, fromBottom);
    store3(bottom, m, fromTop);
}

// Where a row's bytes lie across cache lines decides the speed here: a
// 64-byte load or store that straddles two lines costs about as much as two
// that do not, on Zen 5 even while the picture is in the caches (rows whose
// step is not a multiple of 64, such as 6000 or 4001 pixels wide, were
// several tenths slower than one in-place pass, rows 64-byte aligned not:
// docs/benchmarks.md has the figures). So the blocks start
// where the top row's bytes start a cache line, and the bottom row, which lies
// elsewhere across the lines, is read and written in whole lines and moved
// into place in registers.

// The pixels from `p` to the next cache line's start, 0-63: 3n = -p mod 64,
// and 43 * 3 = 1 mod 64.
inline size_t pixelsToLine3(const unsigned char *p) {
    return (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64 * 43 % 64;
}

struct LaneNumbers {
    unsigned char at[64];
};

constexpr LaneNumbers makeLaneNumbers() {
    LaneNumbers lanes{};
    for (int k = 0; k < 64; ++k) {
        lanes.at[k] = static_cast<unsigned char>(k);
    }
    return lanes;
}

constexpr LaneNumbers laneNumbers = makeLaneNumbers();

// A block at a cache line's start.
TARGET_AVX512 inline Triple loadAligned3(const unsigned char *p) {
    return {_mm512_load_si512(p), _mm512_load_si512(p + 64), _mm512_load_si512(p + 128)};
}

TARGET_AVX512 inline void storeAligned3(unsigned char *p, const Triple &v) {
    _mm512_store_si512(p, v.a);
    _mm512_store_si512(p + 64, v.b);
    _mm512_store_si512(p + 128, v.c);
}

// `blocks` whole blocks at `top`, which starts a cache line, and `bottom`,
// `shift` (1-63) bytes past one. The bottom's lines are loaded whole (the
// first and the last masked to the blocks' bytes) and each 64 bytes of the
// blocks taken from two neighbouring lines with one permute; the bytes for
// the bottom are put together into whole lines the same way and stored, so
// every load and store lies within one line. Each line of the bottom is
// loaded before it is stored.
// Each block asks for the lines of the pair `ahead` away under it and under
// the next `blocksAsked - 1` blocks of the row, so every line of that pair is
// asked for up to `blocksAsked` times as the blocks pass. Asked for once, as
// the other paths do, rows that start off a line took 1.1-1.6 times one
// in-place pass out of the caches on Zen 5 while the machine's memory was
// busy, against 1.0 for rows on whole lines; asked for three times (two with
// the pair two on), 0.85-1.04.
template <size_t blocksAsked>
TARGET_AVX512 inline void swapBlocksShifted(unsigned char *top, unsigned char *bottom,
                                            size_t blocks, size_t shift, const Indices3 &index,
                                            size_t ahead) {
    const __m512i lanes = _mm512_loadu_si512(laneNumbers.at);
    const __m512i fromLines = _mm512_add_epi8(lanes, _mm512_set1_epi8(static_cast<char>(shift)));
    const __m512i toLines = _mm512_add_epi8(lanes, _mm512_set1_epi8(static_cast<char>(64 - shift)));
    const __mmask64 blockBytes = ~__mmask64{0} << shift; // of the first line
    unsigned char *line = bottom - shift;
    __m512i line0 = _mm512_maskz_loadu_epi8(blockBytes, line);
    __m512i before = _mm512_setzero_si512(); // the last 64 bytes for the bottom so far
    for (size_t k = 0; k < blocks; ++k, top += 192, line += 192) {
        for (size_t asked = 0; asked < blocksAsked && k + asked < blocks; ++asked) {
            const size_t at = asked * 192;
            prefetchPair(top + at, line + at, ahead);
            prefetchPair(top + at + 64, line + at + 64, ahead);
            prefetchPair(top + at + 128, line + at + 128, ahead);
        }
        const __m512i line1 = _mm512_load_si512(line + 64);
        const __m512i line2 = _mm512_load_si512(line + 128);
        const __m512i line3 = k + 1 < blocks ? _mm512_load_si512(line + 192)
                                             : _mm512_maskz_loadu_epi8(~blockBytes, line + 192);
        const Triple fromBottom = reverse3({_mm512_permutex2var_epi8(line0, fromLines, line1),
                                            _mm512_permutex2var_epi8(line1, fromLines, line2),
                                            _mm512_permutex2var_epi8(line2, fromLines, line3)},
                                           index);
        const Triple fromTop = reverse3(loadAligned3(top), index);
        storeAligned3(top, fromBottom);
        const Triple lines = {_mm512_permutex2var_epi8(before, toLines, fromTop.a),
                              _mm512_permutex2var_epi8(fromTop.a, toLines, fromTop.b),
                              _mm512_permutex2var_epi8(fromTop.b, toLines, fromTop.c)};
        if (k == 0) {
            _mm512_mask_storeu_epi8(line, blockBytes, lines.a);
        } else {
            _mm512_store_si512(line, lines.a);
        }
        _mm512_store_si512(line + 64, lines.b);
        _mm512_store_si512(line + 128, lines.c);
        before = fromTop.c;
        line0 = line3;
    }
    _mm512_mask_storeu_epi8(line, ~blockBytes, _mm512_permutex2var_epi8(before, toLines, before));
}

// The whole row: the pixels before the top row's first cache line with
// masks, whole blocks from there, then the rest with masks. It prefetches the
// rows `pairsOn` pairs on (1 or 2; all in the picture, as the walk's `ahead`
// is 0 on the last pair), in the shifted blocks `blocksAsked` times.
template <size_t pairsOn, size_t blocksAsked>
TARGET_AVX512 ROW_FUNCTION size_t swapReverse3Vbmi(unsigned char *top, unsigned char *bottom,
                                                   size_t pixels, size_t ahead) {
    const Indices3 index = loadIndices();
    const size_t farAhead = pairsOn * ahead;
    size_t j = pixelsToLine3(top);
    if (j >= pixels) {
        swapReverse3Short(top, bottom, pixels, index);
        return pixels;
    }
    if (j > 0) {
        swapReverse3Short(top, bottom, j, index);
    }
    const size_t blocks = (pixels - j) / 64;
    const size_t shift = reinterpret_cast<uintptr_t>(bottom + j * 3) % 64;
    if (shift != 0 && blocks > 0) {
        swapBlocksShifted<blocksAsked>(top + j * 3, bottom + j * 3, blocks, shift, index, farAhead);
        j += blocks * 64;
    }
    for (; j + 64 <= pixels; j += 64) {
        unsigned char *t = top + j * 3;
        unsigned char *b = bottom + j * 3;
        prefetchPair(t, b, farAhead);
        prefetchPair(t + 64, b + 64, farAhead);
        prefetchPair(t + 128, b + 128, farAhead);
        const Triple fromTop = reverse3(loadAligned3(t), index);
        const Triple fromBottom = reverse3(loadAligned3(b), index);
        storeAligned3(t, fromBottom);
        storeAligned3(b, fromTop);
    }
    if (j < pixels) {
        swapReverse3Short(top + j * 3, bottom + j * 3, pixels - j, index);
    }
    return pixels;
}

struct Avx512Mask4 {
    unsigned char at[64];
};

constexpr Avx512Mask4 makeAvx512Mask4() {
    Avx512Mask4 mask{};
    for (int out = 0; out < 64; ++out) {
        mask.at[out] = static_cast<unsigned char>(out % 16 / 4 * 4 + 3 - out % 4);
    }
    return mask;
}

constexpr Avx512Mask4 avx512Mask4 = makeAvx512Mask4();

TARGET_AVX512 ROW_FUNCTION size_t swapReverse4Avx512(unsigned char *top, unsigned char *bottom,
                                                     size_t pixels, size_t ahead) {
    const __m512i mask = _mm512_loadu_si512(avx512Mask4.at);
    size_t j = 0;
    for (; j + 16 <= pixels; j += 16) {
        unsigned char *t = top + j * 4;
        unsigned char *b = bottom + j * 4;
        prefetchPair(t, b, ahead);
        const __m512i fromTop = _mm512_loadu_si512(t);
        const __m512i fromBottom = _mm512_loadu_si512(b);
        _mm512_storeu_si512(t, _mm512_shuffle_epi8(fromBottom, mask));
        _mm512_storeu_si512(b, _mm512_shuffle_epi8(fromTop, mask));
    }
    return j;
}

// How far ahead to prefetch depends on where the picture lies. On Zen 5 (32 MB
// of L3), side by side in one run, the rows two pairs on made 24 MP (72 MB)
// take 0-15% less than the next pair's rows did, and pictures the caches hold
// (1920x1080; 4001x3001, 36 MB) 3-8% more. So pictures of more than 48 MB
// (half of it in `pairs * step`) look two pairs ahead, smaller ones one.
constexpr size_t farPrefetchBytes = size_t{24} << 20;

size_t swapReverseChannelsAvx512(unsigned char *top, unsigned char *bottom, size_t pixels,
                                 int channels, size_t step, size_t pairs) {
    switch (channels) {
    case 3:
        return pairs * step > farPrefetchBytes
                   ? walkPairsAvx512<swapReverse3Vbmi<2, 2>>(top, bottom, pixels, step, pairs)
                   : walkPairsAvx512<swapReverse3Vbmi<1, 3>>(top, bottom, pixels, step, pairs);
    case 4: return walkPairsAvx512<swapReverse4Avx512>(top, bottom, pixels, step, pairs);
    default: return 0;
    }
}

#endif

} // namespace

const std::vector<RowKernel> &rowKernels() {
    static const std::vector<RowKernel> kernels = {
        portableRowKernel,
        {"ssse3", nullptr, swapReverseChannelsSsse3, CpuFeature::ssse3},
#if defined(AVX512_KERNEL_BUILT)
        {"avx512", nullptr, swapReverseChannelsAvx512, CpuFeature::avx512},
#endif
    };
    return kernels;
}

#endif
