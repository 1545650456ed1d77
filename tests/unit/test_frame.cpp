// The rule every decoder applies to the frame it returns (finishFrame): indices past
// the palette, and pixels the data left undefined. BMP's RLE streams and GIF's frames
// reach it through real files in their own tests; here each branch is taken on purpose.
#include <gtest/gtest.h>

#include "imaging/Image.h"
#include "imaging/PixelConvert.h"

using namespace pix;

namespace {

constexpr PaletteEntry kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kClear{0, 0, 0, 0}, kBlack{0, 0, 0, 255};

Image indexed(std::vector<std::uint8_t> pixels, std::vector<PaletteEntry> palette) {
    Image img = Image::create(static_cast<std::uint32_t>(pixels.size()), 1, PixelLayout::Indexed8).value();
    img.pixels = std::move(pixels);
    img.palette = std::move(palette);
    return img;
}

// A palette of 256 distinct opaque colours.
std::vector<PaletteEntry> fullPalette() {
    std::vector<PaletteEntry> p(256);
    for (int i = 0; i < 256; ++i) p[i] = PaletteEntry{std::uint8_t(i), std::uint8_t(255 - i), 7, 255};
    return p;
}

// Every pixel as it would be seen: RGBA, one entry per pixel.
std::vector<PaletteEntry> seen(const Image& img) {
    const Image rgba = img.layout == PixelLayout::Rgba8 ? img : convertLayout(img, PixelLayout::Rgba8).value();
    std::vector<PaletteEntry> out;
    for (std::size_t i = 0; i < rgba.pixels.size(); i += 4)
        out.push_back(PaletteEntry{rgba.pixels[i], rgba.pixels[i + 1], rgba.pixels[i + 2], rgba.pixels[i + 3]});
    return out;
}

}  // namespace

TEST(FinishFrame, IndexedFramesGiveEveryIndexAnEntryAndHolesATransparentOne) {
    // All 256 entries in use on a 257-pixel row: one pixel left over for a hole.
    std::vector<std::uint8_t> allUsed(257);
    for (int i = 0; i < 256; ++i) allUsed[i] = static_cast<std::uint8_t>(i);
    // The same row with index 7 never used: its entry is free for the holes.
    std::vector<std::uint8_t> oneFree = allUsed;
    oneFree[7] = 8;

    struct Case {
        const char* what;
        Image frame;
        std::vector<std::uint8_t> defined;
        PixelLayout layout;
        std::size_t paletteSize;  // when Indexed8
    };
    const Case cases[] = {
        {"index past the palette: opaque black", indexed({0, 3}, {kRed}), {}, PixelLayout::Indexed8, 4},
        {"no holes: unchanged", indexed({0, 1}, {kRed, kGreen}), {1, 1}, PixelLayout::Indexed8, 2},
        {"a transparent entry is reused", indexed({0, 0, 0}, {kRed, kClear}), {1, 0, 1}, PixelLayout::Indexed8, 2},
        {"room in the palette: a new entry", indexed({0, 1, 0}, {kRed, kGreen}), {1, 1, 0}, PixelLayout::Indexed8, 3},
        {"full palette: an unused entry is freed", indexed(oneFree, fullPalette()),
         [] { std::vector<std::uint8_t> d(257, 1); d[256] = 0; return d; }(), PixelLayout::Indexed8, 256},
        {"full palette, all in use: widened to RGBA", indexed(allUsed, fullPalette()),
         [] { std::vector<std::uint8_t> d(257, 1); d[256] = 0; return d; }(), PixelLayout::Rgba8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = finishFrame(c.frame, c.defined);
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_EQ(layoutName(got->layout), std::string(layoutName(c.layout)));
        if (got->layout == PixelLayout::Indexed8) {
            EXPECT_EQ(got->palette.size(), c.paletteSize);
            EXPECT_TRUE(indicesInPalette(got.value()));
        }
        // Defined pixels look as their index said (black past the palette); holes are clear.
        const auto shown = seen(got.value());
        ASSERT_EQ(shown.size(), c.frame.pixels.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            SCOPED_TRACE(i);
            if (!c.defined.empty() && !c.defined[i]) {
                EXPECT_EQ(shown[i].a, 0);
                continue;
            }
            const std::uint8_t index = c.frame.pixels[i];
            EXPECT_EQ(shown[i], index < c.frame.palette.size() ? c.frame.palette[index] : kBlack);
        }
    }
}

TEST(FinishFrame, OtherLayoutsWidenToRgbaOnlyForHoles) {
    Image rgb = Image::create(3, 1, PixelLayout::Rgb8).value();
    rgb.pixels = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    auto whole = finishFrame(rgb, std::vector<std::uint8_t>{1, 1, 1});
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->layout, PixelLayout::Rgb8);
    EXPECT_EQ(whole->pixels, rgb.pixels);

    auto holed = finishFrame(rgb, std::vector<std::uint8_t>{1, 0, 1});
    ASSERT_TRUE(holed.ok());
    ASSERT_EQ(holed->layout, PixelLayout::Rgba8);
    EXPECT_EQ(holed->pixels, (Bytes{10, 20, 30, 255, 0, 0, 0, 0, 70, 80, 90, 255}));

    auto mismatched = finishFrame(rgb, std::vector<std::uint8_t>{1, 1});
    ASSERT_FALSE(mismatched.ok());
    EXPECT_EQ(mismatched.error().kind, ErrorKind::Internal);
}

TEST(FinishFrame, ConversionRefusesAFrameThatSkippedIt) {
    // Without the rule an index past the palette would be read past the table.
    auto converted = convertLayout(indexed({0, 5}, {kRed}), PixelLayout::Rgb8);
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error().kind, ErrorKind::Internal);
}

TEST(ResizeChecked, RefusesWhatPassesTheBudget) {
    std::vector<std::uint32_t> v(3, 9);
    auto over = resizeChecked(v, kMaxBufferBytes / sizeof(std::uint32_t) + 1, "too much");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(over.error().message, "too much");
    EXPECT_EQ(v.size(), 3u);  // untouched
    ASSERT_TRUE(resizeChecked(v, 5).ok());
    EXPECT_EQ(v, (std::vector<std::uint32_t>{9, 9, 9, 0, 0}));
}
