/*
 * Keeps each thread's conversion context in thread-locals: the grantor, the target's bytes per
 * pixel, and the target and reason texts. The two scope classes save the previous values and
 * restore them on destruction, so nested scopes unwind in reverse order. conversionNeed and
 * tooLargeFor read whatever scope is innermost at call time.
 */
#include "MemoryBudget.h"

#include <algorithm>

namespace pix {

namespace {

thread_local MemoryGrantor* t_grantor = nullptr;
thread_local std::uint64_t t_bytesPerPixel = kBytesPerPixelAtPeak;
thread_local std::string_view t_target, t_why;

// Bytes for people, in the binary units the rest of the program's reasons use: "6 GB",
// "10.4 GB", "700 MB".
std::string sizeText(std::uint64_t bytes) {
    const bool gb = bytes >= (std::uint64_t{1} << 30);
    // Adds half a unit before shifting, so the tenths round half up: 1.5 GiB gives 15 tenths ("1.5
    // GB"), while 700 MiB gives 7000 tenths and prints only "700 MB".
    const std::uint64_t tenths = (bytes * 10 + (std::uint64_t{1} << (gb ? 29 : 19))) >> (gb ? 30 : 20);
    std::string text = std::to_string(tenths / 10);
    if (gb && tenths % 10) text += "." + std::to_string(tenths % 10);
    return text + (gb ? " GB" : " MB");
}

}  // namespace

MemoryGrantorScope::MemoryGrantorScope(MemoryGrantor* grantor) : m_previous(t_grantor) { t_grantor = grantor; }

MemoryGrantorScope::~MemoryGrantorScope() { t_grantor = m_previous; }

TargetNeedScope::TargetNeedScope(std::uint64_t bytesPerPixel, std::string_view target, std::string_view why)
    : m_previous(t_bytesPerPixel), m_previousTarget(t_target), m_previousWhy(t_why) {
    t_bytesPerPixel = bytesPerPixel;
    t_target = target;
    t_why = why;
}

TargetNeedScope::~TargetNeedScope() {
    t_bytesPerPixel = m_previous;
    t_target = m_previousTarget;
    t_why = m_previousWhy;
}

std::uint64_t conversionNeed(std::uint64_t width, std::uint64_t height, std::uint64_t bpp) {
    // Multiplies before dividing, and counts any bpp below 4 as 4. A 1000 x 1000 frame at 8 bpp
    // with the default 12 gives 1,000,000 × 8 / 4 × 12 = 24,000,000 bytes.
    return width * height * std::max<std::uint64_t>(bpp, 4) / 4 * t_bytesPerPixel;
}

Status reserveConversionMemory(std::uint64_t bytes) {
    if (!t_grantor) return okStatus();
    return t_grantor->grow(bytes);
}

std::string needsMoreThan(std::uint64_t bytes) { return "needs more than " + std::to_string(bytes >> 20) + " MB"; }

std::string tooLargeFor(std::uint64_t need, std::uint64_t allowed) {
    std::string reason = t_target.empty() ? std::string("too large") : "too large for " + std::string(t_target);
    reason += ": needs " + sizeText(need) + ", " + sizeText(allowed) + " allowed";
    if (!t_why.empty()) reason += " (" + std::string(t_why) + ")";
    return reason;
}

}  // namespace pix
