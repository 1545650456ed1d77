// PNG to JPEG in bands of rows, on one thread and on two: the same bytes as decoding the
// whole frame and encoding it, for every kind of PNG the path takes; the kinds it leaves
// to the frame path (interlaced, turned by EXIF) left alone;
// damage found half-way reported as a whole decode reports it; and a conversion on two
// threads in a worker still ends at once on cancel.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "imaging/ByteOrder.h"
#include "imaging/Codec.h"
#include "imaging/ImageHelper.h"
#include "workers/Isolation.h"
#include "imaging/PixelConvert.h"
#include "imaging/StreamedJpeg.h"
#include "tests/robustness/SlowPicture.h"

using namespace pix;
using namespace pix::test;

namespace {

// What the engine made of a PNG for a JPEG before rows were streamed: the whole frame,
// turned upright, in the encoder's layout.
Result<Bytes> throughFrame(ByteView png, bool strip = false) {
    auto decoded = decodeImage(png);
    if (!decoded) return decoded.error();
    auto upright = applyOrientation(std::move(decoded).value());
    if (!upright) return upright.error();
    if (strip) {
        upright->exif.clear();
        upright->xmp.clear();
    }
    auto prepared = prepareForEncoder(std::move(upright).value(), jpeg::kAccepts);
    if (!prepared) return prepared.error();
    return jpeg::encode(prepared.value(), EncodeOptions{});
}

// `png` with `extra` put just before IEND (the last 12 bytes), after the pixels.
Bytes withChunkAfterPixels(const Bytes& png, const Bytes& extra) {
    Bytes out(png.begin(), png.end() - 12);
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), png.end() - 12, png.end());
    return out;
}

// A photograph-like 8-bit RGB picture, odd-sized so that the last band is short.
Image gradient(std::uint32_t w, std::uint32_t h) {
    Image img = Image::create(w, h, PixelLayout::Rgb8).value();
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + 3 * x;
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = static_cast<std::uint8_t>((x * y) % 251);
        }
    return img;
}

// An EXIF block (TIFF-structured) with only an orientation.
Bytes exifWithOrientation(std::uint16_t orientation) {
    return Bytes{'I', 'I', 42, 0, 8, 0, 0, 0,  1, 0,  0x12, 0x01, 3, 0, 1, 0, 0, 0,
                 static_cast<std::uint8_t>(orientation), 0, 0, 0,  0, 0, 0, 0};
}

Bytes encodedPng(const Image& img) { return png::encode(img, EncodeOptions{}).value(); }

struct Kind {
    std::string name;
    Bytes png;
    bool streamed;  // whether the band path takes it
};

