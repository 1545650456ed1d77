// ConvertImage end to end: real files in a temporary folder, outputs checked by
// recognising their content and decoding them with ImageMagick.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <algorithm>

#include "TestSupport.h"
#include "imaging/Codec.h"
#include "imaging/ImageHelper.h"
#include "workers/Isolation.h"

using namespace pix;
using namespace pix::test;

namespace {

// Files in `dir` other than `keep`: a failed conversion must leave nothing behind.
std::vector<std::string> entriesExcept(const TempDir& dir, std::initializer_list<std::string> keep) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
}

// `format` forces the written format whatever the file's name says.
void makeWithImageMagick(const std::string& sourceArgs, const fs::path& out, const std::string& format = "") {
    const std::string target = format.empty() ? out.string() : format + ":" + out.string();
    ASSERT_EQ(run("convert-im6.q16 " + sourceArgs + " " + shellQuote(target) + " 2>&1"), 0) << sourceArgs;
}

std::optional<Container> containerOf(const fs::path& file) {
    const Bytes bytes = readFile(file);
    const Codec* c = findCodec(bytes);
    return c ? std::optional<Container>(c->container) : std::nullopt;
}

// JPEG XR through jxrlib's own decoder (which picks its reader from the extension), its
// TIFF output read by ImageMagick.
std::optional<Image> decodeWithJxrDecApp(const fs::path& file) {
    TempDir dir;
    fs::copy_file(file, dir / "in.jxr");
    if (run("JxrDecApp -i " + shellQuote((dir / "in.jxr").string()) + " -o " + shellQuote((dir / "out.tif").string()) +
            " >/dev/null 2>&1") != 0)
        return std::nullopt;
    return decodeWithImageMagick(dir / "out.tif");
}

// AVIF and JPEG XL, which ImageMagick 6 does not read, through their reference decoders'
// PNG output.
std::optional<Image> decodeToPngWith(const std::string& tool, const fs::path& file) {
    const fs::path png = file.string() + ".png";
    if (run(tool + " " + shellQuote(file.string()) + " " + shellQuote(png.string()) + " >/dev/null 2>&1") != 0)
        return std::nullopt;
    auto img = decodeWithImageMagick(png);
    fs::remove(png);
    return img;
}

// Mean absolute difference over the colour channels, for lossy outputs: sizes must match.
double meanColourDifference(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height) return 255;
    long sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        if (i % 4 != 3) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return double(sum) / (double(a.pixels.size()) * 3 / 4);
}

}  // namespace

