// GIF reading against the pygif and peterdn reference frames, hostile files, and writing:
// palettes kept exactly, true colour quantised, alpha to one transparent index, all
// checked by ImageMagick as well as our reader.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "TestSupport.h"
#include "imaging/Codec.h"

using namespace pix;
using namespace pix::test;

namespace {

// Fully transparent pixels count as equal whatever colour they carry.
int visibleDifference(const Image& a, const Image& b) {
    // Images of different sizes are not compared pixel by pixel; kSizeMismatch is returned
    // instead, which any test expecting 0 reports as a failure.
    if (!sameSize(a, b)) return kSizeMismatch;
    // Both sides are widened to RGBA first, so an Indexed8 decode can be compared with an RGBA
    // reference or a source of another layout.
    const Image ra = toRgba8(a), rb = toRgba8(b);
    int worst = 0;
    for (std::size_t i = 0; i < ra.pixels.size(); i += 4) {
        const bool bothClear = ra.pixels[i + 3] == 0 && rb.pixels[i + 3] == 0;
        // When both pixels are fully transparent the loop starts at channel 3, so only alpha is
        // compared, and that is 0 on both sides. For example, (255,0,0,0) against (0,0,0,0) gives
        // 0, while (255,0,0,1) against (0,0,0,0) gives 255.
        for (int c = bothClear ? 3 : 0; c < 4; ++c)
            worst = std::max(worst, std::abs(int(ra.pixels[i + c]) - int(rb.pixels[i + c])));
    }
    // The result is the largest single-channel difference over all pixels, not a sum.
    return worst;
}

// The file's bytes replace the pixel buffer as they are, with no size check here; callers check
// that the length is width × height × 4.
Image rawRgba(const std::string& path, std::uint32_t width, std::uint32_t height) {
    Image img = Image::create(width, height, PixelLayout::Rgba8).value();
    img.pixels = readFile(path);
    return img;
}

// Only Indexed8 images are checked. A failed ASSERT here returns from this helper only, and gtest
// still records the failure against the calling test.
void expectIndicesInPalette(const Image& img) {
    if (img.layout != PixelLayout::Indexed8) return;
    // At most 256 entries, since an 8-bit index cannot reach further.
    ASSERT_LE(img.palette.size(), 256u);
    for (std::uint8_t v : img.pixels) ASSERT_LT(v, img.palette.size());
}

// --- Reading -----------------------------------------------------------------------------

struct ReferenceCase {
    std::string gif;
    std::string reference;  // .rgba of the screen's size, or .png
    const char* what;
};

// Each fixture's first frame is decoded and compared with its reference, with fully transparent
// pixels treated as equal.
TEST(GifDecode, FirstFrameMatchesReferences) {
    const std::vector<ReferenceCase> table = {
        {"pygif-gif-test-suite/transparent.gif", "pygif-gif-test-suite/four-colors-transparent.rgba", "transparent index"},
        {"pygif-gif-test-suite/invalid-transparent.gif", "pygif-gif-test-suite/four-colors.rgba", "transparent index past the table"},
        {"pygif-gif-test-suite/interlace.gif", "pygif-gif-test-suite/all-reds.rgba", "interlaced"},
        {"pygif-gif-test-suite/local-color-table.gif", "pygif-gif-test-suite/white-dot.rgba", "local colour table"},
        {"pygif-gif-test-suite/image-inside-bg.gif", "pygif-gif-test-suite/image-inside-bg.rgba", "frame inside the screen"},
        {"pygif-gif-test-suite/image-overlap-bg.gif", "pygif-gif-test-suite/image-overlap-bg.rgba", "frame over the screen's edge"},
        {"pygif-gif-test-suite/image-outside-bg.gif", "pygif-gif-test-suite/image-outside-bg.rgba", "frame outside the screen"},
        {"pygif-gif-test-suite/missing-pixels.gif", "pygif-gif-test-suite/missing-pixels.rgba", "frame smaller than the screen"},
        {"pygif-gif-test-suite/dispose-keep.gif", "pygif-gif-test-suite/animation-fill.0.rgba", "animation"},
        {"pygif-gif-test-suite/no-data.gif", "pygif-gif-test-suite/transparent-dot.rgba", "no image at all"},
        {"pygif-gif-test-suite/image-zero-width.gif", "pygif-gif-test-suite/transparent-dot.rgba", "zero-width frame"},
        {"peterdn-gif-test-suite/static_transparent.gif", "peterdn-gif-test-suite/frames/static_transparent.png", "still, transparent"},
        {"peterdn-gif-test-suite/animated_loop_interlaced.gif", "peterdn-gif-test-suite/frames/animated_loop_interlaced-0.png", "interlaced animation"},
        {"peterdn-gif-test-suite/animated_transparent_loop_frames_out_of_bounds.gif",
         "peterdn-gif-test-suite/frames/animated_transparent_loop_frames_out_of_bounds-0.png", "first frame off the screen"},
        {"peterdn-gif-test-suite/animated_transparent_firstframerestoreprev_loop.gif",
         "peterdn-gif-test-suite/frames/animated_transparent_firstframerestoreprev_loop-0.png", "restore-previous on frame 0"},
    };
    for (const ReferenceCase& c : table) {
        SCOPED_TRACE(c.what);
        auto img = gif::decode(readFile(fixture(c.gif)));
        ASSERT_TRUE(img.ok()) << img.error().message;
        // Every case here is expected to come back Indexed8, including the empty and zero-width
        // files.
        EXPECT_EQ(img->layout, PixelLayout::Indexed8);
        expectIndicesInPalette(*img);
        Image expected;
        if (c.reference.ends_with(".png")) {
            // Read by ImageMagick: a fault in our PNG reader must not hide one in the GIF reader.
            auto reference = decodeWithImageMagick(fixture(c.reference));
            ASSERT_TRUE(reference) << c.reference;
            expected = std::move(*reference);
        } else {
            // The .rgba references hold the whole screen, so the decoded image's own width and
            // height size them.
            expected = rawRgba(fixture(c.reference), img->width, img->height);
            // A length mismatch means the decoded screen size differs from the reference's.
            ASSERT_EQ(expected.pixels.size(), std::size_t{img->width} * img->height * 4);
        }
        EXPECT_EQ(visibleDifference(*img, expected), 0);
    }
}

// If the decoder read past the first image, the appended block would either fail the decode or
// change the pixels.
TEST(GifDecode, ReadingStopsAtTheFirstImage) {
    // Our own single-frame file with a second "image" of garbage appended: the first
    // frame must come back untouched, since nothing after it is read.
    const Image indexed = makeIndexedImage(37, 23, 16, true);
    Bytes data = gif::encode(indexed, EncodeOptions{}).value();
    // 0x3B is the GIF trailer; it must be the last byte so that removing it leaves the appended
    // block directly after the first image's data.
    ASSERT_EQ(data.back(), 0x3B);
    data.pop_back();
    // The block starts with the image separator ',' so that it looks like a second image
    // descriptor.
    const Bytes garbage = {0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x0B, 0x05, 0xDE, 0xAD, 0xBE, 0xEF, 0x00};
    data.insert(data.end(), garbage.begin(), garbage.end());
    auto back = gif::decode(data);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->pixels, indexed.pixels);
}

