// Placeholder until the codec is written.
#include "../Codec.h"

namespace pix::heif {

bool sniff(ByteView) { return false; }

Result<Image> decode(ByteView) { return makeError(ErrorKind::Unsupported, "not implemented"); }

}  // namespace pix::heif
