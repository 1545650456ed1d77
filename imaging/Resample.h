#pragma once
// Good-quality scaling for reducing a frame (icons): a separable Lanczos-3 filter whose
// support widens with the reduction factor, so that large and non-integer reductions
// average every source pixel instead of skipping some. Colour is filtered premultiplied
// by alpha, so transparent pixels lend no colour to the edges of opaque ones.
#include "Image.h"

namespace pix {

// Scales an 8-bit frame (Gray8, GrayAlpha8, Rgb8 or Rgba8) to width x height, any ratio,
// the two axes independently. Memory beyond the result stays small: the rows in flight.
Result<Image> resample(const Image& src, std::uint32_t width, std::uint32_t height);

}  // namespace pix
