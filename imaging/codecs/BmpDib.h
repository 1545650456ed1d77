#pragma once
// Device-independent bitmaps: the part of a BMP file after its 14-byte file header, and
// the form in which icons store their BMP-coded entries. Shared by bmp.cpp and ico.cpp.
#include <cstddef>
#include <optional>

#include "../Image.h"

namespace pix::dib {

struct Info {
    std::uint32_t width = 0;
    std::uint32_t height = 0;  // of the colour image: an icon's doubled height is halved
    int bitCount = 0;
    // Bytes the entry occupies by its header's account (header, masks, palette, pixels
    // and, for an icon, the AND mask); 0 when compressed, whose length only the data knows.
    std::uint64_t bytes = 0;
};

// What the info header at the start of `dib` declares, without decoding the pixels;
// nullopt when the header is unreadable. `icon`: the height covers image and AND mask.
std::optional<Info> peek(ByteView dib, bool icon);

// Decodes the DIB whose info header starts at `infoAt` in `data`. `bitsAt` is the pixel
// offset from a file header (relative to data), or nullopt when the pixels follow the
// palette directly, as in icons. For an icon the result is always Rgba8: the AND mask
// gives the alpha unless the colour image carries alpha of its own.
Result<Image> decode(ByteView data, std::size_t infoAt, std::optional<std::size_t> bitsAt, bool icon);

// An icon entry: a 32-bit BI_RGB DIB of an Rgba8 frame followed by its AND mask
// (set where the frame is fully transparent, for readers that ignore alpha).
Result<Bytes> encodeIconEntry(const Image& rgba);

}  // namespace pix::dib
