// JPEG reading and writing, checked against ImageMagick and libjpeg-turbo's own tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "TestSupport.h"
#include "imaging/Codec.h"

namespace pix::test {
namespace {

Result<Image> decodeFixture(const std::string& name) { return jpeg::decode(readFile(fixture(name))); }

// An Rgb8 frame as a binary PPM, the input cjpeg takes.
void writePpm(const fs::path& path, const Image& rgb) {
    const std::string header = "P6\n" + std::to_string(rgb.width) + " " + std::to_string(rgb.height) + "\n255\n";
    Bytes ppm(header.begin(), header.end());
    ppm.insert(ppm.end(), rgb.pixels.begin(), rgb.pixels.end());
    writeFile(path, ppm);
}

// ImageMagick decodes through libjpeg as well, but may link a build with another IDCT or
// upsampler (SIMD against plain C, "fancy" upsampling off), which moves samples by a
// level or two. Colour-space mistakes (CMYK inversion, YCCK, RGB taken for YCbCr) move
// them by tens or hundreds.
constexpr int kIdctTolerance = 2;

TEST(JpegDecode, MatchesImageMagick) {
    struct Case {
        const char* file;
        PixelLayout layout;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"libjpeg-turbo/testimages/testorig.jpg", PixelLayout::Rgb8, 227, 149},    // baseline 4:2:0
        {"libjpeg-turbo/testimages/testimgari.jpg", PixelLayout::Rgb8, 227, 149},  // arithmetic coding
        {"jpeg-decoder/reftest/mozilla/jpg-progressive.jpg", PixelLayout::Rgb8, 32, 32},
        {"jpeg-decoder/reftest/mozilla/jpg-gray.jpg", PixelLayout::Gray8, 32, 32},
        {"jpeg-decoder/reftest/grayscale_16x24_sampling2x2.jpg", PixelLayout::Gray8, 16, 24},
        {"jpeg-decoder/reftest/mozilla/jpg-cmyk-1.jpg", PixelLayout::Rgb8, 32, 32},  // Adobe CMYK
        {"jpeg-decoder/reftest/mozilla/jpg-cmyk-2.jpg", PixelLayout::Rgb8, 256, 256},
        {"jpeg-decoder/reftest/ycck-crop.jpg", PixelLayout::Rgb8, 96, 80},  // Adobe YCCK
        {"jpeg-decoder/reftest/rgb-crop.jpg", PixelLayout::Rgb8, 96, 80},   // RGB-coded, no YCbCr
        {"jpeg-decoder/reftest/restarts.jpg", PixelLayout::Rgb8, 33, 33},
        {"jpeg-decoder/reftest/non-interleaved-mcu.jpg", PixelLayout::Rgb8, 64, 16},
        {"jpeg-decoder/reftest/mozilla/jpg-size-1x1.jpg", PixelLayout::Rgb8, 1, 1},
        {"jpeg-decoder/reftest/mozilla/jpg-size-33x33.jpg", PixelLayout::Rgb8, 33, 33},
        // Damage that libjpeg only warns about and that loses no pixel: junk before a marker.
        {"jpeg-decoder/reftest/extraneous-data.jpg", PixelLayout::Rgb8, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto decoded = decodeFixture(c.file);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(decoded->layout, c.layout) << layoutName(decoded->layout);
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
        EXPECT_EQ(decoded->orientation, 1);
        auto reference = decodeWithImageMagick(fixture(c.file));
        ASSERT_TRUE(reference.has_value());
        EXPECT_LE(maxDifference(*decoded, *reference), kIdctTolerance);
    }
}

TEST(JpegDecode, ReadsIccProfile) {
    TempDir tmp;
    // The reference profile as ImageMagick extracts it.
    const std::string file = fixture("jpeg-decoder/reftest/mozilla/jpg-srgb-icc.jpg");
    ASSERT_EQ(run("convert-im6.q16 " + shellQuote(file) + " " + shellQuote("icc:" + (tmp / "ref.icc").string()) +
                  " 2>/dev/null"),
              0);
    const Bytes expected = readFile(tmp / "ref.icc");
    ASSERT_GT(expected.size(), 128u);
    auto decoded = jpeg::decode(readFile(file));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->icc, expected);

