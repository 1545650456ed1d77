// TIFF reading through libtiff, entirely in memory: the first page, its metadata and
// its camera's EXIF.
//
// Reading takes one of two roads. Grey, RGB, palette and CMYK pages with unsigned
// integer or floating-point samples are unpacked here from libtiff's decoded strips or
// tiles: every bit depth from 1 to 16 bits (and 24/32-bit integers, 16/32/64-bit
// floats), contiguous or planar, keeping 16-bit precision and palettes as they are.
// Floats are clipped to 0..1; CMYK is turned into RGB without a colour profile. Signed
// 16-bit grey is read as ImageMagick reads it, the lowest value black and the highest
// white; other signed samples are refused, since writers disagree on where their black
// and white lie (some label plain unsigned data as signed). CIELab is converted to sRGB
// here too (see labToSrgb). Everything else (YCbCr, JPEG- or old-JPEG-coded YCbCr,
// LogLuv) goes through libtiff's RGBA reader, which knows those colour models.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../Codec.h"
#include "../Exif.h"
#include "../PixelConvert.h"
#include "TiffExif.h"
#include "TiffStreams.h"

namespace pix::tiff {

bool sniff(ByteView d) {
    if (d.size() < 4) return false;
    const bool le = d[0] == 'I' && d[1] == 'I' && d[3] == 0 && (d[2] == 42 || d[2] == 43);
    const bool be = d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43);
    return le || be;
}

namespace {

constexpr std::uint16_t kMaxSamplesPerPixel = 16;

}  // namespace

namespace {

Error truncated() { return makeError(ErrorKind::Truncated, "truncated TIFF"); }

enum class Model { Gray, Rgb, Palette, Cmyk, Lab };

struct Page {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, spp = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
    Model model = Model::Gray;
    int colorChannels = 1;
    int alphaIndex = -1;  // sample index of the alpha channel, or -1
    bool associated = false;
    bool minIsWhite = false;
};

// Every strip or tile must lie inside the file; a cut-off file is caught here, before
// anything large is allocated.
bool stripsInsideFile(TIFF* tif, std::uint64_t fileSize) {
    const std::uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (std::uint32_t i = 0; i < n; ++i) {
        int err = 0;
        const std::uint64_t off = TIFFGetStrileOffsetWithErr(tif, i, &err);
        const std::uint64_t count = TIFFGetStrileByteCountWithErr(tif, i, &err);
        if (err) return false;
        if (count == 0) continue;  // sparse files leave empty blocks unwritten
        if (off > fileSize || count > fileSize - off) return false;
    }
    return true;
}

// The rows of each strip: the page's RowsPerStrip, none or too many meaning the whole page.
std::uint32_t rowsPerStrip(TIFF* tif, const Page& p) {
    std::uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    return rps == 0 || rps > p.height ? p.height : rps;
}

// The most bytes one byte of a block's coded data can decode to, for the compressions
// whose bound is known; 0 where none is (LZMA, Zstandard, WebP and the like can give a
// whole block of one value from a few bytes, old-style JPEG's byte counts are not to be
// trusted).
std::uint64_t largestExpansion(std::uint16_t compression, std::uint64_t rowBytes) {
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;  // a run of 128 bytes in two
    // A code has 9 bits or more and names a string of at most 4096 bytes.
    case COMPRESSION_LZW: return 4096 * 8 / 9;
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE: return kDeflateLargestRatio;
    // A row the same as the one above it costs a bit.
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return 8 * rowBytes;
    // A bit at least for each 8 x 8 block of each component: 512 bytes of grey, at most
    // 1366 where colour is subsampled 4 x 4 (18 blocks for 32 x 32 pixels of RGB).
    case COMPRESSION_JPEG: return 2048;
    default: return 0;
    }
}

