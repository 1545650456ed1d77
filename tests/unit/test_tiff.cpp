// TIFF reading against independent decoders and exact references, variant equivalence,
// hostile input, and lossless writing checked by ImageMagick and libtiff's tools.
#include <gtest/gtest.h>
#include <tiff.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "imaging/Codec.h"

using namespace pix;
using namespace pix::test;

namespace {

// Fixture paths are resolved under the "image-tiff/" subtree of the shared fixture root.
std::string tiffFixture(const std::string& name) { return fixture("image-tiff/" + name); }

// Reads the whole file into memory and hands the bytes to the decoder, so any decode failure comes
// back in the Result rather than as an exception.
Result<Image> decodeFile(const fs::path& path) { return tiff::decode(readFile(path)); }

// Binary PNM (P4/P5/P6, maxval 255 or 65535) as Gray8/Gray16/Rgb8.
Image readPnm(const fs::path& path) {
    // The whole file is read at once. The header is walked with a cursor, and the raw samples are
    // read from wherever the cursor stops.
    const Bytes b = readFile(path);
    std::size_t pos = 0;
    // Returns the next run of non-space characters. It skips leading whitespace and '#' comments
    // up to the end of their line, and returns an empty string at end of input. On return, pos
    // rests on the whitespace byte that ended the token.
    auto token = [&] {
        std::string t;
        while (pos < b.size()) {
            const char c = static_cast<char>(b[pos]);
            if (c == '#') { while (pos < b.size() && b[pos] != '\n') ++pos; continue; }
            if (std::isspace(static_cast<unsigned char>(c))) { if (!t.empty()) break; ++pos; continue; }
            t += c;
            ++pos;
        }
        return t;
    };
    const std::string magic = token();
    // std::stoul throws if a header field is empty or not numeric, so a malformed reference file
    // aborts the test instead of yielding an image.
    const unsigned w = std::stoul(token()), h = std::stoul(token());
    // P4 carries no maxval field, so it gets 1. That keeps wide false, and the bilevel branch
    // below chooses the layout.
    const unsigned max = magic == "P4" ? 1 : std::stoul(token());
    // The token reader stops on the delimiter without consuming it. Skipping exactly that one byte
    // matters because the first sample may itself be a whitespace value such as 10 or 32, and
    // skipping more would misalign every pixel.
    ++pos;  // the single whitespace after the header
    const bool wide = max > 255;
    // P6 always maps to Rgb8. Otherwise a maxval above 255 gives Gray16 and anything else gives
    // Gray8, so P4 also lands in Gray8.
    Image img = Image::create(w, h, magic == "P6" ? PixelLayout::Rgb8 : wide ? PixelLayout::Gray16 : PixelLayout::Gray8).value();
    if (magic == "P4") {
        // Bilevel rows are padded to whole bytes. For example, a width of 21 gives (21 + 7) / 8 =
        // 3 bytes per row, with the last 3 bits unused.
        const std::size_t rowBytes = (w + 7) / 8;
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                img.row(y)[x] = (b[pos + y * rowBytes + x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;  // 1 is black
    } else if (wide) {
        // 16-bit PNM samples are big-endian. Each pair is assembled into a native uint16, so bytes
        // 0x12 0x34 become 0x1234 regardless of host order.
        auto* px = reinterpret_cast<std::uint16_t*>(img.pixels.data());
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) px[i] = static_cast<std::uint16_t>(b[pos + 2 * i] << 8 | b[pos + 2 * i + 1]);
    } else {
        // For 8-bit grey and RGB, the file bytes after the header are exactly the pixel bytes. The
        // copy takes as many as the created image holds.
        std::copy(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + img.pixels.size()), img.pixels.begin());
    }
    return img;
}

// Decodes the first frame of each file with one ImageMagick process (8-bit RGBA); the
// sizes come from our own decode and are checked against the output length.
struct MagickJob {
    // The file ImageMagick is asked to read; in the tiff2rgba cases this is the rendered copy, not
    // the fixture. width and height are the size the output must match for the result to count.
    fs::path path;
    std::uint32_t width = 0, height = 0;
};

// Every job goes to a single convert process. "[0]" picks each input's first frame, and "+adjoin"
// with the "%d" pattern writes one numbered raw RGBA file per input in argument order. That order
// is why output i belongs to job i. The exit status is ignored, so a failed or partial run shows
// up as an empty optional for each affected job.
std::vector<std::optional<Image>> decodeManyWithImageMagick(const std::vector<MagickJob>& jobs) {
    TempDir dir;
    std::string cmd = "convert-im6.q16";
    for (const MagickJob& j : jobs) cmd += " " + shellQuote(j.path.string() + "[0]");
    // "-depth 8" makes every output 8-bit RGBA whatever the source depth. ImageMagick's warnings
    // on stderr are discarded so they do not clutter the test log.
    cmd += " -depth 8 +adjoin " + shellQuote((dir / "out-%d.rgba").string()) + " 2>/dev/null";
    run(cmd);
    std::vector<std::optional<Image>> out;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const fs::path f = dir / ("out-" + std::to_string(i) + ".rgba");
        std::error_code ec;
        // A missing file or a wrong byte count both give an empty entry. For example, a 37×23 job
        // must produce exactly 37 * 23 * 4 = 3404 bytes; a size disagreement between our decode
        // and ImageMagick's therefore surfaces as a missing reference.
        if (!fs::exists(f, ec) || fs::file_size(f) != std::size_t{jobs[i].width} * jobs[i].height * 4) {
            out.emplace_back();
            continue;
        }
        Image img = Image::create(jobs[i].width, jobs[i].height, PixelLayout::Rgba8).value();
        // The buffer from Image::create is replaced by the raw file bytes, which the size check
        // above guarantees match the Rgba8 layout.
        img.pixels = readFile(f);
        out.emplace_back(std::move(img));
    }
    return out;
}

// libtiff's own RGBA renderer, written out uncompressed: the reference for colour models
// ImageMagick 6 gets wrong (YCbCr, old-style JPEG, LogL, planar grey + alpha).
bool renderWithTiff2rgba(const fs::path& path, const fs::path& out, bool alpha) {
    // "-n" is passed only when no alpha is wanted. The result is true only on a zero exit status,
    // and the output is later read back through ImageMagick like any other job.
    return run(std::string("tiff2rgba ") + (alpha ? "" : "-n ") + shellQuote(path.string()) + " " +
               shellQuote(out.string()) + " 2>/dev/null") == 0;
}

// Both buffers are viewed as native uint16 samples. The result is the largest absolute difference
// at any index, which is 0 for identical buffers.
std::size_t largestSampleDifference16(const Image& a, const Image& b) {
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    const auto* pa = reinterpret_cast<const std::uint16_t*>(a.pixels.data());
    const auto* pb = reinterpret_cast<const std::uint16_t*>(b.pixels.data());
    std::size_t worst = 0;
    // The subtraction is done in int after promotion, so std::abs sees the true distance. For
    // example, 3 against 65535 gives 65532 rather than a wrapped value.
    for (std::size_t i = 0; i < a.pixels.size() / 2; ++i) worst = std::max<std::size_t>(worst, std::abs(pa[i] - pb[i]));
    return worst;
}

