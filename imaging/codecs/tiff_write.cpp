// TIFF writing through libtiff, entirely in memory: frames are written losslessly, with
// the source's EXIF rebuilt as TIFF tags and sub-directories.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../Codec.h"
#include "../Exif.h"
#include "../PixelConvert.h"
#include "TiffExif.h"
#include "TiffStreams.h"

namespace pix::tiff {

const LayoutSet kAccepts = kEveryLayout;

namespace {

// Lossless: Deflate level 2 is smaller than the other tools' LZW at under half its time.
// Measurements: docs/benchmarks.md, "TIFF compression".
constexpr std::uint16_t kCompression = COMPRESSION_ADOBE_DEFLATE;
constexpr int kDeflateLevel = 2;
// Strips of about this many raw bytes: big enough that deflate keeps its ratio, small
// enough that a reader can work strip by strip.
constexpr std::uint64_t kStripBytes = 256 * 1024;

int paletteBits(std::size_t entries) {
    if (entries <= 2) return 1;
    if (entries <= 4) return 2;
    if (entries <= 16) return 4;
    return 8;
}

// ---------------------------------------------------------------------------------
// EXIF, rebuilt from the source's block as TIFF's own tags: the descriptive ones in the
// picture's directory, the rest in Exif and GPS sub-directories. Each value goes
// through libtiff's own description of its tag, so a tag libtiff does not know, or
// one found with a type or count libtiff would write differently, is left out.

// The descriptive IFD0 tags (kDescriptiveTags) go into the picture's directory; our writer
// sets the others, which say how its pixels are stored, itself.
// Exif tags left out: the maker's note keeps offsets into the file it came from, and the
// interoperability link is an offset too, so neither means anything once the block is
// rebuilt; ComponentsConfiguration and CompressedBitsPerPixel describe the camera's
// JPEG data, which a TIFF result does not hold.
constexpr std::uint16_t kLeftOutExifTags[] = {0x927C, 0xA005, 0x9101, 0x9102};

// The values packed as libtiff stores them for this tag (`size` bytes each), or empty
// when the tag's type is one we do not pack.
Bytes packValues(const ExifEntry& e, TIFFDataType type, int size) {
    if (size <= 0 || size > 8) return {};
    const std::size_t n = type == TIFF_UNDEFINED ? e.bytes.size() : e.numbers.size();
    Bytes out(n * static_cast<std::size_t>(size));
    auto put = [&](std::size_t i, auto v) {
        if (sizeof(v) != static_cast<std::size_t>(size)) return false;
        std::memcpy(out.data() + i * sizeof(v), &v, sizeof(v));
        return true;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double v = type == TIFF_UNDEFINED ? 0.0 : e.numbers[i];
        bool ok = false;
        switch (type) {
            case TIFF_UNDEFINED: ok = put(i, e.bytes[i]); break;
            case TIFF_BYTE: ok = put(i, static_cast<std::uint8_t>(v)); break;
            case TIFF_SBYTE: ok = put(i, static_cast<std::int8_t>(v)); break;
            case TIFF_SHORT: ok = put(i, static_cast<std::uint16_t>(v)); break;
            case TIFF_SSHORT: ok = put(i, static_cast<std::int16_t>(v)); break;
            case TIFF_LONG: ok = put(i, static_cast<std::uint32_t>(v)); break;
            case TIFF_SLONG: ok = put(i, static_cast<std::int32_t>(v)); break;
            case TIFF_RATIONAL:
            case TIFF_SRATIONAL:
                // 0/0, EXIF's "unknown", arrives as NaN, which libtiff writes as 0/0 again.
                ok = size == 8 ? put(i, v) : put(i, static_cast<float>(v));
                break;
            case TIFF_FLOAT: ok = put(i, static_cast<float>(v)); break;
            case TIFF_DOUBLE: ok = put(i, v); break;
            default: break;
        }
        if (!ok) return {};
    }
    return out;
}

// One entry set on the current directory; false when it was left out.
bool setExifEntry(TIFF* t, const ExifEntry& e) {
    const TIFFField* f = TIFFFindField(t, e.tag, TIFF_ANY);
    if (!f) return false;
    const TIFFDataType type = TIFFFieldDataType(f);
    // A SHORT where the tag is defined as LONG (image sizes, ISO speeds) holds the same value.
    if (e.type != type && !(e.type == TIFF_SHORT && type == TIFF_LONG)) return false;
    const int writeCount = TIFFFieldWriteCount(f);
    const bool passCount = TIFFFieldPassCount(f);
    if (type == TIFF_ASCII) {
        const auto end = std::find(e.bytes.begin(), e.bytes.end(), std::uint8_t{0});
        const std::string text(e.bytes.begin(), end);
        if (text.empty() || (passCount && writeCount != TIFF_VARIABLE2)) return false;
        if (passCount) return TIFFSetField(t, e.tag, static_cast<std::uint32_t>(text.size() + 1), text.c_str());
        return TIFFSetField(t, e.tag, text.c_str());
    }
    const int size = TIFFFieldSetGetSize(f);
    const Bytes values = packValues(e, type, size);
    if (values.empty()) return false;
    const std::size_t n = values.size() / static_cast<std::size_t>(size);
    if (passCount) {
        if (n > 0xFFFF && writeCount != TIFF_VARIABLE2) return false;
        if (writeCount == TIFF_VARIABLE2) return TIFFSetField(t, e.tag, static_cast<std::uint32_t>(n), values.data());
        return TIFFSetField(t, e.tag, static_cast<int>(n), values.data());
    }
    // Without a count libtiff takes exactly the tag's fixed count (one, for a variable one).
    const std::size_t fixed = writeCount > 0 ? static_cast<std::size_t>(writeCount) : 1;
    if (writeCount == TIFF_SPP || n != fixed) return false;
    if (writeCount == TIFF_VARIABLE || writeCount == TIFF_VARIABLE2 || fixed > 1)
        return TIFFSetField(t, e.tag, values.data());
    // An opaque value (FileSource, SceneType) is one byte, kept in `bytes`, not `numbers`.
    const double v = type == TIFF_UNDEFINED ? e.bytes[0] : e.numbers[0];
    switch (type) {
        case TIFF_UNDEFINED:
        case TIFF_BYTE:
        case TIFF_SBYTE:
        case TIFF_SHORT:
        case TIFF_SSHORT:
        case TIFF_SLONG: return TIFFSetField(t, e.tag, static_cast<int>(v));
        case TIFF_LONG: return TIFFSetField(t, e.tag, static_cast<std::uint32_t>(v));
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_FLOAT:
        case TIFF_DOUBLE: return TIFFSetField(t, e.tag, v);
        default: return false;
    }
}

// Writes one sub-directory (created by `create`) and gives its offset; 0 when none of
// its entries could be set, so nothing was written.
std::uint64_t writeSubDirectory(TIFF* t, int (*create)(TIFF*), const std::vector<ExifEntry>& entries,
                                const Image& img) {
    if (entries.empty()) return 0;
    // libtiff 4.5 sets up a custom directory over the current one without freeing its
    // values (later versions free them first; doing it here is safe with both).
    TIFFFreeDirectory(t);
    if (create(t) != 0) return 0;
    int set = 0;
    for (const ExifEntry& e : entries) {
        if (create == TIFFCreateEXIFDirectory &&
            std::find(std::begin(kLeftOutExifTags), std::end(kLeftOutExifTags), e.tag) != std::end(kLeftOutExifTags))
            continue;
        // The stored size: the picture may have been turned upright since the camera wrote it.
        if (e.tag == EXIFTAG_PIXELXDIMENSION && create == TIFFCreateEXIFDirectory) {
            set += TIFFSetField(t, e.tag, img.width);
            continue;
        }
        if (e.tag == EXIFTAG_PIXELYDIMENSION && create == TIFFCreateEXIFDirectory) {
            set += TIFFSetField(t, e.tag, img.height);
            continue;
        }
        set += setExifEntry(t, e) ? 1 : 0;
    }
    std::uint64_t offset = 0;
    if (set == 0 || !TIFFWriteCustomDirectory(t, &offset)) return 0;
    return offset;
}

struct ExifLinks {
    std::uint64_t exif = 0;
    std::uint64_t gps = 0;
};

// The sub-directories go into the file before the picture's own directory, which then
// links to them: libtiff can then write everything in one pass, with no directory
// read back and rewritten. Leaves a fresh picture directory current.
ExifLinks writeExifSubDirectories(TIFF* t, const ExifDirectories& dirs, const Image& img) {
    ExifLinks links;
    links.exif = writeSubDirectory(t, TIFFCreateEXIFDirectory, dirs.exif, img);
    links.gps = writeSubDirectory(t, TIFFCreateGPSDirectory, dirs.gps, img);
    TIFFFreeDirectory(t);
    TIFFCreateDirectory(t);
    return links;
}

void setDescriptiveTags(TIFF* t, const ExifDirectories& dirs, const ExifLinks& links) {
    for (const ExifEntry& e : dirs.ifd0)
        if (std::find(std::begin(kDescriptiveTags), std::end(kDescriptiveTags), e.tag) != std::end(kDescriptiveTags))
            setExifEntry(t, e);
    if (links.exif) TIFFSetField(t, TIFFTAG_EXIFIFD, links.exif);
    if (links.gps) TIFFSetField(t, TIFFTAG_GPSIFD, links.gps);
}

}  // namespace

Result<Bytes> encode(const Image& source, const EncodeOptions&) {
    silenceProcessWideHandlers();
    if (!(kAccepts & layoutBit(source.layout))) return makeError(ErrorKind::Unsupported, "layout not accepted by the TIFF writer");
    const Image* image = &source;
    Image converted;
    // A palette with transparency has no TIFF form; it is written as RGBA.
    if (source.layout == PixelLayout::Indexed8 && source.hasAlpha()) {
        auto c = convertLayout(source, PixelLayout::Rgba8);
        if (!c) return c.error();
        converted = std::move(c).value();
        image = &converted;
    }
    const Image& img = *image;
    if (img.width == 0 || img.height == 0 || img.pixels.size() < img.stride() * img.height)
        return makeError(ErrorKind::Internal, "bad frame");
    if (img.layout == PixelLayout::Indexed8 && (img.palette.empty() || img.palette.size() > 256))
        return makeError(ErrorKind::Internal, "bad palette");

    const bool indexed = img.layout == PixelLayout::Indexed8;
    const int channels = channelCount(img.layout);
    const int bits = indexed ? paletteBits(img.palette.size()) : 8 * bytesPerSample(img.layout);
    const std::uint64_t rowBytes = (static_cast<std::uint64_t>(img.width) * channels * bits + 7) / 8;

    MemoryOut out;
    try {
        out.buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(rowBytes * img.height / 2 + 4096, kMaxFrameBytes)));
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory for the TIFF file");
    }
    {
        TiffPtr tif = openWithOptions("w", &out, false);
        if (!tif) return makeError(ErrorKind::Internal, "cannot start a TIFF file");
        TIFF* t = tif.get();
        const std::optional<ExifDirectories> exif = exifDirectories(img.exif);
        if (exif) setDescriptiveTags(t, *exif, writeExifSubDirectories(t, *exif, img));
        const std::uint32_t rps = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(kStripBytes / std::max<std::uint64_t>(rowBytes, 1), 1, img.height));
        bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height) &&
                  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels) &&
                  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
                  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps) && TIFFSetField(t, TIFFTAG_COMPRESSION, kCompression);
        if (kCompression == COMPRESSION_ADOBE_DEFLATE) ok = ok && TIFFSetField(t, TIFFTAG_ZIPQUALITY, kDeflateLevel);
        // Horizontal differencing helps photographs a lot; palette indices are not
        // quantities, so it would only hurt there.
        if (!indexed) ok = ok && TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (indexed) {
            ok = ok && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
            std::vector<std::uint16_t> map(3u << bits, 0);
            const std::size_t n = std::size_t{1} << bits;
            for (std::size_t i = 0; i < img.palette.size(); ++i) {
                map[i] = static_cast<std::uint16_t>(img.palette[i].r * 257);
                map[n + i] = static_cast<std::uint16_t>(img.palette[i].g * 257);
                map[2 * n + i] = static_cast<std::uint16_t>(img.palette[i].b * 257);
            }
            ok = ok && TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
        } else {
            ok = ok && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, layoutIsGray(img.layout) ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        }
        if (layoutHasAlpha(img.layout)) {
            const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            ok = ok && TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        if (!img.icc.empty())
            ok = ok && TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(img.icc.size()), img.icc.data());
        const Bytes xmp = xmpForResult(img.xmp);
        if (!xmp.empty())
            ok = ok && TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(xmp.size()), xmp.data());
        if (!ok) return makeError(ErrorKind::Internal, "cannot set up the TIFF file");

        // libtiff's predictor works in place, so each strip is staged in a buffer of ours.
        std::vector<std::uint8_t> strip;
        if (auto st = resizeChecked(strip, rowBytes * rps, "out of memory for the TIFF file"); !st) return st.error();
        for (std::uint32_t y0 = 0, s = 0; y0 < img.height; y0 += rps, ++s) {
            const std::uint32_t n = std::min(rps, img.height - y0);
            if (indexed && bits < 8) {
                std::fill(strip.begin(), strip.end(), 0);
                const int perByte = 8 / bits;
                for (std::uint32_t r = 0; r < n; ++r) {
                    const std::uint8_t* src = img.row(y0 + r);
                    std::uint8_t* dst = strip.data() + r * rowBytes;
                    for (std::uint32_t x = 0; x < img.width; ++x)
                        dst[x / perByte] |= static_cast<std::uint8_t>(src[x] << (8 - bits * (1 + x % perByte)));
                }
            } else {
                std::memcpy(strip.data(), img.row(y0), static_cast<std::size_t>(rowBytes * n));
            }
            if (TIFFWriteEncodedStrip(t, s, strip.data(), static_cast<tmsize_t>(rowBytes * n)) < 0)
                return makeError(ErrorKind::Internal, "TIFF compression failed");
        }
        if (!TIFFWriteDirectory(t)) return makeError(ErrorKind::Internal, "cannot finish the TIFF file");
    }
    out.buf.resize(static_cast<std::size_t>(out.size));
    return std::move(out.buf);
}

}  // namespace pix::tiff
