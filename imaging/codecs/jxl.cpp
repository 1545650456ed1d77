// JPEG XL through libjxl. Reading gives the first frame (an animation's first frame as
// shown), with the codestream's orientation reported rather than applied, like every
// other decoder here. Writing: lossless when the source was or the options ask, otherwise lossy at the
// distance below; a JPEG source is recompressed without loss instead (see ImageHelper),
// so that djxl can give back the very same file.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <jxl/decode.h>
#include <jxl/encode.h>

#include "../Codec.h"
#include "../PixelConvert.h"
#include "../Exif.h"
#include "../Metadata.h"

namespace pix::jxl {

namespace {

// Chosen by measurement (docs/benchmarks.md): the distance whose SSIM matches a JPEG at
// quality 90 (JPEG 0.9924 on average over two corpus photographs; d1.0 0.9886, d0.6
// 0.9907, d0.45 0.9920, d0.3 0.9940). Lossless, on a 2560 x 1600 photograph (PNG 2.63 MB):
// effort 3 1.59 s, 1.94 MB; effort 5 4.77 s, 1.65 MB; effort 7 (libjxl's default) 10.4 s,
// 1.55 MB. Effort 3 keeps a conversion within a few times the PNG writer's time.
constexpr float kLossyDistance = 0.45f;

// The program's quality (1-100, JPEG's scale) as a Butteraugli distance: 90 is
// kLossyDistance. Above it the distance falls to 0.1 at 100 (0 would ask for lossless);
// below, it grows by cjxl's own 0.09 a step down to 30 and then on to libjxl's limit of 25 at 1.
float lossyDistance(int quality) {
    const int q = std::clamp(quality, 1, 100);
    if (q >= 90) return 0.1f + (kLossyDistance - 0.1f) * static_cast<float>(100 - q) / 10.0f;
    const float at30 = kLossyDistance + 0.09f * 60.0f;
    if (q >= 30) return kLossyDistance + 0.09f * static_cast<float>(90 - q);
    return at30 + (25.0f - at30) * static_cast<float>(30 - q) / 29.0f;
}
constexpr int kLossyEffort = 7;
constexpr int kLosslessEffort = 3;

// libjxl decodes through float planes of its own, up to four channels of four bytes a
// pixel, besides our frame: that is what a frame is budgeted for.
constexpr std::uint64_t kDecoderBytesPerPixel = 16;

struct DecoderDeleter {
    void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct EncoderDeleter {
    void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};

PixelLayout layoutFor(const JxlBasicInfo& info) {
    const bool gray = info.num_color_channels == 1;
    const bool alpha = info.alpha_bits > 0;
    if (info.bits_per_sample > 8)
        return gray ? (alpha ? PixelLayout::GrayAlpha16 : PixelLayout::Gray16)
                    : (alpha ? PixelLayout::Rgba16 : PixelLayout::Rgb16);
    return gray ? (alpha ? PixelLayout::GrayAlpha8 : PixelLayout::Gray8) : (alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
}

// Collects the contents of one box at a time into a growing buffer, up to its limit
// (a compressed box is inflated as it is read, never past it).
class BoxReader {
public:
    explicit BoxReader(std::vector<LeftOut>& leftOut) : leftOut_(leftOut) {}
    void start(JxlDecoder* dec, Bytes* target, std::size_t limit, MetadataBlock what) {
        target_ = target;
        limit_ = limit;
        what_ = what;
        target_->assign(4096, 0);
        JxlDecoderSetBoxBuffer(dec, target_->data(), target_->size());
    }
    bool more(JxlDecoder* dec) {
        if (!target_) return false;
        const std::size_t used = target_->size() - JxlDecoderReleaseBoxBuffer(dec);
        if (target_->size() > limit_) {
            leftOut_.push_back(overLimit(what_, 0, limit_));
            Bytes().swap(*target_);
            target_ = nullptr;
            return true;  // the rest of the box is skipped
        }
        target_->resize(std::min(target_->size() * 2, limit_ + 1));
        JxlDecoderSetBoxBuffer(dec, target_->data() + used, target_->size() - used);
        return true;
    }
    void finish(JxlDecoder* dec) {
        if (!target_) return;
        target_->resize(target_->size() - JxlDecoderReleaseBoxBuffer(dec));
        target_ = nullptr;
    }

private:
    std::vector<LeftOut>& leftOut_;
    Bytes* target_ = nullptr;
    std::size_t limit_ = 0;
    MetadataBlock what_ = MetadataBlock::Exif;
};

Result<Bytes> drain(JxlEncoder* enc) {
    Bytes out(1 << 16);
    std::size_t used = 0;
    for (;;) {
        std::uint8_t* next = out.data() + used;
        std::size_t avail = out.size() - used;
        const JxlEncoderStatus st = JxlEncoderProcessOutput(enc, &next, &avail);
        used = out.size() - avail;
        if (st == JXL_ENC_SUCCESS) break;
        if (st != JXL_ENC_NEED_MORE_OUTPUT) return makeError(ErrorKind::Internal, "JPEG XL encoder failed");
        out.resize(out.size() * 2);
    }
    out.resize(used);
    return out;
}

// The 4-byte offset of the TIFF header that JPEG XL's Exif box puts first.
Bytes exifBox(const Bytes& exif) {
    Bytes box(4, 0);
    box.insert(box.end(), exif.begin(), exif.end());
    return box;
}

}  // namespace

bool sniff(ByteView data) {
    const JxlSignature s = JxlSignatureCheck(data.data(), data.size());
    return s == JXL_SIG_CODESTREAM || s == JXL_SIG_CONTAINER;
}

Result<Image> decode(ByteView data) {
    try {
        std::unique_ptr<JxlDecoder, DecoderDeleter> dec(JxlDecoderCreate(nullptr));
        if (!dec) return makeError(ErrorKind::TooLarge, "out of memory decoding JPEG XL");
        if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE |
                                                     JXL_DEC_BOX) != JXL_DEC_SUCCESS)
            return makeError(ErrorKind::Internal, "cannot set up the JPEG XL decoder");
        JxlDecoderSetKeepOrientation(dec.get(), JXL_TRUE);  // applied later with every other format's
        JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE);
        JxlDecoderSetInput(dec.get(), data.data(), data.size());
        JxlDecoderCloseInput(dec.get());