// Offset of the first image descriptor: after the screen, its colour table and any
// extensions.
std::size_t firstImageAt(const Bytes& gif) {
    // 13 bytes is the six-byte signature plus the seven-byte logical screen descriptor.
    std::size_t at = 13;
    // Byte 10 is the screen's packed field. Bit 0x80 marks a global colour table of 3 × 2^(n+1)
    // bytes, where n is its low three bits. For n = 3 that is 3 << 4 = 48 bytes, or 16 colours.
    if (gif[10] & 0x80) at += 3u << ((gif[10] & 7) + 1);
    // Each extension is skipped: its '!' introducer and label (2 bytes), then length-prefixed
    // sub-blocks until the zero-length terminator, which the ++ steps over. The bounds checks stop
    // at the end of the data rather than reading past it.
    while (at < gif.size() && gif[at] == '!') {
        at += 2;
        while (at < gif.size() && gif[at] != 0) at += gif[at] + 1u;
        ++at;
    }
    return at;
}

TEST(GifDecode, BytesThatStartNoBlockArePassedOverAsImageMagickAndPillowDo) {
    // Before the image: a second block terminator (as after an extension), several,
    // and a byte of padding that is no introducer at all. Both other decoders skip them.
    const Image indexed = makeIndexedImage(9, 5, 4, true);
    const Bytes clean = gif::encode(indexed, EncodeOptions{}).value();
    // Stray bytes go in just before the descriptor, after every extension the encoder wrote.
    const std::size_t image = firstImageAt(clean);
    // This guards the offset arithmetic: if firstImageAt were wrong, the insertions would land
    // inside some other block.
    ASSERT_EQ(clean.at(image), ',');
    const std::vector<std::pair<Bytes, const char*>> table = {
        {{0x00}, "extra terminator"},
        {{0x00, 0x00, 0x00}, "three terminators"},
        {{0x55}, "padding byte"},
        {{0x00, 0x21, 0xFE, 0x02, 'h', 'i', 0x00}, "terminator, then a comment extension"},
    };
    TempDir dir;
    std::vector<fs::path> files;
    std::vector<Image> ours;
    for (const auto& [stray, what] : table) {
        SCOPED_TRACE(what);
        Bytes data = clean;
        // Each case starts from a fresh copy of the clean file, so strays from earlier cases never
        // accumulate.
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(image), stray.begin(), stray.end());
        auto img = gif::decode(data);
        ASSERT_TRUE(img.ok()) << img.error().message;
        EXPECT_EQ(visibleDifference(*img, indexed), 0);
        // Files are named by index, so files, ours, magick and pillow stay parallel to table.
        files.push_back(dir / ("stray-" + std::to_string(files.size()) + ".gif"));
        writeFile(files.back(), data);
        ours.push_back(std::move(img).value());
    }
    // Both outside decoders are run once over all files. Their results are indexed like files, and
    // an empty result means that decoder refused the file.
    const auto magick = decodeAllWithImageMagick(files);
    const auto pillow = decodeAllWithPillow(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(table[i].second);
        ASSERT_TRUE(magick[i]) << "ImageMagick cannot read it";
        ASSERT_TRUE(pillow[i]) << "Pillow cannot read it";
        EXPECT_EQ(visibleDifference(ours[i], *magick[i]), 0);
        EXPECT_EQ(visibleDifference(ours[i], *pillow[i]), 0);
    }

    // What the public suites expect refused stays refused: an LZW code size above 8.
    ASSERT_EQ(clean[image + 9] & 0x80, 0);  // no local table: the code size follows the descriptor
    Bytes broken = clean;
    // With no local table, the byte after the ten-byte descriptor is the LZW minimum code size. 12
    // is above the limit of 8.
    broken[image + 10] = 12;
    EXPECT_FALSE(gif::decode(broken).ok());
}

