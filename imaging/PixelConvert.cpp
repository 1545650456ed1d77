/*
 * Converts decoded frames between pixel layouts and readies them for encoders. convertLayout
 * copies metadata and pixels into a new frame, trying convertFast's 8-bit loops before a general
 * path. That path widens each pixel to 16-bit RGBA with load16, composites it over white when the
 * target lacks alpha and narrows it with to8. chooseLayout and prepareForEncoder pick and apply
 * the accepted layout closest to the source, and checkEncoderInput guards encoder entry.
 * applyOrientation remaps pixels upright, and finishFrame pads an indexed palette and turns
 * undefined pixels transparent through holeEntry or widenWithHoles.
 */
#include "PixelConvert.h"

#include <algorithm>
#include <cstring>

namespace pix {

namespace {

// Reads pixel x of a row as 16-bit RGBA.
inline void load16(const Image& img, const std::uint8_t* row, std::uint32_t x, std::uint16_t out[4]) {
    // Multiplying by 257 maps 0..255 exactly onto 0..65535, so 255 becomes 65535 and 128 becomes
    // 32896.
    auto s8 = [](std::uint8_t v) { return static_cast<std::uint16_t>(v * 257); };
    switch (img.layout) {
    case PixelLayout::Gray8: out[0] = out[1] = out[2] = s8(row[x]); out[3] = 65535; break;
    case PixelLayout::GrayAlpha8: out[0] = out[1] = out[2] = s8(row[2 * x]); out[3] = s8(row[2 * x + 1]); break;
    case PixelLayout::Rgb8: for (int c = 0; c < 3; ++c) out[c] = s8(row[3 * x + c]); out[3] = 65535; break;
    case PixelLayout::Rgba8: for (int c = 0; c < 4; ++c) out[c] = s8(row[4 * x + c]); break;
    case PixelLayout::Indexed8: {
        // convertLayout checks indicesInPalette before any pixel is read, so every index here has
        // an entry.
        const PaletteEntry& e = img.palette[row[x]];
        out[0] = s8(e.r); out[1] = s8(e.g); out[2] = s8(e.b); out[3] = s8(e.a);
        break;
    }
    // Every remaining layout is 16-bit, read as uint16_t samples; the inner default serves Rgba16.
    default: {
        const auto* r16 = reinterpret_cast<const std::uint16_t*>(row);
        switch (img.layout) {
        case PixelLayout::Gray16: out[0] = out[1] = out[2] = r16[x]; out[3] = 65535; break;
        case PixelLayout::GrayAlpha16: out[0] = out[1] = out[2] = r16[2 * x]; out[3] = r16[2 * x + 1]; break;
        case PixelLayout::Rgb16: for (int c = 0; c < 3; ++c) out[c] = r16[3 * x + c]; out[3] = 65535; break;
        default: for (int c = 0; c < 4; ++c) out[c] = r16[4 * x + c]; break;
        }
    }
    }
}

// Rounds to nearest: 65535 gives 255, 32768 gives 128 and 128 gives 0.
inline std::uint8_t to8(std::uint32_t v16) { return static_cast<std::uint8_t>((v16 * 255 + 32767) / 65535); }

inline std::uint16_t overWhite(std::uint16_t c, std::uint16_t a) {
    // Blends c over full white with coverage a: a = 0 gives 65535, a = 65535 leaves c unchanged,
    // and the +32767 rounds to nearest.
    return static_cast<std::uint16_t>((std::uint32_t{c} * a + 65535u * (65535u - a) + 32767) / 65535);
}

// Fast paths for the common 8-bit cases.
bool convertFast(const Image& src, Image& dst) {
    const std::size_t n = std::size_t{src.width} * src.height;
    const std::uint8_t* s = src.pixels.data();
    std::uint8_t* d = dst.pixels.data();
    if (src.layout == PixelLayout::Rgba8 && dst.layout == PixelLayout::Rgb8) {
        for (std::size_t i = 0; i < n; ++i, s += 4, d += 3) {
            const unsigned a = s[3];
            // This is overWhite's blend in 8 bits. For example, red 200 at alpha 128 gives (25600
            // + 32385 + 127) / 255 = 227.
            for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + 255 * (255 - a) + 127) / 255);
        }
        return true;
    }
    if (src.layout == PixelLayout::Rgb8 && dst.layout == PixelLayout::Rgba8) {
        for (std::size_t i = 0; i < n; ++i, s += 3, d += 4) { d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; }
        return true;
    }
    if (src.layout == PixelLayout::Gray8 && dst.layout == PixelLayout::Rgb8) {
        // Grey needs no scaling into RGB, so each sample is copied to all three channels.
        for (std::size_t i = 0; i < n; ++i, d += 3) d[0] = d[1] = d[2] = s[i];
        return true;
    }
    if (src.layout == PixelLayout::Indexed8 && (dst.layout == PixelLayout::Rgb8 || dst.layout == PixelLayout::Rgba8)) {
        const PaletteEntry* pal = src.palette.data();
        if (dst.layout == PixelLayout::Rgba8) {
            // Palette alpha is kept as it is for Rgba8, and composited over white for Rgb8 below.
            for (std::size_t i = 0; i < n; ++i, d += 4) { const auto& e = pal[s[i]]; d[0] = e.r; d[1] = e.g; d[2] = e.b; d[3] = e.a; }
        } else {
            for (std::size_t i = 0; i < n; ++i, d += 3) {
                const auto& e = pal[s[i]];
                const unsigned a = e.a;
                d[0] = static_cast<std::uint8_t>((e.r * a + 255 * (255 - a) + 127) / 255);
                d[1] = static_cast<std::uint8_t>((e.g * a + 255 * (255 - a) + 127) / 255);
                d[2] = static_cast<std::uint8_t>((e.b * a + 255 * (255 - a) + 127) / 255);
            }
        }
        return true;
    }
    // Any other pair falls through to the general per-pixel path in convertLayout.
    return false;
}

}  // namespace

