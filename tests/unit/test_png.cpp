// PNG reading against ImageMagick over the whole PngSuite, corrupt files, and the writer:
// every layout and each lossless reduction checked by ImageMagick, pngfix and our reader.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <algorithm>
#include <sstream>

#include "TestSupport.h"
#include "imaging/Codec.h"

using namespace pix;
using namespace pix::test;

namespace {

// A gAMA of 1.0 makes ImageMagick call the samples linear and convert them to sRGB on
// output; declaring them sRGB keeps the stored values, which is what we compare.
// ImageMagick truncates some 16-bit samples to 8 bits where we round, hence a tolerance
// of 1 on 16-bit files.
const std::string kLinearAsStored = "-set colorspace sRGB";

// Lists the PngSuite fixtures, keeping either the corrupt files (names starting with 'x') or the
// rest. The sort fixes the order, and the test that calls this matches `files[i]` to the
// ImageMagick result at the same index.
std::vector<fs::path> pngSuite(bool corrupt) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fixture("pngsuite")))
        if (e.path().extension() == ".png" && (e.path().filename().string()[0] == 'x') == corrupt) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Plain byte search anywhere in the file, not a chunk walk; it only tells whether the four letters
// of a chunk type appear.
bool contains(const Bytes& data, std::string_view text) {
    return std::search(data.begin(), data.end(), text.begin(), text.end()) != data.end();
}

// PngSuite names say colour type and depth ("basn0g16": grey, 16 bits); tRNS on grey or
// RGB turns into an alpha channel.
PixelLayout expectedLayout(const std::string& name, bool hasTrns) {
    // For "basn0g16", index 4 is '0' (grey) and characters 6-7 are "16", which gives Gray16, or
    // GrayAlpha16 when tRNS is present.
    const char type = name[4];
    const bool deep = name.substr(6, 2) == "16";
    switch (type) {
    // Only grey and RGB gain alpha from tRNS. Type 3 stays Indexed8 whatever its depth or
    // transparency, and types 4 and 6 already have alpha; the default case covers '6'.
    case '0': return hasTrns ? (deep ? PixelLayout::GrayAlpha16 : PixelLayout::GrayAlpha8) : (deep ? PixelLayout::Gray16 : PixelLayout::Gray8);
    case '2': return hasTrns ? (deep ? PixelLayout::Rgba16 : PixelLayout::Rgba8) : (deep ? PixelLayout::Rgb16 : PixelLayout::Rgb8);
    case '3': return PixelLayout::Indexed8;
    case '4': return deep ? PixelLayout::GrayAlpha16 : PixelLayout::GrayAlpha8;
    default: return deep ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
    }
}

TEST(PngDecode, PngSuiteMatchesImageMagick) {
    auto files = pngSuite(false);
    // Beyond PngSuite: an APNG (its default image), a damaged iCCP (the pixels must
    // survive) and an index past the palette.
    const std::vector<fs::path> extra = {fixture("image-png/basic_f20.png"), fixture("image-png/broken_iccp.png"),
                                         fixture("image-png/invalid_palette_index.png")};
    // Checked before the extras are appended, so the threshold counts only the suite and fails if
    // its fixtures are missing.
    ASSERT_GT(files.size(), 150u);
    files.insert(files.end(), extra.begin(), extra.end());
    const auto reference = decodeAllWithImageMagick(files, kLinearAsStored);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string name = files[i].filename().string();
        SCOPED_TRACE(name);
        const Bytes data = readFile(files[i]);
        auto ours = png::decode(data);
        ASSERT_TRUE(ours.ok()) << ours.error().message;
        // The extras sit at the end and their names do not follow the suite's scheme, so the
        // layout is checked only for the suite's own files.
        if (i < files.size() - extra.size()) {
            EXPECT_EQ(ours->layout, expectedLayout(name, contains(data, "tRNS")));
        }
        ASSERT_TRUE(reference[i].has_value());
        EXPECT_LE(maxDifference(*ours, *reference[i]), layoutIs16(ours->layout) ? 1 : 0);
    }
}

