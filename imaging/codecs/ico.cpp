// Placeholder until the codec is written.
#include "../Codec.h"

namespace pix::ico {

const LayoutSet kAccepts = layoutBit(PixelLayout::Rgb8);

bool sniff(ByteView) { return false; }

Result<Image> decode(ByteView) { return makeError(ErrorKind::Unsupported, "not implemented"); }

Result<Bytes> encode(const Image&, const EncodeOptions&) { return makeError(ErrorKind::Unsupported, "not implemented"); }

}  // namespace pix::ico
