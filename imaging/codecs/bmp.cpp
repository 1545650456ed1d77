// BMP: every header variant that Windows and OS/2 wrote, read with each access checked
// against the buffer and all size arithmetic done in 64 bits; written as 24-bit, 8-bit
// paletted or 32-bit with a V5 header when there is alpha.
//
// Pixels that an RLE stream leaves undefined (delta jumps, early end of line or bitmap, a
// stream that stops short) come out transparent, by the rule every decoder shares
// (finishFrame in PixelConvert.h).
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "../ByteOrder.h"
#include "../Codec.h"
#include "../PixelConvert.h"
#include "BmpDib.h"

namespace pix {
namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kV5HeaderSize = 124;
constexpr std::uint32_t kInfoHeaderSize = 40;

enum : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kJpeg = 4, kPng = 5, kAlphaBitfields = 6 };
constexpr std::uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'
constexpr std::uint32_t kColorSpaceSrgb = 0x73524742;   // 'sRGB'

Error truncated() { return makeError(ErrorKind::Truncated, "truncated BMP"); }
Error corrupt(const char* why) { return makeError(ErrorKind::Corrupt, why); }

// 12: OS/2 1.x; 40, 52, 56: Windows 3 and its Adobe extensions; 108, 124: V4, V5;
// anything else from 16 to 64: OS/2 2.x, whose header may be cut short after 16 bytes.
bool knownHeaderSize(std::uint32_t s) { return s == 12 || (s >= 16 && s <= 64) || s == 108 || s == 124; }

struct Header {
    std::uint32_t size = 0;
    std::int64_t width = 0, height = 0;
    std::uint32_t planes = 0, bitCount = 0, compression = kRgb, imageSize = 0, colorsUsed = 0;
    std::uint32_t masks[4] = {};  // R, G, B, A
    int masksInHeader = 0;
    bool core = false;   // OS/2 1.x: 16-bit sizes, 3-byte palette entries
    bool os2v2 = false;  // compression 3 and 4 mean Huffman 1D and RLE24 here
    std::uint32_t csType = 0, profileOffset = 0, profileSize = 0;
};

Result<Header> readHeader(ByteView data, std::size_t at) {
    if (at > data.size() || data.size() - at < 4) return truncated();
    const std::uint8_t* p = data.data() + at;
    Header h;
    h.size = le32(p);
    if (!knownHeaderSize(h.size)) return corrupt("bad BMP header size");
    if (data.size() - at < h.size) return truncated();
    if (h.size == 12) {
        h.core = true;
        h.width = le16(p + 4);
        h.height = le16(p + 6);
        h.planes = le16(p + 8);
        h.bitCount = le16(p + 10);
        return h;
    }
    h.width = static_cast<std::int32_t>(le32(p + 4));
    h.height = static_cast<std::int32_t>(le32(p + 8));
    h.planes = le16(p + 12);
    h.bitCount = le16(p + 14);
    h.os2v2 = h.size != 40 && h.size != 52 && h.size != 56 && h.size <= 64;
    auto field = [&](std::uint32_t off) { return off + 4 <= h.size ? le32(p + off) : 0u; };
    h.compression = field(16);
    h.imageSize = field(20);
    h.colorsUsed = field(32);
    if (!h.os2v2) {
        if (h.size >= 52) {
            for (int i = 0; i < 3; ++i) h.masks[i] = field(40 + 4 * i);
            h.masksInHeader = 3;
        }
        if (h.size >= 56) {
            h.masks[3] = field(52);
            h.masksInHeader = 4;
        }
        h.csType = field(56);
        h.profileOffset = field(112);
        h.profileSize = field(116);
    }
    return h;
}

// One colour channel of a 16- or 32-bit pixel, scaled to 8 bits by rounding rather than
// by shifting, so that a full-scale 5-bit value comes out as 255.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    std::uint64_t max = 0;

    std::uint8_t get(std::uint32_t v) const {
        if (!mask) return 0;
        const std::uint64_t x = (v & mask) >> shift;
        if (bits == 8) return static_cast<std::uint8_t>(x);
        return static_cast<std::uint8_t>((x * 255 + max / 2) / max);
    }
};

bool makeChannel(std::uint32_t mask, std::uint32_t bpp, Channel& c) {
    c = Channel{};
    if (!mask) return true;
    if (bpp < 32 && (mask >> bpp) != 0) return false;
    c.mask = mask;
    c.shift = std::countr_zero(mask);
    c.bits = std::popcount(mask);
    c.max = (std::uint64_t{1} << c.bits) - 1;
    return (std::uint64_t{mask} >> c.shift) == c.max;  // contiguous
}

