/*
 * Reads the memory setting from the environment, sizes the process-wide pool, and hands out and
 * takes back bytes of it under one mutex. take() queues asks by ticket so they are granted
 * strictly in order, while takeNow() grants only what is free at once and ignores the queue;
 * give() returns bytes and wakes the waiters. PoolShare::grow uses take() for a share's first ask
 * and takeNow() for any later growth, keeping the larger need in m_retryWith when that fails.
 * PoolGrantor turns those outcomes into Status errors.
 */
#include "MemoryPool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imaging/Image.h"

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace pix {

namespace {

// Physical pages times page size; 8 GiB where sysconf is missing or reports nothing.
std::uint64_t machineMemory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
#endif
    return std::uint64_t{8} << 30;
}

}  // namespace

MemorySetting memorySetting() {
    const char* text = std::getenv("PIXMUTER_MEMORY_MB");
    if (!text || !*text) return {};  // set to nothing: as if unset
    // Digits only: strtoull would take "-1" as the largest number there is.
    const std::string_view value(text);
    std::uint64_t mb = 0;
    // Ten digits at most keeps mb below 10^10, so the sum cannot overflow and anything over
    // kMaxMemoryMb is still caught below.
    bool number = !value.empty() && value.size() <= 10;
    for (char c : value) {
        if (c < '0' || c > '9') number = false;
        if (number) mb = mb * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!number || mb == 0 || mb > kMaxMemoryMb)
        return {0, "PIXMUTER_MEMORY_MB is \"" + std::string(value) + "\": it takes a whole number of megabytes from 1 to " +
                       std::to_string(kMaxMemoryMb)};
    // For example "2048" gives 2048 << 20 bytes, 2 GiB.
    return {mb << 20, {}};
}

MemoryPool::MemoryPool(std::uint64_t capacity) : m_capacity(capacity) {}

MemoryPool& MemoryPool::shared() {
    // A function-local static is made once, on first call, so the setting is read once and later
    // changes to the environment do not resize the pool.
    static MemoryPool pool([] {
        if (const MemorySetting set = memorySetting(); set.bytes) return set.bytes;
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

MemoryPool::Take MemoryPool::take(std::uint64_t bytes, const std::function<bool()>& abandon) {
    // An ask larger than the whole pool could never be granted and would hold the head of the
    // queue forever; m_capacity is const, so no lock is needed for this check.
    if (bytes > m_capacity) return Take::TooLarge;
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = m_nextTicket++;
    m_waiting.push_back(ticket);
    for (;;) {
        // Only the head of the queue may take, so a small later ask cannot overtake a large
        // earlier one.
        if (m_waiting.front() == ticket && m_capacity - m_used >= bytes) {
            m_waiting.pop_front();
            m_used += bytes;
            m_peak = std::max(m_peak, m_used);
            // The next in line may fit beside this one.
            m_freed.notify_all();
            return Take::Granted;
        }
        // A timed wait lets abandon() be polled even when nothing is given back; the lock is
        // released around it so other threads can take and give meanwhile.
        m_freed.wait_for(lock, std::chrono::milliseconds(20));
        lock.unlock();
        const bool stop = abandon();
        lock.lock();
        if (stop) {
            // The ticket is still queued, since only its owner pops it; waking the others lets the
            // new head recheck.
            m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), ticket));
            m_freed.notify_all();
            return Take::Abandoned;
        }
    }
}

bool MemoryPool::takeNow(std::uint64_t bytes) {
    std::lock_guard lock(m_mutex);
    // Compared against the room left instead of adding, so the sum cannot overflow; m_used never
    // exceeds m_capacity, so the subtraction cannot wrap.
    if (bytes > m_capacity - m_used) return false;
    m_used += bytes;
    m_peak = std::max(m_peak, m_used);
    return true;
}

void MemoryPool::give(std::uint64_t bytes) {
    if (!bytes) return;
    {
        std::lock_guard lock(m_mutex);
        // Clamped so that giving back more than is in use leaves 0 instead of wrapping.
        m_used -= std::min(bytes, m_used);
    }
    m_freed.notify_all();
}

PoolShare::Grow PoolShare::grow(std::uint64_t total, const std::function<bool()>& abandon) {
    // A share never shrinks; a smaller total keeps what it holds.
    if (total <= m_held) return Grow::Granted;
    if (total > m_pool.capacity()) return Grow::TooLarge;
    // For example, with 1 GiB held and a total of 3 GiB, only 2 GiB is asked through takeNow; if
    // it is not free, the share stays at 1 GiB and retryWith becomes 3 GiB.
    if (m_held == 0) {
        switch (m_pool.take(total, abandon)) {
        case MemoryPool::Take::Granted: break;
        case MemoryPool::Take::TooLarge: return Grow::TooLarge;
        case MemoryPool::Take::Abandoned: return Grow::Abandoned;
        }
    } else if (!m_pool.takeNow(total - m_held)) {
        // max keeps the largest need among several failed grows.
        m_retryWith = std::max(m_retryWith, total);
        return Grow::Retry;
    }
    m_held = total;
    return Grow::Granted;
}

Status PoolGrantor::grow(std::uint64_t total) {
    switch (m_share.grow(total)) {
    case PoolShare::Grow::Granted: return okStatus();
    // retryWith() is then set, which makes withMemoryBudget run the work again with that amount
    // asked up front.
    case PoolShare::Grow::Retry: return makeError(ErrorKind::TooLarge, kMemoryRetryReason);
    case PoolShare::Grow::TooLarge: return makeError(ErrorKind::TooLarge, tooLargeFor(total, m_share.pool().capacity()));
    case PoolShare::Grow::Abandoned: break;
    }
    return makeError(ErrorKind::TooLarge, m_share.pool().tooLargeReason());
}

}  // namespace pix