// Reject accepts a failure of any kind, TooLarge also requires ErrorKind::TooLarge, and Decode
// requires success.
enum class Want { Reject, TooLarge, Decode };

TEST(GifDecode, HostileFilesFailCleanlyOrDecodeSanely) {
    const std::vector<std::pair<std::string, Want>> table = {
        {"pygif-gif-test-suite/zero-width.gif", Want::Reject},
        {"pygif-gif-test-suite/zero-size.gif", Want::Reject},
        {"pygif-gif-test-suite/max-size.gif", Want::TooLarge},          // a 65535 x 65535 screen
        {"pygif-gif-test-suite/invalid-code.gif", Want::Reject},        // a code past the table
        {"pygif-gif-test-suite/overflow-codes.gif", Want::Reject},      // LZW code size above 8
        {"pygif-gif-test-suite/invalid-colors.gif", Want::Reject},      // a pixel past the colour table
        {"pygif-gif-test-suite/plain-text.gif", Want::Reject},          // text the decoder should draw
        {"gdk-pixbuf/hang_114.gif", Want::Reject},
        {"gdk-pixbuf/invalid.1.gif", Want::TooLarge},
        {"gdk-pixbuf/invalid.4.gif", Want::Reject},                     // a broken code stream
        {"gdk-pixbuf/bug778584.gif", Want::Reject},
        {"gdk-pixbuf/overflow-codes-max.gif", Want::Reject},
        {"image-gif/issue-117-out-of-range.gif", Want::Reject},         // its data stops before the last row (ImageMagick: corrupt)
        {"image-gif/issue-96-small-codesize.gif", Want::Reject},        // a zero-width frame, nothing else
        {"image-gif/issue-101-infinite-empty-loop.gif", Want::TooLarge}, // must not hang: a 6727 x 65351 screen
        {"image-gif/issue-208-block-type.gif", Want::Decode},           // an unknown block type, skipped
    };
    // A success is only acceptable for Decode. A failure must carry a non-empty message, and for
    // TooLarge the right kind as well.
    for (const auto& [file, want] : table) {
        SCOPED_TRACE(file);
        auto img = gif::decode(readFile(fixture(file)));
        if (img.ok()) {
            EXPECT_EQ(want, Want::Decode);
            // Even a hostile file that decodes must leave no index past its palette.
            expectIndicesInPalette(*img);
        } else {
            EXPECT_NE(want, Want::Decode) << img.error().message;
            EXPECT_FALSE(img.error().message.empty());
            if (want == Want::TooLarge) {
                EXPECT_EQ(img.error().kind, ErrorKind::TooLarge);
            }
        }
    }
}