// Rgba8 frame whose alpha is all zero: alpha that was never written, shown as opaque.
bool alphaAllZero(const Image& img) {
    for (std::size_t i = 3; i < img.pixels.size(); i += 4)
        if (img.pixels[i]) return false;
    return true;
}

Image dropAlpha(const Image& rgba) {
    Image out = rgba;
    out.layout = PixelLayout::Rgb8;
    const std::size_t n = std::size_t{rgba.width} * rgba.height;
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) out.pixels[3 * i + c] = rgba.pixels[4 * i + c];
    out.pixels.resize(n * 3);
    return out;
}

enum class Rle { Four, Eight, TwentyFour };

// Pictures up to this size may be mostly skipped by their RLE stream (see decodeRle).
constexpr std::uint64_t kRleFreePixels = std::uint64_t{1} << 24;

// Where an RLE stream paints: a cursor that runs off the picture harmlessly, and a map
// of the pixels it reached (the rest are holes).
struct RleCanvas {
    Image& img;
    std::vector<std::uint8_t>& defined;
    bool topDown;
    Rle kind;
    std::uint64_t x = 0, y = 0;

    bool done() const { return y >= img.height; }
    bool rowFull() const { return x >= img.width; }
    void endOfLine() {
        x = 0;
        ++y;
    }
    // One pixel at the cursor, then one to the right. `v` is an index, or BGR for RLE24.
    void put(const std::uint8_t* v) {
        const std::uint32_t w = img.width, h = img.height;
        if (x < w && y < h) {
            const std::size_t i = static_cast<std::size_t>((topDown ? y : h - 1 - y) * w + x);
            if (kind == Rle::TwentyFour) {
                img.pixels[3 * i] = v[2];
                img.pixels[3 * i + 1] = v[1];
                img.pixels[3 * i + 2] = v[0];
            } else {
                img.pixels[i] = v[0];
            }
            defined[i] = 1;
        }
        ++x;
    }
};

// An encoded run: `count` pixels of one value (two alternating nibbles in RLE4).
void paintRun(RleCanvas& canvas, const std::uint8_t* run, std::uint8_t count) {
    // put() reads three bytes for RLE24 only; a nibble is passed the same way.
    const std::uint8_t hi[3] = {std::uint8_t(run[1] >> 4)}, lo[3] = {std::uint8_t(run[1] & 15)};
    for (unsigned i = 0; i < count && !canvas.rowFull(); ++i) {
        if (canvas.kind == Rle::Four) canvas.put((i & 1) ? lo : hi);
        else canvas.put(run + 1);
    }
}

// A literal run of `count` pixels from the `have` bytes at `p`, which may end early.
void paintLiteral(RleCanvas& canvas, const std::uint8_t* p, std::size_t have, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        if (canvas.kind == Rle::Eight) {
            if (i >= have) break;
            canvas.put(p + i);
        } else if (canvas.kind == Rle::Four) {
            if (i / 2 >= have) break;
            const std::uint8_t v[3] = {std::uint8_t((i & 1) ? p[i / 2] & 15 : p[i / 2] >> 4)};
            canvas.put(v);
        } else {
            if (3 * i + 3 > have) break;
            canvas.put(p + 3 * i);
        }
    }
}

// Plays the stream from `p` until the picture is full, the stream says it ends, or the
// data does.
void paintStream(ByteView data, std::size_t p, RleCanvas& canvas) {
    const std::uint8_t* d = data.data();
    const std::size_t end = data.size();
    while (!canvas.done() && end - p >= 2) {
        const std::uint8_t count = d[p];
        if (count != 0) {
            const std::size_t unit = canvas.kind == Rle::TwentyFour ? 4 : 2;
            if (end - p < unit) break;
            paintRun(canvas, d + p, count);
            p += unit;
            continue;
        }
        const std::uint8_t code = d[p + 1];
        p += 2;
        if (code == 0) {  // end of line
            canvas.endOfLine();
        } else if (code == 1) {  // end of bitmap
            break;
        } else if (code == 2) {  // delta: skip right and up
            if (end - p < 2) break;
            canvas.x += d[p];
            canvas.y += d[p + 1];
            p += 2;
        } else {  // a literal run, padded to an even byte count
            const Rle kind = canvas.kind;
            const std::size_t bytes = kind == Rle::Eight ? code : kind == Rle::Four ? (code + 1u) / 2 : 3u * code;
            paintLiteral(canvas, d + p, std::min(bytes, end - p), code);
            const std::size_t padded = bytes + (bytes & 1);
            if (end - p < padded) break;
            p += padded;
        }
    }
}

