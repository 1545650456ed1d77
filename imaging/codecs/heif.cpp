// HEIC and AVIF through libheif: the primary image, with libheif applying the file's
// own crop, rotation and mirroring (irot/imir/clap). Those decide how the picture is
// shown, so an EXIF orientation inside the file is never applied on top.
// AVIF is written through libheif's AV1 encoder (aom), always lossy: its lossless mode
// makes files larger than PNG.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libheif/heif.h>

#include "../ByteOrder.h"
#include "../Codec.h"
#include "../PixelConvert.h"
#include "../Exif.h"
#include "../Metadata.h"

namespace pix::heif {

namespace {

// libheif registers its codecs on first use without a lock; heif_init does it up front,
// and a function-local static runs it exactly once even with several threads decoding.
void initialiseOnce() {
    static const bool initialised = [] {
        heif_init(nullptr);  // a failure here (no plugin folder) leaves the built-in codecs in place
        return true;
    }();
    (void)initialised;
}

// A per-side limit on every item in the file (tiles, alpha planes, thumbnails), which
// libheif checks while parsing. The frame cap covers the primary image as a whole; this
// keeps a single tile or auxiliary image from being bigger than any frame we would take.
constexpr int kMaxItemSide = 32768;

// AVIF settings, chosen by measurement (docs/benchmarks.md): the quality whose SSIM
// matches a JPEG at quality 90 (JPEG 0.9924 on average over two corpus photographs;
// AVIF q90 0.9914, q93 0.9926, q96 0.9935), and the aom speed that keeps a 12-megapixel
// photograph within about twice the JPEG XR encoder's time (speed 8: 2.1x, speed 9: 1.7x).
constexpr int kQuality = 93;
constexpr const char* kSpeed = "9";

// The program's quality (1-100, JPEG's scale) on libheif's: 90 is kQuality, with straight
// pieces either side that keep 1 at 1 and 100 at 100.
int lossyQuality(int quality) {
    const int q = std::clamp(quality, 1, 100);
    if (q <= 90) return 1 + ((kQuality - 1) * (q - 1) + 44) / 89;
    return kQuality + ((100 - kQuality) * (q - 90) + 5) / 10;
}

struct ContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsDeleter {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

Error errorFrom(const heif_error& e) {
    std::string detail = e.message ? e.message : "";
    switch (e.code) {
    case heif_error_Memory_allocation_error:
        if (e.subcode == heif_suberror_Security_limit_exceeded) return makeError(ErrorKind::TooLarge, "image too large");
        return makeError(ErrorKind::TooLarge, "out of memory decoding HEIF");
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
        return makeError(ErrorKind::Unsupported, "unsupported HEIF/AVIF file: " + detail);
    case heif_error_Invalid_input:
        if (e.subcode == heif_suberror_End_of_data) return makeError(ErrorKind::Truncated, "truncated HEIF/AVIF file");
        return makeError(ErrorKind::Corrupt, "corrupt HEIF/AVIF file: " + detail);
    default:
        return makeError(ErrorKind::Corrupt, "cannot decode HEIF/AVIF image: " + detail);
    }
}

bool knownBrand(const std::uint8_t* p) {
    static constexpr std::string_view kBrands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                                   "heis", "mif1", "msf1", "avif", "avis"};
    const std::string_view brand(reinterpret_cast<const char*>(p), 4);
    for (std::string_view b : kBrands)
        if (brand == b) return true;
    return false;
}

// --- Canvas sizes of derived images ----------------------------------------------------
// A grid ('grid') or overlay ('iovl') item states its canvas in its own data, not in the
// item properties libheif reports, and libheif allocates that canvas before looking at a
// single tile. A few hundred bytes can so ask for gigabytes. These helpers read the
// canvas sizes from the file's 'meta' box so that they can be held to the frame budget
// first. Everything is bounds-checked: the bytes are whatever was dropped.

class BoxReader {
public:
    BoxReader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool has(std::size_t n) const { return static_cast<std::size_t>(end_ - p_) >= n; }
    std::uint64_t read(std::size_t n) {  // big-endian, n <= 8; 0 when out of data
        if (!has(n)) {
            p_ = end_;
            ok_ = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | *p_++;
        return v;
    }
    bool ok() const { return ok_; }
    const std::uint8_t* at() const { return p_; }
    const std::uint8_t* end() const { return end_; }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    bool ok_ = true;
};

struct Box {
    std::uint32_t type = 0;
    const std::uint8_t* body = nullptr;
    std::size_t size = 0;
};

constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// The boxes directly inside [data, data + size).
std::vector<Box> childBoxes(const std::uint8_t* data, std::size_t size) {
    std::vector<Box> boxes;
    BoxReader r(data, size);
    while (r.has(8) && boxes.size() < 4096) {
        const std::uint8_t* start = r.at();
        std::uint64_t boxSize = r.read(4);
        const auto type = static_cast<std::uint32_t>(r.read(4));
        std::size_t header = 8;
        if (boxSize == 1) {
            boxSize = r.read(8);
            header = 16;
        } else if (boxSize == 0) {
            boxSize = static_cast<std::uint64_t>(r.end() - start);
        }
        if (!r.ok() || boxSize < header || boxSize > static_cast<std::uint64_t>(r.end() - start)) break;
        boxes.push_back({type, start + header, static_cast<std::size_t>(boxSize) - header});
        r = BoxReader(start + boxSize, static_cast<std::size_t>(r.end() - (start + boxSize)));
    }
    return boxes;
}

struct Canvas {
    std::uint32_t width = 0, height = 0;
};

// The canvas of every grid and overlay item whose data can be found.
std::vector<Canvas> derivedCanvases(ByteView file) {
    std::vector<Canvas> canvases;
    const Box* meta = nullptr;
    const auto top = childBoxes(file.data(), file.size());
    for (const Box& b : top)
        if (b.type == fourcc("meta")) {
            meta = &b;
            break;
        }
    if (!meta || meta->size < 4) return canvases;
    const auto inMeta = childBoxes(meta->body + 4, meta->size - 4);  // meta is a full box

    // Item types, from iinf/infe (versions 2 and 3 carry a type).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> derived;  // item id, type
    const Box* iloc = nullptr;
    const Box* idat = nullptr;
    for (const Box& b : inMeta) {
        if (b.type == fourcc("iloc")) iloc = &b;
        if (b.type == fourcc("idat")) idat = &b;
        if (b.type != fourcc("iinf")) continue;
        BoxReader r(b.body, b.size);
        const auto version = r.read(1);
        r.read(3);
        r.read(version == 0 ? 2 : 4);
        if (!r.ok()) continue;
        for (const Box& infe : childBoxes(r.at(), static_cast<std::size_t>(r.end() - r.at()))) {
            if (infe.type != fourcc("infe")) continue;
            BoxReader e(infe.body, infe.size);
            const auto v = e.read(1);
            e.read(3);
            if (v < 2) continue;
            const auto id = static_cast<std::uint32_t>(e.read(v == 2 ? 2 : 4));
            e.read(2);  // protection index
            const auto type = static_cast<std::uint32_t>(e.read(4));
            if (e.ok() && (type == fourcc("grid") || type == fourcc("iovl"))) derived.emplace_back(id, type);
        }
    }
    if (derived.empty() || !iloc) return canvases;

    // Where each derived item's data lies, from iloc; its first bytes hold the canvas.
    BoxReader r(iloc->body, iloc->size);
    const auto version = r.read(1);
    r.read(3);
    const auto sizes = r.read(1);
    const auto sizes2 = r.read(1);
    // Field sizes are read as libheif reads them: 4 or 8 bytes, any other value none.
    const auto fieldBytes = [](std::uint64_t v) -> std::size_t { return v == 4 || v == 8 ? v : 0; };
    const std::size_t offsetSize = fieldBytes(sizes >> 4), lengthSize = fieldBytes(sizes & 15);
    const std::size_t baseSize = fieldBytes(sizes2 >> 4);
    const std::size_t indexSize = (version == 1 || version == 2) ? fieldBytes(sizes2 & 15) : 0;
    const auto itemCount = r.read(version < 2 ? 2 : 4);
    if (version > 2) return canvases;
    for (std::uint64_t i = 0; i < itemCount && r.ok(); ++i) {
        const auto id = static_cast<std::uint32_t>(r.read(version < 2 ? 2 : 4));
        const auto method = (version == 1 || version == 2) ? (r.read(2) & 15) : 0;
        r.read(2);  // data reference index
        const auto base = r.read(baseSize);
        const auto extents = r.read(2);
        if (extents > 1024) break;  // libheif refuses far fewer; extents of no bytes could spin
        std::vector<std::uint8_t> head;  // the first bytes of the item's data
        for (std::uint64_t x = 0; x < extents && r.ok(); ++x) {
            r.read(indexSize);
            const auto offset = r.read(offsetSize);
            const auto length = r.read(lengthSize);
            const std::uint8_t* from = method == 0 ? file.data() : method == 1 && idat ? idat->body : nullptr;
            const std::size_t avail = method == 0 ? file.size() : method == 1 && idat ? idat->size : 0;
            const std::uint64_t start = base + offset;
            if (!from || start < base || start >= avail) continue;
            std::uint64_t take = std::min<std::uint64_t>(avail - start, length ? length : avail - start);
            take = std::min<std::uint64_t>(take, 32 - std::min<std::size_t>(head.size(), 32));
            head.insert(head.end(), from + start, from + start + take);
        }
        const auto it = std::find_if(derived.begin(), derived.end(), [id](const auto& d) { return d.first == id; });
        if (it == derived.end() || head.size() < 2) continue;
        const bool wide = head[1] & 1;
        const std::size_t at = it->second == fourcc("grid") ? 4 : 10;  // past rows/columns or the colour
        BoxReader c(head.data() + std::min(at, head.size()), head.size() - std::min(at, head.size()));
        Canvas canvas;
        canvas.width = static_cast<std::uint32_t>(c.read(wide ? 4 : 2));
        canvas.height = static_cast<std::uint32_t>(c.read(wide ? 4 : 2));
        if (c.ok()) canvases.push_back(canvas);
    }
    return canvases;
}

// Copies libheif's plane into our frame, widening samples of more than 8 bits to the
// full 16-bit range (a 10-bit 1023 becomes 65535).
void copyPlane(const std::uint8_t* src, int srcStride, Image& image, int bits) {
    const std::size_t rowBytes = image.stride();
    if (bits <= 8) {
        for (std::uint32_t y = 0; y < image.height; ++y)
            std::memcpy(image.row(y), src + std::size_t(y) * static_cast<std::size_t>(srcStride), rowBytes);
        return;
    }
    const std::uint32_t maxValue = (1u << bits) - 1;
    const std::size_t samples = rowBytes / 2;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = src + std::size_t(y) * static_cast<std::size_t>(srcStride);
        auto* out = reinterpret_cast<std::uint16_t*>(image.row(y));
        for (std::size_t i = 0; i < samples; ++i) {
            std::uint16_t v;
            std::memcpy(&v, in + 2 * i, 2);  // libheif was asked for native byte order
            const std::uint32_t s = std::min<std::uint32_t>(v, maxValue);
            out[i] = static_cast<std::uint16_t>((s * 65535u + maxValue / 2) / maxValue);
        }
    }
}

// EXIF and XMP items that describe the primary image, kept for the result; libheif
// has already turned the picture upright, whatever they say. One over its limit is not
// fetched at all.
void readMetadata(const heif_image_handle* handle, Image& image) {
    heif_item_id ids[16];
    const int count = heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids, 16);
    for (int i = 0; i < count; ++i) {
        const std::string_view type = heif_image_handle_get_metadata_type(handle, ids[i]);
        const std::string contentType = heif_image_handle_get_metadata_content_type(handle, ids[i]);
        const std::size_t size = heif_image_handle_get_metadata_size(handle, ids[i]);
        const bool exif = type == "Exif", xmp = type == "mime" && contentType == "application/rdf+xml";
        if (size == 0 || (!exif && !xmp)) continue;
        if (const std::size_t limit = exif ? kMaxExifBytes + 4 : kMaxXmpBytes; size > limit) {
            image.leftOut.push_back(overLimit(exif ? MetadataBlock::Exif : MetadataBlock::Xmp, size, limit));
            continue;
        }
        Bytes data(size);
        if (heif_image_handle_get_metadata(handle, ids[i], data.data()).code != heif_error_Ok) continue;
        if (type == "Exif" && image.exif.empty() && size > 4) {
            // Four bytes give the offset of the TIFF header past them.
            const std::uint32_t skip = be32(data.data());
            if (skip <= size - 4) image.exif = exifPayload(ByteView(data).subspan(4 + skip));
        } else if (type == "mime" && contentType == "application/rdf+xml" && image.xmp.empty()) {
            image.xmp = std::move(data);
        }
    }
}

}  // namespace

