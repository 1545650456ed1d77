// JPEG XR reading against the glencoesoftware fixtures and jxrlib's reference
// applications (JxrEncApp / JxrDecApp), damaged input, and lossy writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "imaging/Codec.h"
#include "imaging/PixelConvert.h"
#include "tests/robustness/IsolatedDecode.h"

using namespace pix;
using namespace pix::test;

namespace {

// Joins the name below the jxrlib-fixtures directory before handing it to fixture().
std::string jxrFixture(const std::string& name) { return fixture("jxrlib-fixtures/" + name); }

// Reads the whole file and decodes the bytes, so fixture tests and in-memory tests go through the
// same decoder call.
Result<Image> decodeFile(const fs::path& path) { return wmp::decode(readFile(path)); }

// A TIFF read by ImageMagick into the layout it holds (grey or colour, alpha or not, 8 or
// 16 bits), through PAM, whose header says all three.
std::optional<Image> decodeTiffWithImageMagick(const fs::path& tif) {
    // The PAM output is captured whole from stdout; "[0]" asks ImageMagick for the first image
    // only, and a nonzero exit means there is no reference.
    std::string pam;
    if (run("convert-im6.q16 " + shellQuote(tif.string()) + "[0] pam:- 2>/dev/null", &pam) != 0) return std::nullopt;
    std::istringstream header(pam);
    unsigned width = 0, height = 0, depth = 0, maxval = 0;
    std::string tupleType, line;
    // at counts the bytes taken by header lines, each plus its newline, so after ENDHDR it is the
    // offset of the first sample.
    std::size_t at = 0;
    while (std::getline(header, line)) {
        at += line.size() + 1;
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "WIDTH") words >> width;
        else if (key == "HEIGHT") words >> height;
        else if (key == "DEPTH") words >> depth;
        else if (key == "MAXVAL") words >> maxval;
        else if (key == "TUPLTYPE") words >> tupleType;
        else if (key == "ENDHDR") break;
    }
    // A maxval above 255 means two bytes per sample, e.g. 65535 for a 16-bit TIFF.
    const bool wide = maxval > 255;
    PixelLayout layout;
    // The tuple type and the depth must agree; any other combination, including an unrecognised
    // type, yields no reference rather than a misread one.
    if (tupleType == "GRAYSCALE" && depth == 1) layout = wide ? PixelLayout::Gray16 : PixelLayout::Gray8;
    else if (tupleType == "GRAYSCALE_ALPHA" && depth == 2) layout = wide ? PixelLayout::GrayAlpha16 : PixelLayout::GrayAlpha8;
    else if (tupleType == "RGB" && depth == 3) layout = wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
    else if (tupleType == "RGB_ALPHA" && depth == 4) layout = wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
    else return std::nullopt;
    auto made = Image::create(width, height, layout);
    if (!made) return std::nullopt;
    Image img = std::move(made).value();
    // Expected raster size, e.g. 37 x 23 RGB at 16 bits: 37 * 23 * 3 * 2 = 5106 bytes; a short or
    // overlong body is rejected on the next line.
    const std::size_t bytes = std::size_t{width} * height * depth * (wide ? 2 : 1);
    if (pam.size() - at != bytes) return std::nullopt;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::size_t rowBytes = std::size_t{width} * depth * (wide ? 2 : 1);
        // PAM rows are packed, but they are copied one by one through row(), which gives the
        // Image's own address for each row.
        const auto* from = reinterpret_cast<const std::uint8_t*>(pam.data() + at + y * rowBytes);
        std::uint8_t* to = img.row(y);
        if (!wide) {
            std::memcpy(to, from, rowBytes);
        } else {  // PAM samples are big-endian
            auto* to16 = reinterpret_cast<std::uint16_t*>(to);
            // Each 16-bit sample is rebuilt high byte first, e.g. bytes 0x12 0x34 give 0x1234, and
            // is stored in native order.
            for (std::size_t i = 0; i < rowBytes / 2; ++i)
                to16[i] = static_cast<std::uint16_t>(from[2 * i] << 8 | from[2 * i + 1]);
        }
    }
    return img;
}

// JxrDecApp picks its reader from the extension, so the input is copied as .jxr; it
// writes an uncompressed TIFF, read back by ImageMagick rather than our TIFF reader, so
// that the reference owes nothing to our code.
std::optional<Image> decodeWithJxrDecApp(ByteView jxr, const std::string& options = "") {
    TempDir dir;
    writeFile(dir / "in.jxr", jxr);
    const fs::path out = dir / "out.tif";
    if (run("JxrDecApp -i " + shellQuote((dir / "in.jxr").string()) + " -o " + shellQuote(out.string()) + " " + options +
            " >/dev/null 2>&1") != 0)
        return std::nullopt;
    return decodeTiffWithImageMagick(out);
}