Result<Image> convertLayout(const Image& src, PixelLayout target) {
    // Only these two directions are refused; grey to colour, alpha changes and depth changes all
    // go through.
    if (target == PixelLayout::Indexed8 && src.layout != PixelLayout::Indexed8)
        return makeError(ErrorKind::Unsupported, "cannot convert to an indexed layout");
    if (layoutIsGray(target) && !layoutIsGray(src.layout))
        return makeError(ErrorKind::Unsupported, "cannot convert colour to grey");
    // Decoders give every index an entry (finishFrame); a frame made otherwise must too.
    if (!indicesInPalette(src)) return makeError(ErrorKind::Internal, "palette index without a palette entry");
    // An error from Image::create is passed straight back.
    auto made = Image::create(src.width, src.height, target);
    if (!made) return made.error();
    Image dst = std::move(made).value();
    // Metadata travels with the pixels. Orientation is copied, not applied.
    dst.icc = src.icc;
    dst.orientation = src.orientation;
    dst.exif = src.exif;
    dst.xmp = src.xmp;
    dst.lossy = src.lossy;
    // A plain copy, palette included. This is the only way to produce Indexed8, since every other
    // source is refused above.
    if (target == src.layout) {
        dst.palette = src.palette;
        std::memcpy(dst.pixels.data(), src.pixels.data(), src.pixels.size());
        return dst;
    }
    if (convertFast(src, dst)) return dst;

    const bool dstAlpha = layoutHasAlpha(target);
    const int ch = channelCount(target);
    const bool d16 = layoutIs16(target);
    for (std::uint32_t y = 0; y < src.height; ++y) {
        const std::uint8_t* srow = src.row(y);
        std::uint8_t* drow = dst.row(y);
        auto* drow16 = reinterpret_cast<std::uint16_t*>(drow);
        for (std::uint32_t x = 0; x < src.width; ++x) {
            std::uint16_t p[4];
            load16(src, srow, x, p);
            // Compositing comes before channels are picked, so a grey-with-alpha source going to
            // Gray8 or Gray16 also ends up over white.
            if (!dstAlpha && p[3] != 65535)
                for (int c = 0; c < 3; ++c) p[c] = overWhite(p[c], p[3]);
            std::uint16_t out[4];
            // One or two channels means a grey target, reached only from a source that passes
            // layoutIsGray. p[0] therefore holds the grey and p[3] its alpha.
            if (ch <= 2) { out[0] = p[0]; out[1] = p[3]; }
            else { out[0] = p[0]; out[1] = p[1]; out[2] = p[2]; out[3] = p[3]; }
            for (int c = 0; c < ch; ++c) {
                // 16-bit targets take the samples as they are, while 8-bit ones are rounded by
                // to8.
                if (d16) drow16[x * ch + c] = out[c];
                else drow[x * ch + c] = to8(out[c]);
            }
        }
    }
    return dst;
}

