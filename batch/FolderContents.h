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

}  // namespace pix