Result<Image> decodeRle(ByteView data, std::size_t bits, std::uint32_t w, std::uint32_t h, bool topDown, Rle kind,
                        std::vector<PaletteEntry> palette) {
    // A run paints at most 255 pixels from two bytes (four in RLE24), so a stream paints
    // fewer than 128 pixels per byte of it; the rest of the picture is what it skips. A
    // large picture that its stream could not paint an eighth of is refused before
    // anything is allocated: otherwise a few hundred bytes ask for a quarter gigapixel.
    const std::uint64_t pixels = std::uint64_t{w} * h;
    if (pixels > kRleFreePixels && pixels / 1024 > data.size() - bits)
        return makeError(ErrorKind::Corrupt, "BMP RLE data too short for a " + std::to_string(w) + " x " +
                                                 std::to_string(h) + " picture");
    auto made = Image::create(w, h, kind == Rle::TwentyFour ? PixelLayout::Rgb8 : PixelLayout::Indexed8);
    if (!made) return made.error();
    Image img = std::move(made).value();
    std::vector<std::uint8_t> defined;
    if (auto st = resizeChecked(defined, pixels, "out of memory for the decoded image"); !st) return st.error();
    RleCanvas canvas{img, defined, topDown, kind};
    paintStream(data, bits, canvas);
    if (kind != Rle::TwentyFour) img.palette = std::move(palette);
    return finishFrame(std::move(img), defined);
}

// Uncompressed rows, `stride` bytes apart, the first at `bits`.
Image decodeRows(const std::uint8_t* bits, std::uint64_t stride, Image img, bool topDown, std::uint32_t bpp,
                 const Channel ch[4]) {
    const std::uint32_t w = img.width, h = img.height;
    for (std::uint32_t r = 0; r < h; ++r) {
        const std::uint8_t* s = bits + r * stride;
        std::uint8_t* o = img.row(topDown ? r : h - 1 - r);
        if (bpp <= 8) {
            const unsigned mask = (1u << bpp) - 1;
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint64_t bit = std::uint64_t{x} * bpp;
                o[x] = static_cast<std::uint8_t>((s[bit >> 3] >> (8 - bpp - (bit & 7))) & mask);
            }
        } else if (bpp == 24) {
            for (std::uint32_t x = 0; x < w; ++x, s += 3, o += 3) {
                o[0] = s[2];
                o[1] = s[1];
                o[2] = s[0];
            }
        } else {
            const int n = img.layout == PixelLayout::Rgba8 ? 4 : 3;
            for (std::uint32_t x = 0; x < w; ++x, o += n) {
                const std::uint32_t v = bpp == 16 ? le16(s + 2 * std::size_t{x}) : le32(s + 4 * std::size_t{x});
                for (int c = 0; c < n; ++c) o[c] = ch[c].get(v);
            }
        }
    }
    return img;
}

// The AND mask of an icon: one bit per pixel, set where the screen shows through.
void applyIconMask(Image& rgba, ByteView data, std::size_t maskAt, bool topDown) {
    const std::uint32_t w = rgba.width, h = rgba.height;
    const std::uint64_t stride = (std::uint64_t{w} + 31) / 32 * 4;
    for (std::uint32_t r = 0; r < h; ++r) {
        const std::uint64_t at = maskAt + r * stride;
        // A mask cut short leaves the remaining rows opaque.
        if (at > data.size() || data.size() - at < (std::uint64_t{w} + 7) / 8) break;
        const std::uint8_t* m = data.data() + at;
        std::uint8_t* o = rgba.row(topDown ? r : h - 1 - r);
        for (std::uint32_t x = 0; x < w; ++x)
            if ((m[x >> 3] >> (7 - (x & 7))) & 1) std::memset(o + 4 * std::size_t{x}, 0, 4);
    }
}

// How the pixels are stored, and the picture's size, as the header declares them.
enum class Kind { Raw, Rle4, Rle8, Rle24, Jpeg, Png };

struct Plan {
    Kind kind = Kind::Raw;
    bool fieldMasks = false;  // the channels are given by bit masks
    std::uint32_t width = 0, height = 0;
    bool topDown = false;
};