// Whether every strip or tile of the planes read (`planes`; empty: all) holds coded data
// enough for the pixels it claims: a header of a few bytes can say 16384 x 16384 over one
// 16-byte strip, and nothing is allocated for a picture its data could never fill.
// Blocks of no bytes are a sparse file's unwritten ones, left for libtiff to read as it
// does; planes never read may be what they like.
Status dataCouldFillBlocks(TIFF* tif, const Page& p, std::span<const int> planes = {}) {
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(TIFFScanlineSize64(tif));
    const std::uint64_t ratio = largestExpansion(p.compression, rowBytes);
    if (ratio == 0) return okStatus();
    const bool tiled = TIFFIsTiled(tif);
    const std::uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const std::uint64_t tileBytes = tiled ? static_cast<std::uint64_t>(TIFFTileSize64(tif)) : 0;
    const std::uint32_t rps = rowsPerStrip(tif, p);
    const std::uint32_t stripsPerPlane = (p.height + rps - 1) / rps;
    const std::uint32_t allPlanes = p.planar == PLANARCONFIG_SEPARATE ? p.spp : 1;
    const std::uint32_t perPlane = tiled ? std::max<std::uint32_t>(1, n / allPlanes) : stripsPerPlane;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!planes.empty() && std::find(planes.begin(), planes.end(), static_cast<int>(i / perPlane)) == planes.end())
            continue;
        int err = 0;
        const std::uint64_t count = TIFFGetStrileByteCountWithErr(tif, i, &err);
        if (err) return makeError(ErrorKind::Corrupt, "corrupt TIFF header");
        if (count == 0) continue;
        std::uint64_t decoded = tileBytes;
        if (!tiled) {
            const std::uint32_t y0 = (i % stripsPerPlane) * rps;
            decoded = static_cast<std::uint64_t>(TIFFVStripSize64(tif, std::min(rps, p.height - y0)));
        }
        if ((decoded + ratio - 1) / ratio > count)
            return makeError(ErrorKind::Corrupt, std::string("corrupt TIFF: a ") + (tiled ? "tile" : "strip") +
                                                     " claims more pixels than its data can hold");
    }
    return okStatus();
}

// A tiled page's tile size, its tile rows no taller than the page.
struct TileGeometry {
    std::uint32_t width = 0, height = 0;
    std::uint64_t rowBytes = 0, bytes = 0;
};

TileGeometry tileGeometry(TIFF* tif, const Page& p) {
    TileGeometry g;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &g.width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &g.height);
    g.height = std::min(g.height, p.height);
    g.rowBytes = static_cast<std::uint64_t>(TIFFTileRowSize64(tif));
    g.bytes = static_cast<std::uint64_t>(TIFFTileSize64(tif));
    return g;
}

// What reading the page block by block holds beside the frame, within the frame budget:
// decided from the header, before the frame exists.
Status blocksWithinBudget(TIFF* tif, const Page& p, std::size_t planesRead, bool direct) {
    const int allPlanes = p.planar == PLANARCONFIG_SEPARATE ? p.spp : 1;
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(TIFFScanlineSize64(tif));
    if (rowBytes == 0) return makeError(ErrorKind::Corrupt, "corrupt TIFF data");
    if (!TIFFIsTiled(tif)) {
        // Every plane counts, even those never read: a header asking this much is
        // refused before anything is allocated or decompressed.
        if (rowBytes * rowsPerStrip(tif, p) * (direct ? 1 : allPlanes) > kMaxFrameBytes)
            return makeError(ErrorKind::TooLarge, "TIFF strip too large");
        return okStatus();
    }
    const auto [tw, th, tileRowBytes, tileBytes] = tileGeometry(tif, p);
    const std::uint64_t pixelBits = static_cast<std::uint64_t>(p.bits) * (allPlanes == 1 ? p.spp : 1);
    if (tw == 0 || th == 0 || tileRowBytes == 0 || (tw * pixelBits) % 8 != 0)
        return makeError(ErrorKind::Unsupported, "unsupported TIFF tile layout");
    // A band of tiles across the page, in every plane, is held to the budget as a whole
    // (as for strips), and so are the tiles held at once, one for each plane read.
    if (tileBytes > kMaxFrameBytes || rowBytes * th * allPlanes + tileBytes > kMaxFrameBytes ||
        tileBytes * planesRead > kMaxFrameBytes)
        return makeError(ErrorKind::TooLarge, "TIFF tile too large");
    return okStatus();
}

// A buffer the decoder writes whole: not cleared first, which for a strip of a large
// page would touch every page of it twice.
std::unique_ptr<std::uint8_t[]> bufferToOverwrite(std::uint64_t bytes) {
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(bytes)]);
}

