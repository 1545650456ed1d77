#pragma once
// Reading a source whole and writing a destination so that it is never half-written.
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "Result.h"

namespace pix {

// Sources larger than this are refused rather than read into memory.
constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{1} << 30;

// Permission bits a result gets when nothing narrows them: read and write for all,
// less the umask.
constexpr std::uint32_t kDefaultResultPermissions = 0666;

// Reads a regular file completely (following symbolic links). Folders, FIFOs,
// devices and sockets are refused without blocking. `permissions`, when given, receives
// the file's permission bits (07777 of its mode), for a result made from it.
Result<Bytes> readSourceFile(const std::string& path, std::uint32_t* permissions = nullptr);

// The same checks and errors, with the bytes put where the caller says: `place(size)` is
// asked once for room for the file's `size` bytes (never for an empty file). Its `data`
// takes them (null: no room, "out of memory"); it need not be cleared first, as only the
// bytes read count. Where `file` is a descriptor as well, the bytes go into that file
// from its start, copied by the system from file to file without passing through this
// process's pages, `data` being this process's view of it. Returns how many bytes were
// read, fewer than `size` when the file shrank meanwhile.
struct SourceRoom {
    std::uint8_t* data = nullptr;
    int file = -1;
};
using SourcePlace = std::function<SourceRoom(std::size_t size)>;
Result<std::size_t> readSourceInto(const std::string& path, const SourcePlace& place, std::uint32_t* permissions = nullptr);

// True when `source`, with every symbolic link followed, is the very directory entry
// `destination` names (its own last component not followed): writing the destination
// would then replace the source, as when a dropped link points at a file that has the
// result's name.
bool isSameEntry(const std::string& source, const std::string& destination);

// Where a path leads, for telling whether two paths of a batch meet. `followed`: the
// entry with every symbolic link followed (empty when the file does not exist).
// `unfollowed`: the folder resolved, the last component kept as it is (the entry a
// result of that name replaces); the path itself when its folder cannot be resolved.
// `id`: device and inode of the entry, the last component not followed (0, 0 when there
// is none), which tells hard links apart from other names.
struct FileId {
    std::uint64_t device = 0, inode = 0;
    bool exists() const { return device != 0 || inode != 0; }
    auto operator<=>(const FileId&) const = default;
};
std::string followedEntry(const std::string& path);
std::string unfollowedEntry(const std::string& path);
FileId fileIdOf(const std::string& path, bool followLinks);
// True when the path, links followed, is a regular file (one readSourceFile may take).
bool isRegularFile(const std::string& path);

// Writes `data` to a hidden temporary file in the destination's folder and renames it
// over `path`. On any failure the temporary file is removed and an existing file of
// that name is left as it was. An existing file without any write permission bit
// counts as read-only and is not replaced. With `timesFrom`, the file takes that file's
// modification time before it appears under its name.
//
// Every step works relative to the open folder, so a destination whose full path is
// near or over PATH_MAX is written as long as its folder can be opened (on Windows, one
// past MAX_PATH through its extended form); the temporary name stays within the file
// system's 255-byte name limit.
//
// The result never has looser permissions than `permissions` allows: a new file gets
// its read/write bits (never execute) less the umask, a replaced file the bits that it
// and they have in common. Pass the source's bits so that a private source gives a
// private result. Ignored on Windows, where a new file takes its folder's ACL.
Status writeFileAtomically(const std::string& path, ByteView data,
                           std::uint32_t permissions = kDefaultResultPermissions, const std::string& timesFrom = {});

// Writes `data` as a new file in `folder` (a prefix ending in a separator, or empty for
// the current folder) under the first name `names` gives (called with 0, 1, 2, ... until
// it returns an empty string) that no entry of the folder has yet. The complete file
// takes each name with a link or rename that never replaces, so writers racing for the
// same names each end with a name of their own and no file is lost. Returns the path
// written (folder + name), or an empty string when every name was taken and nothing was
// written. Permissions and time as for writeFileAtomically.
using NameSource = std::function<std::string(unsigned attempt)>;
Result<std::string> writeNewFile(const std::string& folder, const NameSource& names, ByteView data,
                                 std::uint32_t permissions = kDefaultResultPermissions, const std::string& timesFrom = {});

#ifdef _WIN32
// `path` (UTF-8) as the wide-character calls take it: in the extended form "\\?\..."
// where it is too long for the plain one. Every call above goes through it.
std::wstring systemPath(const std::string& path);
#endif

// Makes the last level of `folder` (its parent must exist) unless it is a folder already,
// with the permissions a new folder gets (0777 less the umask).
Status makeFolder(const std::string& folder);

}  // namespace pix