std::vector<Kind> kinds() {
    std::vector<Kind> k;
    auto suite = [](const char* file) { return readFile(fixture(std::string("pngsuite/") + file)); };
    for (const char* f : {"basn0g01.png", "basn0g02.png", "basn0g04.png", "basn0g08.png", "basn0g16.png",
                          "basn2c08.png", "basn2c16.png", "basn3p01.png", "basn3p02.png", "basn3p04.png",
                          "basn3p08.png", "basn4a08.png", "basn4a16.png", "basn6a08.png", "basn6a16.png",
                          "tbbn3p08.png", "tbrn2c08.png", "tbwn0g16.png", "tp1n3p08.png", "f04n2c08.png",
                          "exif2c08.png", "s39n3p04.png"})
        k.push_back({f, suite(f), true});
    // Interlaced files come in passes, not rows: the frame path reads them.
    for (const char* f : {"basi0g08.png", "basi2c16.png", "basi3p02.png", "basi6a08.png"})
        k.push_back({f, suite(f), false});

    Image photo = gradient(203, 77);
    photo.icc = readFile(fixture("icc/sRGB.icc"));
    k.push_back({"RGB with an ICC profile", encodedPng(photo), true});
    photo.exif = exifWithOrientation(1);
    photo.xmp = {'<', 'x', '/', '>'};
    k.push_back({"RGB with ICC, EXIF (upright) and XMP", encodedPng(photo), true});
    photo.exif.clear();
    const Bytes plain = encodedPng(photo);
    // Our writer stores orientation 1 (it turns the pixels instead): the block goes in by hand.
    k.push_back({"RGB turned by its EXIF", withPngChunkAfterHeader(plain, pngChunk("eXIf", exifWithOrientation(6))), false});
    // As ImageMagick writes them: EXIF and text after the pixels, read ahead.
    const Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
    k.push_back({"text after the pixels", withChunkAfterPixels(plain, pngChunk("tEXt", text)), true});
    k.push_back({"EXIF after the pixels", withChunkAfterPixels(plain, pngChunk("eXIf", exifWithOrientation(1))), true});
    k.push_back({"EXIF turning it after the pixels", withChunkAfterPixels(plain, pngChunk("eXIf", exifWithOrientation(8))),
                 false});
    // A colour profile belongs ahead of the pixels: one after them is not the picture's,
    // on either path.
    const Bytes icc = readFile(fixture("icc/sRGB.icc"));
    Bytes iccp = {'s', 'R', 'G', 'B', 0, 0};
    uLongf packedSize = compressBound(static_cast<uLong>(icc.size()));
    Bytes packed(packedSize);
    compress(packed.data(), &packedSize, icc.data(), static_cast<uLong>(icc.size()));
    iccp.insert(iccp.end(), packed.begin(), packed.begin() + static_cast<long>(packedSize));
    Image bare = gradient(203, 77);
    k.push_back({"a colour profile after the pixels", withChunkAfterPixels(encodedPng(bare), pngChunk("iCCP", iccp)), true});
    return k;
}

TEST(PngToJpeg, BandsGiveTheFramePathsBytesOnOneThreadAndOnTwo) {
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        auto expected = throughFrame(kind.png);
        ASSERT_TRUE(expected) << expected.error().message;
        for (StreamThreads threads : {StreamThreads::One, StreamThreads::Two}) {
            auto streamed = streamPngToJpeg(kind.png, EncodeOptions{}, false, threads);
            ASSERT_EQ(streamed.has_value(), kind.streamed) << "threads " << static_cast<int>(threads);
            if (!streamed) continue;
            ASSERT_TRUE(*streamed) << streamed->error().message;
            EXPECT_TRUE(streamed->value() == expected.value()) << "threads " << static_cast<int>(threads);
        }
        // And through the engine, whichever path it takes.
        auto converted = transcode(kind.png, "Jpg", false);
        ASSERT_TRUE(converted) << converted.error().message;
        EXPECT_TRUE(std::ranges::equal(converted->bytes(), expected.value()));
    }
}

TEST(PngToJpeg, StrippedMetadataKeepsTheProfileAsTheFramePathDoes) {
    Image photo = gradient(64, 40);
    photo.icc = readFile(fixture("icc/sRGB.icc"));
    photo.exif = exifWithOrientation(1);
    photo.xmp = {'<', 'x', '/', '>'};
    const Bytes png = encodedPng(photo);
    auto expected = throughFrame(png, true);
    ASSERT_TRUE(expected);
    auto streamed = streamPngToJpeg(png, EncodeOptions{}, true);
    ASSERT_TRUE(streamed && *streamed);
    EXPECT_TRUE(streamed->value() == expected.value());
    ConvertOptions options;
    options.stripMetadata = true;
    auto converted = transcode(png, "Jpg", options, false);
    ASSERT_TRUE(converted);
    EXPECT_TRUE(std::ranges::equal(converted->bytes(), expected.value()));
}

