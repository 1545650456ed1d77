// How the conversion options change a result: quality, lossless, fitting within a size,
// leaving metadata out, what happens to an earlier result and making the result's folder.
// Results are read back by independent tools (ImageMagick, dwebp, djxl, avifdec, djpeg,
// exiftool).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/Required.h"
#include "TestSupport.h"
#include "imaging/Codec.h"
#include "imaging/ImageHelper.h"
#include "workers/Isolation.h"

using namespace pix;
using namespace pix::test;

namespace {

std::string q(const fs::path& p) { return shellQuote(p.string()); }

void make(const std::string& command) { ASSERT_EQ(run(command + " >/dev/null 2>&1"), 0) << command; }

bool haveTool(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

// Conversions in this process: the same transcode a worker runs, without the start-up.
Result<Transcoded> inProcess(ByteView source, const std::string& format, const ResultOptions& options, bool check) {
    return transcode(source, format, options, check);
}

ConvertOutcome convert(const std::string& format, const fs::path& source, const std::string& folder,
                       const std::string& base, const ConvertOptions& options) {
    return ConvertImageEx(format, source.string(), folder, base, options, inProcess);
}

// A target decoded by its own reference tool into 8-bit RGBA.
std::optional<Image> decodeWithTool(const fs::path& file) {
    const std::string ext = file.extension().string();
    const fs::path png = file.string() + ".ref.png";
    std::string cmd;
    if (ext == ".webp") cmd = "dwebp " + q(file) + " -o " + q(png);
    else if (ext == ".jxl") cmd = "djxl " + q(file) + " " + q(png);
    else if (ext == ".avif") cmd = "avifdec " + q(file) + " " + q(png);
    else if (ext == ".wmp") {
        // jxrlib's own decoder (which goes by the name's ending), to a TIFF that ImageMagick
        // reads (it reads no JPEG XR).
        const fs::path jxr = file.string() + ".ref.jxr", tif = file.string() + ".ref.tif";
        fs::copy_file(file, jxr, fs::copy_options::overwrite_existing);
        if (run("JxrDecApp -i " + q(jxr) + " -o " + q(tif) + " >/dev/null 2>&1") != 0) return std::nullopt;
        return decodeWithImageMagick(tif);
    } else return decodeWithImageMagick(file);
    if (run(cmd + " >/dev/null 2>&1") != 0) return std::nullopt;
    return decodeWithImageMagick(png);
}

std::string exiftoolGroups(const fs::path& file) {
    std::string out;
    run("exiftool -a -G1 -s " + q(file) + " 2>&1", &out);
    return out;
}

// A photograph-like picture: smooth colour with fine detail, which lossy coders must work at.
void makePhoto(const fs::path& png, const char* size = "160x120") {
    make(std::string("convert-im6.q16 -seed 7 -size ") + size + " plasma:fractal -blur 0x0.6 -alpha off png24:" + q(png));
}

}  // namespace

// Each lossy target gets larger with each step up in quality, and the default gives what
// an explicit 90 gives. Sources are lossy so that WebP and JPEG XL code lossily.
TEST(ConvertOptions, QualityRaisesSizeAtEachStepAndDefaultIsNinety) {
    PIX_REQUIRE(haveTool("cwebp") && haveTool("dwebp") && haveTool("djxl") && haveTool("avifdec"),
                "cwebp, dwebp, djxl, avifdec");
    TempDir dir;
    makePhoto(dir / "base.png");
    make("convert-im6.q16 " + q(dir / "base.png") + " -quality 95 " + q(dir / "src.jpg"));
    make("cwebp -quiet -q 95 " + q(dir / "base.png") + " -o " + q(dir / "src.webp"));
    struct Target { const char* text; const char* source; };
    // JPEG into JPEG would be copied, so the JPEG target reads the WebP source.
    const Target targets[] = {{"Jpg", "src.webp"}, {"Webp", "src.jpg"}, {"Avif", "src.jpg"}, {"Jxl", "src.webp"}};
    const int qualities[] = {1, 25, 50, 75, 89, 90, 95, 100};
    for (const Target& t : targets) {
        SCOPED_TRACE(t.text);
        std::uintmax_t previous = 0;
        for (int quality : qualities) {
            SCOPED_TRACE(quality);
            ConvertOptions options;
            options.quality = quality;
            const auto out = convert(t.text, dir / t.source, dir.str(), "q" + std::to_string(quality), options);
            ASSERT_TRUE(out.ok) << out.reason;
            const auto back = decodeWithTool(out.destination);
            ASSERT_TRUE(back) << out.destination;
            EXPECT_EQ(back->width, 160u);
            EXPECT_EQ(back->height, 120u);
            const auto size = fs::file_size(out.destination);
            EXPECT_GT(size, previous);
            previous = size;
        }
        const auto plain = ConvertImageEx(t.text, (dir / t.source).string(), dir.str(), "default");
        ASSERT_TRUE(plain.ok) << plain.reason;
        EXPECT_EQ(readFile(plain.destination), readFile(dir / (std::string("q90_Q.") + normalizeFormatText(t.text))));
    }
}

// lossless makes WebP and JPEG XL exact even from a lossy source; without it they stay
// lossy. A JPEG into JPEG XL is recompressed (djxl gives the very JPEG back) unless a
// quality below the default asks for a smaller file.
TEST(ConvertOptions, LosslessSwitchAndJpegRecompression) {
    PIX_REQUIRE(haveTool("cwebp") && haveTool("dwebp") && haveTool("djxl") && haveTool("jxlinfo"),
                "cwebp, dwebp, djxl, jxlinfo");
    TempDir dir;
    makePhoto(dir / "base.png", "96x64");
    make("convert-im6.q16 " + q(dir / "base.png") + " -quality 80 " + q(dir / "src.jpg"));
    make("cwebp -quiet -q 70 " + q(dir / "base.png") + " -o " + q(dir / "src.webp"));
    struct Case { const char* source; const char* target; bool lossless; int quality; bool exact; bool recompressed; };
    const Case cases[] = {
        {"src.jpg", "Webp", true, 90, true, false},   {"src.jpg", "Webp", false, 90, false, false},
        {"src.webp", "Jxl", true, 90, true, false},   {"src.webp", "Jxl", false, 90, false, false},
        {"src.jpg", "Jxl", false, 90, false, true},   {"src.jpg", "Jxl", true, 40, false, true},
        {"src.jpg", "Jxl", false, 40, false, false},  {"src.jpg", "Jxl", false, 100, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to " + c.target + (c.lossless ? " lossless" : " lossy") + " q" +
                     std::to_string(c.quality));
        ConvertOptions options;
        options.lossless = c.lossless;
        options.quality = c.quality;
        const auto out = convert(c.target, dir / c.source, dir.str(), "r" + std::to_string(n++), options);
        ASSERT_TRUE(out.ok) << out.reason;
        // The source's pixels as this program decodes them, which a lossless result keeps.
        auto source = decodeImage(readFile(dir / c.source));
        ASSERT_TRUE(source.ok());
        const auto back = decodeWithTool(out.destination);
        ASSERT_TRUE(back);
        if (c.exact) {
            EXPECT_EQ(maxDifference(*back, toRgba8(source.value())), 0);
        } else if (!c.recompressed) {
            EXPECT_GT(maxDifference(*back, toRgba8(source.value())), 0);
        }
        if (std::string(c.target) == "Jxl") {
            const fs::path rebuilt = out.destination + ".jpg";
            const bool reconstructs = run("djxl " + q(out.destination) + " " + q(rebuilt) + " >/dev/null 2>&1") == 0 &&
                                      fs::exists(rebuilt) && readFile(rebuilt) == readFile(dir / c.source);
            EXPECT_EQ(reconstructs, c.recompressed);
            std::string info;
            ASSERT_EQ(run("jxlinfo " + q(out.destination) + " 2>&1", &info), 0);
            if (!c.recompressed) {
                EXPECT_EQ(info.find("lossless") != std::string::npos, c.exact) << info;
            }
        } else {
            std::string info;
            ASSERT_EQ(run("webpinfo " + q(out.destination) + " 2>&1", &info), 0);
            EXPECT_EQ(info.find("Format: Lossless") != std::string::npos, c.exact) << info;
        }
    }
}

// Fitting: the longer side of the upright picture becomes the limit, the ratio stays, a
// picture that fits is never enlarged, and one that fits is still copied when it is
// already in the target's container.
TEST(ConvertOptions, FitWithinTheLongerSideOfTheUprightPicture) {
    TempDir dir;
    makePhoto(dir / "landscape.png", "300x200");
    make("convert-im6.q16 " + q(dir / "landscape.png") + " -resize 40x30! " + q(dir / "small.png"));
    // A photograph taken upright: stored 225 x 150 and turned by its EXIF orientation 6.
    fs::copy_file(fixture("exif-orientation-examples/Landscape_1.jpg"), dir / "portrait.jpg");
    make("exiftool -overwrite_original -Orientation=6 -n " + q(dir / "portrait.jpg"));
    struct Case { const char* source; const char* target; unsigned fit; std::uint32_t w, h; bool copied; };
    const Case cases[] = {
        {"landscape.png", "Jpg", 100, 100, 67, false},  {"landscape.png", "Png", 100, 100, 67, false},
        {"landscape.png", "Png", 300, 300, 200, true},  {"landscape.png", "Png", 1000, 300, 200, true},
        {"small.png", "Webp", 100, 40, 30, false},      {"small.png", "Png", 100, 40, 30, true},
        {"portrait.jpg", "Png", 100, 67, 100, false},   {"portrait.jpg", "Jpg", 100, 67, 100, false},
        {"portrait.jpg", "Jpg", 225, 150, 225, true},   {"portrait.jpg", "Jxl", 100, 67, 100, false},
        {"landscape.png", "Gif", 50, 50, 33, false},    {"landscape.png", "Tiff", 1, 1, 1, false},
        {"landscape.png", "Bmp", 100, 100, 67, false},  {"portrait.jpg", "Bmp", 100, 67, 100, false},
        {"landscape.png", "Avif", 100, 100, 67, false}, {"portrait.jpg", "Avif", 100, 67, 100, false},
        {"landscape.png", "Wmp", 100, 100, 67, false},  {"portrait.jpg", "Wmp", 100, 67, 100, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to " + c.target + " within " + std::to_string(c.fit));
        ConvertOptions options;
        options.fitWithin = c.fit;
        const auto out = convert(c.target, dir / c.source, dir.str(), "f" + std::to_string(n++), options);
        ASSERT_TRUE(out.ok) << out.reason;
        EXPECT_EQ(readFile(out.destination) == readFile(dir / c.source), c.copied);
        if (c.copied) continue;
        const auto back = decodeWithTool(out.destination);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, c.w);
        EXPECT_EQ(back->height, c.h);
        // The scaled picture is the upright source scaled: ImageMagick's Lanczos gives
        // nearly the same pixels, and a picture not turned upright would differ widely.
        std::string expectedRaw;
        ASSERT_EQ(run("convert-im6.q16 " + q(dir / c.source) + " -auto-orient -filter Lanczos -resize " +
                          std::to_string(c.w) + "x" + std::to_string(c.h) + "! -depth 8 rgba:- 2>/dev/null",
                      &expectedRaw),
                  0);
        Image expected = Image::create(c.w, c.h, PixelLayout::Rgba8).value();
        ASSERT_EQ(expectedRaw.size(), expected.pixels.size());
        expected.pixels.assign(expectedRaw.begin(), expectedRaw.end());
        double sum = 0;
        for (std::size_t i = 0; i < expected.pixels.size(); ++i) sum += std::abs(expected.pixels[i] - back->pixels[i]);
        if (std::string(c.target) != "Gif" && c.w > 1) {
            EXPECT_LT(sum / static_cast<double>(expected.pixels.size()), 4.0);
        }
        // The result is upright itself: no orientation left for a viewer to apply again.
        std::string orientation;
        run("exiftool -s3 -n -Orientation " + q(out.destination) + " 2>/dev/null", &orientation);
        EXPECT_TRUE(orientation.empty() || orientation == "1\n") << orientation;
    }
}

// An icon is made from the fitted picture: its main entry is the fitted picture's longer
// side (256 at most), the standard 48, 32 and 16 below it follow, and the picture sits
// centred on transparency in each square.
TEST(ConvertOptions, FitMakesTheIconsEntriesFromTheFittedPicture) {
    TempDir dir;
    makePhoto(dir / "landscape.png", "300x200");
    struct Case { unsigned fit; const char* entries; const char* picture; };  // picture: the main entry's opaque box
    const Case cases[] = {
        {0, "256x256 48x48 32x32 16x16", "256x171+0+42"},
        {1000, "256x256 48x48 32x32 16x16", "256x171+0+42"},
        {100, "100x100 48x48 32x32 16x16", "100x67+0+16"},
        {40, "40x40 32x32 16x16", "40x27+0+6"},
        {16, "16x16", "16x11+0+2"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("within " + std::to_string(c.fit));
        ConvertOptions options;
        options.fitWithin = c.fit;
        const auto out = convert("Ico", dir / "landscape.png", dir.str(), "i" + std::to_string(n++), options);
        ASSERT_TRUE(out.ok) << out.reason;
        std::string entries, box;
        ASSERT_EQ(run("identify-im6.q16 -format '%wx%h ' " + q(out.destination), &entries), 0);
        EXPECT_EQ(entries, std::string(c.entries) + " ");
        ASSERT_EQ(run("convert-im6.q16 " + q(out.destination + "[0]") + " -alpha extract -threshold 50% -format %@ info:",
                      &box),
                  0);
        EXPECT_EQ(box, c.picture);
    }
}

// 16-bit samples with alpha are scaled at full depth, and colour is filtered weighted by
// alpha: the transparent black around a white shape lends it no dark fringe.
TEST(ConvertOptions, FitKeepsSixteenBitsAndAlphaWithoutDarkFringes) {
    TempDir dir;
    make("convert-im6.q16 -size 64x48 xc:none -fill white -draw 'circle 32,24 32,6' -depth 16 png64:" +
         q(dir / "disc.png"));
    // An indexed picture goes through RGB(A) before it is filtered.
    make("convert-im6.q16 " + q(dir / "disc.png") + " -background none -colors 4 png8:" + q(dir / "indexed.png"));
    struct Case { const char* source; const char* target; int depth; };
    const Case cases[] = {{"disc.png", "Png", 16}, {"disc.png", "Tiff", 16}, {"disc.png", "Webp", 8},
                          {"indexed.png", "Png", 8}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to " + c.target);
        ConvertOptions options;
        options.fitWithin = 20;
        const auto out = convert(c.target, dir / c.source, dir.str(), "d" + std::to_string(n++), options);
        ASSERT_TRUE(out.ok) << out.reason;
        std::string info;
        ASSERT_EQ(run("identify-im6.q16 -format '%w %h %z %A' " + q(out.destination) + "[0]", &info), 0);
        int w = 0, h = 0, depth = 0;
        char alpha[16] = {};
        ASSERT_EQ(std::sscanf(info.c_str(), "%d %d %d %15s", &w, &h, &depth, alpha), 4) << info;
        EXPECT_EQ(w, 20);
        EXPECT_EQ(h, 15);
        EXPECT_EQ(depth, c.depth);
        EXPECT_STRNE(alpha, "False") << info;
        const auto back = decodeWithTool(out.destination);
        ASSERT_TRUE(back);
        int visible = 0, partial = 0;
        for (std::size_t i = 0; i < back->pixels.size(); i += 4) {
            const std::uint8_t* p = &back->pixels[i];
            if (p[3] == 0) continue;
            ++visible;
            partial += p[3] < 255 ? 1 : 0;
            EXPECT_GE(std::min({p[0], p[1], p[2]}), 245) << "pixel " << i / 4 << " alpha " << int(p[3]);
        }
        EXPECT_GT(visible, 100);
        EXPECT_GT(partial, 8);  // the edge is smooth, so the check above saw filtered pixels
    }
}

// stripMetadata: no EXIF and no XMP in any result, the ICC profile kept; without it both go along.
TEST(ConvertOptions, StripDropsExifAndXmpButKeepsTheProfile) {
    PIX_REQUIRE(haveTool("exiftool"), "exiftool");
    TempDir dir;
    makePhoto(dir / "base.png", "64x48");
    make("convert-im6.q16 " + q(dir / "base.png") + " -profile " + q(fixture("icc/sRGB.icc")) + " -quality 92 " +
         q(dir / "src.jpg"));
    make("exiftool -overwrite_original -Artist=ExifArtist -XMP-dc:Creator=XmpCreator " + q(dir / "src.jpg"));
    make("convert-im6.q16 " + q(dir / "src.jpg") + " " + q(dir / "src.png"));
    make("exiftool -overwrite_original -tagsFromFile " + q(dir / "src.jpg") + " -EXIF:all -XMP:all " + q(dir / "src.png"));
    ASSERT_NE(exiftoolGroups(dir / "src.png").find("ExifArtist"), std::string::npos);
    ASSERT_NE(exiftoolGroups(dir / "src.png").find("XmpCreator"), std::string::npos);
    const char* targets[] = {"Jpg", "Png", "Tiff", "Webp", "Avif", "Jxl"};
    const char* sources[] = {"src.jpg", "src.png"};
    int n = 0;
    for (const char* source : sources) {
        for (const char* target : targets) {
            for (bool strip : {false, true}) {
                SCOPED_TRACE(std::string(source) + " to " + target + (strip ? " stripped" : " kept"));
                ConvertOptions options;
                options.stripMetadata = strip;
                const auto out = convert(target, dir / source, dir.str(), "s" + std::to_string(n++), options);
                ASSERT_TRUE(out.ok) << out.reason;
                bool exif = false, xmp = false, icc = false;
                std::string tags;
                if (std::string(target) == "Jxl") {
                    // exiftool reads no JPEG XL codestream; jxlinfo lists the boxes (plain
                    // or Brotli-compressed) and the colour space.
                    ASSERT_EQ(run("jxlinfo -v " + q(out.destination) + " 2>&1", &tags), 0);
                    exif = tags.find("type: \"Exif\"") != std::string::npos || tags.find("compressed Exif") != std::string::npos;
                    xmp = tags.find("type: \"xml \"") != std::string::npos || tags.find("compressed xml ") != std::string::npos;
                    // Lossy coding (XYB) keeps a profile libjxl can express as its own colour
                    // description, which for this sRGB profile names the same primaries and curve.
                    icc = tags.find("ICC profile") != std::string::npos ||
                          tags.find("sRGB primaries, sRGB transfer function") != std::string::npos;
                } else {
                    tags = exiftoolGroups(out.destination);
                    exif = tags.find("ExifArtist") != std::string::npos;
                    xmp = tags.find("XmpCreator") != std::string::npos && tags.find("[XMP-") != std::string::npos;
                    icc = tags.find("[ICC_Profile]") != std::string::npos;
                    EXPECT_EQ(tags.find("[XMP-") != std::string::npos, !strip) << tags;
                }
                EXPECT_EQ(exif, !strip) << tags;
                EXPECT_EQ(xmp, !strip) << tags;
                EXPECT_TRUE(icc) << tags;
                const auto back = decodeWithTool(out.destination);
                ASSERT_TRUE(back);
                EXPECT_EQ(back->width, 64u);
            }
        }
    }
}

// A JPEG upright as stored loses its metadata segments and keeps its picture uncoded,
// into JPEG and through JPEG XL's recompression alike; one turned by its EXIF is coded
// upright into JPEG, and keeps its picture uncoded in JPEG XL, whose header takes the turn.
TEST(ConvertOptions, StrippedJpegKeepsItsPictureUncodedWhenUpright) {
    PIX_REQUIRE(haveTool("exiftool") && haveTool("djxl"), "exiftool, djxl");
    TempDir dir;
    makePhoto(dir / "base.png", "64x48");
    make("convert-im6.q16 " + q(dir / "base.png") + " -profile " + q(fixture("icc/sRGB.icc")) + " -quality 92 " +
         q(dir / "src.jpg"));
    make("exiftool -overwrite_original -Artist=ExifArtist -XMP-dc:Creator=XmpCreator " + q(dir / "src.jpg"));
    fs::copy_file(fixture("exif-orientation-examples/Landscape_1.jpg"), dir / "turned.jpg");
    make("exiftool -overwrite_original -Orientation=6 -n -XMP-dc:Creator=XmpCreator " + q(dir / "turned.jpg"));
    // w x h: the picture the result's JPEG holds. JPEG XL keeps the turn in its header, so
    // its JPEG is the stored picture and the turn is applied once, on display (djxl's PNG).
    struct Case { const char* source; const char* target; bool uncoded; std::uint32_t w, h; bool turnedInHeader; };
    const Case cases[] = {{"src.jpg", "Jpg", true, 64, 48, false}, {"src.jpg", "Jxl", true, 64, 48, false},
                          {"turned.jpg", "Jpg", false, 150, 225, false}, {"turned.jpg", "Jxl", true, 225, 150, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to " + c.target);
        ConvertOptions options;
        options.stripMetadata = true;
        const auto out = convert(c.target, dir / c.source, dir.str(), "j" + std::to_string(n++), options);
        ASSERT_TRUE(out.ok) << out.reason;
        // The JPEG the result holds: the file itself, or the one djxl rebuilds from JPEG XL.
        fs::path jpegFile = out.destination;
        if (std::string(c.target) == "Jxl") {
            jpegFile = out.destination + ".jpg";
            std::string info;
            run("jxlinfo -v " + q(out.destination) + " 2>&1", &info);
            const bool rebuilt = info.find("reconstruction data available") != std::string::npos &&
                                 run("djxl " + q(out.destination) + " " + q(jpegFile) + " >/dev/null 2>&1") == 0 &&
                                 findCodec(readFile(jpegFile)) == &codecFor(Container::Jpeg);
            EXPECT_EQ(rebuilt, c.uncoded);
            if (!rebuilt) jpegFile = out.destination;
            EXPECT_EQ(info.find("Orientation: 6") != std::string::npos, c.turnedInHeader) << info;
            if (c.turnedInHeader) {
                const auto shown = decodeWithTool(out.destination);
                ASSERT_TRUE(shown);
                EXPECT_EQ(shown->width, c.h);
                EXPECT_EQ(shown->height, c.w);
            }
        }
        const auto back = decodeWithTool(jpegFile);
        const auto source = decodeWithImageMagick(dir / c.source);
        ASSERT_TRUE(back && source);
        EXPECT_EQ(back->width, c.w);
        EXPECT_EQ(back->height, c.h);
        if (c.uncoded) {
            EXPECT_EQ(maxDifference(*back, *source), 0);
            EXPECT_LT(fs::file_size(jpegFile), fs::file_size(dir / c.source));
        }
        const std::string tags = exiftoolGroups(jpegFile);
        EXPECT_EQ(tags.find("ExifArtist"), std::string::npos) << tags;
        EXPECT_EQ(tags.find("XmpCreator"), std::string::npos) << tags;
        std::string orientation;
        run("exiftool -s3 -n -Orientation " + q(jpegFile) + " 2>/dev/null", &orientation);
        EXPECT_TRUE(orientation.empty() || orientation == "1\n") << orientation;
        if (std::string(c.source) == "src.jpg") {
            EXPECT_NE(tags.find("[ICC_Profile]"), std::string::npos) << tags;
        }
    }
}

// An animated GIF loses its comment and XMP but keeps every frame, its colours and its loop
// count: nothing is quantised again.
TEST(ConvertOptions, StrippedGifKeepsEveryFrame) {
    using namespace std::string_view_literals;
    PIX_REQUIRE(haveTool("exiftool") && haveTool("identify"), "exiftool, identify");
    TempDir dir;
    make("convert-im6.q16 -delay 20 -size 24x16 gradient:red-blue plasma:fractal -seed 4 xc:green -loop 3 "
         "-comment GifComment " + q(dir / "anim.gif"));
    make("exiftool -overwrite_original -XMP-dc:Creator=XmpCreator " + q(dir / "anim.gif"));
    ASSERT_NE(exiftoolGroups(dir / "anim.gif").find("XmpCreator"), std::string::npos);
    ConvertOptions options;
    options.stripMetadata = true;
    const auto out = convert("Gif", dir / "anim.gif", dir.str(), "anim", options);
    ASSERT_TRUE(out.ok) << out.reason;
    const std::string tags = exiftoolGroups(out.destination);
    EXPECT_EQ(tags.find("XmpCreator"), std::string::npos) << tags;
    EXPECT_EQ(tags.find("GifComment"), std::string::npos) << tags;
    std::string frames, resultFrames;
    run("identify -format '%s %T;' " + q(dir / "anim.gif"), &frames);
    run("identify -format '%s %T;' " + q(out.destination), &resultFrames);
    EXPECT_EQ(resultFrames, frames);
    EXPECT_EQ(frames, "0 20;1 20;2 20;");
    // The loop count's block, byte for byte.
    const Bytes source = readFile(dir / "anim.gif"), result = readFile(out.destination);
    const std::string_view sourceText(reinterpret_cast<const char*>(source.data()), source.size());
    const std::string_view text(reinterpret_cast<const char*>(result.data()), result.size());
    const std::size_t loop = sourceText.find("NETSCAPE2.0"sv);
    ASSERT_NE(loop, std::string_view::npos);
    EXPECT_NE(text.find(sourceText.substr(loop, 16)), std::string_view::npos) << "loop count lost";
    std::string difference;
    run("compare-im6.q16 -metric AE " + q(dir / "anim.gif") + "[1] " + q(out.destination) + "[1] null: 2>&1",
        &difference);
    EXPECT_EQ(difference, "0");
}

// What happens to an earlier result, including one that appears while the picture is
// being made: the name is claimed when the file is written, not when it was looked at.
TEST(ConvertOptions, IfExistsReplaceSkipAndKeepBoth) {
    TempDir dir;
    makePhoto(dir / "p.png", "32x24");
    const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    struct Case {
        IfExists mode;
        std::vector<const char*> before;  // names present before the conversion
        const char* appears;               // a name another writer takes while it runs
        bool ok, skipped;
        const char* written;               // the name the result takes; null: none
    };
    const Case cases[] = {
        {IfExists::Replace, {}, nullptr, true, false, "p_Q.bmp"},
        {IfExists::Replace, {"p_Q.bmp"}, nullptr, true, false, "p_Q.bmp"},
        {IfExists::Skip, {}, nullptr, true, false, "p_Q.bmp"},
        {IfExists::Skip, {"p_Q.bmp"}, nullptr, true, true, nullptr},
        {IfExists::Skip, {}, "p_Q.bmp", true, true, nullptr},
        {IfExists::KeepBoth, {}, nullptr, true, false, "p_Q.bmp"},
        {IfExists::KeepBoth, {"p_Q.bmp"}, nullptr, true, false, "p_Q (2).bmp"},
        {IfExists::KeepBoth, {"p_Q.bmp", "p_Q (2).bmp", "p_Q (4).bmp"}, nullptr, true, false, "p_Q (3).bmp"},
        {IfExists::KeepBoth, {"p_Q.bmp"}, "p_Q (2).bmp", true, false, "p_Q (3).bmp"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const fs::path sub = dir / ("c" + std::to_string(n++));
        fs::create_directories(sub);
        for (const char* name : c.before) writeFile(sub / name, earlier);
        ConvertOptions options;
        options.ifExists = c.mode;
        const Transcoder racing = [&](ByteView s, const std::string& f, const ResultOptions& o, bool check) {
            if (c.appears && !check) writeFile(sub / c.appears, earlier);
            return transcode(s, f, o, check);
        };
        const auto out = ConvertImageEx("Bmp", (dir / "p.png").string(), sub.string() + "/", "p", options, racing);
        ASSERT_EQ(out.ok, c.ok) << out.reason;
        EXPECT_EQ(out.skipped, c.skipped);
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(sub)) names.insert(e.path().filename().string());
        std::set<std::string> expected(c.before.begin(), c.before.end());
        if (c.appears) expected.insert(c.appears);
        if (c.written) {
            expected.insert(c.written);
            EXPECT_EQ(out.destination, sub.string() + "/" + c.written);
            const auto back = decodeWithImageMagick(out.destination);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->width, 32u);
        } else {
            EXPECT_EQ(out.destination, sub.string() + "/p_Q.bmp");
        }
        EXPECT_EQ(names, expected);  // nothing else, no temporary file left behind
        // Every earlier file is as it was, unless it was replaced.
        for (const std::string& name : expected)
            if (!c.written || name != c.written) {
                EXPECT_EQ(readFile(sub / name), earlier) << name;
            }
    }
}

// Many threads keeping results of one name: each takes a number of its own, none is lost.
TEST(ConvertOptions, KeepBothNumbersAreDistinctUnderParallelWriters) {
    TempDir dir;
    makePhoto(dir / "p.png", "16x16");
    constexpr int kThreads = 8, kEach = 6;
    ConvertOptions options;
    options.ifExists = IfExists::KeepBoth;
    std::vector<std::vector<ConvertOutcome>> outcomes(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i)
                outcomes[t].push_back(convert("Gif", dir / "p.png", dir.str(), "p", options));
        });
    go = true;
    for (auto& th : threads) th.join();
    std::set<std::string> written;
    for (const auto& list : outcomes)
        for (const ConvertOutcome& out : list) {
            ASSERT_TRUE(out.ok) << out.reason;
            EXPECT_TRUE(written.insert(out.destination).second) << out.destination << " given twice";
        }
    std::set<std::string> expected = {dir.str() + "p_Q.gif"};
    for (int k = 2; k <= kThreads * kEach; ++k) expected.insert(dir.str() + "p_Q (" + std::to_string(k) + ").gif");
    EXPECT_EQ(written, expected);
    std::set<std::string> present;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".gif") present.insert(e.path().string());
    EXPECT_EQ(present, expected);
    for (const std::string& path : expected) EXPECT_EQ(readFile(path), readFile(dir.str() + "p_Q.gif")) << path;
}

