/*
 * Shared helpers for the unit tests: temporary folders removed with their contents, whole-file
 * reads and writes, shell quoting and commands run through popen, reference decodes by ImageMagick
 * and Pillow, synthetic pictures, pixel comparison, and hand-built EXIF blocks and PNG chunks. The
 * reference decoders run as separate programs that write raw RGBA bytes into a TempDir and print
 * each picture's size. readRawRgba pairs each printed size with its raw file, so a decode that
 * failed or wrote the wrong amount comes back as nullopt rather than as a wrong image.
 */
#include "TestSupport.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <zlib.h>

#include "imaging/ByteOrder.h"
#include "imaging/PixelConvert.h"

namespace pix::test {

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        m_path = fs::temp_directory_path() / ("pixmuter-test-" + std::to_string(rd()));
        // create_directory returns false when the name already exists, so the loop draws random
        // names until it makes a folder of its own.
        if (fs::create_directory(m_path)) break;
    }
}

TempDir::~TempDir() {
    // Every step takes an error_code so that the destructor does not throw; the walk stops at its
    // first error.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = fs::recursive_directory_iterator(m_path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // Errors are ignored here: a folder that cannot be removed stays behind without failing the
    // test.
    fs::remove_all(m_path, ec);
}

std::string fixture(const std::string& relative) { return std::string(PIXMUTER_FIXTURES) + "/" + relative; }

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // The extra parentheses around the first iterator keep this a constructor call rather than a
    // function declaration.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, ByteView data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // The check comes after the write, so a failed open or a short write both throw.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A quote inside is closed, escaped and reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

int run(const std::string& command, std::string* output) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (output) *output = std::move(out);
    // Gives -1 when popen fails or the shell was ended by a signal, so -1 never means a real exit
    // status here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<Image> decodeWithImageMagick(const fs::path& path) {
    std::string dims;
    // [0]: the first frame only, as our decoders do.
    const std::string file = shellQuote(path.string() + "[0]");
    if (run("identify-im6.q16 -format '%w %h' " + file + " 2>/dev/null", &dims) != 0) return std::nullopt;
    unsigned w = 0, h = 0;
    if (std::sscanf(dims.c_str(), "%u %u", &w, &h) != 2) return std::nullopt;
    std::string raw;
    if (run("convert-im6.q16 " + file + " -depth 8 rgba:- 2>/dev/null", &raw) != 0) return std::nullopt;
    // A size mismatch means convert wrote something other than one 8-bit RGBA frame, so the result
    // is rejected.
    if (raw.size() != std::size_t{w} * h * 4) return std::nullopt;
    Image img;
    img.width = w;
    img.height = h;
    img.layout = PixelLayout::Rgba8;
    img.pixels.assign(raw.begin(), raw.end());
    return img;
}

namespace {
// A w x h RGBA picture a reference decoder wrote as raw bytes; nothing when the file is
// not exactly that size (the decoder failed or wrote something else).
std::optional<Image> readRawRgba(const fs::path& raw, std::uint32_t w, std::uint32_t h) {
    std::error_code ec;
    if (fs::file_size(raw, ec) != std::uint64_t{w} * h * 4 || ec) return std::nullopt;
    Image img;
    img.width = w;
    img.height = h;
    img.layout = PixelLayout::Rgba8;
    img.pixels = readFile(raw);
    return img;
}
}  // namespace

std::vector<std::optional<Image>> decodeAllWithImageMagick(const std::vector<fs::path>& files, const std::string& options) {
    std::string list;
    for (const fs::path& f : files) {
        const std::string name = f.string();
        // A name that already ends in a frame selector keeps it; any other name gets [0].
        list += " " + shellQuote(!name.empty() && name.back() == ']' ? name : name + "[0]");
    }
    std::string dims;
    // One identify call and one convert call cover every file; their exit statuses are ignored,
    // and each file is judged only by its size line and its numbered output.
    run("identify-im6.q16 -format '%w %h\\n'" + list + " 2>/dev/null", &dims);
    TempDir dir;
    // With +adjoin each frame goes to its own file, numbered 0.rgba, 1.rgba and so on in list
    // order.
    run("convert-im6.q16" + list + " " + options + " -depth 8 +adjoin " + shellQuote((dir / "%d.rgba").string()) +
        " 2>/dev/null");
    std::vector<std::optional<Image>> out(files.size());
    std::istringstream sizes(dims);
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::uint32_t w = 0, h = 0;
        // Once the size lines run out, the remaining entries stay nullopt: three files with two
        // size lines leave the third empty.
        if (!(sizes >> w >> h)) break;
        out[i] = readRawRgba(dir / (std::to_string(i) + ".rgba"), w, h);
    }
    return out;
}

