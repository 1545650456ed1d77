// PNG reading, through libspng: whole frames, and a band of rows at a time (RowReader)
// for a target that takes rows as they come.
#include <spng.h>
#include <zlib.h>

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
#include "../Metadata.h"
#include "../PixelConvert.h"
#include "PngSignature.h"

namespace pix::png {

namespace {

// PNG allows 2^31 - 1 per side; our frame budget stops far earlier, so refusing larger
// headers inside libspng costs nothing and keeps its own allocations small.
constexpr std::uint32_t kMaxSide = std::uint32_t{1} << 30;
// The metadata chunks never reach libspng (readMetadataChunks); the other ancillary
// chunks it holds (sPLT, say) are held to this.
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

// The chunks that carry metadata, or only text: read here, each within its limit, and
// never handed to libspng, which would hold and inflate them whole (a 177 KB file can
// carry a profile that inflates to 60 MB, and a text chunk any amount). XMP lives in an
// iTXt chunk; EXIF in eXIf or, in files older than it, in ImageMagick's hex "Raw profile"
// text, which counts only when no eXIf chunk is there. Any other text is skipped unread.
bool isMetadataChunk(const std::uint8_t* type) {
    for (const char* t : {"iCCP", "eXIf", "tEXt", "zTXt", "iTXt"})
        if (std::memcmp(type, t, 4) == 0) return true;
    return false;
}

struct ByteRange {
    std::size_t begin, end;
};

// A text chunk's keyword and its text, still compressed where the chunk says so. An
// iCCP chunk is read as a zTXt: a name, the method, the stream.
struct TextChunk {
    std::string_view keyword;
    ByteView text;
    bool compressed = false;
    bool valid = false;
};

TextChunk parseText(std::string_view type, ByteView body) {
    TextChunk t;
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(body.data(), 0, std::min<std::size_t>(body.size(), 80)));
    if (!nul || nul == body.data()) return t;
    t.keyword = std::string_view(reinterpret_cast<const char*>(body.data()), static_cast<std::size_t>(nul - body.data()));
    ByteView rest = body.subspan(t.keyword.size() + 1);
    if (type == "tEXt") {
        t.text = rest;
    } else if (type == "zTXt" || type == "iCCP") {
        if (rest.empty() || rest[0] != 0) return t;
        t.text = rest.subspan(1);
        t.compressed = true;
    } else {  // iTXt: compression flag and method, language tag, translated keyword
        if (rest.size() < 2 || rest[0] > 1 || rest[1] != 0) return t;
        t.compressed = rest[0] == 1;
        rest = rest.subspan(2);
        for (int field = 0; field < 2; ++field) {
            const auto* end = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
            if (!end) return t;
            rest = rest.subspan(static_cast<std::size_t>(end - rest.data()) + 1);
        }
        t.text = rest;
    }
    t.valid = true;
    return t;
}

// A block's bytes, inflated within `limit` where compressed; what was left out and why
// goes into `leftOut`.
std::optional<Bytes> blockOf(ByteView stored, bool compressed, std::size_t limit, MetadataBlock what,
                             std::vector<LeftOut>& leftOut) {
    if (!compressed) {
        if (stored.size() > limit) {
            leftOut.push_back(overLimit(what, stored.size(), limit));
            return std::nullopt;
        }
        return Bytes(stored.begin(), stored.end());
    }
    auto inflated = inflateBounded(stored, limit);
    if (inflated) return std::move(inflated).value();
    leftOut.push_back(inflated.error().kind == ErrorKind::TooLarge ? overLimit(what, 0, limit) : damaged(what));
    return std::nullopt;
}

bool crcHolds(ByteView data, std::size_t at, std::uint32_t size) {
    const std::uint8_t* type = data.data() + at + 4;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, size + 4);
    return crc == be32(type + 4 + size);
}

