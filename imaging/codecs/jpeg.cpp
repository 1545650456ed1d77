// JPEG through libjpeg-turbo's libjpeg API: every call owns its error manager, and
// libjpeg's error exits come back here by longjmp into a frame that holds no C++
// objects, so nothing with a destructor is ever skipped.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "../Codec.h"
#include "../PixelConvert.h"
#include "../Exif.h"
#include "../Metadata.h"

namespace pix::jpeg {

const LayoutSet kAccepts = layoutBit(PixelLayout::Gray8) | layoutBit(PixelLayout::Rgb8);

namespace {

// A hostile progressive file can hold hundreds of empty scans, each a full pass over the
// coefficients; real encoders write about ten (12 at most among the public suites'
// progressive files). So the work is held to scans x pixels: 24 scans of the largest
// frame allowed, and 500 at most for any.
constexpr int kMaxScans = 500;
constexpr std::uint64_t kMaxScanPixels = 24 * kMaxFramePixels;

// Raised by our own checks inside the libjpeg frame, so the usual exit path can report them.
constexpr int kTooManyScans = -1;

struct ErrorManager {
    jpeg_error_mgr pub;  // first, so libjpeg's pointer to it is a pointer to us
    std::jmp_buf jump;
    int code = 0;
    bool truncated = false;
    bool dataStoppedAtMarker = false;  // decoding goes on, so that a worse error can still show
    char message[JMSG_LENGTH_MAX] = {};
};

ErrorManager& errorsOf(j_common_ptr cinfo) { return *reinterpret_cast<ErrorManager*>(cinfo->err); }

[[noreturn]] void onError(j_common_ptr cinfo) {
    ErrorManager& e = errorsOf(cinfo);
    e.code = cinfo->err->msg_code;
    cinfo->err->format_message(cinfo, e.message);
    std::longjmp(e.jump, 1);
}

// Warnings are silent and tolerated where no pixel is lost (extraneous bytes before a
// marker, a bad ICC chunk), except coded data that stops short: at the end of the file,
// or at a marker (a cut file with an end marker added) libjpeg would pad the picture
// with grey and call it done.
void onMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_HIT_MARKER) errorsOf(cinfo).dataStoppedAtMarker = true;
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
        ErrorManager& e = errorsOf(cinfo);
        e.truncated = true;
        std::longjmp(e.jump, 1);
    }
}

void silent(j_common_ptr) {}

void installErrors(ErrorManager& e) {
    jpeg_std_error(&e.pub);
    e.pub.error_exit = onError;
    e.pub.emit_message = onMessage;
    e.pub.output_message = silent;
}

Error errorFor(const ErrorManager& e) {
    if (e.truncated) return makeError(ErrorKind::Truncated, "truncated JPEG data");
    switch (e.code) {
    case kTooManyScans: return makeError(ErrorKind::Corrupt, "corrupt JPEG: too many scans");
    case JERR_BAD_PRECISION: return makeError(ErrorKind::Unsupported, "unsupported JPEG sample precision (only 8-bit)");
    case JERR_SOF_UNSUPPORTED: return makeError(ErrorKind::Unsupported, "unsupported JPEG process (lossless or hierarchical)");
    case JERR_IMAGE_TOO_BIG: return makeError(ErrorKind::TooLarge, "image too large");
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE: return makeError(ErrorKind::TooLarge, "JPEG needs too much memory");
    case JERR_INPUT_EMPTY: return makeError(ErrorKind::Truncated, "truncated JPEG data");
    case JERR_NO_SOI: return makeError(ErrorKind::NotAnImage, "not a JPEG file");
    default: {
        // libjpeg's own wording, without a second "corrupt" in front.
        std::string detail = e.message;
        constexpr std::string_view kLead = "Corrupt JPEG data: ";
        if (detail.starts_with(kLead)) detail.erase(0, kLead.size());
        return makeError(ErrorKind::Corrupt, "corrupt JPEG: " + detail);
    }
    }
}

// ---------------------------------------------------------------- decoding

