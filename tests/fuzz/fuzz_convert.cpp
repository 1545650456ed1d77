// The whole conversion in memory: decode whatever the bytes are, turn the frame
// upright, prepare it for an encoder and encode it; the result must decode again as
// the format it claims to be, at the size it should have. The last input byte picks
// the target format, so one corpus covers every encoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "imaging/Codec.h"
#include "imaging/ImageHelper.h"
#include "imaging/PixelConvert.h"
#include "tests/robustness/IsolatedDecode.h"

namespace {
// Every format the engine writes, in the registry's order.
const std::vector<const pix::Codec*>& targets() {
    static const std::vector<const pix::Codec*> writable = [] {
        std::vector<const pix::Codec*> codecs;
        for (const pix::Codec& c : pix::allCodecs())
            if (c.writable()) codecs.push_back(&c);
        return codecs;
    }();
    return writable;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return -1;
    const pix::Codec& encoder = *targets()[data[size - 1] % targets().size()];
    const pix::Container target = encoder.container;
    const pix::ByteView bytes(data, size - 1);

    // JPEG XR's decoder runs in a worker, as in the program: jxrlib crashes on damage.
    const pix::Codec* source = pix::findCodec(bytes);
    const bool isolate = source && source->container == pix::Container::Wmp;
    auto decoded = isolate ? pix::test::decodeIsolated(bytes) : pix::decodeImage(bytes);
    if (!decoded) return 0;
    pix::fuzz::checkFrame(decoded.value());
    // Large frames cost the fuzzer its pace and find nothing that small ones do not.
    if (std::uint64_t{decoded->width} * decoded->height > 256 * 256) return 0;

    auto upright = pix::applyOrientation(std::move(decoded).value());
    if (!upright) return 0;
    const std::uint32_t width = upright->width, height = upright->height;
    auto prepared = pix::prepareForEncoder(std::move(upright).value(), encoder.accepts);
    if (!prepared) return 0;
    pix::fuzz::checkFrame(prepared.value());
    if ((encoder.accepts & pix::layoutBit(prepared->layout)) == 0) pix::fuzz::breach("prepared layout not accepted");
    auto encoded = encoder.encode(prepared.value(), pix::EncodeOptions{});
    if (!encoded) {
        if (encoded.error().message.empty()) pix::fuzz::breach("an encoder failure without a reason");
        return 0;
    }

    const pix::Codec* back = pix::findCodec(encoded.value());
    if (!back || back->container != target) pix::fuzz::breach("encoded output is not recognised as its format");
    auto again = back->decode(encoded.value());
    if (!again) pix::fuzz::breach("encoded output does not decode");
    pix::fuzz::checkFrame(again.value());
    if (target == pix::Container::Ico) {
        if (again->width != again->height || again->width > 256) pix::fuzz::breach("icon is not a square of at most 256");
    } else if (again->width != width || again->height != height) {
        pix::fuzz::breach("encoded output decodes at another size");
    }
    return 0;
}