void initialise() { initialiseOnce(); }

bool sniff(ByteView data) {
    if (data.size() < 16 || std::memcmp(data.data() + 4, "ftyp", 4) != 0) return false;
    const std::uint32_t boxSize = be32(data.data());
    if (boxSize < 16) return false;
    if (knownBrand(data.data() + 8)) return true;
    // Compatible brands follow the major brand and its minor version.
    const std::size_t end = std::min<std::size_t>(boxSize, data.size());
    for (std::size_t at = 16; at + 4 <= end; at += 4)
        if (knownBrand(data.data() + at)) return true;
    return false;
}

bool sniffAvif(ByteView data) {
    if (!sniff(data)) return false;
    const auto avif = [](const std::uint8_t* p) { return std::memcmp(p, "avif", 4) == 0 || std::memcmp(p, "avis", 4) == 0; };
    if (avif(data.data() + 8)) return true;
    if (std::memcmp(data.data() + 8, "mif1", 4) != 0 && std::memcmp(data.data() + 8, "msf1", 4) != 0) return false;
    const std::size_t end = std::min<std::size_t>(be32(data.data()), data.size());
    for (std::size_t at = 16; at + 4 <= end; at += 4)
        if (avif(data.data() + at)) return true;
    return false;
}

Result<Image> decode(ByteView data) {
    try {
        initialiseOnce();
        std::unique_ptr<heif_context, ContextDeleter> ctx(heif_context_alloc());
        if (!ctx) return makeError(ErrorKind::TooLarge, "out of memory decoding HEIF");
        heif_context_set_maximum_image_size_limit(ctx.get(), kMaxItemSide);
        // The bytes outlive the context: both end with this call.
        heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr);
        if (err.code != heif_error_Ok) return errorFrom(err);

        heif_image_handle* rawHandle = nullptr;
        err = heif_context_get_primary_image_handle(ctx.get(), &rawHandle);
        if (err.code != heif_error_Ok) return errorFrom(err);
        std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);

        const int width = heif_image_handle_get_width(handle.get());
        const int height = heif_image_handle_get_height(handle.get());
        const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
        const int lumaBits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
        const bool deep = lumaBits > 8;
        const PixelLayout layout = deep ? (alpha ? PixelLayout::Rgba16 : PixelLayout::Rgb16)
                                        : (alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
        if (width <= 0 || height <= 0) return makeError(ErrorKind::Corrupt, "HEIF image has no size");
        // Before anything is decoded: a few hundred bytes can describe a 17000 x 17000 grid,
        // and a grid's or overlay's own canvas may be far larger than the size it states.
        if (auto st = checkFrameSize(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                     static_cast<std::uint64_t>(bytesPerPixel(layout)));
            !st)
            return st.error();
        for (const Canvas& canvas : derivedCanvases(data)) {
            auto st = checkFrameSize(canvas.width, canvas.height, static_cast<std::uint64_t>(bytesPerPixel(layout)));
            if (!st && st.error().kind == ErrorKind::TooLarge) return st.error();  // an empty one is libheif's to judge
        }

        heif_chroma chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
        if (deep) {
            constexpr bool little = std::endian::native == std::endian::little;
            chroma = alpha ? (little ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBBAA_BE)
                           : (little ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RRGGBB_BE);
        }
        std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
        heif_image* rawImage = nullptr;
        err = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, options.get());
        std::unique_ptr<heif_image, ImageDeleter> decoded(rawImage);
        if (err.code != heif_error_Ok) return errorFrom(err);
        if (!decoded) return makeError(ErrorKind::Corrupt, "cannot decode HEIF/AVIF image");

        int stride = 0;
        const std::uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
        const int outWidth = heif_image_get_width(decoded.get(), heif_channel_interleaved);
        const int outHeight = heif_image_get_height(decoded.get(), heif_channel_interleaved);
        const int bits = deep ? heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) : 8;
        if (!plane || outWidth <= 0 || outHeight <= 0 || bits < 1 || bits > 16)
            return makeError(ErrorKind::Corrupt, "cannot decode HEIF/AVIF image");

        // The transformations may swap or crop the sides; the decoded plane is what counts.
        auto created = Image::create(static_cast<std::uint32_t>(outWidth), static_cast<std::uint32_t>(outHeight), layout);
        if (!created) return created.error();
        Image& image = created.value();
        if (stride < 0 || static_cast<std::size_t>(stride) < image.stride())
            return makeError(ErrorKind::Corrupt, "cannot decode HEIF/AVIF image");
        copyPlane(plane, stride, image, bits);

        image.lossy = true;
        readMetadata(handle.get(), image);
        const std::size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle.get());
        if (iccSize > kMaxIccBytes) {
            image.leftOut.push_back(overLimit(MetadataBlock::Icc, iccSize, kMaxIccBytes));
        } else if (iccSize > 0) {
            image.icc.resize(iccSize);
            if (heif_image_handle_get_raw_color_profile(handle.get(), image.icc.data()).code != heif_error_Ok)
                image.icc.clear();
        }
        return created;
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory decoding HEIF");
    }
}

