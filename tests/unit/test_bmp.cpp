// The BMP codec: the public suites decoded against their reference renderings (read by
// ImageMagick), damaged files failing cleanly, and our files read back by ImageMagick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "TestSupport.h"
#include "imaging/Codec.h"

using namespace pix;
using namespace pix::test;

namespace {

// Reads the named file through fixture() and readFile and decodes it with bmp::decode; the Result
// is returned as is, so each caller checks ok() before using the image.
Result<Image> decodeBmpFixture(const std::string& name) { return bmp::decode(readFile(fixture(name))); }

// Largest channel difference, treating two fully transparent pixels as equal whatever
// colour they carry; kSizeMismatch when the sizes differ. `where` names the first worst pixel.
int compareVisible(const Image& got, const Image& want, std::string* where = nullptr) {
    // Checked before any conversion, so the loop below can use one offset for both buffers; a size
    // difference shows up as kSizeMismatch rather than as a channel difference.
    if (!sameSize(got, want)) return kSizeMismatch;
    // The loop steps four bytes per pixel and reads alpha at offset 3, so both images go through
    // toRgba8 first, whatever their layouts.
    const Image a = toRgba8(got), b = toRgba8(want);
    int worst = 0;
    for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
        // A pixel is skipped only when both sides are fully transparent; if just one of them is,
        // all four channels are compared and the alpha difference counts.
        if (a.pixels[i + 3] == 0 && b.pixels[i + 3] == 0) continue;
        for (int c = 0; c < 4; ++c) {
            const int d = std::abs(int(a.pixels[i + c]) - int(b.pixels[i + c]));
            // Strictly greater, so `where` keeps the first pixel that reached the worst value and
            // later ties do not replace it.
            if (d > worst) {
                worst = d;
                if (where) {
                    // px counts pixels, not bytes; with width 13 and i = 60, px is 15 and the text
                    // reads "at (2, 1)".
                    const std::size_t px = i / 4;
                    *where = "at (" + std::to_string(px % a.width) + ", " + std::to_string(px / a.width) + ") channel " +
                             std::to_string(c) + ": " + std::to_string(a.pixels[i + c]) + " vs " +
                             std::to_string(b.pixels[i + c]);
                }
            }
        }
    }
    // A result of 0 means every visible channel matches exactly.
    return worst;
}

// Every index refers to a palette entry and the buffer matches the size: what a decoder
// may return for a damaged file.
void expectSane(const Image& img) {
    // These are ASSERTs inside a void helper, so a failure ends this helper but not the calling
    // test.
    ASSERT_GT(img.width, 0u);
    ASSERT_GT(img.height, 0u);
    EXPECT_EQ(img.pixels.size(), img.stride() * img.height);
    if (img.layout == PixelLayout::Indexed8) {
        // An Indexed8 pixel is one byte, so a palette longer than 256 entries could never be fully
        // addressed; the size is checked before the per-index loop.
        ASSERT_LE(img.palette.size(), 256u);
        for (std::uint8_t v : img.pixels) ASSERT_LT(v, img.palette.size());
    }
}

}  // namespace