// The decode is checked row by row, so a failure names the first row that was lost.
TEST(GifDecode, OnlyTheTrailerMissingLosesNothing) {
    // Noise, so that the pixel data dwarfs the colour table. Missing rows are a failure
    // (TruncatedSources); the trailer alone missing loses nothing.
    Image source = makeIndexedImage(64, 48, 16, false);
    // The fixed seed makes the noise the same on every run.
    std::uint32_t seed = 7;
    // The top four bits of each 32-bit step give indices 0 to 15, all within the 16-colour
    // palette.
    for (auto& v : source.pixels) v = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 28);
    const Bytes whole = gif::encode(source, EncodeOptions{}).value();
    // Exactly one byte, the trailer, is cut off; everything before it is kept.
    auto noTrailer = gif::decode(ByteView(whole).first(whole.size() - 1));
    ASSERT_TRUE(noTrailer.ok()) << noTrailer.error().message;
    for (std::uint32_t y = 0; y < 48; ++y) {
        EXPECT_TRUE(std::equal(source.row(y), source.row(y) + 64, noTrailer->row(y))) << "row " << y;
    }
}

// --- Writing -----------------------------------------------------------------------------

Image graded(std::uint32_t w, std::uint32_t h, PixelLayout layout) {
    // Smooth colour ramps: far more than 256 colours, where dithering shows.
    Image img = Image::create(w, h, layout).value();
    // Channel count decides both the pixel stride and whether the alpha band is written.
    const int ch = channelCount(layout);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + x * ch;
            // Each axis ramps from 0 to 255. For w = 160, x = 159 gives 159 × 255 / 159 = 255.
            // Width and height must both be at least 2, or these divisions by w - 1, h - 1 and w +
            // h - 2 divide by zero.
            p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
            p[2] = static_cast<std::uint8_t>((x + y) * 255 / (w + h - 2));
            // The four quarter-width bands have alpha 0, 100, 160 and 255. Against the 128
            // threshold the left half becomes transparent and the right half opaque.
            if (ch == 4) p[3] = static_cast<std::uint8_t>(x < w / 4 ? 0 : x < w / 2 ? 100 : x < 3 * w / 4 ? 160 : 255);
        }
    return img;
}

struct WriteCase {
    std::string name;
    Image image;
};

