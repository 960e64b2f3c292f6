// The x86 row kernels: SSSE3, AVX2 and AVX-512 VBMI, each compiled for its
// instruction set with a target attribute, so the file needs no special
// compiler flags and the caller picks one at run time by the CPU's features.
// Other CPU families build none of it.
#include "reverse_channels.h"
#include "reverse_channels_walk.h"

#if defined(KELPO_CPU_X86)
#include <immintrin.h>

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

__attribute__((target("ssse3"))) void reverse3Ssse3(unsigned char *dst, const unsigned char *src,
                                                    size_t pixels) {
    const Reverse48Masks m = reverse48Masks();
    size_t j = 0;
    for (; j + 16 <= pixels; j += 16) {
        store48(dst + j * 3, reverse48(m, load48(src + j * 3)));
    }
    reverseChannelsPlain(dst + j * 3, src + j * 3, pixels - j, 3);
}

// Four channels: pixels never straddle a vector, one shuffle per 4 pixels.
__attribute__((target("ssse3"))) __m128i reverse4Mask() {
    return _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}

__attribute__((target("ssse3"))) void reverse4Ssse3(unsigned char *dst, const unsigned char *src,
                                                    size_t pixels) {
    const __m128i mask = reverse4Mask();
    size_t j = 0;
    for (; j + 4 <= pixels; j += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + j * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j * 4), _mm_shuffle_epi8(v, mask));
    }
    reverseChannelsPlain(dst + j * 4, src + j * 4, pixels - j, 4);
}

// What the AVX-512 kernels use, as CpuFeature::avx512 stands for.
#define TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,bmi2")))

DEFINE_ROW_PAIR_WALK(walkPairsSsse3, __attribute__((target("ssse3"))))
DEFINE_ROW_PAIR_WALK(walkPairsAvx2, __attribute__((target("avx2"))))
DEFINE_ROW_PAIR_WALK(walkPairsAvx512, TARGET_AVX512)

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

// Three channels with 256-bit shuffles, 32 pixels (96 bytes) per step. A
// shuffle cannot move bytes between the two 128-bit lanes, and a 16-byte
// output lane needs up to 18 source bytes, so every output vector is made of
// two loads, 2 bytes before and 2 bytes after its own position, which give
// each lane the 20 bytes around it; the masks pick from one or the other.
struct Avx2Masks3 {
    signed char low[3][32];  // from the load 2 bytes before
    signed char high[3][32]; // from the load 2 bytes after
};

constexpr Avx2Masks3 makeAvx2Masks3() {
    Avx2Masks3 m{};
    for (int v = 0; v < 3; ++v) {
        for (int k = 0; k < 32; ++k) {
            const int out = v * 32 + k;                 // output byte in the block
            const int lane = v * 32 + k / 16 * 16;      // its lane's first byte
            const int from = out / 3 * 3 + 2 - out % 3; // source byte
            const bool low = from < lane + 14;
            m.low[v][k] = static_cast<signed char>(low ? from - lane + 2 : -128);
            m.high[v][k] = static_cast<signed char>(low ? -128 : from - lane - 2);
        }
    }
    return m;
}

constexpr Avx2Masks3 avx2Masks3 = makeAvx2Masks3();

__attribute__((target("avx2"))) inline __m256i loadMask(const signed char *m) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m));
}

