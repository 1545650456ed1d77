// Hostile and broken input: every bad file is a "fail" with a reason, the batch goes
// on, nothing is left behind, no source is touched, and no input crashes, hangs or
// takes memory without bound. Faults on the destination side are in test_faults.cpp.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <sstream>

#include "../robustness/HostileFiles.h"
#include "../robustness/Robustness.h"
#include "../robustness/SlowPicture.h"
#include "batch/BatchModel.h"
#include "imaging/Path.h"
#include "imaging/FileIO.h"
#include "imaging/ImageHelper.h"
#include "tests/robustness/IsolatedDecode.h"
#include "workers/Isolation.h"
#include "workers/WorkerService.h"

using namespace pix;
using namespace pix::robust;

namespace {

// A conversion to another container than the source's, so that success means a decode
// and an encode (a same-container conversion is a byte copy).
std::string otherFormat(Container c) { return c == Container::Bmp ? "Png" : "Bmp"; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether a decoded frame is whole and well-formed.
::testing::AssertionResult wellFormed(const Image& img) {
    if (!checkFrameSize(img.width, img.height, img.bytesPerPixel()))
        return ::testing::AssertionFailure() << "size " << img.width << "x" << img.height << " over budget";
    if (img.pixels.size() != img.stride() * img.height)
        return ::testing::AssertionFailure() << "pixel buffer " << img.pixels.size() << " for " << img.width << "x"
                                             << img.height << " " << layoutName(img.layout);
    if (img.layout == PixelLayout::Indexed8 && (img.palette.empty() || img.palette.size() > 256))
        return ::testing::AssertionFailure() << "palette of " << img.palette.size();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult decodesAs(const fs::path& file, std::uint32_t w, std::uint32_t h) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return ::testing::AssertionFailure() << file << " is missing";
    auto img = decodeImage(readFile(file));
    if (!img) return ::testing::AssertionFailure() << file << ": " << img.error().message;
    if (img->width != w || img->height != h)
        return ::testing::AssertionFailure() << file << " is " << img->width << "x" << img->height;
    return wellFormed(img.value());
}

struct CliLine {
    std::string result, name, reason;
};

// pixmuter-cli's per-file lines, and whether the totals line ended the output (a crash
// ends it early).
std::vector<CliLine> parseCli(const std::string& output, bool& finished) {
    std::vector<CliLine> lines;
    finished = false;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Total: ", 0) == 0) { finished = true; continue; }
        std::vector<std::string> cols;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            cols.push_back(line.substr(start, tab - start));
        cols.push_back(line.substr(start));
        if (cols.size() < 4) continue;
        lines.push_back(CliLine{cols[1], cols[2], cols.size() > 4 ? cols[4] : ""});
    }
    return lines;
}

}  // namespace

TEST(BadInput, JunkAndBareSignaturesAreNotImages) {
    std::mt19937 rng(7);
    Bytes random(4096);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    const std::vector<std::pair<std::string, std::string>> signatures = {
        {"png", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"jpeg", "\xFF\xD8\xFF"},
        {"gif", "GIF89a"},
        {"bmp", "BM"},
        {"tiff", std::string("II*\0", 4)},
        {"tiff-be", std::string("MM\0*", 4)},
        {"wmp", "II\xBC\x01"},
        {"ico", std::string("\0\0\1\0\1\0", 6)},
        {"webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16)},
        {"heif", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)},
    };
    struct Case { std::string name; Bytes bytes; };
    std::vector<Case> cases = {
        {"empty", {}},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
        {"utf16 text", Bytes{0xFF, 0xFE, 'h', 0, 'i', 0}},
        {"zeros", Bytes(4096, 0)},
        {"ones", Bytes(4096, 0xFF)},
        {"random", random},
    };
    for (const auto& [name, sig] : signatures) {
        const Bytes s(sig.begin(), sig.end());
        cases.push_back({name + " signature alone", s});
        for (std::uint8_t fill : {0x00, 0xFF}) {
            Bytes b = s;
            b.resize(4096, fill);
            cases.push_back({name + " signature then " + (fill ? "0xFF" : "zeros"), b});
        }
        Bytes b = s;
        b.insert(b.end(), random.begin(), random.end());
        cases.push_back({name + " signature then random bytes", b});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeImage(c.bytes);
        EXPECT_FALSE(r.ok());
        if (!r) {
            EXPECT_FALSE(r.error().message.empty());
        }
    }
}

