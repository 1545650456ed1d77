// A drop's options in the batch: where results go, what happens when one exists, and
// dropped folders converted file by file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "TestSupport.h"
#include "batch/BatchModel.h"
#include "batch/FolderContents.h"
#include "imaging/ImageHelper.h"
#include "workers/Isolation.h"

using namespace pix;
using namespace pix::test;

namespace {

// A PNG made by an independent tool; its width tells which source a result came from.
void makeImage(const fs::path& path, int width = 8) {
    // Parent folders are made first, so callers can put sources in nested folders. The "png:"
    // prefix makes ImageMagick write PNG whatever the extension, which is how photo.dat and
    // y/a.jpg hold PNG data.
    fs::create_directories(path.parent_path());
    ASSERT_EQ(run("convert-im6.q16 -size " + std::to_string(width) + "x6 gradient:red-blue png:" +
                  shellQuote(path.string())),
              0)
        << path;
}

// -1 when ImageMagick cannot read the file, so a missing or broken result fails any width check.
int widthOf(const fs::path& path) {
    const auto img = decodeWithImageMagick(path);
    return img ? static_cast<int>(img->width) : -1;
}

// A copy of the rows and counters taken once the model is idle, so the values outlive the model.
struct Outcomes {
    std::vector<BatchRow> rows;
    std::uint64_t total, success, fail;
};

// A fresh model for each call, with two workers unless told otherwise. It returns only after every
// row has finished.
Outcomes convert(const std::vector<std::string>& paths, const std::string& format, const BatchOptions& options,
            unsigned workers = 2) {
    BatchModel model(workers);
    model.drop(paths, format, options);
    model.waitIdle();
    return Outcomes{model.rows(), model.total(), model.success(), model.fail()};
}

BatchOptions oneFolder(const fs::path& folder) {
    BatchOptions o;
    o.place = OutputPlace::OneFolder;
    o.outputFolder = folder.string();
    return o;
}

// Every non-folder entry below `root`, taken relative to it and sorted, so comparisons do not
// depend on the walk's order. Sources count here as well as results.
std::vector<std::string> namesBelow(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(BatchOptions, EachPlaceWritesWhereItSaysAndNowhereElse) {
    struct Case {
        const char* name;
        std::function<BatchOptions(const TempDir&)> options;
        std::vector<std::string> written;  // below the temporary folder, sorted
    };
    // The two sources sit in different folders, one/ and two/. "Beside the source" and "in a
    // subfolder" therefore write to two places, while the one-folder cases gather both results
    // together.
    const Case cases[] = {
        {"beside the source", [](const TempDir&) { return BatchOptions{}; }, {"one/a_Q.gif", "two/b_Q.gif"}},
        {"in a subfolder",
         [](const TempDir&) {
             BatchOptions o;
             o.place = OutputPlace::Subfolder;
             o.subfolderName = "done here";
             return o;
         },
         {"one/done here/a_Q.gif", "two/done here/b_Q.gif"}},
        {"in one folder, made when missing", [](const TempDir& d) { return oneFolder(d / "out"); },
         {"out/a_Q.gif", "out/b_Q.gif"}},
        {"in one folder given with its separator",
         [](const TempDir& d) {
             fs::create_directory(d / "out");
             // dir.str() already ends with a separator, so this folder is given as ".../out/". The
             // destination checks below would catch a doubled separator.
             return oneFolder(d.str() + "out/");
         },
         {"out/a_Q.gif", "out/b_Q.gif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Widths 5 and 7 tie each result to its own source.
        makeImage(dir / "one" / "a.png", 5);
        makeImage(dir / "two" / "b.png", 7);
        const Outcomes r = convert({dir.str() + "one/a.png", dir.str() + "two/b.png"}, "Gif", c.options(dir));
        ASSERT_EQ(r.rows.size(), 2u);
        EXPECT_EQ(r.success, 2u) << r.rows[0].reason << r.rows[1].reason;
        std::vector<std::string> expected = c.written;
        expected.insert(expected.end(), {"one/a.png", "two/b.png"});
        std::sort(expected.begin(), expected.end());
        // Only the expected results plus the two sources may exist, with no extra folder or file
        // anywhere below.
        EXPECT_EQ(namesBelow(dir.path()), expected);
        // The row names the file written; the result is its own source's picture.
        EXPECT_EQ(r.rows[0].destination, dir.str() + c.written[0]);
        EXPECT_EQ(r.rows[1].destination, dir.str() + c.written[1]);
        EXPECT_EQ(r.rows[0].folder, dir.str() + "one/");  // the source's folder, as before
        EXPECT_EQ(widthOf(dir / c.written[0]), 5);
        EXPECT_EQ(widthOf(dir / c.written[1]), 7);
    }
}

TEST(BatchOptions, ABadPlaceFailsEveryRowAndWritesNothing) {
    struct Case {
        const char* name;
        std::function<BatchOptions(const TempDir&)> options;
        const char* reason;  // the start of it
    };
    auto subfolder = [](const char* name) {
        return [name](const TempDir&) {
            BatchOptions o;
            o.place = OutputPlace::Subfolder;
            o.subfolderName = name;
            return o;
        };
    };
    // Each bad placement must fail both rows with a reason starting as given, and leave no folder
    // or file behind.
    const Case cases[] = {
        {"empty subfolder name", subfolder(""), "the subfolder has no name"},
        {"dot", subfolder("."), "\".\" names no subfolder"},
        {"dot dot", subfolder(".."), "\"..\" names no subfolder"},
        {"two levels", subfolder("a/b"), "a subfolder name holds no"},
        {"backslash", subfolder("a\\b"), "a subfolder name holds no"},
        {"no output folder", [](const TempDir&) { return oneFolder(""); }, "no output folder chosen"},
        // Only the last level is made: a typo in a parent must not build a tree.
        {"output folder's parent missing", [](const TempDir& d) { return oneFolder(d / "nowhere" / "out"); },
         "cannot"},
        // Root passes permission bits, so a regular file stands where a folder must be made.
        {"subfolder is a file",
         [subfolder](const TempDir& d) {
             // c.options runs only after the sources exist (see below), so this file stands inside
             // src/ under the subfolder's name.
             writeFile(d / "src" / "converted", Bytes{'x'});
             return subfolder("converted")(d);
         },
         "cannot"},
        {"output folder is a file",
         [](const TempDir& d) {
             writeFile(d / "out", Bytes{'x'});
             return oneFolder(d / "out");
         },
         "cannot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        makeImage(dir / "src" / "a.png");
        makeImage(dir / "src" / "b.png");
        const BatchOptions options = c.options(dir);
        // Taken after the case has built its options, so files the case made itself belong to
        // "before". The conversion must leave this tree unchanged.
        const auto before = namesBelow(dir.path());
        const Outcomes r = convert({dir.str() + "src/a.png", dir.str() + "src/b.png"}, "Png", options);
        ASSERT_EQ(r.rows.size(), 2u);
        EXPECT_EQ(r.fail, 2u);
        EXPECT_EQ(r.total, 2u);
        for (const BatchRow& row : r.rows) {
            EXPECT_EQ(row.result, RowResult::Fail);
            // rfind from position 0 can match only at the start, so this checks a prefix.
            EXPECT_EQ(row.reason.rfind(c.reason, 0), 0u) << row.reason;
        }
        EXPECT_EQ(namesBelow(dir.path()), before);
    }
}

TEST(BatchOptions, QueuedRowsKeepTheOptionsOfTheirDrop) {
    TempDir dir;
    std::vector<std::string> first, second;
    makeImage(dir / "src" / "f0.png");
    // f0.png is drawn once and copied to f1 .. f29. The first 20 names go to the first drop and
    // the last 10 to the second.
    for (int i = 0; i < 30; ++i) {
        const std::string name = "f" + std::to_string(i) + ".png";
        if (i > 0) fs::copy_file(dir / "src" / "f0.png", dir / "src" / name);
        (i < 20 ? first : second).push_back(dir.str() + "src/" + name);
    }
    BatchModel model(1);
    BatchOptions options = oneFolder(dir / "A");
    model.drop(first, "Bmp", options);
    // Changed while the first drop is still queued behind one worker.
    ASSERT_TRUE(model.busy());
    options.outputFolder = (dir / "B").string();
    options.convert.ifExists = IfExists::KeepBoth;
    model.drop(second, "Bmp", options);
    // A change after the last drop, which no row may pick up, so C must never be made.
    options = oneFolder(dir / "C");
    model.waitIdle();
    EXPECT_EQ(model.success(), 30u);
    // 20 results in A and 10 in B show that each drop kept the options it was given, not later
    // changes to the same object.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "A"), fs::directory_iterator()), 20);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "B"), fs::directory_iterator()), 10);
    EXPECT_FALSE(fs::exists(dir / "C"));
}

// Two sources whose results meet in one folder, a third whose result is there already.
TEST(BatchOptions, WhenTheResultExists) {
    struct Case {
        IfExists ifExists;
        std::vector<RowResult> results;
        std::vector<std::string> destinations;  // below out/
        std::uint64_t success, fail;
        std::vector<std::pair<std::string, int>> widths;  // result in out/ and the width of its source
    };
    const RowResult S = RowResult::Success, F = RowResult::Fail, K = RowResult::Skipped;
    // Both a sources (x/a.png 3 wide, y/a.jpg 5 wide) map to out/a_Q.png. c.png (7 wide) maps to
    // out/c_Q.png, which already holds a 99-wide picture. Replace overwrites c_Q with width 7;
    // Skip leaves the 99 and marks row 3 Skipped; KeepBoth gives both newcomers " (2)".
    const Case cases[] = {
        {IfExists::Replace, {S, F, S}, {"a_Q.png", "a_Q.png", "c_Q.png"}, 2, 1, {{"a_Q.png", 3}, {"c_Q.png", 7}}},
        // The second of two meeting rows fails rather than being skipped or not depending
        // on which worker comes first.
        {IfExists::Skip, {S, F, K}, {"a_Q.png", "a_Q.png", "c_Q.png"}, 1, 1, {{"a_Q.png", 3}, {"c_Q.png", 99}}},
        {IfExists::KeepBoth, {S, S, S}, {"a_Q.png", "a_Q (2).png", "c_Q (2).png"}, 3, 0,
         {{"a_Q.png", 3}, {"a_Q (2).png", 5}, {"c_Q.png", 99}, {"c_Q (2).png", 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ifExists));
        TempDir dir;
        makeImage(dir / "x" / "a.png", 3);
        makeImage(dir / "y" / "a.jpg", 5);
        makeImage(dir / "x" / "c.png", 7);
        makeImage(dir / "out" / "c_Q.png", 99);  // an earlier run's
        BatchOptions options = oneFolder(dir / "out");
        options.convert.ifExists = c.ifExists;
        // One worker: the rows finish in order, so the numbers under KeepBoth are known.
        const Outcomes r = convert({dir.str() + "x/a.png", dir.str() + "y/a.jpg", dir.str() + "x/c.png"}, "Png", options, 1);
        ASSERT_EQ(r.rows.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r.rows[i].result, c.results[i]) << r.rows[i].reason;
            // Even a failed or skipped row names the destination it was given.
            EXPECT_EQ(r.rows[i].destination, (dir / "out").string() + "/" + c.destinations[i]);
        }
        EXPECT_EQ(r.total, 3u);  // a skipped row counts here only
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.fail, c.fail);
        if (c.ifExists != IfExists::KeepBoth) {
            // The clash names the earlier row by its number, and numbers start at 1.
            EXPECT_EQ(r.rows[1].reason, "same result as row 1");
        }
        for (const auto& [name, width] : c.widths) EXPECT_EQ(widthOf(dir / "out" / name), width) << name;
        // The folder holds exactly the listed results, so no row wrote anything else.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()),
                  static_cast<std::ptrdiff_t>(c.widths.size()));
    }
}

TEST(BatchOptions, KeepBothNumbersEveryResultOnceUnderParallelWorkers) {
    TempDir dir;
    // Twelve sources, each p.png in its own folder d0..d11 and 10+i pixels wide, all aim at
    // out/p_Q.png. That file already holds a 1-wide picture, and four workers race for the
    // numbered names.
    constexpr int kSources = 12;
    std::vector<std::string> paths;
    for (int i = 0; i < kSources; ++i) {
        const fs::path p = dir / ("d" + std::to_string(i)) / "p.png";
        makeImage(p, 10 + i);
        paths.push_back(p.string());
    }
    makeImage(dir / "out" / "p_Q.png", 1);
    BatchOptions options = oneFolder(dir / "out");
    options.convert.ifExists = IfExists::KeepBoth;
    const Outcomes r = convert(paths, "Png", options, 4);
    EXPECT_EQ(r.success, static_cast<std::uint64_t>(kSources));
    // Every number from 2 on taken once, each holding the picture its row says.
    std::set<std::string> destinations;
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        // No two rows may share a destination, and each result holds its own source's width.
        EXPECT_TRUE(destinations.insert(r.rows[i].destination).second) << r.rows[i].destination;
        EXPECT_EQ(widthOf(r.rows[i].destination), 10 + static_cast<int>(i)) << r.rows[i].destination;
    }
    std::set<std::string> expected;
    // The plain name is taken, so the twelve results must take " (2)" up to " (13)".
    for (int n = 2; n < 2 + kSources; ++n) expected.insert((dir / "out").string() + "/p_Q (" + std::to_string(n) + ").png");
    EXPECT_EQ(destinations, expected);
    // The earlier result must stay as it was.
    EXPECT_EQ(widthOf(dir / "out" / "p_Q.png"), 1);
}

namespace {

// A tree with what a folder's conversion must take, leave out and not loop on:
//   tree/a.png, tree/b.txt, tree/.hidden.png, tree/.cache/h.png, tree/e_Q.png,
//   tree/f_Q (3).png, tree/fake.png (text), tree/photo.dat (a PNG), tree/hard.png
//   (a hard link of a.png), tree/link.png -> a.png, tree/outside.png -> ../lone.png,
//   tree/sub/c.jpg, tree/sub/up -> .. (a loop), tree/sub/deeper/d.gif,
//   tree/elsewhere -> ../other (a folder link), tree/empty/
struct Tree {
    TempDir dir;
    // root is declared after dir, so dir's folder exists by the time root's path is built from it.
    fs::path root = dir / "tree";
    Tree() {
        makeImage(root / "a.png", 3);
        writeFile(root / "b.txt", Bytes{'h', 'i'});
        makeImage(root / ".hidden.png");
        makeImage(root / ".cache" / "h.png");
        makeImage(root / "e_Q.png");
        makeImage(root / "f_Q (3).png");
        // Text under a .png name, which must be left out by its content.
        writeFile(root / "fake.png", Bytes{'n', 'o', 'p', 'e'});
        // PNG data under a .dat name, 4 wide, which must be taken by its content.
        makeImage(root / "photo.dat", 4);
        // The same file as a.png, which must not be listed a second time.
        fs::create_hard_link(root / "a.png", root / "hard.png");
        fs::create_symlink("a.png", root / "link.png");
        makeImage(dir / "lone.png", 6);
        // A link leading out of the tree to a file 6 wide.
        fs::create_symlink("../lone.png", root / "outside.png");
        fs::create_directories(root / "sub" / "deeper");
        EXPECT_EQ(run("convert-im6.q16 -size 5x6 gradient: " + shellQuote((root / "sub" / "c.jpg").string())), 0);
        // A link back to tree/; a walk that followed it would loop.
        fs::create_directory_symlink("..", root / "sub" / "up");
        EXPECT_EQ(run("convert-im6.q16 -size 9x6 gradient: " + shellQuote((root / "sub" / "deeper" / "d.gif").string())), 0);
        makeImage(dir / "other" / "o.png");
        // A folder link leading outside the tree; other/o.png below it must not appear.
        fs::create_directory_symlink("../other", root / "elsewhere");
        fs::create_directory(root / "empty");
    }
};

}  // namespace

TEST(BatchFolders, AFolderGivesItsImageFilesInPathOrderOnceEach) {
    Tree t;
    // a.png, outside.png and photo.dat qualify at the top. b.txt, fake.png, the hidden file and
    // folder, the two result-like names, hard.png and link.png (a.png again), the loop, the folder
    // link and empty/ all give nothing. Each entry's relative is its folder from the dropped
    // folder's own name down, with a trailing separator.
    const std::vector<FolderEntry> found = imageFilesIn(t.root.string());
    std::vector<std::string> got;
    for (const FolderEntry& e : found) {
        EXPECT_TRUE(e.error.empty()) << e.path << ": " << e.error;
        got.push_back(fs::path(e.path).lexically_relative(t.dir.path()).string() + " in " + e.relative);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"tree/a.png in tree/", "tree/outside.png in tree/",
                                             "tree/photo.dat in tree/", "tree/sub/c.jpg in tree/sub/",
                                             "tree/sub/deeper/d.gif in tree/sub/deeper/"}));
    // Dropped through a link, with a trailing separator: the same files, the link's name.
    fs::create_directory_symlink("tree", t.dir / "alias");
    // Entries come in the same order, so index 3 is sub/c.jpg, now shown under the link's name.
    const std::vector<FolderEntry> viaLink = imageFilesIn(t.dir.str() + "alias/");
    ASSERT_EQ(viaLink.size(), found.size());
    EXPECT_EQ(viaLink[3].relative, "alias/sub/");
    // An empty folder gives an empty list, not an error entry.
    EXPECT_TRUE(imageFilesIn((t.root / "empty").string()).empty());
}

