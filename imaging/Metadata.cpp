/*
 * Caps the metadata blocks a picture carries and words what was dropped. limitMetadata clears any
 * ICC, EXIF or XMP block over its constant limit and records a LeftOut for it. overLimit and
 * damaged build those records, with sizes written by sizeText, and leftOutNote joins a list of
 * them into one line for the result. keepStrippedNotes trims that list to colour-profile entries.
 * inflateBounded decompresses a zlib stream while never letting its output buffer grow past one
 * byte over the caller's limit.
 */
#include "Metadata.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

namespace pix {

std::string sizeText(std::uint64_t bytes) {
    char text[32];
    const double kib = static_cast<double>(bytes) / 1024, mib = kib / 1024;
    // Examples: 700 gives "700 bytes" and 65536 gives "64 KiB". 1.5 MiB gives "1.5 MiB", while
    // exactly 4 MiB or anything from 10 MiB up prints whole, as "4 MiB" or "12 MiB".
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (mib < 1)
        std::snprintf(text, sizeof text, "%.0f KiB", kib);
    else if (mib < 10 && bytes % (1 << 20) != 0)
        std::snprintf(text, sizeof text, "%.1f MiB", mib);
    else
        std::snprintf(text, sizeof text, "%.0f MiB", mib);
    return text;
}

LeftOut overLimit(MetadataBlock block, std::uint64_t bytes, std::size_t limit, std::string_view where) {
    // A zero size means the block was not read to its end, so only the limit is given, as "over 4
    // MiB". Otherwise the text reads "60 MiB, over 4 MiB", with `where` appended after a space.
    std::string why = bytes ? sizeText(bytes) + ", over " : "over ";
    why += sizeText(limit);
    if (!where.empty()) why += " " + std::string(where);
    return LeftOut{block, std::move(why)};
}

LeftOut damaged(MetadataBlock block) { return LeftOut{block, "damaged"}; }

namespace {

void limitOne(Bytes& bytes, MetadataBlock block, std::size_t limit, std::vector<LeftOut>& leftOut) {
    if (bytes.size() <= limit) return;
    leftOut.push_back(overLimit(block, bytes.size(), limit));
    // Swapping with an empty buffer releases the block's storage as well as emptying it, which
    // clear() does not guarantee.
    Bytes().swap(bytes);
}

const char* nameOf(MetadataBlock block) {
    switch (block) {
    case MetadataBlock::Icc: return "colour profile";
    case MetadataBlock::Exif: return "EXIF";
    case MetadataBlock::Xmp: return "XMP";
    }
    return "metadata";
}

}  // namespace

void keepStrippedNotes(std::vector<LeftOut>& leftOut) {
    // Every note except those for the colour profile is dropped, whatever its reason.
    std::erase_if(leftOut, [](const LeftOut& l) { return l.block != MetadataBlock::Icc; });
}

void limitMetadata(Image& image, std::vector<LeftOut>& leftOut) {
    limitOne(image.icc, MetadataBlock::Icc, kMaxIccBytes, leftOut);
    limitOne(image.exif, MetadataBlock::Exif, kMaxExifBytes, leftOut);
    limitOne(image.xmp, MetadataBlock::Xmp, kMaxXmpBytes, leftOut);
}

std::string leftOutNote(const std::vector<LeftOut>& leftOut) {
    std::string note;
    // The first entry opens with "left out: " and each later one is joined with "; ", so an empty
    // list gives an empty note.
    for (const LeftOut& l : leftOut)
        note += (note.empty() ? "left out: " : "; ") + std::string(nameOf(l.block)) + " (" + l.why + ")";
    return note;
}

Result<Bytes> inflateBounded(ByteView zlibStream, std::size_t limit) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return makeError(ErrorKind::TooLarge, "out of memory");
    Bytes out;
    int rc = Z_OK;
    try {
        // Small blocks first: most metadata is a few kilobytes, and a bomb never gets room
        // it has not filled.
        out.resize(std::min<std::size_t>(limit + 1, 64 * 1024));
        std::size_t in = 0, used = 0;
        while (rc == Z_OK) {
            if (used == out.size()) {
                // The buffer is already limit + 1 bytes and full, so the stream has produced more
                // than the limit. Leaving here lets the check after the loop report TooLarge.
                if (out.size() > limit) break;
                // Doubling is capped at limit + 1. With a 100 KiB limit the buffer goes from 64
                // KiB to 100 KiB + 1, and that extra byte is what reveals an overflow.
                out.resize(std::min(limit + 1, out.size() * 2));
            }
            // zlib counts in uInt, so the input and output windows are clamped to UINT_MAX and the
            // rest is fed on later rounds.
            const std::size_t feed = std::min<std::size_t>(zlibStream.size() - in, UINT_MAX);
            const std::size_t room = std::min<std::size_t>(out.size() - used, UINT_MAX);
            z.next_in = const_cast<Bytef*>(zlibStream.data() + in);
            z.avail_in = static_cast<uInt>(feed);
            z.next_out = out.data() + used;
            z.avail_out = static_cast<uInt>(room);
            rc = inflate(&z, Z_NO_FLUSH);
            in += feed - z.avail_in;
            used += room - z.avail_out;
            if (rc == Z_BUF_ERROR && z.avail_out != 0) break;  // the stream ends before its end
            // Z_BUF_ERROR with no output room only means the buffer was full, so the loop grows it
            // and continues.
            if (rc == Z_BUF_ERROR) rc = Z_OK;
        }
        inflateEnd(&z);
        // Size is checked before status, so a stream cut off after passing the limit reports
        // TooLarge rather than Corrupt.
        if (used > limit) return makeError(ErrorKind::TooLarge, "over its limit");
        if (rc != Z_STREAM_END) return makeError(ErrorKind::Corrupt, "damaged");
        out.resize(used);
        out.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        inflateEnd(&z);
        return makeError(ErrorKind::TooLarge, "out of memory");
    }
    return out;
}

}  // namespace pix