TEST(BadInput, TruncatedFilesFailOrGiveAWholePicture) {
    TempDir dir;
    std::set<std::string> expected;
    for (const Sample& s : samples()) {
        const std::size_t n = s.bytes.size();
        const std::set<std::size_t> cuts = {1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 100, n / 4, n / 2, 3 * n / 4, n - 2, n - 1};
        for (const std::size_t cut : cuts) {
            if (cut == 0 || cut >= n) continue;
            SCOPED_TRACE(s.format + " cut to " + std::to_string(cut) + " of " + std::to_string(n) + " bytes");
            const std::string base = "cut-" + s.format + "-" + std::to_string(cut);
            const std::string target = otherFormat(s.container);
            const fs::path dest = dir / (base + "_Q." + lower(target));
            writeFile(dir / (base + ".img"), ByteView(s.bytes).first(cut));
            expected.insert(base + ".img");
            const ConvertOutcome out = ConvertImageEx(target, dir.str() + base + ".img", dir.str(), base);
            if (cut <= 16) {
                EXPECT_FALSE(out.ok) << "a picture from the first " << cut << " bytes";
            }
            if (out.ok) {
                EXPECT_TRUE(decodesAs(dest, s.width, s.height));
                expected.insert(dest.filename().string());
            } else {
                EXPECT_TRUE(refusedWithAReason(out.reason, ByteView(s.bytes).first(cut)));
                EXPECT_FALSE(fs::exists(dest));
            }
            EXPECT_EQ(readFile(dir / (base + ".img")), Bytes(s.bytes.begin(), s.bytes.begin() + cut));
        }
    }
    EXPECT_EQ(listNames(dir.path()), expected);  // nothing else, no temporary file
}

TEST(BadInput, CorruptHeadersNeverCrash) {
    // Each of the first bytes set to 0x00, 0xFF and its own value with the top bit
    // flipped: whatever the decoder answers must be a clean failure or a sound frame.
    // Its real work happens in the sanitizer build of this suite.
    for (const Sample& s : samples()) {
        const std::size_t span = std::min<std::size_t>(s.bytes.size(), 64);
        for (std::size_t at = 0; at < span; ++at) {
            for (const int mode : {0, 1, 2}) {
                // JPEG XR decodes in a child process each time: one kind of damage is enough there.
                if (s.container == Container::Wmp && mode != 2) continue;
                Bytes b = s.bytes;
                b[at] = mode == 0 ? 0x00 : mode == 1 ? 0xFF : static_cast<std::uint8_t>(b[at] ^ 0x80);
                if (b[at] == s.bytes[at]) continue;
                SCOPED_TRACE(s.format + " byte " + std::to_string(at) + " set to " + std::to_string(b[at]));
                auto r = s.container == Container::Wmp ? decodeIsolated(b) : decodeImage(b);
                if (r) {
                    EXPECT_TRUE(wellFormed(r.value()));
                } else {
                    EXPECT_FALSE(r.error().message.empty());
                }
            }
        }
    }
}

TEST(BadInput, ZeroSizedPicturesFail) {
    for (const Sample& s : samples()) {
        int tried = 0;
        for (const auto& [w, h] : {std::pair{0u, s.height}, std::pair{s.width, 0u}, std::pair{0u, 0u}}) {
            const auto b = withDimensions(s, w, h);
            if (!b) continue;
            ++tried;
            SCOPED_TRACE(s.format + " " + std::to_string(w) + "x" + std::to_string(h));
            auto r = decodeImage(*b);
            EXPECT_FALSE(r.ok()) << "decoded as " << r->width << "x" << r->height;
        }
        if (s.format != "wmp" && s.format != "webpx") {  // these store sizes minus one
            EXPECT_GT(tried, 0) << s.format;
        }
    }
}

