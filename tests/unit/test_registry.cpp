// The registry as the one list of formats: what the window offers and what ConvertImage
// accepts both come from its rows, and a format the tests alone register (PPM, in
// tests/unit/codecs/ppm.cpp) is written end to end with nothing but its codec file and row.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "imaging/Codec.h"
#include "imaging/ImageHelper.h"
#include "workers/Isolation.h"

using namespace pix;
using namespace pix::test;

TEST(Registry, TheWindowsListIsTheWritableRowsWithAListText) {
    const std::vector<std::string_view> expected = {"Jpg", "Png", "Gif", "Bmp", "Tiff", "Wmp", "Ico", "Webp", "Avif", "Jxl"};
    EXPECT_EQ(formatList(), expected);
    for (const Codec& c : allCodecs()) {
        SCOPED_TRACE(c.name);
        if (!c.writable()) {
            EXPECT_TRUE(c.listText.empty());
            EXPECT_TRUE(c.formatNames[0].empty());
            continue;
        }
        // A list text chooses its own row, and the extension it gives is its first name.
        if (!c.listText.empty()) {
            EXPECT_EQ(normalizeFormatText(c.listText), c.formatNames[0]);
        }
        for (std::string_view name : c.formatNames) {
            if (!name.empty()) {
                EXPECT_EQ(codecForFormat(name), &c) << name;
            }
        }
        EXPECT_EQ(&codecFor(c.container), &c);
    }
}

TEST(Registry, ATargetOnlyTheTestsRegisterIsWrittenAndReadBackByImageMagick) {
    TempDir dir;
    const Image source = makeTestImage(13, 7, PixelLayout::Rgb8);
    auto png = codecFor(Container::Png).encode(source, EncodeOptions{});
    ASSERT_TRUE(png) << png.error().message;
    writeFile(dir / "src.png", png.value());

    const ConvertOutcome out = ConvertImageEx(" PPM ", dir.str() + "src.png", dir.str(), "src");
    ASSERT_TRUE(out.ok) << out.reason;
    EXPECT_EQ(out.destination, dir.str() + "src_Q.ppm");

    std::string identified;
    ASSERT_EQ(run("identify-im6.q16 -format '%m %w %h %z' " + shellQuote(out.destination), &identified), 0);
    EXPECT_EQ(identified, "PPM 13 7 8");
    const auto back = decodeWithImageMagick(out.destination);
    ASSERT_TRUE(back);
    EXPECT_EQ(maxDifference(*back, source), 0);
    // Our own reader recognises what the writer made.
    const Codec* found = findCodec(readFile(out.destination));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->container, Container::Ppm);
}
