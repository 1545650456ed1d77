// TIFF through libtiff, entirely in memory: the first page is read, and frames are
// written losslessly, with the source's EXIF rebuilt as TIFF tags and sub-directories.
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

namespace pix::tiff {

const LayoutSet kAccepts = layoutBit(PixelLayout::Gray8) | layoutBit(PixelLayout::GrayAlpha8) |
                           layoutBit(PixelLayout::Rgb8) | layoutBit(PixelLayout::Rgba8) |
                           layoutBit(PixelLayout::Gray16) | layoutBit(PixelLayout::GrayAlpha16) |
                           layoutBit(PixelLayout::Rgb16) | layoutBit(PixelLayout::Rgba16) |
                           layoutBit(PixelLayout::Indexed8);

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

// ---------------------------------------------------------------------------------
// libtiff plumbing: memory streams and silent per-handle reports

// Some old-style reports inside libtiff (and any made before a handle exists) go to
// the process-wide handlers, whose default prints to stderr. Replacing them once with
// nothing keeps the library quiet; every handle also gets handlers of its own.
void silenceProcessWideHandlers() {
    static const bool silenced = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)silenced;
}

// Returning 1 tells libtiff the report was handled, so it does not go on to the
// process-wide handler. Failures reach us through return values.
int ignoreReport(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

struct MemoryIn {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t pos = 0;
};

toff_t seekTo(std::uint64_t pos, std::uint64_t size, toff_t off, int whence) {
    const auto delta = static_cast<std::int64_t>(off);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(pos);
    else if (whence == SEEK_END) base = static_cast<std::int64_t>(size);
    if (whence == SEEK_SET) return off;
    if (delta < 0 && -delta > base) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(base + delta);
}

tmsize_t inRead(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<MemoryIn*>(h);
    if (n <= 0 || s->pos >= s->size) return 0;
    const std::uint64_t take = std::min<std::uint64_t>(s->size - s->pos, static_cast<std::uint64_t>(n));
    std::memcpy(buf, s->data + s->pos, take);
    s->pos += take;
    return static_cast<tmsize_t>(take);
}
tmsize_t inWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t inSeek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<MemoryIn*>(h);
    const toff_t p = seekTo(s->pos, s->size, off, whence);
    if (p != static_cast<toff_t>(-1)) s->pos = p;
    return p;
}
int inClose(thandle_t) { return 0; }
toff_t inSize(thandle_t h) { return static_cast<MemoryIn*>(h)->size; }
// Letting libtiff "map" the buffer spares a copy of every compressed strip; libtiff
// only reads a mapped file.
int inMap(thandle_t h, void** base, toff_t* size) {
    auto* s = static_cast<MemoryIn*>(h);
    *base = const_cast<std::uint8_t*>(s->data);
    *size = s->size;
    return 1;
}
void inUnmap(thandle_t, void*, toff_t) {}

struct MemoryOut {
    Bytes buf;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
};

tmsize_t outRead(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<MemoryOut*>(h);
    if (n <= 0 || s->pos >= s->size) return 0;
    const std::uint64_t take = std::min<std::uint64_t>(s->size - s->pos, static_cast<std::uint64_t>(n));
    std::memcpy(buf, s->buf.data() + s->pos, take);
    s->pos += take;
    return static_cast<tmsize_t>(take);
}
tmsize_t outWrite(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<MemoryOut*>(h);
    if (n <= 0) return 0;
    const std::uint64_t end = s->pos + static_cast<std::uint64_t>(n);
    if (end > s->buf.size() && !resizeChecked(s->buf, std::max<std::uint64_t>(end, s->buf.size() + s->buf.size() / 2)))
        return -1;
    std::memcpy(s->buf.data() + s->pos, buf, static_cast<std::size_t>(n));
    s->pos = end;
    s->size = std::max(s->size, end);
    return n;
}
toff_t outSeek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<MemoryOut*>(h);
    const toff_t p = seekTo(s->pos, s->size, off, whence);
    if (p != static_cast<toff_t>(-1)) s->pos = p;
    return p;
}
int outClose(thandle_t) { return 0; }
toff_t outSize(thandle_t h) { return static_cast<MemoryOut*>(h)->size; }
int noMap(thandle_t, void**, toff_t*) { return 0; }

