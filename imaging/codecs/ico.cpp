// ICO and CUR: the largest entry is decoded, PNG- or BMP-coded. Writing makes a real
// multi-size icon from one frame.
//
// Sizes written: the frame is fitted into a square of side min(256, its larger side),
// never enlarged, centred on transparency; that is the main entry. 48, 32 and 16 follow
// where smaller than the main entry. The 256 entry is PNG-coded as Windows Vista and later
// expect; smaller ones are 32-bit BMP-coded with an AND mask, which every reader knows.
// Entries are stored largest first, the usual order of icon tools.
#include <algorithm>
#include <cstring>
#include <utility>

#include "../ByteOrder.h"
#include "../Codec.h"
#include "../PixelConvert.h"
#include "../Resample.h"
#include "BmpDib.h"

namespace pix::ico {

const LayoutSet kAccepts = layoutBit(PixelLayout::Rgba8);

namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::uint32_t kLargest = kLargestSide;

struct Candidate {
    ByteView bytes;
    bool png = false;
    bool readable = false;  // its own header could be read; otherwise only the directory speaks
    std::uint64_t area = 0;
    int depth = 0;
};

// Size and depth as the entry's own header states them: directory fields are often 0
// (meaning 256, or "unknown") or plain wrong.
Candidate describe(ByteView bytes, const std::uint8_t* dirEntry) {
    Candidate c;
    c.bytes = bytes;
    c.png = png::sniff(bytes);
    if (c.png && bytes.size() >= 26 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
        static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
        const std::uint8_t colourType = bytes[25];
        c.readable = true;
        c.area = std::uint64_t{be32(bytes.data() + 16)} * be32(bytes.data() + 20);
        c.depth = bytes[24] * (colourType < 7 ? kChannels[colourType] : 0);
    } else if (!c.png) {
        if (auto info = dib::peek(bytes, true)) {
            c.readable = true;
            c.area = std::uint64_t{info->width} * info->height;
            c.depth = info->bitCount;
        }
    }
    if (!c.readable) {
        c.area = std::uint64_t{dirEntry[0] ? dirEntry[0] : 256u} * (dirEntry[1] ? dirEntry[1] : 256u);
        c.depth = le16(dirEntry + 6);
    }
    return c;
}

// `scaled` centred on a transparent side x side square.
Result<Image> centreOnSquare(Image scaled, std::uint32_t side) {
    const std::uint32_t w = scaled.width, h = scaled.height;
    if (w == side && h == side) return scaled;
    auto made = Image::create(side, side, PixelLayout::Rgba8);
    if (!made) return made.error();
    Image canvas = std::move(made).value();
    const std::uint32_t x0 = (side - w) / 2, y0 = (side - h) / 2;
    for (std::uint32_t y = 0; y < h; ++y)
        std::memcpy(canvas.row(y0 + y) + 4 * std::size_t{x0}, scaled.row(y), 4 * std::size_t{w});
    return canvas;
}

}  // namespace

bool sniff(ByteView data) {
    if (data.size() < kHeaderSize + kEntrySize) return false;
    const std::uint16_t type = le16(data.data() + 2);
    const std::uint16_t count = le16(data.data() + 4);
    if (le16(data.data()) != 0 || (type != 1 && type != 2) || count == 0) return false;
    const std::size_t dirEnd = kHeaderSize + kEntrySize * count;
    if (dirEnd > data.size()) return false;
    // The first entry must point past the directory and into the file: four bytes of
    // header alone would match too much that is not an icon.
    const std::uint32_t offset = le32(data.data() + kHeaderSize + 12);
    return offset >= dirEnd && offset < data.size();
}

