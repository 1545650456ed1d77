// GIF: the first frame through giflib, composed on the logical screen; writing through
// giflib, with libimagequant reducing true colour to 256 dithered colours.
#include <gif_lib.h>
#include <libimagequant.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "../ByteOrder.h"
#include "../Codec.h"
#include "../PixelConvert.h"

namespace pix::gif {

const LayoutSet kAccepts = layoutBit(PixelLayout::Indexed8) | layoutBit(PixelLayout::Gray8) |
                           layoutBit(PixelLayout::Rgb8) | layoutBit(PixelLayout::Rgba8);

namespace {

// ---------------------------------------------------------------------------------------
// Decoding

struct Reader {
    ByteView data;
    std::size_t pos = 0;
};

int readBytes(GifFileType* gif, GifByteType* dst, int size) {
    auto* r = static_cast<Reader*>(gif->UserData);
    const std::size_t n = std::min(static_cast<std::size_t>(std::max(size, 0)), r->data.size() - r->pos);
    std::memcpy(dst, r->data.data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

struct DecoderClose {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using Decoder = std::unique_ptr<GifFileType, DecoderClose>;

// giflib reports the data ending early under several codes (a short colour table is "no
// screen descriptor"), and a read failure also for values it will not take (an LZW code
// size above 8); where reading stopped tells truncation from damage.
Error gifError(int code, const Reader& reader) {
    if (code == D_GIF_ERR_NOT_ENOUGH_MEM) return makeError(ErrorKind::TooLarge, "out of memory for the GIF");
    if (code == D_GIF_ERR_NOT_GIF_FILE) return makeError(ErrorKind::NotAnImage, "not a GIF file");
    if (reader.pos >= reader.data.size()) return makeError(ErrorKind::Truncated, "truncated GIF");
    return makeError(ErrorKind::Corrupt, "corrupt GIF data");
}

// Row order of an interlaced frame: every 8th row from 0, every 8th from 4, every 4th
// from 2, every 2nd from 1.
std::uint32_t interlacedRow(std::uint32_t i, std::uint32_t height) {
    const std::uint32_t pass1 = (height + 7) / 8, pass2 = (height + 3) / 8, pass3 = (height + 1) / 4;
    if (i < pass1) return i * 8;
    i -= pass1;
    if (i < pass2) return 4 + i * 8;
    i -= pass2;
    if (i < pass3) return 2 + i * 4;
    i -= pass3;
    return 1 + i * 2;
}

struct Frame {
    std::uint32_t left, top, width, height;
    bool interlace;
};

// Extensions up to the first image; only the graphic control block matters to it.
// Returns whether an image follows (a file may end without one); `transparent` gets
// the graphic control block's transparent index.
Result<bool> readUntilImage(GifFileType* gif, Reader& reader, int& transparent) {
    for (;;) {
        // A byte that starts no block (a second terminator after an extension, padding)
        // is passed over, as ImageMagick and Pillow do; giflib would stop at it. giflib
        // reads nothing ahead between blocks, so the reader's position is its own.
        while (reader.pos < reader.data.size() && reader.data[reader.pos] != ',' && reader.data[reader.pos] != '!' &&
               reader.data[reader.pos] != ';')
            ++reader.pos;
        GifRecordType record;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return gifError(gif->Error, reader);
        if (record == IMAGE_DESC_RECORD_TYPE) return true;
        if (record == TERMINATE_RECORD_TYPE) return false;
        if (record != EXTENSION_RECORD_TYPE) return makeError(ErrorKind::Corrupt, "corrupt GIF data");
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return gifError(gif->Error, reader);
        // Text drawn by the decoder over the picture: a frame without it would be wrong.
        if (code == PLAINTEXT_EXT_FUNC_CODE) return makeError(ErrorKind::Unsupported, "GIF text blocks are not supported");
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] == 4) {
            GraphicsControlBlock gcb;
            if (DGifExtensionToGCB(4, block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
        }
        while (block) {
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return gifError(gif->Error, reader);
        }
    }
}

// The frame's place on the screen; all zero when there is nothing to decode. A frame of
// zero width or height has nothing to decode; giflib would go on to read its (absent)
// pixel data and fail, so its descriptor is looked at here first.
Result<Frame> readFrame(GifFileType* gif, const Reader& reader, bool image) {
    const ByteView data = reader.data;
    const std::uint8_t* desc = data.data() + reader.pos;
    const bool empty = !image || (data.size() - reader.pos >= 9 && (le16(desc + 4) == 0 || le16(desc + 6) == 0));
    if (empty) return Frame{0, 0, 0, 0, false};
    if (DGifGetImageDesc(gif) == GIF_ERROR) return gifError(gif->Error, reader);
    const Frame frame{static_cast<std::uint32_t>(gif->Image.Left), static_cast<std::uint32_t>(gif->Image.Top),
                      static_cast<std::uint32_t>(gif->Image.Width), static_cast<std::uint32_t>(gif->Image.Height),
                      gif->Image.Interlace};
    if (auto st = checkFrameSize(frame.width, frame.height, 1); !st) return st.error();
    return frame;
}

std::vector<PaletteEntry> readPalette(const ColorMapObject* map) {
    std::vector<PaletteEntry> palette;
    if (map) {
        for (int i = 0; i < map->ColorCount && i < 256; ++i)
            palette.push_back(PaletteEntry{map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue, 255});
    } else {
        // No table at all: show the indices as grey levels, as ImageMagick does.
        for (int i = 0; i < 256; ++i) palette.push_back(PaletteEntry{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 255});
    }
    return palette;
}

// Decodes the frame's rows into place on the screen and marks them in `rowDone`. Data
// that stops before the frame's last row fails: the picture would have a hole where
// the file promised pixels. (giflib reads past the last row to the end of the data
// blocks, so a file cut between its last pixel and its block terminator fails as well.)
Status readRows(GifFileType* gif, const Frame& frame, Image& img, std::vector<bool>& rowDone) {
    const std::uint32_t screenW = img.width, screenH = img.height;
    if (frame.width == 0 || frame.height == 0 || frame.left >= screenW || frame.top >= screenH) return okStatus();
    std::vector<GifPixelType> line;
    if (auto st = resizeChecked(line, frame.width); !st) return st;
    const std::uint32_t visibleW = std::min(frame.width, screenW - frame.left);
    for (std::uint32_t i = 0; i < frame.height; ++i) {
        const std::uint32_t row = frame.interlace ? interlacedRow(i, frame.height) : i;
        if (!frame.interlace && frame.top + row >= screenH) break;  // the rest is off the screen
        if (DGifGetLine(gif, line.data(), static_cast<int>(frame.width)) == GIF_ERROR) {
            if (gif->Error == D_GIF_ERR_IMAGE_DEFECT) return makeError(ErrorKind::Corrupt, "corrupt GIF data");
            if (gif->Error == D_GIF_ERR_NOT_ENOUGH_MEM) return makeError(ErrorKind::TooLarge, "out of memory for the GIF");
            return makeError(ErrorKind::Truncated, "truncated GIF data");
        }
        const std::uint32_t y = frame.top + row;
        if (y >= screenH) continue;
        std::memcpy(img.row(y) + frame.left, line.data(), visibleW);
        rowDone[y] = true;
    }
    return okStatus();
}

// The decoded pixels: on a row that was decoded, the frame's columns.
struct Decoded {
    const std::vector<bool>& rowDone;
    std::uint32_t x0, x1;

    bool whole(std::uint32_t screenW) const {
        return x0 == 0 && x1 == screenW && std::find(rowDone.begin(), rowDone.end(), false) == rowDone.end();
    }
};

// A pixel past the colour table is an error in GIF (browsers differ on what to show).
Status checkIndices(const Image& img, const Decoded& decoded, std::size_t colors) {
    for (std::uint32_t y = 0; y < img.height; ++y) {
        if (!decoded.rowDone[y]) continue;
        const std::uint8_t* row = img.row(y);
        for (std::uint32_t x = decoded.x0; x < decoded.x1; ++x)
            if (row[x] >= colors) return makeError(ErrorKind::Corrupt, "GIF pixel outside its colour table");
    }
    return okStatus();
}

// One byte per screen pixel, 0 where nothing was decoded.
Result<std::vector<std::uint8_t>> holeMap(const Image& img, const Decoded& decoded) {
    std::vector<std::uint8_t> defined;
    if (auto st = resizeChecked(defined, std::uint64_t{img.width} * img.height); !st) return st.error();
    for (std::uint32_t y = 0; y < img.height; ++y)
        if (decoded.rowDone[y])
            std::fill_n(defined.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * img.width + decoded.x0),
                        decoded.x1 - decoded.x0, std::uint8_t{1});
    return defined;
}

}  // namespace

bool sniff(ByteView data) {
    return data.size() >= 6 && (std::memcmp(data.data(), "GIF87a", 6) == 0 || std::memcmp(data.data(), "GIF89a", 6) == 0);
}

Result<Image> decode(ByteView data) {
    if (!sniff(data)) return makeError(ErrorKind::NotAnImage, "not a GIF file");
    Reader reader{data};
    int error = 0;
    Decoder gif(DGifOpen(&reader, readBytes, &error));
    if (!gif) return gifError(error, reader);
    const std::uint32_t screenW = static_cast<std::uint32_t>(gif->SWidth), screenH = static_cast<std::uint32_t>(gif->SHeight);
    if (auto st = checkFrameSize(screenW, screenH, 4); !st) return st.error();

    int transparent = NO_TRANSPARENT_COLOR;
    auto image = readUntilImage(gif.get(), reader, transparent);
    if (!image) return image.error();
    auto frame = readFrame(gif.get(), reader, image.value());
    if (!frame) return frame.error();
    const bool local = frame->width > 0 && frame->height > 0 && gif->Image.ColorMap;
    std::vector<PaletteEntry> palette = readPalette(local ? gif->Image.ColorMap : gif->SColorMap);
    if (transparent >= 0 && static_cast<std::size_t>(transparent) < palette.size())
        palette[static_cast<std::size_t>(transparent)].a = 0;

    // The screen outside the frame, and rows the data never reaches, are holes.
    auto created = Image::create(screenW, screenH, PixelLayout::Indexed8);
    if (!created) return created.error();
    Image img = std::move(created).value();
    std::vector<bool> rowDone(screenH, false);
    if (auto st = readRows(gif.get(), frame.value(), img, rowDone); !st) return st.error();
    const Decoded decoded{rowDone, std::min(frame->left, screenW),
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{frame->left} + frame->width, screenW))};
    if (auto st = checkIndices(img, decoded, palette.size()); !st) return st.error();
    img.palette = std::move(palette);
    if (decoded.whole(screenW)) return finishFrame(std::move(img));
    auto defined = holeMap(img, decoded);
    if (!defined) return defined.error();
    return finishFrame(std::move(img), defined.value());
}

// ---------------------------------------------------------------------------------------
// Encoding

namespace {

int writeBytes(GifFileType* gif, const GifByteType* src, int size) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    const std::size_t at = out->size();
    if (size <= 0 || !resizeChecked(*out, std::uint64_t{at} + static_cast<std::size_t>(size))) return 0;
    std::memcpy(out->data() + at, src, static_cast<std::size_t>(size));
    return size;
}

// What goes into the file: one index per pixel, a table of at most 256 colours and
// perhaps one transparent index.
struct Indexed {
    std::uint32_t width = 0, height = 0;
    const std::uint8_t* pixels = nullptr;  // width * height indices
    std::vector<std::uint8_t> owned;
    std::vector<PaletteEntry> palette;
    int transparent = NO_TRANSPARENT_COLOR;
};

struct LiqAttrFree {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
};
struct LiqImageFree {
    void operator()(liq_image* p) const { liq_image_destroy(p); }
};
struct LiqResultFree {
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};

// The fastest quantiser speed lost little against slower ones; full dithering (below)
// avoids visible banding. Measurements: docs/benchmarks.md, "GIF quantiser".
constexpr int kQuantizeSpeed = 10;
// The palette is chosen from at most about this many pixels, evenly spread: a photograph's
// colours are all there long before every pixel is, and counting them is half the work.
constexpr std::uint64_t kHistogramPixels = 1u << 20;

// libimagequant reads rows through this, so no RGBA copy of an RGB frame is made. GIF
// has one transparent index and no partial alpha: alpha below half becomes fully
// transparent, the rest opaque. Large frames are read every step-th pixel of every
// step-th row.
struct Sampled {
    const Image* img;
    std::uint32_t step;
};

void rgbaRow(liq_color out[], int y, int width, void* user) {
    const Sampled& s = *static_cast<const Sampled*>(user);
    const Image& img = *s.img;
    const std::size_t ch = img.layout == PixelLayout::Rgb8 ? 3 : 4, advance = ch * s.step;
    const std::uint8_t* src = img.row(static_cast<std::uint32_t>(y) * s.step);
    if (ch == 3) {
        for (int x = 0; x < width; ++x, src += advance) out[x] = liq_color{src[0], src[1], src[2], 255};
        return;
    }
    for (int x = 0; x < width; ++x, src += advance)
        out[x] = src[3] < 128 ? liq_color{0, 0, 0, 0} : liq_color{src[0], src[1], src[2], 255};
}

// Floyd-Steinberg onto the palette in 8-bit RGB, serpentine, two rows of error in
// sixteenths: no float copy of the frame (libimagequant's remapping holds 16 bytes a
// pixel), and an exact nearest-colour search that visits a few entries, not all 256.
// Transparent pixels take the transparent index and pass no error on; opaque ones only
// ever take opaque entries.
class Ditherer {
public:
    Ditherer(const std::vector<PaletteEntry>& palette, int transparent) {
        for (std::size_t i = 0; i < palette.size(); ++i)
            if (static_cast<int>(i) != transparent) byGreen_.push_back({palette[i].g, palette[i].r, palette[i].b, static_cast<int>(i)});
        std::sort(byGreen_.begin(), byGreen_.end(), [](const Entry& x, const Entry& y) { return x.g < y.g; });
        transparent_ = transparent;
    }

