// PNG reading, through libspng: whole frames, and a band of rows at a time (RowReader)
// for a target that takes rows as they come.
#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "../ByteOrder.h"
#include "../Codec.h"
#include "../Exif.h"
#include "../PixelConvert.h"
#include "PngSignature.h"

namespace pix::png {

namespace {

// PNG allows 2^31 - 1 per side; our frame budget stops far earlier, so refusing larger
// headers inside libspng costs nothing and keeps its own allocations small.
constexpr std::uint32_t kMaxSide = std::uint32_t{1} << 30;
// Ancillary chunks (iCCP, text, eXIf) are held in memory, some after inflating; a
// crafted file could otherwise make libspng inflate gigabytes of "text".
constexpr std::size_t kChunkLimit = std::size_t{64} << 20;
constexpr std::size_t kChunkCacheLimit = std::size_t{128} << 20;

struct SpngFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

Error spngError(int code) {
    switch (code) {
    case SPNG_IO_EOF:
    case SPNG_EOF:
    case SPNG_EIDAT_TOO_SHORT:
        return makeError(ErrorKind::Truncated, "truncated PNG");
    case SPNG_EMEM:
        return makeError(ErrorKind::TooLarge, "out of memory for the PNG");
    case SPNG_EUSER_WIDTH:
    case SPNG_EUSER_HEIGHT:
    case SPNG_ECHUNK_LIMITS:
        return makeError(ErrorKind::TooLarge, "PNG too large");
    case SPNG_ECHUNK_CRC:
        return makeError(ErrorKind::Corrupt, "PNG checksum error");
    case SPNG_ESIGNATURE:
    case SPNG_EWIDTH:
    case SPNG_EHEIGHT:
    case SPNG_EBIT_DEPTH:
    case SPNG_ECOLOR_TYPE:
    case SPNG_ECOMPRESSION_METHOD:
    case SPNG_EFILTER_METHOD:
    case SPNG_EINTERLACE_METHOD:
    case SPNG_EIHDR_SIZE:
    case SPNG_ENOIHDR:
        return makeError(ErrorKind::Corrupt, "bad PNG header");
    default:
        return makeError(ErrorKind::Corrupt, std::string("corrupt PNG (") + spng_strerror(code) + ")");
    }
}

// How one colour type / depth / tRNS combination is asked of libspng and stored.
struct DecodePlan {
    PixelLayout layout;
    int format;
    int flags;
};

DecodePlan planFor(const spng_ihdr& ihdr, bool hasTrns) {
    const bool deep = ihdr.bit_depth == 16;
    switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
        if (deep) return hasTrns ? DecodePlan{PixelLayout::GrayAlpha16, SPNG_FMT_GA16, SPNG_DECODE_TRNS}
                                 : DecodePlan{PixelLayout::Gray16, SPNG_FMT_PNG, 0};
        // G8 and GA8 scale 1, 2 and 4-bit grey to 0..255.
        return hasTrns ? DecodePlan{PixelLayout::GrayAlpha8, SPNG_FMT_GA8, SPNG_DECODE_TRNS}
                       : DecodePlan{PixelLayout::Gray8, SPNG_FMT_G8, 0};
    case SPNG_COLOR_TYPE_TRUECOLOR:
        if (deep) return hasTrns ? DecodePlan{PixelLayout::Rgba16, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS}
                                 : DecodePlan{PixelLayout::Rgb16, SPNG_FMT_PNG, 0};
        return hasTrns ? DecodePlan{PixelLayout::Rgba8, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS}
                       : DecodePlan{PixelLayout::Rgb8, SPNG_FMT_PNG, 0};
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        return {deep ? PixelLayout::GrayAlpha16 : PixelLayout::GrayAlpha8, SPNG_FMT_PNG, 0};
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
        return {deep ? PixelLayout::Rgba16 : PixelLayout::Rgba8, SPNG_FMT_PNG, 0};
    default:  // indexed; 1, 2 and 4-bit indices come packed and are spread out below
        return {PixelLayout::Indexed8, SPNG_FMT_PNG, 0};
    }
}

void unpackRow(const std::uint8_t* src, int depth, std::uint32_t width, std::uint8_t* dst) {
    const unsigned mask = (1u << depth) - 1;
    const int perByte = 8 / depth;
    for (std::uint32_t x = 0; x < width; ++x) {
        const int shift = 8 - depth * (static_cast<int>(x % perByte) + 1);
        dst[x] = static_cast<std::uint8_t>((src[x / perByte] >> shift) & mask);
    }
}

void unpackIndices(const std::uint8_t* packed, std::size_t packedStride, int depth, Image& img) {
    for (std::uint32_t y = 0; y < img.height; ++y) unpackRow(packed + y * packedStride, depth, img.width, img.row(y));
}

// libspng 0.7.3 misplaces pixels when it de-interlaces 1, 2 and 4-bit indices itself, so
// such files are read pass by pass and the indices put where Adam7 says.
int decodeInterlacedIndices(spng_ctx* ctx, const spng_ihdr& ihdr, std::size_t packedSize, Image& img) {
    static constexpr std::uint32_t kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr std::uint32_t kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
    const std::size_t widest = packedSize / ihdr.height;
    std::unique_ptr<std::uint8_t[]> line(new (std::nothrow) std::uint8_t[widest]);
    if (!line) return SPNG_EMEM;
    if (int rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE)) return rc;
    const int depth = ihdr.bit_depth;
    const unsigned mask = (1u << depth) - 1;
    const int perByte = 8 / depth;
    for (;;) {
        spng_row_info info;
        if (int rc = spng_get_row_info(ctx, &info)) return rc;
        const int rc = spng_decode_scanline(ctx, line.get(), widest);
        if (rc != 0 && rc != SPNG_EOI) return rc;
        const int pass = std::clamp(info.pass, 0, 6);
        const std::uint64_t y = kY0[pass] + std::uint64_t{info.scanline_idx} * kDy[pass];
        if (y < img.height) {
            std::uint8_t* dst = img.row(static_cast<std::uint32_t>(y));
            std::size_t i = 0;
            for (std::uint32_t x = kX0[pass]; x < img.width; x += kDx[pass], ++i) {
                const int shift = 8 - depth * (static_cast<int>(i % perByte) + 1);
                dst[x] = static_cast<std::uint8_t>((line[i / perByte] >> shift) & mask);
            }
        }
        if (rc == SPNG_EOI) return 0;
    }
}

