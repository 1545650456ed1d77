#pragma once
// What a dropped folder adds to a batch when folders' contents are converted.
//
// A file counts when its first bytes are recognised by the engine's registry, not by its
// extension: the registry stays the one table of formats, a mislabelled picture is not
// missed, and sidecars (.xmp, .txt, Thumbs.db) do not fill the list with failures. The
// price is one small read per file, measured in docs/benchmarks.md.
//
// Left out: names starting with "." (hidden files and folders), folders reached through
// a symbolic link (a link to a parent or to "/" must not pull in the whole disk; a link
// to a file is taken), a folder or file met a second time (bind mounts, hard links and
// file links inside the tree: by device and inode, the first in path order wins), and
// earlier results ("<base>_Q.<ext>" and "<base>_Q (N).<ext>" for a format the program
// writes), so that converting a folder twice does not convert the first run's results.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pix {

struct FolderEntry {
    std::string path;      // a file to convert; or, with `error`, what could not be listed
    std::string relative;  // its folder below the dropped folder's parent: "Photos/2024/"
    std::string error;     // why `path` adds no files; empty for a file
};

// Files are visited in path order, each folder's entries sorted by name (byte order) with
// a subfolder's files in place of the subfolder. More than `maxEntries` directory entries
// in all give one entry with an error instead of a partial list.
inline constexpr std::size_t kMaxFolderEntries = 200000;
std::vector<FolderEntry> imageFilesIn(const std::string& folder, std::size_t maxEntries = kMaxFolderEntries);

// The same entries handed to `found` one by one, as soon as each file's content is known:
// the folders are read first (which is what the entry limit bounds), then each file is
// sniffed in path order. `stopped` is asked before every entry and file; once it says
// yes, nothing more is found. Returns false when stopped.
bool listImageFiles(const std::string& folder, const std::function<void(FolderEntry&&)>& found,
                    const std::function<bool()>& stopped, std::size_t maxEntries = kMaxFolderEntries);

// Whether the first bytes of the file are a format the registry reads: the test that
// decides what a folder adds, and what may claim a result at a drop.
bool isImageFile(const std::string& path);

}  // namespace pix
