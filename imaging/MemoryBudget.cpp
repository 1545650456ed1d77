#include "MemoryBudget.h"

#include <algorithm>

namespace pix {

namespace {

thread_local MemoryGrantor* t_grantor = nullptr;
thread_local std::uint64_t t_bytesPerPixel = kBytesPerPixelAtPeak;

}  // namespace

MemoryGrantorScope::MemoryGrantorScope(MemoryGrantor* grantor) : m_previous(t_grantor) { t_grantor = grantor; }

MemoryGrantorScope::~MemoryGrantorScope() { t_grantor = m_previous; }

TargetNeedScope::TargetNeedScope(std::uint64_t bytesPerPixel) : m_previous(t_bytesPerPixel) {
    t_bytesPerPixel = bytesPerPixel;
}

TargetNeedScope::~TargetNeedScope() { t_bytesPerPixel = m_previous; }

std::uint64_t conversionNeed(std::uint64_t width, std::uint64_t height, std::uint64_t bpp) {
    return width * height * std::max<std::uint64_t>(bpp, 4) / 4 * t_bytesPerPixel;
}

Status reserveConversionMemory(std::uint64_t bytes) {
    if (!t_grantor) return okStatus();
    return t_grantor->grow(bytes);
}

std::string needsMoreThan(std::uint64_t bytes) { return "needs more than " + std::to_string(bytes >> 20) + " MB"; }

}  // namespace pix
