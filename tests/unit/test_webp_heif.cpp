// WebP and HEIF/AVIF reading: exact checks against the WebM project's md5 oracle and
// reference frames, heif-convert for HEIF/AVIF, and metadata added with webpmux.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "TestSupport.h"
#include "imaging/Codec.h"

namespace pix::test {
namespace {

// ---------------------------------------------------------------- WebP

// dwebp's output md5 per "<file>.webp.ppm" / ".pam", from the suite's oracle file.
std::map<std::string, std::string> loadOracle() {
    std::map<std::string, std::string> md5;
    std::ifstream in(fixture("libwebp-test-data/libwebp_tests.md5"));
    std::string hash, name;
    while (in >> hash >> name) md5[name] = hash;
    return md5;
}

// Writes the frame as dwebp does: PPM (RGB, alpha dropped) or PAM (RGBA).
Bytes asNetpbm(const Image& decoded, bool pam) {
    const Image rgba = toRgba8(decoded);
    std::string header = pam ? "P7\nWIDTH " + std::to_string(rgba.width) + "\nHEIGHT " + std::to_string(rgba.height) +
                                   "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                             : "P6\n" + std::to_string(rgba.width) + " " + std::to_string(rgba.height) + "\n255\n";
    Bytes out(header.begin(), header.end());
    for (std::size_t i = 0; i < rgba.pixels.size(); i += 4)
        out.insert(out.end(), rgba.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                   rgba.pixels.begin() + static_cast<std::ptrdiff_t>(i + (pam ? 4 : 3)));
    return out;
}

std::string md5Of(const fs::path& file) {
    std::string out;
    if (run("md5sum " + shellQuote(file.string()), &out) != 0) return {};
    return out.substr(0, out.find(' '));
}

TEST(WebPDecode, MatchesMd5OracleExactly) {
    struct Case {
        const char* file;
        PixelLayout layout;
    };
    const Case cases[] = {
        {"lossless4.webp", PixelLayout::Rgba8},             // lossless with alpha
        {"dual_transform.webp", PixelLayout::Rgba8},        // two lossless transforms
        {"color_cache_bits_11.webp", PixelLayout::Rgb8},    // lossless colour cache
        {"alpha_filter_1_method_1.webp", PixelLayout::Rgba8},  // lossy, filtered compressed alpha
        {"lossy_alpha4.webp", PixelLayout::Rgba8},
        {"vp80-00-comprehensive-006.webp", PixelLayout::Rgb8},  // lossy, odd size 175 x 143
        {"bug3.webp", PixelLayout::Rgb8},
        {"very_short.webp", PixelLayout::Rgb8},
        {"small_13x1.webp", PixelLayout::Rgb8},
    };
    const auto oracle = loadOracle();
    TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto decoded = webp::decode(readFile(fixture(std::string("libwebp-test-data/") + c.file)));
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(decoded->layout, c.layout) << layoutName(decoded->layout);
        const bool pam = layoutHasAlpha(c.layout);
        const std::string key = std::string(c.file) + (pam ? ".pam" : ".ppm");
        ASSERT_TRUE(oracle.count(key)) << key;
        writeFile(tmp / key, asNetpbm(*decoded, pam));
        EXPECT_EQ(md5Of(tmp / key), oracle.at(key));
    }
}

TEST(WebPDecode, AnimationGivesItsFirstFrame) {
    auto decoded = webp::decode(readFile(fixture("image-webp/images/animated/random_lossless.webp")));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->width, 64u);
    EXPECT_EQ(decoded->height, 63u);
    EXPECT_EQ(decoded->layout, PixelLayout::Rgb8);  // every frame is opaque
    auto reference = decodeWithImageMagick(fixture("image-webp/reference/animated/random_lossless-1.png"));
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(maxDifference(*decoded, *reference), 0);
}