        JxlBasicInfo info{};
        JxlPixelFormat format{};
        Image image;
        bool haveFrame = false;
        bool recompressedJpeg = false;
        std::vector<LeftOut> leftOut;  // apart from `image`, which the header replaces
        BoxReader box(leftOut);
        Bytes exif, xmp;
        bool exifSeen = false, xmpSeen = false;
        for (;;) {
            const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
            if (status == JXL_DEC_ERROR) return makeError(ErrorKind::Corrupt, "corrupt JPEG XL data");
            if (status == JXL_DEC_NEED_MORE_INPUT) {
                if (haveFrame) break;  // the picture is whole; only trailing boxes are missing
                return makeError(ErrorKind::Truncated, "truncated JPEG XL file");
            }
            if (status == JXL_DEC_SUCCESS) break;
            if (status == JXL_DEC_BASIC_INFO) {
                if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS)
                    return makeError(ErrorKind::Corrupt, "corrupt JPEG XL header");
                if (info.num_color_channels != 1 && info.num_color_channels != 3)
                    return makeError(ErrorKind::Unsupported, "unsupported JPEG XL colour channels");
                if (auto st = checkFrameSize(info.xsize, info.ysize, kDecoderBytesPerPixel); !st) return st.error();
                const PixelLayout layout = layoutFor(info);
                auto created = Image::create(info.xsize, info.ysize, layout);
                if (!created) return created.error();
                image = std::move(created).value();
                format = {static_cast<std::uint32_t>(channelCount(layout)),
                          layoutIs16(layout) ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
                image.orientation = info.orientation >= 1 && info.orientation <= 8 ? static_cast<int>(info.orientation) : 1;
            } else if (status == JXL_DEC_COLOR_ENCODING) {
                std::size_t size = 0;
                if (JxlDecoderGetICCProfileSize(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
                        JXL_DEC_SUCCESS &&
                    size > kMaxIccBytes) {
                    leftOut.push_back(overLimit(MetadataBlock::Icc, size, kMaxIccBytes));
                } else if (size > 0) {
                    image.icc.resize(size);
                    if (JxlDecoderGetColorAsICCProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                       image.icc.data(), size) != JXL_DEC_SUCCESS)
                        image.icc.clear();
                }
            } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
                if (haveFrame) break;  // a later frame of an animation: the first is all we take
                std::size_t needed = 0;
                if (JxlDecoderImageOutBufferSize(dec.get(), &format, &needed) != JXL_DEC_SUCCESS ||
                    needed != image.pixels.size())
                    return makeError(ErrorKind::Corrupt, "corrupt JPEG XL data");
                if (JxlDecoderSetImageOutBuffer(dec.get(), &format, image.pixels.data(), image.pixels.size()) !=
                    JXL_DEC_SUCCESS)
                    return makeError(ErrorKind::Corrupt, "corrupt JPEG XL data");
            } else if (status == JXL_DEC_FULL_IMAGE) {
                haveFrame = true;
                if (info.have_animation) break;
            } else if (status == JXL_DEC_BOX) {
                box.finish(dec.get());
                JxlBoxType type;
                if (JxlDecoderGetBoxType(dec.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS) continue;
                if (std::memcmp(type, "jbrd", 4) == 0) recompressedJpeg = true;
                // The first of each, kept or not: a later one does not take its place.
                if (std::memcmp(type, "Exif", 4) == 0 && !std::exchange(exifSeen, true))
                    box.start(dec.get(), &exif, kMaxExifBytes + 4, MetadataBlock::Exif);
                if (std::memcmp(type, "xml ", 4) == 0 && !std::exchange(xmpSeen, true))
                    box.start(dec.get(), &xmp, kMaxXmpBytes, MetadataBlock::Xmp);
            } else if (status == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
                if (!box.more(dec.get())) return makeError(ErrorKind::Corrupt, "corrupt JPEG XL data");
            }
        }
        box.finish(dec.get());
        if (!haveFrame) return makeError(ErrorKind::Truncated, "truncated JPEG XL file");
        if (exif.size() > 4) {
            const std::uint32_t skip = (std::uint32_t{exif[0]} << 24) | (std::uint32_t{exif[1]} << 16) |
                                       (std::uint32_t{exif[2]} << 8) | exif[3];
            if (skip <= exif.size() - 4) image.exif = exifPayload(ByteView(exif).subspan(4 + skip));
        }
        image.xmp = std::move(xmp);
        image.leftOut = std::move(leftOut);
        // XYB (the original colour space not kept) is lossy VarDCT; so is a recompressed JPEG.
        image.lossy = !info.uses_original_profile || recompressedJpeg;
        return image;
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory decoding JPEG XL");
    }
}