struct Decoder {
    jpeg_decompress_struct cinfo{};
    ErrorManager errors;
    jpeg_progress_mgr progress{};
    bool created = false;
    JOCTET* icc = nullptr;
    unsigned iccSize = 0;
    bool cmyk = false;
    bool inverted = false;
    int orientation = 1;
    Bytes exif, xmp;  // kept apart until the frame exists
    bool skipExifXmp = false;  // read for the orientation alone
    std::vector<LeftOut> leftOut;
    Image image;
    Bytes cmykRow;
    std::uint32_t longSide = 0;  // non-zero: the frame may be reduced while its longer side keeps this much
    // Rows go where the placer says, colour in BGR order, and `image` has no pixels.
    const RowPlacer* placer = nullptr;
    RowPlace place;
    bool declined = false;   // the placer did not take the picture (nor failed it)
    bool failed = false;     // either libjpeg stopped us (see errors) or we did (see failure)
    bool ownFailure = false;
    Error failure;

    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        std::free(icc);
        if (created) jpeg_destroy_decompress(&cinfo);
    }
    void fail(Error e) {
        failure = std::move(e);
        failed = ownFailure = true;
    }
};

void onProgress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    const std::uint64_t scanPixels = std::uint64_t{d->image_width} * d->image_height * static_cast<std::uint64_t>(d->input_scan_number);
    if (d->progressive_mode && (d->input_scan_number > kMaxScans || scanPixels > kMaxScanPixels)) {
        ErrorManager& e = errorsOf(cinfo);
        e.code = kTooManyScans;
        std::longjmp(e.jump, 1);
    }
}

