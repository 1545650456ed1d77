// JPEG XR (HD Photo, "Wmp") through jxrlib's JXRGlue API, entirely in memory.
//
// jxrlib is old C and trusts its input:
// - it asserts on some container values (which aborts the process: Debian builds it
//   with assertions on) and prints unknown container tags to stderr. So the container
//   directory is checked and cleaned here first: only the entries the decoder needs
//   are passed on, the others are renamed to a tag jxrlib ignores;
// - its entropy decoder indexes its tables with values read from the file without
//   checking them: a damaged coded image makes it read (and write) out of bounds. Random
//   damage to a sample file crashes it (segmentation fault, heap corruption, division
//   by zero) about one time in three, inside DecodeSignificantRun. The program runs
//   every conversion where a crash takes only that file with it (docs/robustness.md),
//   this decoder's like any other's;
// - it prints only in paths we keep closed: verbose mode, encoder argument errors
//   (our settings are valid), and a failed allocation when a decoder starts (sizes are
//   checked beforehand, and a worker's output goes to /dev/null).
// Everything we call keeps its state in the decoder or encoder object (the library has
// no writable globals in the code paths used), so threads may decode and encode at once.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../ByteOrder.h"
#include "../Codec.h"

#include <JXRGlue.h>
// JXRGlue.h defines these as macros.
#undef min
#undef max

namespace pix::wmp {

const LayoutSet kAccepts = layoutBit(PixelLayout::Gray8) | layoutBit(PixelLayout::Rgb8) | layoutBit(PixelLayout::Rgba8) |
                           layoutBit(PixelLayout::Gray16) | layoutBit(PixelLayout::Rgb16) |
                           layoutBit(PixelLayout::Rgba16);

bool sniff(ByteView d) { return d.size() >= 4 && d[0] == 'I' && d[1] == 'I' && d[2] == 0xBC && d[3] <= 1; }

namespace {

Error corrupt() { return makeError(ErrorKind::Corrupt, "corrupt JPEG XR data"); }
Error truncated() { return makeError(ErrorKind::Truncated, "truncated JPEG XR"); }

// EXIF orientation for each value of the container's transformation entry (rotation
// by 90 degrees clockwise is applied before the flips).
constexpr int kExifOrientation[8] = {1, 4, 2, 3, 6, 7, 5, 8};

struct Container {
    int orientation = 1;
};

// Checks the directory and rewrites, in `file`, every entry jxrlib does not need.
Result<Container> cleanContainer(std::vector<std::uint8_t>& file) {
    const std::size_t size = file.size();
    if (size < 8) return truncated();
    const std::uint64_t dir = le32(&file[4]);
    if (dir + 2 > size) return truncated();
    const std::uint32_t count = le16(&file[dir]);
    if (count == 0 || count == 0xFFFF) return corrupt();
    if (dir + 2 + 12ull * count > size) return truncated();

    Container c;
    std::uint64_t imageOffset = 0, imageBytes = 0, alphaOffset = 0, alphaBytes = 0;
    bool havePixelFormat = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* e = &file[dir + 2 + 12ull * i];
        const std::uint32_t tag = le16(e), entries = le32(e + 4), value = le32(e + 8);
        switch (tag) {
        case WMP_tagPixelFormat:
            if (value > size || size - value < 16) return truncated();
            havePixelFormat = true;
            continue;
        case WMP_tagTransformation:
            // jxrlib asserts on values past 7, and turns the picture itself (or refuses
            // to); the caller applies the orientation instead.
            if (entries != 1 || value > 7) return corrupt();
            c.orientation = kExifOrientation[value];
            break;  // renamed below
        case WMP_tagImageOffset: imageOffset = value; continue;
        case WMP_tagImageByteCount: imageBytes = value; continue;
        case WMP_tagAlphaOffset: alphaOffset = value; continue;
        case WMP_tagAlphaByteCount: alphaBytes = value; continue;
        case WMP_tagImageWidth:
        case WMP_tagImageHeight:
        case WMP_tagWidthResolution:
        case WMP_tagHeightResolution:
        case WMP_tagCompression:
        case WMP_tagImageType:
        case WMP_tagImageDataDiscard:
        case WMP_tagAlphaDataDiscard:
        case WMP_tagIccProfile:
            continue;
        default: break;  // metadata and unknown entries: renamed below
        }
        putLe16(e, WMP_tagCompression);
    }
    if (!havePixelFormat || imageOffset == 0) return corrupt();
    // The byte counts are advisory (jxrlib reads on from the offsets; its own writer
    // even stores the alpha plane's end as its "byte count"), but a file that ends
    // before the coded image does, or before the alpha plane starts or ends (by either
    // reading of its count), was cut short.
    if (imageOffset >= size || (imageBytes && imageOffset + imageBytes > size) || alphaOffset >= size) return truncated();
    if (alphaOffset && alphaBytes && alphaOffset + alphaBytes > size && alphaBytes > size) return truncated();
    return c;
}

// What the directory says of the picture: its size (ImageWidth, ImageHeight) and where
// its coded planes start; zero where an entry is missing. cleanContainer() has checked
// the directory already; this reads the cleaned file where the pixels are decoded.
struct Directory {
    std::uint32_t width = 0, height = 0;
    std::uint64_t imageOffset = 0, alphaOffset = 0;
};

Directory readDirectory(const std::vector<std::uint8_t>& file) {
    Directory d;
    const std::uint64_t dir = le32(&file[4]);
    const std::uint32_t count = le16(&file[dir]);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &file[dir + 2 + 12ull * i];
        const std::uint32_t tag = le16(e), type = le16(e + 2);
        const std::uint32_t value = type == 3 ? le16(e + 8) : le32(e + 8);  // SHORT or LONG
        if (tag == WMP_tagImageWidth) d.width = value;
        if (tag == WMP_tagImageHeight) d.height = value;
        if (tag == WMP_tagImageOffset) d.imageOffset = value;
        if (tag == WMP_tagAlphaOffset) d.alphaOffset = value;
    }
    return d;
}

