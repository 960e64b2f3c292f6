// The row kernels in plain C++, the generic reference and the portable kernel
// every CPU can fall back on (the only one of CPU families without kernels of
// their own), and the choice among the kernels.
#include <cstring>

#include "reverse_channels.h"

void reverseChannelsPlain(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels) {
    const size_t n = static_cast<size_t>(channels);
    for (size_t j = 0; j < pixels; ++j) {
        for (size_t k = 0; k < n; ++k) {
            dst[j * n + k] = src[j * n + (n - 1 - k)];
        }
    }
}

namespace {

// With the pixel size fixed and the buffers known not to overlap, the
// compiler turns these loops into vector code (on aarch64, for example,
// de-interleaving loads and stores), which the generic loop never becomes.
void reverse3(unsigned char *__restrict dst, const unsigned char *__restrict src, size_t pixels) {
    for (size_t j = 0; j < pixels; ++j) {
        dst[3 * j] = src[3 * j + 2];
        dst[3 * j + 1] = src[3 * j + 1];
        dst[3 * j + 2] = src[3 * j];
    }
}

void reverse4(unsigned char *__restrict dst, const unsigned char *__restrict src, size_t pixels) {
    for (size_t j = 0; j < pixels; ++j) {
        dst[4 * j] = src[4 * j + 3];
        dst[4 * j + 1] = src[4 * j + 2];
        dst[4 * j + 2] = src[4 * j + 1];
        dst[4 * j + 3] = src[4 * j];
    }
}

} // namespace

void reverseChannelsPortable(unsigned char *dst, const unsigned char *src, size_t pixels,
                             int channels) {
    switch (channels) {
    case 1: memcpy(dst, src, pixels); break; // reversing one byte changes nothing
    case 3: reverse3(dst, src, pixels); break;
    case 4: reverse4(dst, src, pixels); break;
    default: reverseChannelsPlain(dst, src, pixels, channels); break;
    }
}

const RowKernel portableRowKernel = {"portable", reverseChannelsPortable, nullptr,
                                     CpuFeature::none};

#if !defined(KELPO_CPU_X86) && !defined(KELPO_CPU_ARM)

const std::vector<RowKernel> &rowKernels() {
    static const std::vector<RowKernel> kernels = {portableRowKernel};
    return kernels;
}

#endif

const RowKernel &selectedRowKernel() {
    const RowKernel *selected = &rowKernels().front();
    for (const RowKernel &kernel : rowKernels()) {
        if (cpuHas(kernel.needs)) {
            selected = &kernel;
        }
    }
    return *selected;
}