// Adobe writes CMYK inverted (0 = full ink), as almost every CMYK JPEG in the wild is.
void cmykToRgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, bool inverted) {
    for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
        unsigned c = in[0], m = in[1], y = in[2], k = in[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        out[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
        out[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        out[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
}

// These two are kept out of runDecoder so that no temporary with a destructor shares its frame.
bool frameFits(Decoder& d, std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    auto fits = checkFrameSize(width, height, static_cast<std::uint64_t>(bytesPerPixel(layout)));
    if (!fits) d.fail(fits.error());
    return fits.ok();
}

bool allocateFrame(Decoder& d, std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    auto created = Image::create(width, height, layout);
    if (!created) {
        d.fail(created.error());
        return false;
    }
    d.image = std::move(created).value();
    if (d.cmyk) d.cmykRow.resize(std::size_t{width} * 4);
    return true;
}

// The picture's header, its pixels where the placer says; false (and `d` declined) when
// it gives no place.
bool placeRows(Decoder& d, std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    d.image.width = width;
    d.image.height = height;
    d.image.layout = layout;
    d.image.orientation = d.orientation;
    d.image.leftOut = d.leftOut;
    d.place = (*d.placer)(d.image);
    d.declined = d.place.first == nullptr;
    return !d.declined;
}

std::uint8_t* rowAt(Decoder& d, std::uint32_t y) {
    return d.placer ? d.place.first + static_cast<std::ptrdiff_t>(y) * d.place.step : d.image.row(y);
}

// The steps of runDecoder. Those that call libjpeg may longjmp back into it, past their
// own frames: they hold only plain values, like runDecoder's.

// The colour space libjpeg decodes to and the layout of our frame; false (and `d` failed)
// for one we do not read.
bool chooseOutput(Decoder& d, PixelLayout& layout) {
    layout = PixelLayout::Rgb8;
    switch (d.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
        d.cinfo.out_color_space = JCS_GRAYSCALE;
        layout = PixelLayout::Gray8;
        return true;
    case JCS_YCbCr:
    case JCS_RGB:
        d.cinfo.out_color_space = d.placer ? JCS_EXT_BGR : JCS_EXT_RGB;
        return true;
    case JCS_CMYK:
    case JCS_YCCK:
        if (d.placer) {  // converted by our own code, into a frame
            d.declined = true;
            return false;
        }
        d.cinfo.out_color_space = JCS_CMYK;
        d.cmyk = true;
        d.inverted = d.cinfo.saw_Adobe_marker;
        return true;
    default:
        d.fail(makeError(ErrorKind::Unsupported, "unsupported JPEG colour space"));
        return false;
    }
}

// For a reduced decode (d.longSide): the full frame is held to the same limit as ever,
// so the reduction never makes a picture convertible that would not be otherwise. Then
// the smallest of libjpeg's DCT scales (n/8) that leaves the longer side at least
// longSide, and the shorter side, when the picture is fitted to longSide, as many pixels
// as from the full frame (libjpeg rounds the reduced sides up, which can tip it by one).
bool chooseScale(Decoder& d, PixelLayout layout) {
    if (!frameFits(d, d.cinfo.image_width, d.cinfo.image_height, layout)) return false;
    const std::uint64_t longer = std::max(d.cinfo.image_width, d.cinfo.image_height);
    const std::uint64_t shorter = std::min(d.cinfo.image_width, d.cinfo.image_height);
    const auto fitted = [&](std::uint64_t s, std::uint64_t l) { return (s * d.longSide + l / 2) / l; };
    unsigned num = 1;
    while (num < 8 && ((longer * num + 7) / 8 < d.longSide ||
                       fitted((shorter * num + 7) / 8, (longer * num + 7) / 8) != fitted(shorter, longer)))
        ++num;
    d.cinfo.scale_num = num;
    d.cinfo.scale_denom = 8;
    return true;
}

// The ICC profile's chunks: how many APP2 segments carry one, and its size joined.
struct IccChain {
    unsigned segments = 0;
    std::uint64_t bytes = 0;
};

IccChain iccChainOf(const jpeg_decompress_struct& cinfo) {
    static constexpr char kIccSignature[] = "ICC_PROFILE";  // with its NUL, then sequence number and count
    IccChain chain;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 2 || m->data_length < sizeof kIccSignature + 2 ||
            std::memcmp(m->data, kIccSignature, sizeof kIccSignature) != 0)
            continue;
        ++chain.segments;
        chain.bytes += m->data_length - (sizeof kIccSignature + 2);
    }
    return chain;
}

// The ICC profile, EXIF, XMP and orientation from the markers saved with the header.
void readMetadata(Decoder& d) {
    // A profile over its limit is not joined; one whose chunks do not add up is dropped.
    // Either way the pixels are still good.
    if (const IccChain chain = iccChainOf(d.cinfo); chain.segments > 0) {
        if (chain.bytes > kMaxIccBytes) {
            d.leftOut.push_back(overLimit(MetadataBlock::Icc, chain.bytes, kMaxIccBytes));
        } else if (!jpeg_read_icc_profile(&d.cinfo, &d.icc, &d.iccSize)) {
            std::free(d.icc);
            d.icc = nullptr;
            d.iccSize = 0;
            d.leftOut.push_back(damaged(MetadataBlock::Icc));
        }
    }
    static constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // with its NUL: 29 bytes
    ByteView exif, xmp;
    for (jpeg_saved_marker_ptr m = d.cinfo.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1) continue;
        if (exif.empty() && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
            exif = ByteView(m->data + 6, m->data_length - 6);
        else if (xmp.empty() && m->data_length > sizeof kXmpSignature &&
                 std::memcmp(m->data, kXmpSignature, sizeof kXmpSignature) == 0)
            xmp = ByteView(m->data + sizeof kXmpSignature, m->data_length - sizeof kXmpSignature);
    }
    // Each fits one segment, far under its limit: only the orientation is needed when
    // the result keeps neither.
    d.orientation = orientationFrom(exif, xmp);
    if (d.skipExifXmp) return;
    d.exif.assign(exif.begin(), exif.end());
    d.xmp.assign(xmp.begin(), xmp.end());
}

// Every row into the frame; false (and `d` failed) when the data runs out first.
bool readRows(Decoder& d, std::uint32_t width, std::uint32_t height) {
    if (d.cmyk) {
        JSAMPROW row = d.cmykRow.data();
        while (d.cinfo.output_scanline < height) {
            const std::uint32_t y = d.cinfo.output_scanline;
            if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) break;
            cmykToRgb(d.cmykRow.data(), d.image.row(y), width, d.inverted);
        }
    } else {
        // Straight into the frame, a few rows per call as libjpeg prefers.
        constexpr std::uint32_t kBatch = 16;
        JSAMPROW rows[kBatch];
        while (d.cinfo.output_scanline < height) {
            const std::uint32_t y = d.cinfo.output_scanline;
            const std::uint32_t n = std::min(kBatch, height - y);
            for (std::uint32_t i = 0; i < n; ++i) rows[i] = rowAt(d, y + i);
            if (jpeg_read_scanlines(&d.cinfo, rows, n) == 0) break;
        }
    }
    if (d.cinfo.output_scanline < height) {
        d.fail(makeError(ErrorKind::Corrupt, "corrupt JPEG data"));
        return false;
    }
    if (d.errors.dataStoppedAtMarker) {
        d.fail(makeError(ErrorKind::Truncated, "truncated JPEG data"));
        return false;
    }
    return true;
}

// Everything that can longjmp happens here. The frame holds only plain values; every
// object with a destructor lives in `d`, owned by the caller.
void runDecoder(Decoder& d, ByteView data) {
    if (setjmp(d.errors.jump)) {
        d.failed = true;
        return;
    }
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    // libjpeg's own working memory (progressive coefficients, mostly): beyond this it
    // fails instead of growing without bound.
    d.cinfo.mem->max_memory_to_use = static_cast<long>(kMaxFrameBytes);
    d.progress.progress_monitor = onProgress;
    d.cinfo.progress = &d.progress;

    jpeg_mem_src(&d.cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&d.cinfo, TRUE);

    PixelLayout layout;
    if (!chooseOutput(d, layout)) return;
    if (d.longSide != 0 && !chooseScale(d, layout)) return;
    jpeg_calc_output_dimensions(&d.cinfo);
    const std::uint32_t width = d.cinfo.output_width, height = d.cinfo.output_height;
    // Before libjpeg allocates anything the size of the picture.
    if (!frameFits(d, width, height, layout)) return;
    readMetadata(d);

    // A progressive file is read whole here, into libjpeg's coefficient buffers; our frame
    // comes after, so a file that is cut short or needs too much memory fails first.
    jpeg_start_decompress(&d.cinfo);
    if (d.cinfo.output_width != width || d.cinfo.output_height != height ||
        d.cinfo.output_components != (d.cmyk ? 4 : channelCount(layout))) {
        d.fail(makeError(ErrorKind::Internal, "JPEG decoder changed the frame size"));
        return;
    }
    if (!(d.placer ? placeRows(d, width, height, layout) : allocateFrame(d, width, height, layout))) return;
    // No jpeg_finish_decompress after the rows: every row is in, and what follows the
    // last scan (even a missing EOI marker) cannot change the picture.
    readRows(d, width, height);
}

// ---------------------------------------------------------------- encoding

// Compressed bytes go straight into the result vector, grown as libjpeg asks.
struct VectorDestination {
    jpeg_destination_mgr pub;  // first, as for the error manager
    Bytes* out;
    std::size_t initial;
};

VectorDestination& destinationOf(j_compress_ptr cinfo) { return *reinterpret_cast<VectorDestination*>(cinfo->dest); }

// No exception may cross libjpeg's C frames: a failed allocation becomes its error exit.
void resizeOrFail(j_compress_ptr cinfo, Bytes& out, std::size_t size) {
    const bool ok = resizeChecked(out, size).ok();
    if (!ok) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
}

void initDestination(j_compress_ptr cinfo) {
    VectorDestination& d = destinationOf(cinfo);
    resizeOrFail(cinfo, *d.out, d.initial);
    d.pub.next_output_byte = d.out->data();
    d.pub.free_in_buffer = d.out->size();
}

boolean growDestination(j_compress_ptr cinfo) {
    VectorDestination& d = destinationOf(cinfo);
    const std::size_t used = d.out->size();  // libjpeg only calls this with the buffer full
    resizeOrFail(cinfo, *d.out, used * 2);
    d.pub.next_output_byte = d.out->data() + used;
    d.pub.free_in_buffer = d.out->size() - used;
    return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
    VectorDestination& d = destinationOf(cinfo);
    d.out->resize(d.out->size() - d.pub.free_in_buffer);
}

struct Encoder {
    jpeg_compress_struct cinfo{};
    ErrorManager errors;
    VectorDestination dest{};
    bool created = false;
    Bytes out;

    Encoder() = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
};

// Largest ICC profile that fits the 255 APP2 chunks the marker format can number.
constexpr std::size_t kMaxChainBytes = std::size_t{255} * (65533 - 14);

// `image` gives the size, layout and metadata; its pixels come from `rows`, which may end
// the encode early by answering null (the longjmp frame then holds nothing of its own).
bool runEncoder(Encoder& e, const Image& image, int quality, const RowFeed& rows, bool& starved) {
    if (setjmp(e.errors.jump)) return false;
    jpeg_create_compress(&e.cinfo);
    e.created = true;

    e.dest.pub.init_destination = initDestination;
    e.dest.pub.empty_output_buffer = growDestination;
    e.dest.pub.term_destination = termDestination;
    e.dest.out = &e.out;
    // Quality 90 photos come out near 1.5 bits per pixel; start a little above.
    e.dest.initial = std::max<std::size_t>(4096, std::size_t{image.width} * image.height / 4);
    e.cinfo.dest = &e.dest.pub;

    const bool gray = image.layout == PixelLayout::Gray8;
    e.cinfo.image_width = image.width;
    e.cinfo.image_height = image.height;
    e.cinfo.input_components = gray ? 1 : 3;
    e.cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_EXT_RGB;
    jpeg_set_defaults(&e.cinfo);
    jpeg_set_quality(&e.cinfo, quality, TRUE);
    if (!gray) {
        // 4:2:0: full-resolution luma, chroma halved both ways.
        e.cinfo.comp_info[0].h_samp_factor = 2;
        e.cinfo.comp_info[0].v_samp_factor = 2;
        for (int c = 1; c < 3; ++c) e.cinfo.comp_info[c].h_samp_factor = e.cinfo.comp_info[c].v_samp_factor = 1;
    }
    // Optimised Huffman tables cost a second pass, tens of milliseconds a picture, and save
    // 4-29 %; kept on, as ImageMagick does. Measurements: docs/benchmarks.md, "JPEG writer".
    e.cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&e.cinfo, TRUE);
    // EXIF and XMP each fit one APP1 segment (65533 bytes of payload) or are left out:
    // readers do not join segments of either.
    if (const Bytes exif = exifForResult(image.exif); !exif.empty() && exif.size() <= kMaxExifBlockBytes) {
        Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
        app1.insert(app1.end(), exif.begin(), exif.end());
        jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    }
    static constexpr char kXmp[] = "http://ns.adobe.com/xap/1.0/";
    if (!image.xmp.empty() && image.xmp.size() + sizeof kXmp <= 65533) {
        Bytes app1(kXmp, kXmp + sizeof kXmp);
        const Bytes xmp = xmpForResult(image.xmp);
        app1.insert(app1.end(), xmp.begin(), xmp.end());
        jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    }
    if (!image.icc.empty() && image.icc.size() <= kMaxChainBytes)
        jpeg_write_icc_profile(&e.cinfo, image.icc.data(), static_cast<unsigned>(image.icc.size()));

    const std::size_t stride = image.stride();
    JSAMPROW batch[kRowBatch];
    while (e.cinfo.next_scanline < image.height) {
        const std::uint32_t n = std::min(kRowBatch, image.height - e.cinfo.next_scanline);
        const std::uint8_t* block = rows(n);
        if (!block) {
            starved = true;
            return false;
        }
        // libjpeg takes non-const rows but only reads them.
        for (std::uint32_t i = 0; i < n; ++i) batch[i] = const_cast<JSAMPROW>(block + i * stride);
        jpeg_write_scanlines(&e.cinfo, batch, n);
    }
    jpeg_finish_compress(&e.cinfo);
    return true;
}