// The size a coded plane's own header gives (its width and height fields, each one less
// than the size, in 16 bits with the short header and 32 bits otherwise); nothing when
// no header is there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> codedSize(const std::vector<std::uint8_t>& file,
                                                                  std::uint64_t at) {
    if (at >= file.size() || file.size() - at < 20 || std::memcmp(&file[at], "WMPHOTO", 8) != 0)
        return std::nullopt;
    const std::uint8_t* h = &file[at];
    if (h[10] & 0x80)  // short header
        return std::pair<std::uint64_t, std::uint64_t>{be16(h + 12) + 1u, be16(h + 14) + 1u};
    return std::pair<std::uint64_t, std::uint64_t>{std::uint64_t{be32(h + 12)} + 1, std::uint64_t{be32(h + 16)} + 1};
}

struct DecoderRelease {
    void operator()(PKImageDecode* d) const { d->Release(&d); }
};
struct StreamClose {
    void operator()(WMPStream* s) const { s->Close(&s); }
};
struct EncoderRelease {
    void operator()(PKImageEncode* e) const { e->Release(&e); }
};
struct ConverterRelease {
    void operator()(PKFormatConverter* f) const { f->Release(&f); }
};

// How a jxrlib pixel format becomes one of ours.
enum class Fix { None, SwapRB, DropPad, DropPadSwapRB, Unpremultiply, UnpremultiplySwapRB, Cmyk, Convert };

struct FormatRule {
    const GUID* format;
    PixelLayout layout;
    Fix fix;
    const GUID* convertTo = nullptr;  // for Fix::Convert: jxrlib's own converter target
};