TEST(WebPDecode, ReadsIccProfileAndExifOrientationChunks) {
    TempDir tmp;
    const Bytes profile = jpeg::decode(readFile(fixture("jpeg-decoder/reftest/mozilla/jpg-srgb-icc.jpg")))->icc;
    ASSERT_FALSE(profile.empty());
    writeFile(tmp / "profile.icc", profile);
    // A big-endian EXIF block, as cameras write it, without JPEG's "Exif\0\0" prefix:
    // IFD0 holding Orientation = 6.
    const Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
    writeFile(tmp / "exif.bin", exif);
    const std::string source = fixture("libwebp-test-data/lossy_alpha4.webp");
    const fs::path withIcc = tmp / "icc.webp", withBoth = tmp / "both.webp";
    ASSERT_EQ(run("webpmux -set icc " + shellQuote((tmp / "profile.icc").string()) + " " + shellQuote(source) + " -o " +
                  shellQuote(withIcc.string()) + " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(run("webpmux -set exif " + shellQuote((tmp / "exif.bin").string()) + " " + shellQuote(withIcc.string()) +
                  " -o " + shellQuote(withBoth.string()) + " >/dev/null 2>&1"),
              0);

    auto plain = webp::decode(readFile(source));
    auto decoded = webp::decode(readFile(withBoth));
    ASSERT_TRUE(plain.ok() && decoded.ok());
    EXPECT_TRUE(plain->icc.empty());
    EXPECT_EQ(plain->orientation, 1);
    EXPECT_EQ(decoded->icc, profile);
    EXPECT_EQ(decoded->orientation, 6);
    EXPECT_EQ(maxDifference(*decoded, *plain), 0);  // metadata leaves the pixels alone
}

TEST(WebPDecode, DamagedFilesFailCleanly) {
    // (Files cut short: TruncatedSources.) An animation whose VP8X header claims a 16384 x 16384 canvas: libwebp would keep two
    // such canvases besides our frame, far over the frame budget.
    Bytes huge = readFile(fixture("image-webp/images/animated/random_lossless.webp"));
    ASSERT_EQ(std::memcmp(huge.data() + 12, "VP8X", 4), 0);
    huge[24] = huge[27] = 0xFF;  // 24-bit little-endian width - 1 and height - 1
    huge[25] = huge[28] = 0x3F;
    huge[26] = huge[29] = 0x00;
    auto decoded = webp::decode(huge);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, ErrorKind::TooLarge) << decoded.error().message;
}

TEST(WebPSniff, NeedsRiffAndWebp) {
    EXPECT_TRUE(webp::sniff(readFile(fixture("libwebp-test-data/bug3.webp"))));
    auto bytes = [](const char (&s)[17]) { return Bytes(s, s + 16); };
    EXPECT_TRUE(webp::sniff(bytes("RIFF\x10\0\0\0WEBPVP8 ")));
    EXPECT_FALSE(webp::sniff(bytes("RIFF\x10\0\0\0WAVEfmt ")));
    EXPECT_FALSE(webp::sniff(bytes("RIFX\x10\0\0\0WEBPVP8 ")));
    EXPECT_FALSE(webp::sniff(Bytes{'R', 'I', 'F', 'F'}));
}

// ---------------------------------------------------------------- HEIF / AVIF

// libheif's own heif-convert, to PNG (16-bit for deep images), read back by ImageMagick.
// ImageMagick 6's own HEIF reader handles alpha differently and is no reference.
std::optional<Image> decodeWithHeifConvert(const std::string& file) {
    TempDir tmp;
    const fs::path png = tmp / "out.png";
    if (run("heif-convert " + shellQuote(file) + " " + shellQuote(png.string()) + " >/dev/null 2>&1") != 0) return std::nullopt;
    return decodeWithImageMagick(png);
}

TEST(HeifDecode, MatchesHeifConvert) {
    struct Case {
        const char* file;
        PixelLayout layout;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"libheif/tests-data/rainbow-451x461.heic", PixelLayout::Rgb8, 451, 461},  // HEVC, odd size
        {"libheif/tests-data/with-alpha-512x512.heic", PixelLayout::Rgba8, 512, 512},
        {"link-u-avif-sample-images/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif", PixelLayout::Rgba8, 128, 128},
        {"link-u-avif-sample-images/plum-blossom-small.profile0.10bpc.yuv420.alpha-full.avif", PixelLayout::Rgba16, 128, 128},
        // Stored 512 x 256 with irot: the colour and its alpha plane must turn together.
        {"libavif/abc_color_irot_alpha_irot.avif", PixelLayout::Rgba8, 256, 512},
        // A 2 x 1 grid of 80 x 40 tiles; its canvas is read before decoding, to be budgeted.
        {"libavif/color_grid_alpha_nogrid.avif", PixelLayout::Rgba8, 80, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto decoded = heif::decode(readFile(fixture(c.file)));
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(decoded->layout, c.layout) << layoutName(decoded->layout);
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
        EXPECT_EQ(decoded->orientation, 1);  // libheif has already turned the pixels
        auto reference = decodeWithHeifConvert(fixture(c.file));
        ASSERT_TRUE(reference.has_value());
        // 10-bit samples are rounded to 8 bits on both sides, possibly differently.
        EXPECT_LE(maxDifference(*decoded, *reference), 1);
    }
}