TEST(BmpDecode, MatchesReferenceRenderings) {
    // file is relative to bmpsuite/, reference to bmpsuite/html/, and layout is the layout the
    // decoder must choose.
    struct Case { const char* file; const char* reference; PixelLayout layout; };
    const PixelLayout I = PixelLayout::Indexed8, Rgb = PixelLayout::Rgb8, Rgba = PixelLayout::Rgba8;
    const Case cases[] = {
        // Good files.
        {"g/pal1.bmp", "pal1.png", I},         {"g/pal1wb.bmp", "pal1.png", I},
        {"g/pal1bg.bmp", "pal1bg.png", I},     {"g/pal4.bmp", "pal4.png", I},
        {"g/pal4gs.bmp", "pal4gs.png", I},     {"g/pal4rle.bmp", "pal4.png", I},
        {"g/pal8.bmp", "pal8.png", I},         {"g/pal8-0.bmp", "pal8.png", I},
        {"g/pal8gs.bmp", "pal8gs.png", I},     {"g/pal8rle.bmp", "pal8.png", I},
        {"g/pal8w126.bmp", "pal8w126.png", I}, {"g/pal8w125.bmp", "pal8w125.png", I},
        {"g/pal8w124.bmp", "pal8w124.png", I}, {"g/pal8topdown.bmp", "pal8.png", I},
        {"g/pal8nonsquare.bmp", "pal8nonsquare-e.png", I},
        {"g/pal8os2.bmp", "pal8.png", I},      {"g/pal8v4.bmp", "pal8.png", I},
        {"g/pal8v5.bmp", "pal8.png", I},       {"g/rgb16.bmp", "rgb16.png", Rgb},
        {"g/rgb16bfdef.bmp", "rgb16.png", Rgb}, {"g/rgb16-565.bmp", "rgb16-565.png", Rgb},
        {"g/rgb16-565pal.bmp", "rgb16-565.png", Rgb},
        {"g/rgb24.bmp", "rgb24.png", Rgb},     {"g/rgb24pal.bmp", "rgb24.png", Rgb},
        {"g/rgb32.bmp", "rgb24.png", Rgb},     {"g/rgb32bfdef.bmp", "rgb24.png", Rgb},
        {"g/rgb32bf.bmp", "rgb24.png", Rgb},
        // Questionable ones we read: 2-bit, short palettes, OS/2 2.x, odd masks and headers.
        {"q/pal1p1.bmp", "pal1p1.png", I},     {"q/pal2.bmp", "pal2.png", I},
        {"q/pal2color.bmp", "pal2color.png", I}, {"q/pal8offs.bmp", "pal8.png", I},
        {"q/pal8oversizepal.bmp", "pal8.png", I}, {"q/pal8os2sp.bmp", "pal8.png", I},
        {"q/pal8os2v2.bmp", "pal8.png", I},    {"q/pal8os2v2-16.bmp", "pal8.png", I},
        {"q/rgb16-231.bmp", "rgb16-231.png", Rgb}, {"q/rgb16faketrns.bmp", "rgb16.png", Rgb},
        {"q/rgba16-4444.bmp", "rgba16-4444.png", Rgba},
        {"q/rgb24prof.bmp", "rgb24.png", Rgb}, {"q/rgb24rle24.bmp", "pal8.png", Rgb},
        {"q/rgb32h52.bmp", "rgb24.png", Rgb},  {"q/rgba32-1010102.bmp", "rgba32-1010102.png", Rgba},
        {"q/rgba32abf.bmp", "rgba32.png", Rgba}, {"q/rgba32h56.bmp", "rgba32.png", Rgba},
        // Alpha bytes in a BI_RGB file that are not all zero are taken as alpha.
        {"q/rgb32fakealpha.bmp", "fakealpha.png", Rgba},
        // RLE delta and early end-of-line codes: the undefined pixels are transparent.
        {"q/pal4rletrns.bmp", "pal4rletrns.png", I}, {"q/pal4rlecut.bmp", "pal4rlecut.png", I},
        {"q/pal8rletrns.bmp", "pal8rletrns.png", I}, {"q/pal8rlecut.bmp", "pal8rlecut.png", I},
        // Bad, but with a clear reading.
        {"b/rgb16-880.bmp", "rgb16-880.png", Rgb},
    };
    // The references are collected in case order so that wanted[i] belongs to cases[i].
    std::vector<std::string> references;
    for (const Case& c : cases) references.push_back(fixture(std::string("bmpsuite/html/") + c.reference));
    // All references are decoded in one call; each element is optional and is checked at the point
    // of use.
    const auto wanted = decodeAllWithImageMagick(references);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        auto got = decodeBmpFixture(std::string("bmpsuite/") + c.file);
        ASSERT_TRUE(got.ok()) << got.error().message;
        // Layouts are compared by name, so a mismatch prints readable names.
        EXPECT_EQ(layoutName(got->layout), std::string(layoutName(c.layout)));
        // Only indexed results get the palette bounds check here.
        if (got->layout == PixelLayout::Indexed8) expectSane(got.value());
        ASSERT_TRUE(wanted[i].has_value());
        std::string where;
        // On failure, `where` reports the first worst pixel and both channel values.
        EXPECT_EQ(compareVisible(got.value(), *wanted[i], &where), 0) << where;
    }
}

