#include "Exif.h"

#include <cstring>
#include <utility>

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

namespace {

ByteView withoutPrefix(ByteView data) {
    static constexpr std::uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (data.size() >= 6 && std::memcmp(data.data(), kPrefix, 6) == 0) return data.subspan(6);
    return data;
}

// The byte offset of IFD0's Orientation entry, or 0 when there is none.
std::size_t orientationEntry(const Reader& r) {
    const std::uint32_t ifd = r.u32(4);
    if (!r.has(ifd, 2)) return 0;
    const std::uint32_t count = r.u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = std::size_t{ifd} + 2 + std::size_t{i} * 12;
        if (!r.has(e, 12)) return 0;
        if (r.u16(e) == kOrientationTag) return e;
    }
    return 0;
}

bool openTiff(ByteView data, Reader& r) {
    if (data.size() < 8) return false;
    r = Reader{data, false};
    if (data[0] == 'I' && data[1] == 'I') r.little = true;
    else if (data[0] != 'M' || data[1] != 'M') return false;
    return r.u16(2) == 42;
}

void put16(Bytes& b, std::size_t o, std::uint32_t v, bool little) {
    b[o + (little ? 0 : 1)] = static_cast<std::uint8_t>(v & 0xFF);
    b[o + (little ? 1 : 0)] = static_cast<std::uint8_t>(v >> 8);
}

// The value of tiff:Orientation and where its digit sits in the packet.
std::pair<int, std::size_t> findXmpOrientation(std::string_view text) {
    for (std::size_t at = text.find("tiff:Orientation"); at != std::string_view::npos;
         at = text.find("tiff:Orientation", at + 1)) {
        std::size_t p = at + 16;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
        if (p < text.size() && text[p] == '=') {  // attribute: tiff:Orientation="6"
            ++p;
            while (p < text.size() && text[p] == ' ') ++p;
            if (p < text.size() && (text[p] == '"' || text[p] == '\'')) ++p;
            else continue;
        } else if (p < text.size() && text[p] == '>') {  // element: <tiff:Orientation>6</...>
            ++p;
            while (p < text.size() && (text[p] == ' ' || text[p] == '\r' || text[p] == '\n' || text[p] == '\t')) ++p;
        } else {
            continue;
        }
        if (p < text.size() && text[p] >= '1' && text[p] <= '8' &&
            (p + 1 >= text.size() || text[p + 1] < '0' || text[p + 1] > '9'))
            return {text[p] - '0', p};
    }
    return {0, 0};
}

}  // namespace

int exifOrientationTag(ByteView data) {
    Reader r{};
    if (!openTiff(withoutPrefix(data), r)) return 0;
    const std::size_t e = orientationEntry(r);
    if (!e) return 0;
    const std::uint32_t type = r.u16(e + 2);
    const std::uint32_t value = type == kTypeShort ? r.u16(e + 8) : type == kTypeLong ? r.u32(e + 8) : 0;
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
}

Bytes exifForResult(ByteView data) {
    data = withoutPrefix(data);
    Reader r{};
    if (!openTiff(data, r)) return {};
    Bytes out(data.begin(), data.end());
    const std::uint32_t ifd = r.u32(4);
    if (!r.has(ifd, 2)) return {};
    if (const std::size_t e = orientationEntry(r); e && r.u16(e + 2) == kTypeShort) {
        put16(out, e + 8, 1, r.little);
    } else if (e && r.u16(e + 2) == kTypeLong) {
        put16(out, e + 2, kTypeShort, r.little);
        std::memset(out.data() + e + 8, 0, 4);
        put16(out, e + 8, 1, r.little);
    }
    // IFD1 (the thumbnail) is reached only through IFD0's next-IFD link; cutting the
    // link leaves its bytes unreferenced, which every reader treats as absent.
    const std::size_t next = std::size_t{ifd} + 2 + std::size_t{r.u16(ifd)} * 12;
    if (r.has(next, 4)) std::memset(out.data() + next, 0, 4);
    return out;
}

Bytes exifPayload(ByteView data) {
    data = withoutPrefix(data);
    Reader r{};
    if (!openTiff(data, r)) return {};
    return Bytes(data.begin(), data.end());
}

int xmpOrientation(ByteView xmp) {
    return findXmpOrientation(std::string_view(reinterpret_cast<const char*>(xmp.data()), xmp.size())).first;
}

Bytes xmpForResult(ByteView xmp) {
    Bytes out(xmp.begin(), xmp.end());
    const std::string_view text(reinterpret_cast<const char*>(out.data()), out.size());
    if (auto [value, at] = findXmpOrientation(text); value) out[at] = '1';
    return out;
}

Bytes exifFromRawProfile(std::string_view text) {
    // "\nexif\n    <decimal length>\n<hex digits, wrapped>"
    std::size_t p = 0;
    while (p < text.size() && (text[p] == '\n' || text[p] == '\r')) ++p;
    while (p < text.size() && text[p] != '\n') ++p;  // the profile's name
    while (p < text.size() && (text[p] == '\n' || text[p] == ' ')) ++p;
    std::size_t length = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && length < (std::size_t{1} << 26))
        length = length * 10 + static_cast<std::size_t>(text[p++] - '0');
    if (length == 0 || length > text.size()) return {};
    Bytes out;
    out.reserve(length);
    int high = -1;
    for (; p < text.size() && out.size() < length; ++p) {
        const char c = text[p];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) high = v;
        else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (out.size() != length) return {};
    // Some writers keep JPEG's "Exif\0\0" in front of the TIFF header.
    Reader r{};
    const ByteView bare = withoutPrefix(out);
    if (!openTiff(bare, r)) return {};
    return Bytes(bare.begin(), bare.end());
}

int orientationFrom(ByteView exif, ByteView xmp) {
    if (const int o = exifOrientationTag(exif)) return o;
    if (const int o = xmpOrientation(xmp)) return o;
    return 1;
}

}  // namespace pix
