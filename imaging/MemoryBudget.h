#pragma once
// One pool of memory for every conversion this process runs at once, in workers or here.
//
// The need of a file is known only once a decoder has read its header: checkFrameSize()
// (every decoder calls it before allocating a frame) asks for the whole conversion's
// need of a frame that size. In a worker the ask goes to the parent, which takes it from
// the pool (or waits for it) before answering; in this process it is taken here. A file
// never waits while holding memory of the pool: the first ask of a file waits its turn,
// a later, larger ask of the same file is granted only if the memory is free at once;
// otherwise the file runs again from the start with the larger amount asked up front.
// So two files cannot wait for each other, and the result is the same as a serial run's.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "Result.h"

namespace pix {

class MemoryPool {
public:
    explicit MemoryPool(std::uint64_t capacity);
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // The process's pool: half the machine's memory, never less than one conversion of
    // the largest frame allowed (PIXMUTER_MEMORY_MB sets another size).
    static MemoryPool& shared();

    std::uint64_t capacity() const { return m_capacity; }
    std::uint64_t inUse() const;
    std::uint64_t peak() const;  // the most held at once since this pool was made

    enum class Take { Granted, TooLarge, Abandoned };
    // Takes `bytes` once every earlier ask has been granted and they are free. While it
    // waits, `abandon()` is asked every few milliseconds; true gives the ask up.
    Take take(std::uint64_t bytes, const std::function<bool()>& abandon);
    // Takes `bytes` only if they are free now, whoever waits (a file growing its share).
    bool takeNow(std::uint64_t bytes);
    void give(std::uint64_t bytes);

    // "needs more than N MB" for this pool.
    std::string tooLargeReason() const;

private:
    const std::uint64_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    std::uint64_t m_used = 0;
    std::uint64_t m_peak = 0;
    std::uint64_t m_nextTicket = 0;
    std::deque<std::uint64_t> m_waiting;  // tickets of asks not yet granted, in order
};

// The memory converting a frame of width x height (bpp bytes per pixel as decoded) to
// this thread's target (ConversionTargetScope) may hold at its peak, beside the source:
// see docs/robustness.md for the factors.
std::uint64_t conversionNeed(std::uint64_t width, std::uint64_t height, std::uint64_t bpp);

// The encoders' appetites differ eightfold: the need counts the target's while it lives.
class ConversionTargetScope {
public:
    explicit ConversionTargetScope(std::string_view formatText);
    ~ConversionTargetScope();
    ConversionTargetScope(const ConversionTargetScope&) = delete;
    ConversionTargetScope& operator=(const ConversionTargetScope&) = delete;

private:
    std::uint64_t m_previous;
};

// What checkFrameSize() calls once a size has passed the frame budget: takes the need from
// the conversion running on this thread, if it has a budget (a decoder called on its own,
// as by the fuzz targets, has none).
Status reserveConversionMemory(std::uint64_t bytes);

// Who grants a conversion's asks on this thread.
class MemoryGrantor {
public:
    virtual ~MemoryGrantor() = default;
    // `total` is what the file needs in all, more than it holds.
    virtual Status grow(std::uint64_t total) = 0;
};

// Installs `grantor` for the conversions of this thread while it lives.
class MemoryGrantorScope {
public:
    explicit MemoryGrantorScope(MemoryGrantor* grantor);
    ~MemoryGrantorScope();
    MemoryGrantorScope(const MemoryGrantorScope&) = delete;
    MemoryGrantorScope& operator=(const MemoryGrantorScope&) = delete;

private:
    MemoryGrantor* m_previous;
};

// The reason a file gives when its share could not grow at once; the caller runs it again.
inline constexpr const char* kMemoryRetryReason = "waiting for memory";

// One conversion in this process taking its memory from `pool`: runs `work`, and again
// with the whole need asked up front when it could not grow its share.
template <class R>
R withMemoryBudget(MemoryPool& pool, const std::function<R()>& work);

// The grantor for conversions in this process.
class PoolGrantor final : public MemoryGrantor {
public:
    PoolGrantor(MemoryPool& pool, std::uint64_t upFront) : m_pool(pool), m_held(upFront) {}
    ~PoolGrantor() override { m_pool.give(m_held); }
    Status grow(std::uint64_t total) override;
    std::uint64_t retryWith() const { return m_retryWith; }

private:
    MemoryPool& m_pool;
    std::uint64_t m_held;
    std::uint64_t m_retryWith = 0;
};

template <class R>
R withMemoryBudget(MemoryPool& pool, const std::function<R()>& work) {
    std::uint64_t upFront = 0;
    for (;;) {
        if (upFront && pool.take(upFront, [] { return false; }) != MemoryPool::Take::Granted) upFront = 0;
        PoolGrantor grantor(pool, upFront);
        MemoryGrantorScope scope(&grantor);
        R result = work();
        if (!grantor.retryWith()) return result;
        upFront = grantor.retryWith();
    }
}

}  // namespace pix
