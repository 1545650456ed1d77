#include <cassert>
#include <cstdlib>
#include <vector>

#include "Codec.h"

namespace pix {

namespace {

using enum Signature;

// The window lists the writable rows in this order. BMP's "BM" and ICO's zero bytes are
// weak: an HEIF box of 256 bytes starts like an icon, so they are tried last.
const std::vector<Codec>& table() {
    static const std::vector<Codec> codecs = {
        {Container::Jpeg, "JPEG", "Jpg", {"jpg", "jpeg"}, Distinct, jpeg::sniff, jpeg::decode, jpeg::encode, jpeg::kAccepts},
        {Container::Png, "PNG", "Png", {"png"}, Distinct, png::sniff, png::decode, png::encode, png::kAccepts},
        {Container::Gif, "GIF", "Gif", {"gif"}, Distinct, gif::sniff, gif::decode, gif::encode, gif::kAccepts},
        {Container::Bmp, "BMP", "Bmp", {"bmp"}, Weak, bmp::sniff, bmp::decode, bmp::encode, bmp::kAccepts},
        {Container::Tiff, "TIFF", "Tiff", {"tiff"}, Distinct, tiff::sniff, tiff::decode, tiff::encode, tiff::kAccepts},
        {Container::Wmp, "JPEG XR", "Wmp", {"wmp"}, Distinct, wmp::sniff, wmp::decode, wmp::encode, wmp::kAccepts},
        {Container::Ico, "ICO", "Ico", {"ico"}, Weak, ico::sniff, ico::decode, ico::encode, ico::kAccepts},
        {Container::WebP, "WebP", "Webp", {"webp"}, Distinct, webp::sniff, webp::decode, webp::encode, webp::kAccepts},
        // AVIF before the HEIF row, whose decoder reads it too.
        {Container::Avif, "AVIF", "Avif", {"avif"}, Distinct, heif::sniffAvif, heif::decode, heif::encodeAvif, heif::kAccepts},
        {Container::Jxl, "JPEG XL", "Jxl", {"jxl"}, Distinct, jxl::sniff, jxl::decode, jxl::encode, jxl::kAccepts},
        {Container::Heif, "HEIF", {}, {}, Distinct, heif::sniff, heif::decode, nullptr, 0},
#ifdef PIXMUTER_TEST_CODECS
        {Container::Ppm, "PPM", {}, {"ppm"}, Weak, ppm::sniff, ppm::decode, ppm::encode, ppm::kAccepts},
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