    void remap(const Image& img, std::uint8_t* out) {
        const std::uint32_t w = img.width;
        const std::size_t ch = img.layout == PixelLayout::Rgb8 ? 3 : 4;
        std::vector<int> errors(2 * 3 * (std::size_t{w} + 2), 0);
        int* cur = errors.data() + 3;                // index -1 .. w, three channels each
        int* next = cur + 3 * (std::size_t{w} + 2);
        for (std::uint32_t y = 0; y < img.height; ++y) {
            const std::uint8_t* src = img.row(y);
            std::uint8_t* dst = out + std::size_t{y} * w;
            const bool forward = y % 2 == 0;
            std::fill(next - 3, next + 3 * (std::size_t{w} + 1), 0);
            for (std::uint32_t i = 0; i < w; ++i) {
                const std::uint32_t x = forward ? i : w - 1 - i;
                const int dir = forward ? 1 : -1;
                const std::uint8_t* p = src + ch * x;
                int* e = cur + 3 * std::ptrdiff_t{x};
                if (ch == 4 && p[3] < 128) {
                    dst[x] = static_cast<std::uint8_t>(transparent_);
                    continue;
                }
                int want[3];
                for (int c = 0; c < 3; ++c) want[c] = std::clamp(p[c] + e[c] * kCarried / 256, 0, 255);
                const int k = nearest(want[0], want[1], want[2]);
                dst[x] = static_cast<std::uint8_t>(byGreen_[static_cast<std::size_t>(k)].index);
                const Entry& got = byGreen_[static_cast<std::size_t>(k)];
                const int err[3] = {want[0] - got.r, want[1] - got.g, want[2] - got.b};
                int* n = next + 3 * std::ptrdiff_t{x};
                for (int c = 0; c < 3; ++c) {
                    e[3 * dir + c] += err[c] * 7;
                    n[-3 * dir + c] += err[c] * 3;
                    n[c] += err[c] * 5;
                    n[3 * dir + c] += err[c];
                }
            }
            std::swap(cur, next);
        }
    }

private:
    // 15/16 of the error is carried on, as libimagequant does, so that small errors do
    // not pile up into noise in flat areas.
    static constexpr int kCarried = 15;

