// Fuzzes the structure walks of picture_streams.h, which read the untrusted
// bytes of the picture file: they must stay inside the bytes (the sanitizers
// watch; libFuzzer's copy of the input ends where the input does) and keep
// their promises about the stream's end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "picture_streams.h"

namespace {

void fail(const char *what, size_t size) {
    fprintf(stderr, "%s (input of %zu bytes)\n", what, size);
    abort();
}

std::vector<unsigned char> withTail(const uint8_t *data, size_t size,
                                    std::initializer_list<unsigned char> tail) {
    std::vector<unsigned char> bytes(data, data + size);
    bytes.insert(bytes.end(), tail);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const JpegShape shape = walkJpeg(data, size);
    if (!shape.isJpeg &&
        (shape.endsWithEoi || shape.endsWhereEoiCanFollow || shape.scansSendEverything)) {
        fail("a stream that is no JPEG is judged as one", size);
    }
    if (shape.endsWithEoi && shape.endsWhereEoiCanFollow) {
        fail("a JPEG stream both ends with its EOI marker and lacks it", size);
    }
    if (shape.endsWhereEoiCanFollow) {
        // The promise the loader relies on: with the marker appended the
        // stream ends with it, and the scans judged are the same.
        const std::vector<unsigned char> ended = withTail(data, size, {0xFF, 0xD9});
        const JpegShape after = walkJpeg(ended.data(), ended.size());
        if (!after.endsWithEoi) {
            fail("appending EOI where one can follow does not end the stream", size);
        }
        if (after.scansSendEverything != shape.scansSendEverything) {
            fail("appending EOI changes what the scans send", size);
        }
    }
    if (shape.endsWithEoi) {
        const std::vector<unsigned char> trailed = withTail(data, size, {0x00, 0xFF, 0xD8});
        if (!walkJpeg(trailed.data(), trailed.size()).endsWithEoi) {
            fail("bytes after the EOI marker change the JPEG stream's end", size);
        }
    }

    const bool png = isPng(data, size);
    const bool complete = pngIsComplete(data, size);
    if (!png && !complete) {
        fail("a stream that is no PNG is judged incomplete", size);
    }
    if (png && complete) {
        const std::vector<unsigned char> trailed = withTail(data, size, {0x00, 0x12, 0xFF});
        if (!pngIsComplete(trailed.data(), trailed.size())) {
            fail("bytes after the IEND chunk change the PNG stream's end", size);
        }
    }
    return 0;
}
