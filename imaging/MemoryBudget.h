#pragma once
// What a conversion asks of the memory it may hold, as the engine sees it: the engine
// knows nothing of pools or processes, only the grantor its caller gives it.
//
// The need of a file is known only once a decoder has read its header: checkFrameSize()
// (every decoder calls it before allocating a frame) asks the conversion's grantor for
// the whole conversion's need of a frame that size. A conversion run without a grantor
// (a decoder called on its own, as by the fuzz targets) asks nobody. Who grants, and how
// (a pool in this process, the parent of a worker), is the caller's: workers/MemoryPool.h.
#include <cstdint>
#include <string>
#include <string_view>

#include "Result.h"

namespace pix {

// Bytes a conversion holds per pixel of its frame at its peak, counted as RGBA whatever
// the frame decodes to, for a target whose registry row names no more: the decoded
// frame, the copy turned upright or converted for the encoder, the encoded result, and
// the codec libraries' own buffers (libjpeg's coefficients of a progressive picture,
// libpng's rows). Measured as the worker's peak resident memory converting a 1500 x 1500
// and a 3000 x 3000 RGBA picture, less the program's own, rounded up by a quarter or more.
inline constexpr std::uint64_t kBytesPerPixelAtPeak = 12;

// Who grants a conversion's asks: given by the caller of the conversion.
class MemoryGrantor {
public:
    virtual ~MemoryGrantor() = default;
    // `total` is what the file needs in all, more than it holds.
    virtual Status grow(std::uint64_t total) = 0;
};

// Installs `grantor` for the conversions of this thread while it lives: the caller of a
// conversion gives it, and decoders reach it through checkFrameSize() without being
// handed it.
class MemoryGrantorScope {
public:
    explicit MemoryGrantorScope(MemoryGrantor* grantor);
    ~MemoryGrantorScope();
    MemoryGrantorScope(const MemoryGrantorScope&) = delete;
    MemoryGrantorScope& operator=(const MemoryGrantorScope&) = delete;

private:
    MemoryGrantor* m_previous;
};

// The encoders' appetites differ eightfold: while it lives, the need counts the target's
// bytes per pixel at its peak (its registry row's peakBytesPerPixel), and a file that
// cannot have it is refused in the target's name (its list text), with why its encoder
// needs that much where the row says (peakReason). The texts must outlive the scope.
class TargetNeedScope {
public:
    explicit TargetNeedScope(std::uint64_t bytesPerPixel, std::string_view target = {}, std::string_view why = {});
    ~TargetNeedScope();
    TargetNeedScope(const TargetNeedScope&) = delete;
    TargetNeedScope& operator=(const TargetNeedScope&) = delete;

private:
    std::uint64_t m_previous;
    std::string_view m_previousTarget, m_previousWhy;
};

// The memory converting a frame of width x height (bpp bytes per pixel as decoded) to
// this thread's target may hold at its peak, beside the source: see docs/robustness.md
// for the factors.
std::uint64_t conversionNeed(std::uint64_t width, std::uint64_t height, std::uint64_t bpp);

// What checkFrameSize() calls once a size has passed the frame budget: asks this
// thread's grantor, if it has one.
Status reserveConversionMemory(std::uint64_t bytes);

// The reason a file gives when its share could not grow at once; the caller runs it again.
inline constexpr const char* kMemoryRetryReason = "waiting for memory";

// "needs more than N MB": the reason a file fails with whose libraries ran out at `bytes`.
std::string needsMoreThan(std::uint64_t bytes);

// "too large for Jxl: needs 10.4 GB, 6 GB allowed (why)": the reason a file whose need
// (conversionNeed) is more than its conversion may ever hold fails with, at once, for
// this thread's target. Grantors give it when they refuse.
std::string tooLargeFor(std::uint64_t need, std::uint64_t allowed);

}  // namespace pix
