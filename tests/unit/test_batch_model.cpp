// The batch model: rows, numbering across drops, totals, history and cancelling,
// with real conversions on the worker pool.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "batch/BatchModel.h"
#include "imaging/Path.h"
#include "imaging/ImageHelper.h"
#include "workers/Isolation.h"

using namespace pix;
using namespace pix::test;

namespace {

// Makes `count` identical sources in a fresh folder. ImageMagick draws a 24x16 red-to-blue
// gradient into img0.<ext>, and the extension picks the format it writes. img1 onward are byte
// copies of that file.
struct Drop {
    TempDir dir;
    std::vector<std::string> images;
    explicit Drop(int count, const char* ext = "png") {
        const std::string first = dir.str() + "img0." + ext;
        EXPECT_EQ(run("convert-im6.q16 -size 24x16 gradient:red-blue " + shellQuote(first)), 0);
        images.push_back(first);
        for (int i = 1; i < count; ++i) {
            images.push_back(dir.str() + "img" + std::to_string(i) + "." + ext);
            fs::copy_file(first, images.back());
        }
    }
};

// Row numbers in row order, to check that numbering goes on across drops or starts again.
std::vector<int> numbers(const BatchModel& m) {
    std::vector<int> out;
    for (const auto& r : m.rows()) out.push_back(r.number);
    return out;
}

}  // namespace