TEST(BatchFolders, TooManyEntriesGiveOneErrorNotAPartialList) {
    Tree t;
    // The tree has more than six entries, so the limit yields one entry carrying the error instead
    // of the first six files.
    const std::vector<FolderEntry> found = imageFilesIn(t.root.string(), 6);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].error, "folder holds more than 6 entries");
}

TEST(BatchFolders, ResultNames) {
    struct Case { const char* name; bool result; };
    // A result name is a non-empty base, then "_Q" with a capital Q, then an optional space and
    // bracketed decimal number, then an image extension in any case. Nothing may follow the
    // extension.
    const Case cases[] = {
        {"a_Q.png", true},       {"a_Q.JPG", true},      {"a_Q (2).webp", true}, {"a b_Q (10).tiff", true},
        {"a_Q.txt", false},      {"a_q.png", false},     {"aQ.png", false},      {"a_Q (x).png", false},
        {"a_Q ().png", false},   {"a_Q(2).png", false},  {"_Q.png", false},      {"a_Q", false},
        {"a.png", false},        {"a_Q.png.bak", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isResultName(c.name), c.result) << c.name;
}

TEST(BatchFolders, ADroppedFolderIsConvertedAndMirroredBelowTheOutputFolder) {
    Tree t;
    makeImage(t.dir / "loose.png", 2);
    BatchOptions options = oneFolder(t.dir / "out");
    options.convertFolders = true;
    // With convertFolders, a folder's files become rows of their own in path order, followed by
    // the loose file. The empty folder becomes one failing row.
    const Outcomes r = convert({t.root.string(), (t.dir / "loose.png").string(), (t.root / "empty").string()}, "Png",
                          options);
    std::vector<std::string> rows;
    for (const BatchRow& row : r.rows)
        rows.push_back(row.name + " " + resultText(row.result) + " " + (row.result == RowResult::Fail ? row.reason : ""));
    EXPECT_EQ(rows, (std::vector<std::string>{"a.png success ", "outside.png success ", "photo.dat success ",
                                              "c.jpg success ", "d.gif success ", "loose.png success ",
                                              "empty fail no image files in folder"}));
    // A row's folder is the source's own folder, not the output one.
    EXPECT_EQ(r.rows[3].folder, t.root.string() + "/sub/");
    // Results mirror the tree below out/tree/, and the loose file lands directly in out/.
    // photo.dat becomes photo_Q.png.
    EXPECT_EQ(namesBelow(t.dir / "out"),
              (std::vector<std::string>{"loose_Q.png", "tree/a_Q.png", "tree/outside_Q.png", "tree/photo_Q.png",
                                        "tree/sub/c_Q.png", "tree/sub/deeper/d_Q.png"}));
    EXPECT_EQ(widthOf(t.dir / "out" / "tree" / "sub" / "deeper" / "d_Q.png"), 9);
    // outside.png converts the picture its link leads to, which is 6 wide.
    EXPECT_EQ(widthOf(t.dir / "out" / "tree" / "outside_Q.png"), 6);
    EXPECT_EQ(r.rows[4].destination, (t.dir / "out").string() + "/tree/sub/deeper/d_Q.png");
}

TEST(BatchFolders, ConvertingAFolderTwiceTakesNoResultOfTheFirstRun) {
    Tree t;
    BatchOptions options;
    options.convertFolders = true;
    // Both runs write beside the sources. Each finds the same five sources and takes none of the
    // first run's _Q files, and KeepBoth numbers the second run's results " (2)".
    for (IfExists ifExists : {IfExists::Replace, IfExists::KeepBoth}) {
        options.convert.ifExists = ifExists;
        const Outcomes r = convert({t.root.string()}, "Gif", options);
        EXPECT_EQ(r.rows.size(), 5u);
        EXPECT_EQ(r.success, 5u);
    }
    EXPECT_TRUE(fs::exists(t.root / "sub" / "deeper" / "d_Q.gif"));
    EXPECT_TRUE(fs::exists(t.root / "sub" / "c_Q (2).gif"));
    // In a subfolder, each folder's results go into its own subfolder, and the next run
    // does not go into them either.
    options.place = OutputPlace::Subfolder;
    options.convert.ifExists = IfExists::Replace;
    // With the subfolder place, results go into a "converted" folder beside each source, and both
    // passes must still find the same five sources.
    for (int pass = 0; pass < 2; ++pass) {
        const Outcomes r = convert({t.root.string()}, "Png", options);
        EXPECT_EQ(r.success, 5u);
        EXPECT_EQ(r.rows.size(), 5u);
    }
    EXPECT_TRUE(fs::exists(t.root / "sub" / "deeper" / "converted" / "d_Q.png"));
    // The second pass must not walk into tree/converted, or it would have made
    // converted/converted.
    EXPECT_FALSE(fs::exists(t.root / "converted" / "converted"));
}

TEST(BatchFolders, AMirroredLevelThatCannotBeMadeFailsItsRowsOnly) {
    Tree t;
    // A file named sub stands where the mirrored folder out/tree/sub/ must go.
    fs::create_directories(t.dir / "out" / "tree");
    writeFile(t.dir / "out" / "tree" / "sub", Bytes{'x'});  // where the folder sub must go
    BatchOptions options = oneFolder(t.dir / "out");
    options.convertFolders = true;
    const Outcomes r = convert({t.root.string()}, "Png", options);
    ASSERT_EQ(r.rows.size(), 5u);
    // The three rows directly under tree/ succeed. c.jpg in sub/ and d.gif in sub/deeper/ both
    // fail, and the deeper one names out/tree/sub/ as the level that could not be made.
    EXPECT_EQ(r.success, 3u);
    EXPECT_EQ(r.fail, 2u);
    EXPECT_EQ(r.rows[3].result, RowResult::Fail);
    EXPECT_EQ(r.rows[3].reason.rfind("cannot", 0), 0u) << r.rows[3].reason;
    EXPECT_EQ(r.rows[4].result, RowResult::Fail);
    EXPECT_EQ(r.rows[4].reason.rfind("cannot make folder " + (t.dir / "out").string() + "/tree/sub/", 0), 0u)
        << r.rows[4].reason;
}

TEST(BatchFolders, WithoutTheOptionAFolderStillFails) {
    Tree t;
    // Default options leave convertFolders off, so the folder is one failing row.
    const Outcomes r = convert({t.root.string()}, "Png", BatchOptions{});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].reason, "is a folder");
}