// What a JPEG cannot hold of the image's metadata, in the phrases of a result's note:
// EXIF and XMP each in one segment, the profile in 255.
void noteWhatDoesNotFit(const Image& image, std::vector<LeftOut>& leftOut) {
    if (!image.exif.empty())
        if (const Bytes exif = exifForResult(image.exif); exif.size() > kMaxExifBlockBytes)
            leftOut.push_back(overLimit(MetadataBlock::Exif, exif.size(), kMaxExifBlockBytes, "for JPEG"));
    if (const std::size_t room = 65533 - 29; image.xmp.size() > room)
        leftOut.push_back(overLimit(MetadataBlock::Xmp, image.xmp.size(), room, "for JPEG"));
    if (image.icc.size() > kMaxChainBytes)
        leftOut.push_back(overLimit(MetadataBlock::Icc, image.icc.size(), kMaxChainBytes, "for JPEG"));
}

Result<Bytes> encodeFrom(const Image& image, const EncodeOptions& options, const RowFeed& rows) {
    const int quality = std::clamp(options.quality, 1, 100);
    if (options.leftOut) noteWhatDoesNotFit(image, *options.leftOut);
    try {
        Encoder e;
        installErrors(e.errors);
        e.cinfo.err = &e.errors.pub;
        bool starved = false;
        if (!runEncoder(e, image, quality, rows, starved)) {
            if (starved) return makeError(ErrorKind::Internal, "JPEG encoder given too few rows");
            if (e.errors.code == JERR_OUT_OF_MEMORY) return makeError(ErrorKind::TooLarge, "out of memory encoding JPEG");
            return makeError(ErrorKind::Internal, std::string("JPEG encoder failed: ") + e.errors.message);
        }
        return std::move(e.out);
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory encoding JPEG");
    }
}

}  // namespace