// Unpacks `count` samples of `bits` each into values at `outBits` (8 or 16) precision:
// the samples `first`, `first + step`, `first + 2 * step`, ... of a row, so that one
// channel of interleaved pixels is read without touching the others. Odd sizes are
// packed MSB first; libtiff has put the sizes it swaps in native order. Palette indices
// (`scale` false) are copied unscaled.
void unpackSamples(const std::uint8_t* row, std::size_t first, std::size_t step, std::size_t count, int bits,
                   int format, bool scale, int outBits, std::uint16_t* out) {
    const std::uint32_t outMax = outBits == 8 ? 255u : 65535u;
    // Byte-aligned sizes: the start of the i-th sample taken.
    const std::size_t size = static_cast<std::size_t>(bits) / 8;
    auto at = [&](std::size_t i) { return row + (first + i * step) * size; };
    if (format == SAMPLEFORMAT_IEEEFP) {
        auto put = [&](double v, std::size_t i) {
            if (!(v > 0)) v = 0;  // also NaN
            if (v > 1) v = 1;
            out[i] = static_cast<std::uint16_t>(v * outMax + 0.5);
        };
        if (bits == 16) {
            for (std::size_t i = 0; i < count; ++i) {
                std::uint16_t h;
                std::memcpy(&h, at(i), 2);
                const int e = (h >> 10) & 31, m = h & 1023;
                double v = e == 0 ? std::ldexp(m, -24) : e == 31 ? (m ? std::nan("") : INFINITY)
                                                                  : std::ldexp(m + 1024, e - 25);
                put((h & 0x8000) ? -v : v, i);
            }
        } else if (bits == 32) {
            for (std::size_t i = 0; i < count; ++i) {
                float f;
                std::memcpy(&f, at(i), 4);
                put(f, i);
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                double f;
                std::memcpy(&f, at(i), 8);
                put(f, i);
            }
        }
        return;
    }
    if (bits == 8) {
        for (std::size_t i = 0; i < count; ++i) out[i] = *at(i);
        return;
    }
    if (bits == 16) {
        if (step == 1) std::memcpy(out, at(0), count * 2);
        else for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i, at(i), 2);
        // Two's complement to offset binary: -32768 becomes 0, 32767 becomes 65535.
        if (format == SAMPLEFORMAT_INT)
            for (std::size_t i = 0; i < count; ++i) out[i] ^= 0x8000;
        return;
    }
    if (bits == 24 || bits == 32) {
        // Reduced to their top 16 bits.
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t v = 0;
            std::memcpy(&v, at(i), size);
            if constexpr (std::endian::native == std::endian::big) v >>= 8 * (4 - size);
            out[i] = static_cast<std::uint16_t>(v >> (bits - 16));
        }
        return;
    }
    const std::uint32_t max = (1u << bits) - 1;
    auto put = [&](std::uint32_t v, std::size_t i) {
        out[i] = static_cast<std::uint16_t>(scale ? (v * outMax + max / 2) / max : v);
    };
    if (count == 0) return;
    if (step == 1) {
        // A run of samples: one pass over its bytes.
        const std::uint64_t startBit = static_cast<std::uint64_t>(first) * bits;
        const std::uint8_t* src = row + startBit / 8;
        std::uint64_t acc = 0;
        int have = 0;
        if (const int skip = static_cast<int>(startBit % 8)) {
            acc = *src++;
            have = 8 - skip;
        }
        for (std::size_t i = 0; i < count; ++i) {
            while (have < bits) {
                acc = (acc << 8) | *src++;
                have += 8;
            }
            put(static_cast<std::uint32_t>(acc >> (have - bits)) & max, i);
            have -= bits;
        }
        return;
    }
    // Scattered samples: each gathered from the (at most three) bytes it spans.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t bit = static_cast<std::uint64_t>(first + i * step) * bits;
        const std::uint8_t* src = row + bit / 8;
        const int span = static_cast<int>(bit % 8) + bits;
        std::uint32_t acc = 0;
        for (int b = 0; b < span; b += 8) acc = (acc << 8) | *src++;
        put((acc >> ((8 - span % 8) % 8)) & max, i);
    }
}