Status readPalette(spng_ctx* ctx, Image& img) {
    spng_plte plte;
    if (int rc = spng_get_plte(ctx, &plte)) return spngError(rc);
    img.palette.resize(plte.n_entries);
    for (std::uint32_t i = 0; i < plte.n_entries; ++i)
        img.palette[i] = PaletteEntry{plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue, 255};
    spng_trns trns;
    if (spng_get_trns(ctx, &trns) == 0)
        for (std::uint32_t i = 0; i < trns.n_type3_entries && i < img.palette.size(); ++i)
            img.palette[i].a = trns.type3_alpha[i];
    return okStatus();
}

// XMP lives in an iTXt chunk; EXIF, in files older than eXIf, in ImageMagick's hex
// "Raw profile" text, which counts only when no eXIf chunk is there.
void readTextMetadata(spng_ctx* ctx, Image& img) {
    std::uint32_t count = 0;
    if (spng_get_text(ctx, nullptr, &count) != 0 || count == 0) return;
    std::vector<spng_text> texts(count);
    if (spng_get_text(ctx, texts.data(), &count) != 0) return;
    for (const spng_text& t : texts) {
        if (!t.text) continue;
        const std::string_view keyword(t.keyword);
        if (keyword == "XML:com.adobe.xmp" && img.xmp.empty())
            img.xmp.assign(t.text, t.text + t.length);
        else if ((keyword == "Raw profile type exif" || keyword == "Raw profile type APP1") && img.exif.empty())
            img.exif = exifFromRawProfile(std::string_view(t.text, t.length));
    }
}

// Whether the file holds enough image data to fill its frame, deflate expanding at most
// kDeflateLargestRatio times. A header claiming a large frame over a few
// bytes of data, or none, fails here before the frame is allocated.
bool dataCouldFillFrame(ByteView data, const spng_ihdr& ihdr) {
    std::uint64_t idat = 0;
    for (std::size_t at = 8; at + 12 <= data.size();) {
        const std::uint64_t size = be32(data.data() + at);
        const std::uint8_t* type = data.data() + at + 4;
        if (std::memcmp(type, "IDAT", 4) == 0) idat += std::min<std::uint64_t>(size, data.size() - at - 8);
        if (std::memcmp(type, "IEND", 4) == 0 || size + 12 > data.size() - at) break;
        at += static_cast<std::size_t>(size + 12);
    }
    static constexpr std::uint64_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
    const std::uint64_t channels = ihdr.color_type < 7 ? kChannels[ihdr.color_type] : 4;
    const std::uint64_t rowBytes = (std::uint64_t{ihdr.width} * channels * ihdr.bit_depth + 7) / 8 + 1;
    return idat * kDeflateLargestRatio + 4096 >= rowBytes * ihdr.height;
}