// Converts one file with the CLI, in a process of its own so that its peak memory is its
// own: the file must fail, for the size check rather than the allocator, within maxPeakKb
// and without a result.
void expectFailsSmall(const std::string& target, const fs::path& file, long maxPeakKb) {
    const ChildRun run = runCli({"--to", target, file.string()});
    ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
    bool finished = false;
    const auto lines = parseCli(run.output, finished);
    ASSERT_TRUE(finished) << run.output;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].result, "fail");
    EXPECT_TRUE(refusedWithAReason(lines[0].reason, readFile(file)));
    EXPECT_EQ(lines[0].reason.find("out of memory"), std::string::npos) << lines[0].reason;
    EXPECT_LT(run.maxRssKb, maxPeakKb) << "peak " << run.maxRssKb << " KB";
    const PathParts parts = splitPath(file.string());
    EXPECT_FALSE(fs::exists(parts.folder + parts.baseName + "_Q." + lower(target)));
}

TEST(BadInput, DecompressionBombsFailFastAndSmall) {
    // Each format's sample claiming 100000 x 100000 pixels (65535 where the field has
    // 16 bits): 40 GB as RGBA. The CLI runs as its own process so that its peak memory
    // is its own; the reference is the same CLI converting the true sample.
    TempDir dir;
    const long marginKb = 128 * 1024;
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.format);
        const auto bomb = withDimensions(s, 100000, 100000);
        if (!bomb) {
            // A plain lossy WebP has 14-bit sizes: 16383 x 16383 fits the frame budget.
            // The extended layout ("webpx") carries the WebP bomb.
            EXPECT_EQ(s.format, "webp");
            continue;
        }
        writeFile(dir / ("bomb." + s.format), *bomb);
        fs::copy_file(s.path, dir / ("true." + s.format), fs::copy_options::overwrite_existing);
        const std::string target = otherFormat(s.container);

        const ChildRun reference = runCli({"--to", target, dir.str() + "true." + s.format});
        ASSERT_TRUE(reference.exited);
        ASSERT_EQ(reference.status, 0) << reference.output;

        // Within 128 MB of what the true picture takes.
        expectFailsSmall(target, dir / ("bomb." + s.format), reference.maxRssKb + marginKb);
    }
}

TEST(BadInput, SmallFilesAskingForHugeFramesFailSmall) {
    // Within the frame budget by their stated size, but nothing in them could fill it.
    TempDir dir;
    const char* found[] = {
        // Found by fuzzing: 231 and 236 bytes of RLE for 201 and 115 megapixels (48 s and
        // 1.6 GB to convert before they were refused), and an icon entry whose bitmap
        // header says 7798816 x 32.
        "bmp/rle24-16777343x12.bmp", "bmp/rle4-2554x44915-stream-ends-at-once.bmp",
        "ico/rle4-entry-7798816x32.ico",
        // 268 bytes of JPEG XR whose directory says 19 x 13 and whose coded image says
        // 8193 x 21066 (22 s and 680 MB).
        "wmp/coded-size-past-header-19x13.wdp",
        // 454 bytes: a 10 x 10 picture whose alpha plane says 12585218 x 8396809 (10 s,
        // 1.7 GB, then a failure).
        "wmp/alpha-plane-12585218x8396809.wdp",
        // A 1.8 KB AVIF whose primary item is an overlay of 26996 x 27904: grids and
        // overlays state their canvas in their own data, which libheif allocates first.
        "heif/overlay-canvas-past-budget.avif",
        // The same overlay, 27715 x 28524, located through item-location fields of
        // sizes the format does not allow, which libheif reads as no bytes.
        "heif/overlay-iloc-odd-field-sizes.avif"};
    std::vector<fs::path> files;
    for (const char* name : found) {
        files.push_back(dir / fs::path(name).filename());
        fs::copy_file(fixture(std::string("regressions/") + name), files.back());
    }
    // A true 80 x 80 grid (two 80 x 40 tiles) made to claim a 32000 x 32000 canvas.
    Bytes grid = readFile(fixture("libavif/color_grid_alpha_nogrid.avif"));
    const std::uint8_t canvas[] = {0, 0, 1, 0, 0, 0x50, 0, 0x50};  // version, flags, rows-1, columns-1, 80, 80
    const auto at = std::search(grid.begin(), grid.end(), std::begin(canvas), std::end(canvas));
    ASSERT_NE(at, grid.end());
    at[4] = at[6] = 0x7D;  // 0x7D00 = 32000
    at[5] = at[7] = 0x00;
    files.push_back(dir / "grid.avif");
    writeFile(files.back(), grid);

    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        expectFailsSmall("Png", file, 256 * 1024);
    }
}