    // 254 one-byte chunks stored out of order, but each numbered and none missing: a
    // complete profile (of test bytes), kept whole.
    auto reordered = decodeFixture("jpeg-decoder/icc/icc_chunk_order.jpeg");
    ASSERT_TRUE(reordered.ok()) << reordered.error().message;
    EXPECT_EQ(reordered->icc.size(), 254u);
}

TEST(JpegDecode, BrokenIccProfileIsDroppedButPixelsDecode) {
    for (const char* file : {"jpeg-decoder/icc/icc_missing_chunk.jpeg", "jpeg-decoder/icc/icc_chunk_count_mismatch.jpeg"}) {
        SCOPED_TRACE(file);
        auto decoded = decodeFixture(file);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_TRUE(decoded->icc.empty());
        auto reference = decodeWithImageMagick(fixture(file));
        ASSERT_TRUE(reference.has_value());
        EXPECT_LE(maxDifference(*decoded, *reference), kIdctTolerance);
    }
}

TEST(JpegDecode, RejectsBrokenAndUnsupportedFiles) {
    struct Case {
        const char* file;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"jpeg-decoder/crashtest/empty.jpg", ErrorKind::Truncated},
        {"jpeg-decoder/crashtest/missing-sof.jpg", ErrorKind::Truncated},
        {"jpeg-decoder/crashtest/missing-sos.jpg", ErrorKind::Corrupt},
        {"jpeg-decoder/crashtest/null_height.jpg", ErrorKind::Corrupt},
        {"jpeg-decoder/crashtest/invalid-dimensions.jpg", ErrorKind::Corrupt},
        {"jpeg-decoder/crashtest/max_size.jpg", ErrorKind::TooLarge},
        {"libjpeg-turbo/testimages/monkey12.jpg", ErrorKind::Unsupported},               // 12-bit samples
        {"jpeg-decoder/reftest/lossless/1/jpeg_lossless_sel1.jpg", ErrorKind::Unsupported},  // SOF3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto decoded = decodeFixture(c.file);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().message;
        EXPECT_FALSE(decoded.error().message.empty());
    }
}

// The offset of the SOFn marker's height field.
std::size_t sofSizeOffset(const Bytes& jpeg) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) return i + 5;
    return 0;
}

TEST(JpegDecode, HugeDeclaredSizeFailsBeforeDecoding) {
    // A few hundred bytes claiming 60000 x 60000: 3.6 gigapixels, far over the frame cap.
    Bytes bomb = readFile(fixture("jpeg-decoder/reftest/mozilla/jpg-size-1x1.jpg"));
    const std::size_t at = sofSizeOffset(bomb);
    ASSERT_NE(at, 0u);
    bomb[at] = bomb[at + 2] = 0xEA;  // height and width = 0xEA60 = 60000
    bomb[at + 1] = bomb[at + 3] = 0x60;
    auto decoded = jpeg::decode(bomb);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, ErrorKind::TooLarge);
}

TEST(JpegDecode, ProgressiveFileNeedingTooMuchWorkingMemoryFails) {
    // 16000 x 16000 fits the frame cap, but a progressive 4:4:4 file needs libjpeg to hold
    // every coefficient: 1.5 GB. It must be refused, not allocated and then found short.
    TempDir tmp;
    writePpm(tmp / "small.ppm", makeTestImage(16, 16, PixelLayout::Rgb8));
    ASSERT_EQ(run("cjpeg -progressive -sample 1x1 -outfile " + shellQuote((tmp / "p.jpg").string()) + " " +
                  shellQuote((tmp / "small.ppm").string())),
              0);
    Bytes bomb = readFile(tmp / "p.jpg");
    const std::size_t at = sofSizeOffset(bomb);
    ASSERT_NE(at, 0u);
    bomb[at] = bomb[at + 2] = 0x3E;  // height and width = 0x3E80 = 16000
    bomb[at + 1] = bomb[at + 3] = 0x80;
    auto decoded = jpeg::decode(bomb);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, ErrorKind::TooLarge) << decoded.error().message;
}

TEST(JpegDecode, EndlessProgressiveScansAreRefused) {
    // Fuzzers find files repeating one scan thousands of times; each repeat is a full pass
    // over the coefficients. Repeat the last scan of a real progressive file 600 times.
    const Bytes original = readFile(fixture("jpeg-decoder/reftest/mozilla/jpg-progressive.jpg"));
    std::size_t lastSos = 0;
    for (std::size_t i = 0; i + 1 < original.size(); ++i)
        if (original[i] == 0xFF && original[i + 1] == 0xDA) lastSos = i;
    ASSERT_NE(lastSos, 0u);
    const std::size_t eoi = original.size() - 2;
    ASSERT_EQ(original[eoi + 1], 0xD9);
    Bytes bloated(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(eoi));
    for (int i = 0; i < 600; ++i)
        bloated.insert(bloated.end(), original.begin() + static_cast<std::ptrdiff_t>(lastSos),
                       original.begin() + static_cast<std::ptrdiff_t>(eoi));
    bloated.insert(bloated.end(), {0xFF, 0xD9});
    auto decoded = jpeg::decode(bloated);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, ErrorKind::Corrupt) << decoded.error().message;
}

TEST(JpegSniff, RecognisesOnlyJpeg) {
    EXPECT_TRUE(jpeg::sniff(readFile(fixture("libjpeg-turbo/testimages/testorig.jpg"))));
    const Bytes notJpeg[] = {{}, {0xFF, 0xD8}, {0xFF, 0xD8, 0x00, 0x09}, {0x89, 'P', 'N', 'G'}};
    for (const Bytes& b : notJpeg) EXPECT_FALSE(jpeg::sniff(b));
}