// Fills `img`'s profile, EXIF, XMP, orientation and what was left out from the chunks
// that carry them; answers where those chunks lie, for libspng not to see them. With
// `read.skipExifXmp` EXIF and XMP are not kept and compressed text is not inflated: the
// orientation comes from what is stored plainly (eXIf, uncompressed XMP, hex text).
std::vector<ByteRange> readMetadataChunks(ByteView data, const ReadOptions& read, Image& img) {
    std::vector<ByteRange> chunks;
    bool pixelsSeen = false, iccSeen = false, exifSeen = false, xmpSeen = false;
    int exifTurn = 0, xmpTurn = 0;
    std::optional<TextChunk> rawExif;
    bool rawExifIntact = true;
    const bool keep = !read.skipExifXmp;
    for (std::size_t at = 8; at + 12 <= data.size();) {
        const std::uint64_t size = be32(data.data() + at);
        const std::string_view type(reinterpret_cast<const char*>(data.data() + at + 4), 4);
        if (size > 0x7FFFFFFF || size + 12 > data.size() - at || type == "IEND") break;
        const auto n = static_cast<std::uint32_t>(size);
        if (type == "IDAT") pixelsSeen = true;
        if (isMetadataChunk(data.data() + at + 4)) {
            chunks.push_back({at, at + n + 12});
            const ByteView body = data.subspan(at + 8, n);
            const bool intact = crcHolds(data, at, n);
            if (type == "iCCP") {
                // Only ahead of the pixels, as the format says, and only the first.
                if (!pixelsSeen && !iccSeen) {
                    iccSeen = true;
                    const TextChunk profile = parseText(type, body);
                    if (!intact || !profile.valid) {
                        img.leftOut.push_back(damaged(MetadataBlock::Icc));
                    } else if (auto icc = blockOf(profile.text, true, kMaxIccBytes, MetadataBlock::Icc, img.leftOut)) {
                        img.icc = std::move(*icc);
                    }
                }
            } else if (type == "eXIf") {
                if (!exifSeen) {
                    exifSeen = true;
                    // A TIFF header, as the chunk must start.
                    const bool tiff = body.size() >= 8 && (std::memcmp(body.data(), "II*\0", 4) == 0 ||
                                                           std::memcmp(body.data(), "MM\0*", 4) == 0);
                    if (!intact || !tiff) {
                        if (keep) img.leftOut.push_back(damaged(MetadataBlock::Exif));
                    } else {
                        exifTurn = exifOrientationTag(body);
                        if (keep)
                            if (auto exif = blockOf(body, false, kMaxExifBytes, MetadataBlock::Exif, img.leftOut)) img.exif = std::move(*exif);
                    }
                }
            } else if (const TextChunk text = parseText(type, body); !text.valid) {
                // Not metadata we carry; a damaged comment costs nothing.
            } else if (text.keyword == "XML:com.adobe.xmp" && !xmpSeen) {
                xmpSeen = true;
                if (!intact) {
                    if (keep) img.leftOut.push_back(damaged(MetadataBlock::Xmp));
                } else if (!keep) {
                    if (!text.compressed) xmpTurn = xmpOrientation(text.text);
                } else if (auto xmp = blockOf(text.text, text.compressed, kMaxXmpBytes, MetadataBlock::Xmp, img.leftOut)) {
                    img.xmp = std::move(*xmp);
                }
            } else if ((text.keyword == "Raw profile type exif" || text.keyword == "Raw profile type APP1") &&
                       !rawExif) {
                rawExif = text;
                rawExifIntact = intact;
            }
        }
        at += n + 12;
    }
    // Two hex digits a byte, with line breaks and a header.
    constexpr std::size_t kMaxRawProfile = 3 * kMaxExifBytes;
    if (rawExif && !exifSeen) {
        std::vector<LeftOut> lost;
        if (!rawExifIntact) {
            lost.push_back(damaged(MetadataBlock::Exif));
        } else if (keep || !rawExif->compressed) {
            if (auto hex = blockOf(rawExif->text, rawExif->compressed, kMaxRawProfile, MetadataBlock::Exif, lost)) {
                Bytes exif = exifFromRawProfile(std::string_view(reinterpret_cast<const char*>(hex->data()), hex->size()));
                exifTurn = exifOrientationTag(exif);
                if (keep) img.exif = std::move(exif);
            }
        }
        if (keep) img.leftOut.insert(img.leftOut.end(), lost.begin(), lost.end());
    }
    if (keep) {
        img.orientation = orientationFrom(img.exif, img.xmp);
    } else {
        const int turn = exifTurn >= 1 && exifTurn <= 8 ? exifTurn : xmpTurn;
        img.orientation = turn >= 1 && turn <= 8 ? turn : 1;
    }
    return chunks;
}

// The file as libspng reads it: from memory, past the chunks read above.
struct PngSource {
    ByteView data;
    std::vector<ByteRange> skipped;  // in file order
    std::size_t at = 0, nextSkip = 0;
};