// Binary PNM writer for JxrEncApp's input (8- or 16-bit grey or RGB).
void writePnm(const fs::path& path, const Image& img) {
    // Only grey and RGB layouts are written, since P5 and P6 carry no alpha; a maxval of 65535
    // marks 16-bit samples.
    const bool grey = layoutIsGray(img.layout), wide = layoutIs16(img.layout);
    std::string header = std::string(grey ? "P5" : "P6") + "\n" + std::to_string(img.width) + " " +
                         std::to_string(img.height) + "\n" + (wide ? "65535" : "255") + "\n";
    Bytes out(header.begin(), header.end());
    // The step is one sample: two bytes for wide layouts, one otherwise.
    for (std::size_t i = 0; i < img.pixels.size(); i += wide ? 2 : 1) {
        if (wide) {
            std::uint16_t v;
            // memcpy reads the native-order sample, which is then written high byte first as
            // binary PNM requires, e.g. 0x1234 becomes 0x12 0x34.
            std::memcpy(&v, &img.pixels[i], 2);
            out.push_back(static_cast<std::uint8_t>(v >> 8));
            out.push_back(static_cast<std::uint8_t>(v));
        } else {
            out.push_back(img.pixels[i]);
        }
    }
    writeFile(path, out);
}

std::size_t largestSampleDifference16(const Image& a, const Image& b) {
    // Returning SIZE_MAX for buffers of different sizes makes any check against 0 fail instead of
    // comparing mismatched buffers.
    if (a.pixels.size() != b.pixels.size()) return SIZE_MAX;
    const auto* pa = reinterpret_cast<const std::uint16_t*>(a.pixels.data());
    const auto* pb = reinterpret_cast<const std::uint16_t*>(b.pixels.data());
    std::size_t worst = 0;
    // The uint16_t operands promote to int, so the difference may be negative before std::abs,
    // e.g. 3 - 65535 gives 65532.
    for (std::size_t i = 0; i < a.pixels.size() / 2; ++i) worst = std::max<std::size_t>(worst, std::abs(pa[i] - pb[i]));
    return worst;
}

// Offset of the value of a container directory entry.
std::size_t entryValueOffset(const Bytes& file, std::uint16_t tag) {
    // The first directory's offset is a little-endian 32-bit value at bytes 4..7; a 16-bit entry
    // count opens the directory, and 12-byte entries follow it.
    const std::size_t dir = file[4] | file[5] << 8 | file[6] << 16 | std::size_t{file[7]} << 24;
    const std::size_t count = file[dir] | file[dir + 1] << 8;
    for (std::size_t i = 0; i < count; ++i) {
        // Entry i starts 2 + 12 * i bytes into the directory; its tag is the first two bytes, and
        // its value field begins eight bytes in. The file is taken as well formed.
        const std::size_t e = dir + 2 + 12 * i;
        if ((file[e] | file[e + 1] << 8) == tag) return e + 8;
    }
    // 0 means not found; no entry value can sit at offset 0, because the header bytes read above
    // are there.
    return 0;
}

}  // namespace

TEST(WmpSniff, RecognisesBothVersionsOnly) {
    auto sniff = [](std::initializer_list<std::uint8_t> b) { return wmp::sniff(Bytes(b)); };
    // The byte order "II" is followed by 0xBC and a version byte: versions 0 and 1 pass, while
    // version 2 and TIFF's 42 do not, and three bytes are too few to decide.
    EXPECT_TRUE(sniff({'I', 'I', 0xBC, 0}));
    EXPECT_TRUE(sniff({'I', 'I', 0xBC, 1}));
    EXPECT_FALSE(sniff({'I', 'I', 0xBC, 2}));
    EXPECT_FALSE(sniff({'I', 'I', 42, 0}));
    EXPECT_FALSE(sniff({'I', 'I', 0xBC}));
    // The codec registry must route a real file to the JPEG XR codec.
    const Codec* c = findCodec(readFile(jxrFixture("blue.jxr")));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->container, Container::Wmp);
}