// createFolder makes the result's folder (its last level only) or fails with the reason.
TEST(ConvertOptions, CreateFolderMakesTheLastLevelOrSaysWhyNot) {
    TempDir dir;
    makePhoto(dir / "p.png", "16x16");
    writeFile(dir / "file", Bytes{'x'});
    struct Case { const char* folder; bool create; const char* reason; };  // reason empty: succeeds
    const Case cases[] = {
        {"converted/", true, ""},
        {"converted/", true, ""},  // there already
        {"other/", false, "cannot write"},
        {"missing/deeper/", true, "cannot create folder {}missing/deeper: no such file or directory"},
        // A file where a folder should be refuses even a user whom permissions do not stop.
        {"file/converted/", true, "cannot create folder {}file/converted: not a directory"},
        {"file/", true, "cannot create folder {}file: not a directory"},
    };
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ConvertOptions options;
        options.createFolder = c.create;
        const std::string folder = dir.str() + c.folder;
        const auto out = convert("Png", dir / "p.png", folder, "p", options);
        std::string reason = c.reason;
        if (auto at = reason.find("{}"); at != std::string::npos) reason.replace(at, 2, dir.str());
        if (reason.empty()) {
            ASSERT_TRUE(out.ok) << out.reason;
            EXPECT_EQ(out.destination, folder + "p_Q.png");
            struct stat st{};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask);
        } else {
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.kind, ErrorKind::CannotWrite);
            EXPECT_EQ(out.reason.substr(0, reason.size()), reason);
        }
    }
}

