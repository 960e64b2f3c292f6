// The x86 row kernels: SSSE3, AVX2 and AVX-512 VBMI, each compiled for its
// instruction set with a target attribute, so the file needs no special
// compiler flags and the caller picks one at run time. On other CPUs they are
// stubs.
#include "reverse_channels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

bool cpuHasSsse3() {
    return __builtin_cpu_supports("ssse3");
}

bool cpuHasAvx2() {
    return __builtin_cpu_supports("avx2");
}

namespace {

// The size of one instance of the highest-level data or unified cache, from
// CPUID's deterministic cache leaves (0x8000001D on AMD, 4 on Intel). The
// older leaf 0x80000006 is not used for level 3: on AMD's recent CPUs it may
// give the whole package's L3 while each core reaches only its complex's
// share (a virtual machine here reports 508 MB through it and nothing
// through 0x8000001D). Without deterministic leaves, level 2 from 0x80000006
// is what one core surely has.
size_t queryCpuLastLevelCacheBytes() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const unsigned maxExtended = __get_cpuid_max(0x80000000, nullptr);
    const bool amdTopology =
        maxExtended >= 0x8000001D && __get_cpuid(0x80000001, &a, &b, &c, &d) && (c >> 22 & 1) != 0;
    const unsigned leaf = amdTopology ? 0x8000001D : 4;
    size_t size = 0;
    unsigned level = 0;
    if (amdTopology || __get_cpuid_max(0, nullptr) >= 4) {
        for (unsigned index = 0; index < 16; ++index) {
            __cpuid_count(leaf, index, a, b, c, d);
            const unsigned type = a & 31; // 0 none left, 1 data, 2 instruction, 3 unified
            if (type == 0) {
                break;
            }
            const unsigned thisLevel = a >> 5 & 7;
            if (type == 2 || thisLevel < level) {
                continue;
            }
            const size_t ways = (b >> 22) + 1;
            const size_t partitions = (b >> 12 & 0x3FF) + 1;
            const size_t lineBytes = (b & 0xFFF) + 1;
            const size_t sets = static_cast<size_t>(c) + 1;
            level = thisLevel;
            size = ways * partitions * lineBytes * sets;
        }
    }
    if (size == 0 && maxExtended >= 0x80000006 && __get_cpuid(0x80000006, &a, &b, &c, &d)) {
        size = static_cast<size_t>(c >> 16) * 1024; // level 2, in KB
    }
    return size;
}

} // namespace

size_t cpuLastLevelCacheBytes() {
    static const size_t bytes = queryCpuLastLevelCacheBytes();
    return bytes;
}

bool cpuHasAvx512Vbmi() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
}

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

