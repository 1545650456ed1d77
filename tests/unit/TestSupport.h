#pragma once
// Helpers shared by the engine tests: temporary folders, files, running independent
// tools, synthetic images and pixel comparison.
#include <filesystem>
#include <limits>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "imaging/Image.h"

namespace pix {
// An error kind by its number in a failed expectation ("kind 6"), not as raw bytes.
inline void PrintTo(ErrorKind kind, std::ostream* out) { *out << "ErrorKind " << static_cast<int>(kind); }
}  // namespace pix

namespace pix::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }
    std::string str() const { return m_path.string() + "/"; }  // with the trailing separator
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

// Path of a committed fixture: tests/fixtures/<relative>.
std::string fixture(const std::string& relative);

Bytes readFile(const fs::path& path);
void writeFile(const fs::path& path, ByteView data);

// Runs a shell command; returns its exit status and fills `output` with its stdout.
int run(const std::string& command, std::string* output = nullptr);
std::string shellQuote(const std::string& s);

// Decodes a file with ImageMagick (an independent decoder) to 8-bit RGBA; nullopt on failure.
std::optional<Image> decodeWithImageMagick(const fs::path& path);

// The same for many files at once, in two ImageMagick processes (sizes, then pixels)
// rather than two per file; nullopt where ImageMagick fails. A name that does not
// already select a frame ("file.ico[2]") is read at its first frame. `options` go
// before the output settings (e.g. "-set colorspace sRGB").
std::vector<std::optional<Image>> decodeAllWithImageMagick(const std::vector<fs::path>& files,
                                                           const std::string& options = "");
std::vector<std::optional<Image>> decodeAllWithImageMagick(const std::vector<std::string>& files,
                                                           const std::string& options = "");

// Decodes files with Pillow (a second independent decoder) to 8-bit RGBA, each at its
// first frame; nullopt where Pillow fails. CIELab pictures go through Pillow's colour
// management (littleCMS) to sRGB.
std::vector<std::optional<Image>> decodeAllWithPillow(const std::vector<fs::path>& files);

// A small asymmetric picture (catches flips, transposes and channel swaps) in any layout
// except Indexed8; with alpha layouts the alpha varies across the image.
Image makeTestImage(std::uint32_t width, std::uint32_t height, PixelLayout layout);
// A paletted picture with `colors` entries (alpha on the first entry when `transparent`).
Image makeIndexedImage(std::uint32_t width, std::uint32_t height, int colors, bool transparent);

// Any image as 8-bit RGBA (alpha kept, not composited).
Image toRgba8(const Image& image);

// What every comparison gives for two pictures of different sizes: more than any
// tolerance, so that no EXPECT_LE or EXPECT_EQ lets a wrong width or height through.
constexpr int kSizeMismatch = std::numeric_limits<int>::max();
// Whether two pictures have one size; where not, records a failure naming both.
bool sameSize(const Image& got, const Image& want);

// Largest absolute difference of any channel between two images of the same size,
// both compared as 8-bit RGBA; kSizeMismatch (and a failure) when the sizes differ.
int maxDifference(const Image& a, const Image& b);

// A little-endian EXIF block laid out from a list of directories: IFD0 first, each entry
// {tag, type, count, value bytes}; values over 4 bytes go after the directories. An
// entry whose `link` names a directory gets that directory's offset as its LONG value.
struct BlockEntry {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;
    int link = -1;
};

Bytes exifBlock(const std::vector<std::vector<BlockEntry>>& dirs);

// A PNG chunk with its length and CRC.
Bytes pngChunk(const char* type, const Bytes& data);
// `png` with `extra` right after IHDR, ahead of the pixels.
Bytes withPngChunkAfterHeader(const Bytes& png, const Bytes& extra);

}  // namespace pix::test
