#pragma once
// libtiff over memory, for TIFF's reader (tiff_read.cpp) and writer (tiff_write.cpp):
// streams in and out of a buffer, and handles that report nothing to stderr.
#include <tiffio.h>

#include <cstdint>
#include <memory>

#include "../Result.h"

namespace pix::tiff {

// Some old-style reports inside libtiff (and any made before a handle exists) go to
// the process-wide handlers, whose default prints to stderr. Replacing them once with
// nothing keeps the library quiet; every handle also gets handlers of its own.
void silenceProcessWideHandlers();

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// The file being read, for a handle opened with `reading`.
struct MemoryIn {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t pos = 0;
};
// The file being written, growing as libtiff writes it.
struct MemoryOut {
    Bytes buf;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
};

// A handle on `handle` (a MemoryIn when `reading`, else a MemoryOut) whose reports go
// nowhere and whose own buffers stay within the frame budget; null when libtiff refuses.
TiffPtr openWithOptions(const char* mode, thandle_t handle, bool reading);

}  // namespace pix::tiff