bool sniff(ByteView data) { return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF; }

Result<Image> decode(ByteView data) { return decodeReduced(data, 0); }

namespace {

// The frame (or with a placer, the header of the rows placed); nothing when the placer declined.
std::optional<Result<Image>> decodeWith(ByteView data, std::uint32_t longSide, const ReadOptions& read,
                                        const RowPlacer* placer = nullptr) {
    if (data.empty()) return Result<Image>(makeError(ErrorKind::Truncated, "truncated JPEG data"));
    try {
        Decoder d;
        d.longSide = longSide;
        d.skipExifXmp = read.skipExifXmp;
        d.placer = placer;
        installErrors(d.errors);
        d.cinfo.err = &d.errors.pub;
        runDecoder(d, data);
        if (d.declined) return std::nullopt;
        if (d.failed) return Result<Image>(d.ownFailure ? d.failure : errorFor(d.errors));
        if (d.icc) d.image.icc.assign(d.icc, d.icc + d.iccSize);
        d.image.orientation = d.orientation;
        d.image.lossy = true;
        d.image.exif = std::move(d.exif);
        d.image.xmp = std::move(d.xmp);
        d.image.leftOut = std::move(d.leftOut);
        return Result<Image>(std::move(d.image));
    } catch (const std::bad_alloc&) {
        return Result<Image>(makeError(ErrorKind::TooLarge, "out of memory decoding JPEG"));
    }
}

}  // namespace