TEST(PngDecode, InterlacedFilesEqualTheirPlainTwins) {
    int pairs = 0;
    for (const fs::path& interlaced : pngSuite(false)) {
        std::string name = interlaced.filename().string();
        // Suite names carry 'i' (interlaced) or 'n' (not) at index 3. Swapping the letter names
        // the plain twin, and files without a twin are skipped.
        if (name[3] != 'i') continue;
        name[3] = 'n';
        const fs::path plain = interlaced.parent_path() / name;
        if (!fs::exists(plain)) continue;
        SCOPED_TRACE(name);
        auto a = png::decode(readFile(interlaced));
        auto b = png::decode(readFile(plain));
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a->layout, b->layout);
        EXPECT_EQ(a->palette, b->palette);
        EXPECT_EQ(a->pixels, b->pixels);
        ++pairs;
    }
    // A floor on the pairs found, so a fixture set that matched nothing does not pass quietly.
    EXPECT_GE(pairs, 30);
}

// Builds one chunk: a big-endian length, the type, the data, then a CRC over the type and data
// only. The +4 skips the length field.
Bytes chunk(std::string_view type, const Bytes& data) {
    const std::uint32_t n = static_cast<std::uint32_t>(data.size());
    Bytes out = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    for (char c : type) out.push_back(static_cast<std::uint8_t>(c));
    out.insert(out.end(), data.begin(), data.end());
    const std::uint32_t crc = libdeflate_crc32(0, out.data() + 4, out.size() - 4);
    out.insert(out.end(), {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)});
    return out;
}

TEST(PngDecode, SuggestedPaletteAfterTransparencyIsAccepted) {
    // An RGB file with tRNS and then a (suggested) PLTE: out of order, read by libpng
    // with a warning and refused by libspng; the transparency must survive.
    const Bytes original = readFile(fixture("pngsuite/tbrn2c08.png"));
    const std::string_view trns = "tRNS";
    // `trnsAt` is the offset of the type letters. The chunk's length sits in the four bytes before
    // it, and only its low two bytes are read.
    const auto trnsAt = static_cast<std::size_t>(std::search(original.begin(), original.end(), trns.begin(), trns.end()) - original.begin());
    // The next chunk starts after 4 type bytes, the data and 4 CRC bytes. For RGB, tRNS holds 6
    // bytes, so `at` = trnsAt + 14.
    const std::size_t at = trnsAt + 8 + (std::size_t{original[trnsAt - 2]} << 8 | original[trnsAt - 1]);  // behind tRNS
    Bytes modified(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(at));
    // A two-entry palette, black and white: 6 bytes of RGB triples.
    const Bytes plte = chunk("PLTE", {0, 0, 0, 255, 255, 255});
    modified.insert(modified.end(), plte.begin(), plte.end());
    modified.insert(modified.end(), original.begin() + static_cast<std::ptrdiff_t>(at), original.end());

    auto expected = png::decode(original);
    auto reordered = png::decode(modified);
    ASSERT_TRUE(expected.ok());
    ASSERT_TRUE(reordered.ok()) << reordered.error().message;
    // tRNS on an RGB file must still come out as alpha even with a PLTE after it.
    EXPECT_EQ(reordered->layout, PixelLayout::Rgba8);
    EXPECT_EQ(reordered->pixels, expected->pixels);
}

TEST(PngDecode, SixteenBitSamplesAreKeptNativeEndian) {
    // basn0g16 is a grey ramp; its first row rises in steps that are not multiples of 257.
    auto img = png::decode(readFile(fixture("pngsuite/basn0g16.png")));
    ASSERT_TRUE(img.ok());
    ASSERT_EQ(img->layout, PixelLayout::Gray16);
    // Reading the buffer as uint16 directly is only meaningful because the samples are expected in
    // native order.
    const auto* row = reinterpret_cast<const std::uint16_t*>(img->row(0));
    bool fine = false;
    // Widening an 8-bit value v gives v * 257. Any sample that is not a multiple of 257 shows that
    // real 16-bit precision was kept.
    for (std::uint32_t x = 0; x < img->width; ++x) fine |= row[x] % 257 != 0;
    EXPECT_TRUE(fine);
    // Byte-swapped samples would break the ramp's order.
    EXPECT_LT(row[0], row[1]);
}