// A folder the user may not write to: for root, whom permissions do not stop, the check
// runs in a child process that has given up root.
TEST(ConvertOptions, CreateFolderInAReadOnlyFolderFails) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    makePhoto(dir / "p.png", "16x16");
    fs::create_directory(dir / "ro");
    fs::permissions(dir / "ro", fs::perms(0555));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ConvertOptions options;
        options.createFolder = true;
        const auto out = ConvertImageEx("Png", (dir / "p.png").string(), dir.str() + "ro/converted/", "p", options,
                                        inProcess);
        const std::string want = "cannot create folder " + dir.str() + "ro/converted: permission denied";
        ::_exit(!out.ok && out.kind == ErrorKind::CannotWrite && out.reason == want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not give up root; 1: wrong outcome";
    EXPECT_FALSE(fs::exists(dir / "ro" / "converted"));
    fs::permissions(dir / "ro", fs::perms(0755));
}

// The options reach the worker process: a fitted, stripped result made there is the one
// made in this process.
TEST(ConvertOptions, WorkersApplyTheOptions) {
    TempDir dir;
    makePhoto(dir / "p.png", "120x80");
    ConvertOptions options;
    options.fitWithin = 30;
    options.quality = 40;
    options.stripMetadata = true;
    IsolatedTranscoder worker;
    const auto isolated = ConvertImageEx("Jpg", (dir / "p.png").string(), dir.str(), "w", options,
                                         [&](ByteView s, const std::string& f, const ResultOptions& o, bool c) {
                                             return worker(s, f, o, c);
                                         });
    ASSERT_TRUE(isolated.ok) << isolated.reason;
    const auto local = convert("Jpg", dir / "p.png", dir.str(), "l", options);
    ASSERT_TRUE(local.ok) << local.reason;
    EXPECT_EQ(readFile(isolated.destination), readFile(local.destination));
    const auto back = decodeWithImageMagick(isolated.destination);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 30u);
    EXPECT_EQ(back->height, 20u);
}

