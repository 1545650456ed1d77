// Metadata never costs a picture: a colour profile, EXIF block or XMP packet over its
// limit, or damaged, is left out, the picture converts, and the row's note says so.
// Compressed blocks are inflated only up to their limit, and --strip reads none of what
// it drops. The files are made here, a few hundred kilobytes each, and the results are
// checked with exiftool and ImageMagick; memory is the CLI's peak, workers included.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "../robustness/Robustness.h"
#include "TestSupport.h"
#include "imaging/Codec.h"
#include "imaging/Metadata.h"
#include "tests/Required.h"

using namespace pix;
using namespace pix::test;
using namespace pix::robust;

namespace {

// `size` bytes of `fill`, deflated as a zlib stream without ever holding them.
Bytes deflatedRun(std::uint64_t size, std::uint8_t fill) {
    z_stream z{};
    deflateInit(&z, 9);
    const Bytes block(1 << 20, fill);
    Bytes out;
    Bytes buffer(1 << 16);
    for (std::uint64_t left = size;;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        left -= n;
        z.next_in = const_cast<Bytef*>(block.data());
        z.avail_in = static_cast<uInt>(n);
        const int flush = left ? Z_NO_FLUSH : Z_FINISH;
        int rc;
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            rc = deflate(&z, flush);
            out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (!left) break;
    }
    deflateEnd(&z);
    return out;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes basePng() {
    Image img = makeTestImage(256, 256, PixelLayout::Rgb8);
    return png::encode(img, EncodeOptions{}).value();
}

// An iTXt chunk with the XMP keyword; `compressed` says what its flag says.
Bytes xmpChunk(const Bytes& text, bool compressed) {
    return pngChunk("iTXt", bytesOf("XML:com.adobe.xmp") + Bytes{0, compressed ? std::uint8_t{1} : std::uint8_t{0}, 0, 0, 0} + text);
}

Bytes packet(std::size_t size) {
    Bytes xmp = bytesOf("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                        "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='image/png'/></rdf:RDF>");
    xmp.resize(size - 12, ' ');
    return xmp + bytesOf("</x:xmpmeta>");
}

// Incompressible bytes: their stream alone is over any limit.
Bytes noise(std::size_t size) {
    std::mt19937 random(26);
    Bytes b(size);
    for (auto& v : b) v = static_cast<std::uint8_t>(random());
    return b;
}

// A JPEG with APP2 segments carrying `parts` (sequence numbers from 1, of `count`).
Bytes jpegWithIccParts(const std::vector<std::pair<int, Bytes>>& parts, int count) {
    const Bytes jpeg = jpeg::encode(makeTestImage(64, 48, PixelLayout::Rgb8), EncodeOptions{}).value();
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (const auto& [seq, data] : parts) {
        Bytes body = bytesOf("ICC_PROFILE") + Bytes{0, static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(count)} + data;
        const std::size_t length = body.size() + 2;
        out.insert(out.end(), {0xFF, 0xE2, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
        out.insert(out.end(), body.begin(), body.end());
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

struct Row {
    std::string result, written, note;
    std::size_t fields = 0;
};

Row onlyRow(const std::string& output) {
    std::istringstream in(output);
    std::string line;
    Row row;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Total: ", 0) == 0) continue;
        ++rows;
        std::vector<std::string> cols;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            cols.push_back(line.substr(start, tab - start));
        cols.push_back(line.substr(start));
        row.fields = cols.size();
        if (cols.size() > 1) row.result = cols[1];
        if (cols.size() > 4) row.written = cols[4];
        if (cols.size() > 5) row.note = cols[5];
    }
    EXPECT_EQ(rows, 1) << output;
    return row;
}

// exiftool's groups in `file`: "[ICC" where a profile is, "[XMP-" where XMP is.
std::string groupsOf(const std::string& file) {
    std::string out;
    run("exiftool -a -G1 -s " + shellQuote(file) + " 2>&1", &out);
    return out;
}

// The picture's size as ImageMagick reads it; a JPEG XL through djxl first, which this
// ImageMagick cannot read.
std::string sizeOf(const std::string& file, const TempDir& dir) {
    std::string readable = file;
    if (file.ends_with(".jxl")) {
        readable = (dir / "decoded.png").string();
        EXPECT_EQ(run("djxl " + shellQuote(file) + " " + shellQuote(readable) + " >/dev/null 2>&1"), 0);
    }
    std::string size;
    run("identify-im6.q16 -format %wx%h " + shellQuote(readable) + " 2>/dev/null", &size);
    return size;
}

}  // namespace

TEST(MetadataLimits, InflatingStopsAtTheLimit) {
    const Bytes small = bytesOf("a profile of a few bytes");
    uLongf packedSize = compressBound(static_cast<uLong>(small.size()));
    Bytes packed(packedSize);
    compress(packed.data(), &packedSize, small.data(), static_cast<uLong>(small.size()));
    packed.resize(packedSize);
    const Bytes bomb = deflatedRun(std::uint64_t{64} << 20, 0);
    // Its checksum spoilt: only inflating to the end would find that out.
    Bytes spoilt = bomb;
    for (std::size_t i = spoilt.size() - 4; i < spoilt.size(); ++i) spoilt[i] ^= 0xFF;
    struct Case {
        const char* name;
        Bytes stream;
        std::size_t limit;
        std::optional<ErrorKind> error;
    } cases[] = {
        {"whole", packed, 1024, std::nullopt},
        {"exactly at the limit", packed, small.size(), std::nullopt},
        {"one byte over", packed, small.size() - 1, ErrorKind::TooLarge},
        {"64 MiB of zeros", bomb, kMaxIccBytes, ErrorKind::TooLarge},
        {"64 MiB of zeros, damaged at the end", spoilt, kMaxIccBytes, ErrorKind::TooLarge},
        {"the same, given room", spoilt, std::size_t{65} << 20, ErrorKind::Corrupt},
        {"cut short", Bytes(packed.begin(), packed.end() - 6), 1024, ErrorKind::Corrupt},
        {"not zlib", bytesOf("not a zlib stream at all"), 1024, ErrorKind::Corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inflated = inflateBounded(c.stream, c.limit);
        if (!c.error) {
            ASSERT_TRUE(inflated) << inflated.error().message;
            EXPECT_EQ(inflated.value(), small);
        } else {
            ASSERT_FALSE(inflated);
            EXPECT_EQ(inflated.error().kind, *c.error);
        }
    }
}

TEST(MetadataLimits, InflatingHoldsNoMoreThanTheLimit) {
    // Measured from outside, in a child: 512 MiB of zeros against the profile's limit.
    // Inflating it whole would take all of that; held to the limit it takes a few MB.
    const Bytes bomb = deflatedRun(std::uint64_t{512} << 20, 0);
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    const long beforeKb = resident * (::sysconf(_SC_PAGESIZE) / 1024);
    const ChildRun child = inChild([&] {
        auto inflated = inflateBounded(bomb, kMaxIccBytes);
        return std::string(inflated ? "inflated" : inflated.error().kind == ErrorKind::TooLarge ? "too large" : "other");
    });
    EXPECT_EQ(child.output, "too large");
    EXPECT_LT(child.maxRssKb, beforeKb + 128 * 1024) << "peak " << child.maxRssKb << " KB, " << beforeKb << " KB before";
}

TEST(MetadataLimits, StripReadsNoneOfWhatItDrops) {
    // A compressed XMP packet whose stream is damaged: only inflating it finds that out.
    const Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    const Bytes file = withPngChunkAfterHeader(basePng(), pngChunk("eXIf", exif) + xmpChunk(bytesOf("x\x9c garbage"), true));
    auto kept = png::decodeFor(file, ReadOptions{false});
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->exif, exif);
    EXPECT_EQ(kept->leftOut, (std::vector<LeftOut>{damaged(MetadataBlock::Xmp)}));
    auto stripped = png::decodeFor(file, ReadOptions{true});
    ASSERT_TRUE(stripped) << stripped.error().message;
    EXPECT_TRUE(stripped->exif.empty());
    EXPECT_TRUE(stripped->xmp.empty());
    EXPECT_TRUE(stripped->leftOut.empty());
    EXPECT_EQ(stripped->orientation, 6);  // still the picture's turn
    EXPECT_EQ(stripped->pixels, kept->pixels);
}

TEST(MetadataLimits, OversizeOrDamagedBlocksAreLeftOutAndTheRowSaysSo) {
    PIX_REQUIRE(run("command -v exiftool >/dev/null && command -v identify-im6.q16 >/dev/null && "
                    "command -v djxl >/dev/null") == 0,
                "exiftool, ImageMagick, djxl");
    TempDir dir;
    const Bytes png = basePng();
    const auto made = [&](const std::string& name, const Bytes& data) {
        writeFile(dir / name, data);
        return name;
    };
    // A 60 MiB profile in about 60 KB of file.
    const std::string iccBomb = made("icc-bomb.png", withPngChunkAfterHeader(
        png, pngChunk("iCCP", bytesOf("bomb") + Bytes{0, 0} + deflatedRun(std::uint64_t{60} << 20, 0))));
    // XMP that inflates to 100 MiB, and XMP whose stream alone is over its limit.
    const std::string xmpBomb = made("xmp-bomb.png", withPngChunkAfterHeader(
        png, xmpChunk(deflatedRun(std::uint64_t{100} << 20, ' '), true)));
    Bytes packedNoise(compressBound(5 << 20));
    uLongf packedSize = packedNoise.size();
    const Bytes raw = noise(5 << 20);
    compress2(packedNoise.data(), &packedSize, raw.data(), raw.size(), 1);
    packedNoise.resize(packedSize);
    const std::string xmpHeavy = made("xmp-heavy.png", withPngChunkAfterHeader(png, xmpChunk(packedNoise, true)));
    // 40 comments of 60 MiB each: text that no result carries is never inflated.
    Bytes comments;
    const Bytes comment = pngChunk("zTXt", bytesOf("Comment") + Bytes{0, 0} + deflatedRun(std::uint64_t{60} << 20, 'a'));
    for (int i = 0; i < 40; ++i) comments = comments + comment;
    const std::string manyComments = made("comments.png", withPngChunkAfterHeader(png, comments));
    const std::string damagedXmp = made("damaged-xmp.png", withPngChunkAfterHeader(png, xmpChunk(bytesOf("x\x9c bad"), true)));
    // XMP that JPEG's one segment cannot hold.
    const std::string bigXmp = made("big-xmp.png", withPngChunkAfterHeader(png, xmpChunk(packet(100000), false)));
    const Bytes icc = readFile(fixture("icc/sRGB.icc"));
    const std::string brokenChain = made("broken-chain.jpg", jpegWithIccParts(
        {{1, Bytes(icc.begin(), icc.begin() + 8000)}, {3, Bytes(icc.begin() + 12000, icc.end())}}, 3));
    // A chain of 67 full segments: 4.2 MiB, over the limit before it is joined.
    std::vector<std::pair<int, Bytes>> segments;
    for (int seq = 1; seq <= 67; ++seq) segments.emplace_back(seq, Bytes(65519, static_cast<std::uint8_t>(seq)));
    const std::string bigChain = made("big-chain.jpg", jpegWithIccParts(segments, 67));

    struct Case {
        std::string file, format;
        bool strip;
        const char* note;  // "": none, and no sixth field
        bool profile, xmp;  // what the result must carry (exiftool's groups)
    } cases[] = {
        {iccBomb, "Tiff", false, "left out: colour profile (over 4 MiB)", false, false},
        {iccBomb, "Webp", false, "left out: colour profile (over 4 MiB)", false, false},
        {iccBomb, "Jxl", false, "left out: colour profile (over 4 MiB)", false, false},
        {iccBomb, "Jpg", false, "left out: colour profile (over 4 MiB)", false, false},
        {xmpBomb, "Webp", false, "left out: XMP (over 4 MiB)", false, false},
        {xmpBomb, "Webp", true, "", false, false},
        {xmpHeavy, "Tiff", false, "left out: XMP (over 4 MiB)", false, false},
        {xmpHeavy, "Tiff", true, "", false, false},
        {manyComments, "Jxl", false, "", false, false},
        {damagedXmp, "Png", true, "", false, false},
        {damagedXmp, "Webp", false, "left out: XMP (damaged)", false, false},
        {bigXmp, "Jpg", false, "left out: XMP (98 KiB, over 64 KiB for JPEG)", false, false},
        {bigXmp, "Webp", false, "", false, true},
        {brokenChain, "Png", false, "left out: colour profile (damaged)", false, false},
        // A BMP is made in the worker's answer memory; with a note it is passed back as any other.
        {brokenChain, "Bmp", false, "left out: colour profile (damaged)", false, false},
        {bigChain, "Webp", false, "left out: colour profile (4.2 MiB, over 4 MiB)", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " to " + c.format + (c.strip ? " --strip" : ""));
        std::vector<std::string> args = {"--to", c.format};
        if (c.strip) args.push_back("--strip");
        args.push_back(dir.str() + c.file);
        const ChildRun cli = runCli(args);
        ASSERT_TRUE(cli.exited) << "ended by signal " << cli.signal;
        const Row row = onlyRow(cli.output);
        ASSERT_EQ(row.result, "success") << cli.output;
        EXPECT_EQ(row.note, c.note);
        EXPECT_EQ(row.fields, *c.note ? 6u : 5u) << "a note is a sixth field, and only when there is one";
        // The 256 x 256 picture whole, small, and without what was left out.
        EXPECT_LT(fs::file_size(row.written), 5u << 20);
        EXPECT_EQ(sizeOf(row.written, dir), c.file.ends_with(".jpg") ? "64x48" : "256x256");
        const std::string groups = groupsOf(row.written);
        EXPECT_EQ(groups.find("[ICC") != std::string::npos, c.profile) << groups;
        EXPECT_EQ(groups.find("[XMP-") != std::string::npos, c.xmp) << groups;
        // JPEG XL took 1.27 GB for such a profile; each of these takes a few tens of MB.
        EXPECT_LT(cli.maxRssKb, 500 * 1024) << "peak " << cli.maxRssKb << " KB";
        fs::remove(row.written);
    }
}