// Where the image data lies: the chunks before it, its IDAT run, the chunks after it up
// to IEND (or the end of what is there).
struct ChunkLayout {
    std::size_t idatBegin = 0, idatEnd = 0, end = 0;
    bool oneRun = true;  // no other chunk between two IDATs
};

ChunkLayout chunkLayout(ByteView data) {
    ChunkLayout l;
    l.end = data.size();
    for (std::size_t at = 8; at + 12 <= data.size();) {
        const std::uint64_t size = be32(data.data() + at);
        const std::uint8_t* type = data.data() + at + 4;
        if (std::memcmp(type, "IEND", 4) == 0) {
            l.end = at;
            break;
        }
        if (size + 12 > data.size() - at) break;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (!l.idatBegin) l.idatBegin = at;
            else if (l.idatEnd != at) l.oneRun = false;
            l.idatEnd = at + static_cast<std::size_t>(size + 12);
        }
        at += static_cast<std::size_t>(size + 12);
    }
    return l;
}

// The file with the chunks that follow the image data moved in front of it, for reading
// their metadata before the pixels; the chunks keep their order, the IDATs are left out
// but the first, where libspng stops looking.
Bytes withMetadataFirst(ByteView data, const ChunkLayout& l) {
    static constexpr std::uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    const std::size_t firstIdatEnd = l.idatBegin + 12 + be32(data.data() + l.idatBegin);
    Bytes copy;
    copy.reserve(l.idatBegin + (l.end - l.idatEnd) + (firstIdatEnd - l.idatBegin) + sizeof kEnd);
    const std::uint8_t* d = data.data();
    copy.insert(copy.end(), d, d + l.idatBegin);
    copy.insert(copy.end(), d + l.idatEnd, d + l.end);
    copy.insert(copy.end(), d + l.idatBegin, d + firstIdatEnd);
    copy.insert(copy.end(), kEnd, kEnd + sizeof kEnd);
    return copy;
}

SpngCtx openContext(ByteView data, int& rc) {
    SpngCtx ctx(spng_ctx_new(0));
    if (!ctx) return ctx;
    spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
    spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit);
    rc = spng_set_png_buffer(ctx.get(), data.data(), data.size());
    return ctx;
}

// Metadata is best effort: a damaged profile or EXIF block loses only itself.
void readMetadata(spng_ctx* ctx, Image& img) {
    spng_iccp iccp;
    if (spng_get_iccp(ctx, &iccp) == 0 && iccp.profile && iccp.profile_len > 0)
        img.icc.assign(iccp.profile, iccp.profile + iccp.profile_len);
    spng_exif exif;
    if (spng_get_exif(ctx, &exif) == 0 && exif.data && exif.length > 0)
        img.exif.assign(exif.data, exif.data + exif.length);
    readTextMetadata(ctx, img);
    img.orientation = orientationFrom(img.exif, img.xmp);
}