TEST(PngDecode, CorruptFilesAreRejected) {
    std::vector<fs::path> files = pngSuite(true);
    for (const auto& e : fs::directory_iterator(fixture("image-png")))
        if (e.path().filename().string().rfind("x_", 0) == 0) files.push_back(e.path());
    // Pins the fixture count (14 suite files plus 8 "x_" files), so a lost fixture fails here
    // instead of shrinking the test.
    ASSERT_EQ(files.size(), 14u + 8u);
    for (const fs::path& f : files) {
        auto img = png::decode(readFile(f));
        EXPECT_FALSE(img.ok()) << f.filename();
        if (!img.ok()) {
            EXPECT_FALSE(img.error().message.empty());
        }
    }
}

// A file whose IHDR claims `width` x `height` with a few bytes of real image data after it.
Bytes pngWithHeader(std::uint32_t width, std::uint32_t height) {
    // The eight-byte PNG signature. The IHDR after it gives depth 8, colour type 2 (RGB) and zero
    // compression, filter and interlace methods.
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Bytes& c : {chunk("IHDR", {std::uint8_t(width >> 24), std::uint8_t(width >> 16), std::uint8_t(width >> 8),
                                          std::uint8_t(width), std::uint8_t(height >> 24), std::uint8_t(height >> 16),
                                          std::uint8_t(height >> 8), std::uint8_t(height), 8, 2, 0, 0, 0}),
                           chunk("IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01}), chunk("IEND", {})})
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

TEST(PngDecode, HugeHeaderFails) {
    // 100000 x 100000 is 10^10 pixels, or 3 x 10^10 bytes at three bytes each, so the decode must
    // fail with TooLarge rather than try.
    auto bomb = png::decode(pngWithHeader(100000, 100000));
    ASSERT_FALSE(bomb.ok());
    EXPECT_EQ(bomb.error().kind, ErrorKind::TooLarge);
}

TEST(PngDecode, MetadataProfileAndOrientation) {
    auto withProfile = png::decode(readFile(fixture("gdk-pixbuf/icc-profile.png")));
    ASSERT_TRUE(withProfile.ok());
    std::string profile;
    // ImageMagick's icc:- writes the embedded profile to stdout, and the decoder's profile must
    // match it byte for byte.
    ASSERT_EQ(run("convert-im6.q16 " + shellQuote(fixture("gdk-pixbuf/icc-profile.png")) + " icc:- 2>/dev/null", &profile), 0);
    EXPECT_EQ(std::string(withProfile->icc.begin(), withProfile->icc.end()), profile);

    auto broken = png::decode(readFile(fixture("image-png/broken_iccp.png")));
    ASSERT_TRUE(broken.ok());
    // A damaged iCCP still decodes; only the profile is dropped.
    EXPECT_TRUE(broken->icc.empty());

    auto rotated = png::decode(readFile(fixture("image-png/F-exif-chunk-early.png")));
    ASSERT_TRUE(rotated.ok());
    EXPECT_EQ(rotated->orientation, 6);
    // Without any EXIF the orientation defaults to 1.
    EXPECT_EQ(png::decode(readFile(fixture("pngsuite/basn2c08.png")))->orientation, 1);
}

// --- Writing -----------------------------------------------------------------------------

struct Written {
    std::uint8_t bitDepth, colorType;
};

// IHDR data begins at 16 (8 signature, 4 length, 4 type). Width and height take 8 bytes, so the
// bit depth is at 24 and the colour type at 25.
Written header(const Bytes& png) { return {png.at(24), png.at(25)}; }

// Each case: a frame, and the bit depth / colour type the file must use for it. Frames
// that cannot be reduced come back from our reader in their own layout, bit for bit.
struct EncodeCase {
    std::string name;
    Image image;
    Written expected;
    // When true, the file may use a smaller layout, so only pixel values are compared, not layout,
    // raw bytes or palette.
    bool reduced = false;
};

Image grayLookingRgb() {
    Image img = makeTestImage(37, 23, PixelLayout::Rgb8);
    // Copying red into green and blue makes every pixel grey, which lets the writer store colour
    // type 0.
    for (std::size_t i = 0; i < img.pixels.size(); i += 3) img.pixels[i + 1] = img.pixels[i + 2] = img.pixels[i];
    return img;
}

Image opaque(PixelLayout layout) {
    Image img = makeTestImage(37, 23, layout);
    const int ch = channelCount(layout);
    for (std::size_t p = 0; p < std::size_t{img.width} * img.height; ++p) {
        // Alpha is the last channel. For 16-bit layouts the index counts samples, not bytes.
        if (layoutIs16(layout)) reinterpret_cast<std::uint16_t*>(img.pixels.data())[p * ch + ch - 1] = 65535;
        else img.pixels[p * ch + ch - 1] = 255;
    }
    return img;
}

Image widened16() {
    Image img = makeTestImage(37, 23, PixelLayout::Rgba16);
    // Both bytes of each sample become equal, so every value is v * 257, an exact widening of an
    // 8-bit value whatever the byte order. That is why 8 bits suffice.
    for (std::size_t i = 0; i < img.pixels.size(); i += 2) img.pixels[i] = img.pixels[i + 1];
    return img;
}

Image fewColors(PixelLayout layout, int colors) {
    Image img = makeTestImage(37, 23, layout);
    const int ch = channelCount(layout);
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x) {
            // `k` cycles through `colors` values in runs of three pixels. For RGBA, alpha differs
            // per colour (0, 128, 255), so three colours need a palette with transparency.
            const int k = static_cast<int>((x / 3 + y) % static_cast<std::uint32_t>(colors));
            std::uint8_t* p = img.row(y) + x * ch;
            p[0] = static_cast<std::uint8_t>(40 * k), p[1] = static_cast<std::uint8_t>(255 - 30 * k), p[2] = 7;
            if (ch == 4) p[3] = k == 0 ? 0 : k == 1 ? 128 : 255;
        }
    return img;
}

Image bilevel() {
    Image img = makeTestImage(37, 23, PixelLayout::Gray8);
    // Thresholding leaves only 0 and 255, which fit in 1-bit grey.
    for (auto& v : img.pixels) v = v > 100 ? 255 : 0;
    return img;
}

// Palette depth is the smallest PNG depth (1, 2, 4, 8) that holds the colour count: 2 colours give
// 1 bit, 3 give 2, 5 and 11 give 4, 200 give 8.
std::vector<EncodeCase> encodeCases() {
    return {
        {"Gray8", makeTestImage(37, 23, PixelLayout::Gray8), {8, 0}},
        {"GrayAlpha8", makeTestImage(37, 23, PixelLayout::GrayAlpha8), {8, 4}},
        {"Rgb8", makeTestImage(37, 23, PixelLayout::Rgb8), {8, 2}},
        {"Rgba8", makeTestImage(37, 23, PixelLayout::Rgba8), {8, 6}},
        {"Gray16", makeTestImage(37, 23, PixelLayout::Gray16), {16, 0}},
        {"GrayAlpha16", makeTestImage(37, 23, PixelLayout::GrayAlpha16), {16, 4}},
        {"Rgb16", makeTestImage(37, 23, PixelLayout::Rgb16), {16, 2}},
        {"Rgba16", makeTestImage(37, 23, PixelLayout::Rgba16), {16, 6}},
        {"Indexed2", makeIndexedImage(37, 23, 2, false), {1, 3}},
        {"Indexed11", makeIndexedImage(37, 23, 11, true), {4, 3}},
        {"Indexed200", makeIndexedImage(37, 23, 200, true), {8, 3}},
        // Lossless reductions.
        {"grey RGB", grayLookingRgb(), {8, 0}, true},
        {"opaque RGBA", opaque(PixelLayout::Rgba8), {8, 2}, true},
        {"opaque GrayAlpha16", opaque(PixelLayout::GrayAlpha16), {16, 0}, true},
        {"16-bit of 8-bit values", widened16(), {8, 6}, true},
        {"RGB of 5 colours", fewColors(PixelLayout::Rgb8, 5), {4, 3}, true},
        {"RGBA of 3 colours", fewColors(PixelLayout::Rgba8, 3), {2, 3}, true},
        {"bilevel grey", bilevel(), {1, 0}, true},
    };
}

TEST(PngEncode, EveryLayoutRoundTripsThroughImageMagickAndOurReader) {
    const auto cases = encodeCases();
    TempDir dir;
    std::vector<fs::path> files;
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = png::encode(c.image, EncodeOptions{});
        ASSERT_TRUE(encoded.ok()) << encoded.error().message;
        EXPECT_EQ(header(*encoded).bitDepth, c.expected.bitDepth);
        EXPECT_EQ(header(*encoded).colorType, c.expected.colorType);

        auto back = png::decode(*encoded);
        ASSERT_TRUE(back.ok()) << back.error().message;
        // Pixel values must match exactly for every case, reduced or not.
        EXPECT_EQ(maxDifference(*back, c.image), 0);
        if (!c.reduced) {
            EXPECT_EQ(back->layout, c.image.layout);
            EXPECT_EQ(back->pixels, c.image.pixels);
            EXPECT_EQ(back->palette, c.image.palette);
        }

        files.push_back(dir / (std::to_string(files.size()) + ".png"));
        writeFile(files.back(), *encoded);
        std::string report;
        // pngfix must exit with 0 for each written file; its report is shown on failure.
        EXPECT_EQ(run("pngfix " + shellQuote(files.back().string()), &report), 0) << report;
    }
    // One ImageMagick batch for all files. `files[i]` belongs to `cases[i]` because each case that
    // reaches here pushed exactly one file.
    const auto reference = decodeAllWithImageMagick(files, kLinearAsStored);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(reference[i].has_value());
        EXPECT_LE(maxDifference(*reference[i], cases[i].image), layoutIs16(cases[i].image.layout) ? 1 : 0);
    }
}