// Reads the page strip by strip, or tile by tile, and hands each row's piece to
// `piece(y, x0, n, data)`: `data[i]` is where pixel x0 of row y starts in plane
// `planes[i]` (for interleaved samples, `planes` is {0}, the one plane). Planes not
// listed are never read, so the channels a page carries beside its colour and alpha
// cost nothing to decompress. With `directTarget`, strips are decoded straight into it
// and nothing is handed on.
template <class PieceFn>
Status readBands(TIFF* tif, const Page& p, std::span<const int> planes, std::uint8_t* directTarget, PieceFn&& piece) {
    const int allPlanes = p.planar == PLANARCONFIG_SEPARATE ? p.spp : 1;
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(TIFFScanlineSize64(tif));
    if (rowBytes == 0) return makeError(ErrorKind::Corrupt, "corrupt TIFF data");
    std::vector<const std::uint8_t*> ptrs(planes.size());

    if (!TIFFIsTiled(tif)) {
        const std::uint32_t rps = rowsPerStrip(tif, p);
        const std::uint32_t stripsPerPlane = (p.height + rps - 1) / rps;
        if (static_cast<std::uint64_t>(stripsPerPlane) * allPlanes > TIFFNumberOfStrips(tif))
            return makeError(ErrorKind::Corrupt, "corrupt TIFF data");
        std::vector<std::unique_ptr<std::uint8_t[]>> bufs(directTarget ? 0 : planes.size());
        for (auto& b : bufs)
            if (!(b = bufferToOverwrite(rowBytes * rps))) return makeError(ErrorKind::TooLarge, "out of memory for a TIFF strip");
        for (std::uint32_t s = 0; s < stripsPerPlane; ++s) {
            const std::uint32_t y0 = s * rps, n = std::min(rps, p.height - y0);
            const auto want = static_cast<tmsize_t>(rowBytes * n);
            for (std::size_t i = 0; i < planes.size(); ++i) {
                std::uint8_t* dst = directTarget ? directTarget + rowBytes * y0 : bufs[i].get();
                const auto strip = static_cast<std::uint32_t>(planes[i]) * stripsPerPlane + s;
                if (TIFFReadEncodedStrip(tif, strip, dst, want) != want)
                    return makeError(ErrorKind::Corrupt, "corrupt TIFF data");
            }
            if (directTarget) continue;
            for (std::uint32_t r = 0; r < n; ++r) {
                for (std::size_t i = 0; i < planes.size(); ++i) ptrs[i] = bufs[i].get() + r * rowBytes;
                piece(y0 + r, 0u, p.width, ptrs.data());
            }
        }
        return okStatus();
    }

    // Sizes were held to the budget before the frame was made (blocksWithinBudget).
    const auto [tw, th, tileRowBytes, tileBytes] = tileGeometry(tif, p);
    std::vector<std::unique_ptr<std::uint8_t[]>> tiles(planes.size());
    for (auto& t : tiles)
        if (!(t = bufferToOverwrite(tileBytes))) return makeError(ErrorKind::TooLarge, "out of memory for a TIFF tile");
    for (std::uint32_t y0 = 0; y0 < p.height; y0 += th) {
        const std::uint32_t n = std::min(th, p.height - y0);
        for (std::uint32_t x = 0; x < p.width; x += tw) {
            for (std::size_t i = 0; i < planes.size(); ++i) {
                const std::uint32_t t = TIFFComputeTile(tif, x, y0, 0, static_cast<std::uint16_t>(planes[i]));
                if (TIFFReadEncodedTile(tif, t, tiles[i].get(), static_cast<tmsize_t>(tileBytes)) !=
                    static_cast<tmsize_t>(tileBytes))
                    return makeError(ErrorKind::Corrupt, "corrupt TIFF data");
            }
            const std::uint32_t across = std::min(tw, p.width - x);
            for (std::uint32_t r = 0; r < n; ++r) {
                for (std::size_t i = 0; i < planes.size(); ++i) ptrs[i] = tiles[i].get() + r * tileRowBytes;
                piece(y0 + r, x, across, ptrs.data());
            }
        }
    }
    return okStatus();
}

std::vector<PaletteEntry> readColormap(TIFF* tif, int bits, std::vector<std::uint16_t>* wide) {
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return {};
    const std::size_t n = std::size_t{1} << bits;
    // Some old writers stored 8-bit values; libtiff's own reader makes the same guess.
    bool eightBit = true;
    for (std::size_t i = 0; i < n && eightBit; ++i) eightBit = r[i] < 256 && g[i] < 256 && b[i] < 256;
    auto to8 = [&](std::uint16_t v) { return static_cast<std::uint8_t>(eightBit ? v : (v * 255u + 32767u) / 65535u); };
    auto to16 = [&](std::uint16_t v) { return static_cast<std::uint16_t>(eightBit ? v * 257u : v); };
    if (wide) {
        wide->resize(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            (*wide)[3 * i] = to16(r[i]);
            (*wide)[3 * i + 1] = to16(g[i]);
            (*wide)[3 * i + 2] = to16(b[i]);
        }
        return {PaletteEntry{}};
    }
    std::vector<PaletteEntry> pal(n);
    for (std::size_t i = 0; i < n; ++i) pal[i] = PaletteEntry{to8(r[i]), to8(g[i]), to8(b[i]), 255};
    return pal;
}