Result<Kind> storageKind(const Header& H, bool icon, bool& fieldMasks) {
    const std::uint32_t bpp = H.bitCount;
    switch (H.compression) {
    case kRgb: return Kind::Raw;
    case kRle8:
        if (bpp != 8) return corrupt("bad BMP compression for its bit count");
        return Kind::Rle8;
    case kRle4:
        if (bpp != 4) return corrupt("bad BMP compression for its bit count");
        return Kind::Rle4;
    case kBitfields:
    case kAlphaBitfields:
        if (H.compression == kBitfields && (H.os2v2 || bpp == 1))
            return makeError(ErrorKind::Unsupported, "unsupported BMP compression (Huffman 1D)");
        if (bpp != 16 && bpp != 32) return corrupt("bad BMP compression for its bit count");
        fieldMasks = true;
        return Kind::Raw;
    case kJpeg:
        if (bpp == 24) return Kind::Rle24;  // OS/2 2.x
        if (bpp == 0 && !icon) return Kind::Jpeg;
        return corrupt("bad BMP compression for its bit count");
    case kPng:
        if (icon) return corrupt("bad BMP compression for an icon");
        return Kind::Png;
    default: return makeError(ErrorKind::Unsupported, "unsupported BMP compression");
    }
}

Result<Plan> planFor(const Header& H, bool icon) {
    if (H.planes != 1) return corrupt("bad BMP planes");
    const std::uint32_t bpp = H.bitCount;
    if (bpp == 64) return makeError(ErrorKind::Unsupported, "64-bit BMP is not supported");
    const bool validDepth = bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    if (!validDepth && !(bpp == 0 && (H.compression == kJpeg || H.compression == kPng)))
        return corrupt("bad BMP bit count");
    Plan plan;
    auto kind = storageKind(H, icon, plan.fieldMasks);
    if (!kind) return kind.error();
    plan.kind = kind.value();

    if (H.width <= 0) return corrupt("bad BMP width");
    if (H.height == 0 || H.height == std::numeric_limits<std::int32_t>::min()) return corrupt("bad BMP height");
    plan.topDown = H.height < 0;
    std::uint64_t rows = static_cast<std::uint64_t>(plan.topDown ? -H.height : H.height);
    if (icon) rows /= 2;
    if (rows == 0) return corrupt("bad BMP height");
    if (auto st = checkFrameSize(static_cast<std::uint64_t>(H.width), rows, 4); !st) return st.error();
    plan.width = static_cast<std::uint32_t>(H.width);
    plan.height = static_cast<std::uint32_t>(rows);
    return plan;
}

// The channels of 16- and 32-bit pixels, and where what follows them starts.
struct Channels {
    Channel ch[4];
    bool alphaMask = false;   // a mask gives alpha
    bool guessAlpha = false;  // the top byte may be alpha: only if some pixel sets it
    std::size_t end = 0;
};

// From the header where it holds the masks, else just after it; defaults otherwise.
Result<Channels> readChannels(ByteView data, std::size_t pos, const Header& H, bool fieldMasks) {
    const std::uint32_t bpp = H.bitCount;
    Channels c;
    std::uint32_t masks[4] = {};
    if (fieldMasks) {
        for (int i = 0; i < H.masksInHeader; ++i) masks[i] = H.masks[i];
        const int want = H.compression == kAlphaBitfields ? 4 : 3;
        for (int i = H.masksInHeader; i < want; ++i, pos += 4) {
            if (data.size() - pos < 4) return truncated();
            masks[i] = le32(data.data() + pos);
        }
        if (!masks[0] && !masks[1] && !masks[2]) fieldMasks = false;  // all empty: fall back to the defaults
        c.alphaMask = masks[3] != 0;
    }
    if (!fieldMasks && bpp == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (!fieldMasks && bpp == 32) {
        // BI_RGB leaves the top byte undefined: it is alpha only if some pixel sets it.
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0xFF000000;
        c.guessAlpha = !c.alphaMask;
    }
    if (bpp == 16 || bpp == 32)
        for (int i = 0; i < 4; ++i)
            if (!makeChannel(masks[i], bpp, c.ch[i])) return corrupt("bad BMP bit masks");
    c.end = pos;
    return c;
}

struct PaletteAndBits {
    std::vector<PaletteEntry> palette;
    std::size_t bits = 0;  // where the pixels start
};

Result<PaletteAndBits> readPalette(ByteView data, std::size_t palStart, const Header& H,
                                   std::optional<std::size_t> bitsAt) {
    const std::uint32_t bpp = H.bitCount;
    const std::uint64_t entrySize = H.core ? 3 : 4;
    const std::uint64_t maxEntries = bpp >= 1 && bpp <= 8 ? std::uint64_t{1} << bpp : 0;
    std::uint64_t declared = 0;
    if (maxEntries) declared = H.core || H.colorsUsed == 0 ? maxEntries : H.colorsUsed;
    else if (!H.core) declared = H.colorsUsed;  // a palette beside true-colour pixels: skipped
    PaletteAndBits out;
    if (bitsAt && *bitsAt != 0) {
        if (*bitsAt < palStart) return corrupt("bad BMP pixel data offset");
        if (*bitsAt > data.size()) return truncated();
        out.bits = *bitsAt;
    } else {
        if (declared * entrySize > data.size() - palStart)
            return declared > maxEntries ? corrupt("bad BMP palette size") : truncated();
        out.bits = palStart + static_cast<std::size_t>(declared * entrySize);
    }
    if (!maxEntries) return out;
    // The palette never runs into the pixels; an OS/2 1.x palette is as long as that room.
    const std::uint64_t room = (out.bits - palStart) / entrySize;
    if (declared > maxEntries && declared > room) return corrupt("bad BMP palette size");
    const std::uint64_t n = std::min({declared, maxEntries, room});
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint8_t* e = data.data() + palStart + i * entrySize;
        out.palette.push_back(PaletteEntry{e[2], e[1], e[0], 255});
    }
    return out;
}