TEST(BatchModel, RowsAppearAtOnceAndNumberingGoesOnAcrossDrops) {
    Drop files(3);
    BatchModel model(2);
    const std::size_t first = model.drop(files.images, "Jpg");
    EXPECT_EQ(first, 0u);
    // The drop itself adds the rows, so all three are there before waitIdle. Name and folder come
    // from splitting the path, and the folder keeps its trailing separator.
    ASSERT_EQ(model.rows().size(), 3u);  // before any conversion has finished
    EXPECT_EQ(model.rows()[1].name, "img1.png");
    EXPECT_EQ(model.rows()[1].folder, files.dir.str());
    // Three rows numbered 1 to 3 leave the counter at 4, the number the next row will take.
    EXPECT_EQ(model.rowCounter(), 4);
    model.waitIdle();
    EXPECT_EQ(model.total(), 3u);
    EXPECT_EQ(model.success(), 3u);
    EXPECT_EQ(model.fail(), 0u);
    for (const auto& r : model.rows()) EXPECT_EQ(r.result, RowResult::Success) << r.reason;

    // The second drop mixes a file already converted once with a path that does not exist. The
    // missing one must end as Fail with "file not found" and CannotRead, and it counts in both
    // total and fail.
    model.drop({files.images[0], files.dir.str() + "nothing-here.png"}, "Png");
    std::vector<std::size_t> seen;
    // The callback gets the index of each row that finishes during this wait. The first drop had
    // already finished, so only the two new rows are reported.
    model.waitIdle([&](std::size_t r) { seen.push_back(r); });
    // Numbering goes on from the first drop: the new rows are 4 and 5, not 1 and 2.
    EXPECT_EQ(numbers(model), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(model.rows()[4].result, RowResult::Fail);
    EXPECT_EQ(model.rows()[4].reason, "file not found");
    EXPECT_EQ(model.rows()[4].kind, ErrorKind::CannotRead);
    EXPECT_EQ(model.total(), 5u);
    EXPECT_EQ(model.success(), 4u);
    EXPECT_EQ(model.fail(), 1u);
}

TEST(BatchModel, AFolderFailsAndTheFormatIsTheOneReadAtTheDrop) {
    Drop files(1);
    BatchModel model(1);
    // "sub/" was never created, yet a path ending in a separator still makes a row, and that row
    // fails.
    model.drop({files.dir.str() + "sub/"}, "Jpg");  // a folder dropped as such
    fs::create_directory(files.dir / "sub2");
    // An existing folder given without a separator fails with "is a folder", and its row takes the
    // folder's last component as its name.
    model.drop({(files.dir / "sub2").string()}, "Jpg");
    // Each drop carries its own format, so the one source dropped twice gives both img0_Q.gif and
    // img0_Q.bmp beside it.
    model.drop(files.images, "Gif");
    model.drop(files.images, "Bmp");
    model.waitIdle();
    EXPECT_EQ(model.rows()[0].result, RowResult::Fail);
    EXPECT_EQ(model.rows()[1].result, RowResult::Fail);
    EXPECT_EQ(model.rows()[1].name, "sub2");
    EXPECT_EQ(model.rows()[1].reason, "is a folder");
    EXPECT_EQ(model.rows()[1].kind, ErrorKind::CannotRead);
    EXPECT_TRUE(fs::exists(files.dir / "img0_Q.gif"));
    EXPECT_TRUE(fs::exists(files.dir / "img0_Q.bmp"));
}

TEST(BatchModel, CleanHistoryStartsNumberingAgainButNotWhileBusy) {
    // Forty files behind one worker keep the model busy right after the drop, and cleanHistory
    // must refuse while it is busy.
    Drop files(40);
    BatchModel model(1);
    model.drop(files.images, "Png");
    EXPECT_FALSE(model.cleanHistory());  // refused while files are pending
    model.waitIdle();
    // Once idle, cleaning empties the rows, resets the counter to 1 and zeroes all three totals.
    // The next drop is then numbered 1 and 2 again.
    ASSERT_TRUE(model.cleanHistory());
    EXPECT_TRUE(model.rows().empty());
    EXPECT_EQ(model.rowCounter(), 1);
    EXPECT_EQ(model.total() + model.success() + model.fail(), 0u);
    model.drop({files.images[0], files.images[1]}, "Png");
    model.waitIdle();
    EXPECT_EQ(numbers(model), (std::vector<int>{1, 2}));
    EXPECT_EQ(model.total(), 2u);
    EXPECT_EQ(model.success(), 2u);
}

TEST(BatchModel, CancelStopsFilesNotYetStarted) {
    // 300 files go behind one worker, and cancel comes straight after the drop. Rows not started
    // by then end as Cancelled and the others finish as Success; no row may end any other way.
    Drop files(300);
    BatchModel model(1);
    model.drop(files.images, "Gif");
    model.cancel();
    model.waitIdle();
    std::size_t cancelled = 0, converted = 0;
    for (const auto& r : model.rows()) {
        if (r.result == RowResult::Cancelled) ++cancelled;
        else if (r.result == RowResult::Success) ++converted;
        else ADD_FAILURE() << "row " << r.number << " ended as " << resultText(r.result);
    }
    EXPECT_GT(cancelled, 0u);
    EXPECT_EQ(cancelled + converted, 300u);
    EXPECT_EQ(model.total(), converted);  // cancelled files count in no total
    EXPECT_EQ(model.success(), converted);
    EXPECT_FALSE(model.busy());
    // A cancelled row writes nothing, so the .gif files in the folder must match the converted
    // count exactly.
    std::size_t written = 0;
    for (const auto& e : fs::directory_iterator(files.dir.path()))
        if (e.path().extension() == ".gif") ++written;
    EXPECT_EQ(written, converted);
}

TEST(BatchModel, ParallelResultsMatchConvertingOneAfterTheOther) {
    TempDir dir;
    // A mix of good, bad and odd inputs, each converted both ways. Every good source is a
    // different picture, so that a result written under another file's name shows.
    fs::create_directory(dir / "c");
    // For i = 0..23, every third (0, 3, ..., 21, eight in all) is a one-byte ".bad" file. The
    // other sixteen are PNG plasma pictures seeded by i and 30+i pixels wide. A folder and a
    // three-byte b.png follow, making 26 rows, 16 of them good.
    std::vector<std::string> paths;
    for (int i = 0; i < 24; ++i) {
        const std::string name = dir.str() + "f" + std::to_string(i) + (i % 3 == 0 ? ".bad" : ".png");
        if (i % 3 == 0) writeFile(name, Bytes{'x'});
        else ASSERT_EQ(run("convert-im6.q16 -seed " + std::to_string(i) + " -size " + std::to_string(30 + i) +
                           "x20 plasma:fractal " + shellQuote(name)), 0);
        paths.push_back(name);
    }
    paths.push_back((dir / "c").string());
    writeFile(dir / "b.png", Bytes{1, 2, 3});
    paths.push_back(dir.str() + "b.png");
    for (const char* format : {"Tiff", "Gif"}) {
        SCOPED_TRACE(format);
        const std::string ext = std::string(format) == "Tiff" ? "tiff" : "gif";
        // Three workers per format, so rows may finish out of order.
        BatchModel model(3);
        model.drop(paths, format);
        model.waitIdle();
        ASSERT_EQ(model.rows().size(), paths.size());
        // What the workers wrote, taken away before the same files are converted one by one.
        std::vector<std::optional<Bytes>> parallel;
        for (const std::string& path : paths) {
            const PathParts p = splitPath(path);
            // The name a default drop gives its result: the source's folder, its base name, "_Q"
            // and the format's extension.
            const fs::path dest = p.folder + p.baseName + "_Q." + ext;
            if (fs::exists(dest)) {
                parallel.push_back(readFile(dest));
                // Removed so the one-by-one conversion below writes its own file at this name.
                // That file is then compared byte for byte with what the worker wrote.
                fs::remove(dest);
            } else {
                parallel.push_back(std::nullopt);
            }
        }
        int written = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            const PathParts p = splitPath(paths[i]);
            // The engine called directly, one file at a time, is the reference for each row's
            // result, reason and bytes.
            const ConvertOutcome serial = ConvertImageEx(format, paths[i], p.folder, p.baseName);
            const BatchRow& row = model.rows()[i];
            EXPECT_EQ(row.result == RowResult::Success, serial.ok);
            // A successful row carries an empty reason; a failed one carries the same reason as
            // the direct call.
            EXPECT_EQ(row.reason, serial.ok ? "" : serial.reason);
            ASSERT_EQ(parallel[i].has_value(), serial.ok);
            if (!serial.ok) continue;
            EXPECT_EQ(*parallel[i], readFile(serial.destination));
            fs::remove(serial.destination);
            ++written;
        }
        // The sixteen PNGs convert in both formats, and the other ten rows fail.
        EXPECT_EQ(written, 16);
        EXPECT_EQ(model.success(), 16u);
        // No row is skipped or cancelled here, so total is exactly success plus fail.
        EXPECT_EQ(model.total(), model.success() + model.fail());
    }
}