// CIELab to sRGB. libtiff's RGBA reader gets this wrong: it takes the white point as
// the display's and never adapts it, so grey comes out tinted and the tones shift. Here
// L*a*b* is taken relative to the file's WhitePoint (D50 when the tag is missing, as
// Adobe's TIFF notes say and libtiff reports), adapted to sRGB's D65 white by Bradford's
// method, the ICC convention that colour-managed readers follow. A file that states D65
// (ImageMagick writes that) thus needs no adaptation at all.
class LabToSrgb {
public:
    explicit LabToSrgb(TIFF* tif) {
        float* white = nullptr;
        double wx = 0.3457, wy = 0.3585;  // D50
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_WHITEPOINT, &white) && white && white[0] > 0 && white[1] > 0 &&
            white[0] + white[1] < 1) {
            wx = white[0];
            wy = white[1];
        }
        m_white[0] = wx / wy;
        m_white[1] = 1;
        m_white[2] = (1 - wx - wy) / wy;
        static constexpr double kBradford[3][3] = {
            {0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
        static constexpr double kBradfordInverse[3][3] = {
            {0.9869929, -0.1470543, 0.1599627}, {0.4323053, 0.5183603, 0.0492912}, {-0.0085287, 0.0400428, 0.9684867}};
        static constexpr double kXyzToSrgb[3][3] = {
            {3.2404542, -1.5371385, -0.4985314}, {-0.9692660, 1.8760108, 0.0415560}, {0.0556434, -0.2040259, 1.0572252}};
        static constexpr double kD65[3] = {0.95047, 1.0, 1.08883};
        double coneSrc[3], coneDst[3];
        for (int i = 0; i < 3; ++i) {
            coneSrc[i] = coneDst[i] = 0;
            for (int k = 0; k < 3; ++k) {
                coneSrc[i] += kBradford[i][k] * m_white[k];
                coneDst[i] += kBradford[i][k] * kD65[k];
            }
        }
        // sRGB from XYZ, after inverse-Bradford, after scaling the cones, after Bradford.
        double adapt[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                adapt[i][j] = 0;
                for (int k = 0; k < 3; ++k) adapt[i][j] += kBradfordInverse[i][k] * (coneDst[k] / coneSrc[k]) * kBradford[k][j];
            }
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                m_matrix[i][j] = 0;
                for (int k = 0; k < 3; ++k) m_matrix[i][j] += kXyzToSrgb[i][k] * adapt[k][j];
            }
    }

    // L* in 0..100, a* and b* as signed values; sRGB at 0..outMax.
    void convert(double L, double a, double b, std::uint32_t outMax, std::uint32_t* rgb) const {
        const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
        auto finv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
        const double xyz[3] = {m_white[0] * finv(fx), m_white[1] * finv(fy), m_white[2] * finv(fz)};
        for (int c = 0; c < 3; ++c) {
            double v = m_matrix[c][0] * xyz[0] + m_matrix[c][1] * xyz[1] + m_matrix[c][2] * xyz[2];
            v = std::clamp(v, 0.0, 1.0);
            v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            rgb[c] = static_cast<std::uint32_t>(v * outMax + 0.5);
        }
    }

private:
    double m_white[3];
    double m_matrix[3][3];
};

template <class T>
void unpremultiply(T* px, std::size_t pixels, int channels, std::uint32_t max) {
    for (std::size_t i = 0; i < pixels; ++i, px += channels) {
        const std::uint32_t a = px[channels - 1];
        if (a == max) continue;
        for (int c = 0; c < channels - 1; ++c)
            px[c] = static_cast<T>(a == 0 ? 0 : std::min<std::uint32_t>(max, (px[c] * max + a / 2) / a));
    }
}

// The samples the frame is made of: the colour samples in order, then the alpha if
// any. Other extra samples are never unpacked (and, in planes of their own, never read).
struct KeptSamples {
    int count = 0;
    int sample[5] = {};  // at most CMYK + alpha
};

KeptSamples keptSamples(const Page& p) {
    KeptSamples k;
    const int colour = p.model == Model::Palette ? 1 : p.colorChannels;
    for (int s = 0; s < colour; ++s) k.sample[k.count++] = s;
    if (p.model != Model::Palette && p.alphaIndex >= 0) k.sample[k.count++] = p.alphaIndex;
    return k;
}