// Uncompressed pixels; an icon's AND mask follows them.
Result<Image> decodeRaw(ByteView data, const Plan& plan, std::uint32_t bpp, const Channels& c,
                        PaletteAndBits pal, bool icon) {
    const std::uint32_t w = plan.width, h = plan.height;
    const std::uint64_t rowBits = std::uint64_t{w} * bpp;
    const std::uint64_t stride = (rowBits + 31) / 32 * 4;
    // The last row's padding may be missing; the pixels themselves may not.
    if (stride * (h - 1) + (rowBits + 7) / 8 > data.size() - pal.bits) return truncated();
    const PixelLayout layout = bpp <= 8 ? PixelLayout::Indexed8
                               : (c.alphaMask || c.guessAlpha) ? PixelLayout::Rgba8
                                                               : PixelLayout::Rgb8;
    auto made = Image::create(w, h, layout);
    if (!made) return made.error();
    Image img = decodeRows(data.data() + pal.bits, stride, std::move(made).value(), plan.topDown, bpp, c.ch);
    if (layout == PixelLayout::Indexed8) {
        img.palette = std::move(pal.palette);
        auto finished = finishFrame(std::move(img));
        if (!finished) return finished.error();
        img = std::move(finished).value();
    } else if (c.guessAlpha && alphaAllZero(img)) {
        img = dropAlpha(img);
    }
    if (icon && !img.hasAlpha()) {
        auto rgba = convertLayout(img, PixelLayout::Rgba8);
        if (!rgba) return rgba.error();
        img = std::move(rgba).value();
        applyIconMask(img, data, pal.bits + static_cast<std::size_t>(stride * h), plan.topDown);
    }
    return img;
}

// The size an embedded PNG (IHDR) or JPEG (its SOF marker) states; 0 x 0 when none is found.
std::pair<std::uint32_t, std::uint32_t> embeddedSize(ByteView s, bool png) {
    auto be16 = [&s](std::size_t at) { return static_cast<std::uint32_t>(s[at] << 8 | s[at + 1]); };
    if (png) {
        if (s.size() < 24) return {0, 0};
        return {be16(16) << 16 | be16(18), be16(20) << 16 | be16(22)};
    }
    for (std::size_t at = 2; at + 4 <= s.size();) {
        if (s[at] != 0xFF) return {0, 0};
        const std::uint8_t m = s[at + 1];
        if (m == 0xFF) {
            ++at;
            continue;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            at += 2;
            continue;
        }
        if (m == 0xDA || m == 0xD9) return {0, 0};
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
            return at + 9 <= s.size() ? std::pair{be16(at + 7), be16(at + 5)} : std::pair{0u, 0u};
        at += 2 + be16(at + 2);
    }
    return {0, 0};
}