// Every PNG the tests hold: the band path either declines or agrees with the frame path,
// and the engine's answer (bytes, or the error's kind and text) is the frame path's.
TEST(PngToJpeg, EveryFixturePngConvertsAsThroughTheFrame) {
    std::size_t files = 0, streamedFiles = 0;
    for (const auto& e : fs::recursive_directory_iterator(fixture(""))) {
        if (e.path().extension() != ".png") continue;
        SCOPED_TRACE(e.path().string());
        const Bytes png = readFile(e.path());
        ++files;
        auto expected = throughFrame(png);
        auto converted = transcode(png, "Jpg", false);
        ASSERT_EQ(static_cast<bool>(converted), static_cast<bool>(expected));
        if (expected) {
            EXPECT_TRUE(std::ranges::equal(converted->bytes(), expected.value()));
        } else {
            EXPECT_EQ(converted.error().kind, expected.error().kind);
            EXPECT_EQ(converted.error().message, expected.error().message);
        }
        // An answer from the band path is the frame path's: its bytes, or the budget's refusal.
        if (auto streamed = streamPngToJpeg(png, EncodeOptions{}, false)) {
            ASSERT_EQ(static_cast<bool>(*streamed), static_cast<bool>(expected));
            if (expected) {
                ++streamedFiles;
                EXPECT_TRUE(streamed->value() == expected.value());
            } else {
                EXPECT_EQ(streamed->error().kind, expected.error().kind);
                EXPECT_EQ(streamed->error().message, expected.error().message);
            }
        }
    }
    std::printf("[ %zu PNGs, %zu of them streamed ]\n", files, streamedFiles);
    EXPECT_GT(files, 150u);
    EXPECT_GT(streamedFiles, 100u);
}

// Damage the decoder meets half-way, or only after the last row, fails the conversion
// with the very error a whole decode gives; nothing half-written comes out.
TEST(PngToJpeg, DamageFoundWhileStreamingIsReportedAsTheFramePathReportsIt) {
    const Bytes png = encodedPng(gradient(300, 200));
    std::size_t idat = 8;
    while (std::memcmp(png.data() + idat + 4, "IDAT", 4) != 0) idat += be32(png.data() + idat) + 12;
    const std::size_t idatEnd = idat + 8 + be32(png.data() + idat);

    struct Case {
        const char* name;
        Bytes png;
    };
    std::vector<Case> cases;
    Bytes flipped = png;
    flipped[idat + 8 + (idatEnd - idat - 8) / 2] ^= 0x55;  // inflate or the checksum fails mid-way
    cases.push_back({"a byte flipped in the middle of the data", flipped});
    Bytes badCrc = png;
    badCrc[idatEnd] ^= 1;  // the data's own CRC, checked only once every row is out
    cases.push_back({"the last IDAT's CRC", badCrc});
    cases.push_back({"cut in the middle of the data", Bytes(png.begin(), png.begin() + static_cast<long>(idat + (idatEnd - idat) / 2))});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto expected = throughFrame(c.png);
        ASSERT_FALSE(expected) << "the case must be damage a whole decode finds";
        for (StreamThreads threads : {StreamThreads::One, StreamThreads::Two})
            EXPECT_FALSE(streamPngToJpeg(c.png, EncodeOptions{}, false, threads).has_value());
        auto converted = transcode(c.png, "Jpg", false);
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error().kind, expected.error().kind);
        EXPECT_EQ(converted.error().message, expected.error().message);
    }
}

// A picture that takes the worker seconds (16000 x 16000, streamed on two threads) is
// ended by cancel: the answer is Cancelled, and the next file converts.
TEST(PngToJpeg, CancelEndsAConversionOnTwoThreads) {
    TempDir dir;
    ASSERT_TRUE(writeSlowPng((dir.path() / "slow.png").string()));
    const Bytes slow = readFile(dir.path() / "slow.png");
    ASSERT_TRUE(png::RowReader::open(slow).value()) << "the slow picture must take the band path";

    IsolatedTranscoder transcoder;
    transcoder.start();
    transcoder.clearCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        transcoder.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = transcoder(slow, "Jpg", false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    canceller.join();
    std::printf("[ cancelled after %.3f s ]\n", seconds);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
    EXPECT_LT(seconds, 5.0);

    transcoder.clearCancel();
    const Bytes small = encodedPng(gradient(40, 30));
    auto next = transcoder(small, "Jpg", false);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(std::ranges::equal(next->bytes(), throughFrame(small).value()));
}

}  // namespace