// A one-row, uncompressed, little-endian TIFF of `width` pixels: `samples` holds the
// row's values (each `bits` wide, 8 or 16), stored as given.
Bytes oneRowTiff(std::uint32_t width, std::uint16_t spp, std::uint16_t bits, std::uint16_t photometric,
                 std::uint16_t sampleFormat, const std::vector<std::uint16_t>& samples) {
    // Samples are stored low byte first. At 16 bits that is little-endian order; at 8 bits only
    // the low byte of each value is kept.
    Bytes pixels;
    for (std::uint16_t v : samples) {
        pixels.push_back(v & 255);
        if (bits == 16) pixels.push_back(v >> 8);
    }
    // Layout: an 8-byte header, the IFD at offset 8, then its 2-byte count, 11 twelve-byte entries
    // and a 4-byte next-IFD link. The bits-per-sample array follows, then the pixels. For three
    // samples, bitsAt is 8 + 2 + 132 + 4 = 146 and dataAt is 146 + 6 = 152. entries must equal the
    // number of entry() calls below.
    const std::uint32_t entries = 11, ifd = 8, bitsAt = ifd + 2 + 12 * entries + 4, dataAt = bitsAt + 2 * spp;
    // A little-endian header whose IFD offset is 8, immediately followed by the low byte of the
    // entry count.
    Bytes out = {'I', 'I', 42, 0, ifd, 0, 0, 0, entries, 0};
    // Appends v as n little-endian bytes.
    auto put = [&](std::uint32_t v, int n) { for (int i = 0; i < n; ++i) out.push_back((v >> (8 * i)) & 255); };
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        put(tag, 2);
        put(type, 2);
        put(count, 4);
        put(value, 4);  // a SHORT sits in the first two bytes, little-endian
    };
    // Entries are written in ascending tag order, with a count of 1 except for the per-sample bit
    // depths.
    entry(256, 4, 1, width);
    entry(257, 4, 1, 1);
    // A single bit depth fits inside the entry itself. Several do not, so the entry then points at
    // bitsAt, where the array is written after the IFD.
    entry(258, 3, spp, spp == 1 ? bits : bitsAt);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, photometric);
    // Points the single strip at the pixel bytes, which start right after the bit-depth array.
    entry(273, 4, 1, dataAt);
    entry(277, 3, 1, spp);
    entry(278, 4, 1, 1);
    // The strip's byte count is the packed sample length, for example 8 samples × 2 bytes = 16 at
    // 16 bits.
    entry(279, 4, 1, static_cast<std::uint32_t>(pixels.size()));
    entry(284, 3, 1, 1);
    entry(339, 3, 1, sampleFormat);
    // A zero next-IFD link ends the chain. The bit-depth array must come right after it and before
    // the pixels, or bitsAt and dataAt would point at the wrong bytes.
    put(0, 4);
    // Written even when spp is 1, which keeps the pixel data at dataAt as computed.
    for (int i = 0; i < spp; ++i) put(bits, 2);
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// ImageMagick's 16-bit grey decode of a file (big-endian PGM samples).
std::vector<std::uint16_t> greyWithImageMagick16(const fs::path& path) {
    // run captures the command's stdout into raw, which holds one big-endian 16-bit sample per
    // pixel.
    std::string raw;
    run("convert-im6.q16 " + shellQuote(path.string()) + " -depth 16 -endian MSB gray:- 2>/dev/null", &raw);
    std::vector<std::uint16_t> out;
    // Pairs are reassembled high byte first. A trailing odd byte is dropped, and an empty capture
    // yields an empty vector, which cannot equal a real decode.
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
        out.push_back(static_cast<std::uint16_t>(std::uint8_t(raw[i]) << 8 | std::uint8_t(raw[i + 1])));
    return out;
}


// A small uncompressed little-endian TIFF whose every sample is sample(x, y, s): any
// number of extra samples, contiguous or one plane each, in strips or tiles. Widths of
// 8 and 16 bits are stored as such, others packed MSB first.
struct SampleTiff {
    // With the default 21×5 picture and 16-pixel tiles, the grid is 2×1 tiles. The right-hand tile
    // is padded by 11 columns and both tiles by 11 rows.
    std::uint32_t width = 21, height = 5;
    std::uint16_t bits = 8, spp = 3, photometric = PHOTOMETRIC_RGB, planar = PLANARCONFIG_CONTIG;
    std::vector<std::uint16_t> extra;  // ExtraSamples
    std::uint32_t tile = 0;            // tile side (a multiple of 16), 0 for one strip a plane
    int shortPlane = -1;               // this plane's data is cut to its first byte
};

