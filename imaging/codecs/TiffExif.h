#pragma once
// A TIFF file keeps its camera's EXIF as tags of its own: the descriptive ones (maker,
// model, date...) in the picture's directory, the rest in the Exif and GPS
// sub-directories it links to. The rest of the engine carries EXIF as one block, as a
// JPEG holds it; these turn one form into the other.
#include <cstdint>

#include "../Exif.h"
#include "../Result.h"

namespace pix::tiff {

// IFD0 tags that describe the picture rather than how its pixels are stored:
// DocumentName, ImageDescription, Make, Model, X/YResolution, ResolutionUnit, Software,
// DateTime, Artist, HostComputer, Copyright.
inline constexpr std::uint16_t kDescriptiveTags[] = {0x010D, 0x010E, 0x010F, 0x0110, 0x011A, 0x011B,
                                                     0x0128, 0x0131, 0x0132, 0x013B, 0x013C, 0x8298};

// The EXIF of a classic TIFF file's first page as a block of its own (TIFF-structured,
// in the file's byte order, no "Exif\0\0" prefix): the descriptive tags and Orientation
// of the first directory, and the Exif and GPS sub-directories with every value copied
// as stored. Left out: the maker's note and the interoperability link (offsets into the
// source file), any damaged entry on its own, and whatever would pass
// kMaxExifBlockBytes. Empty when the page says nothing beyond its resolution and
// orientation, or the file is a BigTIFF. Each directory is read once, so links that
// loop cannot make it go round.
Bytes exifFromFile(ByteView file);

}  // namespace pix::tiff
