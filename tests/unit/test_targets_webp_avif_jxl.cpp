// WebP, AVIF and JPEG XL as targets (and JPEG XL as a source), and the metadata that a
// conversion carries over. Every result is read back by the format's own reference
// tool (dwebp, avifdec, heif-convert, djxl) and metadata by exiftool.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "TestSupport.h"
#include "imaging/Codec.h"
#include "imaging/Exif.h"
#include "imaging/ImageHelper.h"
#include "workers/Isolation.h"

using namespace pix;
using namespace pix::test;

namespace {

std::string q(const fs::path& p) { return shellQuote(p.string()); }

void make(const std::string& command) { ASSERT_EQ(run(command + " >/dev/null 2>&1"), 0) << command; }

// The target decoded by its reference tool, through a PNG that ImageMagick then reads.
// `report` receives what the tool says (lossless/lossy for dwebp and jxlinfo).
std::optional<Image> decodeWithReferenceTool(const fs::path& file, const std::string& tool, std::string* report = nullptr) {
    const fs::path png = file.string() + "." + tool + ".png";
    std::string cmd;
    if (tool == "dwebp") cmd = "dwebp " + q(file) + " -o " + q(png) + " 2>&1";
    else if (tool == "avifdec") cmd = "avifdec " + q(file) + " " + q(png) + " 2>&1";
    else if (tool == "heif-convert") cmd = "heif-convert " + q(file) + " " + q(png) + " 2>&1";
    else cmd = "djxl " + q(file) + " " + q(png) + " 2>&1 && jxlinfo " + q(file) + " 2>&1";
    std::string out;
    if (run(cmd, &out) != 0) return std::nullopt;
    if (report) *report = out;
    return decodeWithImageMagick(png);
}

int maxAlphaDifference(const Image& a, const Image& b) {
    if (!sameSize(a, b)) return kSizeMismatch;
    int worst = 0;
    for (std::size_t i = 3; i < a.pixels.size(); i += 4) worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
    return worst;
}

// Mean absolute difference over the colour channels: lossy results are held to this,
// since a single pixel at an edge may stray further.
double meanDifference(const Image& a, const Image& b) {
    if (!sameSize(a, b)) return kSizeMismatch;
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        if (i % 4 != 3) sum += std::abs(a.pixels[i] - b.pixels[i]);
    return sum / (static_cast<double>(a.pixels.size()) * 3 / 4);
}

struct SourceKind {
    const char* name;  // also the file's extension
    std::string make;  // shell command writing <dir>/src.<name> from <dir>/base.png (and base.bmp)
    bool lossy;
    bool alpha;
};

std::vector<SourceKind> sourceKinds(const std::string& d) {
    const std::string im = "convert-im6.q16 " + shellQuote(d + "base.png") + " ";
    const std::string opaque = "convert-im6.q16 " + shellQuote(d + "base.png") + " -alpha off ";
    const auto out = [&d](const char* ext) { return shellQuote(d + "src." + ext); };
    return {
        {"png", "cp " + shellQuote(d + "base.png") + " " + out("png"), false, true},
        {"gif", opaque + "-colors 16 " + out("gif"), false, false},
        {"bmp", opaque + "BMP3:" + shellQuote(d + "src.bmp"), false, false},
        {"tiff", opaque + "-compress LZW " + out("tiff"), false, false},
        {"ico", im + out("ico"), false, true},
        {"jpg", opaque + "-quality 92 " + out("jpg"), true, false},
        {"webp", "cwebp -quiet -q 85 " + shellQuote(d + "base.png") + " -o " + out("webp"), true, true},
        {"heic", "heif-enc -q 70 " + shellQuote(d + "base.png") + " -o " + out("heic"), true, true},
        {"avif", "avifenc --min 10 --max 20 " + shellQuote(d + "base.png") + " " + out("avif"), true, true},
        {"wmp", opaque + "BMP3:" + shellQuote(d + "base.bmp") + " && JxrEncApp -i " + shellQuote(d + "base.bmp") +
                    " -o " + out("wmp") + " -q 0.9",
         true, false},
        {"jxl", "cjxl -d 0 " + shellQuote(d + "base.png") + " " + out("jxl"), false, true},
    };
}

}  // namespace

