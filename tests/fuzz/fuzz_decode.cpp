// One decoder, reached the way a dropped file reaches it: through the engine's
// decode-from-memory entry point, for inputs whose content names this format.
// PIX_FUZZ_CONTAINER names the decoder (Bmp, Png, ...), set by the build.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "imaging/Codec.h"
#include "imaging/ImageHelper.h"
#include "imaging/PixelConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pix::ByteView bytes(data, size);
    const pix::Codec* codec = pix::findCodec(bytes);
    // Inputs another decoder would take are not this target's business; -1 keeps them
    // out of the corpus.
    if (!codec || codec->container != pix::Container::PIX_FUZZ_CONTAINER) return -1;

    auto decoded = pix::decodeImage(bytes);
    if (!decoded) {
        if (decoded.error().message.empty()) pix::fuzz::breach("a failure without a reason");
        return 0;
    }
    pix::fuzz::checkFrame(decoded.value());

    // The steps every re-encode takes next; small frames only, to keep the pace up.
    if (std::uint64_t{decoded->width} * decoded->height <= 512 * 512) {
        auto upright = pix::applyOrientation(std::move(decoded).value());
        if (upright) {
            pix::fuzz::checkFrame(upright.value());
            auto rgba = pix::convertLayout(upright.value(), pix::PixelLayout::Rgba8);
            if (rgba) pix::fuzz::checkFrame(rgba.value());
        }
    }
    return 0;
}