TiffPtr openWithOptions(const char* mode, thandle_t handle, bool reading) {
    std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
    if (!opts) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), ignoreReport, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), ignoreReport, nullptr);
    // libtiff's own buffers (strips, tiles, tag arrays) stay within the frame budget.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(kMaxFrameBytes));
    if (reading)
        return TiffPtr(TIFFClientOpenExt("image", mode, handle, inRead, inWrite, inSeek, inClose, inSize, inMap,
                                         inUnmap, opts.get()));
    return TiffPtr(TIFFClientOpenExt("image", mode, handle, outRead, outWrite, outSeek, outClose, outSize, noMap,
                                     inUnmap, opts.get()));
}

// ---------------------------------------------------------------------------------
// Reading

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
        std::uint32_t rps = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        if (rps == 0 || rps > p.height) rps = p.height;
        const std::uint32_t stripsPerPlane = (p.height + rps - 1) / rps;
        if (static_cast<std::uint64_t>(stripsPerPlane) * allPlanes > TIFFNumberOfStrips(tif))
            return makeError(ErrorKind::Corrupt, "corrupt TIFF data");
        // Every plane counts, even those never read: a header asking this much is
        // refused before anything is allocated or decompressed.
        if (rowBytes * rps * (directTarget ? 1 : allPlanes) > kMaxFrameBytes)
            return makeError(ErrorKind::TooLarge, "TIFF strip too large");
        std::vector<std::vector<std::uint8_t>> bufs(directTarget ? 0 : planes.size());
        for (auto& b : bufs) b.resize(static_cast<std::size_t>(rowBytes * rps));
        for (std::uint32_t s = 0; s < stripsPerPlane; ++s) {
            const std::uint32_t y0 = s * rps, n = std::min(rps, p.height - y0);
            const auto want = static_cast<tmsize_t>(rowBytes * n);
            for (std::size_t i = 0; i < planes.size(); ++i) {
                std::uint8_t* dst = directTarget ? directTarget + rowBytes * y0 : bufs[i].data();
                const auto strip = static_cast<std::uint32_t>(planes[i]) * stripsPerPlane + s;
                if (TIFFReadEncodedStrip(tif, strip, dst, want) != want)
                    return makeError(ErrorKind::Corrupt, "corrupt TIFF data");
            }
            if (directTarget) continue;
            for (std::uint32_t r = 0; r < n; ++r) {
                for (std::size_t i = 0; i < planes.size(); ++i) ptrs[i] = bufs[i].data() + r * rowBytes;
                piece(y0 + r, 0u, p.width, ptrs.data());
            }
        }
        return okStatus();
    }

    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const std::uint64_t tileRowBytes = static_cast<std::uint64_t>(TIFFTileRowSize64(tif));
    const std::uint64_t tileBytes = static_cast<std::uint64_t>(TIFFTileSize64(tif));
    const std::uint64_t pixelBits = static_cast<std::uint64_t>(p.bits) * (allPlanes == 1 ? p.spp : 1);
    if (tw == 0 || th == 0 || tileRowBytes == 0 || (tw * pixelBits) % 8 != 0)
        return makeError(ErrorKind::Unsupported, "unsupported TIFF tile layout");
    th = std::min(th, p.height);
    // A band of tiles across the page, in every plane, is held to the budget as a whole
    // (as for strips), and so are the tiles held at once, one for each plane read.
    if (tileBytes > kMaxFrameBytes || rowBytes * th * allPlanes + tileBytes > kMaxFrameBytes ||
        tileBytes * planes.size() > kMaxFrameBytes)
        return makeError(ErrorKind::TooLarge, "TIFF tile too large");
    std::vector<std::vector<std::uint8_t>> tiles(planes.size(), std::vector<std::uint8_t>(static_cast<std::size_t>(tileBytes)));
    for (std::uint32_t y0 = 0; y0 < p.height; y0 += th) {
        const std::uint32_t n = std::min(th, p.height - y0);
        for (std::uint32_t x = 0; x < p.width; x += tw) {
            for (std::size_t i = 0; i < planes.size(); ++i) {
                const std::uint32_t t = TIFFComputeTile(tif, x, y0, 0, static_cast<std::uint16_t>(planes[i]));
                if (TIFFReadEncodedTile(tif, t, tiles[i].data(), static_cast<tmsize_t>(tileBytes)) < 0)
                    return makeError(ErrorKind::Corrupt, "corrupt TIFF data");
            }
            const std::uint32_t across = std::min(tw, p.width - x);
            for (std::uint32_t r = 0; r < n; ++r) {
                for (std::size_t i = 0; i < planes.size(); ++i) ptrs[i] = tiles[i].data() + r * tileRowBytes;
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

    const int outCh = channelCount(layout);
    // Samples stored exactly as the frame wants them are decoded straight into it.
    const bool direct = p.format == SAMPLEFORMAT_UINT && (p.bits == 8 || p.bits == 16) && p.spp == outCh &&
                        (p.planar == PLANARCONFIG_CONTIG || p.spp == 1) && !TIFFIsTiled(tif) &&
                        p.model != Model::Cmyk && p.model != Model::Lab && !(p.model == Model::Palette && wide) &&
                        !p.minIsWhite &&
                        !p.associated;

    const int outBits = wide ? 16 : 8;
    const std::uint32_t outMax = wide ? 65535u : 255u;
    const bool planar = p.planar == PLANARCONFIG_SEPARATE && p.spp > 1;
    const KeptSamples kept = keptSamples(p);
    // Planar pages are read plane by plane, only the kept ones; interleaved ones in
    // their one plane, from which the kept samples are picked.
    int planeList[5] = {0};
    if (planar) std::copy(kept.sample, kept.sample + kept.count, planeList);
    const std::span<const int> planes(planeList, planar ? kept.count : 1);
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

    if (needsRgbaReader(p)) return readThroughRgba(tif, p);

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

// ---------------------------------------------------------------------------------
// Writing

namespace {

// Lossless: Deflate level 2 is smaller than the other tools' LZW at under half its time.
// Measurements: docs/benchmarks.md, "TIFF compression".
constexpr std::uint16_t kCompression = COMPRESSION_ADOBE_DEFLATE;
constexpr int kDeflateLevel = 2;
// Strips of about this many raw bytes: big enough that deflate keeps its ratio, small
// enough that a reader can work strip by strip.
constexpr std::uint64_t kStripBytes = 256 * 1024;

int paletteBits(std::size_t entries) {
    if (entries <= 2) return 1;
    if (entries <= 4) return 2;
    if (entries <= 16) return 4;
    return 8;
}

// ---------------------------------------------------------------------------------
// EXIF, rebuilt from the source's block as TIFF's own tags: the descriptive ones in the
// picture's directory, the rest in Exif and GPS sub-directories. Each value goes
// through libtiff's own description of its tag, so a tag libtiff does not know, or
// one found with a type or count libtiff would write differently, is left out.

// The descriptive IFD0 tags (kDescriptiveTags) go into the picture's directory; our writer
// sets the others, which say how its pixels are stored, itself.
// Exif tags left out: the maker's note keeps offsets into the file it came from, and the
// interoperability link is an offset too, so neither means anything once the block is
// rebuilt; ComponentsConfiguration and CompressedBitsPerPixel describe the camera's
// JPEG data, which a TIFF result does not hold.
constexpr std::uint16_t kLeftOutExifTags[] = {0x927C, 0xA005, 0x9101, 0x9102};

// The values packed as libtiff stores them for this tag (`size` bytes each), or empty
// when the tag's type is one we do not pack.
Bytes packValues(const ExifEntry& e, TIFFDataType type, int size) {
    if (size <= 0 || size > 8) return {};
    const std::size_t n = type == TIFF_UNDEFINED ? e.bytes.size() : e.numbers.size();
    Bytes out(n * static_cast<std::size_t>(size));
    auto put = [&](std::size_t i, auto v) {
        if (sizeof(v) != static_cast<std::size_t>(size)) return false;
        std::memcpy(out.data() + i * sizeof(v), &v, sizeof(v));
        return true;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double v = type == TIFF_UNDEFINED ? 0.0 : e.numbers[i];
        bool ok = false;
        switch (type) {
            case TIFF_UNDEFINED: ok = put(i, e.bytes[i]); break;
            case TIFF_BYTE: ok = put(i, static_cast<std::uint8_t>(v)); break;
            case TIFF_SBYTE: ok = put(i, static_cast<std::int8_t>(v)); break;
            case TIFF_SHORT: ok = put(i, static_cast<std::uint16_t>(v)); break;
            case TIFF_SSHORT: ok = put(i, static_cast<std::int16_t>(v)); break;
            case TIFF_LONG: ok = put(i, static_cast<std::uint32_t>(v)); break;
            case TIFF_SLONG: ok = put(i, static_cast<std::int32_t>(v)); break;
            case TIFF_RATIONAL:
            case TIFF_SRATIONAL:
                // 0/0, EXIF's "unknown", arrives as NaN, which libtiff writes as 0/0 again.
                ok = size == 8 ? put(i, v) : put(i, static_cast<float>(v));
                break;
            case TIFF_FLOAT: ok = put(i, static_cast<float>(v)); break;
            case TIFF_DOUBLE: ok = put(i, v); break;
            default: break;
        }
        if (!ok) return {};
    }
    return out;
}

// One entry set on the current directory; false when it was left out.
bool setExifEntry(TIFF* t, const ExifEntry& e) {
    const TIFFField* f = TIFFFindField(t, e.tag, TIFF_ANY);
    if (!f) return false;
    const TIFFDataType type = TIFFFieldDataType(f);
    // A SHORT where the tag is defined as LONG (image sizes, ISO speeds) holds the same value.
    if (e.type != type && !(e.type == TIFF_SHORT && type == TIFF_LONG)) return false;
    const int writeCount = TIFFFieldWriteCount(f);
    const bool passCount = TIFFFieldPassCount(f);
    if (type == TIFF_ASCII) {
        const auto end = std::find(e.bytes.begin(), e.bytes.end(), std::uint8_t{0});
        const std::string text(e.bytes.begin(), end);
        if (text.empty() || (passCount && writeCount != TIFF_VARIABLE2)) return false;
        if (passCount) return TIFFSetField(t, e.tag, static_cast<std::uint32_t>(text.size() + 1), text.c_str());
        return TIFFSetField(t, e.tag, text.c_str());
    }
    const int size = TIFFFieldSetGetSize(f);
    const Bytes values = packValues(e, type, size);
    if (values.empty()) return false;
    const std::size_t n = values.size() / static_cast<std::size_t>(size);
    if (passCount) {
        if (n > 0xFFFF && writeCount != TIFF_VARIABLE2) return false;
        if (writeCount == TIFF_VARIABLE2) return TIFFSetField(t, e.tag, static_cast<std::uint32_t>(n), values.data());
        return TIFFSetField(t, e.tag, static_cast<int>(n), values.data());
    }
    // Without a count libtiff takes exactly the tag's fixed count (one, for a variable one).
    const std::size_t fixed = writeCount > 0 ? static_cast<std::size_t>(writeCount) : 1;
    if (writeCount == TIFF_SPP || n != fixed) return false;
    if (writeCount == TIFF_VARIABLE || writeCount == TIFF_VARIABLE2 || fixed > 1)
        return TIFFSetField(t, e.tag, values.data());
    // An opaque value (FileSource, SceneType) is one byte, kept in `bytes`, not `numbers`.
    const double v = type == TIFF_UNDEFINED ? e.bytes[0] : e.numbers[0];
    switch (type) {
        case TIFF_UNDEFINED:
        case TIFF_BYTE:
        case TIFF_SBYTE:
        case TIFF_SHORT:
        case TIFF_SSHORT:
        case TIFF_SLONG: return TIFFSetField(t, e.tag, static_cast<int>(v));
        case TIFF_LONG: return TIFFSetField(t, e.tag, static_cast<std::uint32_t>(v));
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_FLOAT:
        case TIFF_DOUBLE: return TIFFSetField(t, e.tag, v);
        default: return false;
    }
}

// Writes one sub-directory (created by `create`) and gives its offset; 0 when none of
// its entries could be set, so nothing was written.
std::uint64_t writeSubDirectory(TIFF* t, int (*create)(TIFF*), const std::vector<ExifEntry>& entries,
                                const Image& img) {
    if (entries.empty()) return 0;
    // libtiff 4.5 sets up a custom directory over the current one without freeing its
    // values (later versions free them first; doing it here is safe with both).
    TIFFFreeDirectory(t);
    if (create(t) != 0) return 0;
    int set = 0;
    for (const ExifEntry& e : entries) {
        if (create == TIFFCreateEXIFDirectory &&
            std::find(std::begin(kLeftOutExifTags), std::end(kLeftOutExifTags), e.tag) != std::end(kLeftOutExifTags))
            continue;
        // The stored size: the picture may have been turned upright since the camera wrote it.
        if (e.tag == EXIFTAG_PIXELXDIMENSION && create == TIFFCreateEXIFDirectory) {
            set += TIFFSetField(t, e.tag, img.width);
            continue;
        }
        if (e.tag == EXIFTAG_PIXELYDIMENSION && create == TIFFCreateEXIFDirectory) {
            set += TIFFSetField(t, e.tag, img.height);
            continue;
        }
        set += setExifEntry(t, e) ? 1 : 0;
    }
    std::uint64_t offset = 0;
    if (set == 0 || !TIFFWriteCustomDirectory(t, &offset)) return 0;
    return offset;
}

struct ExifLinks {
    std::uint64_t exif = 0;
    std::uint64_t gps = 0;
};

// The sub-directories go into the file before the picture's own directory, which then
// links to them: libtiff can then write everything in one pass, with no directory
// read back and rewritten. Leaves a fresh picture directory current.
ExifLinks writeExifSubDirectories(TIFF* t, const ExifDirectories& dirs, const Image& img) {
    ExifLinks links;
    links.exif = writeSubDirectory(t, TIFFCreateEXIFDirectory, dirs.exif, img);
    links.gps = writeSubDirectory(t, TIFFCreateGPSDirectory, dirs.gps, img);
    TIFFFreeDirectory(t);
    TIFFCreateDirectory(t);
    return links;
}

void setDescriptiveTags(TIFF* t, const ExifDirectories& dirs, const ExifLinks& links) {
    for (const ExifEntry& e : dirs.ifd0)
        if (std::find(std::begin(kDescriptiveTags), std::end(kDescriptiveTags), e.tag) != std::end(kDescriptiveTags))
            setExifEntry(t, e);
    if (links.exif) TIFFSetField(t, TIFFTAG_EXIFIFD, links.exif);
    if (links.gps) TIFFSetField(t, TIFFTAG_GPSIFD, links.gps);
}

}  // namespace

Result<Bytes> encode(const Image& source, const EncodeOptions&) {
    silenceProcessWideHandlers();
    if (!(kAccepts & layoutBit(source.layout))) return makeError(ErrorKind::Unsupported, "layout not accepted by the TIFF writer");
    const Image* image = &source;
    Image converted;
    // A palette with transparency has no TIFF form; it is written as RGBA.
    if (source.layout == PixelLayout::Indexed8 && source.hasAlpha()) {
        auto c = convertLayout(source, PixelLayout::Rgba8);
        if (!c) return c.error();
        converted = std::move(c).value();
        image = &converted;
    }
    const Image& img = *image;
    if (img.width == 0 || img.height == 0 || img.pixels.size() < img.stride() * img.height)
        return makeError(ErrorKind::Internal, "bad frame");
    if (img.layout == PixelLayout::Indexed8 && (img.palette.empty() || img.palette.size() > 256))
        return makeError(ErrorKind::Internal, "bad palette");

    const bool indexed = img.layout == PixelLayout::Indexed8;
    const int channels = channelCount(img.layout);
    const int bits = indexed ? paletteBits(img.palette.size()) : 8 * bytesPerSample(img.layout);
    const std::uint64_t rowBytes = (static_cast<std::uint64_t>(img.width) * channels * bits + 7) / 8;

    MemoryOut out;
    try {
        out.buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(rowBytes * img.height / 2 + 4096, kMaxFrameBytes)));
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory for the TIFF file");
    }
    {
        TiffPtr tif = openWithOptions("w", &out, false);
        if (!tif) return makeError(ErrorKind::Internal, "cannot start a TIFF file");
        TIFF* t = tif.get();
        const std::optional<ExifDirectories> exif = exifDirectories(img.exif);
        if (exif) setDescriptiveTags(t, *exif, writeExifSubDirectories(t, *exif, img));
        const std::uint32_t rps = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(kStripBytes / std::max<std::uint64_t>(rowBytes, 1), 1, img.height));
        bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height) &&
                  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels) &&
                  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
                  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps) && TIFFSetField(t, TIFFTAG_COMPRESSION, kCompression);
        if (kCompression == COMPRESSION_ADOBE_DEFLATE) ok = ok && TIFFSetField(t, TIFFTAG_ZIPQUALITY, kDeflateLevel);
        // Horizontal differencing helps photographs a lot; palette indices are not
        // quantities, so it would only hurt there.
        if (!indexed) ok = ok && TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (indexed) {
            ok = ok && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
            std::vector<std::uint16_t> map(3u << bits, 0);
            const std::size_t n = std::size_t{1} << bits;
            for (std::size_t i = 0; i < img.palette.size(); ++i) {
                map[i] = static_cast<std::uint16_t>(img.palette[i].r * 257);
                map[n + i] = static_cast<std::uint16_t>(img.palette[i].g * 257);
                map[2 * n + i] = static_cast<std::uint16_t>(img.palette[i].b * 257);
            }
            ok = ok && TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
        } else {
            ok = ok && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, layoutIsGray(img.layout) ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        }
        if (layoutHasAlpha(img.layout)) {
            const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            ok = ok && TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        if (!img.icc.empty())
            ok = ok && TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(img.icc.size()), img.icc.data());
        const Bytes xmp = xmpForResult(img.xmp);
        if (!xmp.empty())
            ok = ok && TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(xmp.size()), xmp.data());
        if (!ok) return makeError(ErrorKind::Internal, "cannot set up the TIFF file");

        // libtiff's predictor works in place, so each strip is staged in a buffer of ours.
        std::vector<std::uint8_t> strip;
        if (auto st = resizeChecked(strip, rowBytes * rps, "out of memory for the TIFF file"); !st) return st.error();
        for (std::uint32_t y0 = 0, s = 0; y0 < img.height; y0 += rps, ++s) {
            const std::uint32_t n = std::min(rps, img.height - y0);
            if (indexed && bits < 8) {
                std::fill(strip.begin(), strip.end(), 0);
                const int perByte = 8 / bits;
                for (std::uint32_t r = 0; r < n; ++r) {
                    const std::uint8_t* src = img.row(y0 + r);
                    std::uint8_t* dst = strip.data() + r * rowBytes;
                    for (std::uint32_t x = 0; x < img.width; ++x)
                        dst[x / perByte] |= static_cast<std::uint8_t>(src[x] << (8 - bits * (1 + x % perByte)));
                }
            } else {
                std::memcpy(strip.data(), img.row(y0), static_cast<std::size_t>(rowBytes * n));
            }
            if (TIFFWriteEncodedStrip(t, s, strip.data(), static_cast<tmsize_t>(rowBytes * n)) < 0)
                return makeError(ErrorKind::Internal, "TIFF compression failed");
        }
        if (!TIFFWriteDirectory(t)) return makeError(ErrorKind::Internal, "cannot finish the TIFF file");
    }
    out.buf.resize(static_cast<std::size_t>(out.size));
    return std::move(out.buf);
}

}  // namespace pix::tiff
