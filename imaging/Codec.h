#pragma once
// One row per image container: everything the program knows of a format, from the text
// the window lists it under to how its bytes are recognised, decoded and encoded.
// Registry.cpp holds the one table; the window's list, ConvertImage's choice of encoder,
// the shortcuts a conversion takes, the memory it asks for, the CLI's names and help and
// the fuzz targets are all read from it.
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ConvertOptions.h"
#include "Image.h"
#include "MemoryBudget.h"

namespace pix {

enum class Container {
    Bmp, Png, Jpeg, Gif, Tiff, Wmp, Ico, WebP, Heif, Avif, Jxl,
#ifdef PIXMUTER_TEST_CODECS
    Ppm,
#endif
};

// Memory the result of a conversion ends up in (a worker's answer memory), offered to the
// encoder of a target whose result's size is known before it is written: made there, it
// is not made in a buffer of its own and copied over. An encoder that takes the room
// fills all of it, every byte (it holds the last result's bytes), and returns no bytes.
class ResultRoom {
public:
    // Room for a result of `size` bytes, once per conversion; null when there is none.
    virtual std::uint8_t* take(std::size_t size) = 0;

protected:
    ~ResultRoom() = default;
};

struct EncodeOptions {
    // 1-100 for the lossy targets. JPEG takes it as it is (4:2:0 chroma subsampling); WebP,
    // AVIF and lossy JPEG XL map it onto their own scales so that the default gives the
    // setting measured to match a JPEG at that quality.
    int quality = kDefaultQuality;
    bool lossless = false;  // WebP and JPEG XL: lossless even when the source was lossy
    // Where an encoder says what of the image's metadata its format could not hold;
    // null: nobody asks.
    std::vector<LeftOut>* leftOut = nullptr;
    ResultRoom* room = nullptr;  // where the result may be made in place; null: in the bytes returned

    // What an encoder is told of how a result is made.
    static EncodeOptions of(const ResultOptions& options, std::vector<LeftOut>* leftOut = nullptr,
                            ResultRoom* room = nullptr) {
        return EncodeOptions{std::clamp(options.quality, 1, 100), options.lossless, leftOut, room};
    }
};

// What a decoder is told of the conversion it reads for.
struct ReadOptions {
    // The result keeps no EXIF or XMP (--strip): a reader that can leave them unread
    // does. The orientation they give is still the picture's, and is found where that
    // costs no inflating.
    bool skipExifXmp = false;

    static ReadOptions of(const ResultOptions& options) { return ReadOptions{options.stripMetadata}; }
};

// How far the first bytes can be trusted. A weak signature (two letters, a few zero
// bytes) can stand at the start of another format's file by chance, so every distinct
// signature is tried before any weak one.
enum class Signature { Distinct, Weak };

struct Codec {
    Container container{};
    std::string_view name{};     // short name for messages: "PNG", "JPEG", ...
    std::string_view listText{}; // its entry in the window's format list; empty: not offered there
    // The format texts, normalised, that choose it as the target; the first is the list
    // text's own and so the extension a result chosen from the list gets.
    std::array<std::string_view, 2> formatNames{};
    // Other spellings pixmuter-cli takes for it (an extension people type: "tif"); they
    // name no result, which keeps its list text's extension.
    std::array<std::string_view, 2> aliases{};
    Signature signature = Signature::Distinct;
    bool (*sniff)(ByteView data) = nullptr;        // true when the bytes start like this format
    Result<Image> (*decode)(ByteView data) = nullptr;  // the first frame
    // The same, told what the conversion will drop; null: decode() reads it all.
    Result<Image> (*decodeFor)(ByteView data, const ReadOptions& read) = nullptr;
    Result<Bytes> (*encode)(const Image& image, const EncodeOptions& options) = nullptr;  // null: read-only
    LayoutSet accepts = 0;                         // layouts encode() takes as they are
    // Bytes per pixel a conversion to this format holds at its peak (see MemoryBudget.h
    // and docs/robustness.md for how each was measured).
    std::uint64_t peakBytesPerPixel = kBytesPerPixelAtPeak;
    // Why its encoder needs that much, for the reason a file too large for it gives,
    // where its library cannot work in less (empty: nothing to add).
    std::string_view peakReason{};
    // Its decoder finds no EXIF or XMP and its encoder writes none: a copy of such a file
    // has nothing to strip.
    bool carriesNoMetadata = false;
    // What its library would load lazily (from disk) or start (threads) on first use, done
    // at once: for a process that is about to stop opening files, and that shares the
    // cores with others like it.
    void (*prepareWorker)() = nullptr;