TEST(BmpDecode, OtherSuitesMatchTheirReferences) {
    struct Case { std::string file, reference; };
    std::vector<Case> cases = {
        {"gdk-pixbuf/mandatory-bitmasks.bmp", "gdk-pixbuf/mandatory-bitmasks.bmp.ref.png"},
    };
    // The image crate's small V3 (Adobe 52/56-byte), V4, V5 and top-down variants.
    for (const auto& e : fs::directory_iterator(fixture("image-rs-image/bmp-reference"))) {
        // The source name is the reference name minus its last four characters; a reference
        // "x.bmp.png" pairs with "image-rs-image/bmp/x.bmp".
        const std::string ref = e.path().filename().string();
        cases.push_back({"image-rs-image/bmp/" + ref.substr(0, ref.size() - 4), "image-rs-image/bmp-reference/" + ref});
    }
    // Requires more than the single listed case plus a few, so an empty or missing reference
    // folder cannot let the test pass with nothing checked.
    ASSERT_GT(cases.size(), 20u);
    std::vector<std::string> references;
    for (const Case& c : cases) references.push_back(fixture(c.reference));
    const auto wanted = decodeAllWithImageMagick(references);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].file);
        auto got = bmp::decode(readFile(fixture(cases[i].file)));
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_TRUE(wanted[i].has_value());
        std::string where;
        EXPECT_EQ(compareVisible(got.value(), *wanted[i], &where), 0) << where;
    }
}

// Each file must be rejected, and with the listed kind of error rather than merely some error.
TEST(BmpDecode, RejectsBadHeadersWithTheRightKind) {
    struct Case { const char* file; ErrorKind kind; };
    const Case cases[] = {
        {"bmpsuite/b/badbitcount.bmp", ErrorKind::Corrupt},
        {"bmpsuite/b/badheadersize.bmp", ErrorKind::Corrupt},
        {"bmpsuite/b/badpalettesize.bmp", ErrorKind::Corrupt},
        {"bmpsuite/b/badplanes.bmp", ErrorKind::Corrupt},
        {"bmpsuite/b/badwidth.bmp", ErrorKind::Corrupt},
        {"bmpsuite/b/reallybig.bmp", ErrorKind::TooLarge},
        {"bmpsuite/b/shortfile.bmp", ErrorKind::Truncated},
        {"bmpsuite/q/pal1huffmsb.bmp", ErrorKind::Unsupported},
        {"bmpsuite/q/rgba64.bmp", ErrorKind::Unsupported},
        {"gdk-pixbuf/cve-2015-4491.bmp", ErrorKind::TooLarge},
        {"image-rs-image/bad/Bad_clrsUsed.bmp", ErrorKind::Corrupt},
        {"image-rs-image/bad/Bad_height.bmp", ErrorKind::TooLarge},
        {"image-rs-image/bad/Bad_width.bmp", ErrorKind::TooLarge},
        {"image-rs-image/bad/Bad_shortfile.bmp", ErrorKind::Truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto got = bmp::decode(readFile(fixture(c.file)));
        ASSERT_FALSE(got.ok());
        // The kinds are compared as ints so that gtest can print both values on a mismatch.
        EXPECT_EQ(int(got.error().kind), int(c.kind)) << got.error().message;
        EXPECT_FALSE(got.error().message.empty());
    }
}

TEST(BmpDecode, DamagedFilesFailCleanlyOrDecodeSanely) {
    std::vector<fs::path> files;
    // Good files are walked here too, so every prefix cut below also runs on files that decode.
    for (const char* dir : {"bmpsuite/b", "bmpsuite/q", "image-rs-image/bad", "image-rs-image/bmp", "gdk-pixbuf"})
        for (const auto& e : fs::directory_iterator(fixture(dir)))
            if (e.path().extension() == ".bmp") files.push_back(e.path());
    // Guards against the folders being missing, which would make both loops empty.
    ASSERT_GT(files.size(), 40u);
    // Counts full-file successes; the check at the end stops a decoder that rejects everything
    // from passing.
    int decoded = 0;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        const Bytes bytes = readFile(f);
        auto got = bmp::decode(bytes);
        if (got.ok()) {
            ++decoded;
            expectSane(got.value());
            // Cutting a huge frame short only repeats the same work.
            if (std::uint64_t{got->width} * got->height > (1u << 22)) continue;
        } else {
            EXPECT_FALSE(got.error().message.empty());
        }
        // Every prefix of a file is a truncated file: none may read past its end.
        for (std::size_t cut : {std::size_t{2}, std::size_t{17}, std::size_t{30}, bytes.size() / 2, bytes.size() - 1}) {
            // Cuts at or past the end are skipped; for a 20-byte file the cuts are 2, 17, 10 and
            // 19, and 30 is dropped.
            if (cut >= bytes.size()) continue;
            // A copy of exactly that length, so that a sanitizer build sees any overread.
            const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            auto part = bmp::decode(prefix);
            // A failing prefix is acceptable; only a prefix that does decode must come out sane.
            if (part.ok()) expectSane(part.value());
        }
    }
    EXPECT_GT(decoded, 20);
}