// Decodes with libspng; `failure` receives libspng's code when that is what failed.
Result<Image> decodeWithSpng(ByteView data, int& failure) {
    auto fail = [&failure](int rc) {
        failure = rc;
        return spngError(rc);
    };
    int bufferRc = 0;
    SpngCtx ctx = openContext(data, bufferRc);
    if (!ctx) return makeError(ErrorKind::TooLarge, "out of memory for the PNG");
    if (bufferRc) return fail(bufferRc);

    spng_ihdr ihdr;
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return fail(rc);
    spng_trns trns;
    const int trnsRc = spng_get_trns(ctx.get(), &trns);
    if (trnsRc != 0 && trnsRc != SPNG_ECHUNKAVAIL) return fail(trnsRc);
    const DecodePlan plan = planFor(ihdr, trnsRc == 0);
    // A frame too large fails as such, whatever data follows.
    if (auto st = checkFrameSize(ihdr.width, ihdr.height, static_cast<std::uint64_t>(bytesPerPixel(plan.layout))); !st)
        return st.error();
    if (!dataCouldFillFrame(data, ihdr)) return fail(SPNG_EIDAT_TOO_SHORT);

    auto created = Image::create(ihdr.width, ihdr.height, plan.layout);
    if (!created) return created.error();
    Image img = std::move(created).value();

    std::size_t needed = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), plan.format, &needed)) return fail(rc);
    if (plan.layout == PixelLayout::Indexed8 && ihdr.bit_depth < 8 && ihdr.interlace_method != 0) {
        if (int rc = decodeInterlacedIndices(ctx.get(), ihdr, needed, img)) return fail(rc);
    } else if (plan.layout == PixelLayout::Indexed8 && ihdr.bit_depth < 8) {
        std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[needed]);
        if (!buffer) return makeError(ErrorKind::TooLarge, "out of memory for the PNG");
        if (int rc = spng_decode_image(ctx.get(), buffer.get(), needed, plan.format, plan.flags)) return fail(rc);
        unpackIndices(buffer.get(), needed / ihdr.height, ihdr.bit_depth, img);
    } else {
        if (needed != img.pixels.size()) return makeError(ErrorKind::Internal, "unexpected PNG row size");
        if (int rc = spng_decode_image(ctx.get(), img.pixels.data(), needed, plan.format, plan.flags)) return fail(rc);
    }
    // The rest of the file up to IEND: the last IDAT's CRC is only checked there. Other
    // trouble after the pixels (a missing IEND, a damaged text chunk) costs nothing.
    if (spng_decode_chunks(ctx.get()) == SPNG_ECHUNK_CRC) return fail(SPNG_ECHUNK_CRC);
    if (plan.layout == PixelLayout::Indexed8)
        if (auto st = readPalette(ctx.get(), img); !st) return st.error();

    readMetadata(ctx.get(), img);
    // An index past the palette is an error libpng forgives and shows as black.
    return finishFrame(std::move(img));
}

// Some writers put tRNS before PLTE. libpng reads such files with a warning, libspng
// refuses them; the same bytes with tRNS moved behind PLTE read everywhere.
std::optional<Bytes> withTrnsAfterPlte(ByteView data) {
    struct Span {
        std::size_t at, size;
    };
    std::optional<Span> trns, plte;
    for (std::size_t at = 8; at + 12 <= data.size();) {
        const std::uint64_t size = std::uint64_t{be32(data.data() + at)} + 12;
        if (size > data.size() - at) break;
        const std::uint8_t* type = data.data() + at + 4;
        if (std::memcmp(type, "tRNS", 4) == 0 && !trns && !plte) trns = Span{at, static_cast<std::size_t>(size)};
        if (std::memcmp(type, "PLTE", 4) == 0 && !plte) plte = Span{at, static_cast<std::size_t>(size)};
        if (std::memcmp(type, "IDAT", 4) == 0) break;
        at += static_cast<std::size_t>(size);
    }
    if (!trns || !plte) return std::nullopt;
    Bytes fixed;
    fixed.reserve(data.size());
    const std::uint8_t* d = data.data();
    fixed.insert(fixed.end(), d, d + trns->at);
    fixed.insert(fixed.end(), d + trns->at + trns->size, d + plte->at + plte->size);
    fixed.insert(fixed.end(), d + trns->at, d + trns->at + trns->size);
    fixed.insert(fixed.end(), d + plte->at + plte->size, d + data.size());
    return fixed;
}

}  // namespace

bool sniff(ByteView data) { return data.size() >= 8 && std::memcmp(data.data(), kSignature, 8) == 0; }

Result<Image> decode(ByteView data) {
    if (!sniff(data)) return makeError(ErrorKind::NotAnImage, "not a PNG file");
    int failure = 0;
    auto image = decodeWithSpng(data, failure);
    if (!image && failure == SPNG_ECHUNK_POS)
        if (auto fixed = withTrnsAfterPlte(data)) return decodeWithSpng(*fixed, failure);
    return image;
}

struct RowReader::State {
    SpngCtx ctx;
    int depth = 8;           // of packed indices; 8: rows come as they are stored
    std::size_t rowBytes = 0;  // one row as libspng gives it
    std::size_t paletteSize = 0;  // as the file has it, before every index got an entry
    std::unique_ptr<std::uint8_t[]> packed;
};

RowReader::RowReader() : m_state(std::make_unique<State>()) {}
RowReader::~RowReader() = default;

