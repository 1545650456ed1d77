#include <array>

#include "Codec.h"

namespace pix {

namespace {
// JPEG XR's "II\xBC" must be tried before TIFF's "II*\0", and AVIF before the HEIF row that
// reads it too; every other signature is distinct.
const std::array<Codec, 11>& table() {
    static const std::array<Codec, 11> codecs = {{
        {Container::Png, "PNG", png::sniff, png::decode, png::encode, png::kAccepts},
        {Container::Jpeg, "JPEG", jpeg::sniff, jpeg::decode, jpeg::encode, jpeg::kAccepts},
        {Container::Gif, "GIF", gif::sniff, gif::decode, gif::encode, gif::kAccepts},
        {Container::Wmp, "JPEG XR", wmp::sniff, wmp::decode, wmp::encode, wmp::kAccepts},
        {Container::Tiff, "TIFF", tiff::sniff, tiff::decode, tiff::encode, tiff::kAccepts},
        {Container::WebP, "WebP", webp::sniff, webp::decode, webp::encode, webp::kAccepts},
        {Container::Avif, "AVIF", heif::sniffAvif, heif::decode, heif::encodeAvif, heif::kAccepts},
        {Container::Heif, "HEIF", heif::sniff, heif::decode, nullptr, 0},
        {Container::Jxl, "JPEG XL", jxl::sniff, jxl::decode, jxl::encode, jxl::kAccepts},
        {Container::Bmp, "BMP", bmp::sniff, bmp::decode, bmp::encode, bmp::kAccepts},
        {Container::Ico, "ICO", ico::sniff, ico::decode, ico::encode, ico::kAccepts},
    }};
    return codecs;
}
}  // namespace

std::span<const Codec> allCodecs() { return table(); }

const Codec* findCodec(ByteView data) {
    for (const Codec& c : table())
        if (c.sniff(data)) return &c;
    return nullptr;
}

const Codec& codecFor(Container container) {
    for (const Codec& c : table())
        if (c.container == container) return c;
    return table().front();  // unreachable: every container has a row
}

}  // namespace pix