Result<Image> readUnpacked(TIFF* tif, const Page& p) {
    const bool wide = p.bits > 8 || p.format == SAMPLEFORMAT_IEEEFP;
    const bool alpha = p.alphaIndex >= 0;
    PixelLayout layout;
    switch (p.model) {
    case Model::Gray: layout = alpha ? (wide ? PixelLayout::GrayAlpha16 : PixelLayout::GrayAlpha8) : (wide ? PixelLayout::Gray16 : PixelLayout::Gray8); break;
    case Model::Palette: layout = wide ? PixelLayout::Rgb16 : PixelLayout::Indexed8; break;
    default: layout = alpha ? (wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8) : (wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8); break;
    }
    const int outCh = channelCount(layout);
    // Samples stored exactly as the frame wants them are decoded straight into it.
    const bool direct = p.format == SAMPLEFORMAT_UINT && (p.bits == 8 || p.bits == 16) && p.spp == outCh &&
                        (p.planar == PLANARCONFIG_CONTIG || p.spp == 1) && !TIFFIsTiled(tif) &&
                        p.model != Model::Cmyk && p.model != Model::Lab && !(p.model == Model::Palette && wide) &&
                        !p.minIsWhite &&
                        !p.associated;
    const bool planar = p.planar == PLANARCONFIG_SEPARATE && p.spp > 1;
    const KeptSamples kept = keptSamples(p);
    // Planar pages are read plane by plane, only the kept ones; interleaved ones in
    // their one plane, from which the kept samples are picked.
    int planeList[5] = {0};
    if (planar) std::copy(kept.sample, kept.sample + kept.count, planeList);
    const std::span<const int> planes(planeList, planar ? kept.count : 1);
    if (auto st = blocksWithinBudget(tif, p, planes.size(), direct); !st) return st.error();
    if (auto st = dataCouldFillBlocks(tif, p, planes); !st) return st.error();
    if (auto st = checkFrameSize(p.width, p.height, bytesPerPixel(layout)); !st) return st.error();

    std::vector<PaletteEntry> palette;
    std::vector<std::uint16_t> widePalette;
    if (p.model == Model::Palette) {
        palette = readColormap(tif, p.bits, wide ? &widePalette : nullptr);
        if (palette.empty()) return makeError(ErrorKind::Corrupt, "TIFF palette missing");
    }

    auto frame = Image::create(p.width, p.height, layout);
    if (!frame) return frame.error();
    Image& img = frame.value();
    if (p.model == Model::Palette && !wide) img.palette = palette;
    std::optional<LabToSrgb> lab;
    if (p.model == Model::Lab) lab.emplace(tif);

    const int outBits = wide ? 16 : 8;
    const std::uint32_t outMax = wide ? 65535u : 255u;
    // One line of values per kept sample, for the piece of a row being built.
    std::vector<std::uint16_t> lines(direct ? 0 : std::size_t{p.width} * kept.count);
    std::uint16_t* line[5] = {};
    for (int k = 0; k < kept.count && !direct; ++k) line[k] = lines.data() + std::size_t{p.width} * k;
    const std::uint16_t* alphaLine = alpha ? line[kept.count - 1] : nullptr;
    const bool scale = p.model != Model::Palette;

    auto piece = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t n, const std::uint8_t* const* data) {
        for (int k = 0; k < kept.count; ++k)
            unpackSamples(planar ? data[k] : data[0], planar ? 0 : kept.sample[k], planar ? 1 : p.spp, n, p.bits,
                          p.format, scale, outBits, line[k]);
        std::uint8_t* row8 = img.row(y);
        auto* row16 = reinterpret_cast<std::uint16_t*>(row8);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::size_t x = std::size_t{x0} + i;
            std::uint32_t v[4];
            if (p.model == Model::Palette) {
                if (!wide) { row8[x] = static_cast<std::uint8_t>(line[0][i]); continue; }
                const std::uint32_t index = line[0][i];
                for (int c = 0; c < 3; ++c) row16[3 * x + c] = widePalette[3 * index + c];
                continue;
            }
            if (p.model == Model::Lab) {
                // L* spans the unsigned range; a* and b* are signed, 1/256 steps at 16 bits.
                const double L = line[0][i] * 100.0 / outMax;
                const double a = wide ? static_cast<std::int16_t>(line[1][i]) / 256.0 : static_cast<std::int8_t>(line[1][i]);
                const double b = wide ? static_cast<std::int16_t>(line[2][i]) / 256.0 : static_cast<std::int8_t>(line[2][i]);
                lab->convert(L, a, b, outMax, v);
                if (alpha) v[3] = alphaLine[i];
            } else if (p.model == Model::Cmyk) {
                const std::uint32_t k = outMax - line[3][i];
                for (int c = 0; c < 3; ++c) v[c] = ((outMax - line[c][i]) * k + outMax / 2) / outMax;
                if (alpha) v[3] = alphaLine[i];
            } else {
                // Grey or RGB: the kept samples are the frame's channels, alpha last.
                for (int c = 0; c < outCh; ++c) v[c] = line[c][i];
                if (p.minIsWhite) v[0] = outMax - v[0];
            }
            if (wide) for (int c = 0; c < outCh; ++c) row16[outCh * x + c] = static_cast<std::uint16_t>(v[c]);
            else for (int c = 0; c < outCh; ++c) row8[outCh * x + c] = static_cast<std::uint8_t>(v[c]);
        }
    };
    if (auto st = readBands(tif, p, planes, direct ? img.pixels.data() : nullptr, piece); !st) return st.error();
    if (p.associated) {
        const std::size_t n = std::size_t{img.width} * img.height;
        if (wide) unpremultiply(reinterpret_cast<std::uint16_t*>(img.pixels.data()), n, outCh, 65535u);
        else unpremultiply(img.pixels.data(), n, outCh, 255u);
    }
    if (img.layout == PixelLayout::Indexed8) return finishFrame(std::move(img));
    return frame;
}

