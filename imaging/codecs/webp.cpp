// Placeholder until the codec is written.
#include "../Codec.h"

namespace pix::webp {

bool sniff(ByteView) { return false; }

Result<Image> decode(ByteView) { return makeError(ErrorKind::Unsupported, "not implemented"); }

}  // namespace pix::webp