    // Shortcuts, each declining (nothing, or a failure where so said) what it cannot do;
    // the whole frame then goes the usual way.
    // As a source: the frame at a reduced scale whose longer side is at least `longSide`.
    Result<Image> (*decodeReduced)(ByteView data, std::uint32_t longSide) = nullptr;
    // As a target: the longest side it keeps (0: any), for decodeReduced.
    std::uint32_t largestSide = 0;
    // As a source: its own bytes without EXIF and XMP, the picture as it was.
    Result<Bytes> (*withoutMetadata)(ByteView data) = nullptr;
    // As a target: the result made from the source's bytes before any frame is decoded
    // (rows streamed from the source to the encoder), in `room` where it can. An error is
    // the one decoding would give. What the source's metadata lost on the way goes into
    // `leftOut`.
    std::optional<Result<Bytes>> (*fromSource)(ByteView source, const ResultOptions& options, ResultRoom* room,
                                               std::vector<LeftOut>& leftOut) = nullptr;
    // Bytes per pixel that shortcut holds at its peak: rows in bands, not frames. Should it
    // decline, the frame path asks for the rest before it decodes.
    std::uint64_t fromSourcePeakBytesPerPixel = kBytesPerPixelAtPeak;
    // As a target: a source of container `recompressesFrom` coded again without loss, for
    // a picture that needs no new pixels; `decoded` is its frame (its orientation goes into
    // the result's header).
    Container recompressesFrom{};
    Result<Bytes> (*recompress)(ByteView source, const Image& decoded) = nullptr;
    // Bytes per pixel a recompression holds at its peak (the decoded frame beside the
    // library's copy of the coefficients), far less than encoding the pixels.
    std::uint64_t recompressPeakBytesPerPixel = kBytesPerPixelAtPeak;