// libtiff's RGBA reader: it knows YCbCr, JPEG colour conversion, LogLuv and CIELab.
Result<Image> readThroughRgba(TIFF* tif, const Page& p) {
    char emsg[1024] = {};
    if (!TIFFRGBAImageOK(tif, emsg)) return makeError(ErrorKind::Unsupported, "unsupported TIFF variant");
    auto frame = Image::create(p.width, p.height, PixelLayout::Rgba8);
    if (!frame) return frame.error();
    Image& img = frame.value();

    TIFFRGBAImage rgba{};
    if (!TIFFRGBAImageBegin(&rgba, tif, 1, emsg)) return makeError(ErrorKind::Unsupported, "unsupported TIFF variant");
    // Ask for the rows as stored: the orientation tag is reported, not applied here.
    rgba.req_orientation = rgba.orientation;
    const int ok = TIFFRGBAImageGet(&rgba, reinterpret_cast<std::uint32_t*>(img.pixels.data()), p.width, p.height);
    const bool alpha = rgba.alpha != 0;
    TIFFRGBAImageEnd(&rgba);
    if (!ok) return makeError(ErrorKind::Corrupt, "corrupt TIFF data");

    const std::size_t n = std::size_t{p.width} * p.height;
    std::uint8_t* px = img.pixels.data();
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t v;
            std::memcpy(&v, px + 4 * i, 4);
            px[4 * i] = static_cast<std::uint8_t>(TIFFGetR(v));
            px[4 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(v));
            px[4 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(v));
            px[4 * i + 3] = static_cast<std::uint8_t>(TIFFGetA(v));
        }
    }
    if (alpha) {
        unpremultiply(px, n, 4, 255u);  // the reader hands out premultiplied colour
        return frame;
    }
    const bool grey = p.photometric == PHOTOMETRIC_MINISBLACK || p.photometric == PHOTOMETRIC_MINISWHITE ||
                      p.photometric == PHOTOMETRIC_LOGL;
    const int ch = grey ? 1 : 3;
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < ch; ++c) px[ch * i + c] = px[4 * i + c];
    img.pixels.resize(n * ch);
    img.pixels.shrink_to_fit();
    img.layout = grey ? PixelLayout::Gray8 : PixelLayout::Rgb8;
    return frame;
}

bool needsRgbaReader(const Page& p) {
    switch (p.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_SEPARATED:
    case PHOTOMETRIC_CIELAB: break;
    default: return true;  // YCbCr, LogLuv, ...
    }
    return p.compression == COMPRESSION_OJPEG;
}