// Each image is checked three ways: our decode of our encoding, the indices and palette order, and
// ImageMagick's reading of the same bytes.
TEST(GifEncode, PalettesAndGreyRoundTripExactly) {
    const std::vector<WriteCase> cases = {
        {"2 colours", makeIndexedImage(37, 23, 2, false)},
        {"11 colours, one transparent", makeIndexedImage(37, 23, 11, true)},
        {"256 colours", makeIndexedImage(37, 23, 256, false)},
        {"grey", makeTestImage(37, 23, PixelLayout::Gray8)},
    };
    TempDir dir;
    std::vector<fs::path> files;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = gif::encode(c.image, EncodeOptions{});
        ASSERT_TRUE(encoded.ok()) << encoded.error().message;
        // Output is always the 89a variant here, whatever the source image.
        EXPECT_EQ(std::string(encoded->begin(), encoded->begin() + 6), "GIF89a");
        auto back = gif::decode(*encoded);
        ASSERT_TRUE(back.ok()) << back.error().message;
        ASSERT_EQ(back->layout, PixelLayout::Indexed8);
        EXPECT_EQ(visibleDifference(*back, c.image), 0);
        // Only indexed sources keep their indices. Grey is compared by its visible colour alone.
        if (c.image.layout == PixelLayout::Indexed8) {
            // Same indices, and the palette kept in order (padded to a power of two).
            EXPECT_EQ(back->pixels, c.image.pixels);
            ASSERT_GE(back->palette.size(), c.image.palette.size());
            // Only opaque entries are compared, because an entry that is not fully opaque may be
            // folded into the single transparent index.
            for (std::size_t i = 0; i < c.image.palette.size(); ++i)
                if (c.image.palette[i].a == 255) {
                    EXPECT_EQ(back->palette[i], c.image.palette[i]) << i;
                }
        }
        files.push_back(dir / (std::to_string(files.size()) + ".gif"));
        writeFile(files.back(), *encoded);
    }
    // ImageMagick must see the same image as the source, which checks the file itself and not just
    // our own reader's agreement with our writer.
    const auto magick = decodeAllWithImageMagick(files);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(magick[i].has_value());
        EXPECT_EQ(visibleDifference(*magick[i], cases[i].image), 0);
    }
}

TEST(GifEncode, TrueColourIsQuantisedAndAlphaGetsOneTransparentIndex) {
    const std::vector<WriteCase> cases = {
        {"RGB ramps", graded(160, 90, PixelLayout::Rgb8)},
        {"RGBA ramps", graded(160, 90, PixelLayout::Rgba8)},
        {"odd-sized test picture", makeTestImage(37, 23, PixelLayout::Rgba8)},
    };
    TempDir dir;
    std::vector<fs::path> files;
    std::vector<Image> decoded;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = gif::encode(c.image, EncodeOptions{});
        ASSERT_TRUE(encoded.ok()) << encoded.error().message;
        auto back = gif::decode(*encoded);
        ASSERT_TRUE(back.ok());
        ASSERT_EQ(back->layout, PixelLayout::Indexed8);
        EXPECT_LE(back->palette.size(), 256u);
        // Whatever the source alpha, at most one palette entry may be transparent.
        const int transparentEntries = static_cast<int>(
            std::count_if(back->palette.begin(), back->palette.end(), [](const PaletteEntry& e) { return e.a == 0; }));
        EXPECT_LE(transparentEntries, 1);

        // Alpha below half is transparent, the rest opaque. Dithering trades per-pixel
        // error for right local averages, so colour is checked both ways: each pixel
        // roughly (a channel swap or a wrong palette is far off), 4 x 4 blocks closely on
        // average (single blocks near colours the palette cannot reach stray further).
        const Image src = toRgba8(c.image), got = toRgba8(*back);
        double error = 0;
        std::size_t opaque = 0;
        for (std::size_t i = 0; i < src.pixels.size(); i += 4) {
            // Alpha is never dithered: below 128 must decode to 0, and 128 or more to 255.
            ASSERT_EQ(got.pixels[i + 3], src.pixels[i + 3] < 128 ? 0 : 255) << "pixel " << i / 4;
            if (src.pixels[i + 3] < 128) continue;
            for (int k = 0; k < 3; ++k) error += std::abs(int(src.pixels[i + k]) - int(got.pixels[i + k]));
            ++opaque;
        }
        ASSERT_GT(opaque, 0u);
        // The mean absolute error over the three colour channels of opaque pixels must stay under
        // 10 levels.
        EXPECT_LT(error / (3.0 * opaque), 10.0);
        double blockError = 0, worstBlock = 0;
        int blocks = 0;
        // Only whole 4 × 4 blocks are used, so trailing rows and columns are skipped. At 160 × 90
        // that gives 40 × 22 blocks.
        for (std::uint32_t by = 0; by + 4 <= src.height; by += 4)
            for (std::uint32_t bx = 0; bx + 4 <= src.width; bx += 4)
                for (int k = 0; k < 3; ++k) {
                    int a = 0, b = 0, n = 0;
                    for (std::uint32_t y = by; y < by + 4; ++y)
                        for (std::uint32_t x = bx; x < bx + 4; ++x)
                            if (src.row(y)[4 * x + 3] >= 128) a += src.row(y)[4 * x + k], b += got.row(y)[4 * x + k], ++n;
                    // Blocks with any transparent pixel are left out, so every average used covers
                    // 16 opaque pixels.
                    if (n < 16) continue;
                    // Dividing the block's summed difference by 16 gives the difference of its
                    // mean colour, in levels.
                    blockError += std::abs(a - b) / 16.0;
                    worstBlock = std::max(worstBlock, std::abs(a - b) / 16.0);
                    ++blocks;
                }
        ASSERT_GT(blocks, 0);
        EXPECT_LT(blockError / blocks, 2.0) << "worst block off by " << worstBlock;
        files.push_back(dir / (std::to_string(files.size()) + ".gif"));
        writeFile(files.back(), *encoded);
        // Our decode is kept because ImageMagick is compared against it rather than the source, so
        // quantisation error does not count against it.
        decoded.push_back(got);
    }
    const auto magick = decodeAllWithImageMagick(files);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(magick[i].has_value());
        EXPECT_EQ(visibleDifference(*magick[i], decoded[i]), 0);
    }
}