// Dropping a JPEG's metadata segments: APP1 and APP13 go, every other byte up to and
// through the scans stays; segments that do not parse are refused, never read past.
TEST(ConvertOptions, JpegMetadataSegmentsDroppedOrRefused) {
    struct Case { const char* name; Bytes in; std::optional<Bytes> out; };
    const Case cases[] = {
        {"APP1 and APP13 dropped, APP2 kept",
         {0xFF, 0xD8, 0xFF, 0xE1, 0, 4, 0xAA, 0xBB, 0xFF, 0xED, 0, 3, 0xCC, 0xFF, 0xE2, 0, 3, 0xDD, 0xFF, 0xDA, 0, 2,
          0x11, 0xFF, 0x00, 0xFF, 0xD9},
         Bytes{0xFF, 0xD8, 0xFF, 0xE2, 0, 3, 0xDD, 0xFF, 0xDA, 0, 2, 0x11, 0xFF, 0x00, 0xFF, 0xD9}},
        {"fill bytes before a marker", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xE0, 0, 2, 0xFF, 0xDA, 0, 2},
         Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 0xFF, 0xDA, 0, 2}},
        {"empty", {}, std::nullopt},
        {"no scan", {0xFF, 0xD8}, std::nullopt},
        {"segment past the end", {0xFF, 0xD8, 0xFF, 0xE1, 0, 16, 'E'}, std::nullopt},
        {"length below two", {0xFF, 0xD8, 0xFF, 0xE1, 0, 1, 0xFF, 0xDA, 0, 2}, std::nullopt},
        {"end before any scan", {0xFF, 0xD8, 0xFF, 0xD9}, std::nullopt},
        {"no marker", {0xFF, 0xD8, 0x00, 0x00, 0xFF, 0xDA, 0, 2}, std::nullopt},
        {"a length cut short", {0xFF, 0xD8, 0xFF, 0xE1, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = jpeg::withoutMetadata(c.in);
        ASSERT_EQ(out.ok(), c.out.has_value());
        if (c.out) {
            EXPECT_EQ(out.value(), *c.out);
        }
    }
    // A real file: the same picture, decoded, without its EXIF.
    const Bytes photo = readFile(fixture("exif-orientation-examples/Landscape_1.jpg"));
    auto clean = jpeg::withoutMetadata(photo);
    ASSERT_TRUE(clean.ok());
    auto before = decodeImage(photo), after = decodeImage(clean.value());
    ASSERT_TRUE(before.ok() && after.ok());
    EXPECT_FALSE(before->exif.empty());
    EXPECT_TRUE(after->exif.empty());
    EXPECT_EQ(after->pixels, before->pixels);
}
