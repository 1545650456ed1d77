#include "Exif.h"

#include <cstring>
#include <optional>
#include <utility>

#include "ByteOrder.h"

namespace pix {

namespace {

constexpr std::uint32_t kOrientationTag = 0x0112;
constexpr std::uint32_t kTypeShort = 3;
constexpr std::uint32_t kTypeLong = 4;

}  // namespace

namespace {

ByteView withoutPrefix(ByteView data) {
    static constexpr std::uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (data.size() >= 6 && std::memcmp(data.data(), kPrefix, 6) == 0) return data.subspan(6);
    return data;
}

// The byte offset of IFD0's Orientation entry, or 0 when there is none.
std::size_t orientationEntry(const ByteReader& r) {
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

// A reader in the header's byte order, when the data starts with a TIFF header.
std::optional<ByteReader> openTiff(ByteView data) {
    if (data.size() < 8) return std::nullopt;
    const bool little = data[0] == 'I' && data[1] == 'I';
    if (!little && (data[0] != 'M' || data[1] != 'M')) return std::nullopt;
    ByteReader r(data, little);
    if (r.u16(2) != 42) return std::nullopt;
    return r;
}

void put16(Bytes& b, std::size_t o, std::uint32_t v, bool little) {
    if (little) putLe16(b.data() + o, v);
    else putBe16(b.data() + o, v);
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
    const auto tiff = openTiff(withoutPrefix(data));
    if (!tiff) return 0;
    const ByteReader& r = *tiff;
    const std::size_t e = orientationEntry(r);
    if (!e) return 0;
    const std::uint32_t type = r.u16(e + 2);
    const std::uint32_t value = type == kTypeShort ? r.u16(e + 8) : type == kTypeLong ? r.u32(e + 8) : 0;
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
}

Bytes exifForResult(ByteView data) {
    data = withoutPrefix(data);
    const auto tiff = openTiff(data);
    if (!tiff) return {};
    const ByteReader& r = *tiff;
    Bytes out(data.begin(), data.end());
    const std::uint32_t ifd = r.u32(4);
    if (!r.has(ifd, 2)) return {};
    if (const std::size_t e = orientationEntry(r); e && r.u16(e + 2) == kTypeShort) {
        put16(out, e + 8, 1, r.little());
    } else if (e && r.u16(e + 2) == kTypeLong) {
        put16(out, e + 2, kTypeShort, r.little());
        std::memset(out.data() + e + 8, 0, 4);
        put16(out, e + 8, 1, r.little());
    }
    // IFD1 (the thumbnail) is reached only through IFD0's next-IFD link; cutting the
    // link leaves its bytes unreferenced, which every reader treats as absent.
    const std::size_t next = std::size_t{ifd} + 2 + std::size_t{r.u16(ifd)} * 12;
    if (r.has(next, 4)) std::memset(out.data() + next, 0, 4);
    return out;
}

Bytes exifPayload(ByteView data) {
    data = withoutPrefix(data);
    if (!openTiff(data)) return {};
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
    const ByteView bare = withoutPrefix(out);
    if (!openTiff(bare)) return {};
    return Bytes(bare.begin(), bare.end());
}

int exifOrientation(ByteView data) {
    const int o = exifOrientationTag(data);
    return o ? o : 1;
}

int orientationFrom(ByteView exif, ByteView xmp) {
    if (const int o = exifOrientationTag(exif)) return o;
    if (const int o = xmpOrientation(xmp)) return o;
    return 1;
}

}  // namespace pix