const FormatRule kRules[] = {
    {&GUID_PKPixelFormat24bppRGB, PixelLayout::Rgb8, Fix::None},
    {&GUID_PKPixelFormat24bppBGR, PixelLayout::Rgb8, Fix::SwapRB},
    {&GUID_PKPixelFormat32bppRGB, PixelLayout::Rgb8, Fix::DropPad},
    {&GUID_PKPixelFormat32bppBGR, PixelLayout::Rgb8, Fix::DropPadSwapRB},
    {&GUID_PKPixelFormat32bppRGBA, PixelLayout::Rgba8, Fix::None},
    {&GUID_PKPixelFormat32bppBGRA, PixelLayout::Rgba8, Fix::SwapRB},
    {&GUID_PKPixelFormat32bppPRGBA, PixelLayout::Rgba8, Fix::Unpremultiply},
    {&GUID_PKPixelFormat32bppPBGRA, PixelLayout::Rgba8, Fix::UnpremultiplySwapRB},
    {&GUID_PKPixelFormat8bppGray, PixelLayout::Gray8, Fix::None},
    {&GUID_PKPixelFormat16bppGray, PixelLayout::Gray16, Fix::None},
    {&GUID_PKPixelFormat48bppRGB, PixelLayout::Rgb16, Fix::None},
    {&GUID_PKPixelFormat64bppRGBA, PixelLayout::Rgba16, Fix::None},
    {&GUID_PKPixelFormat64bppPRGBA, PixelLayout::Rgba16, Fix::Unpremultiply},
    {&GUID_PKPixelFormat32bppCMYK, PixelLayout::Rgb8, Fix::Cmyk},
    {&GUID_PKPixelFormat40bppCMYKAlpha, PixelLayout::Rgba8, Fix::Cmyk},
    {&GUID_PKPixelFormat64bppCMYK, PixelLayout::Rgb16, Fix::Cmyk},
    {&GUID_PKPixelFormat80bppCMYKAlpha, PixelLayout::Rgba16, Fix::Cmyk},
    // Packed, fixed-point, half and float formats: jxrlib's converters (scRGB is turned
    // into sRGB there).
    {&GUID_PKPixelFormatBlackWhite, PixelLayout::Gray8, Fix::Convert, &GUID_PKPixelFormat8bppGray},
    {&GUID_PKPixelFormat16bppRGB555, PixelLayout::Rgb8, Fix::Convert, &GUID_PKPixelFormat24bppRGB},
    {&GUID_PKPixelFormat16bppRGB565, PixelLayout::Rgb8, Fix::Convert, &GUID_PKPixelFormat24bppRGB},
    {&GUID_PKPixelFormat32bppRGB101010, PixelLayout::Rgb16, Fix::Convert, &GUID_PKPixelFormat48bppRGB},
    {&GUID_PKPixelFormat16bppGrayFixedPoint, PixelLayout::Gray8, Fix::Convert, &GUID_PKPixelFormat8bppGray},
    {&GUID_PKPixelFormat32bppGrayFixedPoint, PixelLayout::Gray8, Fix::Convert, &GUID_PKPixelFormat8bppGray},
    {&GUID_PKPixelFormat16bppGrayHalf, PixelLayout::Gray8, Fix::Convert, &GUID_PKPixelFormat8bppGray},
    {&GUID_PKPixelFormat32bppGrayFloat, PixelLayout::Gray8, Fix::Convert, &GUID_PKPixelFormat8bppGray},
    {&GUID_PKPixelFormat48bppRGBFixedPoint, PixelLayout::Rgb8, Fix::Convert, &GUID_PKPixelFormat24bppRGB},
    {&GUID_PKPixelFormat64bppRGBFixedPoint, PixelLayout::Rgb8, Fix::Convert, &GUID_PKPixelFormat24bppRGB},
    {&GUID_PKPixelFormat96bppRGBFixedPoint, PixelLayout::Rgb8, Fix::Convert, &GUID_PKPixelFormat24bppRGB},
    {&GUID_PKPixelFormat128bppRGBFixedPoint, PixelLayout::Rgb8, Fix::Convert, &GUID_PKPixelFormat24bppRGB},
    {&GUID_PKPixelFormat48bppRGBHalf, PixelLayout::Rgb8, Fix::Convert, &GUID_PKPixelFormat24bppRGB},
    {&GUID_PKPixelFormat64bppRGBHalf, PixelLayout::Rgb8, Fix::Convert, &GUID_PKPixelFormat24bppRGB},
    {&GUID_PKPixelFormat96bppRGBFloat, PixelLayout::Rgb8, Fix::Convert, &GUID_PKPixelFormat24bppRGB},
    {&GUID_PKPixelFormat128bppRGBFloat, PixelLayout::Rgb8, Fix::Convert, &GUID_PKPixelFormat24bppRGB},
    {&GUID_PKPixelFormat32bppRGBE, PixelLayout::Rgb8, Fix::Convert, &GUID_PKPixelFormat24bppRGB},
    {&GUID_PKPixelFormat64bppRGBAFixedPoint, PixelLayout::Rgba8, Fix::Convert, &GUID_PKPixelFormat32bppRGBA},
    {&GUID_PKPixelFormat128bppRGBAFixedPoint, PixelLayout::Rgba8, Fix::Convert, &GUID_PKPixelFormat32bppRGBA},
    {&GUID_PKPixelFormat64bppRGBAHalf, PixelLayout::Rgba8, Fix::Convert, &GUID_PKPixelFormat32bppRGBA},
    {&GUID_PKPixelFormat128bppRGBAFloat, PixelLayout::Rgba8, Fix::Convert, &GUID_PKPixelFormat32bppRGBA},
};