// Every kind of source to each new target, read back by the reference decoders: lossless
// sources stay exact in WebP and JPEG XL, lossy ones give lossy results, and alpha is kept.
TEST(NewTargets, EverySourceKindReadBackByTheReferenceDecoders) {
    TempDir dir;
    const std::string d = dir.str();
    // Smooth colour and a ramp of alpha, 48 x 32 (an ICO source needs no more).
    make("convert-im6.q16 -size 48x32 gradient:orange-navy -alpha set -channel A -fx '0.3+0.7*i/w' +channel png32:" +
         shellQuote(d + "base.png"));
    for (const SourceKind& kind : sourceKinds(d)) {
        SCOPED_TRACE(kind.name);
        make(kind.make);
        const fs::path src = dir / (std::string("src.") + kind.name);
        // The source as an independent decoder sees it: ImageMagick, or the format's own tool
        // where ImageMagick 6 has no reader (JxrDecApp picks its reader by the .jxr name).
        const std::string name = kind.name;
        if (name == "wmp")
            make("cp " + q(src) + " " + shellQuote(d + "src.jxr") + " && JxrDecApp -i " + shellQuote(d + "src.jxr") +
                 " -o " + shellQuote(d + "src.jxr.tif"));
        const auto expected = name == "jxl"                       ? decodeWithReferenceTool(src, "djxl")
                              : name == "heic" || name == "avif" ? decodeWithReferenceTool(src, "heif-convert")
                              : name == "wmp"                    ? decodeWithImageMagick(dir / "src.jxr.tif")
                                                                 : decodeWithImageMagick(src);
        ASSERT_TRUE(expected);

        struct Target { const char* text; const char* tool; Container container; };
        const Target targets[] = {{"Webp", "dwebp", Container::WebP},       {"Avif", "avifdec", Container::Avif},
                                  {"Avif", "heif-convert", Container::Avif}, {"Jxl", "djxl", Container::Jxl}};
        for (const Target& t : targets) {
            SCOPED_TRACE(t.tool);
            const ConvertOutcome outcome = ConvertImageEx(t.text, src.string(), d, std::string("r-") + kind.name);
            ASSERT_TRUE(outcome.ok) << outcome.reason;
            const Codec* written = findCodec(readFile(outcome.destination));
            ASSERT_TRUE(written);
            const bool copied = written->container == Container::Avif && std::string(kind.name) == "avif";
            EXPECT_EQ(written->container, t.container);
            std::string report;
            const auto back = decodeWithReferenceTool(outcome.destination, t.tool, &report);
            ASSERT_TRUE(back) << t.tool << " cannot read " << outcome.destination;
            ASSERT_EQ(back->width, expected->width);
            ASSERT_EQ(back->height, expected->height);

            const bool exact = !kind.lossy && std::string(t.text) != "Avif";
            if (exact) {
                EXPECT_EQ(maxDifference(*back, *expected), 0);
            } else {
                // A 16-colour dithered GIF is all fine detail, which AV1 smooths more than a photograph.
                EXPECT_LT(meanDifference(*back, *expected), std::string(kind.name) == "gif" ? 6.0 : 3.0);
                if (kind.alpha) {
                    EXPECT_LE(maxAlphaDifference(*back, *expected), 12);
                }
            }
            if (!kind.alpha) {
                EXPECT_EQ(maxAlphaDifference(*back, *expected), 0) << "alpha appeared from nowhere";
            }
            // The coding the reference tool reports follows the source's.
            if (std::string(t.tool) == "dwebp") {
                EXPECT_NE(report.find(kind.lossy ? "Format: lossy" : "Format: lossless"), std::string::npos) << report;
            }
            if (std::string(t.tool) == "djxl" && name == "jpg") {
                EXPECT_NE(report.find("JPEG bitstream reconstruction data"), std::string::npos) << report;
            } else if (std::string(t.tool) == "djxl") {
                EXPECT_EQ(report.find("lossy") != std::string::npos, kind.lossy) << report;
            }
            if (copied) {
                EXPECT_EQ(readFile(outcome.destination), readFile(src));
            }
        }
    }
}

