// Binary PPM (P6), 8 bits a sample: a format the tests add to the engine to show what a
// new target takes. Enough of a reader to recognise and read back its own files.
#include <cctype>
#include <cstring>
#include <string>

#include "imaging/Codec.h"

namespace pix::ppm {

const LayoutSet kAccepts = layoutBit(PixelLayout::Rgb8);

bool sniff(ByteView data) { return data.size() >= 3 && data[0] == 'P' && data[1] == '6' && std::isspace(data[2]); }

namespace {

// The next header number after white space and comments; 0 when there is none.
std::uint32_t headerNumber(ByteView data, std::size_t& at) {
    for (;;) {
        while (at < data.size() && std::isspace(data[at])) ++at;
        if (at < data.size() && data[at] == '#') {
            while (at < data.size() && data[at] != '\n') ++at;
            continue;
        }
        break;
    }
    std::uint64_t n = 0;
    while (at < data.size() && data[at] >= '0' && data[at] <= '9' && n <= 0xFFFFFFFFu) n = n * 10 + (data[at++] - '0');
    return n > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(n);
}

}  // namespace

Result<Image> decode(ByteView data) {
    if (!sniff(data)) return makeError(ErrorKind::NotAnImage, "not a PPM");
    std::size_t at = 2;
    const std::uint32_t width = headerNumber(data, at), height = headerNumber(data, at), maxval = headerNumber(data, at);
    if (width == 0 || height == 0 || at >= data.size()) return makeError(ErrorKind::Corrupt, "bad PPM header");
    if (maxval != 255) return makeError(ErrorKind::Unsupported, "PPM with other than 8-bit samples");
    ++at;  // the one white-space byte before the samples
    auto made = Image::create(width, height, PixelLayout::Rgb8);
    if (!made) return made.error();
    Image image = std::move(made).value();
    if (data.size() - at < image.pixels.size()) return makeError(ErrorKind::Truncated, "truncated PPM");
    std::memcpy(image.pixels.data(), data.data() + at, image.pixels.size());
    return image;
}

Result<Bytes> encode(const Image& image, const EncodeOptions&) {
    if (image.layout != PixelLayout::Rgb8) return makeError(ErrorKind::Unsupported, "PPM takes RGB only");
    const std::string header = "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), image.pixels.begin(), image.pixels.end());
    return out;
}

}  // namespace pix::ppm