const FormatRule* ruleFor(const GUID& g) {
    for (const FormatRule& r : kRules)
        if (std::memcmp(r.format, &g, sizeof g) == 0) return &r;
    return nullptr;
}

template <class T>
void finish(std::uint8_t* buf, std::size_t pixels, std::size_t srcStep, Fix fix, int outCh, std::uint32_t max) {
    auto* in = reinterpret_cast<T*>(buf);
    auto* out = reinterpret_cast<T*>(buf);
    for (std::size_t i = 0; i < pixels; ++i, in += srcStep, out += outCh) {
        T px[5];
        std::copy_n(in, std::min<std::size_t>(srcStep, 5), px);
        if (fix == Fix::Cmyk) {
            const std::uint32_t k = max - px[3];
            for (int c = 0; c < 3; ++c) out[c] = static_cast<T>(((max - px[c]) * k + max / 2) / max);
            if (outCh == 4) out[3] = px[4];
            continue;
        }
        const bool swap = fix == Fix::SwapRB || fix == Fix::DropPadSwapRB || fix == Fix::UnpremultiplySwapRB;
        out[0] = px[swap ? 2 : 0];
        out[1] = px[1];
        out[2] = px[swap ? 0 : 2];
        if (outCh == 4) {
            const std::uint32_t a = px[3];
            out[3] = static_cast<T>(a);
            if ((fix == Fix::Unpremultiply || fix == Fix::UnpremultiplySwapRB) && a != max)
                for (int c = 0; c < 3; ++c)
                    out[c] = static_cast<T>(a == 0 ? 0 : std::min<std::uint32_t>(max, (out[c] * max + a / 2) / a));
        }
    }
}

// An open jxrlib decoder over a cleaned file, and what it says of the picture.
struct Session {
    std::unique_ptr<WMPStream, StreamClose> stream;
    std::unique_ptr<PKImageDecode, DecoderRelease> dec;
    PKPixelFormatGUID format{};
    PKPixelInfo info{};
    const FormatRule* rule = nullptr;
    std::uint32_t width = 0, height = 0;
    // jxrlib decodes in its own format into our buffer and converts in place, so the
    // buffer rows hold whichever of the two is wider.
    std::uint64_t srcRow = 0, outRow = 0, row = 0;
};

