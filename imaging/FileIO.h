#pragma once
// Reading a source whole and writing a destination so that it is never half-written.
#include <string>

#include "Result.h"

namespace pix {

// Sources larger than this are refused rather than read into memory.
constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{1} << 30;

// Reads a regular file completely (following symbolic links). Folders, FIFOs,
// devices and sockets are refused without blocking.
Result<Bytes> readSourceFile(const std::string& path);

// True when `source`, with every symbolic link followed, is the very directory entry
// `destination` names (its own last component not followed): writing the destination
// would then replace the source, as when a dropped link points at a file that has the
// result's name.
bool isSameEntry(const std::string& source, const std::string& destination);

// Writes `data` to a hidden temporary file in the destination's folder and renames it
// over `path`. On any failure the temporary file is removed and an existing file of
// that name is left as it was. An existing file without any write permission bit
// counts as read-only and is not replaced. With `timesFrom`, the file takes that file's
// modification time before it appears under its name.
Status writeFileAtomically(const std::string& path, ByteView data, const std::string& timesFrom = {});

}  // namespace pix