// sample(x, y, s) must return a value that fits in t.bits. Blocks are packed first, then laid out
// after the header, and the IFD is written last so every offset is already known.
Bytes sampleTiff(const SampleTiff& t, const std::function<std::uint32_t(std::uint32_t, std::uint32_t, int)>& sample) {
    // Separate planar storage gives one plane per sample, each block holding a single sample per
    // pixel. Contiguous storage gives one plane with all spp samples interleaved per pixel.
    const int planes = t.planar == PLANARCONFIG_SEPARATE ? t.spp : 1;
    const int perPixel = planes == 1 ? t.spp : 1;
    // Without tiling, each plane is one strip covering the whole picture.
    const std::uint32_t bw = t.tile ? t.tile : t.width, bh = t.tile ? t.tile : t.height;
    // Blocks: strips or tiles, plane after plane; tiles are padded past the picture.
    std::vector<Bytes> blocks;
    // Blocks are produced plane by plane and, within a plane, row of blocks by row of blocks, left
    // to right. The offsets and counts arrays inherit this order, which is why perPlane can locate
    // a block's plane.
    for (int pl = 0; pl < planes; ++pl)
        for (std::uint32_t by = 0; by < t.height; by += bh)
            for (std::uint32_t bx = 0; bx < t.width; bx += bw) {
                Bytes block;
                // Tile rows and columns run past the picture's edge; those positions get 0 instead
                // of calling sample.
                for (std::uint32_t y = by; y < by + bh; ++y) {
                    // The bit accumulator is reset for every row, so each row starts on a fresh
                    // byte.
                    std::uint64_t acc = 0;
                    int have = 0;
                    for (std::uint32_t x = bx; x < bx + bw; ++x)
                        for (int k = 0; k < perPixel; ++k) {
                            const int s = planes == 1 ? k : pl;
                            const std::uint32_t v = x < t.width && y < t.height ? sample(x, y, s) : 0;
                            // 16-bit samples are written low byte first and bypass the accumulator
                            // entirely.
                            if (t.bits == 16) { block.push_back(v & 255); block.push_back(v >> 8); continue; }
                            // New bits enter at the bottom, and whole bytes leave from the top of
                            // the pending have bits. At 5 bits, the first sample leaves have = 5
                            // and writes nothing. The second makes have = 10, writes the top 8 of
                            // those bits and keeps 2.
                            acc = (acc << t.bits) | v;
                            for (have += t.bits; have >= 8; have -= 8) block.push_back((acc >> (have - 8)) & 255);
                        }
                    // Leftover bits are left-aligned and zero-filled. At 12 bits with 7 samples
                    // and width 21, a row is 1764 bits, or 220 bytes plus 4 bits, so one extra
                    // padded byte closes it.
                    if (have) block.push_back((acc << (8 - have)) & 255);  // rows end on a byte
                }
                blocks.push_back(std::move(block));
            }
    // Header with the IFD offset as zeros for now; it is patched once all data has been appended.
    Bytes out = {'I', 'I', 42, 0, 0, 0, 0, 0};
    std::vector<std::uint32_t> offsets, counts;
    // perPlane is the number of blocks in each plane, so i / perPlane gives the plane of block i.
    const std::size_t perPlane = blocks.size() / planes;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        // Blocks in shortPlane declare a byte count of 1 although their full data stays in the
        // file, so only the declared length is cut.
        counts.push_back(static_cast<int>(i / perPlane) == t.shortPlane ? 1 : static_cast<std::uint32_t>(blocks[i].size()));
        out.insert(out.end(), blocks[i].begin(), blocks[i].end());
        // One pad byte keeps every following block and the IFD at even offsets.
        if (out.size() % 2) out.push_back(0);
    }
    // One IFD entry: type 3 values take 2 bytes each and type 4 values take 4, as used when
    // serialising below.
    struct Field {
        std::uint16_t tag, type;  // SHORT or LONG
        std::vector<std::uint32_t> values;
    };
    // The bit depth is repeated once per sample; all other base fields hold one value.
    std::vector<Field> fields = {
        {256, 4, {t.width}}, {257, 4, {t.height}}, {258, 3, std::vector<std::uint32_t>(t.spp, t.bits)},
        {259, 3, {1}}, {262, 3, {t.photometric}}, {277, 3, {t.spp}}, {284, 3, {t.planar}},
    };
    // Tiled files get tile width, length, offsets and byte counts. Striped files get strip
    // offsets, rows per strip equal to the full height, and strip byte counts.
    if (t.tile) fields.insert(fields.end(), {{322, 4, {t.tile}}, {323, 4, {t.tile}}, {324, 4, offsets}, {325, 4, counts}});
    else fields.insert(fields.end(), {{273, 4, offsets}, {278, 4, {t.height}}, {279, 4, counts}});
    if (!t.extra.empty()) fields.push_back({338, 3, {t.extra.begin(), t.extra.end()}});
    // Tile, strip and extra-sample fields are appended after the base ones. Sorting restores the
    // ascending tag order that IFD entries need.
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
    auto put = [](Bytes& to, std::uint32_t v, int n) { for (int i = 0; i < n; ++i) to.push_back((v >> (8 * i)) & 255); };
    const auto ifd = static_cast<std::uint32_t>(out.size());
    // Patches the header's IFD offset, now that the data length is known.
    for (int i = 0; i < 4; ++i) out[4 + i] = (ifd >> (8 * i)) & 255;
    // Values too large for their entry go in a tail placed right after the IFD: the 2-byte count,
    // 12 bytes per entry and the 4-byte link. With 10 fields, that is ifd + 126.
    const std::uint32_t tailAt = ifd + 2 + 12 * static_cast<std::uint32_t>(fields.size()) + 4;
    Bytes tail;
    put(out, static_cast<std::uint32_t>(fields.size()), 2);
    for (const Field& f : fields) {
        const int size = f.type == 3 ? 2 : 4;
        Bytes value;
        for (std::uint32_t v : f.values) put(value, v, size);
        put(out, f.tag, 2);
        put(out, f.type, 2);
        put(out, static_cast<std::uint32_t>(f.values.size()), 4);
        // Values of up to 4 bytes sit in the entry, left-justified and zero-padded. For example,
        // one LONG offset fits there, while three SHORT bit depths (6 bytes) go to the tail.
        if (value.size() <= 4) {
            value.resize(4, 0);
            out.insert(out.end(), value.begin(), value.end());
        } else {
            // The entry records where this value will land, given everything already queued in the
            // tail.
            put(out, tailAt + static_cast<std::uint32_t>(tail.size()), 4);
            tail.insert(tail.end(), value.begin(), value.end());
        }
    }
    // A single page: the next-IFD link is zero, and the tail follows immediately, where tailAt
    // expects it.
    put(out, 0, 4);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}
}  // namespace

// Each byte order must be paired with its own marker: "II" with 42 or 43 stored low byte first,
// and "MM" with them stored high byte first. A mismatched pair, another marker, or fewer than four
// bytes is rejected. Finally, a BigTIFF fixture must be routed to the TIFF container by generic
// codec lookup.
TEST(TiffSniff, RecognisesClassicAndBigTiffInBothByteOrders) {
    auto sniff = [](std::initializer_list<std::uint8_t> b) { return tiff::sniff(Bytes(b)); };
    EXPECT_TRUE(sniff({'I', 'I', 42, 0}));
    EXPECT_TRUE(sniff({'M', 'M', 0, 42}));
    EXPECT_TRUE(sniff({'I', 'I', 43, 0}));
    EXPECT_TRUE(sniff({'M', 'M', 0, 43}));
    EXPECT_FALSE(sniff({'I', 'I', 0xBC, 1}));  // JPEG XR
    EXPECT_FALSE(sniff({'M', 'M', 42, 0}));
    EXPECT_FALSE(sniff({'I', 'I', 42}));
    const Codec* codec = findCodec(readFile(tiffFixture("images/seq/seq-1c-8b-bigtiff-20f3db0c.tiff")));
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->container, Container::Tiff);
}