Result<Session> openSession(std::vector<std::uint8_t>& file) {
    Session s;
    WMPStream* rawStream = nullptr;
    if (Failed(CreateWS_Memory(&rawStream, file.data(), file.size()))) return makeError(ErrorKind::Internal, "out of memory");
    s.stream.reset(rawStream);
    PKImageDecode* rawDecoder = nullptr;
    if (Failed(PKImageDecode_Create_WMP(&rawDecoder))) return makeError(ErrorKind::Internal, "out of memory");
    s.dec.reset(rawDecoder);
    PKImageDecode* dec = s.dec.get();
    if (Failed(dec->Initialize(dec, s.stream.get()))) return corrupt();

    I32 w = 0, h = 0;
    if (Failed(dec->GetPixelFormat(dec, &s.format)) || Failed(dec->GetSize(dec, &w, &h))) return corrupt();
    if (w <= 0 || h <= 0) return corrupt();
    s.rule = ruleFor(s.format);
    if (!s.rule) return makeError(ErrorKind::Unsupported, "unsupported JPEG XR pixel format");
    s.info.pGUIDPixFmt = &s.format;
    if (Failed(PixelFormatLookup(&s.info, LOOKUP_FORWARD))) return makeError(ErrorKind::Unsupported, "unsupported JPEG XR pixel format");
    s.info.pGUIDPixFmt = nullptr;  // points into `s`, which is about to move

    s.width = static_cast<std::uint32_t>(w);
    s.height = static_cast<std::uint32_t>(h);
    s.srcRow = (std::uint64_t{s.width} * s.info.cbitUnit + 7) / 8;
    s.outRow = std::uint64_t{s.width} * bytesPerPixel(s.rule->layout);
    s.row = std::max(s.srcRow, s.outRow);
    return s;
}

// The size jxrlib will decode to, held to the budget and to what the container says.
Status checkSizes(const Session& s, const std::vector<std::uint8_t>& file) {
    const std::uint32_t width = s.width, height = s.height;
    if (auto st = checkFrameSize(width, height, (s.row + width - 1) / width); !st) return st;
    // jxrlib's working rows: a few macroblock rows (16 lines) of 32-bit samples per
    // channel. A frame that is very wide but short passes the frame check, not this one.
    if (std::uint64_t{width} * 16 * 4 * 4 * 4 > kMaxFrameBytes)
        return makeError(ErrorKind::TooLarge, "image too wide for JPEG XR decoding");
    // jxrlib takes the size from the coded image alone. Both must agree: otherwise a
    // picture of 19 x 13 in the directory can decode, from 268 bytes, to 57 megapixels.
    const Directory stated = readDirectory(file);
    if (stated.width && stated.height &&
        !((stated.width == width && stated.height == height) || (stated.width == height && stated.height == width)))
        return makeError(ErrorKind::Corrupt, "JPEG XR image is " + std::to_string(width) + " x " +
                                                 std::to_string(height) + " but its header says " +
                                                 std::to_string(stated.width) + " x " + std::to_string(stated.height));
    // The alpha plane is coded apart, with a header of its own that jxrlib sizes its
    // buffers by: 454 bytes can hold a 10 x 10 picture with a 12585218 x 8396809 alpha
    // plane.
    if (stated.alphaOffset) {
        const auto image = codedSize(file, stated.imageOffset), alpha = codedSize(file, stated.alphaOffset);
        if (image && alpha && *image != *alpha)
            return makeError(ErrorKind::Corrupt, "JPEG XR alpha plane is " + std::to_string(alpha->first) + " x " +
                                                     std::to_string(alpha->second) + " but the image is " +
                                                     std::to_string(image->first) + " x " +
                                                     std::to_string(image->second));
    }
    return okStatus();
}