    struct Entry {
        int g, r, b, index;
    };

    // The exact nearest opaque entry (its place in byGreen_): the search walks out from
    // the query's green both ways and stops on each side where green alone is farther
    // than the best found.
    int nearest(int r, int g, int b) const {
        const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(byGreen_.size());
        const std::ptrdiff_t start =
            std::lower_bound(byGreen_.begin(), byGreen_.end(), g, [](const Entry& x, int v) { return x.g < v; }) -
            byGreen_.begin();
        int best = 0, bestDistance = std::numeric_limits<int>::max();
        auto visit = [&](std::ptrdiff_t i) {
            const Entry& c = byGreen_[static_cast<std::size_t>(i)];
            const int dg = c.g - g;
            if (dg * dg >= bestDistance) return false;
            const int d = dg * dg + (c.r - r) * (c.r - r) + (c.b - b) * (c.b - b);
            if (d < bestDistance) bestDistance = d, best = static_cast<int>(i);
            return true;
        };
        bool up = true, down = true;
        for (std::ptrdiff_t k = 0; up || down; ++k) {
            if (up) up = start + k < n && visit(start + k);
            if (down) down = start - 1 - k >= 0 && visit(start - 1 - k);
        }
        return best;
    }

    std::vector<Entry> byGreen_;
    int transparent_;
};

Result<Indexed> quantize(const Image& img) {
    bool anyTransparent = false;
    if (img.layout == PixelLayout::Rgba8)
        for (std::size_t i = 3; i < img.pixels.size() && !anyTransparent; i += 4) anyTransparent = img.pixels[i] < 128;

    std::unique_ptr<liq_attr, LiqAttrFree> attr(liq_attr_create());
    if (!attr) return makeError(ErrorKind::TooLarge, "out of memory for the GIF");
    liq_set_speed(attr.get(), kQuantizeSpeed);
    liq_set_max_colors(attr.get(), 256);
    const std::uint64_t area = std::uint64_t{img.width} * img.height;
    std::uint32_t step = 1;
    while (area / (std::uint64_t{step} * step) > kHistogramPixels) ++step;
    Sampled sampled{&img, step};
    std::unique_ptr<liq_image, LiqImageFree> source(
        liq_image_create_custom(attr.get(), rgbaRow, &sampled, static_cast<int>((img.width + step - 1) / step),
                                static_cast<int>((img.height + step - 1) / step), 0));
    if (!source) return makeError(ErrorKind::TooLarge, "image too large to quantize");
    // The transparent colour is held in the palette whatever the quantizer thinks of it.
    if (anyTransparent) liq_image_add_fixed_color(source.get(), liq_color{0, 0, 0, 0});

    liq_result* raw = nullptr;
    if (liq_image_quantize(source.get(), attr.get(), &raw) != LIQ_OK || !raw)
        return makeError(ErrorKind::Internal, "cannot reduce the colours");
    std::unique_ptr<liq_result, LiqResultFree> result(raw);

    Indexed out;
    out.width = img.width;
    out.height = img.height;
    const liq_palette* pal = liq_get_palette(result.get());
    for (unsigned i = 0; i < pal->count; ++i) {
        const liq_color& c = pal->entries[i];
        out.palette.push_back(PaletteEntry{c.r, c.g, c.b, 255});
        if (c.a == 0 && out.transparent == NO_TRANSPARENT_COLOR) out.transparent = static_cast<int>(i);
    }
    result.reset();
    source.reset();
    if (out.transparent != NO_TRANSPARENT_COLOR) out.palette[static_cast<std::size_t>(out.transparent)].a = 0;
    // Only an opaque palette entry can stand for an opaque pixel.
    if (std::none_of(out.palette.begin(), out.palette.end(), [](const PaletteEntry& e) { return e.a != 0; }))
        out.palette.push_back(PaletteEntry{0, 0, 0, 255});

    if (auto st = resizeChecked(out.owned, area, "out of memory for the GIF"); !st) return st.error();
    Ditherer(out.palette, out.transparent).remap(img, out.owned.data());
    out.pixels = out.owned.data();
    return out;
}

Result<Indexed> fromPalette(const Image& img) {
    Indexed out;
    out.width = img.width;
    out.height = img.height;
    out.pixels = img.pixels.data();
    out.palette = img.palette;

    // GIF keeps one transparent index and no partial alpha. Entries below half alpha
    // become transparent and the rest opaque; several transparent entries are merged
    // into the first, which changes no visible pixel and keeps the palette exact.
    std::vector<std::uint8_t> merge;
    for (std::size_t i = 0; i < out.palette.size(); ++i) {
        if (out.palette[i].a >= 128) {
            out.palette[i].a = 255;
            continue;
        }
        if (out.transparent == NO_TRANSPARENT_COLOR) out.transparent = static_cast<int>(i);
        else merge.push_back(static_cast<std::uint8_t>(i));
        out.palette[i] = PaletteEntry{0, 0, 0, 0};
    }
    if (!merge.empty()) {
        std::uint8_t to[256];
        for (int i = 0; i < 256; ++i) to[i] = static_cast<std::uint8_t>(i);
        for (std::uint8_t m : merge) to[m] = static_cast<std::uint8_t>(out.transparent);
        if (auto st = resizeChecked(out.owned, img.pixels.size(), "out of memory for the GIF"); !st) return st.error();
        for (std::size_t i = 0; i < img.pixels.size(); ++i) out.owned[i] = to[img.pixels[i]];
        out.pixels = out.owned.data();
    }
    return out;
}

Indexed fromGray(const Image& img) {
    Indexed out;
    out.width = img.width;
    out.height = img.height;
    out.pixels = img.pixels.data();
    for (int i = 0; i < 256; ++i) out.palette.push_back(PaletteEntry{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 255});
    return out;
}

struct EncoderClose {
    void operator()(GifFileType* gif) const {
        int error = 0;
        EGifCloseFile(gif, &error);
    }
};

Result<Bytes> write(const Indexed& frame) {
    // giflib wants a power of two, from 2 to 256 entries.
    int bits = 1;
    while ((std::size_t{1} << bits) < frame.palette.size()) ++bits;
    std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(GifMakeMapObject(1 << bits, nullptr), GifFreeMapObject);
    if (!map) return makeError(ErrorKind::TooLarge, "out of memory for the GIF");
    for (int i = 0; i < map->ColorCount; ++i) {
        const PaletteEntry e = static_cast<std::size_t>(i) < frame.palette.size() ? frame.palette[i] : PaletteEntry{};
        map->Colors[i] = GifColorType{e.r, e.g, e.b};
    }

    Bytes out;
    int error = 0;
    GifFileType* raw = EGifOpen(&out, writeBytes, &error);
    if (!raw) return makeError(ErrorKind::TooLarge, "out of memory for the GIF");
    std::unique_ptr<GifFileType, EncoderClose> gif(raw);
    EGifSetGifVersion(gif.get(), true);
    const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
    bool ok = EGifPutScreenDesc(gif.get(), w, h, 8, 0, map.get()) == GIF_OK;
    if (ok && frame.transparent != NO_TRANSPARENT_COLOR) {
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, frame.transparent};
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        ok = EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK;
    }
    ok = ok && EGifPutImageDesc(gif.get(), 0, 0, w, h, false, nullptr) == GIF_OK;
    // giflib masks each row in place, so it gets a copy.
    std::vector<GifPixelType> line(frame.width);
    for (std::uint32_t y = 0; ok && y < frame.height; ++y) {
        std::memcpy(line.data(), frame.pixels + std::size_t{y} * frame.width, frame.width);
        ok = EGifPutLine(gif.get(), line.data(), w) == GIF_OK;
    }
    error = 0;
    const bool closed = EGifCloseFile(gif.release(), &error) == GIF_OK;
    if (!ok || !closed) return makeError(ErrorKind::Internal, "cannot write the GIF");
    return out;
}

}  // namespace

