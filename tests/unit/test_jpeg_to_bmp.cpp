// JPEG to BMP with the rows decoded straight into the file: byte for byte the BMP that
// decoding the whole frame and encoding it gives, for every kind of JPEG the shortcut takes;
// the kinds it leaves to the frame path (turned by EXIF, CMYK, scaled) left alone; a damaged
// file failing as a whole decode fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"
#include "imaging/Codec.h"
#include "imaging/ImageHelper.h"
#include "imaging/PixelConvert.h"
#include "imaging/StreamedBmp.h"

using namespace pix;
using namespace pix::test;

namespace {

// The BMP made from the whole frame, turned upright, in the encoder's layout.
Result<Bytes> throughFrame(ByteView jpeg) {
    auto decoded = decodeImage(jpeg);
    if (!decoded) return decoded.error();
    auto upright = applyOrientation(std::move(decoded).value());
    if (!upright) return upright.error();
    auto prepared = prepareForEncoder(std::move(upright).value(), bmp::kAccepts);
    if (!prepared) return prepared.error();
    return bmp::encode(prepared.value(), EncodeOptions{});
}

// A room that hands out one buffer filled with garbage, as a worker's answer memory holds
// the last answer's bytes.
class DirtyRoom final : public ResultRoom {
public:
    std::uint8_t* take(std::size_t size) override {
        if (!m_bytes.empty()) return nullptr;
        m_bytes.assign(size, 0xA5);
        return m_bytes.data();
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
};

}  // namespace

TEST(JpegToBmp, RowsDecodedIntoTheFileGiveTheFramePathsBytes) {
    struct Case {
        const char* file;
        bool streamed;  // whether the shortcut takes it
    };
    const Case cases[] = {
        {"jpeg-decoder/reftest/mozilla/jpg-size-33x33.jpg", true},  // rows padded to four bytes
        {"jpeg-decoder/reftest/mozilla/jpg-size-1x1.jpg", true},
        {"jpeg-decoder/reftest/mozilla/jpg-gray.jpg", true},  // 8-bit with a grey palette
        {"jpeg-decoder/reftest/grayscale_16x24_sampling2x2.jpg", true},
        {"jpeg-decoder/reftest/mozilla/jpg-progressive.jpg", true},
        {"jpeg-decoder/reftest/mozilla/jpg-srgb-icc.jpg", true},
        {"jpeg-decoder/reftest/restarts.jpg", true},
        {"jpeg-decoder/reftest/non-interleaved-mcu.jpg", true},
        {"libjpeg-turbo/testimages/testimgari.jpg", true},  // arithmetic coding
        {"libjpeg-turbo/testimages/testorig.jpg", true},
        {"exif-orientation-examples/Landscape_1.jpg", true},
        {"exif-orientation-examples/Landscape_6.jpg", false},  // turned: a frame
        {"exif-orientation-examples/Landscape_3.jpg", false},
        {"jpeg-decoder/reftest/mozilla/jpg-cmyk-1.jpg", false},  // our own conversion: a frame
        {"jpeg-decoder/reftest/ycck-crop.jpg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes source = readFile(fixture(c.file));
        const auto want = throughFrame(source);
        ASSERT_TRUE(want) << want.error().message;
        std::vector<LeftOut> leftOut;
        DirtyRoom room;
        const auto made = bmpFromJpegRows(source, ResultOptions{}, &room, leftOut);
        ASSERT_EQ(made.has_value(), c.streamed);
        if (c.streamed) {
            ASSERT_TRUE(*made) << (*made).error().message;
            EXPECT_TRUE((*made)->empty()) << "made beside the room it was offered";
            EXPECT_TRUE(room.bytes() == *want) << "room " << room.bytes().size() << " bytes, frame path " << want->size();
            // Without a room, in the bytes returned.
            const auto own = bmpFromJpegRows(source, ResultOptions{}, nullptr, leftOut);
            ASSERT_TRUE(own && *own);
            EXPECT_TRUE(**own == *want);
        }
        // And the conversion as a whole, whichever way it goes.
        const auto converted = transcode(source, "Bmp");
        ASSERT_TRUE(converted) << converted.error().message;
        EXPECT_TRUE(converted->encoded == *want);
    }
}

TEST(JpegToBmp, LeavesScaledPicturesAndOtherSourcesToTheFramePath) {
    const Bytes jpeg = readFile(fixture("libjpeg-turbo/testimages/testorig.jpg"));
    std::vector<LeftOut> leftOut;
    ResultOptions fitted;
    fitted.fitWithin = 50;
    EXPECT_FALSE(bmpFromJpegRows(jpeg, fitted, nullptr, leftOut).has_value());
    const Bytes png = png::encode(makeTestImage(9, 7, PixelLayout::Rgb8), EncodeOptions{}).value();
    EXPECT_FALSE(bmpFromJpegRows(png, ResultOptions{}, nullptr, leftOut).has_value());
    // Fitted, the result is the smaller picture.
    const auto small = transcode(jpeg, "Bmp", fitted);
    ASSERT_TRUE(small) << small.error().message;
    const auto read = bmp::decode(small->encoded);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::max(read->width, read->height), 50u);
}

TEST(JpegToBmp, DamageFailsAsAWholeDecodeFails) {
    const char* files[] = {
        "jpeg-decoder/crashtest/missing-sos.jpg",
        "jpeg-decoder/reftest/partial_progressive.jpg",
        "jpeg-decoder/crashtest/invalid-dimensions.jpg",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const Bytes source = readFile(fixture(file));
        const auto whole = jpeg::decode(source);
        std::vector<LeftOut> leftOut;
        const auto made = bmpFromJpegRows(source, ResultOptions{}, nullptr, leftOut);
        if (whole) {
            // A file the decoder reads all the same is made like any other.
            ASSERT_TRUE(made && *made);
            EXPECT_TRUE(**made == throughFrame(source).value());
            continue;
        }
        ASSERT_TRUE(made.has_value());
        ASSERT_FALSE(*made);
        EXPECT_EQ((*made).error().message, whole.error().message);
        EXPECT_EQ((*made).error().kind, whole.error().kind);
    }
    // Cut in the middle of its coded data.
    Bytes cut = readFile(fixture("libjpeg-turbo/testimages/testorig.jpg"));
    cut.resize(cut.size() / 2);
    std::vector<LeftOut> leftOut;
    const auto made = bmpFromJpegRows(cut, ResultOptions{}, nullptr, leftOut);
    ASSERT_TRUE(made && !*made);
    EXPECT_EQ((*made).error().message, jpeg::decode(cut).error().message);
}