Result<std::unique_ptr<RowReader>> RowReader::open(ByteView data) {
    std::unique_ptr<RowReader> none;
    if (!sniff(data)) return none;
    std::unique_ptr<RowReader> reader(new (std::nothrow) RowReader);
    if (!reader) return none;
    State& st = *reader->m_state;
    int rc = 0;
    st.ctx = openContext(data, rc);
    if (!st.ctx || rc) return none;
    spng_ihdr ihdr;
    if (spng_get_ihdr(st.ctx.get(), &ihdr) || ihdr.interlace_method != 0) return none;
    spng_trns trns;
    const int trnsRc = spng_get_trns(st.ctx.get(), &trns);
    if (trnsRc != 0 && trnsRc != SPNG_ECHUNKAVAIL) return none;
    const DecodePlan plan = planFor(ihdr, trnsRc == 0);
    // The same checks, in the same order, as decode(): the budget is asked for the frame
    // this file would take, although only a band of it is ever held.
    if (auto budget = checkFrameSize(ihdr.width, ihdr.height, static_cast<std::uint64_t>(bytesPerPixel(plan.layout)));
        !budget)
        return budget.error();
    if (!dataCouldFillFrame(data, ihdr)) return none;
    const ChunkLayout chunks = chunkLayout(data);
    if (!chunks.idatBegin || !chunks.oneRun) return none;

    Image& header = reader->m_header;
    header.width = ihdr.width;
    header.height = ihdr.height;
    header.layout = plan.layout;
    if (plan.layout == PixelLayout::Indexed8) {
        if (!readPalette(st.ctx.get(), header)) return none;
        st.paletteSize = header.palette.size();
        // What finishFrame() gives an index past the palette, for every index at once.
        header.palette.resize(256, PaletteEntry{0, 0, 0, 255});
    }
    // Writers such as ImageMagick put EXIF and text after the pixels; the encoder needs
    // them before the first row. finish() checks that the file read to its end agrees.
    if (chunks.idatEnd < chunks.end) {
        Bytes reordered;
        try {
            reordered = withMetadataFirst(data, chunks);
        } catch (const std::bad_alloc&) {
            return none;
        }
        int metaRc = 0;
        SpngCtx meta = openContext(reordered, metaRc);
        if (!meta || metaRc) return none;
        readMetadata(meta.get(), header);
    } else {
        readMetadata(st.ctx.get(), header);
    }

    std::size_t needed = 0;
    if (spng_decoded_image_size(st.ctx.get(), plan.format, &needed) || needed % ihdr.height) return none;
    st.rowBytes = needed / ihdr.height;
    if (plan.layout == PixelLayout::Indexed8 && ihdr.bit_depth < 8) {
        st.depth = ihdr.bit_depth;
        st.packed.reset(new (std::nothrow) std::uint8_t[st.rowBytes]);
        if (!st.packed) return none;
    } else if (st.rowBytes != header.stride()) {
        return none;
    }
    if (spng_decode_image(st.ctx.get(), nullptr, 0, plan.format, plan.flags | SPNG_DECODE_PROGRESSIVE)) return none;
    return reader;
}

Status RowReader::read(std::uint8_t* dst, std::uint32_t count) {
    State& st = *m_state;
    for (std::uint32_t i = 0; i < count; ++i, dst += m_header.stride()) {
        std::uint8_t* row = st.packed ? st.packed.get() : dst;
        const int rc = spng_decode_row(st.ctx.get(), row, st.rowBytes);
        if (rc != 0 && rc != SPNG_EOI) return spngError(rc);
        if (st.packed) unpackRow(row, st.depth, m_header.width, dst);
    }
    return okStatus();
}

Status RowReader::finish() {
    spng_ctx* ctx = m_state->ctx.get();
    if (spng_decode_chunks(ctx) == SPNG_ECHUNK_CRC) return spngError(SPNG_ECHUNK_CRC);
    // What decode() would have found, now that the whole file is read: anything the
    // reordered copy read otherwise (a chunk libspng refuses after the pixels) voids the result.
    Image seen;
    readMetadata(ctx, seen);
    bool same = seen.icc == m_header.icc && seen.exif == m_header.exif && seen.xmp == m_header.xmp &&
                seen.orientation == m_header.orientation;
    if (m_header.layout == PixelLayout::Indexed8) {
        same = same && readPalette(ctx, seen) && seen.palette.size() == m_state->paletteSize &&
               std::equal(seen.palette.begin(), seen.palette.end(), m_header.palette.begin());
    }
    if (!same) return makeError(ErrorKind::Internal, "PNG metadata read ahead differs");
    return okStatus();
}

}  // namespace pix::png