    bool writable() const { return encode != nullptr; }
};

// In the order of the window's list, the read-only formats last.
std::span<const Codec> allCodecs();
// The codec whose signature the bytes start with: distinct signatures first, in table order.
const Codec* findCodec(ByteView data);
const Codec& codecFor(Container container);
// The writable codec a normalised format text chooses, or null: "jpg" and "jpeg" choose
// JPEG, "tif" chooses nothing.
const Codec* codecForFormat(std::string_view normalized);

// The entry points each codec file codecs/<format>.cpp defines in a namespace of its own.
#define PIX_READ_ONLY_CODEC(format)         \
    namespace format {                      \
    bool sniff(ByteView data);              \
    Result<Image> decode(ByteView data);    \
    }
#define PIX_CODEC(format)                                                        \
    PIX_READ_ONLY_CODEC(format)                                                  \
    namespace format {                                                           \
    Result<Bytes> encode(const Image& image, const EncodeOptions& options);      \
    extern const LayoutSet kAccepts;                                             \
    }

PIX_CODEC(bmp)
namespace bmp {
// A BMP whose rows someone else writes (a decoder, straight into it): the file for a Gray8
// or Rgb8 picture the size of `header`, every byte written but the rows' pixels, in `room`
// when it offers space, else in `bytes`. The rows go from `top` (the top row) `step`
// apart, colour in blue, green, red order; the file is then what encode() makes.
struct RowsToFill {
    std::uint8_t* top = nullptr;
    std::ptrdiff_t step = 0;
};
Result<RowsToFill> fileForRows(const Image& header, ResultRoom* room, Bytes& bytes);
}
namespace heif {
// Loads what libheif would otherwise load from disk on first use (its plugins).
void initialise();
}
PIX_CODEC(png)
namespace png {
Result<Image> decodeFor(ByteView data, const ReadOptions& read);
}
PIX_CODEC(jpeg)
namespace jpeg {
Result<Image> decodeFor(ByteView data, const ReadOptions& read);
// The file without its EXIF and XMP (every APP1 segment) and Photoshop/IPTC block (APP13),
// everything else byte for byte: the picture, its ICC profile (APP2), the JFIF and Adobe
// markers. Fails on a file whose segments before the first scan do not parse.
Result<Bytes> withoutMetadata(ByteView jpeg);
}
PIX_CODEC(gif)
namespace gif {
// The file without its comments and application blocks (XMP, makers' data); every frame,
// the animation's loop count and an ICC profile byte for byte. Fails on blocks that do not parse.
Result<Bytes> withoutMetadata(ByteView gif);
// For a worker process, one of a pool that already keeps every core busy: the quantizer
// works on this thread alone. Its extra threads gained nothing measurable here and spun
// while they waited, taking time from the other workers. The palettes are the same.
void quantizeOnOneThread();
}
PIX_CODEC(tiff)
PIX_CODEC(wmp)
// ico::encode writes a multi-size icon: the frame scaled to fit 256 x 256 on a transparent
// square, stored PNG-coded at 256 and BMP-coded at 48, 32 and 16 where the source is that big.
PIX_CODEC(ico)
// webp::encode and jxl::encode are lossless when the source was (Image::lossy false) or
// EncodeOptions::lossless asks, lossy otherwise.
PIX_CODEC(webp)
PIX_CODEC(jxl)
namespace jpeg {
// The frame at the smallest DCT scale (1/8 to 1) whose longer side is at least longSide
// (0: full size), for a target that keeps only a small picture; all else as decode().
Result<Image> decodeReduced(ByteView data, std::uint32_t longSide);
}
namespace jpeg {
// Where decodeInPlace() puts the rows: the first row's address and the step to the next
// (negative: a bottom-up file), rows packed at the layout's size; no `first`: declined.
struct RowPlace {
    std::uint8_t* first = nullptr;
    std::ptrdiff_t step = 0;
};
// Given the picture's header (size, layout, orientation, what its reader left out; no
// pixels) once libjpeg is ready to give rows.
using RowPlacer = std::function<RowPlace(const Image& header)>;
// The picture decoded straight into the place `placer` gives, colour rows in blue, green,
// red order; no frame of its own. Nothing when the placer declines or the picture is not
// one to place (CMYK); an error as decodeFor() would give it. The header comes back.
std::optional<Result<Image>> decodeInPlace(ByteView data, const ReadOptions& read, const RowPlacer& placer);
// Hands the encoder its next `count` rows (at most kRowBatch), packed at the header's
// stride; null ends the encode with an error. The block stays valid until the next call.
using RowFeed = std::function<const std::uint8_t*(std::uint32_t count)>;
inline constexpr std::uint32_t kRowBatch = 16;
// As encode(), for a picture that arrives in rows: `header` gives the size, the layout
// (Gray8 or Rgb8) and the metadata, and has no pixels. The same rows give the same bytes.
Result<Bytes> encodeRows(const Image& header, const EncodeOptions& options, const RowFeed& rows);
}
namespace png {
// A PNG read a band of rows at a time, for a target that takes rows as they come instead of
// a whole frame. Interlaced files do not qualify. Metadata stored after the pixels is read
// ahead, since it must be known before the first row goes out; finish() checks it.
class RowReader {
public:
    // Null when the file does not qualify or does not open; decode() then reads it, and
    // tells why it fails. An error is the frame budget's answer, which decode() would give.
    static Result<std::unique_ptr<RowReader>> open(ByteView data, const ReadOptions& read = {});
    ~RowReader();
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Size, layout, palette (an entry for every index), ICC, EXIF, XMP, orientation and
    // what was left out, as decode() gives them; no pixels.
    const Image& header() const { return m_header; }
    // The next `count` rows in the header's layout, packed into `dst`.
    Status read(std::uint8_t* dst, std::uint32_t count);
    // After the last row: the rest of the file, whose damage decode() would report, and
    // the metadata as decode() finds it there, which must be the header's.
    Status finish();

private:
    struct State;
    RowReader();
    std::unique_ptr<State> m_state;
    Image m_header;
};
}
namespace ico {
inline constexpr std::uint32_t kLargestSide = 256;  // of the main entry
}
// A JPEG file recompressed without loss: djxl rebuilds the very same bytes. `decoded` is
// its frame as jpeg::decode gives it: its orientation goes into the JPEG XL header, which
// a viewer applies instead of the EXIF's, so a turned JPEG needs no new pixels either.
namespace jxl {
Result<Bytes> recompressJpeg(ByteView jpeg, const Image& decoded);
}
// HEIF is read-only; AVIF, the AV1 kind of HEIF file, is read by the same decoder and written.
PIX_READ_ONLY_CODEC(heif)
namespace heif {
bool sniffAvif(ByteView data);
Result<Bytes> encodeAvif(const Image& image, const EncodeOptions& options);
extern const LayoutSet kAccepts;
}
#ifdef PIXMUTER_TEST_CODECS
PIX_CODEC(ppm)
#endif

}  // namespace pix
