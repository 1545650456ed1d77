#include "StreamedBmp.h"

#include <utility>

#include "Metadata.h"

namespace pix {

std::optional<Result<Bytes>> bmpFromJpegRows(ByteView source, const ResultOptions& options, ResultRoom* room,
                                             std::vector<LeftOut>& leftOut) {
    if (options.fitWithin || !jpeg::sniff(source)) return std::nullopt;
    Bytes bytes;
    auto decoded = jpeg::decodeInPlace(source, ReadOptions::of(options), [&](const Image& header) -> jpeg::RowPlace {
        // A picture its metadata turns is turned in a frame; one too large for BMP is
        // refused there, in the frame path's words.
        if (header.orientation != 1) return {};
        auto rows = bmp::fileForRows(header, room, bytes);
        if (!rows) return {};
        return {rows->top, rows->step};
    });
    if (!decoded) return std::nullopt;
    // The decoder is the frame path's own: its failure is the one the frame path would give.
    if (!*decoded) return Result<Bytes>(decoded->error());
    std::vector<LeftOut> lost = std::move((*decoded)->leftOut);
    if (options.stripMetadata) keepStrippedNotes(lost);
    leftOut.insert(leftOut.end(), lost.begin(), lost.end());
    return Result<Bytes>(std::move(bytes));
}

}  // namespace pix
