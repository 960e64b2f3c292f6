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
    // AVX-512's byte permutes on 512-bit vectors are the fastest while the
    // picture fits in the last-level cache one core has; when it streams from
    // memory, the same permutes on 256-bit vectors are, as fast as AVX2's
    // shuffles there and much faster than them in the cache (measured with
    // the benchmark on AMD Zen 5). Where the cache size is unknown, large
    // pictures, the ones that take time, decide.
    const size_t cacheBytes = cpuLastLevelCacheBytes();
    const bool inCache = cacheBytes != 0 && pictureBytes <= cacheBytes;
    if (cpuHasAvx512Vbmi()) {
        return channels == 4 || inCache ? swapReverseChannelsAvx512
                                        : swapReverseChannelsAvx512Narrow;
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
// row-pair kernel exists it does the bulk of every pair in registers in one
// call; the pixels it leaves, all pixels of other channel counts and the
// middle row of an odd height go through one row of scratch. The scratch row
// is taken before anything is changed, so running out of memory leaves the
// picture as it was.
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

    unsigned char *data = pic->data;
    const size_t pairs = height / 2;
    size_t done = 0;
    const SwapReverseChannelsFn swapReverse = selectSwapReverseChannels(channels, step * height);
    if (swapReverse != nullptr && pairs > 0) {
        done = swapReverse(data, data + (height - 1) * step, width, channels, step, pairs);
    }

    // What the kernel left of each pair.
    const ReverseChannelsFn reverseChannels = selectReverseChannels(channels);
    const size_t offset = done * pixelBytes;
    for (size_t top = 0; done < width && top < pairs; ++top) {
        unsigned char *topRow = data + top * step + offset;
        unsigned char *bottomRow = data + (height - 1 - top) * step + offset;
        memcpy(scratch, topRow, rowBytes - offset);
        reverseChannels(topRow, bottomRow, width - done, channels);
        reverseChannels(bottomRow, scratch, width - done, channels);
    }
    // The middle row of an odd height keeps its place.
    if (height % 2 == 1) {
        unsigned char *middle = data + pairs * step;
        memcpy(scratch, middle, rowBytes);
        reverseChannels(middle, scratch, width, channels);
    }
    free(scratch);
}
