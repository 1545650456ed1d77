#pragma once
// One entry per image container: how to recognise it, decode its first frame and,
// where we write it, encode a frame. Registry.cpp holds the one table.
#include <span>
#include <string_view>

#include "Image.h"

namespace pix {

enum class Container { Bmp, Png, Jpeg, Gif, Tiff, Wmp, Ico, WebP, Heif, Avif, Jxl };

struct EncodeOptions {
    int jpegQuality = 90;  // 4:2:0 chroma subsampling
};

struct Codec {
    Container container;
    std::string_view name;                         // short name for messages: "PNG", "JPEG", ...
    bool (*sniff)(ByteView data);                  // true when the bytes start like this format
    Result<Image> (*decode)(ByteView data);        // the first frame
    Result<Bytes> (*encode)(const Image& image, const EncodeOptions& options);  // null: read-only
    LayoutSet accepts;                             // layouts encode() takes as they are
};

// Strongest signatures first; the first codec whose sniff() answers wins.
std::span<const Codec> allCodecs();
const Codec* findCodec(ByteView data);
const Codec& codecFor(Container container);

// Per-format entry points, defined in codecs/<format>.cpp.
namespace bmp {
bool sniff(ByteView data);
Result<Image> decode(ByteView data);
Result<Bytes> encode(const Image& image, const EncodeOptions& options);
extern const LayoutSet kAccepts;
}  // namespace bmp
namespace png {
bool sniff(ByteView data);
Result<Image> decode(ByteView data);
Result<Bytes> encode(const Image& image, const EncodeOptions& options);
extern const LayoutSet kAccepts;
}  // namespace png
namespace jpeg {
bool sniff(ByteView data);
Result<Image> decode(ByteView data);
Result<Bytes> encode(const Image& image, const EncodeOptions& options);
extern const LayoutSet kAccepts;
}  // namespace jpeg
namespace gif {
bool sniff(ByteView data);
Result<Image> decode(ByteView data);
Result<Bytes> encode(const Image& image, const EncodeOptions& options);
extern const LayoutSet kAccepts;
}  // namespace gif
namespace tiff {
bool sniff(ByteView data);
Result<Image> decode(ByteView data);
Result<Bytes> encode(const Image& image, const EncodeOptions& options);
extern const LayoutSet kAccepts;
}  // namespace tiff
namespace wmp {
bool sniff(ByteView data);
Result<Image> decode(ByteView data);
Result<Bytes> encode(const Image& image, const EncodeOptions& options);
extern const LayoutSet kAccepts;
}  // namespace wmp
namespace ico {
bool sniff(ByteView data);
Result<Image> decode(ByteView data);
// A multi-size icon: the frame scaled to fit 256 x 256 on a transparent square,
// stored PNG-coded at 256 and BMP-coded at 48, 32 and 16 where the source is that big.
Result<Bytes> encode(const Image& image, const EncodeOptions& options);
extern const LayoutSet kAccepts;
}  // namespace ico
namespace webp {
bool sniff(ByteView data);
Result<Image> decode(ByteView data);
// Lossless when the source was (Image::lossy false), lossy otherwise.
Result<Bytes> encode(const Image& image, const EncodeOptions& options);
extern const LayoutSet kAccepts;
}  // namespace webp
namespace heif {
bool sniff(ByteView data);
bool sniffAvif(ByteView data);  // the AV1 kind of HEIF file
Result<Image> decode(ByteView data);
Result<Bytes> encodeAvif(const Image& image, const EncodeOptions& options);
extern const LayoutSet kAccepts;
}  // namespace heif
namespace jxl {
bool sniff(ByteView data);
Result<Image> decode(ByteView data);
// Lossless when the source was (Image::lossy false), lossy otherwise.
Result<Bytes> encode(const Image& image, const EncodeOptions& options);
// A JPEG file recompressed without loss: djxl rebuilds the very same bytes.
Result<Bytes> recompressJpeg(ByteView jpeg);
extern const LayoutSet kAccepts;
}  // namespace jxl

}  // namespace pix
