#include "TiffExif.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "../ByteOrder.h"
#include "../Exif.h"

namespace pix::tiff {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kExifLinkTag = 0x8769;
constexpr std::uint16_t kGpsLinkTag = 0x8825;
// Offsets into the file they came from, meaningless in a block of their own.
constexpr std::uint16_t kMakerNoteTag = 0x927C;
constexpr std::uint16_t kInteropLinkTag = 0xA005;
constexpr std::uint16_t kTypeLong = 4, kTypeIfd = 13;

// One entry as stored: its value's bytes in the file's byte order.
struct RawEntry {
    std::uint16_t tag = 0, type = 0;
    std::uint32_t count = 0;
    Bytes value;
};

struct Directory {
    std::vector<RawEntry> entries;
    std::uint32_t exifLink = 0, gpsLink = 0;  // IFD0's links, 0 where absent
};

// The bytes a directory of `n` entries and `valueBytes` of out-of-line values takes.
std::size_t directoryBytes(std::size_t n, std::size_t valueBytes) { return 2 + 12 * n + 4 + valueBytes; }

// The entries of the directory at `ifd` that `keep` accepts, each taken only while the
// block stays within `budget` bytes (what is left of kMaxExifBlockBytes).
template <class Keep>
Directory readDirectory(ByteView file, const ByteReader& r, std::uint32_t ifd, std::size_t& budget, Keep&& keep) {
    Directory dir;
    if (!r.has(ifd, 2)) return dir;
    const std::uint32_t count = r.u16(ifd);
    if (budget < directoryBytes(0, 0)) return dir;
    budget -= directoryBytes(0, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = std::size_t{ifd} + 2 + std::size_t{i} * 12;
        if (!r.has(e, 12)) break;
        RawEntry entry;
        entry.tag = static_cast<std::uint16_t>(r.u16(e));
        entry.type = static_cast<std::uint16_t>(r.u16(e + 2));
        entry.count = r.u32(e + 4);
        const bool link = (entry.tag == kExifLinkTag || entry.tag == kGpsLinkTag) && entry.count == 1 &&
                          (entry.type == kTypeLong || entry.type == kTypeIfd);
        if (link) {
            (entry.tag == kExifLinkTag ? dir.exifLink : dir.gpsLink) = r.u32(e + 8);
            continue;
        }
        const std::uint32_t size = exifTypeSize(entry.type);
        if (!size || !entry.count || entry.type == kTypeIfd || !keep(entry.tag)) continue;
        const std::uint64_t bytes = std::uint64_t{entry.count} * size;
        // Out-of-line values start on an even offset, as TIFF asks.
        const std::uint64_t stored = bytes > 4 ? bytes + (bytes & 1) : 0;
        if (12 + stored > budget) continue;
        const std::size_t at = bytes > 4 ? r.u32(e + 8) : e + 8;
        if (!r.has(at, bytes)) continue;
        const std::size_t copied = bytes > 4 ? static_cast<std::size_t>(bytes) : 4;
        entry.value.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                           file.begin() + static_cast<std::ptrdiff_t>(at + copied));
        budget -= static_cast<std::size_t>(12 + stored);
        dir.entries.push_back(std::move(entry));
    }
    // Readers look tags up expecting them in order; a damaged file may not keep it.
    std::stable_sort(dir.entries.begin(), dir.entries.end(),
                     [](const RawEntry& a, const RawEntry& b) { return a.tag < b.tag; });
    return dir;
}

