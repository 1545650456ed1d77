#pragma once
// Small files that ask a decoder for far more work or memory than their bytes justify,
// written byte by byte at test time (each a few bytes to a few KB).
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pix::test::hostile {

using Bytes = std::vector<std::uint8_t>;

inline void be16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void be32(Bytes& out, std::uint32_t v) {
    be16(out, v >> 16);
    be16(out, v & 0xFFFF);
}
inline void le16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(Bytes& out, std::uint32_t v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}

// A progressive grey JPEG of side x side whose `scans` DC scans hold no data at all:
// each makes libjpeg pass over every block of the picture.
inline Bytes progressiveJpegOfEmptyScans(std::uint32_t side, int scans) {
    Bytes out = {0xFF, 0xD8};
    out.insert(out.end(), {0xFF, 0xDB, 0, 67, 0});  // one quantisation table of ones
    out.insert(out.end(), 64, 1);
    out.insert(out.end(), {0xFF, 0xC2, 0, 11, 8});  // progressive, 8-bit
    be16(out, side);
    be16(out, side);
    out.insert(out.end(), {1, 1, 0x11, 0});  // one component
    for (std::uint8_t table : {0x00, 0x10}) {  // DC and AC tables: one 1-bit code, symbol 0
        out.insert(out.end(), {0xFF, 0xC4, 0, 20, table, 1});
        out.insert(out.end(), 15, 0);
        out.push_back(0);
    }
    for (int i = 0; i < scans; ++i) out.insert(out.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0});
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

inline void pngChunk(Bytes& out, const char* type, const Bytes& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// An RGBA PNG whose header claims width x height over one row of real data.
inline Bytes pngClaiming(std::uint32_t width, std::uint32_t height) {
    Bytes ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    Bytes row(1 + std::size_t{width} * 4, 0);
    Bytes idat(compressBound(static_cast<uLong>(row.size())));
    uLongf size = static_cast<uLongf>(idat.size());
    compress2(idat.data(), &size, row.data(), static_cast<uLong>(row.size()), 9);
    idat.resize(size);
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    pngChunk(out, "IHDR", ihdr);
    pngChunk(out, "IDAT", idat);
    pngChunk(out, "IEND", {});
    return out;
}

// An icon of `entries` entries that all point at the same embedded PNG.
inline Bytes icoOfOnePng(int entries, const Bytes& png) {
    Bytes out;
    le16(out, 0);
    le16(out, 1);
    le16(out, static_cast<std::uint32_t>(entries));
    const std::uint32_t at = 6 + 16 * static_cast<std::uint32_t>(entries);
    for (int i = 0; i < entries; ++i) {
        out.insert(out.end(), {0, 0, 0, 0});  // 256 x 256, no palette
        le16(out, 1);
        le16(out, 32);
        le32(out, static_cast<std::uint32_t>(png.size()));
        le32(out, at);
    }
    out.insert(out.end(), png.begin(), png.end());
    return out;
}

// A BMP whose header says width x height and whose pixels are `stream`, a PNG or a JPEG.
inline Bytes bmpCarrying(std::int32_t width, std::int32_t height, const Bytes& stream, bool png) {
    Bytes out = {'B', 'M'};
    le32(out, static_cast<std::uint32_t>(54 + stream.size()));
    le32(out, 0);
    le32(out, 54);
    le32(out, 40);
    le32(out, static_cast<std::uint32_t>(width));
    le32(out, static_cast<std::uint32_t>(height));
    le16(out, 1);
    le16(out, 0);             // the stream says its own depth
    le32(out, png ? 5 : 4);   // BI_PNG, BI_JPEG
    le32(out, static_cast<std::uint32_t>(stream.size()));
    le32(out, 2835);
    le32(out, 2835);
    le32(out, 0);
    le32(out, 0);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// A lossless WebP of width x height whose every prefix code has one symbol: each pixel
// costs no bits at all, so 30 bytes hold the whole (transparent black) picture.
inline Bytes zeroCostLosslessWebp(std::uint32_t width, std::uint32_t height) {
    Bytes bits;
    std::uint64_t acc = 0;
    int used = 0;
    auto put = [&](std::uint32_t v, int n) {
        acc |= std::uint64_t{v} << used;
        used += n;
        while (used >= 8) {
            bits.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            used -= 8;
        }
    };
    put(0x2F, 8);
    put(width - 1, 14);
    put(height - 1, 14);
    put(1, 1);  // alpha used
    put(0, 3);  // version
    put(0, 1);  // no transform
    put(0, 1);  // no colour cache
    put(0, 1);  // no meta prefix codes
    for (int code = 0; code < 5; ++code) {
        put(1, 1);  // simple code
        put(0, 1);  // one symbol
        put(0, 1);  // of 1 bit
        put(0, 1);  // symbol 0
    }
    if (used) put(0, 8 - used);
    Bytes out = {'R', 'I', 'F', 'F'};
    const std::uint32_t chunk = static_cast<std::uint32_t>(bits.size());
    le32(out, 4 + 8 + chunk + (chunk & 1));
    out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    le32(out, chunk);
    out.insert(out.end(), bits.begin(), bits.end());
    if (chunk & 1) out.push_back(0);
    return out;
}

// A GIF whose logical screen is screen x screen, holding one 16 x 16 frame that uses all
// 256 colours (so the picture cannot stay paletted with a transparent background).
inline Bytes bigScreenGif(std::uint32_t screen) {
    Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
    le16(out, screen);
    le16(out, screen);
    out.insert(out.end(), {0xF7, 0, 0});  // global table of 256
    for (int i = 0; i < 256; ++i) out.insert(out.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 0});
    out.push_back(0x2C);
    le16(out, 0);
    le16(out, 0);
    le16(out, 16);
    le16(out, 16);
    out.push_back(0);
    out.push_back(8);  // LZW minimum code size
    // A clear code before every index keeps the codes 9 bits wide.
    Bytes data;
    std::uint32_t acc = 0;
    int used = 0;
    auto put = [&](std::uint32_t code) {
        acc |= code << used;
        used += 9;
        while (used >= 8) {
            data.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            used -= 8;
        }
    };
    for (int i = 0; i < 256; ++i) {
        put(256);
        put(static_cast<std::uint32_t>(i));
    }
    put(257);
    if (used) data.push_back(static_cast<std::uint8_t>(acc));
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - at);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.push_back(0);
    out.push_back(0x3B);
    return out;
}

// A grey TIFF of width x height whose every pixel carries `samples` 8-bit samples (the
// grey and unspecified extras), interleaved or one plane each, in Deflate strips of
// `rowsPerStrip` rows that all point at the same few bytes of compressed zeros: a file of
// a few KB whose extras, read in full, would cost `samples` times the picture. With no
// ExtraSamples tag, libtiff takes every sample past the grey for an unspecified extra.
// One little-endian IFD entry whose value (or the offset of its values) fits the entry.
inline void tiffEntry(Bytes& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    le16(out, tag);
    le16(out, type);
    le32(out, count);
    le32(out, value);  // a SHORT sits in the low half, little-endian
}

inline Bytes tiffOfExtraSamples(std::uint32_t width, std::uint32_t height, std::uint16_t samples, bool planes,
                                std::uint32_t rowsPerStrip) {
    const std::uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip * (planes ? samples : 1);
    const Bytes raw(std::size_t{width} * rowsPerStrip * (planes ? 1 : samples), 0);
    Bytes strip(compressBound(static_cast<uLong>(raw.size())));
    uLongf size = static_cast<uLongf>(strip.size());
    compress2(strip.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    strip.resize(size);
    // Header, strip, directory, then its arrays (an even number of bytes each).
    Bytes out = {'I', 'I', 42, 0};
    const std::uint32_t stripAt = 8, ifdAt = stripAt + static_cast<std::uint32_t>((strip.size() + 1) / 2 * 2);
    le32(out, ifdAt);
    out.insert(out.end(), strip.begin(), strip.end());
    out.resize(ifdAt, 0);
    const std::uint16_t entries = 10;
    const std::uint32_t arraysAt = ifdAt + 2 + 12 * entries + 4;
    const std::uint32_t bitsAt = arraysAt, offsetsAt = bitsAt + 2 * samples, countsAt = offsetsAt + 4 * strips;
    auto entry = [&out](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        tiffEntry(out, tag, type, count, value);
    };
    le16(out, entries);
    entry(256, 4, 1, width);
    entry(257, 4, 1, height);
    entry(258, 3, samples, samples <= 2 ? 8 | (samples == 2 ? 8u << 16 : 0) : bitsAt);
    entry(259, 3, 1, 8);  // Deflate
    entry(262, 3, 1, 1);  // grey, 0 is black
    entry(273, 4, strips, strips == 1 ? stripAt : offsetsAt);
    entry(277, 3, 1, samples);
    entry(278, 4, 1, rowsPerStrip);
    entry(279, 4, strips, strips == 1 ? static_cast<std::uint32_t>(strip.size()) : countsAt);
    entry(284, 3, 1, planes ? 2 : 1);
    le32(out, 0);
    for (int i = 0; i < samples; ++i) le16(out, 8);
    for (std::uint32_t i = 0; i < strips; ++i) le32(out, stripAt);
    for (std::uint32_t i = 0; i < strips; ++i) le32(out, static_cast<std::uint32_t>(strip.size()));
    return out;
}

// An RGB TIFF of side x side, 8 bits a sample, with `samples` samples a pixel (an
// ExtraSamples tag of `extra` for the fourth when it is not negative), in one strip or in
// tiles of tile x tile, whose every block is the same `dataBytes` bytes under
// `compression`: a header claiming a picture that so little data could never fill.
inline Bytes tiffClaiming(std::uint32_t side, std::uint16_t samples, int extra, std::uint16_t compression,
                          std::uint32_t tile, std::uint32_t dataBytes) {
    const std::uint32_t across = tile ? (side + tile - 1) / tile : 1;
    const std::uint32_t blocks = across * across;
    Bytes out = {'I', 'I', 42, 0};
    const std::uint32_t dataAt = 8, ifdAt = dataAt + (dataBytes + 1) / 2 * 2;
    le32(out, ifdAt);
    out.insert(out.end(), {0x78, 0x9C});  // a zlib header; what follows is never reached
    out.resize(ifdAt, 0);
    const std::uint16_t entries = static_cast<std::uint16_t>((tile ? 11 : 10) + (extra >= 0 ? 1 : 0));
    const std::uint32_t bitsAt = ifdAt + 2 + 12 * entries + 4, offsetsAt = bitsAt + 2 * samples,
                        countsAt = offsetsAt + 4 * blocks;
    auto entry = [&out](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        tiffEntry(out, tag, type, count, value);
    };
    le16(out, entries);
    entry(256, 4, 1, side);
    entry(257, 4, 1, side);
    entry(258, 3, samples, bitsAt);
    entry(259, 3, 1, compression);
    entry(262, 3, 1, 2);  // RGB
    if (!tile) entry(273, 4, 1, dataAt);
    entry(277, 3, 1, samples);
    if (!tile) entry(278, 4, 1, side);
    if (!tile) entry(279, 4, 1, dataBytes);
    entry(284, 3, 1, 1);
    if (tile) {
        entry(322, 4, 1, tile);
        entry(323, 4, 1, tile);
        entry(324, 4, blocks, blocks == 1 ? dataAt : offsetsAt);
        entry(325, 4, blocks, blocks == 1 ? dataBytes : countsAt);
    }
    if (extra >= 0) entry(338, 3, 1, static_cast<std::uint32_t>(extra));
    le32(out, 0);
    for (int i = 0; i < samples; ++i) le16(out, 8);
    for (std::uint32_t i = 0; i < blocks && blocks > 1; ++i) le32(out, dataAt);
    for (std::uint32_t i = 0; i < blocks && blocks > 1; ++i) le32(out, dataBytes);
    return out;
}

}  // namespace pix::test::hostile
