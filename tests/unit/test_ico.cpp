// Icons: choosing and decoding the right entry, writing a multi-size icon that other
// readers accept, and the downscaler behind it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "TestSupport.h"
#include "imaging/Codec.h"
#include "imaging/ImageHelper.h"
#include "imaging/Resample.h"

using namespace pix;
using namespace pix::test;

namespace {

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }

// ImageMagick's Lanczos resize of `src` (any layout, read as RGBA).
std::optional<Image> resizeWithImageMagick(const Image& src, std::uint32_t w, std::uint32_t h) {
    TempDir tmp;
    const Image rgba = toRgba8(src);
    writeFile(tmp / "in.rgba", rgba.pixels);
    std::string raw;
    const std::string size = std::to_string(src.width) + "x" + std::to_string(src.height);
    const std::string target = std::to_string(w) + "x" + std::to_string(h) + "!";
    if (run("convert-im6.q16 -size " + size + " -depth 8 " + shellQuote("rgba:" + (tmp / "in.rgba").string()) +
                " -filter Lanczos -resize " + target + " -depth 8 rgba:- 2>/dev/null",
            &raw) != 0 ||
        raw.size() != std::size_t{w} * h * 4)
        return std::nullopt;
    Image img = Image::create(w, h, PixelLayout::Rgba8).value();
    std::memcpy(img.pixels.data(), raw.data(), raw.size());
    return img;
}

// Largest channel difference, ignoring the colour of pixels both leave fully transparent.
int compareVisible(const Image& got, const Image& want) {
    if (!sameSize(got, want)) return kSizeMismatch;
    const Image a = toRgba8(got), b = toRgba8(want);
    int worst = 0;
    for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
        if (a.pixels[i + 3] == 0 && b.pixels[i + 3] == 0) continue;
        for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(int(a.pixels[i + c]) - int(b.pixels[i + c])));
    }
    return worst;
}

// A rectangle cut out of an RGBA frame.
Image crop(const Image& img, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    const Image rgba = toRgba8(img);
    Image out = Image::create(w, h, PixelLayout::Rgba8).value();
    for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out.row(y), rgba.row(y0 + y) + 4 * x0, 4 * std::size_t{w});
    return out;
}

bool allClear(const Image& rgba, std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = 0; x < rgba.width; ++x)
            if (rgba.row(y)[4 * x + 3] != 0) return false;
    return true;
}

// Smooth colour and alpha, so that every good filter gives nearly the same reduction.
Image smoothImage(std::uint32_t w, std::uint32_t h, bool alpha) {
    Image img = Image::create(w, h, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8).value();
    const int ch = alpha ? 4 : 3;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + ch * std::size_t{x};
            p[0] = static_cast<std::uint8_t>(255 * x / (w - 1));
            p[1] = static_cast<std::uint8_t>(255 * y / (h - 1));
            p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.07));
            if (alpha) p[3] = static_cast<std::uint8_t>(255 - 200 * x / (w - 1));
        }
    return img;
}

struct Entry {
    std::uint32_t side;
    ByteView bytes;
};

// The directory as a reader of our own files sees it; failures abort the calling test.
std::vector<Entry> readDirectory(const Bytes& ico) {
    std::vector<Entry> entries;
    EXPECT_GE(ico.size(), 6u);
    if (ico.size() < 6) return entries;
    EXPECT_EQ(ico[0] | ico[1] << 8, 0);
    EXPECT_EQ(ico[2] | ico[3] << 8, 1);
    const int count = ico[4] | ico[5] << 8;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* e = ico.data() + 6 + 16 * i;
        EXPECT_EQ(e[0], e[1]);
        const std::uint32_t size = le32(e + 8), offset = le32(e + 12);
        EXPECT_LE(std::uint64_t{offset} + size, ico.size());
        EXPECT_EQ(e[4] | e[5] << 8, 1);    // planes
        EXPECT_EQ(e[6] | e[7] << 8, 32);   // bits per pixel
        entries.push_back({e[0] ? e[0] : 256u, ByteView(ico.data() + offset, size)});
    }
    return entries;
}