// Decodes the whole image, in the file's own pixel format or through jxrlib's converter,
// into `buffer` (rows s.row bytes apart).
Status copyPixels(Session& s, std::uint8_t* buffer) {
    PKImageDecode* dec = s.dec.get();
    // What the decoder writes, set as jxrlib's reference decoder does: the whole image
    // in the file's own pixel format, at full size, with the alpha plane.
    CWMImageInfo& out = dec->WMP.wmiI;
    out.cfColorFormat = s.info.cfColorFormat;
    out.bdBitDepth = s.info.bdBitDepth;
    out.cBitsPerUnit = s.info.cbitUnit;
    out.cThumbnailWidth = out.cROIWidth = out.cWidth;
    out.cThumbnailHeight = out.cROIHeight = out.cHeight;
    out.cROILeftX = out.cROITopY = 0;
    out.bSkipFlexbits = FALSE;
    out.oOrientation = O_NONE;
    out.cPostProcStrength = 0;
    dec->WMP.wmiSCP.uAlphaMode = (s.info.grBit & PK_pixfmtHasAlpha) ? 2 : 0;
    dec->WMP.wmiSCP.sbSubband = SB_ALL;
    dec->WMP.wmiSCP.bVerbose = FALSE;

    const PKRect rect{0, 0, static_cast<I32>(s.width), static_cast<I32>(s.height)};
    ERR err;
    if (s.rule->fix == Fix::Convert) {
        PKFormatConverter* rawConverter = nullptr;
        if (Failed(PKCodecFactory_CreateFormatConverter(&rawConverter))) return makeError(ErrorKind::Internal, "out of memory");
        std::unique_ptr<PKFormatConverter, ConverterRelease> conv(rawConverter);
        if (Failed(conv->Initialize(conv.get(), dec, nullptr, *s.rule->convertTo)))
            return makeError(ErrorKind::Unsupported, "unsupported JPEG XR pixel format");
        err = conv->Copy(conv.get(), &rect, buffer, static_cast<U32>(s.row));
    } else {
        err = dec->Copy(dec, &rect, buffer, static_cast<U32>(s.row));
    }
    if (Failed(err)) return corrupt();
    return okStatus();
}

// Packs the decoded rows tightly in our layout, fixing each pixel where the rule says.
void packRows(const Session& s, Image& img) {
    const std::uint64_t row = s.row, outRow = s.outRow;
    const int outCh = channelCount(s.rule->layout);
    const bool wide = layoutIs16(s.rule->layout);
    if (s.rule->fix == Fix::None || s.rule->fix == Fix::Convert) {
        if (row != outRow)
            for (std::uint32_t y = 1; y < s.height; ++y) std::memmove(&img.pixels[y * outRow], &img.pixels[y * row], outRow);
    } else {
        // Per-pixel fixes run row by row: each output row ends before its input row starts.
        const std::size_t srcStep = s.info.cbitUnit / (wide ? 16 : 8);
        for (std::uint32_t y = 0; y < s.height; ++y) {
            std::uint8_t* src = &img.pixels[y * row];
            if (y * outRow != y * row) std::memmove(&img.pixels[y * outRow], src, static_cast<std::size_t>(s.srcRow));
            if (wide) finish<std::uint16_t>(&img.pixels[y * outRow], s.width, srcStep, s.rule->fix, outCh, 65535u);
            else finish<std::uint8_t>(&img.pixels[y * outRow], s.width, srcStep, s.rule->fix, outCh, 255u);
        }
    }
    img.pixels.resize(static_cast<std::size_t>(outRow * s.height));
}

// The jxrlib part of decoding, on a file whose container has been cleaned.
Result<Image> decodeCleaned(std::vector<std::uint8_t>& file) {
    auto session = openSession(file);
    if (!session) return session.error();
    Session& s = session.value();
    if (auto st = checkSizes(s, file); !st) return st.error();
    auto frame = Image::create(s.width, s.height, s.rule->layout);
    if (!frame) return frame.error();
    Image& img = frame.value();
    if (auto st = resizeChecked(img.pixels, s.row * s.height, "out of memory for the decoded image"); !st)
        return st.error();
    if (auto st = copyPixels(s, img.pixels.data()); !st) return st.error();
    packRows(s, img);

    PKImageDecode* dec = s.dec.get();
    U32 iccSize = 0;
    if (!Failed(dec->GetColorContext(dec, nullptr, &iccSize)) && iccSize > 0 && iccSize <= file.size()) {
        std::vector<std::uint8_t> icc(iccSize);
        if (!Failed(dec->GetColorContext(dec, icc.data(), &iccSize))) img.icc = std::move(icc);
    }
    return frame;
}

}  // namespace