TEST(WmpDecode, SamplesEqualTheirBitmaps) {
    for (const char* name : {"blue", "green", "red", "sample", "sample-with-alpha"}) {
        SCOPED_TRACE(name);
        auto img = decodeFile(jxrFixture(std::string(name) + ".jxr"));
        ASSERT_TRUE(img) << img.error().message;
        EXPECT_EQ(img->layout, PixelLayout::Rgba8);  // 32bppBGRA with a planar alpha channel
        auto bmp = decodeWithImageMagick(jxrFixture(std::string(name) + ".bmp"));
        ASSERT_TRUE(bmp);
        ASSERT_EQ(img->width, bmp->width);
        ASSERT_EQ(img->height, bmp->height);
        // Only colour channels are compared with the BMP; alpha is checked by counting fully
        // opaque pixels and, for the alpha sample, against jxrlib's decoder.
        int worst = 0, opaque = 0;
        for (std::size_t i = 0; i < img->pixels.size(); i += 4) {
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(img->pixels[i + c] - bmp->pixels[i + c]));
            opaque += img->pixels[i + 3] == 255;
        }
        EXPECT_EQ(worst, 0);
        const int pixels = static_cast<int>(img->width * img->height);
        if (std::string(name) == "sample-with-alpha") {
            // At least one pixel that is not fully opaque shows that the alpha plane was really
            // decoded.
            EXPECT_LT(opaque, pixels);
            const auto ref = decodeWithJxrDecApp(readFile(jxrFixture("sample-with-alpha.jxr")));
            ASSERT_TRUE(ref);
            // Exact match on all four channels, alpha included.
            EXPECT_EQ(img->pixels, ref->pixels);
        } else {
            EXPECT_EQ(opaque, pixels);
        }
    }
}

TEST(WmpDecode, SixteenBitGreyAndLossyTilesMatchTheReferenceDecoder) {
    const Bytes grey = readFile(jxrFixture("first-tiles/FL_3channel_2scenes_noZ_compression85pct.jxr"));
    auto img = wmp::decode(grey);
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->layout, PixelLayout::Gray16);
    EXPECT_EQ(img->width, 690u);
    EXPECT_EQ(img->height, 690u);
    const auto* px = reinterpret_cast<const std::uint16_t*>(img->pixels.data());
    // The sample count is pixels.size() / 2, because each sample takes two bytes.
    const auto [lo, hi] = std::minmax_element(px, px + img->pixels.size() / 2);
    EXPECT_LT(*lo, *hi);
    // A maximum above 255 rules out 8-bit data that was merely widened.
    EXPECT_GT(*hi, 255);  // really uses the 16 bits
    auto ref = decodeWithJxrDecApp(grey);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->layout, PixelLayout::Gray16);
    // 16-bit samples are compared directly, so no rounding to 8 bits can hide a difference.
    EXPECT_EQ(largestSampleDifference16(img.value(), *ref), 0u);

    const Bytes tile = readFile(jxrFixture("first-tiles/BF-1scene-nozstack-compression50pct.jxr"));
    auto rgb = wmp::decode(tile);
    ASSERT_TRUE(rgb) << rgb.error().message;
    EXPECT_EQ(rgb->layout, PixelLayout::Rgb8);
    EXPECT_EQ(rgb->width, 587u);
    const auto tileRef = decodeWithJxrDecApp(tile);
    ASSERT_TRUE(tileRef);
    // The lossy tiled RGB image must also match the reference decoder byte for byte.
    EXPECT_EQ(rgb->pixels, tileRef->pixels);
}

