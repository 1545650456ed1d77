// PNG writing: a writer of our own over libdeflate, because zlib at its default level was
// the slowest step of converting a photo to PNG.
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "../ByteOrder.h"
#include "../Codec.h"
#include "../Exif.h"
#include "../PixelConvert.h"
#include "PngSignature.h"

namespace pix::png {

const LayoutSet kAccepts = kEveryLayout;

namespace {

struct DeflateFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, DeflateFree>;

// Level 5 with Up-filtered rows was the cheapest setting that kept photos at ImageMagick's
// size; drawn pictures earn level 7. Measurements: docs/benchmarks.md, "PNG writer".
constexpr int kLevel = 5;
constexpr int kThoroughLevel = 7;
constexpr double kThoroughGain = 0.94;  // the thorough level must save 6 % of the sample

// PNG's five row filters, plus libpng's per-row choice among them.
enum class Filter : std::uint8_t { None, Sub, Up, Average, Paeth, PerRow };
// Average alone never won on the pictures measured; the per-row choice covers it.
constexpr Filter kCandidates[] = {Filter::None, Filter::Sub, Filter::Up, Filter::Paeth, Filter::PerRow};

void appendU32(Bytes& out, std::uint32_t v) {
    std::uint8_t b[4];
    putBe32(b, v);
    out.insert(out.end(), b, b + 4);
}

// The chunk's data is already at out[start + 8 ...]; fills in its length and type and
// appends the CRC over type and data.
void closeChunk(Bytes& out, std::size_t start, const char* type) {
    const std::size_t length = out.size() - start - 8;
    putBe32(out.data() + start, static_cast<std::uint32_t>(length));
    std::memcpy(out.data() + start + 4, type, 4);
    appendU32(out, libdeflate_crc32(0, out.data() + start + 4, length + 4));
}

void putChunk(Bytes& out, const char* type, const std::uint8_t* data, std::size_t size) {
    const std::size_t start = out.size();
    out.resize(start + 8);
    out.insert(out.end(), data, data + size);
    closeChunk(out, start, type);
}

// Filtering runs over every byte of the image; GCC vectorises these loops only with its
// full cost model, which -O2 leaves off (a fixed filter then costs 5x more).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

inline std::uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return static_cast<std::uint8_t>((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

// Filtered bytes of `cur` (n bytes, bpp bytes per pixel) against `prev`, the row above.
// The loops are kept separate and simple so that the compiler vectorises them.
void applyFilter(Filter f, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                 std::uint8_t* out) {
    const std::size_t lead = std::min(bpp, n);
    switch (f) {
    case Filter::Sub:
        for (std::size_t i = 0; i < lead; ++i) out[i] = cur[i];
        for (std::size_t i = lead; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
        break;
    case Filter::Up:
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        break;
    case Filter::Average:
        for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
        for (std::size_t i = lead; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
        break;
    case Filter::Paeth:
        for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        for (std::size_t i = lead; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
        break;
    default:
        std::memcpy(out, cur, n);
        break;
    }
}

// Sum of the filtered bytes taken as signed magnitudes: libpng's estimate of how well a
// filtered row will compress.
unsigned long signedSum(const std::uint8_t* v, std::size_t n) {
    unsigned long sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int s = static_cast<std::int8_t>(v[i]);
        sum += static_cast<unsigned>(s < 0 ? -s : s);
    }
    return sum;
}

// Writes the filter type byte and the filtered row to dst[0..n]; `work` holds n bytes.
void filterRow(Filter f, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
               std::uint8_t* dst, std::uint8_t* work) {
    if (f == Filter::PerRow) {
        // Filter None first, in place; each other candidate that does better takes its place.
        applyFilter(Filter::None, cur, prev, n, bpp, dst + 1);
        dst[0] = 0;
        unsigned long best = signedSum(dst + 1, n);
        for (Filter g : {Filter::Sub, Filter::Up, Filter::Average, Filter::Paeth}) {
            applyFilter(g, cur, prev, n, bpp, work);
            const unsigned long sum = signedSum(work, n);
            if (sum < best) {
                best = sum;
                dst[0] = static_cast<std::uint8_t>(g);
                std::memcpy(dst + 1, work, n);
            }
        }
        return;
    }
    dst[0] = static_cast<std::uint8_t>(f);
    applyFilter(f, cur, prev, n, bpp, dst + 1);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// Up to 256 distinct RGBA colours, found by open addressing.
class ColorTable {
public:
    // The colour's slot in order of first sight, or -1 once a 257th colour turns up.
    int indexOf(std::uint32_t rgba) {
        std::uint32_t slot = (rgba * 0x9E3779B1u) >> (32 - kBits);
        for (;;) {
            if (m_keys[slot] == rgba && m_used[slot]) return m_values[slot];
            if (!m_used[slot]) {
                if (m_count == 256) return -1;
                m_keys[slot] = rgba;
                m_used[slot] = true;
                m_values[slot] = static_cast<std::uint8_t>(m_count);
                m_order[m_count++] = rgba;
                return m_values[slot];
            }
            slot = (slot + 1) & ((1u << kBits) - 1);
        }
    }
    int size() const { return m_count; }
    std::uint32_t color(int i) const { return m_order[i]; }
    void remap(const std::uint8_t* to) {
        for (std::uint32_t i = 0; i < (1u << kBits); ++i)
            if (m_used[i]) m_values[i] = to[m_values[i]];
    }

private:
    static constexpr int kBits = 10;
    std::uint32_t m_keys[1u << kBits] = {};
    bool m_used[1u << kBits] = {};
    std::uint8_t m_values[1u << kBits] = {};
    std::uint32_t m_order[256] = {};
    int m_count = 0;
};

// What the file stores. Lossless reductions come first, as ImageMagick makes them: an
// alpha channel that is opaque everywhere is dropped, colour that is grey everywhere
// becomes grey, 16-bit samples that are 8-bit values widened become 8-bit, colour with
// at most 256 distinct values becomes a palette, and grey that uses only the levels of
// 1, 2 or 4 bits is packed. On converted photos none applies and each check stops at
// the first pixel that rules it out.
struct Plan {
    std::uint8_t colorType = 0;
    std::uint8_t bitDepth = 8;
    int channels = 1;  // samples written per pixel
    bool gray = false;
    bool alpha = false;
    std::vector<PaletteEntry> palette;  // colour type 3
    std::unique_ptr<ColorTable> colors; // colour type 3 made from true-colour pixels
};

std::uint32_t sampleAt(const std::uint8_t* row, std::size_t i, bool deep) {
    if (deep) {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    return row[i];
}

template <bool Deep, class F>
bool scanPixels(const Image& img, F& test) {
    const std::size_t ch = static_cast<std::size_t>(channelCount(img.layout));
    std::uint32_t s[4] = {0, 0, 0, 0};
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const std::uint8_t* row = img.row(y);
        for (std::size_t x = 0; x < img.width; ++x) {
            for (std::size_t c = 0; c < ch; ++c) s[c] = sampleAt(row, x * ch + c, Deep);
            if (!test(s)) return false;
        }
    }
    return true;
}

// True when `test` holds for the samples of every pixel; stops at the first that fails.
template <class F>
bool allPixels(const Image& img, F&& test) {
    return layoutIs16(img.layout) ? scanPixels<true>(img, test) : scanPixels<false>(img, test);
}

// Colour lookups remember the last colour: drawn pictures come in runs.
class ColorLookup {
public:
    explicit ColorLookup(ColorTable& table) : m_table(table) {}
    int indexOf(std::uint32_t rgba) {
        if (rgba != m_last || m_index < 0) {
            m_last = rgba;
            m_index = m_table.indexOf(rgba);
        }
        return m_index;
    }

private:
    ColorTable& m_table;
    std::uint32_t m_last = 0;
    int m_index = -1;
};

Plan makePlan(const Image& img) {
    Plan p;
    if (img.layout == PixelLayout::Indexed8) {
        // A palette must cover every index used, or decoders reject the file.
        p.palette = img.palette;
        std::uint8_t highest = 0;
        for (std::uint8_t v : img.pixels) highest = std::max(highest, v);
        if (highest >= p.palette.size()) p.palette.resize(std::size_t{highest} + 1, PaletteEntry{0, 0, 0, 255});
        const std::size_t n = p.palette.size();
        p.colorType = 3;
        p.bitDepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
        return p;
    }

    const bool deep = layoutIs16(img.layout);
    const std::uint32_t max = deep ? 65535 : 255;
    const int ch = channelCount(img.layout);
    p.gray = layoutIsGray(img.layout);
    p.alpha = layoutHasAlpha(img.layout);
    if (p.alpha && allPixels(img, [&](const std::uint32_t* s) { return s[ch - 1] == max; })) p.alpha = false;
    if (!p.gray && allPixels(img, [](const std::uint32_t* s) { return s[0] == s[1] && s[1] == s[2]; })) p.gray = true;
    p.bitDepth = 16;
    if (!deep || allPixels(img, [&](const std::uint32_t* s) {
            for (int c = 0; c < ch; ++c)
                if ((s[c] >> 8) != (s[c] & 0xFF)) return false;
            return true;
        }))
        p.bitDepth = 8;
    p.channels = (p.gray ? 1 : 3) + (p.alpha ? 1 : 0);
    p.colorType = static_cast<std::uint8_t>((p.gray ? 0 : 2) | (p.alpha ? 4 : 0));
    if (p.bitDepth == 16) return p;

    const int shift = deep ? 8 : 0;
    if (!p.gray) {
        auto table = std::make_unique<ColorTable>();
        ColorLookup lookup(*table);
        const bool fits = allPixels(img, [&](const std::uint32_t* s) {
            const std::uint32_t a = p.alpha ? s[3] >> shift : 255;
            return lookup.indexOf((s[0] >> shift) | (s[1] >> shift) << 8 | (s[2] >> shift) << 16 | a << 24) >= 0;
        });
        if (fits) {
            // Entries that are not opaque go first so that tRNS stays short.
            std::uint8_t order[256];
            int next = 0;
            for (int pass = 0; pass < 2; ++pass)
                for (int i = 0; i < table->size(); ++i)
                    if (((table->color(i) >> 24) == 255) == (pass == 1)) order[i] = static_cast<std::uint8_t>(next++);
            p.palette.resize(static_cast<std::size_t>(table->size()));
            for (int i = 0; i < table->size(); ++i) {
                const std::uint32_t c = table->color(i);
                p.palette[order[i]] = PaletteEntry{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                                                   static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24)};
            }
            table->remap(order);
            const std::size_t n = p.palette.size();
            p.colorType = 3;
            p.channels = 1;
            p.bitDepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
            p.colors = std::move(table);
        }
    } else if (!p.alpha) {
        for (std::uint8_t depth : {1, 2, 4}) {
            const std::uint32_t step = 255 / ((1u << depth) - 1);
            if (allPixels(img, [&](const std::uint32_t* s) { return (s[0] >> shift) % step == 0; })) {
                p.bitDepth = depth;
                break;
            }
        }
    }
    return p;
}

// Hands out the image's rows as the file stores them: reduced as planned, 16-bit
// samples big-endian, small values packed. Rows that need no change are not copied.
class RowSource {
public:
    RowSource(const Image& img, const Plan& plan, std::size_t rowBytes)
        : m_img(img), m_plan(plan), m_rowBytes(rowBytes),
          m_direct(plan.bitDepth == 8 && !layoutIs16(img.layout) &&
                   (img.layout == PixelLayout::Indexed8 || (!plan.colors && plan.channels == channelCount(img.layout)))) {}

    bool init() {
        m_zeros.reset(new (std::nothrow) std::uint8_t[m_rowBytes]());
        if (!m_direct) m_scratch.reset(new (std::nothrow) std::uint8_t[2 * m_rowBytes]);
        return m_zeros && (m_direct || m_scratch);
    }
    const std::uint8_t* zeros() const { return m_zeros.get(); }

    // The pointer stays valid until the call after next.
    const std::uint8_t* row(std::uint32_t y) {
        if (m_direct) return m_img.row(y);
        std::uint8_t* dst = m_scratch.get() + (m_flip ^= 1) * m_rowBytes;
        const std::uint32_t w = m_img.width;
        const int depth = m_plan.bitDepth;
        if (depth < 8) std::memset(dst, 0, m_rowBytes);

        const bool deep = layoutIs16(m_img.layout);
        const int ch = channelCount(m_img.layout);
        const int shift = deep ? 8 : 0;
        const std::uint8_t* src = m_img.row(y);
        std::optional<ColorLookup> lookup;
        if (m_plan.colors) lookup.emplace(*m_plan.colors);
        std::uint32_t s[4] = {0, 0, 0, 0};
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < ch; ++c) s[c] = sampleAt(src, std::size_t{x} * ch + c, deep);
            std::uint32_t out[4];
            int n = 0;
            if (m_img.layout == PixelLayout::Indexed8) {
                out[n++] = s[0];
            } else if (m_plan.colors) {
                const std::uint32_t a = m_plan.alpha ? s[3] >> shift : 255;
                out[n++] = static_cast<std::uint32_t>(
                    lookup->indexOf((s[0] >> shift) | (s[1] >> shift) << 8 | (s[2] >> shift) << 16 | a << 24));
            } else {
                out[n++] = s[0];
                if (!m_plan.gray) {
                    out[n++] = s[1];
                    out[n++] = s[2];
                }
                if (m_plan.alpha) out[n++] = s[ch - 1];
                if (depth <= 8)
                    for (int c = 0; c < n; ++c) out[c] >>= shift;
            }
            if (depth == 16) {
                std::uint8_t* d = dst + std::size_t{x} * 2 * n;
                for (int c = 0; c < n; ++c) {
                    d[2 * c] = static_cast<std::uint8_t>(out[c] >> 8);
                    d[2 * c + 1] = static_cast<std::uint8_t>(out[c]);
                }
            } else if (depth == 8) {
                std::uint8_t* d = dst + std::size_t{x} * n;
                for (int c = 0; c < n; ++c) d[c] = static_cast<std::uint8_t>(out[c]);
            } else {
                // Grey levels keep their top bits; indices are already small.
                const std::uint32_t v = m_plan.colorType == 0 ? out[0] >> (8 - depth) : out[0];
                const int perByte = 8 / depth;
                dst[x / perByte] |= static_cast<std::uint8_t>(v << (8 - depth * (static_cast<int>(x % perByte) + 1)));
            }
        }
        return dst;
    }

private:
    const Image& m_img;
    const Plan& m_plan;
    std::size_t m_rowBytes;
    bool m_direct;
    unsigned m_flip = 0;
    std::unique_ptr<std::uint8_t[]> m_zeros, m_scratch;
};

struct Geometry {
    std::size_t rowBytes;  // without the filter type byte
    std::size_t bpp;       // bytes per complete pixel, at least 1
    std::uint32_t height;
};

// Filters rows [y0, y1) into dst, (rowBytes + 1) bytes per row.
void filterRows(RowSource& src, const Geometry& g, Filter f, std::uint32_t y0, std::uint32_t y1, std::uint8_t* dst,
                std::uint8_t* work) {
    const std::uint8_t* prev = y0 == 0 ? src.zeros() : src.row(y0 - 1);
    for (std::uint32_t y = y0; y < y1; ++y, dst += g.rowBytes + 1) {
        const std::uint8_t* cur = src.row(y);
        filterRow(f, cur, prev, g.rowBytes, g.bpp, dst, work);
        prev = cur;
    }
}

// A zlib stream and its size.
struct Packed {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

struct Strategy {
    Filter filter;
    int level;
    // The whole picture compressed so, where the sample was the whole picture (an icon's
    // 256 x 256, say): it is the result, and is not made twice.
    Packed whole;
};

// No one filter suits every picture (Up wins on photos, None on smooth computer-drawn
// gradients, the per-row choice on line art), so each candidate is tried on bands of
// rows spread over the picture and the one that compresses them smallest is used for
// the whole. The same sample then tells whether slower compression pays: on drawn
// pictures a higher level saves 10-20 %, on photos about 3 % for twice the time.
Strategy chooseStrategy(RowSource& src, const Geometry& g, libdeflate_compressor* compressor) {
    constexpr std::uint32_t kBandRows = 16;
    constexpr std::size_t kMinSample = std::size_t{256} << 10;
    const std::size_t stride = g.rowBytes + 1;
    const std::size_t total = stride * g.height;
    const std::size_t target = std::max(kMinSample, total / 64);

    std::uint32_t bandRows = g.height, bands = 1;
    if (total > target) {
        bandRows = std::min(kBandRows, g.height);
        const std::size_t bandBytes = stride * bandRows;
        bands = static_cast<std::uint32_t>(std::min<std::size_t>((target + bandBytes - 1) / bandBytes, g.height / bandRows));
    }
    const std::size_t sampleSize = stride * bandRows * bands;
    std::unique_ptr<std::uint8_t[]> sample(new (std::nothrow) std::uint8_t[sampleSize]);
    std::unique_ptr<std::uint8_t[]> work(new (std::nothrow) std::uint8_t[g.rowBytes]);
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, sampleSize);
    std::unique_ptr<std::uint8_t[]> packed(new (std::nothrow) std::uint8_t[bound]);
    if (!sample || !work || !packed) return {Filter::Up, kLevel, {}};
    // The best stream so far, kept where the sample is the whole picture.
    std::unique_ptr<std::uint8_t[]> kept(sampleSize == total ? new (std::nothrow) std::uint8_t[bound] : nullptr);

    auto filterSample = [&](Filter f) {
        std::uint8_t* dst = sample.get();
        for (std::uint32_t b = 0; b < bands; ++b, dst += stride * bandRows) {
            const std::uint32_t y0 =
                bands == 1 ? 0 : static_cast<std::uint32_t>(std::uint64_t{g.height - bandRows} * b / (bands - 1));
            filterRows(src, g, f, y0, y0 + bandRows, dst, work.get());
        }
    };
    Filter best = Filter::Up;
    std::size_t bestSize = std::numeric_limits<std::size_t>::max();
    for (Filter f : kCandidates) {
        filterSample(f);
        const std::size_t size = libdeflate_zlib_compress(compressor, sample.get(), sampleSize, packed.get(), bound);
        if (size != 0 && size < bestSize) {
            bestSize = size;
            best = f;
            if (kept) std::swap(kept, packed);
        }
    }

    Compressor thorough(libdeflate_alloc_compressor(kThoroughLevel));
    if (bestSize == std::numeric_limits<std::size_t>::max()) return {best, kLevel, {}};
    if (!thorough) return {best, kLevel, Packed{std::move(kept), bestSize}};
    filterSample(best);
    const std::size_t size = libdeflate_zlib_compress(thorough.get(), sample.get(), sampleSize, packed.get(), bound);
    const bool pays = size != 0 && static_cast<double>(size) < kThoroughGain * static_cast<double>(bestSize);
    if (!kept) return {best, pays ? kThoroughLevel : kLevel, {}};
    return pays ? Strategy{best, kThoroughLevel, Packed{std::move(packed), size}}
                : Strategy{best, kLevel, Packed{std::move(kept), bestSize}};
}

// Every row filtered with `filter` and compressed by `compressor`.
Result<Packed> compressAll(RowSource& rows, const Geometry& g, Filter filter, libdeflate_compressor* compressor) {
    const std::size_t filteredSize = (g.rowBytes + 1) * g.height;
    std::unique_ptr<std::uint8_t[]> filtered(new (std::nothrow) std::uint8_t[filteredSize]);
    std::unique_ptr<std::uint8_t[]> work(new (std::nothrow) std::uint8_t[g.rowBytes]);
    if (!filtered || !work) return makeError(ErrorKind::TooLarge, "out of memory for the PNG");
    filterRows(rows, g, filter, 0, g.height, filtered.get(), work.get());
    // Compressed into a buffer of our own first: sizing the output vector to the bound
    // would zero and touch as many bytes as the raw image.
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, filteredSize);
    Packed idat{std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[bound]), 0};
    if (!idat.bytes) return makeError(ErrorKind::TooLarge, "out of memory for the PNG");
    idat.size = libdeflate_zlib_compress(compressor, filtered.get(), filteredSize, idat.bytes.get(), bound);
    if (idat.size == 0) return makeError(ErrorKind::Internal, "cannot compress the PNG");
    return idat;
}

Result<Bytes> encodeWith(const Image& img) {
    if (!(kAccepts & layoutBit(img.layout))) return makeError(ErrorKind::Unsupported, "PNG cannot store this pixel layout");
    if (img.width == 0 || img.height == 0 || img.width > 0x7FFFFFFFu || img.height > 0x7FFFFFFFu)
        return makeError(ErrorKind::Unsupported, "image size not storable as PNG");
    if (img.pixels.size() < img.stride() * img.height) return makeError(ErrorKind::Internal, "pixel buffer too small");
    if (img.palette.size() > 256) return makeError(ErrorKind::Unsupported, "palette of more than 256 colours");

    const Plan plan = makePlan(img);
    const std::uint64_t rowBits = std::uint64_t{img.width} * static_cast<unsigned>(plan.channels) * plan.bitDepth;
    const Geometry g{static_cast<std::size_t>((rowBits + 7) / 8),
                     std::max<std::size_t>(1, static_cast<std::size_t>(plan.channels) * plan.bitDepth / 8), img.height};
    const std::uint64_t filteredSize = std::uint64_t{g.rowBytes + 1} * img.height;
    if (filteredSize > std::numeric_limits<std::size_t>::max() / 2)
        return makeError(ErrorKind::TooLarge, "image too large for PNG");

    Compressor compressor(libdeflate_alloc_compressor(kLevel));
    RowSource rows(img, plan, g.rowBytes);
    if (!compressor || !rows.init()) return makeError(ErrorKind::TooLarge, "out of memory for the PNG");
    Strategy strategy = chooseStrategy(rows, g, compressor.get());
    if (strategy.level != kLevel) {
        compressor.reset(libdeflate_alloc_compressor(strategy.level));
        if (!compressor) return makeError(ErrorKind::TooLarge, "out of memory for the PNG");
    }
    Result<Packed> packed = strategy.whole.bytes ? Result<Packed>(std::move(strategy.whole))
                                                 : compressAll(rows, g, strategy.filter, compressor.get());
    if (!packed) return packed.error();
    const std::uint8_t* idat = packed->bytes.get();
    const std::size_t idatSize = packed->size;
    if (idatSize > 0x7FFFFFFFu) return makeError(ErrorKind::TooLarge, "image too large for PNG");

    Bytes out;
    try {
        out.reserve(idatSize + img.icc.size() + plan.palette.size() * 4 + 1024);
        out.insert(out.end(), kSignature, kSignature + 8);

        std::uint8_t ihdr[13];
        putBe32(ihdr, img.width);
        putBe32(ihdr + 4, img.height);
        ihdr[8] = plan.bitDepth;
        ihdr[9] = plan.colorType;
        ihdr[10] = ihdr[11] = ihdr[12] = 0;
        putChunk(out, "IHDR", ihdr, sizeof ihdr);

        if (!img.icc.empty()) {
            static constexpr char kName[] = "ICC Profile";  // written with its NUL, then method 0
            const std::size_t start = out.size();
            out.resize(start + 8);
            out.insert(out.end(), kName, kName + sizeof kName);
            out.push_back(0);
            const std::size_t at = out.size();
            const std::size_t iccBound = libdeflate_zlib_compress_bound(compressor.get(), img.icc.size());
            out.resize(at + iccBound);
            const std::size_t z =
                libdeflate_zlib_compress(compressor.get(), img.icc.data(), img.icc.size(), out.data() + at, iccBound);
            if (z == 0) return makeError(ErrorKind::Internal, "cannot compress the colour profile");
            out.resize(at + z);
            closeChunk(out, start, "iCCP");
        }

        if (const Bytes exif = exifForResult(img.exif); !exif.empty() && exif.size() <= 0x7FFFFFFFu)
            putChunk(out, "eXIf", exif.data(), exif.size());
        if (!img.xmp.empty() && img.xmp.size() <= 0x7FFFFF00u) {
            // iTXt: keyword, NUL, uncompressed (0, 0), empty language and translated keyword.
            static constexpr char kKeyword[] = "XML:com.adobe.xmp";
            Bytes itxt(kKeyword, kKeyword + sizeof kKeyword);
            itxt.insert(itxt.end(), {0, 0, 0, 0});
            const Bytes xmp = xmpForResult(img.xmp);
            itxt.insert(itxt.end(), xmp.begin(), xmp.end());
            putChunk(out, "iTXt", itxt.data(), itxt.size());
        }

        if (plan.colorType == 3) {
            Bytes plte, trns;
            for (const PaletteEntry& e : plan.palette) {
                plte.insert(plte.end(), {e.r, e.g, e.b});
                trns.push_back(e.a);
            }
            // tRNS stops at the last entry that is not opaque; the rest default to opaque.
            while (!trns.empty() && trns.back() == 255) trns.pop_back();
            putChunk(out, "PLTE", plte.data(), plte.size());
            if (!trns.empty()) putChunk(out, "tRNS", trns.data(), trns.size());
        }

        // A single IDAT: PNG puts no limit below 2^31 on a chunk and readers take it whole.
        putChunk(out, "IDAT", idat, idatSize);
        putChunk(out, "IEND", nullptr, 0);
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory for the PNG");
    }
    return out;
}

}  // namespace

Result<Bytes> encode(const Image& image, const EncodeOptions&) {
    return encodeWith(image);
}

}  // namespace pix::png
