/*
 * Answers per-layout questions (channels, sample size, alpha, gray, 16-bit, name) and builds
 * frames. checkFrameSize bounds a width x height frame by the pixel and byte caps, then reserves
 * conversion memory for it. Image::create goes through that check before allocating its zeroed
 * pixel buffer. indicesInPalette tells whether an Indexed8 frame's indices all reach its palette.
 */
#include "Image.h"

#include <algorithm>
#include <string>

#include "MemoryBudget.h"

namespace pix {

int channelCount(PixelLayout layout) {
    switch (layout) {
    case PixelLayout::Gray8: case PixelLayout::Gray16: case PixelLayout::Indexed8: return 1;
    case PixelLayout::GrayAlpha8: case PixelLayout::GrayAlpha16: return 2;
    case PixelLayout::Rgb8: case PixelLayout::Rgb16: return 3;
    case PixelLayout::Rgba8: case PixelLayout::Rgba16: return 4;
    }
    // A value outside the enumerators gets four channels, as many as the widest layout.
    return 4;
}

int bytesPerSample(PixelLayout layout) { return layoutIs16(layout) ? 2 : 1; }

bool layoutHasAlpha(PixelLayout layout) {
    return layout == PixelLayout::GrayAlpha8 || layout == PixelLayout::Rgba8 ||
           layout == PixelLayout::GrayAlpha16 || layout == PixelLayout::Rgba16;
}

bool layoutIsGray(PixelLayout layout) {
    return layout == PixelLayout::Gray8 || layout == PixelLayout::GrayAlpha8 ||
           layout == PixelLayout::Gray16 || layout == PixelLayout::GrayAlpha16;
}

bool layoutIs16(PixelLayout layout) {
    return layout == PixelLayout::Gray16 || layout == PixelLayout::GrayAlpha16 ||
           layout == PixelLayout::Rgb16 || layout == PixelLayout::Rgba16;
}

const char* layoutName(PixelLayout layout) {
    switch (layout) {
    case PixelLayout::Gray8: return "Gray8";
    case PixelLayout::GrayAlpha8: return "GrayAlpha8";
    case PixelLayout::Rgb8: return "Rgb8";
    case PixelLayout::Rgba8: return "Rgba8";
    case PixelLayout::Gray16: return "Gray16";
    case PixelLayout::GrayAlpha16: return "GrayAlpha16";
    case PixelLayout::Rgb16: return "Rgb16";
    case PixelLayout::Rgba16: return "Rgba16";
    case PixelLayout::Indexed8: return "Indexed8";
    }
    return "?";
}

bool Image::hasAlpha() const {
    // layoutHasAlpha says false for Indexed8, so transparency is read from the palette; an empty
    // palette counts as opaque.
    if (layout == PixelLayout::Indexed8) {
        for (const auto& e : palette)
            if (e.a != 255) return true;
        return false;
    }
    return layoutHasAlpha(layout);
}

Status checkFrameSize(std::uint64_t width, std::uint64_t height, std::uint64_t bpp) {
    if (width == 0 || height == 0)
        return makeError(ErrorKind::Corrupt, "image has zero width or height");
    // Each factor is below 2^32, so the first product cannot overflow 64 bits.
    const std::uint64_t pixels = width * height;
    // Example: 16384 x 16384 is 2^28 pixels, just within kMaxFramePixels, but at 8 bytes per pixel
    // (Rgba16) it needs 2^31 bytes, over kMaxFrameBytes, so it is TooLarge. Rgba8 at that size
    // fits exactly.
    if (width > (std::uint64_t{1} << 30) || height > (std::uint64_t{1} << 30) ||
        pixels > kMaxFramePixels || pixels * bpp > kMaxFrameBytes)
        return makeError(ErrorKind::TooLarge, "image too large (" + std::to_string(width) + " x " +
                                                  std::to_string(height) + ")");
    // Every decoder passes here before it allocates a frame: the first moment a file's
    // need is known, and before it is spent.
    return reserveConversionMemory(conversionNeed(width, height, bpp));
}

Result<Image> Image::create(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    // Memory is reserved here, before the buffer exists; any refusal is passed on unchanged.
    if (auto st = checkFrameSize(width, height, static_cast<std::uint64_t>(pix::bytesPerPixel(layout))); !st)
        return st.error();
    Image img;
    img.width = width;
    img.height = height;
    img.layout = layout;
    // The size is multiplied in 64 bits and was already bounded above; resizeChecked turns a
    // failed allocation into TooLarge rather than bad_alloc.
    if (auto st = resizeChecked(img.pixels, std::uint64_t{img.stride()} * height, "out of memory for the decoded image"); !st)
        return st.error();
    return img;
}

bool indicesInPalette(const Image& img) {
    if (img.layout != PixelLayout::Indexed8) return true;
    const std::size_t entries = img.palette.size();
    // With an empty palette any pixel fails, while a frame with no pixels passes.
    return std::all_of(img.pixels.begin(), img.pixels.end(), [entries](std::uint8_t v) { return v < entries; });
}

}  // namespace pix