bool isPng(ByteView b) { return b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }

}  // namespace

TEST(IcoDecode, MatchesReferences) {
    const char* const cases[][2] = {
        {"image-rs-image/ico/bmp-24bpp-mask.ico", "image-rs-image/ico-reference/bmp-24bpp-mask.ico.png"},
        {"image-rs-image/ico/bmp-32bpp-alpha.ico", "image-rs-image/ico-reference/bmp-32bpp-alpha.ico.png"},
        {"image-rs-image/ico/smile.ico", "image-rs-image/ico-reference/smile.ico.png"},
        // Nine entries of three depths: the 48 x 48 32-bit one.
        {"image-rs-image/ico/multiple_entries_with_different_bit_depth.ico",
         "image-rs-image/ico-reference/multiple_entries_with_different_bit_depth.ico.png"},
        // Two equal entries: the first.
        {"image-rs-image/ico/two-entry-order-test.ico", "image-rs-image/ico-reference/two-entry-order-test.ico.png"},
        {"image-rs-image/ico/png-32bpp-alpha.ico", "image-rs-image/ico-reference/png-32bpp-alpha.ico.png"},
        {"image-rs-image/ico/png_l8.ico", "image-rs-image/ico-reference/png_l8.ico.png"},
        {"image-rs-image/ico/png_rgb8.ico", "image-rs-image/ico-reference/png_rgb8.ico.png"},
        // A PNG entry whose directory claims 500 bits per pixel and size 0 x 0.
        {"image-rs-image/ico/lenient-bpp.ico", "image-rs-image/ico-reference/lenient-bpp.ico.png"},
        {"gdk-pixbuf/squares.ico", "gdk-pixbuf/squares.ico.ref.png"},
    };
    std::vector<std::string> references;
    for (const auto& c : cases) references.push_back(fixture(c[1]));
    const auto wanted = decodeAllWithImageMagick(references);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i][0]);
        auto got = ico::decode(readFile(fixture(cases[i][0])));
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_TRUE(wanted[i].has_value());
        EXPECT_EQ(compareVisible(got.value(), *wanted[i]), 0);
    }
}

TEST(IcoDecode, LargestEntryByItsOwnHeaderThenDeepest) {
    const Bytes icon = readFile(fixture("gdk-pixbuf/bug785447.ico"));
    // Its 256 x 256 entry is a PNG whose directory says 0 x 0, 8 bits: still the largest.
    auto all = ico::decode(icon);
    ASSERT_TRUE(all.ok()) << all.error().message;
    EXPECT_EQ(all->width, 256u);
    EXPECT_EQ(all->height, 256u);

    // Without it, the 128 x 128 32-bit entry, as gdk-pixbuf renders it.
    const int pngEntry = 4;
    ASSERT_TRUE(isPng(ByteView(icon.data() + le32(icon.data() + 6 + 16 * pngEntry + 12), 8)));
    Bytes withoutPng = icon;
    withoutPng.erase(withoutPng.begin() + 6 + 16 * pngEntry, withoutPng.begin() + 6 + 16 * (pngEntry + 1));
    withoutPng.insert(withoutPng.begin() + 6 + 16 * 17, 16, 0);  // keep every offset valid
    withoutPng[4] = 17;
    auto rest = ico::decode(withoutPng);
    ASSERT_TRUE(rest.ok()) << rest.error().message;
    const auto ref = decodeWithImageMagick(fixture("gdk-pixbuf/bug785447.ico.ref.png"));
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(compareVisible(rest.value(), *ref), 0);

    struct Case { const char* file; std::uint32_t side; };
    for (const Case c : {Case{"libvips-test-suite/favicon.ico", 48}, Case{"libvips-test-suite/sample.cur", 32},
                         Case{"image-rs-image/ico/truncated_mask_32bpp.ico", 64}}) {
        SCOPED_TRACE(c.file);
        auto got = ico::decode(readFile(fixture(c.file)));
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->width, c.side);
        EXPECT_EQ(got->height, c.side);
    }
}

