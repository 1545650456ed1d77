// One decoder, reached the way a dropped file reaches it: through the engine's
// decode-from-memory entry point, for inputs whose content names this format.
// PIX_FUZZ_CONTAINER names the decoder (Bmp, Png, ...), set by the build.
#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "imaging/Codec.h"
#include "imaging/ImageHelper.h"
#include "imaging/PixelConvert.h"
#include "tests/robustness/IsolatedDecode.h"

namespace {

constexpr pix::Container kTarget = pix::Container::PIX_FUZZ_CONTAINER;

// PNG chunks carry CRCs, which the reader checks first: a mutation anywhere would stop
// there. The PNG target mends them so that changed chunks reach the code behind.
[[maybe_unused]] std::vector<std::uint8_t> withMendedPngCrcs(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> b(data, data + size);
    for (std::size_t at = 8; at + 12 <= b.size();) {
        const std::size_t length = (std::size_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
        if (length > b.size() - at - 12) break;
        const std::uint32_t crc = libdeflate_crc32(0, b.data() + at + 4, length + 4);
        for (int i = 0; i < 4; ++i) b[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> mended;
    if constexpr (kTarget == pix::Container::Png) {
        mended = withMendedPngCrcs(data, size);
        data = mended.data();
    }
    const pix::ByteView bytes(data, size);
    const pix::Codec* codec = pix::findCodec(bytes);
    // Inputs another decoder would take are not this target's business; -1 keeps them
    // out of the corpus.
    // AVIF has a row of its own (it is also written) but the HEIF decoder reads it.
    const bool heifReader = kTarget == pix::Container::Heif && codec && codec->container == pix::Container::Avif;
    if (!codec || (codec->container != kTarget && !heifReader)) return -1;

    // jxrlib crashes on damaged coded data (about one time in three): its decoder runs in
    // a worker, as every conversion does in the program, and a crash fails the input.
    auto decoded = kTarget == pix::Container::Wmp ? pix::test::decodeIsolated(bytes) : pix::decodeImage(bytes);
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