// A TIFF strip or tile is held to what its coded bytes can give before the frame or any
// buffer exists; the whole CLI's process tree (workers included) is measured from outside.
TEST(BadInput, TiffBlocksClaimingMoreThanTheirDataFailSmall) {
    using hostile::tiffClaiming;
    constexpr std::uint16_t kDeflate = 8, kZstd = 50000;
    struct Case {
        const char* name;
        Bytes file;
        const char* says;
    };
    const Case cases[] = {
        // RGB and an unspecified extra sample, 16384 x 16384 in one 16-byte strip: an
        // 805 MB frame and a 1 GiB strip buffer were allocated before libtiff found no data.
        {"rgb-extra-strip.tif", tiffClaiming(16384, 4, 0, kDeflate, 0, 16), "claims more pixels than its data"},
        // RGBA decoded straight into its 1 GiB frame.
        {"rgba-strip.tif", tiffClaiming(16384, 4, 2, kDeflate, 0, 16), "claims more pixels than its data"},
        // Four 8192 x 8192 tiles of 16 bytes each.
        {"tiled.tif", tiffClaiming(16384, 3, -1, kDeflate, 8192, 16), "claims more pixels than its data"},
        // Zstandard has no known bound, so the block's size is what refuses it, before the
        // frame: one tile of 805 MB, or one strip of RGB and two extras, 1.3 GB.
        {"tiled-zstd.tif", tiffClaiming(16384, 3, -1, kZstd, 16384, 16), "TIFF tile too large"},
        {"rgb-extras-zstd-strip.tif", tiffClaiming(16384, 5, -1, kZstd, 0, 16), "TIFF strip too large"},
    };
    TempDir dir;
    constexpr long kOneFileKb = 300 * 1024;
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(c.file.size(), 256u);
        paths.push_back(dir.str() + c.name);
        writeFile(paths.back(), c.file);
        long peakKb = 0;
        const ChildRun run = runCliSampled({"--to", "Png", paths.back()}, peakKb);
        ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
        bool finished = false;
        const auto lines = parseCli(run.output, finished);
        ASSERT_TRUE(finished) << run.output;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].result, "fail");
        EXPECT_NE(lines[0].reason.find(c.says), std::string::npos) << lines[0].reason;
        EXPECT_GT(peakKb, 0);
        EXPECT_LT(peakKb, kOneFileKb) << "the process tree's peak";
        std::printf("[ %s: \"%s\", process tree's peak %ld MB ]\n", c.name, lines[0].reason.c_str(), peakKb / 1024);
    }
    // Two at once, each in a worker of its own.
    long peakKb = 0;
    const ChildRun both = runCliSampled({"--jobs", "2", "--to", "Png", paths[0], paths[1]}, peakKb);
    ASSERT_TRUE(both.exited);
    bool finished = false;
    const auto lines = parseCli(both.output, finished);
    ASSERT_EQ(lines.size(), 2u) << both.output;
    for (const CliLine& line : lines) EXPECT_EQ(line.result, "fail");
    EXPECT_LT(peakKb, 2 * kOneFileKb) << "the process tree's peak";
    std::printf("[ two at once: process tree's peak %ld MB ]\n", peakKb / 1024);
}