Result<Image> decodePixels(ByteView data, const Header& H, const Plan& plan, const Channels& c, PaletteAndBits pal,
                           bool icon) {
    if (plan.kind == Kind::Jpeg || plan.kind == Kind::Png) {
        std::size_t len = data.size() - pal.bits;
        if (H.imageSize && H.imageSize < len) len = H.imageSize;
        const ByteView stream = data.subspan(pal.bits, len);
        // The header's size passed the budget; the stream's own, which would be decoded,
        // must be the same, or a small bitmap could carry a huge picture.
        const auto [w, h] = embeddedSize(stream, plan.kind == Kind::Png);
        if (w != plan.width || h != plan.height)
            return makeError(ErrorKind::Corrupt, "BMP's embedded " + std::string(plan.kind == Kind::Png ? "PNG" : "JPEG") + " is " +
                           std::to_string(w) + " x " + std::to_string(h) + ", not " + std::to_string(plan.width) + " x " +
                           std::to_string(plan.height));
        return plan.kind == Kind::Png ? png::decode(stream) : jpeg::decode(stream);
    }
    if (plan.kind != Kind::Raw) {
        const Rle r = plan.kind == Kind::Rle4 ? Rle::Four : plan.kind == Kind::Rle8 ? Rle::Eight : Rle::TwentyFour;
        return decodeRle(data, pal.bits, plan.width, plan.height, plan.topDown, r, std::move(pal.palette));
    }
    return decodeRaw(data, plan, H.bitCount, c, std::move(pal), icon);
}

// An icon always comes out Rgba8; an embedded profile comes along.
Result<Image> finishDib(Image img, ByteView data, std::size_t infoAt, const Header& H, bool icon) {
    if (icon && img.layout != PixelLayout::Rgba8) {
        auto rgba = convertLayout(img, PixelLayout::Rgba8);
        if (!rgba) return rgba.error();
        img = std::move(rgba).value();
    }
    if (H.csType == kProfileEmbedded && img.icc.empty() && H.profileSize) {
        const std::uint64_t at = std::uint64_t{infoAt} + H.profileOffset;
        if (at <= data.size() && H.profileSize <= data.size() - at)
            img.icc.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                           data.begin() + static_cast<std::ptrdiff_t>(at + H.profileSize));
    }
    return img;
}


}  // namespace