TEST(Convert, EveryTargetFormatIsWrittenBesideTheSource) {
    TempDir dir;
    // 8-bit RGBA, so that ImageMagick's own 16-to-8-bit rounding plays no part in the comparison.
    // Alpha runs from 0 at the left to 1 at the right, so that what shows through matters.
    makeWithImageMagick("-size 37x23 gradient:red-blue -alpha set -channel A -fx 'i/w' +channel", dir / "pic.png", "png32");
    const auto source = decodeWithImageMagick(dir / "pic.png");
    ASSERT_TRUE(source);
    // A target without alpha shows the picture laid over white, as ImageMagick lays it.
    makeWithImageMagick(shellQuote((dir / "pic.png").string()) + " -background white -alpha remove -alpha off",
                        dir / "white.png", "png24");
    const auto overWhite = decodeWithImageMagick(dir / "white.png");
    ASSERT_TRUE(overWhite);
    // How each output is read back, by a decoder that is not ours, and how close it must be.
    enum class Check { Exact, OverWhite, OneBitAlpha, Lossy, Icon };
    enum class Reader { ImageMagick, JxrDecApp, HeifConvert, Djxl };
    struct Case { const char* text; const char* ext; Container container; Check check; Reader reader; double tolerance; };
    const Case cases[] = {
        {"Jpg", "jpg", Container::Jpeg, Check::OverWhite, Reader::ImageMagick, 4},
        {"Gif", "gif", Container::Gif, Check::OneBitAlpha, Reader::ImageMagick, 4},
        {"Bmp", "bmp", Container::Bmp, Check::Exact, Reader::ImageMagick, 0},
        {"Tiff", "tiff", Container::Tiff, Check::Exact, Reader::ImageMagick, 0},
        {"Wmp", "wmp", Container::Wmp, Check::Lossy, Reader::JxrDecApp, 3},
        {"Ico", "ico", Container::Ico, Check::Icon, Reader::ImageMagick, 0},
        {"Webp", "webp", Container::WebP, Check::Exact, Reader::ImageMagick, 0},
        // AV1 at JPEG-90 fidelity, alpha coded apart: the colour of the nearly transparent left edge drifts most.
        {"Avif", "avif", Container::Avif, Check::Lossy, Reader::HeifConvert, 5},
        {"Jxl", "jxl", Container::Jxl, Check::Exact, Reader::Djxl, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ConvertOutcome out = ConvertImageEx(c.text, dir.str() + "pic.png", dir.str(), "pic");
        ASSERT_TRUE(out.ok) << out.reason;
        const fs::path dest = dir / (std::string("pic_Q.") + c.ext);
        EXPECT_EQ(out.destination, dest.string());
        ASSERT_TRUE(fs::exists(dest));
        EXPECT_EQ(containerOf(dest), c.container);
        const auto back = c.reader == Reader::JxrDecApp     ? decodeWithJxrDecApp(dest)
                          : c.reader == Reader::HeifConvert ? decodeToPngWith("heif-convert", dest)
                          : c.reader == Reader::Djxl        ? decodeToPngWith("djxl", dest)
                                                            : decodeWithImageMagick(dest);
        ASSERT_TRUE(back) << "the independent decoder cannot read " << dest;
        if (c.check == Check::Icon) {
            // An icon is square: the picture centred on transparency in its largest entry.
            ASSERT_EQ(back->width, 37u);
            ASSERT_EQ(back->height, 37u);
            const std::uint32_t top = (37 - 23) / 2;
            Image middle = *source;
            std::copy_n(back->pixels.begin() + std::ptrdiff_t{top} * 37 * 4, middle.pixels.size(), middle.pixels.begin());
            // Lossless; only the colour of a fully transparent pixel is not kept.
            for (std::size_t i = 0; i < middle.pixels.size(); i += 4)
                if (middle.pixels[i + 3] == 0 && source->pixels[i + 3] == 0)
                    std::copy_n(source->pixels.begin() + std::ptrdiff_t(i), 3, middle.pixels.begin() + std::ptrdiff_t(i));
            EXPECT_EQ(maxDifference(middle, *source), 0);
            for (std::uint32_t y = 0; y < 37; ++y)
                if (y < top || y >= top + 23) {
                    for (std::uint32_t x = 0; x < 37; ++x) EXPECT_EQ(back->pixels[(y * 37 + x) * 4 + 3], 0) << x << "," << y;
                }
            continue;
        }
        EXPECT_EQ(back->width, 37u);
        EXPECT_EQ(back->height, 23u);
        if (back->width != 37u || back->height != 23u) continue;
        switch (c.check) {
        case Check::Exact:
            EXPECT_EQ(maxDifference(*back, *source), 0);
            break;
        case Check::OverWhite:
            EXPECT_LE(meanColourDifference(*back, *overWhite), c.tolerance);
            EXPECT_LE(maxDifference(*back, *overWhite), 40);
            break;
        case Check::Lossy:
            EXPECT_LE(meanColourDifference(*back, *source), c.tolerance);
            EXPECT_LE(maxDifference(*back, *source), 40);
            break;
        case Check::OneBitAlpha: {
            // One transparent index: below half alpha is transparent, the rest opaque with
            // the source's colour, give or take the dithering of 256 colours.
            Image expected = *source;
            for (std::size_t i = 0; i < expected.pixels.size(); i += 4) {
                const bool opaque = expected.pixels[i + 3] >= 128;
                expected.pixels[i + 3] = opaque ? 255 : 0;
                // Hidden colours do not count.
                if (!opaque) std::copy_n(back->pixels.begin() + std::ptrdiff_t(i), 3, expected.pixels.begin() + std::ptrdiff_t(i));
            }
            for (std::size_t i = 3; i < expected.pixels.size(); i += 4) EXPECT_EQ(back->pixels[i], expected.pixels[i]) << i / 4;
            EXPECT_LE(meanColourDifference(*back, expected), c.tolerance);
            EXPECT_LE(maxDifference(*back, expected), 40);
            break;
        }
        case Check::Icon:
            break;
        }
    }
    EXPECT_TRUE(entriesExcept(dir, {"pic.png", "white.png", "pic_Q.jpg", "pic_Q.gif", "pic_Q.bmp", "pic_Q.tiff", "pic_Q.wmp",
                                    "pic_Q.ico", "pic_Q.webp", "pic_Q.avif", "pic_Q.jxl"})
                    .empty());
}

TEST(Convert, SameFormatIsAByteCopyAndContentDecidesTheFormat) {
    TempDir dir;
    // A PNG under a JPEG name: the bytes, not the name, say what it is.
    makeWithImageMagick("-size 20x10 gradient:", dir / "photo.jpg", "png");
    const Bytes original = readFile(dir / "photo.jpg");

    ASSERT_TRUE(ConvertImage("Png", dir.str() + "photo.jpg", dir.str(), "photo"));
    EXPECT_EQ(readFile(dir / "photo_Q.png"), original);

    ASSERT_TRUE(ConvertImage("Jpg", dir.str() + "photo.jpg", dir.str(), "photo"));
    EXPECT_EQ(containerOf(dir / "photo_Q.jpg"), Container::Jpeg);

    // JPG and JPEG are one format: a JPEG source is copied, never compressed again.
    const Bytes jpeg = readFile(dir / "photo_Q.jpg");
    ASSERT_TRUE(ConvertImage(" JPEG ", dir.str() + "photo_Q.jpg", dir.str(), "again"));
    EXPECT_EQ(readFile(dir / "again_Q.jpeg"), jpeg);
}

TEST(Convert, AnimatedGifKeepsItsFramesOnlyWhenCopied) {
    TempDir dir;
    makeWithImageMagick("-delay 10 -size 8x6 xc:red xc:blue xc:lime", dir / "anim.gif");
    ASSERT_TRUE(ConvertImage("Gif", dir.str() + "anim.gif", dir.str(), "anim"));
    EXPECT_EQ(readFile(dir / "anim_Q.gif"), readFile(dir / "anim.gif"));

    ASSERT_TRUE(ConvertImage("Png", dir.str() + "anim.gif", dir.str(), "anim"));
    std::string frames;
    ASSERT_EQ(run("identify-im6.q16 " + shellQuote((dir / "anim_Q.png").string()) + " | wc -l", &frames), 0);
    EXPECT_EQ(std::stoi(frames), 1);
    const auto first = decodeWithImageMagick(dir / "anim_Q.png");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pixels[0], 255);  // red: the first frame
    EXPECT_EQ(first->pixels[2], 0);
}