// An RLE8 bitmap (bottom-up, two palette entries) around the given stream.
static Bytes rle8Bitmap(std::uint32_t w, std::uint32_t h, const Bytes& stream) {
    Bytes b;
    // Fields are written little-endian, low byte first, as BMP stores them.
    auto u16 = [&](std::uint32_t v) { b.push_back(std::uint8_t(v)); b.push_back(std::uint8_t(v >> 8)); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    // 62 bytes: the 14-byte file header, the 40-byte info header and two 4-byte palette entries;
    // this is also the pixel-data offset written below.
    const std::uint32_t bits = 14 + 40 + 8;
    b.push_back('B');
    b.push_back('M');
    // The file-size field covers the headers, the palette and the stream.
    u32(bits + static_cast<std::uint32_t>(stream.size()));
    u32(0);
    u32(bits);
    // Header size 40, width, positive height (bottom-up), one plane, 8 bits per pixel, compression
    // 1 (RLE8), and the stream length as the image size.
    u32(40), u32(w), u32(h), u16(1), u16(8), u32(1), u32(static_cast<std::uint32_t>(stream.size()));
    // 2835 pixels per metre on both axes, two colours used, and 0 important colours.
    u32(2835), u32(2835), u32(2), u32(0);
    // Each entry is written as its bytes in blue, green, red, reserved order; 0x00FF8040 gives the
    // bytes 40 80 FF 00.
    u32(0x00000000), u32(0x00FF8040);  // black, and (64, 128, 255)
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

TEST(BmpDecode, RleStreamsMustBeAbleToPaintALargePicture) {
    // Painted whole: every row is runs of 255 (and the rest) of index 1, then end of line.
    const std::uint32_t w = 8192, h = 4096;  // 33.5 megapixels, over the free allowance
    Bytes painted;
    for (std::uint32_t y = 0; y < h; ++y) {
        // A row of 8192 takes 33 runs: 32 of 255 pixels make 8160, and min(255, 32) gives a last
        // run of 32.
        for (std::uint32_t x = 0; x < w; x += 255) painted.insert(painted.end(), {std::uint8_t(std::min(255u, w - x)), 1});
        // The escape {0, 0} ends the row; after the last row, {0, 1} ends the bitmap.
        painted.insert(painted.end(), {0, 0});
    }
    painted.insert(painted.end(), {0, 1});
    auto whole = bmp::decode(rle8Bitmap(w, h, painted));
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    ASSERT_EQ(whole->layout, PixelLayout::Indexed8);
    EXPECT_EQ(whole->palette.size(), 2u);  // nothing skipped, so no transparent entry
    // All 8192 × 4096 = 33,554,432 indices must be 1.
    EXPECT_EQ(std::count(whole->pixels.begin(), whole->pixels.end(), 1), std::ptrdiff_t{w} * h);

    // The same picture with a stream that ends at once: nothing could paint it.
    auto empty = bmp::decode(rle8Bitmap(w, h, Bytes{0, 1}));
    // The same header with a stream that is only the end-of-bitmap escape {0, 1}.
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind, ErrorKind::Corrupt);
    // The message has to name the picture's dimensions.
    EXPECT_NE(empty.error().message.find("8192 x 4096"), std::string::npos) << empty.error().message;

    // A small picture may be skipped: what its stream leaves out comes out transparent.
    auto small = bmp::decode(rle8Bitmap(64, 64, Bytes{3, 1, 0, 1}));
    ASSERT_TRUE(small.ok()) << small.error().message;
    // Unpainted pixels point to a third palette entry that has alpha 0.
    ASSERT_EQ(small->palette.size(), 3u);
    EXPECT_EQ(small->palette[2].a, 0);
    EXPECT_EQ(small->pixels[63 * 64], 1);  // bottom-up: the stream's first row is the last
    // Pixel 3 of that row is the first one the run did not paint, so it holds index 2.
    EXPECT_EQ(small->pixels[63 * 64 + 3], 2);
}

TEST(BmpDecode, EmbeddedProfileAndStreams) {
    auto prof = decodeBmpFixture("bmpsuite/q/rgb24prof.bmp");
    ASSERT_TRUE(prof.ok());
    // An ICC profile starts with its own size (big-endian) and has "acsp" at 36.
    ASSERT_GT(prof->icc.size(), 128u);
    const auto& icc = prof->icc;
    // The first four bytes, read big-endian, must equal the profile's length; the bytes 00 00 0C
    // 48 would mean 3144.
    EXPECT_EQ((std::size_t{icc[0]} << 24) | (icc[1] << 16) | (icc[2] << 8) | icc[3], icc.size());
    EXPECT_EQ(std::memcmp(icc.data() + 36, "acsp", 4), 0);
    // A file with no profile leaves icc empty.
    EXPECT_TRUE(decodeBmpFixture("bmpsuite/g/rgb24.bmp")->icc.empty());

    // BI_PNG and BI_JPEG hand their stream to those decoders.
    auto png = decodeBmpFixture("bmpsuite/q/rgb24png.bmp");
    ASSERT_TRUE(png.ok()) << png.error().message;
    // The embedded PNG must match its reference exactly.
    EXPECT_EQ(compareVisible(png.value(), *decodeWithImageMagick(fixture("bmpsuite/html/rgb24.png"))), 0);
    auto jpg = decodeBmpFixture("bmpsuite/q/rgb24jpeg.bmp");
    ASSERT_TRUE(jpg.ok()) << jpg.error().message;
    // The JPEG is allowed a difference of up to 2 per channel.
    EXPECT_LE(compareVisible(jpg.value(), *decodeWithImageMagick(fixture("bmpsuite/html/rgb24.jpg"))), 2);
}

TEST(BmpSniff, RecognisesTheHeaderSizesItReads) {
    auto header = [](std::uint32_t size) {
        // Sixty-four zero bytes, "BM", and the header size at offset 14, where the info header
        // begins.
        Bytes b(64, 0);
        b[0] = 'B', b[1] = 'M';
        std::memcpy(b.data() + 14, &size, 4);  // little-endian host, as on every target
        return b;
    };
    // The header sizes that must be recognised.
    for (std::uint32_t size : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u}) EXPECT_TRUE(bmp::sniff(header(size))) << size;
    // Sizes in between or beyond these must not be recognised.
    for (std::uint32_t size : {0u, 11u, 66u, 100u, 125u, 0x28000000u}) EXPECT_FALSE(bmp::sniff(header(size))) << size;
    Bytes ba = header(40);
    ba[1] = 'A';  // an OS/2 bitmap array
    EXPECT_FALSE(bmp::sniff(ba));
    // Seventeen bytes stop short of the header-size field at offsets 14 to 17, so sniff must say
    // no.
    EXPECT_FALSE(bmp::sniff(ByteView(header(40).data(), 17)));
    EXPECT_TRUE(bmp::sniff(readFile(fixture("bmpsuite/g/pal8os2.bmp"))));
}

