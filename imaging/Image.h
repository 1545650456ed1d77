#pragma once
// The decoded frame that travels from a decoder to an encoder.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "Result.h"

namespace pix {

// Samples are interleaved, rows tightly packed (stride = width * bytesPerPixel).
// 16-bit samples are native-endian uint16_t. Indexed8 refers to Image::palette.
enum class PixelLayout : std::uint8_t {
    Gray8, GrayAlpha8, Rgb8, Rgba8,
    Gray16, GrayAlpha16, Rgb16, Rgba16,
    Indexed8,
};

int channelCount(PixelLayout layout);
int bytesPerSample(PixelLayout layout);
inline int bytesPerPixel(PixelLayout layout) { return channelCount(layout) * bytesPerSample(layout); }
bool layoutHasAlpha(PixelLayout layout);  // Indexed8: false (see Image::hasAlpha)
bool layoutIsGray(PixelLayout layout);
bool layoutIs16(PixelLayout layout);
const char* layoutName(PixelLayout layout);

// One bit per PixelLayout: what an encoder can take as it is.
using LayoutSet = std::uint32_t;
constexpr LayoutSet layoutBit(PixelLayout l) { return LayoutSet{1} << static_cast<unsigned>(l); }
// Every layout there is (Indexed8 is the last): what an encoder that stores each as it is accepts.
constexpr LayoutSet kEveryLayout = (layoutBit(PixelLayout::Indexed8) << 1) - 1;

struct PaletteEntry {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const PaletteEntry&) const = default;
};

// No decoded frame may take more than this; a larger image fails instead of
// exhausting memory (decompression bombs declare huge sizes in tiny files).
constexpr std::uint64_t kMaxFrameBytes = std::uint64_t{1} << 30;
// Pixels are capped as if every frame were RGBA, whatever layout it decodes to: codec
// libraries keep working buffers of their own beside ours.
constexpr std::uint64_t kMaxFramePixels = kMaxFrameBytes / 4;
// Any other single buffer: an encoded file may outgrow its frame by headers and row
// padding, and growing buffers step up by half their size.
constexpr std::uint64_t kMaxBufferBytes = 2 * kMaxFrameBytes;
// Deflate (PNG's, and TIFF's where chosen) gives at most 1032 bytes for a byte of coded
// data (a 258-byte match in 2 bits): a frame larger than that its data cannot fill.
constexpr std::uint64_t kDeflateLargestRatio = 1032;

// A block of metadata a reader or a writer did not keep, and why: "damaged", or its size
// against its limit (imaging/Metadata.h). A successful result's note lists them.
enum class MetadataBlock : std::uint8_t { Icc, Exif, Xmp };
struct LeftOut {
    MetadataBlock block = MetadataBlock::Icc;
    std::string why;
    bool operator==(const LeftOut&) const = default;
};

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelLayout layout = PixelLayout::Rgba8;
    std::vector<std::uint8_t> pixels;
    std::vector<PaletteEntry> palette;  // Indexed8 only, at most 256 entries
    std::vector<std::uint8_t> icc;      // the source's ICC profile, if any
    int orientation = 1;                // EXIF orientation 1..8 as stored; not yet applied
    std::vector<std::uint8_t> exif;     // the source's EXIF block, TIFF-structured (no "Exif\0\0")
    std::vector<std::uint8_t> xmp;      // the source's XMP packet
    bool lossy = false;                 // the pixels went through a lossy coding already
    // What the reader found and did not keep: the result's note says so.
    std::vector<LeftOut> leftOut;

    std::size_t bytesPerPixel() const { return static_cast<std::size_t>(pix::bytesPerPixel(layout)); }
    std::size_t stride() const { return width * bytesPerPixel(); }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * stride(); }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * stride(); }
    bool hasAlpha() const;  // an alpha channel, or a palette entry that is not opaque

    // A frame of the given size with its pixel buffer allocated (zeroed), or TooLarge.
    static Result<Image> create(std::uint32_t width, std::uint32_t height, PixelLayout layout);
};

// Fails with TooLarge / Corrupt unless a width x height frame of bpp bytes per pixel
// fits the budget. Decoders call it before asking a library to allocate anything.
Status checkFrameSize(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel);

// Resizes `v` to `count` elements, or fails with TooLarge (and `v` unchanged) when they
// would pass kMaxBufferBytes or memory runs out: no bad_alloc leaves a codec.
template <class T>
Status resizeChecked(std::vector<T>& v, std::uint64_t count, const char* what = "out of memory") {
    if (count > kMaxBufferBytes / sizeof(T)) return makeError(ErrorKind::TooLarge, what);
    try {
        v.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, what);
    }
    return okStatus();
}

// Whether every index of an Indexed8 frame has a palette entry (always true otherwise).
bool indicesInPalette(const Image& img);

}  // namespace pix