TEST(GifEncode, SeveralTranslucentPaletteEntriesBecomeOneTransparentIndex) {
    Image img = makeIndexedImage(37, 23, 6, false);
    // Entries 1 and 3 fall below the half-opaque threshold, so two source entries must share the
    // one transparent index.
    img.palette[1].a = 0;
    img.palette[3].a = 90;
    img.palette[4].a = 200;  // half opaque or more: shown opaque
    auto back = gif::decode(gif::encode(img, EncodeOptions{}).value());
    ASSERT_TRUE(back.ok());
    const int transparentEntries = static_cast<int>(
        std::count_if(back->palette.begin(), back->palette.end(), [](const PaletteEntry& e) { return e.a == 0; }));
    EXPECT_EQ(transparentEntries, 1);
    const Image got = toRgba8(*back);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        const PaletteEntry& e = img.palette[img.pixels[i]];
        const std::uint8_t* p = got.pixels.data() + 4 * i;
        // Each pixel is checked through its source entry: below 128 alpha must be clear, and
        // otherwise the exact RGB must come back opaque.
        ASSERT_EQ(p[3], e.a < 128 ? 0 : 255) << i;
        if (e.a >= 128) {
            ASSERT_TRUE(p[0] == e.r && p[1] == e.g && p[2] == e.b) << i;
        }
    }
}

TEST(GifEncode, RefusesWhatGifCannotHold) {
    // A 16-bit RGB source is refused outright rather than reduced.
    EXPECT_FALSE(gif::encode(makeTestImage(4, 4, PixelLayout::Rgb16), EncodeOptions{}).ok());
    // 70000 exceeds the 65535 that a GIF's 16-bit width field can hold.
    Image wide = Image::create(70000, 1, PixelLayout::Gray8).value();
    auto result = gif::encode(wide, EncodeOptions{});
    ASSERT_FALSE(result.ok());
    // The width case must fail as Unsupported, not with some other error kind.
    EXPECT_EQ(result.error().kind, ErrorKind::Unsupported);
}

TEST(GifSniff, BothVersionsAndNothingElse) {
    EXPECT_TRUE(gif::sniff(readFile(fixture("pygif-gif-test-suite/transparent.gif"))));
    const Bytes gif87 = {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0};
    // Only the 87a and 89a signatures are accepted; any other version string is refused.
    const Bytes other = {'G', 'I', 'F', '8', '8', 'a', 1, 0, 1, 0};
    EXPECT_TRUE(gif::sniff(gif87));
    EXPECT_FALSE(gif::sniff(other));
    // Three bytes are too short to hold a full signature, so sniffing fails.
    EXPECT_FALSE(gif::sniff(Bytes{'G', 'I', 'F'}));
}

}  // namespace