Result<Image> decode(ByteView data) {
    if (!sniff(data)) return makeError(ErrorKind::NotAnImage, "not an icon file");
    const std::uint16_t count = le16(data.data() + 4);
    const bool cursor = le16(data.data() + 2) == 2;
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = data.data() + kHeaderSize + kEntrySize * i;
        const std::uint32_t size = le32(e + 8), offset = le32(e + 12);
        if (size == 0 || offset >= data.size()) continue;
        // An entry is no longer than its directory says, even if more bytes follow...
        ByteView entry = data.subspan(offset, std::min<std::size_t>(size, data.size() - offset));
        // ...except in a cursor, whose BMP-coded entry is as long as its own header says
        // when the file holds that much: small cursors turn up whose directory size falls
        // short of their padded rows, and ImageMagick and Pillow go by the header and read
        // them. An icon with a short size stays damaged, as the public icon suites expect.
        if (cursor && !png::sniff(entry))
            if (auto info = dib::peek(data.subspan(offset), true); info && info->bytes > entry.size() &&
                                                                    info->bytes <= data.size() - offset)
                entry = data.subspan(offset, static_cast<std::size_t>(info->bytes));
        candidates.push_back(describe(entry, e));
    }
    if (candidates.empty()) return makeError(ErrorKind::Corrupt, "icon entries lie outside the file");
    // Largest first, the deepest on a tie, then in file order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.readable != b.readable) return a.readable;
        if (a.area != b.area) return a.area > b.area;
        return a.depth > b.depth;
    });
    // A damaged best entry gives way to the next one rather than failing the whole file.
    std::optional<Error> firstError;
    for (const Candidate& c : candidates) {
        auto img = c.png ? png::decode(c.bytes) : dib::decode(c.bytes, 0, std::nullopt, true);
        if (img) return img;
        // The smaller ones would be tried only to fail the same way, each at its own cost.
        if (img.error().kind == ErrorKind::TooLarge) return img.error();
        if (!firstError) firstError = img.error();
    }
    return *firstError;
}

Result<Bytes> encode(const Image& image, const EncodeOptions& options) {
    Image converted;
    const Image* src = &image;
    if (image.layout != PixelLayout::Rgba8) {
        auto rgba = convertLayout(image, PixelLayout::Rgba8);
        if (!rgba) return rgba.error();
        converted = std::move(rgba).value();
        src = &converted;
    }
    if (src->width == 0 || src->height == 0) return makeError(ErrorKind::Corrupt, "image has zero width or height");
    const std::uint32_t main = std::min(kLargest, std::max(src->width, src->height));
    std::vector<std::uint32_t> sides{main};
    for (std::uint32_t s : {48u, 32u, 16u})
        if (s < main) sides.push_back(s);

    // The smaller entries are reduced from the main one's picture, not from the source:
    // a few times less filtering for a large source, and no visible difference at these
    // sizes (see docs/benchmarks.md). The unpadded picture is the one reduced, so that the
    // transparent bands lend no alpha to its edges, and its proportions are the ones kept.
    std::vector<Bytes> coded;
    Image mainPicture;
    for (std::uint32_t side : sides) {
        const Image& from = side == main ? *src : mainPicture;
        const FrameSize fitted = withLongerSide(from.width, from.height, side);
        auto scaled = resample(from, fitted.width, fitted.height);
        if (!scaled) return scaled.error();
        if (side == main && sides.size() > 1) mainPicture = scaled.value();
        auto frame = centreOnSquare(std::move(scaled).value(), side);
        if (!frame) return frame.error();
        frame->icc.clear();
        auto bytes = side == kLargest ? png::encode(frame.value(), options) : dib::encodeIconEntry(frame.value());
        if (!bytes) return bytes.error();
        coded.push_back(std::move(bytes).value());
    }

    std::size_t total = kHeaderSize + kEntrySize * coded.size();
    for (const Bytes& b : coded) total += b.size();
    if (total > 0xFFFFFFFFu) return makeError(ErrorKind::TooLarge, "icon too large");
    Bytes out(kHeaderSize + kEntrySize * coded.size());
    out.reserve(total);
    putLe16(out.data() + 2, 1);  // icon
    putLe16(out.data() + 4, static_cast<std::uint32_t>(coded.size()));
    for (std::size_t i = 0; i < coded.size(); ++i) {
        std::uint8_t* e = out.data() + kHeaderSize + kEntrySize * i;
        const auto side = static_cast<std::uint8_t>(sides[i] == kLargest ? 0 : sides[i]);  // 0 stands for 256
        e[0] = side;
        e[1] = side;
        putLe16(e + 4, 1);   // planes
        putLe16(e + 6, 32);  // bits per pixel
        putLe32(e + 8, static_cast<std::uint32_t>(coded[i].size()));
        putLe32(e + 12, static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), coded[i].begin(), coded[i].end());
    }
    return out;
}

}  // namespace pix::ico
