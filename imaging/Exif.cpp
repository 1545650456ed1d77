#include "Exif.h"

#include <cstring>

#include "ByteOrder.h"

namespace pix {

namespace {

constexpr std::uint32_t kOrientationTag = 0x0112;
constexpr std::uint32_t kTypeShort = 3;
constexpr std::uint32_t kTypeLong = 4;

}  // namespace

int exifOrientation(ByteView data) {
    static constexpr std::uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (data.size() >= 6 && std::memcmp(data.data(), kPrefix, 6) == 0) data = data.subspan(6);
    if (data.size() < 8) return 1;

    const bool little = data[0] == 'I' && data[1] == 'I';
    if (!little && (data[0] != 'M' || data[1] != 'M')) return 1;
    const ByteReader r(data, little);
    if (r.u16(2) != 42) return 1;

    // Offsets count from the start of the TIFF header, which is where `data` now begins.
    const std::uint32_t ifd = r.u32(4);
    if (!r.has(ifd, 2)) return 1;
    const std::uint32_t count = r.u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = std::size_t{ifd} + 2 + std::size_t{i} * 12;
        if (!r.has(e, 12)) return 1;
        if (r.u16(e) != kOrientationTag) continue;
        // Value fits the entry itself; a LONG is tolerated since some writers use it.
        std::uint32_t value = 0;
        const std::uint32_t type = r.u16(e + 2);
        if (type == kTypeShort) value = r.u16(e + 8);
        else if (type == kTypeLong) value = r.u32(e + 8);
        else return 1;
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

}  // namespace pix