// A JPEG goes into JPEG XL without loss: djxl gives back the very same bytes, a JPEG that
// a viewer turns by its EXIF included. Its orientation is the JPEG XL header's, so djxl's
// picture is upright, turned exactly once; without its metadata too, where the header
// alone says it.
TEST(NewTargets, JpegToJxlRebuildsTheOriginalBytes) {
    TempDir dir;
    const std::string d = dir.str();
    struct Case { const char* name; std::string make; };
    const Case cases[] = {
        {"plain", "convert-im6.q16 -size 64x40 plasma:fractal -seed 3 -quality 90 " + shellQuote(d + "plain.jpg")},
        {"progressive", "convert-im6.q16 -size 33x17 gradient:red-blue -interlace JPEG -quality 75 " +
                            shellQuote(d + "progressive.jpg")},
        {"grey", "convert-im6.q16 -size 20x30 gradient: -colorspace Gray " + shellQuote(d + "grey.jpg")},
        {"exif", "cp " + shellQuote(fixture("exif-orientation-examples/Landscape_1.jpg")) + " " + shellQuote(d + "exif.jpg")},
        {"turned", "cp " + shellQuote(fixture("exif-orientation-examples/Landscape_6.jpg")) + " " + shellQuote(d + "turned.jpg")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.make);
        const fs::path src = dir / (std::string(c.name) + ".jpg");
        ASSERT_TRUE(ConvertImage("Jxl", src.string(), d, c.name));
        const fs::path rebuilt = dir / (std::string(c.name) + "-rebuilt.jpg");
        make("djxl " + q(dir / (std::string(c.name) + "_Q.jxl")) + " " + q(rebuilt));
        EXPECT_EQ(readFile(rebuilt), readFile(src));
    }

    // Orientation 6: the stored 450 x 600 picture is shown 600 x 450, with its EXIF and
    // without (then the rebuilt JPEG is the source without its metadata segments).
    const fs::path turned = dir / "turned.jpg";
    ConvertOptions strip;
    strip.stripMetadata = true;
    const auto bare = ConvertImageEx("Jxl", turned.string(), d, "bare", strip);
    ASSERT_TRUE(bare.ok) << bare.reason;
    make("djxl " + q(bare.destination) + " " + q(dir / "bare-rebuilt.jpg"));
    const auto withoutMetadata = jpeg::withoutMetadata(readFile(turned));
    ASSERT_TRUE(withoutMetadata);
    EXPECT_EQ(readFile(dir / "bare-rebuilt.jpg"), *withoutMetadata);
    const auto upright = decodeWithImageMagick(fixture("exif-orientation-examples/Landscape_1.jpg"));
    ASSERT_TRUE(upright);
    for (const char* result : {"turned_Q.jxl", "bare_Q.jxl"}) {
        SCOPED_TRACE(result);
        std::string info;
        const auto back = decodeWithReferenceTool(dir / result, "djxl", &info);
        ASSERT_TRUE(back);
        EXPECT_NE(info.find("Orientation: 6"), std::string::npos) << info;
        ASSERT_EQ(back->width, upright->width);
        ASSERT_EQ(back->height, upright->height);
        EXPECT_LT(meanDifference(*back, *upright), 6.0);
    }
}

// Peak signal-to-noise ratio over the colour channels, in dB (higher: closer).
double psnr(const Image& got, const Image& want) {
    if (!sameSize(got, want)) return 0;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < got.pixels.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(got.pixels[i]) - double(want.pixels[i]);
        sum += d * d;
        ++n;
    }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// A lossy source gives a lossy WebP, AVIF or JPEG XL at about the fidelity of a JPEG at
// quality 90: each result is held against the same pixels as cjpeg codes them at 90
// (decoded by djpeg), both measured from the source as ImageMagick decodes it. A JPEG
// source is not used for JPEG XL, which takes a JPEG over without loss.
TEST(NewTargets, LossyResultsHaveTheFidelityOfAJpegAtQuality90) {
    TempDir dir;
    const fs::path photo = fixture("exif-orientation-examples/Landscape_1.jpg");
    make("convert-im6.q16 " + q(photo) + " -quality 97 " + q(dir / "photo.jpg"));
    make("convert-im6.q16 " + q(photo) + " " + q(dir / "photo.png") + " && cwebp -quiet -q 97 " + q(dir / "photo.png") +
         " -o " + q(dir / "photo.webp"));
    struct Case { const char* source; const char* target; const char* ext; const char* tool; };
    const Case cases[] = {
        {"photo.jpg", "Webp", "webp", "dwebp"},
        {"photo.jpg", "Avif", "avif", "avifdec"},
        {"photo.webp", "Jxl", "jxl", "djxl"},
        {"photo.webp", "Avif", "avif", "avifdec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to " + c.target);
        const fs::path src = dir / c.source;
        // The source's pixels, and the same pixels through cjpeg at quality 90.
        const fs::path ppm = dir / "source.ppm", jpeg90 = dir / "jpeg90.jpg", back90 = dir / "jpeg90.ppm";
        std::string decoded = src.extension() == ".webp" ? "dwebp -quiet -ppm " + q(src) + " -o " + q(ppm)
                                                           : "djpeg -outfile " + q(ppm) + " " + q(src);
        make(decoded + " && cjpeg -quality 90 -outfile " + q(jpeg90) + " " + q(ppm) + " && djpeg -outfile " +
             q(back90) + " " + q(jpeg90));
        const auto source = decodeWithImageMagick(ppm);
        const auto reference = decodeWithImageMagick(back90);
        ASSERT_TRUE(source && reference);

        const std::string base = std::string(c.source).substr(0, std::string(c.source).find('.')) + "-" + c.ext;
        ASSERT_TRUE(ConvertImage(c.target, src.string(), dir.str(), base));
        const fs::path out = dir / (base + "_Q." + c.ext);
        std::string report;
        const auto result = decodeWithReferenceTool(out, c.tool, &report);
        ASSERT_TRUE(result) << report;
        const double ours = psnr(*result, *source), jpeg = psnr(*reference, *source);
        std::printf("[ %s to %s: %.2f dB, %zu bytes; cjpeg at 90: %.2f dB, %zu bytes ]\n", c.source, c.target, ours,
                    readFile(out).size(), jpeg, readFile(jpeg90).size());
        EXPECT_GT(ours, jpeg - 2.0) << "much worse than a JPEG at quality 90";
        EXPECT_LT(ours, jpeg + 6.0) << "much closer than a JPEG at quality 90: not the lossy setting";
    }
}

