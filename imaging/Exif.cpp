/*
 * Reads TIFF-structured EXIF blocks, with or without JPEG's six-byte prefix, through openTiff and
 * a ByteReader in the header's byte order. orientationEntry walks IFD0's 12-byte entries to find
 * Orientation; the same lookup serves both reading the tag and rewriting it to 1 in a copy. XMP
 * packets are scanned as text for tiff:Orientation and patched one digit in place. exifDirectories
 * reads IFD0 and at most the Exif and GPS sub-directories into ExifEntry values, all drawing on
 * one shared byte budget. Reads are guarded by has(), so damaged input yields 0, empty bytes or
 * nullopt.
 */
#include "Exif.h"

#include <bit>
#include <cstring>
#include <limits>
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

// A block without the prefix comes back unchanged, so every caller accepts both forms.
ByteView withoutPrefix(ByteView data) {
    static constexpr std::uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (data.size() >= 6 && std::memcmp(data.data(), kPrefix, 6) == 0) return data.subspan(6);
    return data;
}

// The byte offset of IFD0's Orientation entry, or 0 when there is none.
std::size_t orientationEntry(const ByteReader& r) {
    // Offset 4 of the header holds IFD0's offset; openTiff has already checked that these 8 bytes
    // exist.
    const std::uint32_t ifd = r.u32(4);
    if (!r.has(ifd, 2)) return 0;
    const std::uint32_t count = r.u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries follow the 2-byte count: entry 2 of an IFD at 8 starts at 8+2+24=34. The sum is
        // widened to size_t so a large offset cannot wrap.
        const std::size_t e = std::size_t{ifd} + 2 + std::size_t{i} * 12;
        if (!r.has(e, 12)) return 0;
        // A truncated table ends the search with 0. The header occupies offset 0, so 0 can never
        // be a real entry.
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
    // The 42 is read in the header's own byte order, so it holds for "II" and "MM" alike.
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
        // 16 is the length of "tiff:Orientation", so p starts just past the name.
        std::size_t p = at + 16;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
        if (p < text.size() && text[p] == '=') {  // attribute: tiff:Orientation="6"
            ++p;
            while (p < text.size() && text[p] == ' ') ++p;
            // An unquoted value is not taken; continue moves on to the next occurrence of the
            // name.
            if (p < text.size() && (text[p] == '"' || text[p] == '\'')) ++p;
            else continue;
        } else if (p < text.size() && text[p] == '>') {  // element: <tiff:Orientation>6</...>
            ++p;
            while (p < text.size() && (text[p] == ' ' || text[p] == '\r' || text[p] == '\n' || text[p] == '\t')) ++p;
        } else {
            continue;
        }
        // Only a single digit 1..8 that no other digit follows is accepted, so "12" is never read
        // as 1.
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
    // The value sits in the entry's value field at e+8: a SHORT is read as u16, a LONG as u32, and
    // any other type as 0.
    const std::uint32_t value = type == kTypeShort ? r.u16(e + 8) : type == kTypeLong ? r.u32(e + 8) : 0;
    // An out-of-range value counts as absent, which lets orientationFrom fall back to XMP.
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
}