// Every case is decoded by us first. PNM cases are also compared exactly with the reference file
// beside them. Every case then joins one batched ImageMagick run, reading either the fixture or
// libtiff's RGBA rendering, and must match that within its tolerance.
TEST(TiffDecode, MatchesReferenceDecoders) {
    enum class Oracle { Pnm, ImageMagick, Tiff2rgba };
    struct Case {
        const char* file;
        Oracle oracle;
        PixelLayout layout;
        int tolerance;  // on 8-bit RGBA
        const char* what;
        bool bilevel = false;
    };
    const Case cases[] = {
        {"images/rgb-3c-8b.tiff", Oracle::Pnm, PixelLayout::Rgb8, 0, "RGB"},
        {"images/minisblack-1c-8b.tiff", Oracle::Pnm, PixelLayout::Gray8, 0, "grey"},
        {"images/miniswhite-1c-1b.tiff", Oracle::Pnm, PixelLayout::Gray8, 0, "bilevel, min-is-white", true},
        {"images/palette-1c-4b.tiff", Oracle::ImageMagick, PixelLayout::Indexed8, 1, "4-bit palette"},
        {"libtiffpic/jello.tif", Oracle::ImageMagick, PixelLayout::Indexed8, 1, "LZW palette"},
        {"libtiffpic/depth/flower-minisblack-02.tif", Oracle::ImageMagick, PixelLayout::Gray8, 0, "2-bit grey"},
        {"images/imagemagick_group4.tiff", Oracle::ImageMagick, PixelLayout::Gray8, 0, "CCITT group 4"},
        {"libtiffpic/fax2d.tif", Oracle::ImageMagick, PixelLayout::Gray8, 0, "CCITT group 3, 2-D"},
        {"images/tiled-gray-i1.tif", Oracle::ImageMagick, PixelLayout::Gray8, 0, "tiled bilevel"},
        {"images/quad-tile.jpg.tiff", Oracle::ImageMagick, PixelLayout::Rgb8, 0, "tiled JPEG"},
        {"libtiffpic/quad-jpeg.tif", Oracle::ImageMagick, PixelLayout::Rgb8, 0, "JPEG, YCbCr"},
        {"libtiffpic/oxford.tif", Oracle::ImageMagick, PixelLayout::Rgb8, 0, "planar RGB, LZW"},
        {"libtiffpic/ladoga.tif", Oracle::ImageMagick, PixelLayout::Gray16, 1, "16-bit grey, Deflate"},
        {"libtiffpic/depth/flower-rgb-contig-16.tif", Oracle::ImageMagick, PixelLayout::Rgb16, 1, "16-bit RGB"},
        {"libtiffpic/depth/flower-separated-contig-08.tif", Oracle::ImageMagick, PixelLayout::Rgb8, 0, "CMYK"},
        {"images/seq/seq-4c-8b-rgba-50969cda.tiff", Oracle::ImageMagick, PixelLayout::Rgba8, 1, "associated alpha"},
        {"images/minisblack-2c-8b-alpha.tiff", Oracle::Tiff2rgba, PixelLayout::GrayAlpha8, 1, "planar grey + alpha, PackBits"},
        {"libtiffpic/ycbcr-cat.tif", Oracle::Tiff2rgba, PixelLayout::Rgb8, 0, "YCbCr 4:2:2, LZW"},
        {"libtiffpic/smallliz.tif", Oracle::Tiff2rgba, PixelLayout::Rgb8, 0, "old-style JPEG"},
        {"libtiffpic/zackthecat.tif", Oracle::Tiff2rgba, PixelLayout::Rgb8, 0, "old-style JPEG, tiled"},
        {"libtiffpic/off_l16.tif", Oracle::Tiff2rgba, PixelLayout::Gray8, 0, "SGI LogL"},
    };
    // Holds the tiff2rgba renderings, which must still exist when ImageMagick runs after the loop.
    TempDir dir;
    std::vector<Image> ours;
    std::vector<MagickJob> jobs;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " (" + c.what + ")");
        const fs::path path = tiffFixture(c.file);
        auto img = decodeFile(path);
        ASSERT_TRUE(img) << img.error().message;
        EXPECT_EQ(img->layout, c.layout) << layoutName(img->layout);
        // The expected size comes from our own decode. If it disagrees with the reference's size,
        // the reference entry comes back empty and the later ASSERT fails.
        MagickJob job{path, img->width, img->height};
        if (c.oracle == Oracle::Pnm) {
            // The .ppm/.pgm/.pbm beside the file is its exact decode.
            fs::path pnm = path;
            // The reference's extension follows the case: .ppm for Rgb8, .pbm for bilevel files,
            // and .pgm otherwise.
            pnm.replace_extension(c.layout == PixelLayout::Rgb8 ? ".ppm" : c.bilevel ? ".pbm" : ".pgm");
            EXPECT_EQ(img->pixels, readPnm(pnm).pixels);
        } else if (c.oracle == Oracle::Tiff2rgba) {
            // Named by the number of jobs so far, so each rendering gets its own file.
            job.path = dir / ("rgba-" + std::to_string(jobs.size()) + ".tif");
            // libtiff is asked for alpha only when the expected layout carries it.
            ASSERT_TRUE(renderWithTiff2rgba(path, job.path, layoutHasAlpha(c.layout)));
        }
        jobs.push_back(job);
        ours.push_back(std::move(img).value());
    }
    // refs lines up with cases because exactly one job was pushed per case, in order.
    const auto refs = decodeManyWithImageMagick(jobs);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].file);
        ASSERT_TRUE(refs[i]);
        EXPECT_LE(maxDifference(ours[i], *refs[i]), cases[i].tolerance);
    }
}

