// WebP through libwebp: still images decode straight into our frame; an animation
// goes through WebPAnimDecoder, which composes the first frame on the canvas.
// Written lossless when the source was or the options ask, otherwise lossy at the quality below; EXIF,
// XMP and the ICC profile go into their own chunks through libwebpmux.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <new>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "../Codec.h"
#include "../PixelConvert.h"
#include "../Exif.h"

namespace pix::webp {

namespace {

// Chosen by measurement (docs/benchmarks.md): the lossy quality whose SSIM against the
// source matches a JPEG written at quality 90. On two corpus photographs JPEG q90 scored
// 0.9924 on average, WebP q90 0.9909, q95 0.9929 (about the JPEG's size), q97 0.9939.
constexpr float kLossyQuality = 95.0f;

// The program's quality (1-100, JPEG's scale) on libwebp's: 90 is kLossyQuality, and the
// two straight pieces either side keep 1 at 1 and 100 at 100, so a step up is never a step down.
float lossyQuality(int quality) {
    const int q = std::clamp(quality, 1, 100);
    if (q <= 90) return 1.0f + (kLossyQuality - 1.0f) * static_cast<float>(q - 1) / 89.0f;
    return kLossyQuality + (100.0f - kLossyQuality) * static_cast<float>(q - 90) / 10.0f;
}
constexpr int kLossyMethod = 4;
constexpr int kLosslessLevel = 6;

Error statusError(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA: return makeError(ErrorKind::Truncated, "truncated WebP");
    case VP8_STATUS_UNSUPPORTED_FEATURE: return makeError(ErrorKind::Unsupported, "unsupported WebP feature");
    case VP8_STATUS_OUT_OF_MEMORY: return makeError(ErrorKind::TooLarge, "out of memory decoding WebP");
    default: return makeError(ErrorKind::Corrupt, "corrupt WebP data");
    }
}

struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDeleter {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// ICC profile and EXIF orientation live in chunks beside the bitstream, only in the
// extended (VP8X) layout.
void readMetadata(ByteView data, Image& image) {
    if (data.size() < 16 || std::memcmp(data.data() + 12, "VP8X", 4) != 0) return;
    const WebPData whole{data.data(), data.size()};
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&whole));
    if (!demux) return;  // the pixels decoded, so damaged metadata is simply dropped
    const std::uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
    WebPChunkIterator chunk;
    if ((flags & ICCP_FLAG) && WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
        image.icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    if ((flags & EXIF_FLAG) && WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
        image.exif = exifPayload(ByteView(chunk.chunk.bytes, chunk.chunk.size));  // some writers keep "Exif\0\0"
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    if ((flags & XMP_FLAG) && WebPDemuxGetChunk(demux.get(), "XMP ", 1, &chunk)) {
        image.xmp.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    image.orientation = orientationFrom(image.exif, image.xmp);
}

Result<Image> decodeStill(ByteView data, const WebPBitstreamFeatures& features) {
    auto created = Image::create(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                                 features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    if (!created) return created.error();
    Image& image = created.value();

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return makeError(ErrorKind::Internal, "libwebp version mismatch");
    config.input = features;
    config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.width = features.width;
    config.output.height = features.height;
    config.output.u.RGBA.rgba = image.pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(image.stride());
    config.output.u.RGBA.size = image.pixels.size();
    const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
    WebPFreeDecBuffer(&config.output);  // external memory: releases nothing of ours
    if (status != VP8_STATUS_OK) return statusError(status);
    return created;
}

Result<Image> decodeFirstFrame(ByteView data, const WebPBitstreamFeatures& features) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return makeError(ErrorKind::Internal, "libwebp version mismatch");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;  // files are already converted in parallel
    const WebPData whole{data.data(), data.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDeleter> dec(WebPAnimDecoderNew(&whole, &options));
    if (!dec) return makeError(ErrorKind::Corrupt, "corrupt WebP animation");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(dec.get(), &info) || info.frame_count == 0)
        return makeError(ErrorKind::Corrupt, "corrupt WebP animation");
    if (info.canvas_width != static_cast<std::uint32_t>(features.width) ||
        info.canvas_height != static_cast<std::uint32_t>(features.height))
        return makeError(ErrorKind::Corrupt, "corrupt WebP animation");
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp) || !canvas)
        return makeError(ErrorKind::Corrupt, "corrupt WebP animation frame");

    const std::size_t pixels = std::size_t{info.canvas_width} * info.canvas_height;
    // The canvas starts transparent, so a first frame that leaves part of it uncovered
    // has alpha even when no frame carries any.
    bool opaque = !features.has_alpha;
    for (std::size_t i = 0; opaque && i < pixels; ++i) opaque = canvas[i * 4 + 3] == 255;

    auto created = Image::create(info.canvas_width, info.canvas_height, opaque ? PixelLayout::Rgb8 : PixelLayout::Rgba8);
    if (!created) return created.error();
    std::uint8_t* out = created->pixels.data();
    if (opaque) {
        for (std::size_t i = 0; i < pixels; ++i, out += 3, canvas += 4) std::memcpy(out, canvas, 3);
    } else {
        std::memcpy(out, canvas, pixels * 4);
    }
    return created;
}

}  // namespace