TEST(Convert, MultiPageTiffGivesItsFirstPage) {
    TempDir dir;
    makeWithImageMagick("-size 9x5 xc:blue -size 4x4 xc:red", dir / "pages.tiff");
    ASSERT_TRUE(ConvertImage("Bmp", dir.str() + "pages.tiff", dir.str(), "pages"));
    const auto out = decodeWithImageMagick(dir / "pages_Q.bmp");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, 9u);
    EXPECT_EQ(out->pixels[2], 255);  // blue
}

TEST(Convert, EmptyBaseNameAndReplacingAnExistingFile) {
    TempDir dir;
    makeWithImageMagick("-size 6x6 xc:green", dir / "readme", "png");
    writeFile(dir / "_Q.bmp", Bytes{'o', 'l', 'd'});
    ASSERT_TRUE(ConvertImage("Bmp", dir.str() + "readme", dir.str(), ""));
    EXPECT_EQ(containerOf(dir / "_Q.bmp"), Container::Bmp);
    EXPECT_TRUE(entriesExcept(dir, {"readme", "_Q.bmp"}).empty());
}

TEST(Convert, OrientationIsAppliedWhenReEncoding) {
    // The same picture stored upright (1) and stored turned with EXIF orientation 6 or 8.
    TempDir dir;
    const auto upright = decodeWithImageMagick(fixture("exif-orientation-examples/Landscape_1.jpg"));
    ASSERT_TRUE(upright);
    for (const char* name : {"Landscape_6", "Landscape_8", "Landscape_3"}) {
        SCOPED_TRACE(name);
        fs::copy_file(fixture(std::string("exif-orientation-examples/") + name + ".jpg"), dir / (std::string(name) + ".jpg"));
        ASSERT_TRUE(ConvertImage("Png", dir.str() + name + ".jpg", dir.str(), name));
        const auto out = decodeWithImageMagick(dir / (std::string(name) + "_Q.png"));
        ASSERT_TRUE(out);
        ASSERT_EQ(out->width, upright->width);
        ASSERT_EQ(out->height, upright->height);
        // Lossy copies of one picture: close on average, unlike a turned or mirrored one.
        long sum = 0;
        for (std::size_t i = 0; i < out->pixels.size(); ++i) sum += std::abs(int(out->pixels[i]) - int(upright->pixels[i]));
        EXPECT_LT(sum / static_cast<long>(out->pixels.size()), 12);
    }
}