Result<Image> decodePage(TIFF* tif, std::uint64_t fileSize) {
    Page p;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height))
        return makeError(ErrorKind::Corrupt, "corrupt TIFF header");
    if (auto st = checkFrameSize(p.width, p.height, 1); !st) return st.error();
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &p.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &p.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &p.compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric))
        p.photometric = p.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (p.spp == 0 || p.bits == 0) return makeError(ErrorKind::Corrupt, "corrupt TIFF header");
    // Colour, alpha and a few extra channels: more is a header made to make every row
    // cost thousands of times its width before a byte of data is read.
    if (p.spp > kMaxSamplesPerPixel) return makeError(ErrorKind::Unsupported, "too many TIFF samples per pixel");
    if (!TIFFIsCODECConfigured(p.compression)) return makeError(ErrorKind::Unsupported, "unsupported TIFF compression");
    if (!stripsInsideFile(tif, fileSize)) return truncated();

    if (needsRgbaReader(p)) {
        if (auto st = dataCouldFillBlocks(tif, p); !st) return st.error();
        return readThroughRgba(tif, p);
    }

    switch (p.photometric) {
    case PHOTOMETRIC_RGB: p.model = Model::Rgb; p.colorChannels = 3; break;
    case PHOTOMETRIC_PALETTE: p.model = Model::Palette; break;
    case PHOTOMETRIC_CIELAB:
        // One L* sample (grey) would need no conversion but is rare enough to refuse.
        if (p.bits != 8 && p.bits != 16) return makeError(ErrorKind::Unsupported, "unsupported TIFF CIELab depth");
        p.model = Model::Lab;
        p.colorChannels = 3;
        break;
    case PHOTOMETRIC_SEPARATED: {
        std::uint16_t inkset = INKSET_CMYK;
        TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
        if (inkset != INKSET_CMYK) return makeError(ErrorKind::Unsupported, "unsupported TIFF ink set");
        p.model = Model::Cmyk;
        p.colorChannels = 4;
        break;
    }
    default: p.minIsWhite = p.photometric == PHOTOMETRIC_MINISWHITE; break;
    }
    if (p.spp < p.colorChannels) return makeError(ErrorKind::Corrupt, "corrupt TIFF header");

    if (p.format == SAMPLEFORMAT_VOID) p.format = SAMPLEFORMAT_UINT;
    const bool uintOk = p.format == SAMPLEFORMAT_UINT && (p.bits <= 16 || p.bits == 24 || p.bits == 32);
    const bool signedOk = p.format == SAMPLEFORMAT_INT && p.bits == 16 && p.model == Model::Gray && p.spp == 1;
    if (p.model == Model::Lab && p.format != SAMPLEFORMAT_UINT)
        return makeError(ErrorKind::Unsupported, "unsupported TIFF sample format");
    const bool floatOk = p.format == SAMPLEFORMAT_IEEEFP && (p.bits == 16 || p.bits == 32 || p.bits == 64);
    if (!uintOk && !signedOk && !floatOk) return makeError(ErrorKind::Unsupported, "unsupported TIFF sample format");
    if (p.model == Model::Palette && (p.format != SAMPLEFORMAT_UINT || p.bits > 16))
        return makeError(ErrorKind::Unsupported, "unsupported TIFF palette");

    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    const bool hasExtra = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extra;
    if (p.model != Model::Palette) {
        const int extras = p.spp - p.colorChannels;
        for (int i = 0; hasExtra && i < std::min<int>(extras, extraCount); ++i) {
            if (extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA) {
                p.alphaIndex = p.colorChannels + i;
                p.associated = extra[i] == EXTRASAMPLE_ASSOCALPHA;
                break;
            }
        }
        // An RGB page with a fourth sample and no description of it: libtiff's reader
        // and most writers take it for premultiplied alpha.
        if (!hasExtra && p.model == Model::Rgb && p.spp == 4) {
            p.alphaIndex = 3;
            p.associated = true;
        }
    }
    return readUnpacked(tif, p);
}

// Writers usually put the directory after the pixels, so a cut-off file mostly shows
// up as a directory offset beyond the end.
bool firstDirectoryPastEnd(ByteView d) {
    const bool le = d[0] == 'I';
    auto read = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t{d[at + (le ? i : n - 1 - i)]} << (8 * i);
        return v;
    };
    const bool big = read(2, 2) == 43;
    return (big ? read(8, 8) : read(4, 4)) >= d.size();
}

}  // namespace

Result<Image> decode(ByteView data) {
    silenceProcessWideHandlers();
    if (!sniff(data)) return makeError(ErrorKind::NotAnImage, "not a TIFF file");
    if (data.size() < 16) return truncated();
    MemoryIn in{data.data(), data.size()};
    TiffPtr tif = openWithOptions("r", &in, true);
    if (!tif) return firstDirectoryPastEnd(data) ? truncated() : makeError(ErrorKind::Corrupt, "corrupt TIFF header");

    auto img = decodePage(tif.get(), data.size());
    if (!img) return img;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    if (TIFFGetField(tif.get(), TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
        img->orientation = orientation;
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0) {
        const auto* b = static_cast<const std::uint8_t*>(icc);
        img->icc.assign(b, b + iccSize);
    }
    std::uint32_t xmpSize = 0;
    void* xmp = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_XMLPACKET, &xmpSize, &xmp) && xmp && xmpSize > 0) {
        const auto* b = static_cast<const std::uint8_t*>(xmp);
        img->xmp.assign(b, b + xmpSize);
    }
    img->exif = exifFromFile(data);
    return img;
}

}  // namespace pix::tiff