bool sniff(ByteView data) {
    return data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0 && std::memcmp(data.data() + 8, "WEBP", 4) == 0;
}

Result<Image> decode(ByteView data) {
    try {
        WebPBitstreamFeatures features;
        const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
        if (status != VP8_STATUS_OK) return statusError(status);
        // Before libwebp allocates anything: a header of a few bytes can claim 16383 x 16383,
        // and an animation's canvas up to 2^24 a side. WebPAnimDecoder keeps two RGBA
        // canvases of its own besides our frame, so an animation is budgeted for three.
        const std::uint64_t bytesPerPixel = features.has_animation ? 3 * 4 : features.has_alpha ? 4 : 3;
        if (auto st = checkFrameSize(static_cast<std::uint32_t>(features.width),
                                     static_cast<std::uint32_t>(features.height), bytesPerPixel);
            !st)
            return st.error();
        auto image = features.has_animation ? decodeFirstFrame(data, features) : decodeStill(data, features);
        if (!image) return image;
        // An animation may mix both kinds of frame (format 0); only all-lossless counts as lossless.
        image->lossy = features.format != 2;
        readMetadata(data, image.value());
        return image;
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory decoding WebP");
    }
}

namespace {

struct PictureDeleter {
    void operator()(WebPPicture* p) const { WebPPictureFree(p); }
};
struct MuxDeleter {
    void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};

Result<Bytes> withMetadata(Bytes bitstream, const Image& image) {
    const Bytes exif = exifForResult(image.exif);
    const Bytes xmp = xmpForResult(image.xmp);
    if (exif.empty() && xmp.empty() && image.icc.empty()) return bitstream;
    const WebPData plain{bitstream.data(), bitstream.size()};
    std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&plain, 0));
    if (!mux) return makeError(ErrorKind::Internal, "cannot add metadata to the WebP");
    const auto add = [&mux](const char* fourcc, const Bytes& data) {
        const WebPData chunk{data.data(), data.size()};
        return data.empty() || WebPMuxSetChunk(mux.get(), fourcc, &chunk, 0) == WEBP_MUX_OK;
    };
    if (!add("ICCP", image.icc) || !add("EXIF", exif) || !add("XMP ", xmp))
        return makeError(ErrorKind::Internal, "cannot add metadata to the WebP");
    WebPData assembled;
    WebPDataInit(&assembled);
    if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK)
        return makeError(ErrorKind::Internal, "cannot add metadata to the WebP");
    Bytes out(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    return out;
}

}  // namespace

const LayoutSet kAccepts = layoutBit(PixelLayout::Rgb8) | layoutBit(PixelLayout::Rgba8);

Result<Bytes> encode(const Image& image, const EncodeOptions& options) {
    if (auto st = checkEncoderInput(image, kAccepts, "WebP", WEBP_MAX_DIMENSION); !st) return st.error();
    try {
        WebPConfig config;
        if (!WebPConfigInit(&config)) return makeError(ErrorKind::Internal, "libwebp version mismatch");
        const bool lossless = !image.lossy || options.lossless;
        if (lossless) {
            // Level 6 of WebPConfigLosslessPreset: method 4, quality 75.
            WebPConfigLosslessPreset(&config, kLosslessLevel);
        } else {
            config.quality = lossyQuality(options.quality);
            config.method = kLossyMethod;
            config.use_sharp_yuv = 0;
        }
        config.exact = lossless ? 1 : 0;  // lossless keeps even the colour under transparent pixels
        config.thread_level = 0;  // files are already converted in parallel
        if (!WebPValidateConfig(&config)) return makeError(ErrorKind::Internal, "invalid WebP settings");

        WebPPicture raw;
        if (!WebPPictureInit(&raw)) return makeError(ErrorKind::Internal, "libwebp version mismatch");
        std::unique_ptr<WebPPicture, PictureDeleter> picture(&raw);
        picture->use_argb = lossless ? 1 : 0;
        picture->width = static_cast<int>(image.width);
        picture->height = static_cast<int>(image.height);
        const int stride = static_cast<int>(image.stride());
        const bool imported = image.layout == PixelLayout::Rgba8
                                  ? WebPPictureImportRGBA(picture.get(), image.pixels.data(), stride)
                                  : WebPPictureImportRGB(picture.get(), image.pixels.data(), stride);
        if (!imported) return makeError(ErrorKind::TooLarge, "out of memory encoding WebP");

        WebPMemoryWriter writer;
        WebPMemoryWriterInit(&writer);
        picture->writer = WebPMemoryWrite;
        picture->custom_ptr = &writer;
        const int ok = WebPEncode(&config, picture.get());
        Bytes out;
        if (ok) out.assign(writer.mem, writer.mem + writer.size);
        const WebPEncodingError error = picture->error_code;
        WebPMemoryWriterClear(&writer);
        if (!ok) {
            if (error == VP8_ENC_ERROR_OUT_OF_MEMORY || error == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
                return makeError(ErrorKind::TooLarge, "out of memory encoding WebP");
            return makeError(ErrorKind::Internal, "WebP encoder failed (code " + std::to_string(error) + ")");
        }
        return withMetadata(std::move(out), image);
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory encoding WebP");
    }
}

}  // namespace pix::webp
