// The walk of a row-pair kernel over its pairs, shared by the kernels of every
// instruction set.
#pragma once

#include <cstddef>

// Both rows of a pair are read as two streams at once; asking for the rows of
// the next pair early keeps enough cache misses in flight to approach memory
// bandwidth, which the hardware prefetcher alone does not on such short runs.
// `ahead` 0 asks for nothing new.
inline void prefetchPair(const unsigned char *top, const unsigned char *bottom, size_t ahead) {
    __builtin_prefetch(top + ahead);
    __builtin_prefetch(bottom - ahead);
}

// A row function of a kernel, always inlined into its walk.
#define ROW_FUNCTION inline __attribute__((always_inline))

// Defines `name`, a template that runs the row function `swapRow(top, bottom,
// pixels, ahead)` over `pairs` pairs of rows walking toward each other
// `step` bytes at a time, with `ahead` set to reach the next pair while one
// is worked on, and returns what the row function returns (0 for no pairs).
// It is defined once per instruction set with that set's attributes, so the
// row function (a ROW_FUNCTION) is inlined into it and its constants stay in
// registers from pair to pair instead of being set up again for every row.
#define DEFINE_ROW_PAIR_WALK(name, attributes)                                                     \
    template <size_t (*swapRow)(unsigned char *, unsigned char *, size_t, size_t)>                 \
    attributes size_t name(unsigned char *top, unsigned char *bottom, size_t pixels, size_t step,  \
                           size_t pairs) {                                                         \
        size_t done = 0;                                                                           \
        for (size_t pair = 0; pair < pairs; ++pair) {                                              \
            const size_t ahead = pair + 1 < pairs ? step : 0;                                      \
            done = swapRow(top + pair * step, bottom - pair * step, pixels, ahead);                \
        }                                                                                          \
        return done;                                                                               \
    }
