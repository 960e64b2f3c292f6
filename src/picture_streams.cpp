#include "picture_streams.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char markerSoi = 0xD8;
constexpr unsigned char markerEoi = 0xD9;
constexpr unsigned char markerSos = 0xDA;
constexpr int coefficients = 64;
constexpr int maxComponents = 255; // the frame header counts them in one byte

// Marker codes that stand alone, without a length field: TEM and RST0-7.
bool isStandaloneMarker(unsigned char code) {
    return code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

// Start-of-frame markers: C0-CF but DHT (C4), JPG (C8) and DAC (CC).
bool isStartOfFrame(unsigned char code) {
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

bool isProgressiveFrame(unsigned char code) {
    return code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
}

// Which coefficients of which frame components the scans have sent at full
// precision (successive approximation bit Al = 0), and the frame's size.
class Coverage {
public:
    // A frame header's segment (after its length field): precision, height,
    // width, component count, then 3 bytes per component: its id, its
    // sampling factors (horizontal in the high half) and its table.
    void frame(unsigned char code, const unsigned char *data, size_t size) {
        if (seenFrame || size < 6) {
            return;
        }
        seenFrame = true;
        progressive = isProgressiveFrame(code);
        height = static_cast<unsigned>(data[1]) << 8 | data[2];
        width = static_cast<unsigned>(data[3]) << 8 | data[4];
        const size_t count = data[5];
        for (size_t i = 0; i < count && 6 + 3 * i < size; ++i) {
            ids[componentCount] = data[6 + 3 * i];
            sampling[componentCount++] = 6 + 3 * i + 1 < size ? data[6 + 3 * i + 1] : 0;
        }
    }

    // A scan header's segment: component count, 2 bytes per component, its
    // id first, then Ss, Se and Ah/Al.
    void scan(const unsigned char *data, size_t size) {
        if (!seenFrame) {
            scanBeforeFrame = true;
            return;
        }
        if (size < 1 || size < 1 + 2 * static_cast<size_t>(data[0]) + 3) {
            return;
        }
        const size_t count = data[0];
        if (firstScanComponents == 0) {
            firstScanComponents = static_cast<int>(count);
        }
        const unsigned char *tail = data + 1 + 2 * count;
        int first = 0;
        int last = coefficients - 1;
        if (progressive) {
            if ((tail[2] & 0x0F) != 0) {
                return; // more bits to come for these coefficients
            }
            first = tail[0];
            last = tail[1] < coefficients ? tail[1] : coefficients - 1;
        }
        for (size_t i = 0; i < count; ++i) {
            const int component = indexOf(data[1 + 2 * i]);
            for (int k = first; component >= 0 && k <= last; ++k) {
                sent[static_cast<size_t>(component)][static_cast<size_t>(k)] = true;
            }
        }
    }

    bool everything() const {
        if (!seenFrame || scanBeforeFrame || componentCount == 0) {
            return false;
        }
        for (int c = 0; c < componentCount; ++c) {
            for (const bool s : sent[static_cast<size_t>(c)]) {
                if (!s) {
                    return false;
                }
            }
        }
        return true;
    }

    unsigned frameWidth() const { return static_cast<unsigned>(width); }
    unsigned frameHeight() const { return static_cast<unsigned>(height); }

    // What libjpeg keeps of a frame that comes in several scans (progressive,
    // or a first scan without every component): every coefficient, two bytes
    // each, 64 per block of 8x8 samples of each component, its rows and
    // columns of blocks rounded up to its sampling factors. 0 for a frame in
    // one scan, and where the frame header is not known or not valid.
    std::uint64_t wholeFrameBytes() const {
        const bool severalScans =
            progressive || (firstScanComponents > 0 && firstScanComponents < componentCount);
        if (!severalScans) {
            return 0;
        }
        std::uint64_t hMax = 0;
        std::uint64_t vMax = 0;
        for (int c = 0; c < componentCount; ++c) {
            const unsigned char factors = sampling[static_cast<size_t>(c)];
            if ((factors >> 4) == 0 || (factors & 0x0F) == 0) {
                return 0;
            }
            hMax = std::max<std::uint64_t>(hMax, factors >> 4);
            vMax = std::max<std::uint64_t>(vMax, factors & 0x0F);
        }
        std::uint64_t bytes = 0;
        for (int c = 0; c < componentCount; ++c) {
            const std::uint64_t h = sampling[static_cast<size_t>(c)] >> 4;
            const std::uint64_t v = sampling[static_cast<size_t>(c)] & 0x0F;
            const std::uint64_t across = roundUp(divideUp(width * h, 8 * hMax), h);
            const std::uint64_t down = roundUp(divideUp(height * v, 8 * vMax), v);
            bytes += across * down * coefficients * 2;
        }
        return bytes;
    }

private:
    static std::uint64_t divideUp(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
    static std::uint64_t roundUp(std::uint64_t a, std::uint64_t b) { return divideUp(a, b) * b; }

    int indexOf(unsigned char id) const {
        for (int c = 0; c < componentCount; ++c) {
            if (ids[static_cast<size_t>(c)] == id) {
                return c;
            }
        }
        return -1;
    }

    bool seenFrame = false;
    bool scanBeforeFrame = false;
    bool progressive = false;
    int componentCount = 0;
    int firstScanComponents = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::array<unsigned char, maxComponents> ids{};
    std::array<unsigned char, maxComponents> sampling{};
    std::array<std::array<bool, coefficients>, maxComponents> sent{};
};

} // namespace

JpegShape walkJpeg(const unsigned char *bytes, size_t size) {
    JpegShape shape;
    if (size < 2 || bytes[0] != 0xFF || bytes[1] != markerSoi) {
        return shape;
    }
    shape.isJpeg = true;
    Coverage coverage;
    // After the SOI marker, as after every whole segment, an EOI could follow.
    bool eoiCanFollow = true;
    size_t pos = 2;
    while (pos < size) {
        if (bytes[pos] != 0xFF) {
            // Entropy-coded data of a scan (or stray bytes), where only 0xFF
            // starts a marker.
            eoiCanFollow = true;
            ++pos;
            continue;
        }
        if (pos + 1 == size) {
            // A last 0xFF may be the first byte of the EOI marker itself.
            eoiCanFollow = true;
            break;
        }
        const unsigned char code = bytes[pos + 1];
        if (code == 0xFF) {
            ++pos; // fill byte
            continue;
        }
        if (code == markerEoi) {
            shape.endsWithEoi = true;
            break;
        }
        if (code == 0x00 || isStandaloneMarker(code)) {
            // 0xFF00 is a stuffed data byte; RSTn and TEM carry no length.
            eoiCanFollow = true;
            pos += 2;
            continue;
        }
        // A marker segment: its length counts itself, not the marker.
        eoiCanFollow = false;
        if (size - pos < 4) {
            break;
        }
        const size_t length = static_cast<size_t>(bytes[pos + 2]) << 8 | bytes[pos + 3];
        if (length < 2 || length > size - pos - 2) {
            break;
        }
        const unsigned char *data = bytes + pos + 4;
        if (isStartOfFrame(code)) {
            coverage.frame(code, data, length - 2);
        } else if (code == markerSos) {
            coverage.scan(data, length - 2);
        }
        pos += 2 + length;
        eoiCanFollow = true;
    }
    shape.endsWhereEoiCanFollow = !shape.endsWithEoi && eoiCanFollow;
    shape.scansSendEverything = coverage.everything();
    shape.width = coverage.frameWidth();
    shape.height = coverage.frameHeight();
    shape.wholeFrameBytes = coverage.wholeFrameBytes();
    return shape;
}

bool isPng(const unsigned char *bytes, size_t size) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= sizeof signature && memcmp(bytes, signature, sizeof signature) == 0;
}

bool pngIsComplete(const unsigned char *bytes, size_t size) {
    if (!isPng(bytes, size)) {
        return true;
    }
    // Each chunk: 4-byte big-endian data length, 4-byte type, data, 4-byte CRC.
    size_t pos = 8;
    while (pos + 12 <= size) {
        const size_t length = (static_cast<size_t>(bytes[pos]) << 24) |
                              (static_cast<size_t>(bytes[pos + 1]) << 16) |
                              (static_cast<size_t>(bytes[pos + 2]) << 8) | bytes[pos + 3];
        if (length > size - pos - 12) {
            return false;
        }
        if (memcmp(&bytes[pos + 4], "IEND", 4) == 0) {
            return true;
        }
        pos += 12 + length;
    }
    return false;
}