// Both rows of a pair are read as two streams at once; asking for the rows of
// a later pair early keeps enough cache misses in flight to approach memory
// bandwidth, which the hardware prefetcher alone does not on such short runs.
inline void prefetchPair(const unsigned char *top, const unsigned char *bottom, size_t ahead) {
    _mm_prefetch(reinterpret_cast<const char *>(top + ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(bottom - ahead), _MM_HINT_T0);
}

// Row pairs: both blocks are loaded before either is stored, so no scratch
// memory is needed and every byte is read and written once.
__attribute__((target("ssse3"))) size_t swapReverse3Ssse3(unsigned char *top, unsigned char *bottom,
                                                          size_t pixels, size_t ahead) {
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

__attribute__((target("ssse3"))) size_t swapReverse4Ssse3(unsigned char *top, unsigned char *bottom,
                                                          size_t pixels, size_t ahead) {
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

__attribute__((target("avx2"))) size_t swapReverse3Avx2(unsigned char *top, unsigned char *bottom,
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

__attribute__((target("avx2"))) size_t swapReverse4Avx2(unsigned char *top, unsigned char *bottom,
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

#define TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Three channels, 64 pixels (192 bytes, three whole vectors) at a time, so
// every load and store is a vector of its own and nothing outside the block is
// touched. Output vector 0 takes its bytes from input vectors 0 and 1, vector
// 2 from 1 and 2 (two-source permutes); vector 1 takes all but one from 0 and
// 1, and that one (pixel 42's first byte, from input byte 128) from vector 2
// with a masked permute.
struct VbmiIndex192 {
    unsigned char at[4][64]; // vectors 0, 1 and 2, and vector 1's byte from vector 2
};

constexpr VbmiIndex192 makeVbmiIndex192() {
    VbmiIndex192 index{};
    const int base[3] = {0, 0, 64};
    for (int v = 0; v < 3; ++v) {
        for (int k = 0; k < 64; ++k) {
            const int out = v * 64 + k;
            const int from = out / 3 * 3 + 2 - out % 3;
            index.at[v][k] = static_cast<unsigned char>(from - base[v] < 128 ? from - base[v] : 0);
            if (v == 1 && from >= 128) {
                index.at[3][k] = static_cast<unsigned char>(from - 128);
            }
        }
    }
    return index;
}

constexpr VbmiIndex192 vbmiIndex192 = makeVbmiIndex192();
// The lane of output vector 1 whose byte comes from input vector 2.
constexpr __mmask64 fromThirdVector = __mmask64{1} << 62;

struct Block192 {
    __m512i a, b, c;
};

TARGET_AVX512 inline Block192 load192(const unsigned char *p) {
    return {_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64), _mm512_loadu_si512(p + 128)};
}

TARGET_AVX512 inline Block192 reverse192(const Block192 &in, const __m512i *index) {
    const __m512i middle = _mm512_permutex2var_epi8(in.a, index[1], in.b);
    return {_mm512_permutex2var_epi8(in.a, index[0], in.b),
            _mm512_mask_permutexvar_epi8(middle, fromThirdVector, index[3], in.c),
            _mm512_permutex2var_epi8(in.b, index[2], in.c)};
}

TARGET_AVX512 inline void store192(unsigned char *p, const Block192 &v) {
    _mm512_storeu_si512(p, v.a);
    _mm512_storeu_si512(p + 64, v.b);
    _mm512_storeu_si512(p + 128, v.c);
}

// No prefetching: the conversion takes this kernel for pictures that stay in
// the cache, where asking for lines early only costs load slots.
TARGET_AVX512 size_t swapReverse3Avx512(unsigned char *top, unsigned char *bottom, size_t pixels,
                                        size_t) {
    const __m512i index[4] = {
        _mm512_loadu_si512(vbmiIndex192.at[0]), _mm512_loadu_si512(vbmiIndex192.at[1]),
        _mm512_loadu_si512(vbmiIndex192.at[2]), _mm512_loadu_si512(vbmiIndex192.at[3])};
    size_t j = 0;
    for (; j + 64 <= pixels; j += 64) {
        unsigned char *t = top + j * 3;
        unsigned char *b = bottom + j * 3;
        const Block192 fromTop = reverse192(load192(t), index);
        const Block192 fromBottom = reverse192(load192(b), index);
        store192(t, fromBottom);
        store192(b, fromTop);
    }
    return j;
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

TARGET_AVX512 size_t swapReverse4Avx512(unsigned char *top, unsigned char *bottom, size_t pixels,
                                        size_t ahead) {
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

} // namespace

void reverseChannelsSsse3(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels) {
    switch (channels) {
    case 3: reverse3Ssse3(dst, src, pixels); break;
    case 4: reverse4Ssse3(dst, src, pixels); break;
    default: reverseChannelsPlain(dst, src, pixels, channels); break;
    }
}

size_t swapReverseChannelsSsse3(unsigned char *top, unsigned char *bottom, size_t pixels,
                                int channels, size_t ahead) {
    switch (channels) {
    case 3: return swapReverse3Ssse3(top, bottom, pixels, ahead);
    case 4: return swapReverse4Ssse3(top, bottom, pixels, ahead);
    default: return 0;
    }
}

size_t swapReverseChannelsAvx2(unsigned char *top, unsigned char *bottom, size_t pixels,
                               int channels, size_t ahead) {
    switch (channels) {
    case 3: return swapReverse3Avx2(top, bottom, pixels, ahead);
    case 4: return swapReverse4Avx2(top, bottom, pixels, ahead);
    default: return 0;
    }
}

size_t swapReverseChannelsAvx512(unsigned char *top, unsigned char *bottom, size_t pixels,
                                 int channels, size_t ahead) {
    switch (channels) {
    case 3: return swapReverse3Avx512(top, bottom, pixels, ahead);
    case 4: return swapReverse4Avx512(top, bottom, pixels, ahead);
    default: return 0;
    }
}

#else

size_t cpuLastLevelCacheBytes() {
    return 0;
}

bool cpuHasSsse3() {
    return false;
}

bool cpuHasAvx2() {
    return false;
}

bool cpuHasAvx512Vbmi() {
    return false;
}

void reverseChannelsSsse3(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels) {
    reverseChannelsPlain(dst, src, pixels, channels);
}

size_t swapReverseChannelsSsse3(unsigned char *, unsigned char *, size_t, int, size_t) {
    return 0;
}

size_t swapReverseChannelsAvx2(unsigned char *, unsigned char *, size_t, int, size_t) {
    return 0;
}

size_t swapReverseChannelsAvx512(unsigned char *, unsigned char *, size_t, int, size_t) {
    return 0;
}

#endif
