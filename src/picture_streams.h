// Walks over the structure of JPEG and PNG streams, without decoding them, to
// tell a whole file from one that ends early. The bytes are untrusted: every
// walk stays inside them whatever they hold (fuzz/picture_streams_fuzz.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// What the marker structure of a JPEG stream shows about its end.
struct JpegShape {
    // The bytes start with the start-of-image marker; nothing else is set if not.
    bool isJpeg = false;
    // An end-of-image marker ends the stream (bytes after it are ignored).
    bool endsWithEoi = false;
    // No end-of-image marker, but the bytes stop where one could follow: in
    // the entropy-coded data of a scan or right after a whole marker segment,
    // so appending 0xFF 0xD9 gives a stream that ends with it. False when the
    // stream is cut inside a marker segment, or when it ends with its marker.
    bool endsWhereEoiCanFollow = false;
    // The frame header comes before the first scan, and the scans together
    // send every coefficient of every component at full precision (progressive
    // frames send them in parts; sequential and lossless scans send all).
    // Whether each scan's data runs to its end is not judged here: that takes
    // the decoder.
    bool scansSendEverything = false;
    // The frame's size in pixels, as its header gives it (0 before one).
    unsigned width = 0;
    unsigned height = 0;
    // The bytes the decoder (libjpeg) keeps beside the picture for a frame
    // that comes in several scans (every progressive one): all its
    // coefficients, about 3 bytes a pixel for colour with the usual 4:2:0
    // sampling, 6 without. 0 for a frame in one scan, which it decodes a
    // few rows at a time.
    std::uint64_t wholeFrameBytes = 0;
};

JpegShape walkJpeg(const unsigned char *bytes, size_t size);

// Whether the bytes start with the PNG signature.
bool isPng(const unsigned char *bytes, size_t size);

// Whether a PNG stream's chunks run through to its IEND chunk; bytes that are
// not a PNG stream count as whole.
bool pngIsComplete(const unsigned char *bytes, size_t size);
