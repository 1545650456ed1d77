#include <cassert>
#include <cstdlib>
#include <vector>

#include "Codec.h"
#include "StreamedBmp.h"
#include "StreamedJpeg.h"

namespace pix {

namespace {

using enum Signature;

// The window lists the writable rows in this order. BMP's "BM" and ICO's zero bytes are
// weak: an HEIF box of 256 bytes starts like an icon, so they are tried last. The bytes
// per pixel at the peak are measured (docs/robustness.md); rows that name none take
// kBytesPerPixelAtPeak.
const std::vector<Codec>& table() {
    static const std::vector<Codec> codecs = {
        {.container = Container::Jpeg, .name = "JPEG", .listText = "Jpg", .formatNames = {"jpg", "jpeg"},
         .signature = Distinct, .sniff = jpeg::sniff, .decode = jpeg::decode, .decodeFor = jpeg::decodeFor, .encode = jpeg::encode,
         .accepts = jpeg::kAccepts, .decodeReduced = jpeg::decodeReduced, .withoutMetadata = jpeg::withoutMetadata,
         // A PNG for a JPEG at its own size never needs its whole frame: libjpeg's
         // coefficients (kept for optimised Huffman codes) and the result, 3.2 bytes a
         // pixel measured on a 64 MP photograph, 6.3 on 16 MP of noise at quality 100.
         .fromSource = jpegFromPngRows, .fromSourcePeakBytesPerPixel = 8},
        {.container = Container::Png, .name = "PNG", .listText = "Png", .formatNames = {"png"}, .signature = Distinct,
         .sniff = png::sniff, .decode = png::decode, .decodeFor = png::decodeFor, .encode = png::encode, .accepts = png::kAccepts},
        {.container = Container::Gif, .name = "GIF", .listText = "Gif", .formatNames = {"gif"}, .signature = Distinct,
         .sniff = gif::sniff, .decode = gif::decode, .encode = gif::encode, .accepts = gif::kAccepts,
         .peakBytesPerPixel = 32,  // quantising keeps a histogram and an error buffer
         .prepareWorker = gif::quantizeOnOneThread, .withoutMetadata = gif::withoutMetadata},
        {.container = Container::Bmp, .name = "BMP", .listText = "Bmp", .formatNames = {"bmp"}, .signature = Weak,
         .sniff = bmp::sniff, .decode = bmp::decode, .encode = bmp::encode, .accepts = bmp::kAccepts,
         .carriesNoMetadata = true,
         // A JPEG is decoded straight into its BMP.
         .fromSource = bmpFromJpegRows},
        {.container = Container::Tiff, .name = "TIFF", .listText = "Tiff", .formatNames = {"tiff"}, .aliases = {"tif"},
         .signature = Distinct, .sniff = tiff::sniff, .decode = tiff::decode, .encode = tiff::encode,
         .accepts = tiff::kAccepts, .peakBytesPerPixel = 16},
        {.container = Container::Wmp, .name = "JPEG XR", .listText = "Wmp", .formatNames = {"wmp"}, .aliases = {"jxr"},
         .signature = Distinct, .sniff = wmp::sniff, .decode = wmp::decode, .encode = wmp::encode,
         .accepts = wmp::kAccepts},
        {.container = Container::Ico, .name = "ICO", .listText = "Ico", .formatNames = {"ico"}, .signature = Weak,
         .sniff = ico::sniff, .decode = ico::decode, .encode = ico::encode, .accepts = ico::kAccepts,
         .carriesNoMetadata = true, .largestSide = ico::kLargestSide},
        {.container = Container::WebP, .name = "WebP", .listText = "Webp", .formatNames = {"webp"}, .signature = Distinct,
         .sniff = webp::sniff, .decode = webp::decode, .encode = webp::encode, .accepts = webp::kAccepts,
         .peakBytesPerPixel = 56},  // libwebp's ARGB copy and its analysis
        // AVIF before the HEIF row, whose decoder reads it too.
        {.container = Container::Avif, .name = "AVIF", .listText = "Avif", .formatNames = {"avif"},
         .signature = Distinct, .sniff = heif::sniffAvif, .decode = heif::decode, .encode = heif::encodeAvif,
         .accepts = heif::kAccepts,
         .peakBytesPerPixel = 48,  // the YUV planes and the AV1 encoder's frames
         .peakReason = "libheif and aom encode whole frames", .prepareWorker = heif::initialise},
        // A JPEG that needs no new pixels goes in without loss: djxl gives it back.
        {.container = Container::Jxl, .name = "JPEG XL", .listText = "Jxl", .formatNames = {"jxl"},
         .signature = Distinct, .sniff = jxl::sniff, .decode = jxl::decode, .encode = jxl::encode,
         .accepts = jxl::kAccepts,
         .peakBytesPerPixel = 112,  // libjxl's float planes
         .peakReason = "libjxl 0.7 encodes whole frames",
         .recompressesFrom = Container::Jpeg, .recompress = jxl::recompressJpeg,
         .recompressPeakBytesPerPixel = 40},  // 28-29 measured at 16 and 64 MP
        {.container = Container::Heif, .name = "HEIF", .signature = Distinct, .sniff = heif::sniff,
         .decode = heif::decode, .peakBytesPerPixel = 48, .prepareWorker = heif::initialise},
#ifdef PIXMUTER_TEST_CODECS
        {.container = Container::Ppm, .name = "PPM", .formatNames = {"ppm"}, .signature = Weak, .sniff = ppm::sniff,
         .decode = ppm::decode, .encode = ppm::encode, .accepts = ppm::kAccepts},
#endif
    };
    return codecs;
}

}  // namespace

std::span<const Codec> allCodecs() { return table(); }

const Codec* findCodec(ByteView data) {
    for (Signature strength : {Distinct, Weak})
        for (const Codec& c : table())
            if (c.signature == strength && c.sniff(data)) return &c;
    return nullptr;
}

const Codec& codecFor(Container container) {
    for (const Codec& c : table())
        if (c.container == container) return c;
    assert(!"every container has a row");
    std::abort();
}

const Codec* codecForFormat(std::string_view normalized) {
    if (normalized.empty()) return nullptr;
    for (const Codec& c : table())
        for (std::string_view name : c.formatNames)
            if (c.writable() && name == normalized) return &c;
    return nullptr;
}

}  // namespace pix
