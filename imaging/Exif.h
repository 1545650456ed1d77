#pragma once
// The one EXIF field the converter acts on: how the stored pixels must be turned
// to look upright. Shared by every container that can carry an EXIF block.
#include "Result.h"

namespace pix {

// The Orientation tag (0x0112) of IFD0, 1..8; 1 when the block has none or is damaged.
// `data` is the TIFF-structured EXIF payload, with or without the "Exif\0\0" prefix that
// JPEG's APP1 segment puts before it.
int exifOrientation(ByteView data);

}  // namespace pix
