// A batch never loses or exposes a file: one result per destination, in row order;
// no source replaced by another row's result; no result looser than its source.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "TestSupport.h"
#include "batch/BatchModel.h"
#include "imaging/Codec.h"
#include "imaging/FileIO.h"
#include "imaging/ImageHelper.h"
#include "tests/robustness/IsolatedDecode.h"
#include "workers/Isolation.h"

using namespace pix;
using namespace pix::test;

namespace {

// A small PNG or JPEG of one flat colour, made by an independent tool.
void makeImage(const fs::path& path, const char* colour) {
    ASSERT_EQ(run("convert-im6.q16 -size 8x6 xc:" + std::string(colour) + " " + shellQuote(path.string())), 0) << path;
}

// The colour of a result's first pixel, read by ImageMagick: which source it came from.
std::string colourOf(const fs::path& path) {
    const auto img = decodeWithImageMagick(path);
    if (!img) return "unreadable";
    const std::uint8_t* p = img->row(0);
    if (p[0] > 200 && p[1] < 60 && p[2] < 60) return "red";
    if (p[0] < 60 && p[1] < 60 && p[2] > 200) return "blue";
    if (p[0] < 60 && p[1] > 100 && p[2] < 60) return "green";
    return "other";
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct Expected {
    RowResult result;
    const char* reason;  // for a fail
};

struct ClaimCase {
    const char* name;
    std::function<std::vector<std::string>(const TempDir&)> setUp;  // the paths dropped
    const char* format;
    std::vector<Expected> rows;
    std::map<std::string, std::string> colours;  // result file -> the colour of the row that owns it
};

std::vector<RowResult> runBatch(BatchModel& model, const std::vector<std::string>& paths, const std::string& format) {
    const std::size_t first = model.drop(paths, format);
    model.waitIdle();
    std::vector<RowResult> out;
    for (std::size_t i = first; i < model.rows().size(); ++i) out.push_back(model.rows()[i].result);
    return out;
}

}  // namespace

TEST(BatchClaims, RowsClaimTheirResultsInRowOrder) {
    const RowResult S = RowResult::Success, F = RowResult::Fail;
    const std::vector<ClaimCase> cases = {
        {"same base, other extension",
         [](const TempDir& d) {
             makeImage(d / "a.png", "red");
             makeImage(d / "a.jpg", "blue");
             return std::vector<std::string>{d.str() + "a.png", d.str() + "a.jpg"};
         },
         "Gif", {{S, ""}, {F, "same result as row 1"}}, {{"a_Q.gif", "red"}}},
        {"no base name",
         [](const TempDir& d) {
             makeImage(d / "photo.png", "red");
             fs::rename(d / "photo.png", d / "photo");
             makeImage(d / "scan.jpg", "blue");
             fs::rename(d / "scan.jpg", d / "scan");
             makeImage(d / "g.png", "green");
             fs::rename(d / "g.png", d / ".png");
             return std::vector<std::string>{d.str() + "photo", d.str() + "scan", d.str() + ".png"};
         },
         "Gif", {{S, ""}, {F, "same result as row 1"}, {F, "same result as row 1"}}, {{"_Q.gif", "red"}}},
        {"the same file twice",
         [](const TempDir& d) {
             makeImage(d / "a.png", "red");
             return std::vector<std::string>{d.str() + "a.png", d.str() + "a.png"};
         },
         "Bmp", {{S, ""}, {F, "same result as row 1"}}, {{"a_Q.bmp", "red"}}},
        {"one folder through a linked folder",
         [](const TempDir& d) {
             fs::create_directory(d / "real");
             fs::create_directory_symlink(d / "real", d / "link");
             makeImage(d / "real" / "a.png", "red");
             makeImage(d / "real" / "a.jpg", "blue");
             return std::vector<std::string>{d.str() + "link/a.jpg", d.str() + "real/a.png"};
         },
         "Gif", {{S, ""}, {F, "same result as row 1"}}, {{"real/a_Q.gif", "blue"}}},
        {"one file through a linked folder and by its real name",
         [](const TempDir& d) {
             fs::create_directory(d / "real");
             fs::create_directory_symlink(d / "real", d / "link");
             makeImage(d / "real" / "a.png", "red");
             return std::vector<std::string>{d.str() + "link/a.png", d.str() + "real/a.png"};
         },
         "Gif", {{S, ""}, {F, "same result as row 1"}}, {{"real/a_Q.gif", "red"}}},
        {"a result that is another source",
         [](const TempDir& d) {
             makeImage(d / "x.jpg", "red");
             makeImage(d / "x_Q.jpg", "blue");
             return std::vector<std::string>{d.str() + "x.jpg", d.str() + "x_Q.jpg"};
         },
         "Jpg", {{F, "destination is a source of this batch"}, {S, ""}},
         {{"x_Q.jpg", "blue"}, {"x_Q_Q.jpg", "blue"}}},
        {"a result that is a later row's source, that row first",
         [](const TempDir& d) {
             makeImage(d / "x.jpg", "red");
             makeImage(d / "x_Q.jpg", "blue");
             return std::vector<std::string>{d.str() + "x_Q.jpg", d.str() + "x.jpg"};
         },
         "Jpg", {{S, ""}, {F, "destination is a source of this batch"}},
         {{"x_Q.jpg", "blue"}, {"x_Q_Q.jpg", "blue"}}},
        {"a result that a dropped link leads to",
         [](const TempDir& d) {
             makeImage(d / "x.png", "red");
             makeImage(d / "x_Q.jpg", "blue");
             fs::create_directory(d / "other");
             fs::create_symlink(d / "x_Q.jpg", d / "other" / "s.jpg");
             return std::vector<std::string>{d.str() + "x.png", d.str() + "other/s.jpg"};
         },
         "Jpg", {{F, "destination is a source of this batch"}, {S, ""}},
         {{"x_Q.jpg", "blue"}, {"other/s_Q.jpg", "blue"}}},
        {"a result that is a hard link of a source",
         [](const TempDir& d) {
             makeImage(d / "x.png", "red");
             fs::create_directory(d / "other");
             makeImage(d / "other" / "y.png", "blue");
             fs::create_hard_link(d / "other" / "y.png", d / "x_Q.png");
             return std::vector<std::string>{d.str() + "x.png", d.str() + "other/y.png"};
         },
         "Png", {{F, "destination is a source of this batch"}, {S, ""}},
         {{"x_Q.png", "blue"}, {"other/y_Q.png", "blue"}}},
        {"a missing source claims nothing",
         [](const TempDir& d) {
             makeImage(d / "a.jpg", "blue");
             return std::vector<std::string>{d.str() + "a.png", d.str() + "a.jpg"};
         },
         "Gif", {{F, "file not found"}, {S, ""}}, {{"a_Q.gif", "blue"}}},
        // A file no codec recognises claims no result: it fails on its own and the picture
        // it came with converts, whichever comes first.
        {"a phone's edit sidecar before its picture",
         [](const TempDir& d) {
             writeFile(d / "IMG_0001.AAE", bytesOf("<?xml version=\"1.0\"?><plist version=\"1.0\"></plist>\n"));
             makeImage(d / "IMG_0001.png", "red");
             fs::rename(d / "IMG_0001.png", d / "IMG_0001.HEIC");  // recognised by its content
             return std::vector<std::string>{d.str() + "IMG_0001.AAE", d.str() + "IMG_0001.HEIC"};
         },
         "Jpg", {{F, "not an image"}, {S, ""}}, {{"IMG_0001_Q.jpg", "red"}}},
        {"notes after the picture",
         [](const TempDir& d) {
             makeImage(d / "notes.png", "blue");
             writeFile(d / "notes.txt", bytesOf("shopping list\n"));
             return std::vector<std::string>{d.str() + "notes.png", d.str() + "notes.txt"};
         },
         "Png", {{S, ""}, {F, "not an image"}}, {{"notes_Q.png", "blue"}}},
        {"notes before the picture",
         [](const TempDir& d) {
             writeFile(d / "notes.txt", bytesOf("shopping list\n"));
             makeImage(d / "notes.png", "green");
             return std::vector<std::string>{d.str() + "notes.txt", d.str() + "notes.png"};
         },
         "Png", {{F, "not an image"}, {S, ""}}, {{"notes_Q.png", "green"}}},
        {"distinct results all convert",
         [](const TempDir& d) {
             makeImage(d / "a.png", "red");
             makeImage(d / "b.png", "blue");
             fs::create_directory(d / "sub");
             makeImage(d / "sub" / "a.jpg", "green");
             return std::vector<std::string>{d.str() + "a.png", d.str() + "b.png", d.str() + "sub/a.jpg"};
         },
         "Gif", {{S, ""}, {S, ""}, {S, ""}}, {{"a_Q.gif", "red"}, {"b_Q.gif", "blue"}, {"sub/a_Q.gif", "green"}}},
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome may not depend on which worker finishes first: several runs, four workers.
        for (int attempt = 0; attempt < 3; ++attempt) {
            TempDir dir;
            const std::vector<std::string> paths = c.setUp(dir);
            BatchModel model(4);
            const std::size_t first = model.drop(paths, c.format);
            model.waitIdle();
            ASSERT_EQ(model.rows().size() - first, c.rows.size());
            for (std::size_t i = 0; i < c.rows.size(); ++i) {
                const BatchRow& row = model.rows()[first + i];
                SCOPED_TRACE("row " + std::to_string(row.number));
                EXPECT_EQ(row.result, c.rows[i].result) << row.reason;
                if (c.rows[i].result == RowResult::Fail) {
                    EXPECT_EQ(row.reason, c.rows[i].reason);
                    if (row.reason == "not an image") {
                        EXPECT_EQ(row.kind, ErrorKind::NotAnImage);
                    } else if (row.reason != "file not found") {
                        EXPECT_EQ(row.kind, std::string(c.rows[i].reason).starts_with("same")
                                            ? ErrorKind::SameDestination
                                            : ErrorKind::DestinationIsSource);
                    }
                }
            }
            for (const auto& [file, colour] : c.colours) EXPECT_EQ(colourOf(dir / file), colour) << file;
            EXPECT_EQ(model.fail(), static_cast<std::uint64_t>(std::count_if(
                                        c.rows.begin(), c.rows.end(), [](const Expected& e) { return e.result == RowResult::Fail; })));
        }
    }
}

TEST(BatchClaims, ALaterDropReplacesAnEarlierDropsResult) {
    TempDir dir;
    makeImage(dir / "a.png", "red");
    makeImage(dir / "a.jpg", "blue");
    BatchModel model(2);
    EXPECT_EQ(runBatch(model, {dir.str() + "a.png"}, "Gif"), std::vector<RowResult>{RowResult::Success});
    EXPECT_EQ(colourOf(dir / "a_Q.gif"), "red");
    EXPECT_EQ(runBatch(model, {dir.str() + "a.jpg"}, "Gif"), std::vector<RowResult>{RowResult::Success});
    EXPECT_EQ(colourOf(dir / "a_Q.gif"), "blue");
    EXPECT_EQ(model.rows().back().destination, dir.str() + "a_Q.gif");
}

namespace {

// Sets the umask for one test and puts the old one back.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

mode_t modeOf(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

TEST(ResultPermissions, NeverLooserThanTheSource) {
    struct Case {
        mode_t umask, source;
        int existing;  // mode of a result already there; -1: none
        mode_t result;
    };
    const Case cases[] = {
        {022, 0600, -1, 0600},     // a private source gives a private result
        {022, 0640, -1, 0640},
        {022, 0644, -1, 0644},
        {022, 0666, -1, 0644},     // the umask still applies
        {077, 0644, -1, 0600},
        {022, 0755, -1, 0644},     // no execute bit on a picture
        {022, 0644, 0600, 0600},   // replacing a private result keeps it private
        {022, 0640, 0604, 0600},   // the bits both allow
        {022, 0600, 0644, 0600},   // a private source narrows a public result
        {002, 0664, 0660, 0660},
    };
    for (const char* target : {"Png", "Gif"}) {  // a byte copy and an encoded result
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(target) + " umask " + std::to_string(c.umask) + " source " +
                         std::to_string(c.source) + " existing " + std::to_string(c.existing));
            TempDir dir;
            makeImage(dir / "p.png", "red");
            ASSERT_EQ(::chmod((dir / "p.png").c_str(), c.source), 0);
            const fs::path dest = dir / (std::string("p_Q.") + (target[0] == 'P' ? "png" : "gif"));
            if (c.existing >= 0) {
                writeFile(dest, Bytes{1, 2, 3});
                ASSERT_EQ(::chmod(dest.c_str(), static_cast<mode_t>(c.existing)), 0);
            }
            Umask mask(c.umask);
            const ConvertOutcome out = ConvertImageEx(target, dir.str() + "p.png", dir.str(), "p");
            ASSERT_TRUE(out.ok) << out.reason;
            EXPECT_EQ(modeOf(dest), c.result);
            EXPECT_EQ(colourOf(dest), "red");
        }
    }
}

TEST(LongPaths, APathNearTheLimitConvertsAgainAndAgain) {
    // Folders of 200 bytes down to a source path of 4,000 bytes, and of 4,090 (PATH_MAX
    // is 4,096 with its NUL): the temporary file beside the result must not push any path
    // the system sees past the limit, on the first run or when replacing.
    TempDir dir;
    makeImage(dir / "short.png", "red");  // ImageMagick takes no path this long
    const Bytes bytes = readFile(dir / "short.png");
    for (const std::size_t length : {std::size_t{4000}, std::size_t{4090}}) {
        SCOPED_TRACE(length);
        std::string folder = dir.str() + std::to_string(length) + "/";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string component(200, 'd');
        while (folder.size() + component.size() + 1 + 40 < length) {
            folder += component + "/";
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder.size();
        }
        const std::string base(length - folder.size() - 4, 'p');
        const std::string source = folder + base + ".png";
        ASSERT_EQ(source.size(), length);
        {
            const int fd = ::open(folder.c_str(), O_DIRECTORY | O_RDONLY);
            ASSERT_GE(fd, 0);
            const int out = ::openat(fd, (base + ".png").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(out, 0);
            ASSERT_EQ(::write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            ::close(out);
            ::close(fd);
        }
        for (const char* target : {"Gif", "Png", "Gif", "Png"}) {
            SCOPED_TRACE(target);
            const ConvertOutcome out = ConvertImageEx(target, source, folder, base);
            EXPECT_TRUE(out.ok) << out.reason;
        }
        for (int twice = 0; twice < 2; ++twice) {
            BatchModel model(2);
            const std::size_t first = model.drop({source}, "Bmp");
            model.waitIdle();
            EXPECT_EQ(model.rows()[first].result, RowResult::Success) << model.rows()[first].reason;
        }
        // The results and the source, nothing else (no temporary file left behind).
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string().substr(base.size()));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".png", "_Q.bmp", "_Q.gif", "_Q.png"}));
    }
}