TEST(IcoDecode, MaskAlphaAndProfile) {
    // One-bit image whose AND mask hides everything.
    auto invisible = ico::decode(readFile(fixture("libvips-test-suite/invisible.ico")));
    ASSERT_TRUE(invisible.ok());
    EXPECT_TRUE(allClear(invisible.value(), 0, invisible->height));
    // 32-bit with real alpha: the alpha wins over a mask that says otherwise.
    auto conflicting = ico::decode(readFile(fixture("image-rs-image/ico/bmp-32bpp-conflicting-and-mask.ico")));
    ASSERT_TRUE(conflicting.ok());
    bool partial = false;
    for (std::size_t i = 3; i < conflicting->pixels.size(); i += 4) partial |= conflicting->pixels[i] % 255 != 0;
    EXPECT_TRUE(partial);
    auto withProfile = ico::decode(readFile(fixture("image-rs-image/ico/bmp_v5_with_icc.ico")));
    ASSERT_TRUE(withProfile.ok()) << withProfile.error().message;
    ASSERT_GT(withProfile->icc.size(), 128u);
    EXPECT_EQ(std::memcmp(withProfile->icc.data() + 36, "acsp", 4), 0);
}

// A one-bit cursor (type 2, hotspot in the directory) of w x h: a checkerboard of two
// palette colours, the top-left pixel masked out. `dirSize` overrides the directory's
// entry size (0: the true size).
Bytes makeOneBitCursor(std::uint32_t w, std::uint32_t h, std::uint32_t dirSize) {
    const std::uint32_t stride = (w + 31) / 32 * 4;
    Bytes dib(40 + 8 + 2 * stride * h, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) dib[at + i] = (v >> (8 * i)) & 255; };
    put32(0, 40);
    put32(4, w);
    put32(8, 2 * h);
    dib[12] = 1;  // planes
    dib[14] = 1;  // bits per pixel
    const std::uint8_t palette[8] = {30, 30, 200, 0, 220, 40, 20, 0};  // BGR0: red, then blue
    std::memcpy(dib.data() + 40, palette, 8);
    for (std::uint32_t y = 0; y < h; ++y) {  // bottom-up
        std::uint8_t* xorRow = dib.data() + 48 + (h - 1 - y) * stride;
        std::uint8_t* andRow = xorRow + stride * h;
        for (std::uint32_t x = 0; x < w; ++x)
            if ((x + y) % 2) xorRow[x / 8] |= 0x80 >> (x % 8);
        if (y == 0) andRow[0] |= 0x80;
    }
    Bytes cur = {0, 0, 2, 0, 1, 0, std::uint8_t(w), std::uint8_t(h), 2, 0, 1, 0, 1, 0};
    const std::uint32_t size = dirSize ? dirSize : static_cast<std::uint32_t>(dib.size());
    for (std::uint32_t v : {size, 22u}) for (int i = 0; i < 4; ++i) cur.push_back((v >> (8 * i)) & 255);
    cur.insert(cur.end(), dib.begin(), dib.end());
    return cur;
}

