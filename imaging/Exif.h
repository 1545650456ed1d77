#pragma once
// The EXIF field the converter acts on (how the stored pixels must be turned to look
// upright) and the metadata a result carries on. Shared by every container that can
// carry an EXIF block or an XMP packet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Result.h"

namespace pix {

// The largest EXIF block a result carries: what one JPEG APP1 segment holds after its
// "Exif\0\0" (readers do not join segments), so every target that carries EXIF can take it.
inline constexpr std::size_t kMaxExifBlockBytes = 65533 - 6;

// The Orientation tag (0x0112) of IFD0, 1..8; 1 when the block has none or is damaged.
// `data` is the TIFF-structured EXIF payload, with or without the "Exif\0\0" prefix that
// JPEG's APP1 segment puts before it.
int exifOrientation(ByteView data);

// The Orientation tag's value 1..8, or 0 when the block has none (or is damaged): a
// result must know whether EXIF spoke at all before it listens to XMP.
int exifOrientationTag(ByteView data);

// The EXIF block as a result stores it: TIFF-structured without the "Exif\0\0" prefix,
// Orientation set to 1 (the pixels are written upright) and the link to the embedded
// thumbnail cut, since it shows the picture as stored. Empty when `data` is not EXIF.
Bytes exifForResult(ByteView data);

// The block as an Image keeps it: without the "Exif\0\0" prefix; empty when not EXIF.
Bytes exifPayload(ByteView data);

// tiff:Orientation of an XMP packet (attribute or element form), 0 when absent.
int xmpOrientation(ByteView xmp);

// The packet with tiff:Orientation, where present, set to 1.
Bytes xmpForResult(ByteView xmp);

// The EXIF block inside the hex text of a "Raw profile type exif" chunk (ImageMagick's
// way of keeping EXIF in PNG before eXIf existed); empty when it does not parse.
Bytes exifFromRawProfile(std::string_view text);

// One entry of an EXIF directory with its values read in the block's byte order: text
// and opaque bytes (ASCII, UNDEFINED) as bytes, every other type as numbers (a rational
// as its quotient; 0/0, EXIF's "unknown", as NaN).
struct ExifEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;  // TIFF's type code, 1..13
    std::uint32_t count = 0;
    Bytes bytes;
    std::vector<double> numbers;
};

// Bytes per value of a classic TIFF type code (1..13; 13 is IFD, an offset), 0 for any
// other code: what a directory entry's count is multiplied by.
std::uint32_t exifTypeSize(std::uint32_t type);

// The directories a container that rebuilds EXIF as tags needs: IFD0 (the picture's
// description), the Exif sub-directory and the GPS sub-directory. Only these three are
// followed, each once, so a block whose links loop cannot make a reader go round.
struct ExifDirectories {
    std::vector<ExifEntry> ifd0, exif, gps;
};

// Nothing when the block is not EXIF or IFD0 itself is damaged; a damaged entry or
// sub-directory is left out on its own.
std::optional<ExifDirectories> exifDirectories(ByteView data);

// The orientation a decoder reports: EXIF first, XMP where EXIF has none.
int orientationFrom(ByteView exif, ByteView xmp);

}  // namespace pix
