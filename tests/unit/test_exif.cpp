// The EXIF orientation reader: real camera-style files and hand-built blocks, damaged ones
// included.
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestSupport.h"
#include "imaging/Codec.h"
#include "imaging/Exif.h"

namespace pix::test {
namespace {

struct BlockShape {
    bool little = true;
    bool prefix = false;             // JPEG's "Exif\0\0"
    std::uint16_t type = 3;          // SHORT
    std::uint32_t value = 6;
    bool withOrientation = true;
    int tagsBefore = 2;              // ordinary tags ahead of Orientation in IFD0
};

// A TIFF-structured EXIF block: header, IFD0 with a few entries, next-IFD offset 0.
Bytes makeBlock(const BlockShape& s) {
    Bytes b;
    if (s.prefix) b = {'E', 'x', 'i', 'f', 0, 0};
    auto put16 = [&](std::uint32_t v) {
        if (s.little) b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        else b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    };
    auto put32 = [&](std::uint32_t v) {
        if (s.little) b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
        else b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    };
    b.insert(b.end(), s.little ? std::initializer_list<std::uint8_t>{'I', 'I'} : std::initializer_list<std::uint8_t>{'M', 'M'});
    put16(42);
    put32(8);
    put16(static_cast<std::uint32_t>(s.tagsBefore + (s.withOrientation ? 1 : 0)));
    for (int i = 0; i < s.tagsBefore; ++i) {  // ImageWidth, ImageLength: LONG values
        put16(0x0100 + static_cast<std::uint32_t>(i));
        put16(4);
        put32(1);
        put32(640);
    }
    if (s.withOrientation) {
        put16(0x0112);
        put16(s.type);
        put32(1);
        if (s.type == 3) {
            put16(s.value);
            put16(0);
        } else {
            put32(s.value);
        }
    }
    put32(0);
    return b;
}

TEST(Exif, ReadsOrientationFromBuiltBlocks) {
    struct Case {
        const char* what;
        BlockShape shape;
        int expected;
    };
    const Case cases[] = {
        {"little-endian", {.little = true}, 6},
        {"big-endian", {.little = false}, 6},
        {"with the JPEG prefix", {.prefix = true}, 6},
        {"big-endian with prefix, value 8", {.little = false, .prefix = true, .value = 8}, 8},
        {"orientation as the only tag", {.value = 3, .tagsBefore = 0}, 3},
        {"stored as LONG", {.type = 4, .value = 5}, 5},
        {"no orientation tag", {.withOrientation = false}, 1},
        {"value 0", {.value = 0}, 1},
        {"value 9", {.value = 9}, 1},
        {"wrong type (ASCII)", {.type = 2}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exifOrientation(makeBlock(c.shape)), c.expected);
    }
}

TEST(Exif, DamagedBlocksGiveOneWithoutReadingPastTheEnd) {
    const Bytes whole = makeBlock({.little = false, .prefix = true, .value = 7});
    // Orientation is the last of three 12-byte entries after the 6-byte prefix, the 8-byte
    // header and the 2-byte count; any cut before its end loses it.
    const std::size_t entryEnd = 6 + 8 + 2 + 3 * 12;
    for (std::size_t n = 0; n <= whole.size(); ++n) {
        // A copy of exactly n bytes, so a sanitiser catches any read past the end.
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(exifOrientation(cut), n >= entryEnd ? 7 : 1) << "cut to " << n << " bytes";
    }

    Bytes badMagic = makeBlock({});
    badMagic[2] = 43;
    EXPECT_EQ(exifOrientation(badMagic), 1);
    Bytes farOffset = makeBlock({});
    farOffset[4] = farOffset[5] = farOffset[6] = farOffset[7] = 0xFF;  // IFD0 at 4 GiB
    EXPECT_EQ(exifOrientation(farOffset), 1);
    Bytes hugeCount = makeBlock({.withOrientation = false});
    hugeCount[8] = hugeCount[9] = 0xFF;  // 65535 entries claimed, two present
    EXPECT_EQ(exifOrientation(hugeCount), 1);
    EXPECT_EQ(exifOrientation(ByteView{}), 1);
}

TEST(Exif, JpegFilesCarryTheirOrientation) {
    // Landscape_0 has no usable tag (ImageMagick shows 0); 1..8 carry the value in their name.
    for (int n = 0; n <= 8; ++n) {
        const std::string file = fixture("exif-orientation-examples/Landscape_" + std::to_string(n) + ".jpg");
        SCOPED_TRACE(file);
        std::string fromImageMagick;
        ASSERT_EQ(run("identify-im6.q16 -format '%[EXIF:Orientation]' " + shellQuote(file) + " 2>/dev/null", &fromImageMagick), 0);
        EXPECT_EQ(std::atoi(fromImageMagick.c_str()), n);

        auto decoded = jpeg::decode(readFile(file));
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(decoded->orientation, n == 0 ? 1 : n);
        // Stored as they are: the sideways ones (5..8) are taller than wide until turned.
        EXPECT_EQ(decoded->width > decoded->height, n < 5);
    }
}

}  // namespace
}  // namespace pix::test
