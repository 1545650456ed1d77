#include "MemoryBudget.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "Codec.h"
#include "Image.h"
#include "ImageHelper.h"

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace pix {

namespace {

// Bytes a conversion holds per pixel of its frame at its peak, counted as RGBA whatever
// the frame decodes to: the decoded frame, the copy turned upright or converted for the
// encoder, the encoded result, and the codec libraries' own buffers (libjpeg's
// coefficients of a progressive picture, libpng's rows). Measured as the worker's peak
// resident memory converting a 1500 x 1500 and a 3000 x 3000 RGBA picture, less the
// program's own, rounded up by a quarter or more.
constexpr std::uint64_t kBytesPerPixelAtPeak = 12;

std::uint64_t peakBytesPerPixel(Container target) {
    switch (target) {
    case Container::Tiff: return 16;
    case Container::Gif: return 32;  // quantising keeps a histogram and an error buffer
    case Container::WebP: return 56;  // libwebp's ARGB copy and its analysis
    case Container::Heif:
    case Container::Avif: return 48;  // the YUV planes and the AV1 encoder's frames
    case Container::Jxl: return 112;  // libjxl's float planes
    default: return kBytesPerPixelAtPeak;
    }
}

thread_local MemoryGrantor* t_grantor = nullptr;
thread_local std::uint64_t t_bytesPerPixel = kBytesPerPixelAtPeak;

std::uint64_t machineMemory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
#endif
    return std::uint64_t{8} << 30;
}

}  // namespace

MemoryPool::MemoryPool(std::uint64_t capacity) : m_capacity(capacity) {}

MemoryPool& MemoryPool::shared() {
    static MemoryPool pool([] {
        if (const char* mb = std::getenv("PIXMUTER_MEMORY_MB")) {
            char* end = nullptr;
            const unsigned long long v = std::strtoull(mb, &end, 10);
            if (end != mb && *end == 0 && v > 0) return std::uint64_t{v} << 20;
        }
        // Half the machine leaves the rest to the desktop and what else runs; one frame of
        // the largest size allowed must always be able to convert, alone if need be.
        return std::max(machineMemory() / 2, kMaxFramePixels * kBytesPerPixelAtPeak);
    }());
    return pool;
}

std::uint64_t MemoryPool::inUse() const {
    std::lock_guard lock(m_mutex);
    return m_used;
}

std::uint64_t MemoryPool::peak() const {
    std::lock_guard lock(m_mutex);
    return m_peak;
}

std::string MemoryPool::tooLargeReason() const { return "needs more than " + std::to_string(m_capacity >> 20) + " MB"; }

MemoryPool::Take MemoryPool::take(std::uint64_t bytes, const std::function<bool()>& abandon) {
    if (bytes > m_capacity) return Take::TooLarge;
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = m_nextTicket++;
    m_waiting.push_back(ticket);
    for (;;) {
        if (m_waiting.front() == ticket && m_capacity - m_used >= bytes) {
            m_waiting.pop_front();
            m_used += bytes;
            m_peak = std::max(m_peak, m_used);
            // The next in line may fit beside this one.
            m_freed.notify_all();
            return Take::Granted;
        }
        m_freed.wait_for(lock, std::chrono::milliseconds(20));
        lock.unlock();
        const bool stop = abandon();
        lock.lock();
        if (stop) {
            m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), ticket));
            m_freed.notify_all();
            return Take::Abandoned;
        }
    }
}

bool MemoryPool::takeNow(std::uint64_t bytes) {
    std::lock_guard lock(m_mutex);
    if (bytes > m_capacity - m_used) return false;
    m_used += bytes;
    m_peak = std::max(m_peak, m_used);
    return true;
}

void MemoryPool::give(std::uint64_t bytes) {
    if (!bytes) return;
    {
        std::lock_guard lock(m_mutex);
        m_used -= std::min(bytes, m_used);
    }
    m_freed.notify_all();
}

std::uint64_t conversionNeed(std::uint64_t width, std::uint64_t height, std::uint64_t bpp) {
    return width * height * std::max<std::uint64_t>(bpp, 4) / 4 * t_bytesPerPixel;
}

ConversionTargetScope::ConversionTargetScope(std::string_view formatText) : m_previous(t_bytesPerPixel) {
    if (const Codec* target = codecForFormat(normalizeFormatText(formatText))) t_bytesPerPixel = peakBytesPerPixel(target->container);
}

ConversionTargetScope::~ConversionTargetScope() { t_bytesPerPixel = m_previous; }

Status reserveConversionMemory(std::uint64_t bytes) {
    if (!t_grantor) return okStatus();
    return t_grantor->grow(bytes);
}

MemoryGrantorScope::MemoryGrantorScope(MemoryGrantor* grantor) : m_previous(t_grantor) { t_grantor = grantor; }

MemoryGrantorScope::~MemoryGrantorScope() { t_grantor = m_previous; }

Status PoolGrantor::grow(std::uint64_t total) {
    if (total <= m_held) return okStatus();
    if (total > m_pool.capacity()) return makeError(ErrorKind::TooLarge, m_pool.tooLargeReason());
    if (m_held == 0) {
        if (m_pool.take(total, [] { return false; }) != MemoryPool::Take::Granted)
            return makeError(ErrorKind::TooLarge, m_pool.tooLargeReason());
    } else if (!m_pool.takeNow(total - m_held)) {
        m_retryWith = std::max(m_retryWith, total);
        return makeError(ErrorKind::TooLarge, kMemoryRetryReason);
    }
    m_held = total;
    return okStatus();
}

}  // namespace pix