PixelLayout chooseLayout(const Image& src, LayoutSet accepts) {
    // An accepted source layout, Indexed8 included, wins outright; the loops below never yield
    // Indexed8.
    if (accepts & layoutBit(src.layout)) return src.layout;
    const bool alpha = src.hasAlpha();
    const bool gray = layoutIsGray(src.layout);
    const bool deep = layoutIs16(src.layout);
    // Try to keep alpha, then grey, then depth; the first accepted layout wins.
    const bool alphaTries[2] = {alpha, !alpha};
    // A source with alpha tries alpha layouts first. A source without alpha tries them only
    // second.
    for (bool a : alphaTries) {
        // A colour source starts g at 0, so it is never offered a grey layout, matching what
        // convertLayout refuses.
        for (int g = gray ? 1 : 0; g >= 0; --g) {
            for (int d = deep ? 1 : 0; d >= 0; --d) {
                PixelLayout l;
                if (g) l = d ? (a ? PixelLayout::GrayAlpha16 : PixelLayout::Gray16) : (a ? PixelLayout::GrayAlpha8 : PixelLayout::Gray8);
                else l = d ? (a ? PixelLayout::Rgba16 : PixelLayout::Rgb16) : (a ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
                // Example: a Gray16 source with accepts {Rgb8, Rgba8} tries Gray16, Gray8 and
                // Rgb16, then takes Rgb8.
                if (accepts & layoutBit(l)) return l;
            }
        }
    }
    // Reached when none of the eight plain layouts is accepted.
    return alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
}

Result<Image> prepareForEncoder(Image src, LayoutSet accepts) {
    const PixelLayout target = chooseLayout(src, accepts);
    // A frame whose layout already fits is returned as it came.
    if (target == src.layout) return src;
    return convertLayout(src, target);
}

Result<Image> applyOrientation(Image src) {
    const int o = src.orientation;
    // Any value outside 2..8, 0 and 1 included, is treated as already upright.
    if (o < 2 || o > 8) {
        src.orientation = 1;
        return src;
    }
    const bool swap = o >= 5;  // 5..8 transpose width and height
    const std::uint32_t w = src.width, h = src.height;
    auto made = Image::create(swap ? h : w, swap ? w : h, src.layout);
    if (!made) return made.error();
    Image dst = std::move(made).value();
    // Only pixel positions move, so palette indices and metadata stay valid and are moved over.
    dst.palette = std::move(src.palette);
    dst.icc = std::move(src.icc);
    dst.exif = std::move(src.exif);
    dst.xmp = std::move(src.xmp);
    dst.lossy = src.lossy;
    const std::size_t bpp = src.bytesPerPixel();
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* srow = src.row(y);
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t dx, dy;
            switch (o) {
            case 2: dx = w - 1 - x; dy = y; break;          // mirror horizontal
            case 3: dx = w - 1 - x; dy = h - 1 - y; break;  // rotate 180
            case 4: dx = x; dy = h - 1 - y; break;          // mirror vertical
            case 5: dx = y; dy = x; break;                  // transpose
            // Example: a 4×3 source becomes 3×4, and its pixel (0, 0) lands at (2, 0), the top
            // right corner.
            case 6: dx = h - 1 - y; dy = x; break;          // rotate 90 clockwise
            case 7: dx = h - 1 - y; dy = w - 1 - x; break;  // transverse
            default: dx = y; dy = w - 1 - x; break;         // 8: rotate 270 clockwise
            }
            std::memcpy(dst.row(dy) + dx * bpp, srow + x * bpp, bpp);
        }
    }
    // Resetting to 1 keeps a second call from turning the pixels again.
    dst.orientation = 1;
    return dst;
}