namespace dib {

std::optional<Info> peek(ByteView dib, bool icon) {
    auto h = readHeader(dib, 0);
    if (!h || h->width <= 0 || h->height == 0) return std::nullopt;
    std::uint64_t rows = h->height < 0 ? -static_cast<std::uint64_t>(h->height) : static_cast<std::uint64_t>(h->height);
    if (icon) rows /= 2;
    if (rows == 0 || rows > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    Info info{static_cast<std::uint32_t>(h->width), static_cast<std::uint32_t>(rows), static_cast<int>(h->bitCount)};
    const std::uint32_t bpp = h->bitCount;
    const bool masks = h->compression == kBitfields || h->compression == kAlphaBitfields;
    if ((h->compression == kRgb || masks) && bpp >= 1 && bpp <= 32 && !h->core) {
        const std::uint64_t w = static_cast<std::uint64_t>(h->width);
        const std::uint64_t maskBytes = masks ? 4u * std::max(0, (h->compression == kAlphaBitfields ? 4 : 3) - h->masksInHeader) : 0;
        const std::uint64_t colours = bpp <= 8 ? (h->colorsUsed ? std::min<std::uint64_t>(h->colorsUsed, 1u << bpp) : 1u << bpp) : 0;
        const std::uint64_t pixels = (w * bpp + 31) / 32 * 4 * rows;
        const std::uint64_t andMask = icon ? (w + 31) / 32 * 4 * rows : 0;
        info.bytes = h->size + maskBytes + 4 * colours + pixels + andMask;
    }
    return info;
}

Result<Image> decode(ByteView data, std::size_t infoAt, std::optional<std::size_t> bitsAt, bool icon) {
    auto header = readHeader(data, infoAt);
    if (!header) return header.error();
    const Header& H = header.value();
    auto plan = planFor(H, icon);
    if (!plan) return plan.error();
    auto channels = readChannels(data, infoAt + H.size, H, plan->fieldMasks);
    if (!channels) return channels.error();
    auto palette = readPalette(data, channels->end, H, bitsAt);
    if (!palette) return palette.error();
    auto img = decodePixels(data, H, plan.value(), channels.value(), std::move(palette).value(), icon);
    if (!img) return img.error();
    return finishDib(std::move(img).value(), data, infoAt, H, icon);
}

Result<Bytes> encodeIconEntry(const Image& rgba) {
    if (rgba.layout != PixelLayout::Rgba8) return makeError(ErrorKind::Internal, "icon entry needs RGBA");
    const std::uint32_t w = rgba.width, h = rgba.height;
    const std::uint64_t xorStride = std::uint64_t{w} * 4;
    const std::uint64_t andStride = (std::uint64_t{w} + 31) / 32 * 4;
    const std::uint64_t total = kInfoHeaderSize + (xorStride + andStride) * h;
    if (h > 0x3FFFFFFF || total > std::numeric_limits<std::uint32_t>::max())
        return makeError(ErrorKind::TooLarge, "image too large for an icon");
    Bytes out;
    if (auto st = resizeChecked(out, total); !st) return st.error();
    std::uint8_t* p = out.data();
    putLe32(p, kInfoHeaderSize);
    putLe32(p + 4, w);
    putLe32(p + 8, 2 * h);  // colour image and mask
    putLe16(p + 12, 1);
    putLe16(p + 14, 32);
    putLe32(p + 20, static_cast<std::uint32_t>(total - kInfoHeaderSize));
    std::uint8_t* xorBits = p + kInfoHeaderSize;
    std::uint8_t* andBits = xorBits + xorStride * h;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* s = rgba.row(h - 1 - y);
        std::uint8_t* o = xorBits + y * xorStride;
        std::uint8_t* m = andBits + y * andStride;
        for (std::uint32_t x = 0; x < w; ++x, s += 4, o += 4) {
            if (s[3] == 0) {
                // Fully transparent: black in the colour image so that readers that only
                // know the mask show the screen unchanged.
                m[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
                continue;
            }
            o[0] = s[2];
            o[1] = s[1];
            o[2] = s[0];
            o[3] = s[3];
        }
    }
    return out;
}

}  // namespace dib

namespace bmp {

const LayoutSet kAccepts = layoutBit(PixelLayout::Rgb8) | layoutBit(PixelLayout::Rgba8) |
                           layoutBit(PixelLayout::Indexed8) | layoutBit(PixelLayout::Gray8);

bool sniff(ByteView data) {
    return data.size() >= kFileHeaderSize + 4 && data[0] == 'B' && data[1] == 'M' &&
           knownHeaderSize(le32(data.data() + kFileHeaderSize));
}

Result<Image> decode(ByteView data) {
    if (data.size() < kFileHeaderSize + 4) return data.size() >= 2 && data[0] == 'B' && data[1] == 'M'
                                                       ? truncated()
                                                       : makeError(ErrorKind::NotAnImage, "not a BMP file");
    if (data[0] != 'B' || data[1] != 'M') return makeError(ErrorKind::NotAnImage, "not a BMP file");
    return dib::decode(data, kFileHeaderSize, le32(data.data() + 10), false);
}

namespace {

struct FileStart {
    std::uint8_t* file = nullptr;  // in the room, or the bytes returned
    std::uint64_t stride = 0, offBits = 0;
};

// A bottom-up file: file header, info header (40 bytes, or V5 with bit masks for
// 32-bit RGBA), palette, and room for the rows padded to four bytes, their padding
// zeroed. Made in `room` when it offers space, `out` left empty then; every byte but the
// rows' pixels is written either way, the unused header fields as zeros.
Result<FileStart> startFile(std::uint32_t width, std::uint32_t height, std::uint32_t bpp,
                            const std::vector<PaletteEntry>& palette, ResultRoom* room, Bytes& out) {
    const bool v5 = bpp == 32;
    const std::uint32_t headerSize = v5 ? kV5HeaderSize : kInfoHeaderSize;
    const std::uint64_t stride = (std::uint64_t{width} * bpp + 31) / 32 * 4;
    const std::uint64_t pixelBytes = stride * height;
    const std::uint64_t offBits = kFileHeaderSize + headerSize + 4 * palette.size();
    const std::uint64_t fileSize = offBits + pixelBytes;
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF || fileSize > std::numeric_limits<std::uint32_t>::max())
        return makeError(ErrorKind::TooLarge, "image too large for BMP");
    std::uint8_t* p = room ? room->take(static_cast<std::size_t>(fileSize)) : nullptr;
    if (!p) {
        if (auto st = resizeChecked(out, fileSize); !st) return st.error();
        p = out.data();
    }
    std::memset(p, 0, static_cast<std::size_t>(offBits));
    p[0] = 'B';
    p[1] = 'M';
    putLe32(p + 2, static_cast<std::uint32_t>(fileSize));
    putLe32(p + 10, static_cast<std::uint32_t>(offBits));
    std::uint8_t* info = p + kFileHeaderSize;
    putLe32(info, headerSize);
    putLe32(info + 4, width);
    putLe32(info + 8, height);
    putLe16(info + 12, 1);
    putLe16(info + 14, bpp);
    putLe32(info + 16, v5 ? kBitfields : kRgb);
    putLe32(info + 20, static_cast<std::uint32_t>(pixelBytes));
    putLe32(info + 24, 2835);  // 72 dpi
    putLe32(info + 28, 2835);
    putLe32(info + 32, static_cast<std::uint32_t>(palette.size()));
    if (v5) {
        putLe32(info + 40, 0x00FF0000);
        putLe32(info + 44, 0x0000FF00);
        putLe32(info + 48, 0x000000FF);
        putLe32(info + 52, 0xFF000000);
        putLe32(info + 56, kColorSpaceSrgb);
        putLe32(info + 108, 4);  // LCS_GM_IMAGES
    }
    std::uint8_t* pal = info + headerSize;
    for (const PaletteEntry& e : palette) {
        pal[0] = e.b;
        pal[1] = e.g;
        pal[2] = e.r;
        pal += 4;
    }
    const std::size_t used = std::size_t{width} * (bpp / 8);
    if (used != stride)
        for (std::uint32_t y = 0; y < height; ++y)
            std::memset(p + offBits + y * stride + used, 0, static_cast<std::size_t>(stride) - used);
    return FileStart{p, stride, offBits};
}

Result<Bytes> writeBmp(const Image& img, std::uint32_t bpp, const std::vector<PaletteEntry>& palette, ResultRoom* room) {
    Bytes out;
    auto started = startFile(img.width, img.height, bpp, palette, room, out);
    if (!started) return started.error();
    const std::size_t bpx = img.bytesPerPixel();
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const std::uint8_t* s = img.row(img.height - 1 - y);
        std::uint8_t* o = started->file + started->offBits + y * started->stride;
        if (bpp == 8) {
            std::memcpy(o, s, img.width);
            continue;
        }
        for (std::uint32_t x = 0; x < img.width; ++x, s += bpx) {
            *o++ = s[2];
            *o++ = s[1];
            *o++ = s[0];
            if (bpp == 32) *o++ = s[3];
        }
    }
    return out;
}

std::vector<PaletteEntry> greyRamp() {
    std::vector<PaletteEntry> grey(256);
    for (int i = 0; i < 256; ++i) grey[i] = PaletteEntry{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 255};
    return grey;
}

}  // namespace

