// A TIFF source's camera, date and place (its Exif and GPS directories) travel to every
// target that holds EXIF, checked with exiftool; damaged and hostile directories give
// only their sound parts, within the block's bounds.
#include <gtest/gtest.h>

#include <random>

#include "tests/Required.h"
#include "TestSupport.h"
#include "imaging/Codec.h"
#include "imaging/Exif.h"
#include "imaging/ImageHelper.h"
#include "imaging/codecs/TiffExif.h"
#include "workers/Isolation.h"

using namespace pix;
using namespace pix::test;

namespace {

std::string q(const fs::path& p) { return shellQuote(p.string()); }
// `command -v` exits 0 only when the tool is on the PATH; its output is discarded, so only the
// exit status counts.
bool haveTool(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

// Splits on newlines and drops any tail after the last newline, so "a\nb" gives only {"a"};
// exiftool ends every value with a newline, so none of its lines is lost.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        v.push_back(text.substr(at, nl - at));
    return v;
}

// The count given to a text entry must include this zero: "Pixcam 2" has 8 characters and is
// declared with 9, the 19-character date with 20.
Bytes zeroEnded(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Each numerator becomes a rational over 1, both as 4-byte little-endian words, so {300} gives 2C
// 01 00 00 01 00 00 00.
Bytes rationals(std::initializer_list<std::uint32_t> numerators) {
    Bytes out;
    for (std::uint32_t n : numerators)
        for (std::uint32_t v : {n, 1u})
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// Returns the first entry with the tag; the pointer stays valid only while the vector it points
// into is unchanged.
const ExifEntry* find(const std::vector<ExifEntry>& dir, std::uint16_t tag) {
    for (const ExifEntry& e : dir)
        if (e.tag == tag) return &e;
    return nullptr;
}

// A missing tag reads as "-", the same mark exiftool's -f prints and the cases use; the text stops
// at the first zero byte, or takes all bytes if there is none.
std::string textOf(const std::vector<ExifEntry>& dir, std::uint16_t tag) {
    const ExifEntry* e = find(dir, tag);
    if (!e) return "-";
    return std::string(e->bytes.begin(), std::find(e->bytes.begin(), e->bytes.end(), std::uint8_t{0}));
}

}  // namespace

// A scanner's or camera's TIFF, its tags written by exiftool as cameras write them,
// turned by Orientation 6: each result names the camera, the date and the place, and is
// upright with Orientation 1.
TEST(TiffExif, CameraDateAndPlaceTravelToEveryTargetThatHoldsThem) {
    PIX_REQUIRE(haveTool("exiftool"), "exiftool");
    TempDir dir;
    const fs::path src = dir / "scan.tif";
    // An uncompressed 40x24 gradient, so width and height can be told apart after the turn.
    ASSERT_EQ(run("convert-im6.q16 -size 40x24 gradient:red-blue -compress none " + q(src) + " 2>&1"), 0);
    // `-Orientation#=6` writes the raw number rather than a printed name, and `-MakerNotes=`
    // removes any maker's note.
    ASSERT_EQ(run("exiftool -q -overwrite_original -Make=Pixcam -Model='Pix 1' -DateTimeOriginal='2021:06:05 14:30:00' "
                  "-GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E -Orientation#=6 "
                  "-MakerNotes= " + q(src) + " 2>&1"),
              0);
    for (const char* target : {"Jpg", "Png", "Webp", "Avif"}) {
        SCOPED_TRACE(target);
        const auto out = ConvertImageEx(target, src.string(), dir.str(), "scan");
        ASSERT_TRUE(out.ok) << out.reason;
        std::string tags;
        // -s -s -s prints bare values, -f prints "-" for a missing tag so the count of lines stays
        // fixed, and -n gives GPS in decimal degrees and Orientation as a number.
        ASSERT_EQ(run("exiftool -s -s -s -f -n -Make -Model -DateTimeOriginal -GPSLatitude -GPSLongitude -Orientation "
                      "-ImageWidth -ImageHeight " + q(out.destination),
                      &tags),
                  0);
        const auto v = lines(tags);
        ASSERT_EQ(v.size(), 8u) << tags;
        EXPECT_EQ(v[0], "Pixcam");
        EXPECT_EQ(v[1], "Pix 1");
        EXPECT_EQ(v[2], "2021:06:05 14:30:00");
        EXPECT_NEAR(std::stod(v[3]), 48.8583, 1e-4) << v[3];
        EXPECT_NEAR(std::stod(v[4]), 2.2945, 1e-4) << v[4];
        EXPECT_EQ(v[5], "1");
        // Orientation 6 is a quarter turn, so the 40x24 source must come out 24 wide and 40 tall,
        // already turned.
        EXPECT_EQ(v[6], "24");
        EXPECT_EQ(v[7], "40");
    }
}

// The directories read straight from hostile TIFF files: every result is a sound block
// (our own EXIF reader and the size bound agree), and holds what the file really said.
TEST(TiffExif, DamagedDirectoriesGiveOnlyTheirSoundParts) {
    const BlockEntry width{0x0100, 3, 1, {8, 0, 0, 0}};  // how pixels are stored: never copied
    const BlockEntry make{0x010F, 2, 9, zeroEnded("Pixcam 2")};
    const BlockEntry resolution{0x011A, 5, 1, rationals({300})};
    const BlockEntry taken{0x9003, 2, 20, zeroEnded("2020:01:02 03:04:05")};
    const BlockEntry makerNote{0x927C, 7, 8, Bytes(8, 'M')};
    const BlockEntry latRef{0x0001, 2, 2, {'N', 0, 0, 0}};
    const BlockEntry latitude{0x0002, 5, 3, rationals({48, 51, 30})};
    // The last field is the place of the target directory in the list passed to exifBlock: 1 is
    // the Exif list and 2 the GPS list.
    auto linkTo = [](std::uint16_t tag, int dir) { return BlockEntry{tag, 4, 1, {}, dir}; };
    const BlockEntry toExif = linkTo(0x8769, 1), toGps = linkTo(0x8825, 2);
    const Bytes sound = exifBlock({{width, make, resolution, toExif, toGps}, {taken, makerNote}, {latRef, latitude}});

    // Writes v little-endian over `bytes` bytes of a copy, leaving `sound` itself unchanged.
    auto patched = [](Bytes b, std::size_t at, std::uint32_t v, int bytes = 4) {
        for (int i = 0; i < bytes; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
        return b;
    };
    // IFD0 starts after the 8-byte header and holds a 2-byte count, 5 entries of 12 bytes and a
    // 4-byte next link, so the Exif directory lies at 74.
    const std::size_t exifDir = 8 + 2 + 12 * 5 + 4;
    // Within a 12-byte entry, +2 is the type, +4 the count and +8 the value or offset; so
    // ifd0Entry(3) + 8 is the Exif link, and pointing it at 8 sends it back to IFD0.
    auto ifd0Entry = [](int k) { return std::size_t{10} + 12 * static_cast<std::size_t>(k); };
    auto exifEntry = [&](int k) { return exifDir + 2 + 12 * static_cast<std::size_t>(k); };
    // A comment larger than a block may hold, beside the sound entries.
    const BlockEntry hugeComment{0x9286, 7, 70000, Bytes(70000, 'c')};
    struct Case {
        const char* name;
        Bytes file;
        const char* make;  // "-": none; nullptr: no block at all
        const char* taken;
        bool latitude;
    };
    // Bytes 2..3 set to 43 mark BigTIFF, and offset 4 holds IFD0's place. exifEntry(1) is 88, so
    // the cut keeps the directories but none of the values stored after them.
    const std::vector<Case> cases = {
        {"sound", sound, "Pixcam 2", "2020:01:02 03:04:05", true},
        {"resolution alone says nothing", exifBlock({{width, resolution}}), nullptr, "-", false},
        {"BigTIFF", patched(sound, 2, 43, 2), nullptr, "-", false},
        {"not TIFF", Bytes{'n', 'o', 't', ' ', 'T', 'I', 'F', 'F'}, nullptr, "-", false},
        {"IFD0 past the end", patched(sound, 4, 0xFFFFFFF0u), nullptr, "-", false},
        // Every value lies after the directories, past the cut: nothing sound is left.
        {"cut inside the Exif directory", Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(exifEntry(1))),
         nullptr, "-", false},
        {"Exif link loops to IFD0", patched(sound, ifd0Entry(3) + 8, 8), "Pixcam 2", "-", true},
        {"Exif and GPS links name one place", patched(sound, ifd0Entry(4) + 8, static_cast<std::uint32_t>(exifDir)),
         "Pixcam 2", "-", false},
        {"Make with a huge count", patched(sound, ifd0Entry(1) + 4, 0xFFFFFFFFu), "-", "2020:01:02 03:04:05", true},
        {"Make's value past the end", patched(sound, ifd0Entry(1) + 8, 0xFFFFFFF0u), "-", "2020:01:02 03:04:05", true},
        {"IFD0 claims 65535 entries", patched(sound, 8, 0xFFFF, 2), "Pixcam 2", "2020:01:02 03:04:05", true},
        {"Exif directory claims 65535 entries", patched(sound, exifDir, 0xFFFF, 2), "Pixcam 2", "2020:01:02 03:04:05",
         true},
        {"DateTimeOriginal of an unknown type", patched(sound, exifEntry(0) + 2, 99, 2), "Pixcam 2", "-", true},
        {"a comment past the block's size", exifBlock({{make, toExif}, {taken, hugeComment}}), "Pixcam 2",
         "2020:01:02 03:04:05", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes block = tiff::exifFromFile(c.file);
        ASSERT_LE(block.size(), kMaxExifBlockBytes);
        // A null make means nothing sound can be drawn from the file, so the block must be empty.
        if (!c.make) {
            EXPECT_TRUE(block.empty());
            continue;
        }
        const auto dirs = exifDirectories(block);
        ASSERT_TRUE(dirs) << "the block does not parse";
        EXPECT_EQ(textOf(dirs->ifd0, 0x010F), c.make);
        EXPECT_EQ(find(dirs->ifd0, 0x0100), nullptr) << "a storage tag was copied";
        EXPECT_EQ(textOf(dirs->exif, 0x9003), c.taken);
        EXPECT_EQ(find(dirs->exif, 0x927C), nullptr) << "the maker's note points into its own file";
        EXPECT_EQ(find(dirs->exif, 0x9286), nullptr) << "a value past the bound was kept";
        const ExifEntry* lat = find(dirs->gps, 0x0002);
        EXPECT_EQ(lat != nullptr, c.latitude);
        if (lat) {
            // The three rationals 48/1, 51/1 and 30/1 must read back as whole numbers.
            EXPECT_EQ(lat->numbers, (std::vector<double>{48, 51, 30}));
        }
    }

    // Random damage beyond the table: never past the bound, and every block parses.
    std::mt19937 rng(29);
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = sound;
        // Rounds cycle through 1 to 8 overwritten bytes: round 0 changes one, round 7 changes
        // eight.
        for (int flips = 1 + round % 8; flips > 0; --flips)
            damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
        // Every fifth round is also cut to a random length shorter than the block, which may be
        // zero.
        if (round % 5 == 0) damaged.resize(rng() % damaged.size());
        const Bytes block = tiff::exifFromFile(damaged);
        ASSERT_LE(block.size(), kMaxExifBlockBytes) << "round " << round;
        if (!block.empty()) {
            ASSERT_TRUE(exifDirectories(block)) << "round " << round;
        }
    }
}