// Extra samples beside colour and alpha are left out, whatever their layout, and an
// extra sample's own plane is never read. Each page decodes exactly as its twin that
// holds only the kept samples (the extras hold values unlike any colour, so one mixed
// in would show) and as an independent decoder shows it: libtiff's RGBA reader where it
// takes the layout, ImageMagick reading the twin where it does not (odd depths).
TEST(TiffDecode, ExtraSamplesAreLeftOutInEveryLayout) {
    enum class Oracle { Tiff2rgba, MagickTwin };
    struct Case {
        const char* what;
        SampleTiff tiff;
        PixelLayout layout;
        Oracle oracle;
        int tolerance;  // on 8-bit RGBA; libtiff's reader premultiplies alpha
    };
    // alphaAnd3 and alphaAnd2 mark the first extra as unassociated alpha and the rest as
    // unspecified (0). just2 holds only unspecified extras.
    constexpr std::uint16_t contig = PLANARCONFIG_CONTIG, separate = PLANARCONFIG_SEPARATE;
    constexpr std::uint16_t rgb = PHOTOMETRIC_RGB, grey = PHOTOMETRIC_MINISBLACK;
    const std::vector<std::uint16_t> alphaAnd3 = {EXTRASAMPLE_UNASSALPHA, 0, 0, 0};
    const std::vector<std::uint16_t> alphaAnd2 = {EXTRASAMPLE_UNASSALPHA, 0, 0};
    const std::vector<std::uint16_t> just2 = {0, 0};
    const Case cases[] = {
        {"RGB + alpha + 3 extras, contiguous, 8 bits", {.bits = 8, .spp = 7, .photometric = rgb, .planar = contig, .extra = alphaAnd3},
         PixelLayout::Rgba8, Oracle::Tiff2rgba, 1},
        {"RGB + alpha + 3 extras, planes, 8 bits", {.bits = 8, .spp = 7, .photometric = rgb, .planar = separate, .extra = alphaAnd3},
         PixelLayout::Rgba8, Oracle::Tiff2rgba, 1},
        {"RGB + alpha + 3 extras, contiguous, 16 bits", {.bits = 16, .spp = 7, .photometric = rgb, .planar = contig, .extra = alphaAnd3},
         PixelLayout::Rgba16, Oracle::Tiff2rgba, 1},
        {"RGB + alpha + 3 extras, planes, 16 bits", {.bits = 16, .spp = 7, .photometric = rgb, .planar = separate, .extra = alphaAnd3},
         PixelLayout::Rgba16, Oracle::Tiff2rgba, 1},
        {"RGB + alpha + 3 extras, contiguous tiles, 8 bits",
         {.bits = 8, .spp = 7, .photometric = rgb, .planar = contig, .extra = alphaAnd3, .tile = 16},
         PixelLayout::Rgba8, Oracle::Tiff2rgba, 1},
        {"RGB + alpha + 3 extras, tiled planes, 16 bits",
         {.bits = 16, .spp = 7, .photometric = rgb, .planar = separate, .extra = alphaAnd3, .tile = 16},
         PixelLayout::Rgba16, Oracle::Tiff2rgba, 1},
        {"grey + 2 extras, contiguous, 8 bits", {.bits = 8, .spp = 3, .photometric = grey, .planar = contig, .extra = just2},
         PixelLayout::Gray8, Oracle::Tiff2rgba, 0},
        {"grey + 2 extras, planes, 16 bits", {.bits = 16, .spp = 3, .photometric = grey, .planar = separate, .extra = just2},
         PixelLayout::Gray16, Oracle::Tiff2rgba, 0},
        {"grey + alpha + 2 extras, contiguous, 16 bits", {.bits = 16, .spp = 4, .photometric = grey, .planar = contig, .extra = alphaAnd2},
         PixelLayout::GrayAlpha16, Oracle::MagickTwin, 1},  // libtiff's reader drops 16-bit grey's alpha
        {"grey + alpha + 2 extras, tiled planes, 8 bits",
         {.bits = 8, .spp = 4, .photometric = grey, .planar = separate, .extra = alphaAnd2, .tile = 16},
         PixelLayout::GrayAlpha8, Oracle::Tiff2rgba, 1},
        // Packed depths: samples that straddle bytes, picked out one channel at a time.
        {"grey + alpha + 2 extras, contiguous, 4 bits", {.bits = 4, .spp = 4, .photometric = grey, .planar = contig, .extra = alphaAnd2},
         PixelLayout::GrayAlpha8, Oracle::MagickTwin, 1},
        {"RGB + alpha + 3 extras, contiguous, 12 bits", {.bits = 12, .spp = 7, .photometric = rgb, .planar = contig, .extra = alphaAnd3},
         PixelLayout::Rgba16, Oracle::MagickTwin, 1},
        {"RGB + 2 extras, contiguous tiles, 5 bits",
         {.bits = 5, .spp = 5, .photometric = rgb, .planar = contig, .extra = just2, .tile = 16},
         PixelLayout::Rgb8, Oracle::MagickTwin, 1},
        // An extra plane whose data cannot be decoded: it is never read.
        {"RGB + alpha + 3 extras, planes, the last extra plane cut short",
         {.bits = 8, .spp = 7, .photometric = rgb, .planar = separate, .extra = alphaAnd3, .shortPlane = 6},
         PixelLayout::Rgba8, Oracle::Tiff2rgba, 1},
        {"grey + 2 extras, tiled planes, the first extra plane cut short",
         {.bits = 16, .spp = 3, .photometric = grey, .planar = separate, .extra = just2, .tile = 16, .shortPlane = 1},
         PixelLayout::Gray16, Oracle::Tiff2rgba, 0},
    };
    TempDir dir;
    std::vector<Image> ours;
    std::vector<MagickJob> jobs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SampleTiff& t = c.tiff;
        // Alpha, when present, is the sample right after the colour samples: index 3 for RGB and 1
        // for grey.
        const int colour = t.photometric == rgb ? 3 : 1;
        const bool alpha = !t.extra.empty() && t.extra[0] == EXTRASAMPLE_UNASSALPHA;
        // The largest value at this depth, for example 31 at 5 bits and 65535 at 16.
        const std::uint32_t max = (1u << t.bits) - 1;
        // Colour and extras spread over the whole range; alpha kept high, where
        // premultiplying loses little.
        auto sample = [&](std::uint32_t x, std::uint32_t y, int s) -> std::uint32_t {
            // Alpha runs over 160..255 on the 8-bit scale, scaled to the depth. At 16 bits, 255 *
            // 65535 / 255 = 65535, and the product still fits in 32 bits.
            if (alpha && s == colour) return (160 + (x * 7 + y * 13) % 96) * max / 255;
            // Colour and extra samples come from a scramble of x, y and the sample index reduced
            // to 0..max. Each channel therefore varies independently, and an extra's values differ
            // from the colour they might be mistaken for.
            const std::uint32_t h = (x * 2654435761u) ^ (y * 40503u) ^ (static_cast<std::uint32_t>(s) * 2246822519u);
            return (h ^ (h >> 15)) % (max + 1);
        };
        // The twin keeps the depth, planar layout and tiling but holds only colour and alpha. It
        // is never cut, since the samples it keeps are whole in the case file too.
        SampleTiff twin = t;
        twin.spp = static_cast<std::uint16_t>(colour + (alpha ? 1 : 0));
        twin.extra = alpha ? std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA} : std::vector<std::uint16_t>{};
        twin.shortPlane = -1;
        // The uncut copy is what tiff2rgba renders, so the reference comes from complete data. Our
        // decoder gets the cut version straight from memory.
        SampleTiff whole = t;
        whole.shortPlane = -1;
        const fs::path file = dir / ("case-" + std::to_string(jobs.size()) + ".tif");
        const fs::path twinFile = dir / ("twin-" + std::to_string(jobs.size()) + ".tif");
        writeFile(file, sampleTiff(whole, sample));
        writeFile(twinFile, sampleTiff(twin, sample));

        auto img = tiff::decode(sampleTiff(t, sample));
        ASSERT_TRUE(img) << img.error().message;
        EXPECT_EQ(img->layout, c.layout) << layoutName(img->layout);
        auto twinImg = decodeFile(twinFile);
        ASSERT_TRUE(twinImg) << twinImg.error().message;
        // Pixels of the case file and its twin must be identical byte for byte, not just within
        // tolerance.
        EXPECT_EQ(img->layout, twinImg->layout);
        EXPECT_EQ(img->pixels, twinImg->pixels);

        // For MagickTwin cases, ImageMagick reads the twin itself. For Tiff2rgba cases, the job is
        // redirected below to libtiff's rendering of the full file.
        MagickJob job{twinFile, img->width, img->height};
        if (c.oracle == Oracle::Tiff2rgba) {
            job.path = dir / ("rgba-" + std::to_string(jobs.size()) + ".tif");
            ASSERT_TRUE(renderWithTiff2rgba(file, job.path, alpha));
        }
        jobs.push_back(job);
        ours.push_back(std::move(img).value());
    }
    const auto refs = decodeManyWithImageMagick(jobs);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(refs[i]);
        EXPECT_LE(maxDifference(ours[i], *refs[i]), cases[i].tolerance);
    }
}

TEST(TiffDecode, HalfFloatGreyMatchesItsSixteenBitReference) {
    auto img = decodeFile(tiffFixture("images/random-fp16.tiff"));
    ASSERT_TRUE(img) << img.error().message;
    // Values outside 0..1 are clipped, and the rest must match the 16-bit PGM within one count.
    ASSERT_EQ(img->layout, PixelLayout::Gray16);
    // Values outside 0..1 are clipped; the rest agree to rounding.
    EXPECT_LE(largestSampleDifference16(img.value(), readPnm(tiffFixture("images/random-fp16.pgm"))), 1u);
}

TEST(TiffDecode, EveryDepthAndLayoutOfOnePictureAgrees) {
    // On failure, a failed expectation is recorded and an empty Image is returned, so later
    // comparisons fail without crashing.
    auto load = [](const char* name) {
        auto img = decodeFile(tiffFixture(std::string("libtiffpic/depth/") + name));
        EXPECT_TRUE(img) << name;
        return img ? img.value() : Image{};
    };
    const Image rgb8 = load("flower-rgb-contig-08.tif");
    const Image rgb16 = load("flower-rgb-contig-16.tif");
    // Planar and interleaved storage of the same samples: identical frames.
    EXPECT_EQ(load("flower-rgb-planar-08.tif").pixels, rgb8.pixels);
    EXPECT_EQ(load("flower-rgb-planar-16.tif").pixels, rgb16.pixels);
    // 10- and 24-bit samples are scaled onto 16 bits; at 8 bits all depths agree.
    for (const char* name : {"flower-rgb-contig-10.tif", "flower-rgb-contig-24.tif"}) {
        SCOPED_TRACE(name);
        const Image img = load(name);
        EXPECT_EQ(img.layout, PixelLayout::Rgb16);
        EXPECT_LE(maxDifference(img, rgb16), 1);
    }
    EXPECT_LE(maxDifference(rgb8, rgb16), 1);
    // On the 8-bit scale the tolerances are measured in, one 6-bit step is 255 / 63, or about 4.
    EXPECT_LE(maxDifference(load("flower-minisblack-12.tif"), load("flower-minisblack-06.tif")), 5);  // a 6-bit step
    // 16-bit planar and 8-bit contiguous CMYK of the same picture must agree within 2.
    EXPECT_LE(maxDifference(load("flower-separated-planar-16.tif"), load("flower-separated-contig-08.tif")), 2);
}