Result<Image> decode(ByteView data) {
    if (!sniff(data)) return makeError(ErrorKind::NotAnImage, "not a JPEG XR file");
    std::vector<std::uint8_t> file(data.begin(), data.end());
    auto container = cleanContainer(file);
    if (!container) return container.error();
    Result<Image> frame = decodeCleaned(file);
    // Counted as lossy: jxrlib does not tell a decoder the quantiser, and lossless JPEG XR
    // files are rare. The cost of a wrong guess is a lossy result at JPEG-90 fidelity.
    if (frame) {
        frame->orientation = container->orientation;
        frame->lossy = true;
    }
    return frame;
}

// ---------------------------------------------------------------------------------
// Writing

namespace {

// A growing in-memory stream for the encoder (jxrlib's own memory stream has a fixed size).
struct GrowingStream {
    WMPStream ws{};
    Bytes buf;
    std::size_t pos = 0, size = 0;

    GrowingStream(const GrowingStream&) = delete;
    GrowingStream& operator=(const GrowingStream&) = delete;
    GrowingStream() {
        ws.state.pvObj = this;
        ws.fMem = TRUE;
        ws.Close = [](WMPStream** me) -> ERR { *me = nullptr; return WMP_errSuccess; };
        ws.EOS = [](WMPStream* me) -> Bool { auto* s = self(me); return s->pos >= s->size; };
        ws.Read = [](WMPStream* me, void* pv, std::size_t cb) -> ERR {
            auto* s = self(me);
            if (s->pos > s->size || cb > s->size - s->pos) return WMP_errBufferOverflow;
            std::memcpy(pv, s->buf.data() + s->pos, cb);
            s->pos += cb;
            return WMP_errSuccess;
        };
        ws.Write = [](WMPStream* me, const void* pv, std::size_t cb) -> ERR {
            auto* s = self(me);
            const std::size_t end = s->pos + cb;
            if (end > s->buf.size() && !resizeChecked(s->buf, std::max(end, s->buf.size() + s->buf.size() / 2)))
                return WMP_errOutOfMemory;
            std::memcpy(s->buf.data() + s->pos, pv, cb);
            s->pos = end;
            s->size = std::max(s->size, end);
            return WMP_errSuccess;
        };
        ws.SetPos = [](WMPStream* me, std::size_t off) -> ERR { self(me)->pos = off; return WMP_errSuccess; };
        ws.GetPos = [](WMPStream* me, std::size_t* off) -> ERR { *off = self(me)->pos; return WMP_errSuccess; };
    }
    static GrowingStream* self(WMPStream* me) { return static_cast<GrowingStream*>(me->state.pvObj); }
};

// Quantisation like the Windows imaging component's default (ImageQuality 0.9), taken
// from the table jxrlib's reference encoder uses for a given quality: for 8-bit 4:4:4
// it remaps 0.9 to 0.95 and blends rows 9 and 10 of its table; for 16 bits, row 9.
// Order: Y, U, V, Y high-pass, U high-pass, V high-pass.
// The alpha plane is lossless either way, being small and edge-heavy. Measurements:
// docs/benchmarks.md, "JPEG XR writer".
constexpr std::uint8_t kQp8[6] = {10, 22, 28, 11, 23, 28};
constexpr std::uint8_t kQp16[6] = {16, 27, 33, 14, 27, 33};

}  // namespace