std::vector<std::optional<Image>> decodeAllWithImageMagick(const std::vector<std::string>& files, const std::string& options) {
    return decodeAllWithImageMagick(std::vector<fs::path>(files.begin(), files.end()), options);
}

std::vector<std::optional<Image>> decodeAllWithPillow(const std::vector<fs::path>& files) {
    TempDir dir;
    // Debian's interpreter, where python3-pil is installed (a python3 earlier on PATH
    // may lack it). One line per file: its size, or "-" when Pillow cannot read it.
    static const char* kScript = R"(
import sys
from PIL import Image, ImageCms
out = sys.argv[1]
for i, name in enumerate(sys.argv[2:]):
    try:
        im = Image.open(name)
        im.load()
        if im.mode == 'LAB':
            lab = ImageCms.createProfile('LAB')
            srgb = ImageCms.createProfile('sRGB')
            im = ImageCms.applyTransform(im, ImageCms.buildTransformFromOpenProfiles(lab, srgb, 'LAB', 'RGB'))
        im = im.convert('RGBA')
        open('%s/%d.rgba' % (out, i), 'wb').write(im.tobytes())
        print(im.width, im.height)
    except Exception:
        print('-')
)";
    // The script goes into the temporary folder, next to the raw files it writes.
    writeFile(dir / "decode.py", ByteView(reinterpret_cast<const std::uint8_t*>(kScript), std::strlen(kScript)));
    std::string cmd = "/usr/bin/python3 " + shellQuote((dir / "decode.py").string()) + " " + shellQuote(dir.path().string());
    for (const fs::path& f : files) cmd += " " + shellQuote(f.string());
    std::string lines;
    run(cmd + " 2>/dev/null", &lines);
    std::vector<std::optional<Image>> out(files.size());
    std::istringstream in(lines);
    std::string line;
    for (std::size_t i = 0; i < files.size() && std::getline(in, line); ++i) {
        std::istringstream fields(line);
        std::uint32_t w = 0, h = 0;
        // A "-" line fails this parse and leaves that entry nullopt; since Pillow prints one line
        // per file, indices stay aligned.
        if (!(fields >> w >> h)) continue;
        out[i] = readRawRgba(dir / (std::to_string(i) + ".rgba"), w, h);
    }
    return out;
}

Image makeTestImage(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    Image img = Image::create(width, height, layout).value();
    const int ch = channelCount(layout);
    const bool deep = layoutIs16(layout);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Distinct values per channel that change with both x and y.
            unsigned v[4] = {(x * 255) / std::max(1u, width - 1), (y * 255) / std::max(1u, height - 1),
                             ((x + 2 * y) * 37) % 256, 255 - ((x * 7 + y * 13) % 200)};
            // Grey layouts have one or two channels, so the alpha value is moved into the second
            // slot.
            if (layoutIsGray(layout)) v[1] = v[3];  // grey + alpha: second channel is alpha
            for (int c = 0; c < ch; ++c) {
                // Multiplying by 257 spreads an 8-bit value over 16 bits, and x & 1 makes the low
                // byte differ between neighbouring columns.
                if (deep) reinterpret_cast<std::uint16_t*>(img.row(y))[x * ch + c] = static_cast<std::uint16_t>(v[c] * 257 + (x & 1));
                else img.row(y)[x * ch + c] = static_cast<std::uint8_t>(v[c]);
            }
        }
    }
    return img;
}

Image makeIndexedImage(std::uint32_t width, std::uint32_t height, int colors, bool transparent) {
    Image img = Image::create(width, height, PixelLayout::Indexed8).value();
    for (int i = 0; i < colors; ++i)
        img.palette.push_back(PaletteEntry{static_cast<std::uint8_t>(i * 53), static_cast<std::uint8_t>(255 - i * 17),
                                           static_cast<std::uint8_t>(i * 101), 255});
    if (transparent) img.palette[0].a = 0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            img.row(y)[x] = static_cast<std::uint8_t>((x + 3 * y) % static_cast<std::uint32_t>(colors));
    return img;
}