TEST(TruncatedSources, MissingRowsFailInEveryFormat) {
    // A picture cut inside its pixel data, as is and with the format's end marker put
    // back: every decoder must say "truncated", never fill the rest with grey or holes.
    struct Case {
        const char* format;  // ImageMagick's output format
        const char* options;
        Bytes tail;          // what makes the cut file look complete
    };
    const Bytes pngEnd = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    const Case cases[] = {
        {"jpg", "", {}},
        {"jpg", "", {0xFF, 0xD9}},
        {"jpg", "-interlace Plane", {0xFF, 0xD9}},  // progressive
        {"png", "", {}},
        {"png", "", pngEnd},
        {"png", "-interlace PNG", pngEnd},
        {"gif", "", {}},
        {"gif", "", {0x00, 0x3B}},
        {"tiff", "-compress None", {}},
        {"tiff", "-compress LZW", {}},
        {"webp", "-quality 90", {}},
        {"webp", "-define webp:lossless=true", {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        for (double keep : {0.5, 0.8}) {
            SCOPED_TRACE(std::string(c.format) + " " + c.options + " tail " + std::to_string(c.tail.size()) +
                         " kept " + std::to_string(keep));
            const fs::path whole = dir / (std::string("whole.") + c.format);
            // Noise: the pixel data is most of the file, so the cut falls inside it.
            ASSERT_EQ(run("convert-im6.q16 -size 96x64 xc: +noise Random " + std::string(c.options) + " " +
                          shellQuote(whole.string())), 0);
            const Bytes bytes = readFile(whole);
            Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(bytes.size()) * keep));
            cut.insert(cut.end(), c.tail.begin(), c.tail.end());
            ASSERT_TRUE(decodeImage(bytes).ok());
            auto decoded = decodeImage(cut);
            ASSERT_FALSE(decoded.ok()) << "a " << decoded->width << " x " << decoded->height << " picture";
            EXPECT_EQ(decoded.error().kind, ErrorKind::Truncated) << decoded.error().message;
        }
    }
}