class BlockWriter {
public:
    explicit BlockWriter(bool little) : m_little(little) {
        m_out = {little ? std::uint8_t{'I'} : std::uint8_t{'M'}, little ? std::uint8_t{'I'} : std::uint8_t{'M'}, 0, 0};
        put16(2, 42);
        m_out.resize(8);
        put32(4, 8);
    }
    // Appends a directory and its values after it, and gives the directory's offset. The
    // entries of `linkA` and `linkB` (when not 0) are added with a zero value, and where
    // their values lie goes to *linkAAt and *linkBAt, for the links filled in later.
    std::size_t add(std::vector<RawEntry> entries, std::uint16_t linkA, std::uint16_t linkB,
                    std::size_t* linkAAt, std::size_t* linkBAt) {
        for (std::uint16_t tag : {linkA, linkB})
            if (tag) entries.push_back({tag, kTypeLong, 1, Bytes(4, 0)});
        std::stable_sort(entries.begin(), entries.end(), [](const RawEntry& a, const RawEntry& b) { return a.tag < b.tag; });
        const std::size_t start = m_out.size();
        m_out.resize(start + 2 + 12 * entries.size() + 4, 0);
        put16(start, static_cast<std::uint32_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const RawEntry& entry = entries[i];
            const std::size_t e = start + 2 + 12 * i;
            put16(e, entry.tag);
            put16(e + 2, entry.type);
            put32(e + 4, entry.count);
            if (entry.tag == linkA && linkA && linkAAt) *linkAAt = e + 8;
            if (entry.tag == linkB && linkB && linkBAt) *linkBAt = e + 8;
            if (entry.value.size() <= 4) {
                std::copy(entry.value.begin(), entry.value.end(), m_out.begin() + static_cast<std::ptrdiff_t>(e + 8));
            } else {
                put32(e + 8, static_cast<std::uint32_t>(m_out.size()));
                m_out.insert(m_out.end(), entry.value.begin(), entry.value.end());
                if (m_out.size() & 1) m_out.push_back(0);
            }
        }
        return start;
    }
    void link(std::size_t at, std::size_t target) { put32(at, static_cast<std::uint32_t>(target)); }
    Bytes take() { return std::move(m_out); }

private:
    void put16(std::size_t at, std::uint32_t v) { m_little ? putLe16(&m_out[at], v) : putBe16(&m_out[at], v); }
    void put32(std::size_t at, std::uint32_t v) { m_little ? putLe32(&m_out[at], v) : putBe32(&m_out[at], v); }
    bool m_little;
    Bytes m_out;
};

bool descriptive(std::uint16_t tag) {
    return std::find(std::begin(kDescriptiveTags), std::end(kDescriptiveTags), tag) != std::end(kDescriptiveTags);
}

// Resolution and orientation alone are what every TIFF says: no camera, no date, no place.
bool saysMore(const RawEntry& e) {
    return e.tag != 0x011A && e.tag != 0x011B && e.tag != 0x0128 && e.tag != kOrientationTag;
}

}  // namespace

Bytes exifFromFile(ByteView file) {
    if (file.size() < 8) return {};
    const bool little = file[0] == 'I' && file[1] == 'I';
    if (!little && (file[0] != 'M' || file[1] != 'M')) return {};
    const ByteReader r(file, little);
    if (r.u16(2) != 42) return {};
    const std::uint32_t ifd0 = r.u32(4);
    // The two links IFD0 may need are set aside first, so that a long description in
    // IFD0 cannot crowd out the Exif and GPS directories.
    std::size_t budget = kMaxExifBlockBytes - 8 - 24;
    Directory main = readDirectory(file, r, ifd0, budget, [](std::uint16_t tag) {
        return descriptive(tag) || tag == kOrientationTag;
    });
    // A sub-directory that is IFD0 again, or both links naming one place, describes
    // nothing trustworthy.
    const std::uint32_t exifAt = main.exifLink, gpsAt = main.gpsLink;
    const bool exifSound = exifAt && exifAt != ifd0 && exifAt != gpsAt;
    const bool gpsSound = gpsAt && gpsAt != ifd0 && gpsAt != exifAt;
    std::vector<RawEntry> exif, gps;
    if (exifSound)
        exif = readDirectory(file, r, exifAt, budget, [](std::uint16_t tag) {
                   return tag != kMakerNoteTag && tag != kInteropLinkTag;
               }).entries;
    if (gpsSound) gps = readDirectory(file, r, gpsAt, budget, [](std::uint16_t) { return true; }).entries;
    if (exif.empty() && gps.empty() && std::none_of(main.entries.begin(), main.entries.end(), saysMore)) return {};

    BlockWriter w(little);
    std::size_t exifLinkAt = 0, gpsLinkAt = 0;
    w.add(std::move(main.entries), exif.empty() ? 0 : kExifLinkTag, gps.empty() ? 0 : kGpsLinkTag, &exifLinkAt,
          &gpsLinkAt);
    if (!exif.empty()) w.link(exifLinkAt, w.add(std::move(exif), 0, 0, nullptr, nullptr));
    if (!gps.empty()) w.link(gpsLinkAt, w.add(std::move(gps), 0, 0, nullptr, nullptr));
    return w.take();
}

}  // namespace pix::tiff