Bytes exifForResult(ByteView data) {
    data = withoutPrefix(data);
    const auto tiff = openTiff(data);
    if (!tiff) return {};
    const ByteReader& r = *tiff;
    // The prefix is already gone from data, so offsets read through r index out directly.
    Bytes out(data.begin(), data.end());
    const std::uint32_t ifd = r.u32(4);
    if (!r.has(ifd, 2)) return {};
    if (const std::size_t e = orientationEntry(r); e && r.u16(e + 2) == kTypeShort) {
        put16(out, e + 8, 1, r.little());
    } else if (e && r.u16(e + 2) == kTypeLong) {
        // A LONG entry is rewritten as a SHORT. The type changes, all four value bytes are zeroed,
        // and 1 goes in the first two, so the field reads 1 in either byte order.
        put16(out, e + 2, kTypeShort, r.little());
        std::memset(out.data() + e + 8, 0, 4);
        put16(out, e + 8, 1, r.little());
    }
    // IFD1 (the thumbnail) is reached only through IFD0's next-IFD link; cutting the
    // link leaves its bytes unreferenced, which every reader treats as absent.
    const std::size_t next = std::size_t{ifd} + 2 + std::size_t{r.u16(ifd)} * 12;
    // The next-IFD link sits right after IFD0's last entry: for an IFD at 8 with 3 entries, at
    // 8+2+36=46. It is zeroed only when those 4 bytes lie inside the block.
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
    // Only the digit's byte changes, so the packet keeps its length and layout.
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
    // Digits stop being taken once length reaches 2^26, so the multiplication cannot overflow.
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && length < (std::size_t{1} << 26))
        length = length * 10 + static_cast<std::size_t>(text[p++] - '0');
    // Each byte needs two hex characters, so a length beyond the text cannot be met. A length of 0
    // means no block.
    if (length == 0 || length > text.size()) return {};
    Bytes out;
    out.reserve(length);
    int high = -1;
    // Characters that are not hex, such as the wrapping newlines, are skipped. Two nibbles make a
    // byte, high first: "4d" gives 0x4D.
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
    // Fewer hex digits than the declared length rejects the whole profile.
    if (out.size() != length) return {};
    // Some writers keep JPEG's "Exif\0\0" in front of the TIFF header.
    const ByteView bare = withoutPrefix(out);
    if (!openTiff(bare)) return {};
    return Bytes(bare.begin(), bare.end());
}