// image-tiff's seq/ files: variants sharing a suffix hold the same samples, stored
// differently (compression, tiling, strips, byte order, BigTIFF, predictor, planes,
// min-is-white, fax coding).
TEST(TiffDecode, SequenceVariantsDecodeToIdenticalPixels) {
    // Files are grouped by the text after the last '-' in their stem. For example,
    // "seq-1c-8b-lzw-20f3db0c" joins group "20f3db0c".
    std::map<std::string, std::vector<fs::path>> groups;
    for (const auto& entry : fs::directory_iterator(tiffFixture("images/seq"))) {
        const std::string name = entry.path().stem().string();
        if (name.find("-rgba-") != std::string::npos && name.find("unassoc") == std::string::npos) continue;  // premultiplied
        groups[name.substr(name.rfind('-') + 1)].push_back(entry.path());
    }
    int compared = 0;
    for (auto& [suffix, files] : groups) {
        // Sorting makes the first readable file of each group, which becomes the reference, the
        // same on every run.
        std::sort(files.begin(), files.end());
        std::optional<Image> first;
        for (const fs::path& f : files) {
            SCOPED_TRACE(f.filename().string());
            auto img = decodeFile(f);
            // Names containing "-i" are treated as signed integer variants. Signed 16-bit grey
            // must decode to Gray16 and is checked elsewhere; every other signed variant must be
            // refused as Unsupported.
            const bool signedInts = f.filename().string().find("-i") != std::string::npos;
            if (f.filename().string().find("-1c-i16-") != std::string::npos) {  // signed grey, TiffDecode.SignedSixteenBitGrey
                ASSERT_TRUE(img) << img.error().message;
                EXPECT_EQ(img->layout, PixelLayout::Gray16);
                continue;
            }
            if (signedInts) {  // their meaning is ambiguous; refused rather than guessed
                ASSERT_FALSE(img);
                EXPECT_EQ(img.error().kind, ErrorKind::Unsupported);
                continue;
            }
            ASSERT_TRUE(img) << img.error().message;
            if (!first) { first = img.value(); continue; }
            EXPECT_EQ(img->layout, first->layout);
            EXPECT_EQ(img->pixels, first->pixels);
            ++compared;
        }
    }
    // At least 35 pairwise comparisons must happen, so an empty or thinned fixture directory
    // cannot pass silently.
    EXPECT_GE(compared, 35);
    // The samples count up from zero.
    const Image gray8 = decodeFile(tiffFixture("images/seq/seq-1c-8b-lzw-20f3db0c.tiff")).value();
    // The 8-bit ramp fixture's bytes go 0, 1, …, 255, then wrap back to 0.
    for (std::size_t i = 0; i < gray8.pixels.size(); ++i) ASSERT_EQ(gray8.pixels[i], i & 255) << i;
}

TEST(TiffDecode, ReportsOrientationWithoutApplyingIt) {
    TempDir dir;
    // One file read by our own unpacking, one by libtiff's RGBA reader (which would
    // otherwise turn the rows itself).
    for (const char* name : {"libtiffpic/oxford.tif", "libtiffpic/ycbcr-cat.tif"}) {
        SCOPED_TRACE(name);
        const fs::path rotated = dir / "rotated.tif";
        // The copy is made writable before tiffset edits it in place.
        fs::copy_file(tiffFixture(name), rotated, fs::copy_options::overwrite_existing);
        fs::permissions(rotated, fs::perms::owner_write, fs::perm_options::add);
        // Rewrites tag 274 to 6 on the copy; the image data is not touched.
        ASSERT_EQ(run("tiffset -s 274 6 " + shellQuote(rotated.string()) + " 2>&1"), 0);
        auto plain = decodeFile(tiffFixture(name));
        auto img = decodeFile(rotated);
        // Apart from the reported orientation, the two decodes must be identical: same width and
        // same pixels, so no rotation was applied.
        ASSERT_TRUE(plain && img);
        EXPECT_EQ(plain->orientation, 1);
        EXPECT_EQ(img->orientation, 6);
        EXPECT_EQ(img->width, plain->width);
        EXPECT_EQ(img->pixels, plain->pixels);
    }
}

// Signed 16-bit grey as ImageMagick reads it: the lowest value black, the highest white
// (offset binary). Pillow reads the same signed values.
TEST(TiffDecode, SignedSixteenBitGreyIsReadAsImageMagickAndPillowReadIt) {
    // The values cover both extremes, values near zero and a symmetric pair. The crafted file
    // stores them as two's-complement 16-bit words.
    const std::vector<std::int16_t> values = {-32768, -32767, -1, 0, 1, 12345, -12345, 32767};
    std::vector<std::uint16_t> stored;
    for (std::int16_t v : values) stored.push_back(static_cast<std::uint16_t>(v));
    TempDir dir;
    const std::vector<fs::path> files = {dir / "signed.tif", tiffFixture("images/seq/seq-1c-i16-63af2488.tiff")};
    // The crafted file is one row of 8 samples, each one 16-bit sample wide, with sample format 2.
    writeFile(files[0], oneRowTiff(static_cast<std::uint32_t>(values.size()), 1, 16, 1, 2, stored));
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        auto img = decodeFile(f);
        ASSERT_TRUE(img) << img.error().message;
        ASSERT_EQ(img->layout, PixelLayout::Gray16);
        const auto* px = reinterpret_cast<const std::uint16_t*>(img->pixels.data());
        const std::vector<std::uint16_t> ours(px, px + img->pixels.size() / 2);
        EXPECT_EQ(ours, greyWithImageMagick16(f));
        // Pillow's signed values, shifted by half the range, are ours.
        std::string listed;
        // Pillow prints every pixel value separated by spaces; a nonzero exit fails the test.
        ASSERT_EQ(run("/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                      "print(*im.getdata())' " + shellQuote(f.string()) + " 2>/dev/null", &listed), 0);
        std::istringstream in(listed);
        std::vector<std::uint16_t> pillow;
        // Adding 32768 maps Pillow's signed range onto ours: -32768 becomes 0, 0 becomes 32768,
        // and 32767 becomes 65535.
        for (long v; in >> v;) pillow.push_back(static_cast<std::uint16_t>(v + 32768));
        EXPECT_EQ(ours, pillow);
    }
    const Image crafted = decodeFile(files[0]).value();
    const auto* px = reinterpret_cast<const std::uint16_t*>(crafted.pixels.data());
    // The crafted row must show that offset exactly: the first, fourth and last stored values are
    // -32768, 0 and 32767.
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[3], 32768);
    EXPECT_EQ(px[7], 65535);
}

