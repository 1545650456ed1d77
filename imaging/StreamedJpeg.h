#pragma once
// PNG to JPEG without a whole frame: rows go from libspng to libjpeg in bands, decoded on a
// second thread while the encoder works, as the two take about equal time on photographs.
#include <optional>

#include "Codec.h"

namespace pix {

enum class StreamThreads { Two, One };

// The JPEG that decoding `png` and encoding its frame would give, byte for byte, or nothing
// when the file is not one to stream (interlaced, turned by its EXIF, damaged, metadata
// that reads otherwise ahead of the pixels: the frame path then decides what happens). `stripMetadata` drops EXIF
// and XMP. An error is the memory budget's answer for the frame, which the frame path
// would give too.
std::optional<Result<Bytes>> streamPngToJpeg(ByteView png, const EncodeOptions& options, bool stripMetadata,
                                             StreamThreads threads = StreamThreads::Two);

// The JPEG row's shortcut (Codec::fromSource): a PNG source at its own size streamed as
// above; nothing for any other source, or a picture to be scaled.
std::optional<Result<Bytes>> jpegFromPngRows(ByteView source, const ResultOptions& options, ResultRoom* room,
                                             std::vector<LeftOut>& leftOut);

}  // namespace pix