TEST(IcoDecode, SmallCursorsReadByTheirHeaderAsImageMagickAndPillowDo) {
    // The directory's entry size: true, counting each row unpadded (too short below 32
    // pixels a side), or only the header and palette. The header says how long the entry is.
    enum class Size { True, UnpaddedRows, HeaderOnly };
    struct Case { std::uint32_t w, h; Size size; };
    const Case cases[] = {
        {1, 1, Size::True}, {3, 3, Size::True}, {1, 1, Size::UnpaddedRows}, {3, 3, Size::UnpaddedRows},
        {5, 2, Size::UnpaddedRows}, {17, 4, Size::UnpaddedRows}, {3, 3, Size::HeaderOnly}, {16, 16, Size::HeaderOnly},
    };
    TempDir dir;
    std::vector<fs::path> files;
    std::vector<Image> ours;
    for (const Case& c : cases) {
        const std::uint32_t unpadded = 48 + 2 * ((c.w + 7) / 8) * c.h;
        const std::uint32_t dirSize = c.size == Size::True ? 0 : c.size == Size::UnpaddedRows ? unpadded : 48;
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + ", directory size " + std::to_string(dirSize));
        const Bytes cur = makeOneBitCursor(c.w, c.h, dirSize);
        auto got = ico::decode(cur);
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_EQ(got->width, c.w);
        ASSERT_EQ(got->height, c.h);
        ASSERT_EQ(got->layout, PixelLayout::Rgba8);
        EXPECT_EQ(got->row(0)[3], 0);  // masked out
        files.push_back(dir / ("c" + std::to_string(files.size()) + ".cur"));
        writeFile(files.back(), cur);
        ours.push_back(std::move(got).value());
    }
    const auto magick = decodeAllWithImageMagick(files);
    const auto pillow = decodeAllWithPillow(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        ASSERT_TRUE(magick[i]) << "ImageMagick cannot read it";
        ASSERT_TRUE(pillow[i]) << "Pillow cannot read it";
        EXPECT_EQ(compareVisible(ours[i], *magick[i]), 0);
        // Pillow leaves a one-bit entry's AND mask unapplied: only the colours compare.
        ASSERT_EQ(pillow[i]->width, ours[i].width);
        ASSERT_EQ(pillow[i]->height, ours[i].height);
        for (std::size_t p = 0; p < ours[i].pixels.size(); p += 4) {
            if (ours[i].pixels[p + 3] == 0) continue;
            for (int c = 0; c < 3; ++c) EXPECT_EQ(ours[i].pixels[p + c], pillow[i]->pixels[p + c]) << "pixel " << p / 4;
        }
    }
    // Cut inside its pixels, the same cursor still fails: the header is no licence to
    // read past the file.
    const Bytes whole = makeOneBitCursor(3, 3, 48);
    auto cut = ico::decode(ByteView(whole.data(), whole.size() - 16));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, ErrorKind::Truncated);
    // The same short size in an icon (type 1) keeps it damaged, as image-rs's bad/ expects.
    Bytes icon = whole;
    icon[2] = 1;
    auto short_ = ico::decode(icon);
    ASSERT_FALSE(short_.ok());
    EXPECT_EQ(short_.error().kind, ErrorKind::Truncated);
}

TEST(IcoDecode, DamagedFilesFailCleanly) {
    struct Case { const char* file; ErrorKind kind; };
    const Case cases[] = {
        {"image-rs-image/bad/Bad_smile-incorrect-image-length.ico", ErrorKind::Truncated},
        {"gdk-pixbuf/bug778204.ico", ErrorKind::NotAnImage},  // directory runs past the end
        {"gdk-pixbuf/bug779012.ico", ErrorKind::NotAnImage},  // entry far outside the file
        {"gdk-pixbuf/invalid.1.ico", ErrorKind::Unsupported},  // unknown compression
        {"gdk-pixbuf/invalid.3.ico", ErrorKind::NotAnImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto got = ico::decode(readFile(fixture(c.file)));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(int(got.error().kind), int(c.kind)) << got.error().message;
    }
    // Randomly damaged icons and every cut of each icon: an error or a sane frame.
    std::vector<fs::path> files;
    for (const char* dir : {"gdk-pixbuf", "image-rs-image/ico", "libvips-test-suite"})
        for (const auto& e : fs::directory_iterator(fixture(dir)))
            if (e.path().extension() == ".ico" || e.path().extension() == ".cur") files.push_back(e.path());
    ASSERT_GT(files.size(), 15u);
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        const Bytes bytes = readFile(f);
        for (std::size_t cut : {bytes.size(), std::size_t{22}, std::size_t{60}, bytes.size() / 2, bytes.size() - 1}) {
            if (cut > bytes.size()) continue;
            const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            auto got = ico::decode(prefix);
            if (!got.ok()) continue;
            EXPECT_GT(got->width, 0u);
            EXPECT_EQ(got->pixels.size(), got->stride() * got->height);
        }
    }
}