__attribute__((target("avx2"))) inline __m256i load32(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

__attribute__((target("avx2"))) inline void store32(unsigned char *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

struct Block96 {
    __m256i a, b, c;
};

// `firstLow` is the load at p - 2, made before the previous block was stored:
// loading it afterwards would wait for that store to reach the cache.
__attribute__((target("avx2"))) inline Block96 reverse96(const unsigned char *p, __m256i firstLow,
                                                         const __m256i *low, const __m256i *high) {
    return {_mm256_or_si256(_mm256_shuffle_epi8(firstLow, low[0]),
                            _mm256_shuffle_epi8(load32(p + 2), high[0])),
            _mm256_or_si256(_mm256_shuffle_epi8(load32(p + 30), low[1]),
                            _mm256_shuffle_epi8(load32(p + 34), high[1])),
            _mm256_or_si256(_mm256_shuffle_epi8(load32(p + 62), low[2]),
                            _mm256_shuffle_epi8(load32(p + 66), high[2]))};
}

__attribute__((target("avx2"))) ROW_FUNCTION size_t swapReverse3Avx2(unsigned char *top,
                                                                     unsigned char *bottom,
                                                                     size_t pixels, size_t ahead) {
    const size_t bytes = pixels * 3;
    // The first 16 pixels go through 128-bit shuffles, so the wide loop's
    // loads 2 bytes before a block stay inside the row.
    if (bytes < 48 + 98) {
        return swapReverse3Ssse3(top, bottom, pixels, ahead);
    }
    swapReverse3Ssse3(top, bottom, 16, ahead);
    const __m256i low[3] = {loadMask(avx2Masks3.low[0]), loadMask(avx2Masks3.low[1]),
                            loadMask(avx2Masks3.low[2])};
    const __m256i high[3] = {loadMask(avx2Masks3.high[0]), loadMask(avx2Masks3.high[1]),
                             loadMask(avx2Masks3.high[2])};
    size_t j = 48;
    __m256i topLow = load32(top + j - 2);
    __m256i bottomLow = load32(bottom + j - 2);
    // A block reads up to 2 bytes past its end.
    for (; j + 98 <= bytes; j += 96) {
        unsigned char *t = top + j;
        unsigned char *b = bottom + j;
        prefetchPair(t, b, ahead);
        prefetchPair(t + 64, b + 64, ahead);
        const Block96 fromTop = reverse96(t, topLow, low, high);
        const Block96 fromBottom = reverse96(b, bottomLow, low, high);
        if (j + 96 + 98 <= bytes) {
            topLow = load32(t + 94);
            bottomLow = load32(b + 94);
        }
        store32(t, fromBottom.a);
        store32(t + 32, fromBottom.b);
        store32(t + 64, fromBottom.c);
        store32(b, fromTop.a);
        store32(b + 32, fromTop.b);
        store32(b + 64, fromTop.c);
    }
    return j / 3;
}

__attribute__((target("avx2"))) ROW_FUNCTION size_t swapReverse4Avx2(unsigned char *top,
                                                                     unsigned char *bottom,
                                                                     size_t pixels, size_t ahead) {
    const __m256i mask = _mm256_broadcastsi128_si256(reverse4Mask());
    size_t j = 0;
    for (; j + 16 <= pixels; j += 16) {
        unsigned char *t = top + j * 4;
        unsigned char *b = bottom + j * 4;
        prefetchPair(t, b, ahead);
        const __m256i top0 = load32(t);
        const __m256i top1 = load32(t + 32);
        const __m256i bottom0 = load32(b);
        const __m256i bottom1 = load32(b + 32);
        store32(t, _mm256_shuffle_epi8(bottom0, mask));
        store32(t + 32, _mm256_shuffle_epi8(bottom1, mask));
        store32(b, _mm256_shuffle_epi8(top0, mask));
        store32(b + 32, _mm256_shuffle_epi8(top1, mask));
    }
    return j;
}

// Three channels with AVX-512 byte permutes, in 64-pixel blocks (192 bytes)
// made of sub-blocks of three whole vectors. In a sub-block of vectors of W
// bytes, output vector 0 takes its bytes from input vectors 0 and 1, vector 2
// from 1 and 2 (two-source permutes); vector 1 takes all but one from 0 and 1,
// and that one (the pixel straddling its end) from vector 2 with a masked
// permute. The same kernel runs with 512-bit and 256-bit vectors: the wide one
// is faster on pictures that stay in the cache, the narrow one when they
// stream from memory, where a 64-byte access straddling two cache lines costs
// more than two 32-byte ones.
template <int W> struct VbmiIndex {
    unsigned char at[4][W];       // vectors 0, 1 and 2, and vector 1's byte from vector 2
    unsigned long long fromThird; // the lane of vector 1 that byte goes to
};

template <int W> constexpr VbmiIndex<W> makeVbmiIndex() {
    VbmiIndex<W> index{};
    const int base[3] = {0, 0, W};
    for (int v = 0; v < 3; ++v) {
        for (int k = 0; k < W; ++k) {
            const int out = v * W + k;
            const int from = out / 3 * 3 + 2 - out % 3;
            index.at[v][k] =
                static_cast<unsigned char>(from - base[v] < 2 * W ? from - base[v] : 0);
            if (v == 1 && from >= 2 * W) {
                index.at[3][k] = static_cast<unsigned char>(from - 2 * W);
                index.fromThird |= 1ULL << k;
            }
        }
    }
    return index;
}

// The vector operations the kernel needs, for each width.
struct Zmm {
    using Vec = __m512i;
    using Mask = __mmask64;
    static constexpr int bytes = 64;
    static constexpr VbmiIndex<64> index = makeVbmiIndex<64>();
    TARGET_AVX512 static Vec load(const unsigned char *p) { return _mm512_loadu_si512(p); }
    TARGET_AVX512 static void store(unsigned char *p, Vec v) { _mm512_storeu_si512(p, v); }
    // The first n bytes (all where n >= 64).
    TARGET_AVX512 static Mask first(size_t n) {
        return n >= 64 ? ~Mask{0} : _bzhi_u64(~0ULL, static_cast<unsigned>(n));
    }
    TARGET_AVX512 static Vec load(const unsigned char *p, Mask m) {
        return _mm512_maskz_loadu_epi8(m, p);
    }
    TARGET_AVX512 static void store(unsigned char *p, Mask m, Vec v) {
        _mm512_mask_storeu_epi8(p, m, v);
    }
    TARGET_AVX512 static Vec permute(Vec a, Vec index, Vec b) {
        return _mm512_permutex2var_epi8(a, index, b);
    }
    TARGET_AVX512 static Vec permute(Vec into, Mask m, Vec index, Vec a) {
        return _mm512_mask_permutexvar_epi8(into, m, index, a);
    }
};

struct Ymm {
    using Vec = __m256i;
    using Mask = __mmask32;
    static constexpr int bytes = 32;
    static constexpr VbmiIndex<32> index = makeVbmiIndex<32>();
    TARGET_AVX512 static Vec load(const unsigned char *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    TARGET_AVX512 static void store(unsigned char *p, Vec v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }
    TARGET_AVX512 static Mask first(size_t n) {
        return n >= 32 ? ~Mask{0} : _bzhi_u32(~0U, static_cast<unsigned>(n));
    }
    TARGET_AVX512 static Vec load(const unsigned char *p, Mask m) {
        return _mm256_maskz_loadu_epi8(m, p);
    }
    TARGET_AVX512 static void store(unsigned char *p, Mask m, Vec v) {
        _mm256_mask_storeu_epi8(p, m, v);
    }
    TARGET_AVX512 static Vec permute(Vec a, Vec index, Vec b) {
        return _mm256_permutex2var_epi8(a, index, b);
    }
    TARGET_AVX512 static Vec permute(Vec into, Mask m, Vec index, Vec a) {
        return _mm256_mask_permutexvar_epi8(into, m, index, a);
    }
};

template <class V> struct Triple { typename V::Vec a, b, c; };

template <class V> TARGET_AVX512 inline Triple<V> load3(const unsigned char *p) {
    return {V::load(p), V::load(p + V::bytes), V::load(p + 2 * V::bytes)};
}

template <class V> TARGET_AVX512 inline void store3(unsigned char *p, const Triple<V> &v) {
    V::store(p, v.a);
    V::store(p + V::bytes, v.b);
    V::store(p + 2 * V::bytes, v.c);
}

// The masks of a sub-block's three vectors for its first n bytes.
template <class V> struct Masks3 { typename V::Mask a, b, c; };

template <class V> TARGET_AVX512 inline Masks3<V> firstBytes(size_t n) {
    const size_t w = V::bytes;
    return {V::first(n), V::first(n > w ? n - w : 0), V::first(n > 2 * w ? n - 2 * w : 0)};
}

template <class V>
TARGET_AVX512 inline Triple<V> load3(const unsigned char *p, const Masks3<V> &m) {
    return {V::load(p, m.a), V::load(p + V::bytes, m.b), V::load(p + 2 * V::bytes, m.c)};
}

template <class V>
TARGET_AVX512 inline void store3(unsigned char *p, const Masks3<V> &m, const Triple<V> &v) {
    V::store(p, m.a, v.a);
    V::store(p + V::bytes, m.b, v.b);
    V::store(p + 2 * V::bytes, m.c, v.c);
}

template <class V> struct Indices3 {
    typename V::Vec at[4];
    typename V::Mask fromThird;
};

template <class V> TARGET_AVX512 inline Indices3<V> loadIndices() {
    return {{V::load(V::index.at[0]), V::load(V::index.at[1]), V::load(V::index.at[2]),
             V::load(V::index.at[3])},
            static_cast<typename V::Mask>(V::index.fromThird)};
}

template <class V>
TARGET_AVX512 inline Triple<V> reverse3(const Triple<V> &in, const Indices3<V> &index) {
    const typename V::Vec middle = V::permute(in.a, index.at[1], in.b);
    return {V::permute(in.a, index.at[0], in.b),
            V::permute(middle, index.fromThird, index.at[3], in.c),
            V::permute(in.b, index.at[2], in.c)};
}

// Fewer pixels than a block, a sub-block at a time, with masked loads and
// stores that touch no byte past the last pixel.
template <class V>
TARGET_AVX512 inline void swapReverse3Short(unsigned char *top, unsigned char *bottom,
                                            size_t pixels, const Indices3<V> &index) {
    for (size_t j = 0; j < pixels; j += V::bytes) {
        const size_t count = pixels - j < V::bytes ? pixels - j : V::bytes;
        const Masks3<V> m = firstBytes<V>(count * 3);
        const Triple<V> fromTop = reverse3(load3(top + j * 3, m), index);
        const Triple<V> fromBottom = reverse3(load3(bottom + j * 3, m), index);
        store3(top + j * 3, m, fromBottom);
        store3(bottom + j * 3, m, fromTop);
    }
}

// The whole row: whole blocks, then the rest with masks.
template <class V>
TARGET_AVX512 ROW_FUNCTION size_t swapReverse3Vbmi(unsigned char *top, unsigned char *bottom,
                                                   size_t pixels, size_t ahead) {
    const Indices3<V> index = loadIndices<V>();
    size_t j = 0;
    for (; j + 64 <= pixels; j += 64) {
        unsigned char *t = top + j * 3;
        unsigned char *b = bottom + j * 3;
        prefetchPair(t, b, ahead);
        prefetchPair(t + 64, b + 64, ahead);
        prefetchPair(t + 128, b + 128, ahead);
        for (int sub = 0; sub < 192; sub += 3 * V::bytes) {
            const Triple<V> fromTop = reverse3(load3<V>(t + sub), index);
            const Triple<V> fromBottom = reverse3(load3<V>(b + sub), index);
            store3(t + sub, fromBottom);
            store3(b + sub, fromTop);
        }
    }
    swapReverse3Short<V>(top + j * 3, bottom + j * 3, pixels - j, index);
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

void reverseChannelsSsse3(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels) {
    switch (channels) {
    case 3: reverse3Ssse3(dst, src, pixels); break;
    case 4: reverse4Ssse3(dst, src, pixels); break;
    default: reverseChannelsPortable(dst, src, pixels, channels); break;
    }
}

size_t swapReverseChannelsSsse3(unsigned char *top, unsigned char *bottom, size_t pixels,
                                int channels, size_t step, size_t pairs) {
    switch (channels) {
    case 3: return walkPairsSsse3<swapReverse3Ssse3>(top, bottom, pixels, step, pairs);
    case 4: return walkPairsSsse3<swapReverse4Ssse3>(top, bottom, pixels, step, pairs);
    default: return 0;
    }
}

size_t swapReverseChannelsAvx2(unsigned char *top, unsigned char *bottom, size_t pixels,
                               int channels, size_t step, size_t pairs) {
    switch (channels) {
    case 3: return walkPairsAvx2<swapReverse3Avx2>(top, bottom, pixels, step, pairs);
    case 4: return walkPairsAvx2<swapReverse4Avx2>(top, bottom, pixels, step, pairs);
    default: return 0;
    }
}

size_t swapReverseChannelsAvx512(unsigned char *top, unsigned char *bottom, size_t pixels,
                                 int channels, size_t step, size_t pairs) {
    switch (channels) {
    case 3: return walkPairsAvx512<swapReverse3Vbmi<Zmm>>(top, bottom, pixels, step, pairs);
    case 4: return walkPairsAvx512<swapReverse4Avx512>(top, bottom, pixels, step, pairs);
    default: return 0;
    }
}

size_t swapReverseChannelsAvx512Narrow(unsigned char *top, unsigned char *bottom, size_t pixels,
                                       int channels, size_t step, size_t pairs) {
    switch (channels) {
    case 3: return walkPairsAvx512<swapReverse3Vbmi<Ymm>>(top, bottom, pixels, step, pairs);
    case 4: return walkPairsAvx2<swapReverse4Avx2>(top, bottom, pixels, step, pairs);
    default: return 0;
    }
}

} // namespace

const std::vector<RowKernel> &rowKernels() {
    static const std::vector<RowKernel> kernels = {
        portableRowKernel,
        {"ssse3", reverseChannelsSsse3, swapReverseChannelsSsse3, CpuFeature::ssse3},
        {"avx2", nullptr, swapReverseChannelsAvx2, CpuFeature::avx2},
        {"avx512narrow", nullptr, swapReverseChannelsAvx512Narrow, CpuFeature::avx512},
        {"avx512", nullptr, swapReverseChannelsAvx512, CpuFeature::avx512},
    };
    return kernels;
}

#endif
