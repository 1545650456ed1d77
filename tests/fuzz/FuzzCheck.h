#pragma once
// What every decoded frame must satisfy, whatever bytes it came from. A breach aborts,
// which libFuzzer records as a crash with the input that caused it.
#include <cstdio>
#include <cstdlib>

#include "imaging/Image.h"

namespace pix::fuzz {

[[noreturn]] inline void breach(const char* what) {
    std::fprintf(stderr, "decoded frame breaks an invariant: %s\n", what);
    std::abort();
}

inline void checkFrame(const Image& img) {
    if (!checkFrameSize(img.width, img.height, img.bytesPerPixel())) breach("size over the budget or zero");
    if (img.pixels.size() != img.stride() * img.height) breach("pixel buffer does not match the size");
    if (img.layout == PixelLayout::Indexed8) {
        if (img.palette.empty() || img.palette.size() > 256) breach("palette size out of 1..256");
    }
    if (img.orientation < 1 || img.orientation > 8) breach("orientation out of 1..8");
}

}  // namespace pix::fuzz
