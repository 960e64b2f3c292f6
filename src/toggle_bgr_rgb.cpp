// The conversion: which row kernels this CPU runs, and the walk over row pairs.
#include "toggle_bgr_rgb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

ReverseChannelsFn selectReverseChannels(int channels) {
    if ((channels == 3 || channels == 4) && cpuHasSsse3()) {
        return reverseChannelsSsse3;
    }
    return reverseChannelsPortable;
}

SwapReverseChannelsFn selectSwapReverseChannels(int channels, size_t pictureBytes) {
    if (channels != 3 && channels != 4) {
        return nullptr;
    }
    // Three channels take AVX-512's byte permutes while the picture fits in
    // the last-level cache one core has, where they are the faster kernel, and
    // AVX2's shuffles when it streams from memory, where AVX2 is (both
    // measured with the benchmark on AMD Zen 4 and 5). Where the cache size
    // is unknown, large pictures, the ones that take time, decide.
    const size_t cacheBytes = cpuLastLevelCacheBytes();
    const bool inCache = cacheBytes != 0 && pictureBytes <= cacheBytes;
    if (cpuHasAvx512Vbmi() && (channels == 4 || inCache)) {
        return swapReverseChannelsAvx512;
    }
    if (cpuHasAvx2()) {
        return swapReverseChannelsAvx2;
    }
    if (cpuHasSsse3()) {
        return swapReverseChannelsSsse3;
    }
    if (cpuHasNeon()) {
        return swapReverseChannelsNeon;
    }
    return nullptr;
}

// Swaps rows i and h-1-i pairwise, reversing the channels on the way. Where a
// row-pair kernel exists it does the bulk of each pair in registers; the
// pixels it leaves, all pixels of other channel counts and the middle row of
// an odd height go through one row of scratch. The scratch row is taken before
// anything is changed, so running out of memory leaves the picture as it was.
void toggleBgrRgb(cv::Mat *pic) {
    const size_t height = static_cast<size_t>(pic->rows);
    const size_t width = static_cast<size_t>(pic->cols);
    const int channels = pic->channels();
    const size_t pixelBytes = static_cast<size_t>(channels);
    const size_t rowBytes = width * pixelBytes;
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
    const SwapReverseChannelsFn swapReverse = selectSwapReverseChannels(channels, step * height);
    unsigned char *data = pic->data;
    for (size_t top = 0; 2 * top < height; ++top) {
        const size_t bottom = height - 1 - top;
        unsigned char *topRow = data + top * step;
        unsigned char *bottomRow = data + bottom * step;
        size_t done = 0;
        if (top != bottom && swapReverse != nullptr) {
            // The pair two rows further in, while it exists.
            const size_t ahead = top + 4 <= bottom ? 2 * step : 0;
            done = swapReverse(topRow, bottomRow, width, channels, ahead);
        }
        const size_t offset = done * pixelBytes;
        memcpy(scratch, topRow + offset, rowBytes - offset);
        if (top != bottom) {
            reverseChannels(topRow + offset, bottomRow + offset, width - done, channels);
        }
        reverseChannels(bottomRow + offset, scratch, width - done, channels);
    }
    free(scratch);
}