// A real picture whose target's encoder needs more than a worker may hold is refused as
// soon as its header is read, naming the need, the allowance and why: JPEG XL's encoder
// keeps the whole 10000 x 10000 frame in floats (about 10 GB), past a worker's 6 GB.
TEST(BadInput, APictureTooLargeForItsTargetIsRefusedBeforeDecoding) {
    TempDir dir;
    ASSERT_TRUE(writeSlowPng(dir.str() + "large.png", 10000));
    // Workers built with AddressSanitizer run uncapped: a pool of the cap's size stands in.
    const bool capped = workersCapAddressSpace();
    if (!capped) ::setenv("PIXMUTER_MEMORY_MB", "6144", 1);
    long peakKb = 0;
    const ChildRun run = runCliSampled({"--to", "Jxl", dir.str() + "large.png"}, peakKb);
    if (!capped) ::unsetenv("PIXMUTER_MEMORY_MB");
    ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
    bool finished = false;
    const auto lines = parseCli(run.output, finished);
    ASSERT_EQ(lines.size(), 1u) << run.output;
    EXPECT_EQ(lines[0].result, "fail");
    std::printf("[ 10000 x 10000 PNG to Jxl: \"%s\", process tree's peak %ld MB ]\n", lines[0].reason.c_str(),
                peakKb / 1024);
    // The allowance is the worker's cap or the pool, whichever is less on this machine.
    EXPECT_EQ(lines[0].reason.rfind("too large for Jxl: needs 10.4 GB, ", 0), 0u) << lines[0].reason;
    EXPECT_NE(lines[0].reason.find(" allowed (libjxl 0.7 encodes whole frames)"), std::string::npos)
        << lines[0].reason;
    // Refused before the frame: the source's 1 MB and the program, not gigabytes.
    EXPECT_LT(peakKb, 300 * 1024) << "the process tree's peak";
    EXPECT_FALSE(fs::exists(dir / "large_Q.jxl"));
}

// A JPEG that JPEG XL takes without new pixels is admitted at what recompressing holds,
// not at what encoding pixels would; one libjxl cannot recompress (arithmetic coding) is
// refused at the encoder's need before its pixels are encoded.
TEST(BadInput, AJpegRecompressedIntoJxlIsCountedAtTheRecompressionsNeed) {
    TempDir dir;
    const std::string plain = dir.str() + "plain.jpg", arithmetic = dir.str() + "arithmetic.jpg";
    // 4 MP: recompressing holds about 40 bytes a pixel (160 MB), encoding pixels 112 (427 MB).
    ASSERT_EQ(run("convert-im6.q16 -size 2000x2000 -seed 3 plasma:fractal -quality 90 " + shellQuote(plain)), 0);
    ASSERT_EQ(run("djpeg " + shellQuote(plain) + " | cjpeg -arithmetic -quality 90 -outfile " + shellQuote(arithmetic)),
              0);
    ::setenv("PIXMUTER_MEMORY_MB", "256", 1);
    long peakKb = 0;
    const ChildRun run = runCliSampled({"--to", "Jxl", plain, arithmetic}, peakKb);
    ::unsetenv("PIXMUTER_MEMORY_MB");
    ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
    bool finished = false;
    const auto lines = parseCli(run.output, finished);
    ASSERT_EQ(lines.size(), 2u) << run.output;
    EXPECT_EQ(lines[0].result, "success") << lines[0].reason;
    EXPECT_EQ(::run("djxl " + shellQuote(dir.str() + "plain_Q.jxl") + " " + shellQuote(dir.str() + "back.jpg") +
                    " >/dev/null 2>&1 && cmp " + shellQuote(plain) + " " + shellQuote(dir.str() + "back.jpg")),
              0)
        << "the result gives the JPEG back byte for byte";
    EXPECT_EQ(lines[1].result, "fail");
    EXPECT_EQ(lines[1].reason, "too large for Jxl: needs 427 MB, 256 MB allowed (libjxl 0.7 encodes whole frames)");
    EXPECT_FALSE(fs::exists(dir / "arithmetic_Q.jxl"));
}

