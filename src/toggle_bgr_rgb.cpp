#include "toggle_bgr_rgb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"

#if defined(__x86_64__) || defined(__i386__)
#define HAVE_X86_SHUFFLE 1
#include <immintrin.h>
#endif

void reverseChannelsPlain(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels) {
    const size_t n = static_cast<size_t>(channels);
    for (size_t j = 0; j < pixels; ++j) {
        for (size_t k = 0; k < n; ++k) {
            dst[j * n + k] = src[j * n + (n - 1 - k)];
        }
    }
}

// One channel: reversing a single byte changes nothing.
static void copyPixels(unsigned char *dst, const unsigned char *src, size_t pixels, int) {
    memcpy(dst, src, pixels);
}

#ifdef HAVE_X86_SHUFFLE

bool cpuHasSsse3() {
    return __builtin_cpu_supports("ssse3");
}

// Three channels, 16 pixels (48 bytes, three vectors) per step. Pixels 5 and
// 10 straddle the vector boundaries, so each output vector gathers bytes from
// its neighbours too; a -1 index yields a zero byte, which `or` ignores.
__attribute__((target("ssse3"))) static void reverse3Ssse3(unsigned char *dst,
                                                           const unsigned char *src,
                                                           size_t pixels) {
    const __m128i aToA = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
    const __m128i bToA = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
    const __m128i aToB = _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i bToB = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
    const __m128i cToB = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
    const __m128i bToC = _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i cToC = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);

    size_t j = 0;
    for (; j + 16 <= pixels; j += 16) {
        const unsigned char *s = src + j * 3;
        unsigned char *d = dst + j * 3;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 32));
        const __m128i outA = _mm_or_si128(_mm_shuffle_epi8(a, aToA), _mm_shuffle_epi8(b, bToA));
        const __m128i outB = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(a, aToB), _mm_shuffle_epi8(b, bToB)),
            _mm_shuffle_epi8(c, cToB));
        const __m128i outC = _mm_or_si128(_mm_shuffle_epi8(b, bToC), _mm_shuffle_epi8(c, cToC));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), outA);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), outB);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 32), outC);
    }
    reverseChannelsPlain(dst + j * 3, src + j * 3, pixels - j, 3);
}

// Four channels: pixels never straddle a vector, one shuffle per 4 pixels.
__attribute__((target("ssse3"))) static void reverse4Ssse3(unsigned char *dst,
                                                           const unsigned char *src,
                                                           size_t pixels) {
    const __m128i mask = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    size_t j = 0;
    for (; j + 4 <= pixels; j += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + j * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j * 4), _mm_shuffle_epi8(v, mask));
    }
    reverseChannelsPlain(dst + j * 4, src + j * 4, pixels - j, 4);
}

void reverseChannelsSsse3(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels) {
    switch (channels) {
    case 3: reverse3Ssse3(dst, src, pixels); break;
    case 4: reverse4Ssse3(dst, src, pixels); break;
    default: reverseChannelsPlain(dst, src, pixels, channels); break;
    }
}

#else

bool cpuHasSsse3() {
    return false;
}

void reverseChannelsSsse3(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels) {
    reverseChannelsPlain(dst, src, pixels, channels);
}

#endif

ReverseChannelsFn selectReverseChannels(int channels) {
    if (channels == 1) {
        return copyPixels;
    }
    if ((channels == 3 || channels == 4) && cpuHasSsse3()) {
        return reverseChannelsSsse3;
    }
    return reverseChannelsPlain;
}

// Swaps rows i and h-1-i pairwise through one row of scratch, reversing the
// channels on the way; the middle row of an odd height is reversed through
// the scratch row on its own. Every byte of the picture is read and written
// once, and the scratch row stays in the cache.
void toggleBgrRgb(cv::Mat *pic) {
    const size_t height = static_cast<size_t>(pic->rows);
    const size_t width = static_cast<size_t>(pic->cols);
    const int channels = pic->channels();
    const size_t rowBytes = width * static_cast<size_t>(channels);
    const size_t step = pic->step[0];
    if (height == 0 || rowBytes == 0) {
        return;
    }

    unsigned char *scratch = static_cast<unsigned char *>(malloc(rowBytes));
    if (scratch == nullptr) {
        fprintf(stderr, "Out of memory!\n");
        waitForConsoleKey();
        exit(1);
    }

    const ReverseChannelsFn reverseChannels = selectReverseChannels(channels);
    unsigned char *data = pic->data;
    for (size_t top = 0; 2 * top < height; ++top) {
        const size_t bottom = height - 1 - top;
        unsigned char *topRow = data + top * step;
        unsigned char *bottomRow = data + bottom * step;
        memcpy(scratch, topRow, rowBytes);
        if (top != bottom) {
            reverseChannels(topRow, bottomRow, width, channels);
        }
        reverseChannels(bottomRow, scratch, width, channels);
    }
    free(scratch);
}