// A result takes its source's modification time, a byte copy as much as a converted
// picture, and also when it replaces an earlier result: through the engine, the batch
// and the CLI alike.
TEST(ModificationTime, AResultTakesItsSourcesTimeAlsoWhenItReplacesOne) {
    // Well in the past, to the nanosecond.
    const auto when = fs::file_time_type(std::chrono::nanoseconds(1'500'000'000'987'654'321LL));
    // Seven bytes that are no picture, so a result still holding them fails the byte or width
    // check below.
    const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    struct Target { const char* format; const char* ext; bool copy; };
    // Bmp is a real conversion, checked by width. Png from a PNG source is expected to be a byte
    // copy of the source.
    const Target targets[] = {{"Bmp", "bmp", false}, {"Png", "png", true}};
    for (const std::string way : {"engine", "batch", "cli"}) {
        for (const Target& t : targets) {
            for (const bool replacing : {false, true}) {
                SCOPED_TRACE(way + " to " + t.format + (replacing ? ", replacing an earlier result" : ""));
                TempDir dir;
                const fs::path source = dir / "a.png", result = dir / (std::string("a_Q.") + t.ext);
                makeImage(source, 8);
                // Set after the image is made, so the source carries exactly this time.
                fs::last_write_time(source, when);
                // The earlier result is written now, with the current time, so a result that kept
                // its own time would differ.
                if (replacing) writeFile(result, earlier);
                if (way == "engine") {
                    const ConvertOutcome out = ConvertImageEx(t.format, source.string(), dir.str(), "a");
                    ASSERT_TRUE(out.ok) << out.reason;
                } else if (way == "batch") {
                    const Outcomes out = convert({source.string()}, t.format, BatchOptions{});
                    ASSERT_EQ(out.success, 1u) << out.rows.at(0).reason;
                } else {
                    // The CLI at the PIXMUTER_CLI path runs with its output discarded. Only its
                    // exit status and the file it writes are checked.
                    ASSERT_EQ(run(std::string(PIXMUTER_CLI) + " --to " + t.format + " " + shellQuote(source.string()) +
                                  " >/dev/null 2>&1"),
                              0);
                }
                const Bytes now = readFile(result);
                if (t.copy) {
                    EXPECT_EQ(now, readFile(source));
                } else {
                    EXPECT_EQ(widthOf(result), 8);
                }
                // As nanoseconds, which a failure prints readably.
                const auto ns = [](fs::file_time_type t) { return t.time_since_epoch().count(); };
                // Nanosecond counts compare exactly. The source's own time must also be left
                // unchanged by the conversion.
                EXPECT_EQ(ns(fs::last_write_time(result)), ns(when));
                EXPECT_EQ(ns(fs::last_write_time(source)), ns(when));
            }
        }
    }
}