Image toRgba8(const Image& image) {
    // An RGBA8 image is returned as it is; any other layout goes through convertLayout, and
    // value() throws if that conversion fails.
    if (image.layout == PixelLayout::Rgba8) return image;
    return convertLayout(image, PixelLayout::Rgba8).value();
}

bool sameSize(const Image& got, const Image& want) {
    if (got.width == want.width && got.height == want.height) return true;
    // ADD_FAILURE records a non-fatal failure, so the calling test continues and sees false.
    ADD_FAILURE() << "sizes differ: " << got.width << "x" << got.height << " against " << want.width << "x"
                  << want.height;
    return false;
}

int maxDifference(const Image& a, const Image& b) {
    // kSizeMismatch stands in for a difference when the sizes do not match, and sameSize has
    // already recorded the failure.
    if (!sameSize(a, b)) return kSizeMismatch;
    const Image ra = toRgba8(a), rb = toRgba8(b);
    int worst = 0;
    // The largest absolute difference over every byte, alpha included, after both images are
    // converted to RGBA8.
    for (std::size_t i = 0; i < ra.pixels.size(); ++i)
        worst = std::max(worst, std::abs(int(ra.pixels[i]) - int(rb.pixels[i])));
    return worst;
}

Bytes exifBlock(const std::vector<std::vector<BlockEntry>>& dirs) {
    // The block starts with a little-endian TIFF header whose first directory sits at offset 8.
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](std::size_t at, std::uint32_t v) { out[at] = v & 0xFF; out[at + 1] = (v >> 8) & 0xFF; };
    auto put32 = [&](std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) out[at + i] = (v >> (8 * i)) & 0xFF; };
    std::vector<std::size_t> starts;
    std::size_t at = 8;
    for (const auto& d : dirs) {
        starts.push_back(at);
        // Every directory is laid out first, each taking 2 + 12n + 4 bytes with a zero
        // next-directory link. Directories of 2 and 1 entries start at 8 and 38, and their values
        // start at 56.
        at += 2 + 12 * d.size() + 4;
    }
    out.resize(at);
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        put16(starts[k], static_cast<std::uint32_t>(dirs[k].size()));
        for (std::size_t i = 0; i < dirs[k].size(); ++i) {
            const BlockEntry& e = dirs[k][i];
            const std::size_t pos = starts[k] + 2 + 12 * i;
            put16(pos, e.tag);
            put16(pos + 2, e.type);
            put32(pos + 4, e.count);
            if (e.link >= 0) {
                // link is a directory index, and the entry stores that directory's offset, as a
                // sub-IFD pointer does.
                put32(pos + 8, static_cast<std::uint32_t>(starts[static_cast<std::size_t>(e.link)]));
            } else if (e.value.size() <= 4) {
                // Values of up to four bytes sit in the entry itself, left-justified; resize has
                // already zeroed the bytes after them.
                std::copy(e.value.begin(), e.value.end(), out.begin() + static_cast<std::ptrdiff_t>(pos + 8));
            } else {
                // Longer values are appended at the current end, and the entry stores their
                // offset.
                put32(pos + 8, static_cast<std::uint32_t>(out.size()));
                out.insert(out.end(), e.value.begin(), e.value.end());
            }
        }
    }
    return out;
}

Bytes pngChunk(const char* type, const Bytes& data) {
    Bytes out(4);
    putBe32(out.data(), static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    Bytes crc(4);
    // The CRC covers the type and the data but not the length field, hence the +4.
    putBe32(crc.data(), static_cast<std::uint32_t>(crc32(0, out.data() + 4, static_cast<uInt>(out.size() - 4))));
    out.insert(out.end(), crc.begin(), crc.end());
    return out;
}

Bytes withPngChunkAfterHeader(const Bytes& png, const Bytes& extra) {
    // 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk (length, type, 13 data bytes,
    // CRC), so the extra chunk lands right after IHDR.
    Bytes out(png.begin(), png.begin() + 33);
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

}  // namespace pix::test