// CIELab against colour-managed conversions: Pillow's (littleCMS: D50 Lab, adapted to
// sRGB's D65) for a file that states no white point, ImageMagick's for the D65 files it
// writes itself, and the picture ImageMagick started from. Colours well inside sRGB,
// since readers clip those outside it differently.
TEST(TiffDecode, CielabMatchesColourManagedReaders) {
    struct Lab { double L, a, b; };
    const std::vector<Lab> colours = {{100, 0, 0}, {75, 0, 0}, {50, 0, 0}, {25, 0, 0}, {0, 0, 0}, {50, 40, -30},
                                      {60, -20, 30}, {40, 10, 45}, {70, 25, 10}, {45, -10, -20}};
    std::vector<std::uint16_t> lab8, lab16;
    for (const Lab& c : colours) {
        // 8-bit L* spans 0..255: 50 becomes lround(127.5) = 128. a* and b* are stored as signed
        // bytes, so -30 becomes 226.
        lab8.push_back(static_cast<std::uint16_t>(std::lround(c.L * 255 / 100)));
        // 16-bit L* spans 0..65535: 50 becomes 32768. a* and b* are scaled by 256 as signed 16-bit
        // values, so 40 becomes 10240 and -30 becomes 57856.
        lab16.push_back(static_cast<std::uint16_t>(std::lround(c.L * 65535 / 100)));
        for (double v : {c.a, c.b}) {
            lab8.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
            lab16.push_back(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 256)));
        }
    }
    TempDir dir;
    const auto width = static_cast<std::uint32_t>(colours.size());
    // The same ten colours, stored as three-sample CIELab rows at 8 and 16 bits.
    writeFile(dir / "lab8.tif", oneRowTiff(width, 3, 8, 8, 1, lab8));
    writeFile(dir / "lab16.tif", oneRowTiff(width, 3, 16, 8, 1, lab16));
    // ImageMagick's own CIELab files (WhitePoint D65) from a smooth picture of mid colours.
    const fs::path source = dir / "source.png";
    // Builds a 48×32 source by blending a horizontal gradient with a rotated one, so the picture
    // holds smoothly varying mid colours.
    ASSERT_EQ(run("convert-im6.q16 -size 48x32 gradient:'#c08060'-'#5080a0' \\( -size 48x32 gradient:'#80c070'-'#a06090' "
                  "-rotate 90 -resize 48x32! \\) -compose blend -define compose:args=50 -composite " +
                  shellQuote(source.string()) + " 2>&1"), 0);
    for (int depth : {8, 16})
        ASSERT_EQ(run("convert-im6.q16 " + shellQuote(source.string()) + " -colorspace Lab -depth " + std::to_string(depth) +
                      " -compress none " + shellQuote((dir / ("im" + std::to_string(depth) + ".tif")).string()) + " 2>&1"), 0);

    auto decoded = [&](const std::string& name) {
        auto img = decodeFile(dir / name);
        EXPECT_TRUE(img) << name << ": " << img.error().message;
        return img ? img.value() : Image{};
    };
    const Image ours8 = decoded("lab8.tif"), ours16 = decoded("lab16.tif");
    const Image im8 = decoded("im8.tif"), im16 = decoded("im16.tif");
    EXPECT_EQ(ours8.layout, PixelLayout::Rgb8);
    EXPECT_EQ(ours16.layout, PixelLayout::Rgb16);
    EXPECT_EQ(im16.layout, PixelLayout::Rgb16);

    // Only the 8-bit file goes to Pillow. Both of our depths are compared against that one
    // rendering, which also checks that the 8-bit and 16-bit paths agree.
    const auto pillow = decodeAllWithPillow({dir / "lab8.tif"});
    ASSERT_TRUE(pillow[0]) << "Pillow cannot read the CIELab file";
    EXPECT_LE(maxDifference(ours8, *pillow[0]), 3);
    EXPECT_LE(maxDifference(ours16, *pillow[0]), 3);
    // Neutral Lab is neutral grey, L* 50 the sRGB level 119.
    const Image grey = toRgba8(ours16);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(grey.pixels[4 * i] == grey.pixels[4 * i + 1] && grey.pixels[4 * i + 1] == grey.pixels[4 * i + 2]) << i;
    EXPECT_EQ(grey.pixels[4 * 2], 119);

    // im8 and im16 are checked against ImageMagick's own decode of its files, and im16 also
    // against the picture it started from.
    const auto magick = decodeAllWithImageMagick(std::vector<fs::path>{dir / "im8.tif", dir / "im16.tif", source});
    ASSERT_TRUE(magick[0] && magick[1] && magick[2]);
    EXPECT_LE(maxDifference(im8, *magick[0]), 2);
    EXPECT_LE(maxDifference(im16, *magick[1]), 4);  // ImageMagick strays 4 from its own source
    EXPECT_LE(maxDifference(im16, *magick[2]), 1);
}

TEST(TiffDecode, RefusesUnreadableSampleFormatsAndHugeFrames) {
    // A fixture with an unreadable sample format must be refused as Unsupported, not decoded.
    auto img = decodeFile(tiffFixture("images/minisblack-1c-i8b.tiff"));
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().kind, ErrorKind::Unsupported);

    // A 9-entry little-endian header declaring 100000 x 100000 RGB over 8 bytes of data.
    Bytes bomb = {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
    // Each entry has a count of 1 and a 4-byte value; SHORT values land in its first two bytes,
    // low byte first.
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        for (std::uint32_t v : {std::uint32_t{tag}, std::uint32_t{type}}) { bomb.push_back(v & 255); bomb.push_back(v >> 8); }
        for (std::uint32_t v : {1u, value}) for (int i = 0; i < 4; ++i) bomb.push_back((v >> (8 * i)) & 255);
    };
    entry(256, 4, 100000);  // width
    entry(257, 4, 100000);  // height
    entry(258, 3, 8);
    entry(259, 3, 1);
    entry(262, 3, 2);
    entry(273, 4, 130);     // strip offset
    entry(277, 3, 3);
    entry(278, 4, 100000);
    entry(279, 4, 8);
    // Twelve zero bytes: the next-IFD link ends the chain, and eight more stand in for the strip
    // bytes.
    for (int i = 0; i < 12; ++i) bomb.push_back(0);
    // 100000 × 100000 × 3 bytes is 30 billion, so the decoder must fail with TooLarge based on the
    // declared size alone.
    img = tiff::decode(bomb);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().kind, ErrorKind::TooLarge);
}

// Fuzzer finds that made other decoders divide by zero, loop forever, exhaust memory or
// index out of range: each must end quickly in an error or a sane frame, silently.
TEST(TiffDecode, FuzzedFilesFailOrDecodeSanelyAndQuietly) {
    int files = 0;
    // Both streams are captured so that any output from the decoder, including from libraries it
    // calls, fails the test.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (const auto& entry : fs::recursive_directory_iterator(tiffFixture("fuzz_images"))) {
        if (!entry.is_regular_file()) continue;
        ++files;
        auto img = decodeFile(entry.path());
        if (img) {
            // A decoded frame must fit the frame-size limit, and its buffer must be exactly stride
            // × height bytes.
            EXPECT_LE(img->pixels.size(), kMaxFrameBytes);
            EXPECT_EQ(img->pixels.size(), img->stride() * img->height) << entry.path();
        } else {
            EXPECT_FALSE(img.error().message.empty());
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // More than 100 files must be visited, so an empty fuzz directory cannot pass.
    EXPECT_GT(files, 100);
}

// ---------------------------------------------------------------------------------

namespace {

// Encodes each frame, reads it back with our decoder, and has libtiff's tiffinfo (with a
// full decode of the data) and ImageMagick look at the files.
struct Written {
    // decoded is our own read-back, tiffinfo is the tool's combined output, and magick is empty
    // when ImageMagick produced nothing of the right size.
    Image decoded;
    std::string tiffinfo;
    std::optional<Image> magick;
};

// Returns an empty vector if any frame fails to encode, which callers' size assertions catch. Our
// decoder reads the encoded bytes from memory; tiffinfo and ImageMagick read the files, which live
// in dir until return.
std::vector<Written> writeAndReadBack(const std::vector<Image>& frames) {
    TempDir dir;
    std::vector<Written> out(frames.size());
    std::vector<MagickJob> jobs;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto bytes = tiff::encode(frames[i], EncodeOptions{});
        EXPECT_TRUE(bytes) << bytes.error().message;
        if (!bytes) return {};
        const fs::path path = dir / ("out" + std::to_string(i) + ".tiff");
        writeFile(path, bytes.value());
        auto back = tiff::decode(bytes.value());
        EXPECT_TRUE(back) << back.error().message;
        if (back) out[i].decoded = back.value();
        // stderr is merged into the captured text, so libtiff's error messages become searchable
        // in it.
        run("tiffinfo -D " + shellQuote(path.string()) + " 2>&1", &out[i].tiffinfo);
        jobs.push_back({path, frames[i].width, frames[i].height});
    }
    auto magick = decodeManyWithImageMagick(jobs);
    for (std::size_t i = 0; i < frames.size(); ++i) out[i].magick = magick[i];
    return out;
}

}  // namespace