// Files of several pixel formats written by jxrlib's reference encoder, losslessly.
TEST(WmpDecode, PixelFormatsFromTheReferenceEncoder) {
    TempDir dir;
    // Every format uses the same 37 x 23 size, which is odd in both directions.
    const Image rgb = makeTestImage(37, 23, PixelLayout::Rgb8), rgb16 = makeTestImage(37, 23, PixelLayout::Rgb16);
    const Image grey = makeTestImage(37, 23, PixelLayout::Gray8), grey16 = makeTestImage(37, 23, PixelLayout::Gray16);
    writePnm(dir / "rgb.ppm", rgb);
    writePnm(dir / "rgb16.ppm", rgb16);
    writePnm(dir / "grey.pgm", grey);
    writePnm(dir / "grey16.pgm", grey16);
    // JxrEncApp reads 16-bit PNM samples in the wrong byte order, so its 16-bit inputs
    // are uncompressed TIFFs made by ImageMagick; and half floats for the scRGB path
    // (ImageMagick exits with 1 there over a harmless warning about the predictor tag).
    const std::string magick = "convert-im6.q16 ";
    // Exit codes are ignored here because of the half-float warning; the existence check after the
    // three conversions is what counts.
    run(magick + shellQuote((dir / "rgb16.ppm").string()) + " " + shellQuote((dir / "rgb16.tif").string()));
    run(magick + shellQuote((dir / "grey16.pgm").string()) + " " + shellQuote((dir / "grey16.tif").string()));
    run(magick + shellQuote((dir / "rgb16.ppm").string()) + " -define quantum:format=floating-point -depth 16 " +
        shellQuote((dir / "half.tif").string()) + " 2>/dev/null");
    for (const char* f : {"rgb16.tif", "grey16.tif", "half.tif"}) ASSERT_TRUE(fs::exists(dir / f)) << f;
    // Source compares with the input image, ReferenceDecoder with JxrDecApp's output, and
    // SourceAsSrgb with the 16-bit input turned into 8-bit sRGB.
    enum class Expect { Source, ReferenceDecoder, SourceAsSrgb };
    struct Case {
        const char* input;
        int format;  // JxrEncApp's -c
        const char* what;
        PixelLayout layout;
        const Image* source;
        Expect expect;
        int tolerance = 0;  // on 8-bit RGBA
        const char* referenceOptions = "";
    };
    const Case cases[] = {
        {"rgb.ppm", 0, "24bppBGR", PixelLayout::Rgb8, &rgb, Expect::Source},
        {"rgb.ppm", 9, "24bppRGB", PixelLayout::Rgb8, &rgb, Expect::Source},
        {"rgb.ppm", 34, "32bppBGR", PixelLayout::Rgb8, &rgb, Expect::ReferenceDecoder},
        {"grey.pgm", 2, "8bppGray", PixelLayout::Gray8, &grey, Expect::Source},
        {"grey16.tif", 3, "16bppGray", PixelLayout::Gray16, &grey16, Expect::Source},
        {"rgb16.tif", 10, "48bppRGB", PixelLayout::Rgb16, &rgb16, Expect::Source},
        // JxrEncApp garbles this one's rows past the first; what matters is that we read
        // what jxrlib's own decoder and converter read.
        {"rgb16.tif", 31, "32bppRGB101010", PixelLayout::Rgb16, &rgb16, Expect::ReferenceDecoder, 0, "-c 10"},
        {"half.tif", 12, "48bppRGBHalf", PixelLayout::Rgb8, &rgb16, Expect::SourceAsSrgb, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path jxr = dir / (std::string(c.what) + ".jxr");
        // -c selects the pixel format by number and -q 1 asks for lossless coding; a nonzero exit
        // stops the test.
        ASSERT_EQ(run("JxrEncApp -q 1 -c " + std::to_string(c.format) + " -i " + shellQuote((dir / c.input).string()) +
                      " -o " + shellQuote(jxr.string()) + " >/dev/null 2>&1"),
                  0);
        const Bytes file = readFile(jxr);
        auto img = wmp::decode(file);
        ASSERT_TRUE(img) << img.error().message;
        EXPECT_EQ(img->layout, c.layout);
        switch (c.expect) {
        case Expect::Source:
            EXPECT_EQ(img->pixels, c.source->pixels);  // written losslessly
            break;
        case Expect::ReferenceDecoder: {
            auto ref = decodeWithJxrDecApp(file, c.referenceOptions);
            ASSERT_TRUE(ref);
            // 16-bit layouts are compared sample by sample; others go through maxDifference with
            // the case's tolerance, which is 0 unless set.
            if (layoutIs16(c.layout)) EXPECT_EQ(largestSampleDifference16(img.value(), *ref), 0u);
            else EXPECT_LE(maxDifference(img.value(), *ref), c.tolerance);
            break;
        }
        case Expect::SourceAsSrgb: {
            // scRGB is linear light; the 8-bit frame carries it sRGB-encoded.
            Image expected = Image::create(rgb16.width, rgb16.height, PixelLayout::Rgb8).value();
            const auto* s = reinterpret_cast<const std::uint16_t*>(rgb16.pixels.data());
            for (std::size_t i = 0; i < expected.pixels.size(); ++i) {
                const double v = s[i] / 65535.0;
                // sRGB transfer function: e.g. sample 32768 gives v ≈ 0.5 and e ≈ 0.735, and 255 *
                // e rounds to 188; values up to 0.0031308 use the linear segment.
                const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
                expected.pixels[i] = static_cast<std::uint8_t>(std::lround(255 * e));
            }
            // The tolerance of 1 covers rounding differences between this conversion and the
            // decoder's.
            EXPECT_LE(maxDifference(img.value(), expected), c.tolerance);
            break;
        }
        }
    }
}

TEST(WmpDecode, ReportsTheContainerOrientationWithoutApplyingIt) {
    // Default options; the writer's output is the base for every patched variant below.
    const Bytes plain = wmp::encode(makeTestImage(37, 23, PixelLayout::Rgb8), EncodeOptions{}).value();
    // Finds the value bytes of the transformation entry so that one byte can be patched per case.
    const std::size_t at = entryValueOffset(plain, 0xBC02);
    ASSERT_NE(at, 0u) << "the writer stores a transformation entry";
    const Image upright = wmp::decode(plain).value();
    // Transformation values 0..7 (rotation first, then flips) in EXIF terms.
    const int exif[8] = {1, 4, 2, 3, 6, 7, 5, 8};
    for (std::uint8_t value = 0; value < 8; ++value) {
        SCOPED_TRACE(int(value));
        Bytes file = plain;
        // Only the first value byte is changed, which holds the whole value in this little-endian
        // ("II") file.
        file[at] = value;
        auto img = wmp::decode(file);
        ASSERT_TRUE(img) << img.error().message;
        EXPECT_EQ(img->orientation, exif[value]);
        // Decoding never turns the pixels; only the reported orientation changes.
        EXPECT_EQ(img->pixels, upright.pixels);
        if (value >= 1 && value <= 3) {  // jxrlib (as built here) can flip but not rotate
            auto turned = applyOrientation(img.value());
            // jxrlib is given the same transformation through -O on the unpatched file, and its
            // output must equal ours after applyOrientation.
            auto ref = decodeWithJxrDecApp(plain, "-O " + std::to_string(value));
            ASSERT_TRUE(turned && ref);
            EXPECT_EQ(turned->pixels, ref->pixels);
        }
    }
    Bytes bad = plain;
    // 8 lies outside the table, so the decoder must refuse it with Corrupt.
    bad[at] = 8;  // jxrlib itself would assert and abort
    auto img = wmp::decode(bad);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().kind, ErrorKind::Corrupt);
}