TEST(BmpEncode, EveryAcceptedLayoutRoundTripsThroughImageMagick) {
    // bitCount is expected at byte 28, headerSize at offset 14, and readBack is the layout
    // bmp::decode gives back.
    struct Case { const char* name; Image image; int bitCount; std::uint32_t headerSize; PixelLayout readBack; };
    Image indexedClear = makeIndexedImage(13, 7, 5, true);
    const Case cases[] = {
        {"Rgb8", makeTestImage(13, 7, PixelLayout::Rgb8), 24, 40, PixelLayout::Rgb8},
        {"Rgba8", makeTestImage(13, 7, PixelLayout::Rgba8), 32, 124, PixelLayout::Rgba8},
        {"Indexed8", makeIndexedImage(13, 7, 200, false), 8, 40, PixelLayout::Indexed8},
        {"Indexed8 with a clear entry", indexedClear, 32, 124, PixelLayout::Rgba8},
        {"Gray8", makeTestImage(13, 7, PixelLayout::Gray8), 8, 40, PixelLayout::Indexed8},
        {"1 x 1", makeTestImage(1, 1, PixelLayout::Rgb8), 24, 40, PixelLayout::Rgb8},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only layouts in bmp::kAccepts are used here; converted layouts are covered by
        // OtherLayoutsAreConvertedFirst.
        ASSERT_TRUE(bmp::kAccepts & layoutBit(c.image.layout));
        auto encoded = bmp::encode(c.image, EncodeOptions{});
        ASSERT_TRUE(encoded.ok()) << encoded.error().message;
        const Bytes& b = encoded.value();
        // Longer than the 14-byte file header plus the 40-byte info header.
        ASSERT_GT(b.size(), 54u);
        // Byte 28 is the low byte of the bit-count field, 14 bytes into the info header.
        EXPECT_EQ(b[28], c.bitCount);
        std::uint32_t headerSize, fileSize;
        // The memcpy reads assume a little-endian host, as in the sniff test above.
        std::memcpy(&headerSize, b.data() + 14, 4);
        std::memcpy(&fileSize, b.data() + 2, 4);
        EXPECT_EQ(headerSize, c.headerSize);
        // The file-size field must equal the encoded length.
        EXPECT_EQ(fileSize, b.size());

        // One file name is reused and overwritten for every case.
        const fs::path file = dir / "out.bmp";
        writeFile(file, b);
        const auto theirs = decodeWithImageMagick(file);
        ASSERT_TRUE(theirs.has_value());
        // ImageMagick's reading must match the source image exactly.
        EXPECT_EQ(maxDifference(*theirs, c.image), 0);

        auto ours = bmp::decode(b);
        ASSERT_TRUE(ours.ok()) << ours.error().message;
        EXPECT_EQ(layoutName(ours->layout), std::string(layoutName(c.readBack)));
        EXPECT_EQ(maxDifference(ours.value(), c.image), 0);
        // When indexed data comes back indexed, the palette and every index must match, not just
        // the colours; Gray8 comes back as Indexed8 but is excluded because its source is not
        // Indexed8.
        if (c.image.layout == PixelLayout::Indexed8 && ours->layout == PixelLayout::Indexed8) {
            EXPECT_EQ(ours->palette, c.image.palette);
            EXPECT_EQ(ours->pixels, c.image.pixels);
        }
    }
}

TEST(BmpEncode, OtherLayoutsAreConvertedFirst) {
    const Image deep = makeTestImage(5, 3, PixelLayout::Rgba16);
    auto encoded = bmp::encode(deep, EncodeOptions{});
    ASSERT_TRUE(encoded.ok()) << encoded.error().message;
    auto back = bmp::decode(encoded.value());
    ASSERT_TRUE(back.ok());
    // Rgba16 is not an accepted layout, so the encoder converts it first and it reads back as
    // Rgba8.
    EXPECT_EQ(back->layout, PixelLayout::Rgba8);
    // A tolerance of 1 allows for rounding from 16 to 8 bits per channel.
    EXPECT_LE(maxDifference(back.value(), deep), 1);
}