TEST(Convert, IccProfileTravelsToFormatsThatCarryOne) {
    TempDir dir;
    makeWithImageMagick("-size 10x10 gradient:red-blue -profile " + shellQuote(fixture("icc/sRGB.icc")), dir / "p.png");
    const Bytes icc = readFile(fixture("icc/sRGB.icc"));
    for (const char* ext : {"jpg", "tiff", "png"}) {
        SCOPED_TRACE(ext);
        const std::string src = std::string(ext) == "png" ? "p_Q.jpg" : "p.png";
        ASSERT_TRUE(ConvertImage(ext, dir.str() + src, dir.str(), std::string("p") + (std::string(ext) == "png" ? "2" : "")));
        const std::string out = (dir / ((std::string(ext) == "png" ? "p2_Q." : "p_Q.") + std::string(ext))).string();
        ASSERT_EQ(run("convert-im6.q16 " + shellQuote(out) + " " + shellQuote((dir / "out.icc").string())), 0);
        EXPECT_EQ(readFile(dir / "out.icc"), icc);
    }
}

TEST(Convert, FailuresWriteNothingAndLeaveNoTemporaryFile) {
    TempDir dir;
    makeWithImageMagick("-size 16x16 gradient:", dir / "good.png");
    const Bytes png = readFile(dir / "good.png");
    writeFile(dir / "empty.png", Bytes{});
    writeFile(dir / "text.png", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    writeFile(dir / "cut.png", ByteView(png).first(png.size() / 2));
    // A PNG declaring 100000 x 100000 pixels: must fail fast, without allocating.
    Bytes bomb = png;
    bomb[16] = 0; bomb[17] = 1; bomb[18] = 0x86; bomb[19] = 0xA0;
    bomb[20] = 0; bomb[21] = 1; bomb[22] = 0x86; bomb[23] = 0xA0;
    const std::uint32_t crc = libdeflate_crc32(0, bomb.data() + 12, 17);
    for (int i = 0; i < 4; ++i) bomb[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    writeFile(dir / "bomb.png", bomb);
    fs::create_directory(dir / "folder.png");
    fs::create_directory(dir / "blocked_Q.jpg");
    fs::copy_file(dir / "good.png", dir / "blocked.png");
    fs::copy_file(dir / "good.png", dir / "locked.png");
    writeFile(dir / "locked_Q.jpg", Bytes{'k', 'e', 'e', 'p'});
    fs::permissions(dir / "locked_Q.jpg", fs::perms::owner_read | fs::perms::group_read);
    // A dropped link whose target has the result's own name: writing would replace the source.
    fs::copy_file(dir / "good.png", dir / "self_Q.png");
    fs::create_symlink("self_Q.png", dir / "self.png");

    // The kind says why; the words are checked only where one kind has several causes.
    struct Case { const char* file; const char* format; ErrorKind kind; const char* reason; const char* dest; };
    const Case cases[] = {
        {"missing.png", "Jpg", ErrorKind::CannotRead, "not found", "missing_Q.jpg"},
        {"folder.png", "Jpg", ErrorKind::CannotRead, "folder", "folder_Q.jpg"},
        {"empty.png", "Jpg", ErrorKind::NotAnImage, "empty", "empty_Q.jpg"},
        {"text.png", "Jpg", ErrorKind::NotAnImage, "not an image", "text_Q.jpg"},
        {"cut.png", "Jpg", ErrorKind::Truncated, "", "cut_Q.jpg"},
        {"bomb.png", "Jpg", ErrorKind::TooLarge, "", "bomb_Q.jpg"},
        {"good.png", "tif", ErrorKind::BadFormat, "", "good_Q.tif"},
        {"good.png", "", ErrorKind::BadFormat, "", "good_Q."},
        {"blocked.png", "Jpg", ErrorKind::CannotWrite, "folder", nullptr},
        {"locked.png", "Jpg", ErrorKind::CannotWrite, "read-only", nullptr},
        {"self.png", "Png", ErrorKind::DestinationIsSource, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string name = c.file;
        const std::string base = name.substr(0, name.rfind('.'));
        const ConvertOutcome out = ConvertImageEx(c.format, dir.str() + c.file, dir.str(), base);
        EXPECT_FALSE(out.ok);
        EXPECT_FALSE(out.reason.empty());
        EXPECT_EQ(out.kind, c.kind) << out.reason;
        EXPECT_NE(out.reason.find(c.reason), std::string::npos) << out.reason;
        if (c.dest) {
            EXPECT_FALSE(fs::exists(dir / c.dest));
        }
    }
    EXPECT_EQ(readFile(dir / "locked_Q.jpg"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_directory(dir / "blocked_Q.jpg"));
    EXPECT_EQ(readFile(dir / "self_Q.png"), png);
    EXPECT_TRUE(entriesExcept(dir, {"good.png", "empty.png", "text.png", "cut.png", "bomb.png", "folder.png", "blocked_Q.jpg",
                                    "blocked.png", "locked.png", "locked_Q.jpg", "self.png", "self_Q.png"})
                    .empty());
    EXPECT_EQ(readFile(dir / "good.png"), png);  // sources are never touched
}