namespace {

constexpr std::uint32_t kExifIfdTag = 0x8769;
constexpr std::uint32_t kGpsIfdTag = 0x8825;

// Converts the value at `at` by type code. Signed codes are reinterpreted through casts, and a
// rational divides its two halves (72/1 gives 72.0), with a zero denominator giving NaN.
double numberAt(const ByteReader& r, std::uint32_t type, std::size_t at) {
    switch (type) {
        case 3: return r.u16(at);
        case 4:
        case 13: return r.u32(at);
        case 8: return static_cast<std::int16_t>(r.u16(at));
        case 9: return static_cast<std::int32_t>(r.u32(at));
        case 5: {
            const std::uint32_t den = r.u32(at + 4);
            return den ? static_cast<double>(r.u32(at)) / den : std::numeric_limits<double>::quiet_NaN();
        }
        case 10: {
            const auto den = static_cast<std::int32_t>(r.u32(at + 4));
            return den ? static_cast<double>(static_cast<std::int32_t>(r.u32(at))) / den
                       : std::numeric_limits<double>::quiet_NaN();
        }
        case 11: return std::bit_cast<float>(r.u32(at));
        case 12: {
            // A double is read as two 32-bit halves; which half is the high one depends on the
            // byte order.
            const std::uint64_t hi = r.u32(r.little() ? at + 4 : at), lo = r.u32(r.little() ? at : at + 4);
            return std::bit_cast<double>(hi << 32 | lo);
        }
        default: return 0;
    }
}

// The entries of the directory at `ifd`; `budget` is what is left of the bytes that
// out-of-line values may take in all, so entries that share one large value cannot
// multiply it.
std::vector<ExifEntry> readDirectory(ByteView data, const ByteReader& r, std::uint32_t ifd, std::size_t& budget) {
    std::vector<ExifEntry> entries;
    if (!r.has(ifd, 2)) return entries;
    const std::uint32_t count = r.u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = std::size_t{ifd} + 2 + std::size_t{i} * 12;
        // A truncated table ends the directory, but the entries read before it are kept.
        if (!r.has(e, 12)) break;
        ExifEntry entry;
        entry.tag = static_cast<std::uint16_t>(r.u16(e));
        entry.type = static_cast<std::uint16_t>(r.u16(e + 2));
        entry.count = r.u32(e + 4);
        // The product is widened to 64 bits, so a count near 2^32 times 8 bytes cannot wrap to a
        // small size.
        const std::uint32_t size = exifTypeSize(entry.type);
        if (!size || !entry.count) continue;
        const std::uint64_t bytes = std::uint64_t{entry.count} * size;
        std::size_t at = e + 8;
        // Values of 4 bytes or fewer lie in the entry itself at e+8; larger ones lie at the offset
        // stored there.
        if (bytes > 4) {
            at = r.u32(e + 8);
            // Only this entry is dropped. Example: a 1000-byte block holds two entries pointing at
            // one 600-byte value; the first takes 600 of the budget, and the second no longer
            // fits.
            if (!r.has(at, bytes) || bytes > budget) continue;
            budget -= static_cast<std::size_t>(bytes);
        }
        if (entry.type == 2 || entry.type == 7) {
            entry.bytes.assign(data.begin() + at, data.begin() + at + bytes);
        } else {
            entry.numbers.reserve(entry.count);
            for (std::uint32_t k = 0; k < entry.count; ++k) {
                const std::size_t v = at + std::size_t{k} * size;
                // Code 1 is read as an unsigned byte and code 6 as a signed byte, since numberAt
                // reads neither.
                if (entry.type == 1) entry.numbers.push_back(data[v]);
                else if (entry.type == 6) entry.numbers.push_back(static_cast<std::int8_t>(data[v]));
                else entry.numbers.push_back(numberAt(r, entry.type, v));
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The offset a pointer tag of IFD0 gives, 0 when absent or not a plain offset.
std::uint32_t subDirectory(const std::vector<ExifEntry>& ifd0, std::uint32_t tag) {
    // Only a single entry of an offset-sized type counts, and its number is the sub-directory's
    // offset.
    for (const ExifEntry& e : ifd0)
        if (e.tag == tag && e.count == 1 && (e.type == 4 || e.type == 13) && !e.numbers.empty())
            return static_cast<std::uint32_t>(e.numbers[0]);
    return 0;
}

}  // namespace

std::optional<ExifDirectories> exifDirectories(ByteView data) {
    data = withoutPrefix(data);
    const auto tiff = openTiff(data);
    if (!tiff) return std::nullopt;
    const ByteReader& r = *tiff;
    const std::uint32_t ifd0 = r.u32(4);
    if (!r.has(ifd0, 2)) return std::nullopt;
    // The budget starts at the block's size and is shared by all three directories, so their
    // out-of-line values together never exceed it.
    std::size_t budget = data.size();
    ExifDirectories dirs;
    dirs.ifd0 = readDirectory(data, r, ifd0, budget);
    const std::uint32_t exif = subDirectory(dirs.ifd0, kExifIfdTag);
    const std::uint32_t gps = subDirectory(dirs.ifd0, kGpsIfdTag);
    // A sub-directory that is IFD0 again, or both links naming one place, is a damaged
    // (or hostile) block: such a directory describes nothing trustworthy.
    if (exif && exif != ifd0 && exif != gps) dirs.exif = readDirectory(data, r, exif, budget);
    if (gps && gps != ifd0 && gps != exif) dirs.gps = readDirectory(data, r, gps, budget);
    return dirs;
}

std::uint32_t exifTypeSize(std::uint32_t type) {
    static constexpr std::uint8_t kSizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < 14 ? kSizes[type] : 0;
}

int exifOrientation(ByteView data) {
    const int o = exifOrientationTag(data);
    // A missing or damaged tag means the pixels are taken as already upright.
    return o ? o : 1;
}

int orientationFrom(ByteView exif, ByteView xmp) {
    // XMP is consulted only when EXIF gives no valid value.
    if (const int o = exifOrientationTag(exif)) return o;
    if (const int o = xmpOrientation(xmp)) return o;
    return 1;
}

}  // namespace pix