// ---------------------------------------------------------------- encoding

Bytes encodeOrFail(const Image& image) {
    auto encoded = jpeg::encode(image, EncodeOptions{});
    EXPECT_TRUE(encoded.ok()) << encoded.error().message;
    return encoded.ok() ? encoded.value() : Bytes{};
}

// The markers of the segments before the first scan.
std::vector<int> headerMarkers(const Bytes& jpeg) {
    std::vector<int> markers;
    for (std::size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF;) {
        const int marker = jpeg[i + 1];
        markers.push_back(marker);
        if (marker == 0xDA) break;
        i += 2 + ((std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3]);
    }
    return markers;
}

std::string identify(const fs::path& file, const std::string& format) {
    std::string out;
    run("identify-im6.q16 -format " + shellQuote(format) + " " + shellQuote(file.string()) + " 2>/dev/null", &out);
    return out;
}

TEST(JpegEncode, ColourMatchesCjpegAtQuality90With420) {
    // Our output and cjpeg's from the same pixels at the same settings must decode alike;
    // ImageMagick reads back the settings we claim to write.
    for (auto [w, h] : {std::pair{37u, 23u}, std::pair{1u, 1u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        TempDir tmp;
        const Image source = makeTestImage(w, h, PixelLayout::Rgb8);
        const Bytes ours = encodeOrFail(source);
        ASSERT_FALSE(ours.empty());
        writeFile(tmp / "ours.jpg", ours);

        writePpm(tmp / "source.ppm", source);
        ASSERT_EQ(run("cjpeg -quality 90 -sample 2x2 -outfile " + shellQuote((tmp / "cjpeg.jpg").string()) + " " +
                      shellQuote((tmp / "source.ppm").string())),
                  0);

        auto back = decodeWithImageMagick(tmp / "ours.jpg");
        auto theirs = decodeWithImageMagick(tmp / "cjpeg.jpg");
        ASSERT_TRUE(back && theirs);
        EXPECT_EQ(maxDifference(*back, *theirs), 0);
        EXPECT_EQ(identify(tmp / "ours.jpg", "%Q %[jpeg:sampling-factor] %[colorspace]"), "90 2x2,1x1,1x1 sRGB");

        // Our own reader gets the same pixels back, and nothing but the frame was written.
        auto decoded = jpeg::decode(ours);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(decoded->layout, PixelLayout::Rgb8);
        EXPECT_EQ(maxDifference(*decoded, *back), 0);
        EXPECT_TRUE(decoded->icc.empty());
        const auto markers = headerMarkers(ours);
        ASSERT_FALSE(markers.empty());
        EXPECT_EQ(markers.back(), 0xDA);
        EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xE1), 0) << "an APP1 (EXIF) segment was written";
    }
}

TEST(JpegEncode, GreyStaysGrey) {
    TempDir tmp;
    const Image source = makeTestImage(37, 23, PixelLayout::Gray8);
    const Bytes ours = encodeOrFail(source);
    writeFile(tmp / "grey.jpg", ours);
    EXPECT_EQ(identify(tmp / "grey.jpg", "%[colorspace] %[jpeg:colorspace]"), "Gray 1");
    auto decoded = jpeg::decode(ours);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->layout, PixelLayout::Gray8);
    auto back = decodeWithImageMagick(tmp / "grey.jpg");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(maxDifference(*decoded, *back), 0);
    // A smooth grey ramp survives quality 90 closely.
    EXPECT_LE(maxDifference(*decoded, source), 6);
}

TEST(JpegEncode, WritesIccProfileReadBackByImageMagick) {
    // Bigger than one APP2 segment holds (65519 bytes), so it is split across three.
    Image image = makeTestImage(37, 23, PixelLayout::Rgb8);
    const Bytes realProfile = decodeFixture("jpeg-decoder/reftest/mozilla/jpg-srgb-icc.jpg")->icc;
    ASSERT_FALSE(realProfile.empty());
    for (const std::size_t size : {realProfile.size(), std::size_t{150000}}) {
        SCOPED_TRACE(size);
        image.icc = realProfile;
        for (std::size_t i = image.icc.size(); i < size; ++i) image.icc.push_back(static_cast<std::uint8_t>(i * 7));
        TempDir tmp;
        const Bytes ours = encodeOrFail(image);
        writeFile(tmp / "icc.jpg", ours);
        ASSERT_EQ(run("convert-im6.q16 " + shellQuote((tmp / "icc.jpg").string()) + " " +
                      shellQuote("icc:" + (tmp / "out.icc").string()) + " 2>/dev/null"),
                  0);
        EXPECT_EQ(readFile(tmp / "out.icc"), image.icc);
        auto decoded = jpeg::decode(ours);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(decoded->icc, image.icc);
    }
}

}  // namespace
}  // namespace pix::test
