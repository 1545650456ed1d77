/*
 * Lists the image files under a dropped folder in two passes. Walk first reads every folder
 * recursively into a list, keeping in-place error entries and skipping hidden names, folders
 * reached through links, files or folders already seen by FileId, and earlier results.
 * listImageFiles then sniffs each listed file's first bytes and hands on the matches. A stop
 * request ends either pass, and an entry overflow replaces the whole list with one error entry.
 * imageFilesIn collects the same entries into a vector and never stops.
 */
#include "FolderContents.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "imaging/Codec.h"
#include "imaging/FileIO.h"
#include "imaging/ImageHelper.h"
#include "imaging/Path.h"

namespace pix {

namespace fs = std::filesystem;

namespace {

// Enough for every signature in the registry, an ISO-BMFF brand list included.
constexpr std::size_t kSniffBytes = 512;

// Copies the UTF-8 bytes into a std::string, whatever character type u8string() returns.
std::string utf8(const fs::path& p) {
    const auto text = p.u8string();
    return std::string(text.begin(), text.end());
}

bool sniffImage(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::uint8_t head[kSniffBytes];
    in.read(reinterpret_cast<char*>(head), sizeof head);
    // gcount() is what was actually read, so a 10-byte file is judged on its 10 bytes, and an
    // empty or unreadable one is never an image.
    const auto got = static_cast<std::size_t>(in.gcount());
    return got > 0 && findCodec(ByteView(head, got)) != nullptr;
}

// The first pass: what the folders hold, each file not yet sniffed.
struct Walk {
    std::size_t maxEntries = kMaxFolderEntries;
    // Set by listImageFiles before folder() runs; folder() calls it without a null check.
    const std::function<bool()>* stopped = nullptr;
    bool stop = false;
    std::size_t visited = 0;
    bool overflow = false;
    std::set<FileId> seenFolders, seenFiles;
    std::vector<FolderEntry> out;

    // Gathers one folder's entries before recursing, so the sort puts each subfolder's files at
    // its place in name order.
    void folder(const fs::path& dir, const std::string& relative) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            out.push_back(FolderEntry{utf8(dir), relative, "cannot read folder: " + ec.message()});
            return;
        }
        struct Item {
            std::string name;
            fs::directory_entry entry;
        };
        std::vector<Item> items;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if ((*stopped)()) {
                stop = true;
                return;
            }
            // Counts across the whole walk, hidden names included: with maxEntries 3, the fourth
            // entry anywhere sets overflow.
            if (++visited > maxEntries) {
                overflow = true;
                return;
            }
            std::string name = utf8(it->path().filename());
            if (!name.empty() && name[0] != '.') items.push_back(Item{std::move(name), *it});
        }
        if (ec) {
            out.push_back(FolderEntry{utf8(dir), relative, "cannot read folder: " + ec.message()});
            return;
        }
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
        for (const Item& item : items) {
            if (overflow || stop) return;
            const std::string path = utf8(item.entry.path());
            if (item.entry.is_symlink(ec)) {
                // is_regular_file() follows the link, so a link to a file is kept.
                if (!item.entry.is_regular_file(ec)) continue;  // folders through links are not followed
            } else if (item.entry.is_directory(ec)) {
                const FileId id = fileIdOf(path, false);
                // lstat identity, so a folder mounted twice is read once; the root is registered
                // first in listImageFiles.
                if (id.exists() && !seenFolders.insert(id).second) continue;
                folder(item.entry.path(), relative + item.name + kNativeSeparator);
                continue;
            } else if (!item.entry.is_regular_file(ec)) {
                continue;  // devices, FIFOs, sockets
            }
            if (isResultName(item.name)) continue;
            // Follows links, so a link and its target share an id, and whichever comes first in
            // path order is listed.
            const FileId id = fileIdOf(path, true);
            if (id.exists() && !seenFiles.insert(id).second) continue;
            out.push_back(FolderEntry{path, relative, {}});
        }
    }
};

}  // namespace

bool isImageFile(const std::string& path) { return sniffImage(fs::u8path(path)); }

bool listImageFiles(const std::string& folder, const std::function<void(FolderEntry&&)>& found,
                    const std::function<bool()>& stopped, std::size_t maxEntries) {
    Walk walk;
    walk.maxEntries = maxEntries;
    walk.stopped = &stopped;
    // The dropped folder keeps its name below an output folder; a trailing separator names
    // the same folder.
    const std::string trimmed = withoutTrailingSeparators(folder);
    const PathParts parts = splitPath(trimmed);
    const std::string relative = parts.name.empty() ? std::string() : parts.name + kNativeSeparator;
    const fs::path root = fs::u8path(trimmed);
    const FileId id = fileIdOf(trimmed, true);
    if (id.exists()) walk.seenFolders.insert(id);
    walk.folder(root, relative);
    if (walk.stop) return false;
    if (walk.overflow) {
        // The caller gets this single error entry instead of a partial list; true because nothing
        // stopped it.
        found(FolderEntry{folder, relative, "folder holds more than " + std::to_string(maxEntries) + " entries"});
        return true;
    }
    for (FolderEntry& entry : walk.out) {
        if (stopped()) return false;
        // Error entries pass through without a sniff.
        if (!entry.error.empty() || sniffImage(fs::u8path(entry.path))) found(std::move(entry));
    }
    return true;
}

std::vector<FolderEntry> imageFilesIn(const std::string& folder, std::size_t maxEntries) {
    std::vector<FolderEntry> out;
    // The stop callback never says yes, so the returned flag is always true and ignored.
    listImageFiles(folder, [&](FolderEntry&& e) { out.push_back(std::move(e)); }, [] { return false; }, maxEntries);
    return out;
}

}  // namespace pix