// A camera JPEG (EXIF with camera, date, GPS and a thumbnail, Orientation 6; XMP; an ICC
// profile) converted to every target that can hold them, checked with exiftool. Jxl is
// made from the JPEG's pixels here (a quality under the default asks for that); at the
// default it is the JPEG recompressed without loss, whose metadata djxl gives back as it
// was, checked at the end.
TEST(NewTargets, CameraMetadataSurvivesEveryTarget) {
    TempDir dir;
    const std::string d = dir.str();
    const fs::path src = dir / "camera.jpg";
    make("convert-im6.q16 -size 40x24 gradient:red-blue -fill white -draw 'rectangle 0,0 9,5' -quality 90 " + q(src));
    make("convert-im6.q16 -size 16x10 xc:green " + q(dir / "thumb.jpg"));
    make("exiftool -q -overwrite_original -Make=Pixcam -Model='Pix 1' -DateTimeOriginal='2021:06:05 14:30:00' "
         "-GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E -Orientation#=6 "
         "'-ThumbnailImage<=" + (dir / "thumb.jpg").string() + "' -XMP-dc:Title='Tower' "
         "'-ICC_Profile<=" + fixture("icc/sRGB.icc") + "' " + q(src));
    // A known modification time, well in the past, to the nanosecond.
    const auto when = fs::file_time_type(std::chrono::nanoseconds(1'600'000'000'123'456'789LL));
    fs::last_write_time(src, when);

    struct Target { const char* text; const char* ext; };
    const Target targets[] = {{"Png", "png"}, {"Tiff", "tiff"}, {"Webp", "webp"}, {"Avif", "avif"}, {"Jxl", "jxl"}};
    for (const Target& t : targets) {
        SCOPED_TRACE(t.text);
        ConvertOptions options;
        if (std::string(t.ext) == "jxl") options.quality = 89;
        const auto converted = ConvertImageEx(t.text, src.string(), d, "camera", options);
        ASSERT_TRUE(converted.ok) << converted.reason;
        const fs::path out = dir / (std::string("camera_Q.") + t.ext);
        EXPECT_EQ(fs::last_write_time(out), fs::last_write_time(src));
        std::string tags;
        ASSERT_EQ(run("exiftool -s -s -s -f -n -Make -Model -DateTimeOriginal -GPSLatitude -Orientation -ThumbnailLength "
                      "-XMP-dc:Title -ProfileDescription -ImageWidth -ImageHeight " + q(out),
                      &tags),
                  0);
        if (std::string(t.ext) == "jxl") {
            // Lossy JPEG XL codes a profile it recognises as a colour space of its own, which
            // exiftool does not read from the codestream: djxl's PNG carries it, and the size.
            const fs::path png = out.string() + ".png";
            ASSERT_EQ(run("djxl " + q(out) + " " + q(png) + " >/dev/null 2>&1"), 0);
            std::string fromPng;
            ASSERT_EQ(run("exiftool -s -s -s -f -n -ProfileDescription -ImageWidth -ImageHeight " + q(png), &fromPng), 0);
            const std::size_t cut = tags.find("Tower\n");
            ASSERT_NE(cut, std::string::npos) << tags;
            tags = tags.substr(0, cut + 6) + fromPng;
        }
        std::vector<std::string> v;
        for (std::size_t at = 0, nl; (nl = tags.find('\n', at)) != std::string::npos; at = nl + 1)
            v.push_back(tags.substr(at, nl - at));
        ASSERT_EQ(v.size(), 10u) << tags;
        EXPECT_EQ(v[0], "Pixcam");
        EXPECT_EQ(v[1], "Pix 1");
        EXPECT_EQ(v[2], "2021:06:05 14:30:00");
        EXPECT_EQ(v[3].substr(0, 6), "48.858");
        EXPECT_EQ(v[4], "1");
        EXPECT_EQ(v[5], "-") << "the thumbnail shows the picture unturned";
        EXPECT_EQ(v[6], "Tower");
        EXPECT_NE(v[7], "-") << "no ICC profile";
        // Turned upright: 24 x 40, the white corner now at the top right.
        EXPECT_EQ(v[8], "24");
        EXPECT_EQ(v[9], "40");
    }
    // The pictures themselves still read right with the EXIF around them: the TIFF in
    // ImageMagick, with tiffinfo finding its directory whole.
    std::string info;
    ASSERT_EQ(run("tiffinfo " + q(dir / "camera_Q.tiff") + " 2>&1", &info), 0) << info;
    EXPECT_NE(info.find("Image Width: 24 Image Length: 40"), std::string::npos) << info;
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    // Jxl at the default: the JPEG itself, metadata and all (djxl's JPEG is the source byte
    // for byte, so every tag above is in it), its turn in the JPEG XL header.
    const auto lossless = ConvertImageEx("Jxl", src.string(), d, "lossless", ConvertOptions{});
    ASSERT_TRUE(lossless.ok) << lossless.reason;
    make("djxl " + q(lossless.destination) + " " + q(dir / "rebuilt.jpg"));
    EXPECT_EQ(readFile(dir / "rebuilt.jpg"), readFile(src));
    ASSERT_EQ(run("jxlinfo " + q(lossless.destination) + " 2>&1", &info), 0);
    for (const char* said : {"Orientation: 6", "Exif metadata", "xml  metadata", "JPEG bitstream reconstruction"})
        EXPECT_NE(info.find(said), std::string::npos) << said << " in " << info;
    for (const char* name : {"camera_Q.webp", "camera_Q.tiff", "lossless_Q.jxl"}) {
        SCOPED_TRACE(name);
        const auto back = std::string(name).ends_with(".webp")  ? decodeWithReferenceTool(dir / name, "dwebp")
                          : std::string(name).ends_with(".jxl") ? decodeWithReferenceTool(dir / name, "djxl")
                                                                : decodeWithImageMagick(dir / name);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->width, 24u);
        const std::uint8_t* topRight = back->pixels.data() + (back->width - 1) * 4;
        EXPECT_GT(topRight[0], 200);
        EXPECT_GT(topRight[1], 200);
        const std::uint8_t* topLeft = back->pixels.data();
        EXPECT_LT(topLeft[1], 100);
    }
}

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes zeroEnded(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
Bytes rational(std::uint32_t num, std::uint32_t den) {
    Bytes b(8);
    for (int i = 0; i < 4; ++i) {
        b[i] = (num >> (8 * i)) & 0xFF;
        b[4 + i] = (den >> (8 * i)) & 0xFF;
    }
    return b;
}
Bytes rationals3(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    Bytes out = rational(a, 1);
    for (const Bytes& r : {rational(b, 1), rational(c, 1)}) out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace

// Hostile and damaged EXIF blocks written to TIFF: the conversion never fails, the file
// stays whole (tiffinfo, ImageMagick), and what EXIF it carries is only what the block
// really said: a damaged entry or directory is left out, never written as something else.
TEST(NewTargets, TiffKeepsOnlyTheSoundPartsOfDamagedExif) {
    const BlockEntry make{0x010F, 2, 9, zeroEnded("Pixcam 2")};
    const BlockEntry orientation{0x0112, 3, 1, {6, 0, 0, 0}};
    const BlockEntry stripOffsets{0x0111, 4, 1, {0x99, 0, 0, 0}};  // the source's layout, never copied
    const BlockEntry exposure{0x829A, 5, 1, rational(1, 250)};
    const BlockEntry taken{0x9003, 2, 20, zeroEnded("2020:01:02 03:04:05")};
    const BlockEntry latRef{0x0001, 2, 2, {'N', 0, 0, 0}};
    const BlockEntry latitude{0x0002, 5, 3, rationals3(48, 51, 30)};
    auto linkTo = [](std::uint16_t tag, int dir) { return BlockEntry{tag, 4, 1, {}, dir}; };
    const BlockEntry toExif = linkTo(0x8769, 1), toGps = linkTo(0x8825, 2);
    const Bytes sound = exifBlock({{make, orientation, stripOffsets, toExif, toGps}, {exposure, taken}, {latRef, latitude}});

    // `bytes` little-endian bytes of `v` written at `at`.
    auto patched = [](Bytes b, std::size_t at, std::uint32_t v, int bytes = 4) {
        for (int i = 0; i < bytes; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
        return b;
    };
    // IFD0's entry k starts at 10 + 12k; the Exif directory follows IFD0's five entries
    // and its next-IFD link, the GPS directory follows that.
    const std::size_t exifDir = 8 + 2 + 12 * 5 + 4;
    auto ifd0Entry = [](int k) { return std::size_t{10} + 12 * static_cast<std::size_t>(k); };
    auto exifEntry = [&](int k) { return exifDir + 2 + 12 * static_cast<std::size_t>(k); };
    const std::size_t exposureAt = sound[exifEntry(0) + 8] | std::size_t{sound[exifEntry(0) + 9]} << 8;
    struct Case {
        const char* name;
        Bytes block;
        const char* make;  // "-" where the result must have none
        double exposure;   // 0 where the result must have none, NaN where it must be 0/0
        const char* taken;
        double latitude;
    };
    const char* kTaken = "2020:01:02 03:04:05";
    const double kUnknown = std::numeric_limits<double>::quiet_NaN();  // a rational 0/0
    const std::vector<Case> cases = {
        {"sound", sound, "Pixcam 2", 1 / 250.0, kTaken, 48.8583},
        {"prefixed as in JPEG", [&] { Bytes b = text(std::string("Exif\0\0", 6)); b.insert(b.end(), sound.begin(), sound.end()); return b; }(),
         "Pixcam 2", 1 / 250.0, kTaken, 48.8583},
        {"header only", Bytes(sound.begin(), sound.begin() + 8), "-", 0, "-", 0},
        {"cut inside IFD0", Bytes(sound.begin(), sound.begin() + 30), "-", 0, "-", 0},
        {"cut inside the Exif directory", Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(exifEntry(1))),
         "-", 0, "-", 0},
        {"not EXIF", text("this is not a TIFF header at all"), "-", 0, "-", 0},
        {"IFD0 past the end", patched(sound, 4, 0xFFFFFFF0u), "-", 0, "-", 0},
        {"Exif link loops to IFD0", patched(sound, ifd0Entry(3) + 8, 8), "Pixcam 2", 0, "-", 48.8583},
        {"Exif and GPS links name one place", patched(sound, ifd0Entry(4) + 8, static_cast<std::uint32_t>(exifDir)),
         "Pixcam 2", 0, "-", 0},
        {"Make with a huge count", patched(sound, ifd0Entry(0) + 4, 0xFFFFFFFFu), "-", 1 / 250.0, kTaken, 48.8583},
        {"Make's value past the end", patched(sound, ifd0Entry(0) + 8, 0xFFFFFFF0u), "-", 1 / 250.0, kTaken, 48.8583},
        {"IFD0 claims 65535 entries", patched(sound, 8, 0xFFFF, 2), "Pixcam 2", 1 / 250.0, kTaken, 48.8583},
        {"ExposureTime count 2^30", patched(sound, exifEntry(0) + 4, 1u << 30), "Pixcam 2", 0, kTaken, 48.8583},
        {"ExposureTime typed SHORT", patched(sound, exifEntry(0) + 2, 3, 2), "Pixcam 2", 0, kTaken, 48.8583},
        {"ExposureTime 0/0 (unknown)", patched(sound, exposureAt + 4, 0), "Pixcam 2", kUnknown, kTaken, 48.8583},
        {"DateTimeOriginal typed LONG", patched(sound, exifEntry(1) + 2, 4, 2), "Pixcam 2", 1 / 250.0, "-", 48.8583},
        {"Exif directory claims 65535 entries", patched(sound, exifDir, 0xFFFF, 2), "Pixcam 2", 1 / 250.0, kTaken, 48.8583},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image img = makeTestImage(6, 5, PixelLayout::Rgb8);
        img.exif = c.block;
        const auto encoded = tiff::encode(img, {});
        ASSERT_TRUE(encoded) << "a damaged EXIF block must not fail the conversion";
        const fs::path file = dir / "out.tiff";
        writeFile(file, *encoded);
        std::string info;
        ASSERT_EQ(run("tiffinfo " + q(file) + " 2>&1", &info), 0) << info;
        EXPECT_EQ(info.find("rror"), std::string::npos) << info;
        const auto back = decodeWithImageMagick(file);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->pixels.size(), img.pixels.size() / 3 * 4);
        for (std::size_t i = 0; i < img.pixels.size(); ++i)
            ASSERT_EQ(back->pixels[i / 3 * 4 + i % 3], img.pixels[i]) << "byte " << i;
        std::string tags;
        ASSERT_EQ(run("exiftool -s -s -s -f -n -Make -ExposureTime -DateTimeOriginal -GPSLatitude -Orientation " +
                          q(file), &tags), 0);
        std::vector<std::string> v;
        for (std::size_t at = 0, nl; (nl = tags.find('\n', at)) != std::string::npos; at = nl + 1)
            v.push_back(tags.substr(at, nl - at));
        ASSERT_EQ(v.size(), 5u) << tags;
        EXPECT_EQ(v[0], c.make);
        // libtiff keeps some EXIF rationals as floats: 1/250 comes back within float precision.
        if (c.exposure == 0) EXPECT_EQ(v[1], "-");
        else if (std::isnan(c.exposure)) EXPECT_EQ(v[1], "undef");
        else EXPECT_NEAR(std::stod(v[1]), c.exposure, c.exposure * 1e-6) << v[1];
        EXPECT_EQ(v[2], c.taken);
        if (c.latitude == 0) EXPECT_EQ(v[3], "-");
        else EXPECT_NEAR(std::stod(v[3]), c.latitude, 1e-4) << v[3];
        EXPECT_EQ(v[4], "1") << "Orientation is the writer's own";
    }

    // Random damage beyond the table, checked by our own reader: every result is a whole
    // TIFF holding the same picture.
    std::mt19937 rng(13);
    const Image img = makeTestImage(6, 5, PixelLayout::Rgb8);
    for (int round = 0; round < 500; ++round) {
        Image damaged = img;
        damaged.exif = sound;
        for (int flips = 1 + round % 8; flips > 0; --flips)
            damaged.exif[rng() % damaged.exif.size()] = static_cast<std::uint8_t>(rng());
        if (round % 5 == 0) damaged.exif.resize(rng() % damaged.exif.size());
        const auto encoded = tiff::encode(damaged, {});
        ASSERT_TRUE(encoded) << "round " << round;
        const auto back = tiff::decode(*encoded);
        ASSERT_TRUE(back) << "round " << round;
        ASSERT_EQ(back->pixels, img.pixels) << "round " << round;
    }
}

// Entries that all point at one large value cannot make the parsed block larger than
// the block itself.
// FileSource and SceneType are single opaque bytes (type UNDEFINED, count 1), which
// scanners and many cameras write: they reach the TIFF as they were.
TEST(NewTargets, TiffKeepsOneByteOpaqueExifValues) {
    const BlockEntry make{0x010F, 2, 9, zeroEnded("Pixcam 2")};
    const BlockEntry toExif{0x8769, 4, 1, {}, 1};
    const BlockEntry fileSource{0xA300, 7, 1, {3, 0, 0, 0}};
    const BlockEntry sceneType{0xA301, 7, 1, {1, 0, 0, 0}};
    Image img = makeTestImage(6, 5, PixelLayout::Rgb8);
    img.exif = exifBlock({{make, toExif}, {fileSource, sceneType}});
    const auto encoded = tiff::encode(img, {});
    ASSERT_TRUE(encoded);
    TempDir dir;
    const fs::path file = dir / "out.tiff";
    writeFile(file, *encoded);
    std::string tags;
    ASSERT_EQ(run("exiftool -s -s -s -f -n -Make -FileSource -SceneType " + q(file), &tags), 0);
    EXPECT_EQ(tags, "Pixcam 2\n3\n1\n");
}

TEST(NewTargets, ExifEntriesSharingOneValueStayWithinTheBlock) {
    constexpr std::uint32_t kEntries = 2000, kValue = 1000;
    const std::size_t valueAt = 8 + 2 + 12 * kEntries + 4;
    Bytes block(valueAt + kValue, 'x');
    const Bytes head = {'I', 'I', 42, 0, 8, 0, 0, 0, kEntries & 0xFF, kEntries >> 8};
    std::copy(head.begin(), head.end(), block.begin());
    for (std::uint32_t i = 0; i < kEntries; ++i) {
        const Bytes entry = {0x0E, 0x01, 2, 0, kValue & 0xFF, kValue >> 8, 0, 0,
                             static_cast<std::uint8_t>(valueAt), static_cast<std::uint8_t>(valueAt >> 8),
                             static_cast<std::uint8_t>(valueAt >> 16), 0};
        std::copy(entry.begin(), entry.end(), block.begin() + 10 + 12 * static_cast<std::ptrdiff_t>(i));
    }
    std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(valueAt) - 4, 4, 0);  // no IFD1
    const auto dirs = exifDirectories(block);
    ASSERT_TRUE(dirs);
    std::size_t kept = 0;
    for (const ExifEntry& e : dirs->ifd0) kept += e.bytes.size();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, block.size());
}

