#pragma once
// Good-quality scaling for reducing a frame (icons, results fitted within a size): a
// separable Lanczos-3 filter whose support widens with the reduction factor, so that
// large and non-integer reductions average every source pixel instead of skipping some. Colour is filtered premultiplied
// by alpha, so transparent pixels lend no colour to the edges of opaque ones.
#include "Image.h"

namespace pix {

// Scales a frame of any layout but Indexed8 (8 or 16 bits a sample, with or without
// alpha) to width x height, any ratio, the two axes independently; 16-bit samples are
// filtered at full depth. Memory beyond the result stays small: the rows in flight.
Result<Image> resample(const Image& src, std::uint32_t width, std::uint32_t height);

struct FrameSize {
    std::uint32_t width = 0, height = 0;
};

// The size of a width x height picture whose longer side is made `longerSide`: the
// shorter keeps the ratio, rounded, and is at least one pixel.
FrameSize withLongerSide(std::uint32_t width, std::uint32_t height, std::uint32_t longerSide);

}  // namespace pix
