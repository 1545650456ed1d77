// A dropped folder's expansion into rows, timed on the owner thread, where it runs.
//
//   folder-bench SOURCE COUNT FOLDER [PER_FOLDER]
//
// Makes COUNT copies of SOURCE (copies, not links: a file met twice is one row) in
// subfolders of PER_FOLDER files each (100 by default) below FOLDER, with one file
// that is no image in every subfolder, then times imageFilesIn() on the tree and a
// drop() of it with convertFolders, cancelled at once. Each is run twice: the first
// after the tree was just written (the page cache holds it, as it would hold a folder
// the user just looked at), the second right after. Prints one JSON object.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "batch/BatchModel.h"
#include "batch/FolderContents.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: folder-bench SOURCE COUNT FOLDER [PER_FOLDER]\n");
        return 2;
    }
    const fs::path source = argv[1];
    const int count = std::stoi(argv[2]);
    const fs::path folder = argv[3];
    const int perFolder = argc > 4 ? std::stoi(argv[4]) : 100;

    fs::remove_all(folder);
    const std::string ext = source.extension().string();
    int folders = 0;
    for (int i = 0; i < count; ++i) {
        const fs::path sub = folder / ("d" + std::to_string(i / perFolder));
        if (i % perFolder == 0) {
            fs::create_directories(sub);
            std::FILE* note = std::fopen((sub / "notes.txt").c_str(), "w");
            if (note) {
                std::fputs("not an image\n", note);
                std::fclose(note);
            }
            ++folders;
        }
        char name[32];
        std::snprintf(name, sizeof name, "f%05d", i);
        fs::copy_file(source, sub / (name + ext));
    }

    double expandMs[2] = {0, 0}, dropMs[2] = {0, 0};
    std::size_t found = 0, rows = 0;
    for (int round = 0; round < 2; ++round) {
        auto t0 = Clock::now();
        found = pix::imageFilesIn(folder.string()).size();
        expandMs[round] = ms(Clock::now() - t0);

        pix::BatchModel model(1);
        pix::BatchOptions options;
        options.convertFolders = true;
        options.place = pix::OutputPlace::OneFolder;
        options.outputFolder = (folder.parent_path() / "folder-bench-out").string();
        t0 = Clock::now();
        const std::size_t first = model.drop({folder.string()}, "Png", options);
        dropMs[round] = ms(Clock::now() - t0);
        rows = model.rows().size() - first;
        model.cancel();
        model.waitIdle();
    }
    fs::remove_all(folder.parent_path() / "folder-bench-out");
    std::printf("{\"files\": %d, \"folders\": %d, \"found\": %zu, \"rows\": %zu, "
                "\"expand_ms\": [%.1f, %.1f], \"drop_ms\": [%.1f, %.1f]}\n",
                count, folders, found, rows, expandMs[0], expandMs[1], dropMs[0], dropMs[1]);
    return found == static_cast<std::size_t>(count) && rows == found ? 0 : 1;
}
