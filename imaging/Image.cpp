#include "Image.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "MemoryBudget.h"
#include "PixelConvert.h"

namespace pix {

int channelCount(PixelLayout layout) {
    switch (layout) {
    case PixelLayout::Gray8: case PixelLayout::Gray16: case PixelLayout::Indexed8: return 1;
    case PixelLayout::GrayAlpha8: case PixelLayout::GrayAlpha16: return 2;
    case PixelLayout::Rgb8: case PixelLayout::Rgb16: return 3;
    case PixelLayout::Rgba8: case PixelLayout::Rgba16: return 4;
    }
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
    if (width > (std::uint64_t{1} << 30) || height > (std::uint64_t{1} << 30) ||
        pixels > kMaxFramePixels || pixels * bpp > kMaxFrameBytes)
        return makeError(ErrorKind::TooLarge, "image too large (" + std::to_string(width) + " x " +
                                                  std::to_string(height) + ")");
    // Every decoder passes here before it allocates a frame: the first moment a file's
    // need is known, and before it is spent.
    return reserveConversionMemory(conversionNeed(width, height, bpp));
}

Result<Image> Image::create(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    if (auto st = checkFrameSize(width, height, static_cast<std::uint64_t>(pix::bytesPerPixel(layout))); !st)
        return st.error();
    Image img;
    img.width = width;
    img.height = height;
    img.layout = layout;
    if (auto st = resizeChecked(img.pixels, std::uint64_t{img.stride()} * height, "out of memory for the decoded image"); !st)
        return st.error();
    return img;
}

bool indicesInPalette(const Image& img) {
    if (img.layout != PixelLayout::Indexed8) return true;
    const std::size_t entries = img.palette.size();
    return std::all_of(img.pixels.begin(), img.pixels.end(), [entries](std::uint8_t v) { return v < entries; });
}

namespace {

bool isHole(std::span<const std::uint8_t> defined, std::size_t i) { return !defined.empty() && !defined[i]; }

Result<Image> widenWithHoles(const Image& img, std::span<const std::uint8_t> defined) {
    auto rgba = convertLayout(img, PixelLayout::Rgba8);
    if (!rgba) return rgba.error();
    for (std::size_t i = 0; i < defined.size(); ++i)
        if (!defined[i]) std::memset(&rgba->pixels[4 * i], 0, 4);
    return rgba;
}

// The palette entry holes are shown with, added or freed if need be; -1 when every
// entry is opaque and in use.
int holeEntry(Image& img, std::span<const std::uint8_t> defined) {
    auto& palette = img.palette;
    for (std::size_t i = 0; i < palette.size(); ++i)
        if (palette[i].a == 0) return static_cast<int>(i);
    if (palette.size() < 256) {
        palette.push_back(PaletteEntry{0, 0, 0, 0});
        return static_cast<int>(palette.size() - 1);
    }
    bool used[256] = {};
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
        if (!isHole(defined, i)) used[img.pixels[i]] = true;
    for (int i = 0; i < 256; ++i)
        if (!used[i]) {
            palette[static_cast<std::size_t>(i)] = PaletteEntry{0, 0, 0, 0};
            return i;
        }
    return -1;
}

}  // namespace

Result<Image> finishFrame(Image img, std::span<const std::uint8_t> defined) {
    if (!defined.empty() && defined.size() != std::size_t{img.width} * img.height)
        return makeError(ErrorKind::Internal, "hole map does not match the frame");
    const bool holes = std::find(defined.begin(), defined.end(), 0) != defined.end();
    if (img.layout != PixelLayout::Indexed8) {
        if (!holes) return img;
        return widenWithHoles(img, defined);
    }
    std::uint8_t top = 0;
    for (std::uint8_t v : img.pixels) top = std::max(top, v);
    if (img.palette.size() <= top) img.palette.resize(std::size_t{top} + 1, PaletteEntry{0, 0, 0, 255});
    if (!holes) return img;
    const int hole = holeEntry(img, defined);
    if (hole < 0) return widenWithHoles(img, defined);
    for (std::size_t i = 0; i < defined.size(); ++i)
        if (!defined[i]) img.pixels[i] = static_cast<std::uint8_t>(hole);
    return img;
}

}  // namespace pix
