#pragma once
// Layout conversions shared by every encoder: each encoder declares what it accepts
// and prepareForEncoder() turns any decoded frame into the closest of those.
#include <span>
#include <string_view>

#include "Image.h"

namespace pix {

// Converts to `target`. Alpha is composited over white when the target has none;
// 16-bit samples are rounded to 8 bits; grey is widened to RGB; indexed is expanded.
// Converting colour to grey or to Indexed8 is not supported (nothing needs it).
Result<Image> convertLayout(const Image& src, PixelLayout target);

// The layout from `accepts` that loses least of `src`: keeps alpha first, then grey,
// then 16 bits. Returns src's own layout when it is accepted.
PixelLayout chooseLayout(const Image& src, LayoutSet accepts);

Result<Image> prepareForEncoder(Image src, LayoutSet accepts);

// What an encoder checks first: a layout it takes, a complete frame, and (maxSide > 0)
// sides no longer than its format stores. `format` names the encoder in messages.
Status checkEncoderInput(const Image& image, LayoutSet accepts, std::string_view format, std::uint32_t maxSide = 0);

// The one rule for a decoded Indexed8 frame; decoders call it last.
// - An index past the palette gets an opaque black entry, as libpng shows it.
// - Pixels the data left undefined (`defined` holds one byte per pixel, 0 for a hole;
//   empty: none) become transparent: through the palette's first fully transparent
//   entry, else a new one, else an entry no defined pixel uses. Only a frame that uses
//   all 256 entries and has holes is widened to Rgba8.
// Frames of other layouts get their holes cleared to transparent black in Rgba8.
Result<Image> finishFrame(Image img, std::span<const std::uint8_t> defined = {});

// Turns the pixels upright according to src.orientation (EXIF 1..8) and sets it to 1.
Result<Image> applyOrientation(Image src);

}  // namespace pix