// Orientation where no EXIF block gives one: XMP's tiff:Orientation, and the hex EXIF of
// PNG's "Raw profile type exif" text that ImageMagick writes. EXIF wins where both speak.
TEST(NewTargets, OrientationFromXmpAndPngRawProfile) {
    TempDir dir;
    const std::string d = dir.str();
    make("convert-im6.q16 -size 30x20 xc:navy " + q(dir / "plain.png"));
    make("cp " + q(dir / "plain.png") + " " + q(dir / "xmp.png") + " && exiftool -q -overwrite_original "
         "-XMP-tiff:Orientation#=6 " + q(dir / "xmp.png"));
    make("convert-im6.q16 -size 30x20 xc:navy " + q(dir / "xmp.jpg") + " && exiftool -q -overwrite_original "
         "-XMP-tiff:Orientation#=8 " + q(dir / "xmp.jpg"));
    make("convert-im6.q16 -size 30x20 xc:navy " + q(dir / "both.jpg") + " && exiftool -q -overwrite_original "
         "-IFD0:Orientation#=1 -XMP-tiff:Orientation#=6 " + q(dir / "both.jpg"));
    // The legacy chunk as older ImageMagick wrote it: tEXt, hex EXIF (II, one entry:
    // Orientation 6) after a name line and the decimal length.
    {
        Bytes png = readFile(dir / "plain.png");
        const std::string text = std::string("Raw profile type exif") + '\0' +
                                 "\nexif\n      26\n49492a00080000000100120103000100000006000000\n00000000\n";
        Bytes chunk = {0, 0, 0, static_cast<std::uint8_t>(text.size()), 't', 'E', 'X', 't'};
        chunk.insert(chunk.end(), text.begin(), text.end());
        const std::uint32_t crc = libdeflate_crc32(0, chunk.data() + 4, chunk.size() - 4);
        for (int i = 3; i >= 0; --i) chunk.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
        png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // right after IHDR
        writeFile(dir / "raw.png", png);
        std::string said;
        ASSERT_EQ(run("exiftool -s -s -s -n -Orientation " + q(dir / "raw.png"), &said), 0);
        ASSERT_EQ(said, "6\n") << "exiftool does not read the crafted chunk as Orientation 6";
    }

    struct Case { const char* file; std::uint32_t width; };
    const Case cases[] = {{"plain.png", 30}, {"xmp.png", 20}, {"xmp.jpg", 20}, {"both.jpg", 30}, {"raw.png", 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(ConvertImage("Bmp", d + c.file, d, std::string("o-") + c.file));
        const auto back = decodeWithImageMagick(dir / (std::string("o-") + c.file + "_Q.bmp"));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, c.width);
    }
}