int readSkipping(spng_ctx*, void* user, void* dst, std::size_t length) {
    PngSource& s = *static_cast<PngSource*>(user);
    auto* out = static_cast<std::uint8_t*>(dst);
    while (length > 0) {
        while (s.nextSkip < s.skipped.size() && s.at >= s.skipped[s.nextSkip].begin) {
            s.at = std::max(s.at, s.skipped[s.nextSkip].end);
            ++s.nextSkip;
        }
        if (s.at >= s.data.size()) return SPNG_IO_EOF;
        const std::size_t until = s.nextSkip < s.skipped.size() ? s.skipped[s.nextSkip].begin : s.data.size();
        const std::size_t n = std::min(length, until - s.at);
        std::memcpy(out, s.data.data() + s.at, n);
        out += n;
        s.at += n;
        length -= n;
    }
    return 0;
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

// A context reading `source`: straight from memory where nothing is skipped.
SpngCtx openContext(PngSource& source, int& rc) {
    SpngCtx ctx(spng_ctx_new(0));
    if (!ctx) return ctx;
    spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
    spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit);
    rc = source.skipped.empty() ? spng_set_png_buffer(ctx.get(), source.data.data(), source.data.size())
                                : spng_set_png_stream(ctx.get(), readSkipping, &source);
    return ctx;
}

// Decodes with libspng; `failure` receives libspng's code when that is what failed.
Result<Image> decodeWithSpng(ByteView data, const ReadOptions& read, int& failure) {
    auto fail = [&failure](int rc) {
        failure = rc;
        return spngError(rc);
    };
    Image metadata;
    PngSource source{data, readMetadataChunks(data, read, metadata)};
    int bufferRc = 0;
    SpngCtx ctx = openContext(source, bufferRc);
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

    img.icc = std::move(metadata.icc);
    img.exif = std::move(metadata.exif);
    img.xmp = std::move(metadata.xmp);
    img.orientation = metadata.orientation;
    img.leftOut = std::move(metadata.leftOut);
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

Result<Image> decode(ByteView data) { return decodeFor(data, {}); }

Result<Image> decodeFor(ByteView data, const ReadOptions& read) {
    if (!sniff(data)) return makeError(ErrorKind::NotAnImage, "not a PNG file");
    int failure = 0;
    auto image = decodeWithSpng(data, read, failure);
    if (!image && failure == SPNG_ECHUNK_POS)
        if (auto fixed = withTrnsAfterPlte(data)) return decodeWithSpng(*fixed, read, failure);
    return image;
}

struct RowReader::State {
    PngSource source;  // ahead of ctx, which reads from it
    SpngCtx ctx;
    int depth = 8;           // of packed indices; 8: rows come as they are stored
    std::size_t rowBytes = 0;  // one row as libspng gives it
    std::unique_ptr<std::uint8_t[]> packed;
};

RowReader::RowReader() : m_state(std::make_unique<State>()) {}
RowReader::~RowReader() = default;

Result<std::unique_ptr<RowReader>> RowReader::open(ByteView data, const ReadOptions& read) {
    std::unique_ptr<RowReader> none;
    if (!sniff(data)) return none;
    std::unique_ptr<RowReader> reader(new (std::nothrow) RowReader);
    if (!reader) return none;
    State& st = *reader->m_state;
    Image& header = reader->m_header;
    // Wherever the metadata lies, ahead of the pixels or after them, it is known here.
    st.source = PngSource{data, readMetadataChunks(data, read, header)};
    int rc = 0;
    st.ctx = openContext(st.source, rc);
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

    header.width = ihdr.width;
    header.height = ihdr.height;
    header.layout = plan.layout;
    if (plan.layout == PixelLayout::Indexed8) {
        if (!readPalette(st.ctx.get(), header)) return none;
        // What finishFrame() gives an index past the palette, for every index at once.
        header.palette.resize(256, PaletteEntry{0, 0, 0, 255});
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
    // The metadata was read from the whole file at open(), as decode() reads it; what is
    // left is the damage after the last row that decode() would report.
    if (spng_decode_chunks(m_state->ctx.get()) == SPNG_ECHUNK_CRC) return spngError(SPNG_ECHUNK_CRC);
    return okStatus();
}

}  // namespace pix::png