TEST(PngEncode, ProfileIsWrittenAndReadBack) {
    auto source = png::decode(readFile(fixture("gdk-pixbuf/icc-profile.png")));
    ASSERT_TRUE(source.ok());
    ASSERT_FALSE(source->icc.empty());
    auto encoded = png::encode(*source, EncodeOptions{});
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(png::decode(*encoded)->icc, source->icc);

    TempDir dir;
    writeFile(dir / "icc.png", *encoded);
    std::string profile;
    ASSERT_EQ(run("convert-im6.q16 " + shellQuote((dir / "icc.png").string()) + " icc:- 2>/dev/null", &profile), 0);
    EXPECT_EQ(Bytes(profile.begin(), profile.end()), source->icc);
}

TEST(PngEncode, PhotoLikeContentSurvivesFilterChoice) {
    // Large enough for the filter trial to sample bands instead of the whole picture;
    // smooth in one part and noisy in another so that filters differ.
    Image img = Image::create(700, 500, PixelLayout::Rgb8).value();
    std::uint32_t seed = 1;
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width * 3; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The upper 250 rows are a smooth ramp. The lower rows mix a product pattern with 0-7
            // of pseudo-random noise from the top bits of a linear congruential generator.
            img.row(y)[x] = static_cast<std::uint8_t>(y < 250 ? (x + y) / 4 : (x * y) / 7 + (seed >> 29));
        }
    auto encoded = png::encode(img, EncodeOptions{});
    ASSERT_TRUE(encoded.ok());
    auto back = png::decode(*encoded);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->pixels, img.pixels);
    // Beyond the exact round trip, the output must be under half the raw size.
    EXPECT_LT(encoded->size(), img.pixels.size() / 2);
}

TEST(PngSniff, SignatureOnly) {
    EXPECT_TRUE(png::sniff(readFile(fixture("pngsuite/basn0g01.png"))));
    // A file from the corrupt suite that sniff must reject.
    EXPECT_FALSE(png::sniff(readFile(fixture("pngsuite/xs1n0g01.png"))));
    // Seven of the eight signature bytes: a prefix of the signature is not enough.
    const Bytes seven = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A};
    EXPECT_FALSE(png::sniff(seven));
}

}  // namespace