TEST(IcoSniff, HeaderTypeCountAndDirectory) {
    auto icon = [](std::uint16_t reserved, std::uint16_t type, std::uint16_t count, std::uint32_t offset) {
        Bytes b(64, 0);
        std::memcpy(b.data(), &reserved, 2);
        std::memcpy(b.data() + 2, &type, 2);
        std::memcpy(b.data() + 4, &count, 2);
        std::memcpy(b.data() + 6 + 12, &offset, 4);
        return b;
    };
    EXPECT_TRUE(ico::sniff(icon(0, 1, 1, 22)));
    EXPECT_TRUE(ico::sniff(icon(0, 2, 1, 22)));   // cursor
    EXPECT_TRUE(ico::sniff(icon(0, 1, 2, 38)));
    EXPECT_FALSE(ico::sniff(icon(1, 1, 1, 22)));  // reserved
    EXPECT_FALSE(ico::sniff(icon(0, 3, 1, 22)));  // type
    EXPECT_FALSE(ico::sniff(icon(0, 1, 0, 22)));  // no entries
    EXPECT_FALSE(ico::sniff(icon(0, 1, 4, 70)));  // directory longer than the file
    EXPECT_FALSE(ico::sniff(icon(0, 1, 1, 10)));  // data inside the directory
    EXPECT_FALSE(ico::sniff(icon(0, 1, 1, 64)));  // data beyond the end
    const Bytes real = readFile(fixture("libvips-test-suite/favicon.ico"));
    EXPECT_TRUE(ico::sniff(real));
    EXPECT_EQ(findCodec(real)->container, Container::Ico);
}

TEST(IcoEncode, LargeSourceGivesFourSizesCentredOnTransparency) {
    const Image src = smoothImage(300, 150, true);
    auto encoded = ico::encode(src, EncodeOptions{});
    ASSERT_TRUE(encoded.ok()) << encoded.error().message;
    const auto entries = readDirectory(encoded.value());
    ASSERT_EQ(entries.size(), 4u);
    const std::uint32_t sides[] = {256, 48, 32, 16};
    TempDir dir;
    const fs::path file = dir / "icon.ico";
    writeFile(file, encoded.value());

    std::vector<std::string> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(file.string() + "[" + std::to_string(i) + "]");
    const auto theirs = decodeAllWithImageMagick(frames);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint32_t side = sides[i];
        SCOPED_TRACE("entry " + std::to_string(side));
        EXPECT_EQ(entries[i].side, side);
        // 256 PNG-coded; the others 32-bit BMP-coded, height doubled for the mask.
        const ByteView b = entries[i].bytes;
        EXPECT_EQ(isPng(b), side == 256);
        if (side != 256) {
            ASSERT_GE(b.size(), 40u);
            EXPECT_EQ(le32(b.data()), 40u);
            EXPECT_EQ(le32(b.data() + 4), side);
            EXPECT_EQ(le32(b.data() + 8), 2 * side);
            EXPECT_EQ(b[14], 32);
            // The top row is padding: its mask bits (last row of the mask) are all set.
            const std::size_t maskRow = (side + 31) / 32 * 4;
            ASSERT_EQ(b.size(), 40 + std::size_t{side} * side * 4 + maskRow * side);
            for (std::uint32_t x = 0; x < side / 8; ++x) EXPECT_EQ(b[b.size() - maskRow + x], 0xFF);
        }
        ASSERT_TRUE(theirs[i].has_value());
        const Image& frame = *theirs[i];
        ASSERT_EQ(frame.width, side);
        ASSERT_EQ(frame.height, side);
        // Content fitted to side x side/2, centred; the bands above and below clear.
        const std::uint32_t h = side / 2, y0 = (side - h) / 2;
        EXPECT_TRUE(allClear(frame, 0, y0));
        EXPECT_TRUE(allClear(frame, y0 + h, side));
        const auto expected = resizeWithImageMagick(src, side, h);
        ASSERT_TRUE(expected.has_value());
        EXPECT_LE(compareVisible(crop(frame, 0, y0, side, h), *expected), 2);
    }
    // Our own reader takes the largest entry, exactly as ImageMagick reads it.
    auto ours = ico::decode(encoded.value());
    ASSERT_TRUE(ours.ok()) << ours.error().message;
    EXPECT_EQ(ours->width, 256u);
    EXPECT_EQ(maxDifference(ours.value(), *theirs[0]), 0);
}

