#include "Exif.h"

#include <cstring>

namespace pix {

namespace {

struct Reader {
    ByteView d;
    bool little;

    bool has(std::size_t offset, std::size_t n) const { return offset <= d.size() && n <= d.size() - offset; }
    std::uint32_t u16(std::size_t o) const {
        return little ? d[o] | (d[o + 1] << 8) : (d[o] << 8) | d[o + 1];
    }
    std::uint32_t u32(std::size_t o) const {
        return little ? d[o] | (d[o + 1] << 8) | (d[o + 2] << 16) | (std::uint32_t{d[o + 3]} << 24)
                      : (std::uint32_t{d[o]} << 24) | (d[o + 1] << 16) | (d[o + 2] << 8) | d[o + 3];
    }
};

constexpr std::uint32_t kOrientationTag = 0x0112;
constexpr std::uint32_t kTypeShort = 3;
constexpr std::uint32_t kTypeLong = 4;

}  // namespace

int exifOrientation(ByteView data) {
    static constexpr std::uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (data.size() >= 6 && std::memcmp(data.data(), kPrefix, 6) == 0) data = data.subspan(6);
    if (data.size() < 8) return 1;

    Reader r{data, false};
    if (data[0] == 'I' && data[1] == 'I') r.little = true;
    else if (data[0] != 'M' || data[1] != 'M') return 1;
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
