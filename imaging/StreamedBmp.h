#pragma once
// JPEG to BMP without a frame: libjpeg decodes the rows straight into the file, bottom-up
// and in BMP's blue, green, red order, where the result is made (the room, when there is
// one). No frame, no second pass over the pixels to swap and flip them.
#include <optional>

#include "Codec.h"

namespace pix {

// The BMP row's shortcut (Codec::fromSource): a JPEG source at its own size, upright as
// stored, in colour or grey, decoded into its BMP; nothing for any other source, which the
// frame path takes. The file is byte for byte the one the frame path makes.
std::optional<Result<Bytes>> bmpFromJpegRows(ByteView source, const ResultOptions& options, ResultRoom* room,
                                             std::vector<LeftOut>& leftOut);

}  // namespace pix