// PNG rows streamed into a JPEG hold bands and libjpeg's coefficients, not a frame: they
// are admitted at that need (8 bytes a pixel), where the frame path (a picture to be
// fitted) asks for a frame's (12).
TEST(BadInput, APngStreamedIntoAJpegIsCountedAtWhatItsRowsHold) {
    TempDir dir;
    const std::string png = dir.str() + "wide.png";
    ASSERT_EQ(run("convert-im6.q16 -size 4000x4000 gradient:red-blue -depth 8 " + shellQuote(png)), 0);
    ::setenv("PIXMUTER_MEMORY_MB", "160", 1);
    const ChildRun streamed = runCli({"--to", "Jpg", png});
    const ChildRun framed = runCli({"--to", "Jpg", "--fit", "3999", png});
    ::unsetenv("PIXMUTER_MEMORY_MB");
    bool finished = false;
    auto lines = parseCli(streamed.output, finished);
    ASSERT_EQ(lines.size(), 1u) << streamed.output;
    EXPECT_EQ(lines[0].result, "success") << lines[0].reason;
    EXPECT_EQ(::run("djpeg -outfile /dev/null " + shellQuote(dir.str() + "wide_Q.jpg")), 0);
    lines = parseCli(framed.output, finished);
    ASSERT_EQ(lines.size(), 1u) << framed.output;
    EXPECT_EQ(lines[0].result, "fail");
    EXPECT_EQ(lines[0].reason, "too large for Jpg: needs 183 MB, 160 MB allowed");
}

TEST(BadInput, PublicSuitesRejectsAndSurvivors) {
    // Copied into a temporary folder first: the CLI writes beside its sources.
    TempDir dir;
    struct Set { const char* folder; bool mustFail; };
    for (const Set set : {Set{"robustness/reject", true}, Set{"robustness/survive", false}, Set{"regressions", false}}) {
        SCOPED_TRACE(set.folder);
        const fs::path from = fixture(set.folder);
        const fs::path to = dir / set.folder;
        fs::create_directories(to);
        std::vector<std::string> files;
        std::map<std::string, Bytes> originals;
        // Every set holds reproducers; a folder gone missing must not pass as an empty one.
        ASSERT_TRUE(fs::is_directory(from)) << from;
        for (const auto& e : fs::recursive_directory_iterator(from)) {
            if (!e.is_regular_file()) continue;
            const std::string ext = lower(e.path().extension().string());
            if (ext == ".md" || ext == ".txt" || e.path().filename().string().find("LICENSE") != std::string::npos ||
                e.path().filename() == "COPYING" || e.path().filename() == "COPYRIGHT")
                continue;
            // Flattened names keep the CLI's one folder and make every base name distinct.
            std::string flat = fs::relative(e.path(), from).string();
            std::replace(flat.begin(), flat.end(), '/', '~');
            fs::copy_file(e.path(), to / flat);
            files.push_back((to / flat).string());
            originals[flat] = readFile(e.path());
        }
        ASSERT_FALSE(files.empty()) << "no image files in " << from;
        std::vector<std::string> args = {"--to", "Bmp", "--jobs", "2", "--"};
        args.insert(args.end(), files.begin(), files.end());
        const ChildRun run = runCli(args);
        ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
        bool finished = false;
        const auto lines = parseCli(run.output, finished);
        ASSERT_TRUE(finished) << "no totals line: the CLI died\n" << run.output;
        ASSERT_EQ(lines.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i]);
            const PathParts parts = splitPath(files[i]);
            const fs::path dest = parts.folder + parts.baseName + "_Q.bmp";
            if (lines[i].result == "success") {
                EXPECT_FALSE(set.mustFail) << "a must-reject file converted";
                auto img = decodeImage(readFile(dest));
                ASSERT_TRUE(img.ok()) << img.error().message;
                EXPECT_TRUE(wellFormed(img.value()));
            } else {
                EXPECT_EQ(lines[i].result, "fail");
                EXPECT_TRUE(refusedWithAReason(lines[i].reason, readFile(files[i])));
                EXPECT_FALSE(fs::exists(dest));
            }
        }
        for (const auto& [name, bytes] : originals) EXPECT_EQ(readFile(to / name), bytes) << name;
        for (const auto& name : listNames(to)) EXPECT_FALSE(isHidden(name)) << "left behind: " << name;
    }
}