// Public files and one of our own cut short, each read by its format's decoder: a
// failure of the kind the cut calls for (and the decoder's own message where it has one),
// never a picture, and nothing printed.
TEST(TruncatedSources, PublicFilesCutShortFail) {
    using K = ErrorKind;
    const std::vector<K> truncated = {K::Truncated};
    // A GIF whose pixel data dwarfs its colour table: noise on 16 colours.
    Image noise = makeIndexedImage(64, 48, 16, false);
    std::uint32_t seed = 7;
    for (auto& v : noise.pixels) v = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 28);
    const Bytes noiseGif = gif::encode(noise, EncodeOptions{}).value();

    struct Case {
        std::string name;
        Container container;
        Bytes whole;
        std::vector<double> keep;        // fractions of the file kept
        std::vector<std::size_t> bytes;  // or lengths kept
        Bytes tail;                      // put back after the cut: the format's end marker
        std::vector<ErrorKind> kinds;    // any of these
        const char* message;             // the message, where the decoder has one for it
    };
    auto file = [](const std::string& relative) { return readFile(fixture(relative)); };
    const Bytes eoi = {0xFF, 0xD9};
    std::vector<Case> cases = {
        // Scans that stop before their data is complete, the end marker in place: djpeg pads
        // with grey and says "premature end of data segment".
        {"partial_progressive.jpg", Container::Jpeg, file("jpeg-decoder/reftest/partial_progressive.jpg"), {1.0}, {}, {},
         truncated, "truncated JPEG data"},
        {"testorig.jpg + EOI", Container::Jpeg, file("libjpeg-turbo/testimages/testorig.jpg"), {0.3, 0.6, 0.95}, {}, eoi,
         truncated, "truncated JPEG data"},
        {"testorig.jpg", Container::Jpeg, file("libjpeg-turbo/testimages/testorig.jpg"), {0.1, 0.5, 0.9}, {}, {},
         truncated, "truncated JPEG data"},
        {"jpg-progressive.jpg", Container::Jpeg, file("jpeg-decoder/reftest/mozilla/jpg-progressive.jpg"),
         {0.1, 0.5, 0.9}, {}, {}, truncated, "truncated JPEG data"},
        {"basn2c08.png", Container::Png, file("pngsuite/basn2c08.png"), {0.5}, {}, {}, truncated, nullptr},
        // The trailer alone missing loses nothing (GifDecode checks that); rows missing do.
        {"noise.gif", Container::Gif, noiseGif, {0.5}, {}, {}, truncated, "truncated GIF data"},
        {"noise.gif", Container::Gif, noiseGif, {}, {20}, {}, truncated, nullptr},
        {"vp80-00-comprehensive-006.webp", Container::WebP, file("libwebp-test-data/vp80-00-comprehensive-006.webp"),
         {0.5}, {12, 40}, {}, truncated, nullptr},
    };
    // A lossy WebP one byte short.
    cases.back().bytes.push_back(cases.back().whole.size() - 1);
    // TIFF: the directory at the end (the usual layout) and at the start (data cut off).
    for (const char* name : {"images/rgb-3c-8b.tiff", "libtiffpic/quad-jpeg.tif", "libtiffpic/zackthecat.tif",
                             "images/tiled-gray-i1.tif", "images/palette-1c-4b.tiff"})
        cases.push_back({name, Container::Tiff, file(std::string("image-tiff/") + name), {1.0 / 3, 0.9}, {8, 20}, {},
                         {K::Truncated, K::Corrupt}, nullptr});
    // With the directory in front, a cut through the pixel data is recognised as such.
    {
        Bytes tiled = file("image-tiff/images/tiled-gray-i1.tif");
        const std::size_t at = tiled.size() - 100;
        cases.push_back({"tiled-gray-i1.tif, 100 bytes short", Container::Tiff, std::move(tiled), {}, {at}, {}, truncated,
                         nullptr});
    }
    // JPEG XR (decoded in a worker process) anywhere from nothing to one byte short.
    for (const char* name : {"blue.jxr", "sample-with-alpha.jxr", "first-tiles/BF-1scene-nozstack-compression50pct.jxr"})
        cases.push_back({name, Container::Wmp, file(std::string("jxrlib-fixtures/") + name),
                         {0, 1.0 / 7, 2.0 / 7, 3.0 / 7, 4.0 / 7, 5.0 / 7, 6.0 / 7}, {}, {},
                         {K::Truncated, K::Corrupt, K::NotAnImage}, nullptr});
    for (const char* name : {"blue.jxr", "sample-with-alpha.jxr", "first-tiles/BF-1scene-nozstack-compression50pct.jxr"})
        for (Case& c : cases)
            if (c.name == name) c.bytes.push_back(c.whole.size() - 1);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int tried = 0;
    for (const Case& c : cases) {
        std::vector<std::size_t> lengths = c.bytes;
        for (double k : c.keep) lengths.push_back(static_cast<std::size_t>(static_cast<double>(c.whole.size()) * k));
        ASSERT_FALSE(lengths.empty()) << c.name;
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(c.name + " cut to " + std::to_string(length) + " of " + std::to_string(c.whole.size()) +
                         (c.tail.empty() ? "" : " + end marker"));
            Bytes cut(c.whole.begin(), c.whole.begin() + static_cast<std::ptrdiff_t>(length));
            cut.insert(cut.end(), c.tail.begin(), c.tail.end());
            // jxrlib may crash on what it is handed; the program never runs it outside a worker.
            auto decoded = c.container == Container::Wmp ? decodeIsolated(cut) : codecFor(c.container).decode(cut);
            ++tried;
            ASSERT_FALSE(decoded.ok()) << "a " << decoded->width << " x " << decoded->height << " picture";
            EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), decoded.error().kind), c.kinds.end())
                << decoded.error().message;
            if (c.message) {
                EXPECT_EQ(decoded.error().message, c.message);
            }
        }
    }
    EXPECT_EQ(tried, 62);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