Status checkEncoderInput(const Image& image, LayoutSet accepts, std::string_view format, std::uint32_t maxSide) {
    const std::string name(format);
    if (!(accepts & layoutBit(image.layout)))
        return makeError(ErrorKind::Internal, name + " encoder given " + layoutName(image.layout));
    // The buffer must cover stride × height bytes, and a zero width or height counts as empty.
    if (image.width == 0 || image.height == 0 || image.pixels.size() < image.stride() * image.height)
        return makeError(ErrorKind::Internal, name + " encoder given an empty frame");
    // A maxSide of 0 disables the side check.
    if (maxSide && (image.width > maxSide || image.height > maxSide))
        return makeError(ErrorKind::TooLarge, "image too large for " + name + " (at most " + std::to_string(maxSide) +
                                                  " pixels a side)");
    return okStatus();
}

namespace {

// An empty map means no pixel is a hole.
bool isHole(std::span<const std::uint8_t> defined, std::size_t i) { return !defined.empty() && !defined[i]; }

Result<Image> widenWithHoles(const Image& img, std::span<const std::uint8_t> defined) {
    auto rgba = convertLayout(img, PixelLayout::Rgba8);
    if (!rgba) return rgba.error();
    // Holes become transparent black after conversion, so any colour they held is discarded.
    for (std::size_t i = 0; i < defined.size(); ++i)
        if (!defined[i]) std::memset(&rgba->pixels[4 * i], 0, 4);
    return rgba;
}

// The palette entry holes are shown with, added or freed if need be; -1 when every
// entry is opaque and in use.
int holeEntry(Image& img, std::span<const std::uint8_t> defined) {
    auto& palette = img.palette;
    // An existing fully transparent entry is reused first, whether or not defined pixels already
    // use it.
    for (std::size_t i = 0; i < palette.size(); ++i)
        if (palette[i].a == 0) return static_cast<int>(i);
    // Next, a free slot gets a new transparent black entry.
    if (palette.size() < 256) {
        palette.push_back(PaletteEntry{0, 0, 0, 0});
        return static_cast<int>(palette.size() - 1);
    }
    bool used[256] = {};
    // With all 256 entries present, an entry that no defined pixel uses can be overwritten.
    // Indices under holes do not count, since those pixels are replaced.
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
    // The map holds one byte per pixel in row order, and any other non-empty size is refused.
    if (!defined.empty() && defined.size() != std::size_t{img.width} * img.height)
        return makeError(ErrorKind::Internal, "hole map does not match the frame");
    const bool holes = std::find(defined.begin(), defined.end(), 0) != defined.end();
    if (img.layout != PixelLayout::Indexed8) {
        if (!holes) return img;
        return widenWithHoles(img, defined);
    }
    std::uint8_t top = 0;
    for (std::uint8_t v : img.pixels) top = std::max(top, v);
    // Example: 16 entries with a highest index of 20 are resized to 21, and entries 16..20 are
    // opaque black.
    if (img.palette.size() <= top) img.palette.resize(std::size_t{top} + 1, PaletteEntry{0, 0, 0, 255});
    if (!holes) return img;
    const int hole = holeEntry(img, defined);
    // When defined pixels use all 256 entries, no index is left for holes, so the frame is widened
    // to Rgba8.
    if (hole < 0) return widenWithHoles(img, defined);
    // Only hole pixels are rewritten; defined pixels keep their indices.
    for (std::size_t i = 0; i < defined.size(); ++i)
        if (!defined[i]) img.pixels[i] = static_cast<std::uint8_t>(hole);
    return img;
}

}  // namespace pix