TEST(DroppedPaths, FifosAndDevicesNeverBlock) {
    // In a child with a watchdog, so that a blocking open or an endless read shows up as
    // a failure here rather than as a stuck test run.
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0644), 0);
    const ChildRun r = inChild([&] {
        std::string answer;
        for (const std::string& path : {dir.str() + "pipe.png", std::string("/dev/zero"), std::string("/dev/urandom"),
                                       std::string("/dev/null"), std::string("/dev/tty")}) {
            const ConvertOutcome out = ConvertImageEx("Jpg", path, dir.str(), "x");
            answer += path + "\t" + (out.ok ? "ok" : "fail") + "\t" + out.reason + "\n";
        }
        return answer;
    });
    ASSERT_TRUE(r.exited) << "blocked or crashed (signal " << r.signal << ")";
    std::istringstream in(r.output);
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        ++rows;
        EXPECT_NE(line.find("\tfail\t"), std::string::npos) << line;
        EXPECT_EQ(line.back() == '\t', false) << "no reason: " << line;
    }
    EXPECT_EQ(rows, 5);
    EXPECT_EQ(listNames(dir.path()), std::set<std::string>{"pipe.png"});
}

TEST(DroppedPaths, EveryKindOfPathConvertsOrFailsWithAReason) {
    TempDir dir;
    const std::string d = dir.str();
    const Bytes png = sample("png").bytes;
    fs::create_directory(dir / "other");
    writeFile(dir / "other" / "real.png", png);

    struct Row {
        std::string path;
        bool ok;
        std::string reason;  // a part of the fail reason
    };
    std::vector<Row> rows;
    std::set<std::string> sources;  // regular files whose bytes must not change
    auto image = [&](const std::string& name) {
        writeFile(dir / name, png);
        sources.insert(name);
        rows.push_back({d + name, true, ""});
    };
    image("first.png");  // converted first; the batch waits after it (see below)

    writeFile(dir / "empty.png", Bytes{});
    rows.push_back({d + "empty.png", false, "empty"});
    writeFile(dir / "text.png", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e', '\n'});
    rows.push_back({d + "text.png", false, "not an image"});
    fs::create_directory(dir / "folder.png");
    rows.push_back({d + "folder.png", false, "folder"});
    // Past the size cap: refused from its size, without reading a byte (the file is sparse).
    writeFile(dir / "huge.png", png);
    fs::resize_file(dir / "huge.png", kMaxSourceBytes + 1);
    rows.push_back({d + "huge.png", false, "too large"});
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0644), 0);
    rows.push_back({d + "fifo.png", false, "not a regular file"});
    rows.push_back({"/dev/zero", false, "not a regular file"});
    rows.push_back({"/dev/null", false, "not a regular file"});
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock = d + "sock.png";
        if (s >= 0 && sock.size() < sizeof addr.sun_path) {
            std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
            if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) rows.push_back({sock, false, ""});
        }
        if (s >= 0) ::close(s);
    }
    // Links are read as their targets; the result goes beside the link, under its name.
    fs::create_symlink(dir / "other" / "real.png", dir / "alias.png");
    rows.push_back({d + "alias.png", true, ""});
    fs::create_symlink("other/real.png", dir / "relative.png");
    rows.push_back({d + "relative.png", true, ""});
    fs::create_symlink("nowhere.png", dir / "dangling.png");
    rows.push_back({d + "dangling.png", false, "not found"});
    fs::create_symlink("loop.png", dir / "loop.png");
    rows.push_back({d + "loop.png", false, "symbolic links"});
    fs::create_symlink("folder.png", dir / "linkdir.png");
    rows.push_back({d + "linkdir.png", false, "folder"});
    fs::create_symlink("/dev/zero", dir / "linkdev.png");
    rows.push_back({d + "linkdev.png", false, "not a regular file"});
    // Present at the drop, gone when its turn comes.
    writeFile(dir / "gone.png", png);
    rows.push_back({d + "gone.png", false, "not found"});

    for (const std::string name : {"with space.png", "tab\there.png", "new\nline.png", "carriage\rreturn.png",
                                   "\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE.png",             // Cyrillic
                                   "\xE5\x86\x99\xE7\x9C\x9F.png",                     // CJK
                                   "\xD8\xB5\xD9\x88\xD8\xB1\xD8\xA9.png",             // Arabic
                                   "e\xCC\x81moji\xF0\x9F\x98\x80.png",                // combining mark, emoji
                                   "caf\xE9.png",                                       // not UTF-8
                                   "\xFF\xFE.png", ".hidden.png", "two.dots.png", "noext", "-dash.png", "'quote\".png",
                                   "back\\slash.png", "star*?.png"})
        image(name);

    // A path of more than 1024 characters, each part within the file system's limit.
    fs::path deep = dir.path();
    for (int i = 0; i < 5; ++i) deep /= std::string(220, static_cast<char>('a' + i));
    fs::create_directories(deep);
    writeFile(deep / "deep.png", png);
    ASSERT_GT((deep / "deep.png").string().size(), 1024u);
    rows.push_back({(deep / "deep.png").string(), true, ""});
    // Past the system's path limit.
    std::string overlong = d;
    while (overlong.size() < 5000) overlong += std::string(200, 'z') + "/";
    rows.push_back({overlong + "x.png", false, "too long"});
    // A long name whose result still fits the 255-byte name limit, and one whose result does not.
    image(std::string(240, 'n') + ".png");
    writeFile(dir / (std::string(250, 'm') + ".png"), png);
    sources.insert(std::string(250, 'm') + ".png");
    rows.push_back({d + std::string(250, 'm') + ".png", false, "too long"});

    BatchModel model(1);
    // The single worker stops after the first file until "gone.png" is deleted.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> once{false};
    model.setWakeCallback([&] {
        if (!once.exchange(true)) {
            entered.set_value();
            released.wait();
        }
    });
    struct Releaser {
        std::promise<void>& p;
        bool done = false;
        void operator()() { if (!done) { done = true; p.set_value(); } }
        ~Releaser() { (*this)(); }
    } releaser{release};

    std::vector<std::string> paths;
    for (const Row& r : rows) paths.push_back(r.path);
    model.drop(paths, "Jpg");
    entered.get_future().wait();
    fs::remove(dir / "gone.png");
    releaser();
    model.waitIdle();

    ASSERT_EQ(model.rows().size(), rows.size());
    EXPECT_EQ(model.total(), rows.size());
    std::set<std::string> expectedNames = {"other", "folder.png", "fifo.png", "alias.png", "relative.png", "dangling.png",
                                           "loop.png", "linkdir.png", "linkdev.png", "empty.png", "text.png", "huge.png",
                                           std::string(220, 'a')};
    std::uint64_t successes = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& want = rows[i];
        const BatchRow& got = model.rows()[i];
        const PathParts parts = splitPath(want.path);
        SCOPED_TRACE(want.path.size() > 300 ? "…" + want.path.substr(want.path.size() - 60) : want.path);
        EXPECT_EQ(got.number, static_cast<int>(i) + 1);
        EXPECT_EQ(got.name, parts.name);
        EXPECT_EQ(got.folder, parts.folder);
        const fs::path dest = parts.folder + parts.baseName + "_Q.jpg";
        if (want.ok) {
            ++successes;
            EXPECT_EQ(got.result, RowResult::Success) << got.reason;
            EXPECT_TRUE(decodesAs(dest, 32, 24));
        } else {
            EXPECT_EQ(got.result, RowResult::Fail);
            EXPECT_FALSE(got.reason.empty());
            EXPECT_NE(got.reason.find(want.reason), std::string::npos) << got.reason;
            std::error_code ec;
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest, ec)));
        }
        if (parts.folder == d) {
            expectedNames.insert(parts.name);
            if (want.ok) expectedNames.insert(dest.filename().string());
        }
    }
    expectedNames.erase("gone.png");
    EXPECT_EQ(model.success(), successes);
    EXPECT_EQ(model.fail(), rows.size() - successes);

    EXPECT_EQ(listNames(dir.path()), expectedNames);  // nothing stray, hidden or not
    EXPECT_EQ(listNames(dir / "other"), std::set<std::string>{"real.png"});
    for (const auto& name : sources) EXPECT_EQ(readFile(dir / name), png) << name;
    EXPECT_EQ(readFile(dir / "other" / "real.png"), png);
    EXPECT_EQ(readFile(deep / "deep.png"), png);
}