TEST(WmpDecode, DamagedFilesFailWithoutCrashingOrPrinting) {
#ifndef __linux__
    GTEST_SKIP() << "damaged coded data is only survivable where decoding runs in a worker process";
#endif
    // Capturing both streams lets the test prove that decoding printed nothing; they are read back
    // at the end.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // (Files cut short: TruncatedSources.) Damage inside the coded image crashes jxrlib's entropy decoder about one time in
    // three (in the worker process); every such file must end in an error or a frame
    // of the right size.
    const Bytes tile = readFile(jxrFixture("sample-with-alpha.jxr"));
    // A fixed seed makes the same 16 damaged files on every run.
    std::mt19937 rng(20240521);
    int failed = 0;
    for (int i = 0; i < 16; ++i) {
        Bytes file = tile;
        // Four random bytes are overwritten at offsets from 400 to the end, so the first 400 bytes
        // stay as they were.
        for (int k = 0; k < 4; ++k) file[400 + rng() % (file.size() - 400)] = static_cast<std::uint8_t>(rng());
        // decodeIsolated runs the decode in a worker process, so a crash there comes back as an
        // error result.
        auto img = decodeIsolated(file);
        if (!img) {
            ++failed;
            EXPECT_FALSE(img.error().message.empty());
        } else {
            // A frame that does decode must keep the fixture's 100-pixel width and a buffer of
            // exactly stride * height bytes.
            EXPECT_EQ(img->width, 100u);
            EXPECT_EQ(img->pixels.size(), img->stride() * img->height);
        }
    }
    // With this seed at least one of the 16 files must fail, so the error path is exercised.
    EXPECT_GT(failed, 0);
    // Metadata and unknown directory entries are not passed on (jxrlib prints unknown ones).
    Bytes unknown = readFile(jxrFixture("blue.jxr"));
    const std::size_t res = entryValueOffset(unknown, 0xBC82);
    ASSERT_NE(res, 0u);
    // The tag sits eight bytes before the value; rewriting it little-endian to 0x1234 turns the
    // entry into an unknown one.
    unknown[res - 8] = 0x34;
    unknown[res - 7] = 0x12;
    auto img = decodeIsolated(unknown);
    ASSERT_TRUE(img) << img.error().message;
    // The unknown entry must be skipped, leaving pixels equal to those of the untouched file.
    EXPECT_EQ(img->pixels, decodeFile(jxrFixture("blue.jxr")).value().pixels);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WmpDecode, RefusesHugeFramesBeforeDecoding) {
    Bytes file = wmp::encode(makeTestImage(64, 64, PixelLayout::Gray8), EncodeOptions{}).value();
    // The image header: "WMPHOTO\0", 4 bytes of flags, then width - 1 and height - 1
    // (16 bits each in the short header used for small images).
    const std::string signature = "WMPHOTO";
    const auto at = std::search(file.begin(), file.end(), signature.begin(), signature.end()) - file.begin();
    ASSERT_LT(static_cast<std::size_t>(at) + 16, file.size());
    // The short header stores width - 1 big-endian at offset 12: 63 for the 64-pixel image, which
    // confirms the layout before patching.
    EXPECT_EQ(file[at + 12] << 8 | file[at + 13], 63);
    std::fill_n(file.begin() + at + 12, 4, 0xFF);  // 65536 x 65536
    auto img = wmp::decode(file);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().kind, ErrorKind::TooLarge);
}