namespace {

struct EncoderDeleter {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};

Status check(const heif_error& e, const char* what) {
    if (e.code == heif_error_Ok) return okStatus();
    if (e.code == heif_error_Memory_allocation_error) return makeError(ErrorKind::TooLarge, "out of memory encoding AVIF");
    return makeError(ErrorKind::Internal, std::string(what) + ": " + (e.message ? e.message : ""));
}

heif_error appendOutput(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    try {
        out->insert(out->end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

}  // namespace

const LayoutSet kAccepts = layoutBit(PixelLayout::Rgb8) | layoutBit(PixelLayout::Rgba8);

Result<Bytes> encodeAvif(const Image& image, const EncodeOptions& options) {
    if (auto st = checkEncoderInput(image, kAccepts, "AVIF", 65536); !st) return st.error();
    try {
        initialiseOnce();
        std::unique_ptr<heif_context, ContextDeleter> ctx(heif_context_alloc());
        if (!ctx) return makeError(ErrorKind::TooLarge, "out of memory encoding AVIF");
        heif_encoder* rawEncoder = nullptr;
        if (auto st = check(heif_context_get_encoder_for_format(ctx.get(), heif_compression_AV1, &rawEncoder),
                            "no AV1 encoder");
            !st)
            return st.error();
        std::unique_ptr<heif_encoder, EncoderDeleter> encoder(rawEncoder);
        heif_encoder_set_lossy_quality(encoder.get(), lossyQuality(options.quality));
        heif_encoder_set_parameter(encoder.get(), "speed", kSpeed);
        heif_encoder_set_parameter(encoder.get(), "chroma", "420");
        heif_encoder_set_parameter(encoder.get(), "threads", "1");  // files are already converted in parallel

        const bool alpha = image.layout == PixelLayout::Rgba8;
        heif_image* rawImage = nullptr;
        if (auto st = check(heif_image_create(static_cast<int>(image.width), static_cast<int>(image.height),
                                              heif_colorspace_RGB,
                                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                                              &rawImage),
                            "cannot set up the AVIF image");
            !st)
            return st.error();
        std::unique_ptr<heif_image, ImageDeleter> picture(rawImage);
        if (auto st = check(heif_image_add_plane(picture.get(), heif_channel_interleaved, static_cast<int>(image.width),
                                                 static_cast<int>(image.height), 8),
                            "cannot set up the AVIF image");
            !st)
            return st.error();
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
        if (!plane || stride < 0 || static_cast<std::size_t>(stride) < image.stride())
            return makeError(ErrorKind::Internal, "cannot set up the AVIF image");
        for (std::uint32_t y = 0; y < image.height; ++y)
            std::memcpy(plane + std::size_t{y} * static_cast<std::size_t>(stride), image.row(y), image.stride());
        if (!image.icc.empty())
            heif_image_set_raw_color_profile(picture.get(), "prof", image.icc.data(), image.icc.size());

        heif_image_handle* rawHandle = nullptr;
        if (auto st = check(heif_context_encode_image(ctx.get(), picture.get(), encoder.get(), nullptr, &rawHandle),
                            "AVIF encoder failed");
            !st)
            return st.error();
        std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);
        if (const Bytes exif = exifForResult(image.exif); !exif.empty() && exif.size() < (1u << 30))
            heif_context_add_exif_metadata(ctx.get(), handle.get(), exif.data(), static_cast<int>(exif.size()));
        if (const Bytes xmp = xmpForResult(image.xmp); !xmp.empty() && xmp.size() < (1u << 30))
            heif_context_add_XMP_metadata(ctx.get(), handle.get(), xmp.data(), static_cast<int>(xmp.size()));

        Bytes out;
        heif_writer writer{1, appendOutput};
        if (auto st = check(heif_context_write(ctx.get(), &writer, &out), "cannot write the AVIF file"); !st)
            return st.error();
        return out;
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory encoding AVIF");
    }
}

}  // namespace pix::heif