TEST(TiffEncode, EveryAcceptedLayoutRoundTripsExactly) {
    const PixelLayout layouts[] = {PixelLayout::Gray8,  PixelLayout::GrayAlpha8,  PixelLayout::Rgb8,  PixelLayout::Rgba8,
                                   PixelLayout::Gray16, PixelLayout::GrayAlpha16, PixelLayout::Rgb16, PixelLayout::Rgba16};
    std::vector<Image> frames;
    for (PixelLayout layout : layouts) frames.push_back(makeTestImage(37, 23, layout));
    const auto written = writeAndReadBack(frames);
    ASSERT_EQ(written.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Image& src = frames[i];
        const Written& w = written[i];
        SCOPED_TRACE(layoutName(src.layout));
        // Each layout written here must also be one the encoder declares it accepts.
        EXPECT_TRUE(tiff::kAccepts & layoutBit(src.layout));
        EXPECT_EQ(w.decoded.layout, src.layout);
        EXPECT_EQ(w.decoded.width, 37u);
        EXPECT_EQ(w.decoded.height, 23u);
        EXPECT_EQ(w.decoded.pixels, src.pixels);
        // The tiffinfo text must show Deflate with the horizontal predictor and contain no "rror",
        // which matches both "Error" and "error".
        EXPECT_NE(w.tiffinfo.find("AdobeDeflate"), std::string::npos) << w.tiffinfo;
        EXPECT_NE(w.tiffinfo.find("Predictor: horizontal"), std::string::npos);
        EXPECT_EQ(w.tiffinfo.find("rror"), std::string::npos) << w.tiffinfo;
        if (layoutHasAlpha(src.layout)) {
            EXPECT_NE(w.tiffinfo.find("unassoc-alpha"), std::string::npos);
        }
        ASSERT_TRUE(w.magick);
        // ImageMagick's output is 8-bit, so 16-bit layouts may differ by one after rounding; 8-bit
        // layouts must match exactly.
        EXPECT_LE(maxDifference(*w.magick, src), layoutIs16(src.layout) ? 1 : 0);
    }
}

TEST(TiffEncode, PalettesKeepTheirIndicesAndTransparentOnesBecomeRgba) {
    const int counts[] = {2, 4, 11, 200};
    std::vector<Image> frames;
    // Palettes of 2, 4, 11 and 200 colours. A 7-colour palette with transparency is added last,
    // and is checked separately below.
    for (int colors : counts) frames.push_back(makeIndexedImage(29, 17, colors, false));
    frames.push_back(makeIndexedImage(29, 17, 7, true));
    const auto written = writeAndReadBack(frames);
    ASSERT_EQ(written.size(), frames.size());
    for (std::size_t i = 0; i < std::size(counts); ++i) {
        const Image& src = frames[i];
        const Written& w = written[i];
        SCOPED_TRACE(counts[i]);
        EXPECT_EQ(w.decoded.layout, PixelLayout::Indexed8);
        EXPECT_EQ(w.decoded.pixels, src.pixels);
        // The written palette may be longer than the source's, but it must start with the same
        // entries.
        ASSERT_GE(w.decoded.palette.size(), src.palette.size());
        EXPECT_TRUE(std::equal(src.palette.begin(), src.palette.end(), w.decoded.palette.begin()));
        EXPECT_NE(w.tiffinfo.find("palette color"), std::string::npos);
        EXPECT_EQ(w.tiffinfo.find("rror"), std::string::npos) << w.tiffinfo;
        ASSERT_TRUE(w.magick);
        EXPECT_EQ(maxDifference(*w.magick, src), 0);
    }
    // The transparent palette cannot stay indexed; it must come back as Rgba8 showing the same
    // pixels.
    const Written& clear = written.back();
    EXPECT_EQ(clear.decoded.layout, PixelLayout::Rgba8);
    EXPECT_EQ(maxDifference(clear.decoded, frames.back()), 0);
    ASSERT_TRUE(clear.magick);
    EXPECT_EQ(maxDifference(*clear.magick, frames.back()), 0);
}

TEST(TiffEncode, KeepsTheIccProfile) {
    Image src = makeTestImage(16, 9, PixelLayout::Rgb8);
    // A header-only profile is enough: nobody interprets it on the way through.
    src.icc.assign(132, 0);
    src.icc[3] = 132;
    std::copy_n("acsp", 4, src.icc.begin() + 36);
    TempDir dir;
    const fs::path path = dir / "icc.tiff";
    writeFile(path, tiff::encode(src, EncodeOptions{}).value());
    auto back = decodeFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->icc, src.icc);
    // ImageMagick finds the same bytes.
    ASSERT_EQ(run("convert-im6.q16 " + shellQuote(path.string()) + " " + shellQuote((dir / "p.icc").string()) + " 2>&1"), 0);
    EXPECT_EQ(readFile(dir / "p.icc"), src.icc);
}

TEST(TiffCodec, ConcurrentCallsGiveTheSameResults) {
    const std::vector<std::string> names = {"libtiffpic/ycbcr-cat.tif", "libtiffpic/jello.tif", "libtiffpic/smallliz.tif",
                                            "libtiffpic/depth/flower-rgb-planar-16.tif"};
    std::vector<Bytes> files;
    std::vector<Image> expected;
    for (const auto& n : names) {
        files.push_back(readFile(tiffFixture(n)));
        // Reference decodes are made serially, before any threads start.
        expected.push_back(tiff::decode(files.back()).value());
    }
    const Image& small = expected[3];
    // The serial encoding of expected[3] is the byte-exact reference each thread's encode must
    // match.
    const Bytes encoded = tiff::encode(small, EncodeOptions{}).value();
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round)
                for (std::size_t i = 0; i < files.size(); ++i) {
                    auto img = tiff::decode(files[(i + t) % files.size()]);
                    if (!img || img->pixels != expected[(i + t) % files.size()].pixels) ++mismatches[t];
                    auto enc = tiff::encode(small, EncodeOptions{});
                    if (!enc || enc.value() != encoded) ++mismatches[t];
                }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