Result<Bytes> encode(const Image& image, const EncodeOptions&) {
    if (!(kAccepts & layoutBit(image.layout))) return makeError(ErrorKind::Unsupported, "GIF cannot store this pixel layout");
    if (image.width == 0 || image.height == 0) return makeError(ErrorKind::Unsupported, "empty image");
    if (image.width > 65535 || image.height > 65535) return makeError(ErrorKind::Unsupported, "image too large for GIF (65535 pixels a side)");
    if (image.pixels.size() < image.stride() * image.height) return makeError(ErrorKind::Internal, "pixel buffer too small");
    if (image.palette.size() > 256) return makeError(ErrorKind::Unsupported, "palette of more than 256 colours");

    Result<Indexed> frame = makeError(ErrorKind::Internal, "");
    switch (image.layout) {
    case PixelLayout::Indexed8: frame = fromPalette(image); break;
    case PixelLayout::Gray8: frame = fromGray(image); break;
    default: frame = quantize(image); break;
    }
    if (!frame) return frame.error();
    return write(*frame);
}

Result<Bytes> withoutMetadata(ByteView gif) {
    if (gif.size() < 13 || !sniff(gif)) return makeError(ErrorKind::Corrupt, "not a GIF");
    // Header and logical screen, then the global colour table when there is one.
    std::size_t at = 13;
    if (gif[10] & 0x80) at += std::size_t{3} << ((gif[10] & 7) + 1);
    if (at > gif.size()) return makeError(ErrorKind::Truncated, "truncated GIF");
    Bytes out;
    try {
        out.reserve(gif.size());
        out.insert(out.end(), gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(at));
        // The end of the data sub-blocks that start at `from`, just past their terminator.
        auto subBlocksEnd = [&](std::size_t from) -> std::optional<std::size_t> {
            while (from < gif.size()) {
                const std::size_t length = gif[from];
                if (length == 0) return from + 1;
                from += 1 + length;
            }
            return std::nullopt;
        };
        auto copy = [&](std::size_t from, std::size_t to) {
            out.insert(out.end(), gif.begin() + static_cast<std::ptrdiff_t>(from), gif.begin() + static_cast<std::ptrdiff_t>(to));
        };
        while (at < gif.size()) {
            const std::uint8_t introducer = gif[at];
            if (introducer == 0x3B) {
                copy(at, at + 1);
                return out;
            }
            if (introducer == 0x2C) {  // image: descriptor, local colour table, LZW data
                if (at + 11 > gif.size()) return makeError(ErrorKind::Truncated, "truncated GIF");
                std::size_t data = at + 10;
                if (gif[at + 9] & 0x80) data += std::size_t{3} << ((gif[at + 9] & 7) + 1);
                const auto end = data < gif.size() ? subBlocksEnd(data + 1) : std::nullopt;
                if (!end) return makeError(ErrorKind::Truncated, "truncated GIF");
                copy(at, *end);
                at = *end;
                continue;
            }
            if (introducer != 0x21) {  // a stray byte, which readers skip: kept as it was
                copy(at, at + 1);
                ++at;
                continue;
            }
            if (at + 2 > gif.size()) return makeError(ErrorKind::Truncated, "truncated GIF");
            const auto end = subBlocksEnd(at + 2);
            if (!end) return makeError(ErrorKind::Truncated, "truncated GIF");
            // Comments and application blocks (XMP, makers' data) are metadata, but for the
            // loop count of an animation, which is part of the picture, and an ICC profile,
            // which is colour.
            const std::uint8_t label = gif[at + 1];
            bool metadata = label == 0xFE;
            if (label == 0xFF) {
                const ByteView id = gif.subspan(at + 2, std::min<std::size_t>(12, gif.size() - at - 2));
                auto is = [&](const char* name) { return id.size() == 12 && id[0] == 11 && std::memcmp(id.data() + 1, name, 11) == 0; };
                metadata = !is("NETSCAPE2.0") && !is("ANIMEXTS1.0") && !is("ICCRGBG1012");
            }
            if (!metadata) copy(at, *end);
            at = *end;
        }
        return makeError(ErrorKind::Truncated, "truncated GIF");
    } catch (const std::bad_alloc&) {
        return makeError(ErrorKind::TooLarge, "out of memory");
    }
}

void quantizeOnOneThread() {
#ifdef _OPENMP
    omp_set_num_threads(1);
#endif
}

}  // namespace pix::gif