TEST(WmpEncode, RoundTripsWithinToleranceAndTheReferenceDecoderAgrees) {
    struct Case {
        PixelLayout layout;
        int tolerance;  // lossy colour, on 8-bit RGBA
    };
    // Tolerances are on the 8-bit RGBA scale: 3 for grey, 8 for lossy colour, and 1 for 16-bit
    // layouts.
    for (const Case& c : {Case{PixelLayout::Gray8, 3}, Case{PixelLayout::Rgb8, 8}, Case{PixelLayout::Rgba8, 8},
                          Case{PixelLayout::Gray16, 1}, Case{PixelLayout::Rgb16, 1}, Case{PixelLayout::Rgba16, 1}}) {
        SCOPED_TRACE(layoutName(c.layout));
        // Each tested layout must be one that the encoder declares it accepts.
        ASSERT_TRUE(wmp::kAccepts & layoutBit(c.layout));
        const Image src = makeTestImage(37, 23, c.layout);
        auto bytes = wmp::encode(src, EncodeOptions{});
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_TRUE(wmp::sniff(bytes.value()));
        auto back = wmp::decode(bytes.value());
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->layout, c.layout);
        EXPECT_LE(maxDifference(back.value(), src), c.tolerance);
        if (layoutHasAlpha(c.layout)) {  // the alpha plane is lossless
            const Image a = toRgba8(back.value()), b = toRgba8(src);
            // Alpha is compared exactly per pixel; i / 4 names the failing pixel.
            for (std::size_t i = 3; i < a.pixels.size(); i += 4) ASSERT_EQ(a.pixels[i], b.pixels[i]) << i / 4;
        }
        auto ref = decodeWithJxrDecApp(bytes.value());
        ASSERT_TRUE(ref);
        // jxrlib must decode our file to exactly what our decoder gives.
        EXPECT_EQ(maxDifference(*ref, back.value()), 0);
    }
}

TEST(WmpEncode, KeepsTheIccProfile) {
    Image src = makeTestImage(16, 9, PixelLayout::Rgb8);
    // 132 bytes of value 7 are not a real profile, so the test passes only if the bytes are
    // carried through unread.
    src.icc.assign(132, 7);
    auto back = wmp::decode(wmp::encode(src, EncodeOptions{}).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->icc, src.icc);
}

TEST(WmpCodec, ConcurrentCallsGiveTheSameResults) {
    std::vector<Bytes> files = {readFile(jxrFixture("sample-with-alpha.jxr")), readFile(jxrFixture("sample.jxr")),
                                readFile(jxrFixture("first-tiles/BF-1scene-nozstack-compression50pct.jxr"))};
    std::vector<Image> expected;
    for (const Bytes& f : files) expected.push_back(wmp::decode(f).value());
    const Image src = makeTestImage(53, 41, PixelLayout::Rgba8);
    const Bytes encoded = wmp::encode(src, EncodeOptions{}).value();
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < files.size(); ++i) {
                // Each thread starts at a different file, so different files are decoded at the
                // same time.
                const std::size_t k = (i + t) % files.size();
                auto img = wmp::decode(files[k]);
                // Each thread counts into its own slot, so no two threads write the same counter.
                if (!img || img->pixels != expected[k].pixels) ++mismatches[t];
                auto enc = wmp::encode(src, EncodeOptions{});
                // Encoding must be deterministic, giving the same bytes as the single-threaded
                // run.
                if (!enc || enc.value() != encoded) ++mismatches[t];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