Result<Image> decodeReduced(ByteView data, std::uint32_t longSide) { return *decodeWith(data, longSide, {}); }

Result<Image> decodeFor(ByteView data, const ReadOptions& read) { return *decodeWith(data, 0, read); }

std::optional<Result<Image>> decodeInPlace(ByteView data, const ReadOptions& read, const RowPlacer& placer) {
    return decodeWith(data, 0, read, &placer);
}

Result<Bytes> encode(const Image& image, const EncodeOptions& options) {
    if (auto st = checkEncoderInput(image, kAccepts, "JPEG", JPEG_MAX_DIMENSION); !st) return st.error();
    std::uint32_t next = 0;
    return encodeFrom(image, options, [&image, &next](std::uint32_t count) {
        const std::uint8_t* block = image.row(next);
        next += count;
        return block;
    });
}

Result<Bytes> encodeRows(const Image& header, const EncodeOptions& options, const RowFeed& rows) {
    if (!(kAccepts & layoutBit(header.layout)) || header.width == 0 || header.height == 0)
        return makeError(ErrorKind::Internal, "JPEG encoder given an unusable header");
    if (header.width > JPEG_MAX_DIMENSION || header.height > JPEG_MAX_DIMENSION)
        return makeError(ErrorKind::TooLarge, "image too large for JPEG");
    return encodeFrom(header, options, rows);
}

Result<Bytes> withoutMetadata(ByteView jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return makeError(ErrorKind::Corrupt, "not a JPEG");
    Bytes out;
    try {
        out.reserve(jpeg.size());
        out.insert(out.end(), jpeg.begin(), jpeg.begin() + 2);
        std::size_t at = 2;
        while (true) {
            if (at >= jpeg.size() || jpeg[at] != 0xFF) return makeError(ErrorKind::Corrupt, "corrupt JPEG segments");
            // Any number of 0xFF bytes may pad the space before a marker.
            while (at + 1 < jpeg.size() && jpeg[at + 1] == 0xFF) ++at;
            if (at + 1 >= jpeg.size()) return makeError(ErrorKind::Truncated, "truncated JPEG");
            const std::uint8_t marker = jpeg[at + 1];
            // Markers that stand alone, without a length; none belongs before the first scan
            // but TEM, which carries nothing.
            if (marker == 0x01) {
                out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.begin() + static_cast<std::ptrdiff_t>(at) + 2);
                at += 2;
                continue;
            }
            if (marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x00)
                return makeError(ErrorKind::Corrupt, "corrupt JPEG segments");
            if (at + 4 > jpeg.size()) return makeError(ErrorKind::Truncated, "truncated JPEG");
            const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
            if (length < 2 || at + 2 + length > jpeg.size()) return makeError(ErrorKind::Truncated, "truncated JPEG");
            // From the first scan on, the file is the picture: it goes on as it is.
            if (marker == 0xDA) {
                out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
                return out;
            }
            const bool metadata = marker == 0xE1 || marker == 0xED;
            if (!metadata)
                out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                           jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
            at += 2 + length;
        }
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory");
    }
}

}  // namespace pix::jpeg