// The EXIF rewriting on its own: Orientation to 1 in either byte order and either type,
// the thumbnail link cut, everything else untouched; damage gives nothing rather than a guess.
TEST(NewTargets, ExifForResultRewritesOnlyOrientationAndThumbnailLink) {
    // II, IFD0 at 8 with two entries (Make, Orientation), then the next-IFD link.
    Bytes le = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0,
                0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'A', 'b', 'c', 0,  // Make "Abc"
                0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,        // Orientation SHORT 6
                38, 0, 0, 0,                                      // IFD1 at 38
                0, 0};
    EXPECT_EQ(exifOrientationTag(le), 6);
    const Bytes out = exifForResult(le);
    ASSERT_EQ(out.size(), le.size());
    EXPECT_EQ(exifOrientationTag(out), 1);
    EXPECT_EQ(Bytes(out.begin() + 34, out.begin() + 38), Bytes(4, 0));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 30), Bytes(le.begin(), le.begin() + 30));

    Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
    prefixed.insert(prefixed.end(), le.begin(), le.end());
    EXPECT_EQ(exifForResult(prefixed), out);

    Bytes be = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 4, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0};
    EXPECT_EQ(exifOrientationTag(be), 8);
    EXPECT_EQ(exifOrientationTag(exifForResult(be)), 1);

    EXPECT_TRUE(exifForResult(Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}).empty());
    EXPECT_EQ(exifOrientationTag(Bytes{'I', 'I', 42, 0, 0xFF, 0, 0, 0}), 0);

    const std::string xmp = "<x:xmpmeta><rdf:Description tiff:Orientation=\"8\"/></x:xmpmeta>";
    const Bytes packet(xmp.begin(), xmp.end());
    EXPECT_EQ(xmpOrientation(packet), 8);
    EXPECT_EQ(xmpOrientation(xmpForResult(packet)), 1);
    const std::string element = "<tiff:Orientation>3</tiff:Orientation>";
    EXPECT_EQ(xmpOrientation(Bytes(element.begin(), element.end())), 3);
    const std::string nine = "tiff:Orientation=\"9\"";
    EXPECT_EQ(xmpOrientation(Bytes(nine.begin(), nine.end())), 0);

    const std::string hex = "\nexif\n      14\n49492a000800000000000000\n0000\n";
    EXPECT_EQ(exifFromRawProfile(hex).size(), 14u);
    EXPECT_TRUE(exifFromRawProfile("\nexif\n 40\n4949").empty());  // fewer digits than announced
}