Result<RowsToFill> fileForRows(const Image& header, ResultRoom* room, Bytes& bytes) {
    const bool grey = header.layout == PixelLayout::Gray8;
    if (!grey && header.layout != PixelLayout::Rgb8)
        return makeError(ErrorKind::Internal, "BMP rows asked for an unusable layout");
    auto started = startFile(header.width, header.height, grey ? 8 : 24, grey ? greyRamp() : std::vector<PaletteEntry>{},
                             room, bytes);
    if (!started) return started.error();
    const auto stride = static_cast<std::ptrdiff_t>(started->stride);
    return RowsToFill{started->file + started->offBits + (std::ptrdiff_t{header.height} - 1) * stride, -stride};
}

Result<Bytes> encode(const Image& image, const EncodeOptions& options) {
    switch (image.layout) {
    case PixelLayout::Rgb8: return writeBmp(image, 24, {}, options.room);
    case PixelLayout::Rgba8: return writeBmp(image, 32, {}, options.room);
    case PixelLayout::Gray8: return writeBmp(image, 8, greyRamp(), options.room);
    case PixelLayout::Indexed8: {
        if (image.hasAlpha()) {
            // A BMP palette has no alpha.
            auto rgba = convertLayout(image, PixelLayout::Rgba8);
            if (!rgba) return rgba.error();
            return writeBmp(rgba.value(), 32, {}, options.room);
        }
        std::vector<PaletteEntry> palette(image.palette.begin(),
                                          image.palette.begin() + std::min<std::ptrdiff_t>(256, image.palette.size()));
        return writeBmp(image, 8, palette, options.room);
    }
    default: {
        auto prepared = prepareForEncoder(image, kAccepts);
        if (!prepared) return prepared.error();
        return encode(prepared.value(), options);
    }
    }
}

}  // namespace bmp
}  // namespace pix