TEST(IcoEncode, SmallSourcesAreNotEnlarged) {
    struct Case { std::uint32_t w, h; std::vector<std::uint32_t> sides; };
    const Case cases[] = {
        {20, 20, {20, 16}},
        {40, 10, {40, 32, 16}},
        {48, 48, {48, 32, 16}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const Image src = makeTestImage(c.w, c.h, PixelLayout::Rgba8);
        auto encoded = ico::encode(src, EncodeOptions{});
        ASSERT_TRUE(encoded.ok()) << encoded.error().message;
        const auto entries = readDirectory(encoded.value());
        ASSERT_EQ(entries.size(), c.sides.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].side, c.sides[i]);
            EXPECT_FALSE(isPng(entries[i].bytes));
        }
        // The main entry holds the source pixel for pixel.
        const std::uint32_t side = c.sides[0], y0 = (side - c.h) / 2;
        auto ours = ico::decode(encoded.value());
        ASSERT_TRUE(ours.ok()) << ours.error().message;
        ASSERT_EQ(ours->width, side);
        EXPECT_EQ(maxDifference(crop(ours.value(), 0, y0, c.w, c.h), src), 0);
        EXPECT_TRUE(allClear(ours.value(), 0, y0));
        const fs::path file = dir / "small.ico";
        writeFile(file, encoded.value());
        const auto theirs = decodeWithImageMagick(file);
        ASSERT_TRUE(theirs.has_value());
        EXPECT_EQ(maxDifference(*theirs, ours.value()), 0);
    }
}

TEST(IcoEncode, OtherLayoutsAreWidenedToRgba) {
    auto encoded = ico::encode(makeIndexedImage(17, 9, 6, true), EncodeOptions{});
    ASSERT_TRUE(encoded.ok()) << encoded.error().message;
    auto back = ico::decode(encoded.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(compareVisible(crop(back.value(), 0, 4, 17, 9), makeIndexedImage(17, 9, 6, true)), 0);
}

TEST(IcoEncode, JpegSourceDecodedReducedGivesTheSameIcon) {
    // The size after libjpeg's reduction: the smallest n/8 that keeps 256 on the longer
    // side and fits the shorter one into the icon as the full frame does.
    struct Case { std::uint32_t w, h, reducedW, reducedH; };
    const Case cases[] = {
        {2048, 1536, 256, 192},  // 1/8 is exactly enough
        {1000, 2000, 250, 500},  // 1/8 would leave 250: 2/8
        {300, 200, 300, 200},    // 7/8 gives 263 x 175, which fits as 256 x 170, not 171
        {1920, 1080, 480, 270},  // 2/8
        {200, 120, 200, 120},    // already smaller than an icon: full size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        auto jpegBytes = jpeg::encode(smoothImage(c.w, c.h, false), EncodeOptions{});
        ASSERT_TRUE(jpegBytes.ok());
        auto reduced = jpeg::decodeReduced(*jpegBytes, ico::kLargestSide);
        ASSERT_TRUE(reduced.ok()) << reduced.error().message;
        EXPECT_EQ(reduced->width, c.reducedW);
        EXPECT_EQ(reduced->height, c.reducedH);

        // The icon the engine writes against one made from the full-size decode.
        auto viaEngine = transcode(*jpegBytes, "ico");
        ASSERT_TRUE(viaEngine.ok()) << viaEngine.error().message;
        auto full = jpeg::decode(*jpegBytes);
        ASSERT_TRUE(full.ok());
        auto fromFull = ico::encode(full.value(), EncodeOptions{});
        ASSERT_TRUE(fromFull.ok());
        const auto got = readDirectory(viaEngine->encoded), want = readDirectory(fromFull.value());
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("entry " + std::to_string(want[i].side));
            EXPECT_EQ(got[i].side, want[i].side);
            EXPECT_EQ(isPng(got[i].bytes), isPng(want[i].bytes));
        }
        auto a = ico::decode(viaEngine->encoded), b = ico::decode(fromFull.value());
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_LE(compareVisible(a.value(), b.value()), 6);
    }
}