Result<Bytes> encode(const Image& img, const EncodeOptions&) {
    if (!(kAccepts & layoutBit(img.layout))) return makeError(ErrorKind::Unsupported, "layout not accepted by the JPEG XR writer");
    if (img.width == 0 || img.height == 0 || img.pixels.size() < img.stride() * img.height)
        return makeError(ErrorKind::Internal, "bad frame");
    if (img.width > (1u << 28) || img.height > (1u << 28)) return makeError(ErrorKind::TooLarge, "image too large for JPEG XR");

    const bool grey = layoutIsGray(img.layout), alpha = layoutHasAlpha(img.layout), wide = layoutIs16(img.layout);
    const GUID* format = nullptr;
    switch (img.layout) {
    case PixelLayout::Gray8: format = &GUID_PKPixelFormat8bppGray; break;
    case PixelLayout::Gray16: format = &GUID_PKPixelFormat16bppGray; break;
    case PixelLayout::Rgb8: format = &GUID_PKPixelFormat24bppRGB; break;
    case PixelLayout::Rgb16: format = &GUID_PKPixelFormat48bppRGB; break;
    case PixelLayout::Rgba8: format = &GUID_PKPixelFormat32bppRGBA; break;
    default: format = &GUID_PKPixelFormat64bppRGBA; break;
    }

    GrowingStream out;
    if (auto st = resizeChecked(out.buf, img.stride() * img.height / 8 + 4096, "out of memory for the JPEG XR file"); !st)
        return st.error();
    PKImageEncode* rawEncoder = nullptr;
    if (Failed(PKImageEncode_Create_WMP(&rawEncoder))) return makeError(ErrorKind::Internal, "out of memory");
    std::unique_ptr<PKImageEncode, EncoderRelease> enc(rawEncoder);

    CWMIStrCodecParam p{};
    p.cfColorFormat = grey ? Y_ONLY : YUV_444;
    p.bdBitDepth = BD_LONG;
    p.bfBitstreamFormat = SPATIAL;
    p.olOverlap = OL_ONE;
    p.sbSubband = SB_ALL;
    p.uAlphaMode = alpha ? 2 : 0;  // alpha as its own plane, kept lossless
    p.uiDefaultQPIndex = 1;
    p.uiDefaultQPIndexAlpha = 1;
    if (Failed(enc->Initialize(enc.get(), &out.ws, &p, sizeof p))) return makeError(ErrorKind::Internal, "cannot start a JPEG XR file");
    // The colour planes get the quality settings; the alpha plane, which starts as a
    // copy of the same parameters, keeps quantiser 1 everywhere (lossless).
    const std::uint8_t* qp = wide ? kQp16 : kQp8;
    CWMIStrCodecParam& colour = enc->WMP.wmiSCP;
    colour.uiDefaultQPIndex = qp[0];
    colour.uiDefaultQPIndexU = qp[1];
    colour.uiDefaultQPIndexV = qp[2];
    colour.uiDefaultQPIndexYHP = qp[3];
    colour.uiDefaultQPIndexUHP = qp[4];
    colour.uiDefaultQPIndexVHP = qp[5];
    if (Failed(enc->SetPixelFormat(enc.get(), *format)) ||
        Failed(enc->SetSize(enc.get(), static_cast<I32>(img.width), static_cast<I32>(img.height))) ||
        Failed(enc->SetResolution(enc.get(), 96.f, 96.f)))
        return makeError(ErrorKind::Internal, "cannot set up the JPEG XR file");
    if (!img.icc.empty() &&
        Failed(enc->SetColorContext(enc.get(), img.icc.data(), static_cast<U32>(img.icc.size()))))
        return makeError(ErrorKind::Internal, "cannot set up the JPEG XR file");
    // jxrlib only reads the pixels; its interface just lacks the const.
    if (Failed(enc->WritePixels(enc.get(), img.height, const_cast<std::uint8_t*>(img.pixels.data()),
                                static_cast<U32>(img.stride()))))
        return makeError(ErrorKind::Internal, "JPEG XR encoding failed");
    enc.reset();
    out.buf.resize(out.size);
    return std::move(out.buf);
}

}  // namespace pix::wmp