TEST(HeifDecode, DeepSamplesUseTheFull16BitRange) {
    auto decoded = heif::decode(readFile(fixture("link-u-avif-sample-images/plum-blossom-small.profile0.10bpc.yuv420.alpha-full.avif")));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    ASSERT_EQ(decoded->layout, PixelLayout::Rgba16);
    const auto* s = reinterpret_cast<const std::uint16_t*>(decoded->pixels.data());
    std::uint16_t maxAlpha = 0;
    for (std::size_t i = 3; i < std::size_t{decoded->width} * decoded->height * 4; i += 4) maxAlpha = std::max(maxAlpha, s[i]);
    EXPECT_EQ(maxAlpha, 65535);  // full-range opaque alpha is 1023 in the file
}

TEST(HeifDecode, ReadsIccProfile) {
    auto decoded = heif::decode(readFile(fixture("link-u-avif-sample-images/red-at-12-oclock-with-color-profile-lossy.avif")));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    const Bytes& icc = decoded->icc;
    ASSERT_GE(icc.size(), 128u);
    // An ICC profile states its own length first and carries the 'acsp' signature.
    const std::uint32_t declared = (std::uint32_t{icc[0]} << 24) | (icc[1] << 16) | (icc[2] << 8) | icc[3];
    EXPECT_EQ(declared, icc.size());
    EXPECT_EQ(std::memcmp(icc.data() + 36, "acsp", 4), 0);
}

TEST(HeifDecode, HugeDeclaredSizeFailsBeforeDecoding) {
    // The 1 x 1 AVIF made to claim 17000 x 17000 (289 megapixels) in its ispe box.
    Bytes bomb = readFile(fixture("libavif/white_1x1.avif"));
    const char ispe[] = "ispe";
    auto at = std::search(bomb.begin(), bomb.end(), ispe, ispe + 4);
    ASSERT_NE(at, bomb.end());
    const std::size_t size = static_cast<std::size_t>(at - bomb.begin()) + 8;  // after version and flags
    for (std::size_t i : {size, size + 4}) {
        bomb[i] = 0;
        bomb[i + 1] = 0;
        bomb[i + 2] = 0x42;  // 0x4268 = 17000
        bomb[i + 3] = 0x68;
    }
    auto decoded = heif::decode(bomb);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, ErrorKind::TooLarge) << decoded.error().message;
}

TEST(HeifDecode, DamagedFilesFailCleanly) {
    const Bytes whole = readFile(fixture("libheif/tests-data/rainbow-451x461.heic"));
    for (std::size_t keep : {std::size_t{16}, std::size_t{200}, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(keep);
        auto decoded = heif::decode(ByteView(whole.data(), keep));
        ASSERT_FALSE(decoded.ok());
        EXPECT_FALSE(decoded.error().message.empty());
    }
}

TEST(HeifSniff, ChecksTheFtypBrands) {
    auto ftyp = [](const char* major, const char* compatible) {
        Bytes b = {0, 0, 0, 20, 'f', 't', 'y', 'p'};
        b.insert(b.end(), major, major + 4);
        b.insert(b.end(), {0, 0, 0, 0});
        b.insert(b.end(), compatible, compatible + 4);
        return b;
    };
    EXPECT_TRUE(heif::sniff(ftyp("heic", "mif1")));
    EXPECT_TRUE(heif::sniff(ftyp("avif", "mif1")));
    EXPECT_TRUE(heif::sniff(ftyp("MA1A", "avif")));  // known brand among the compatible ones
    EXPECT_FALSE(heif::sniff(ftyp("isom", "mp41")));  // an MP4 video
    EXPECT_FALSE(heif::sniff(ftyp("qt  ", "qt  ")));
    EXPECT_TRUE(heif::sniff(readFile(fixture("libheif/tests-data/rainbow-451x461.heic"))));
    EXPECT_TRUE(heif::sniff(readFile(fixture("libavif/white_1x1.avif"))));
}

}  // namespace
}  // namespace pix::test
