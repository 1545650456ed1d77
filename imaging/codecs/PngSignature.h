#pragma once
// What PNG's reader (png_read.cpp) and writer (png_write.cpp) share.
#include <cstdint>

namespace pix::png {

inline constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace pix::png