const LayoutSet kAccepts = layoutBit(PixelLayout::Gray8) | layoutBit(PixelLayout::GrayAlpha8) |
                           layoutBit(PixelLayout::Rgb8) | layoutBit(PixelLayout::Rgba8) |
                           layoutBit(PixelLayout::Gray16) | layoutBit(PixelLayout::GrayAlpha16) |
                           layoutBit(PixelLayout::Rgb16) | layoutBit(PixelLayout::Rgba16);

Result<Bytes> encode(const Image& image, const EncodeOptions& options) {
    if (auto st = checkEncoderInput(image, kAccepts, "JPEG XL"); !st) return st.error();
    try {
        std::unique_ptr<JxlEncoder, EncoderDeleter> enc(JxlEncoderCreate(nullptr));
        if (!enc) return makeError(ErrorKind::TooLarge, "out of memory encoding JPEG XL");
        const bool lossless = !image.lossy || options.lossless;
        const bool alpha = layoutHasAlpha(image.layout);
        const bool deep = layoutIs16(image.layout);

        JxlBasicInfo info;
        JxlEncoderInitBasicInfo(&info);
        info.xsize = image.width;
        info.ysize = image.height;
        info.bits_per_sample = deep ? 16 : 8;
        info.num_color_channels = layoutIsGray(image.layout) ? 1 : 3;
        info.alpha_bits = alpha ? info.bits_per_sample : 0;
        info.num_extra_channels = alpha ? 1 : 0;
        info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
        const Bytes exif = exifForResult(image.exif);
        const Bytes xmp = xmpForResult(image.xmp);
        const bool boxes = !exif.empty() || !xmp.empty();
        if (boxes && (JxlEncoderUseContainer(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS ||
                      JxlEncoderUseBoxes(enc.get()) != JXL_ENC_SUCCESS))
            return makeError(ErrorKind::Internal, "cannot set up the JPEG XL encoder");
        if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS)
            return makeError(ErrorKind::Internal, "cannot set up the JPEG XL encoder");

        // The source's profile where there is one; libjxl's colour management takes it
        // for lossy coding too. A profile it cannot parse leaves the picture sRGB.
        bool colour = !image.icc.empty() &&
                      JxlEncoderSetICCProfile(enc.get(), image.icc.data(), image.icc.size()) == JXL_ENC_SUCCESS;
        if (!colour) {
            JxlColorEncoding srgb;
            JxlColorEncodingSetToSRGB(&srgb, layoutIsGray(image.layout) ? JXL_TRUE : JXL_FALSE);
            if (JxlEncoderSetColorEncoding(enc.get(), &srgb) != JXL_ENC_SUCCESS)
                return makeError(ErrorKind::Internal, "cannot set up the JPEG XL encoder");
        }

        JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
        if (!settings) return makeError(ErrorKind::TooLarge, "out of memory encoding JPEG XL");
        if (lossless) {
            JxlEncoderSetFrameLossless(settings, JXL_TRUE);
            JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, kLosslessEffort);
        } else {
            JxlEncoderSetFrameDistance(settings, lossyDistance(options.quality));
            JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, kLossyEffort);
        }
        if (!exif.empty()) {
            const Bytes b = exifBox(exif);
            if (JxlEncoderAddBox(enc.get(), "Exif", b.data(), b.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
                return makeError(ErrorKind::Internal, "cannot add EXIF to the JPEG XL file");
        }
        if (!xmp.empty() && JxlEncoderAddBox(enc.get(), "xml ", xmp.data(), xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
            return makeError(ErrorKind::Internal, "cannot add XMP to the JPEG XL file");
        if (boxes) JxlEncoderCloseBoxes(enc.get());

        const JxlPixelFormat format{static_cast<std::uint32_t>(channelCount(image.layout)),
                                    deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        if (JxlEncoderAddImageFrame(settings, &format, image.pixels.data(), image.stride() * image.height) !=
            JXL_ENC_SUCCESS)
            return makeError(ErrorKind::Internal, "JPEG XL encoder refused the frame");
        JxlEncoderCloseInput(enc.get());
        return drain(enc.get());
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory encoding JPEG XL");
    }
}

Result<Bytes> recompressJpeg(ByteView jpeg, const Image& decoded) {
    try {
        std::unique_ptr<JxlEncoder, EncoderDeleter> enc(JxlEncoderCreate(nullptr));
        if (!enc) return makeError(ErrorKind::TooLarge, "out of memory encoding JPEG XL");
        // The container holds the reconstruction data, and libjxl moves the JPEG's EXIF
        // and XMP into boxes of their own as it goes.
        if (JxlEncoderUseContainer(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS ||
            JxlEncoderStoreJPEGMetadata(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS)
            return makeError(ErrorKind::Internal, "cannot set up the JPEG XL encoder");
        // What libjxl would set itself, and the orientation: it reads that from the EXIF
        // when there is one, but a stripped JPEG has none, and XMP may be the one to say it.
        JxlBasicInfo info;
        JxlEncoderInitBasicInfo(&info);
        info.xsize = decoded.width;
        info.ysize = decoded.height;
        info.uses_original_profile = JXL_TRUE;
        info.orientation = static_cast<JxlOrientation>(std::clamp(decoded.orientation, 1, 8));
        if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS)
            return makeError(ErrorKind::Unsupported, "JPEG cannot be recompressed");
        JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
        if (!settings) return makeError(ErrorKind::TooLarge, "out of memory encoding JPEG XL");
        JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, kLossyEffort);
        if (JxlEncoderAddJPEGFrame(settings, jpeg.data(), jpeg.size()) != JXL_ENC_SUCCESS)
            return makeError(ErrorKind::Unsupported, "JPEG cannot be recompressed");
        JxlEncoderCloseInput(enc.get());
        return drain(enc.get());
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory encoding JPEG XL");
    }
}

}  // namespace pix::jxl
