#pragma once
// Integers stored in a given byte order, read from and written to raw bytes. The plain
// readers trust the caller to have checked the length; ByteReader checks every access
// for data whose offsets come from the file itself.
#include <cstddef>
#include <cstdint>

#include "Result.h"

namespace pix {

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

inline void putLe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putBe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void putBe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Reads at offsets into `data` in the order a header declared (TIFF's II or MM). An
// access that would leave the data reads as 0, so a caller that checks has() once per
// record cannot be led past the end by a value it did not check.
class ByteReader {
public:
    ByteReader(ByteView data, bool little) : m_data(data), m_little(little) {}

    bool little() const { return m_little; }
    bool has(std::size_t offset, std::size_t n) const { return offset <= m_data.size() && n <= m_data.size() - offset; }
    std::uint32_t u16(std::size_t offset) const {
        if (!has(offset, 2)) return 0;
        return m_little ? le16(m_data.data() + offset) : be16(m_data.data() + offset);
    }
    std::uint32_t u32(std::size_t offset) const {
        if (!has(offset, 4)) return 0;
        return m_little ? le32(m_data.data() + offset) : be32(m_data.data() + offset);
    }

private:
    ByteView m_data;
    bool m_little;
};

}  // namespace pix