TEST(Resample, ConstantImageStaysConstant) {
    struct Case { std::uint32_t w, h, tw, th; };
    const Case sizes[] = {{100, 60, 7, 5}, {100, 60, 37, 23}, {99, 61, 1, 1}, {1000, 3, 16, 1}, {5, 4, 11, 9}};
    const PixelLayout layouts[] = {PixelLayout::Gray8, PixelLayout::GrayAlpha8, PixelLayout::Rgb8, PixelLayout::Rgba8};
    const std::uint8_t value[4] = {201, 17, 90, 100};
    for (PixelLayout layout : layouts) {
        for (const Case& c : sizes) {
            SCOPED_TRACE(std::string(layoutName(layout)) + " " + std::to_string(c.tw) + " x " + std::to_string(c.th));
            Image src = Image::create(c.w, c.h, layout).value();
            const int ch = channelCount(layout);
            for (std::size_t i = 0; i < src.pixels.size(); ++i) {
                const int k = int(i % ch);
                src.pixels[i] = layoutHasAlpha(layout) && k == ch - 1 ? value[3] : value[k];
            }
            auto out = resample(src, c.tw, c.th);
            ASSERT_TRUE(out.ok()) << out.error().message;
            ASSERT_EQ(out->layout, layout);
            ASSERT_EQ(out->width, c.tw);
            for (std::size_t i = 0; i < out->pixels.size(); ++i) ASSERT_EQ(out->pixels[i], src.pixels[i % ch]) << i;
        }
    }
}

TEST(Resample, TransparentNeighboursLendNoColour) {
    // Opaque red disc on transparent black: a filter that ignores alpha darkens the rim.
    Image src = Image::create(201, 157, PixelLayout::Rgba8).value();
    for (std::uint32_t y = 0; y < src.height; ++y)
        for (std::uint32_t x = 0; x < src.width; ++x)
            if (std::hypot(x - 100.0, y - 78.0) < 60) {
                std::uint8_t* p = src.row(y) + 4 * x;
                p[0] = 255;
                p[3] = 255;
            }
    for (std::uint32_t side : {48u, 17u}) {
        auto out = resample(src, side, side);
        ASSERT_TRUE(out.ok());
        int partial = 0;
        for (std::size_t i = 0; i < out->pixels.size(); i += 4) {
            if (out->pixels[i + 3] == 0) continue;
            partial += out->pixels[i + 3] < 255;
            ASSERT_EQ(out->pixels[i], 255) << i;
            ASSERT_EQ(out->pixels[i + 1], 0) << i;
            ASSERT_EQ(out->pixels[i + 2], 0) << i;
        }
        EXPECT_GT(partial, 8);  // the rim is soft, not cut
    }
}

TEST(Resample, LargeAndOddReductionsAverageEverything) {
    // One-pixel stripes: a reduction that skips source pixels shows stripes or a flat
    // black or white; averaging gives mid-grey everywhere.
    Image stripes = Image::create(733, 40, PixelLayout::Gray8).value();
    for (std::uint32_t y = 0; y < stripes.height; ++y)
        for (std::uint32_t x = 0; x < stripes.width; ++x) stripes.row(y)[x] = (x & 1) ? 255 : 0;
    for (std::uint32_t w : {100u, 9u}) {
        auto out = resample(stripes, w, 5);
        ASSERT_TRUE(out.ok());
        for (std::uint8_t v : out->pixels) EXPECT_NEAR(v, 128, 8);
    }
    // Against ImageMagick's Lanczos on smooth content, at odd and at large factors.
    const Image smooth = smoothImage(300, 150, false);
    for (auto [w, h] : {std::pair{127u, 61u}, std::pair{16u, 8u}, std::pair{301u, 151u}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        auto ours = resample(smooth, w, h);
        ASSERT_TRUE(ours.ok());
        const auto theirs = resizeWithImageMagick(smooth, w, h);
        ASSERT_TRUE(theirs.has_value());
        EXPECT_LE(maxDifference(ours.value(), *theirs), 1);
    }
}
