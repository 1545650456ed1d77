#pragma once
// One pool of memory for every conversion this process runs at once, in workers or here.
//
// The need of a file is known only once a decoder has read its header: checkFrameSize()
// (every decoder calls it before allocating a frame) asks for the whole conversion's
// need of a frame that size (imaging/MemoryBudget.h). In a worker the ask goes to the
// parent, which takes it from the pool (or waits for it) before answering; in this
// process it is taken here. A file never waits while holding memory of the pool: the
// first ask of a file waits its turn, a later, larger ask of the same file is granted only
// if the memory is free at once; otherwise the file runs again from the start with the
// larger amount asked up front. So two files cannot wait for each other, and the result
// is the same as a serial run's.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "imaging/MemoryBudget.h"

namespace pix {

// PIXMUTER_MEMORY_MB as read: `bytes` 0 when it is unset; `problem` says what is wrong
// with a value that is not a whole number of megabytes from 1 to kMaxMemoryMb (the pool
// then keeps its usual size). The programs check it first: pixmuter-cli refuses to
// start, the window says so on its standard error.
struct MemorySetting {
    std::uint64_t bytes = 0;
    std::string problem;
};
inline constexpr std::uint64_t kMaxMemoryMb = std::uint64_t{1} << 30;  // a petabyte: anything past is a typo
MemorySetting memorySetting();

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
    std::string tooLargeReason() const { return needsMoreThan(m_capacity); }

private:
    const std::uint64_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    std::uint64_t m_used = 0;
    std::uint64_t m_peak = 0;
    std::uint64_t m_nextTicket = 0;
    std::deque<std::uint64_t> m_waiting;  // tickets of asks not yet granted, in order
};

// A file's share of a pool: what it holds, grown as its need becomes known, given back
// when the share goes. The one rule for growing it, whether the file converts here or in
// a worker: a first ask waits its turn; a later, larger one is granted only if the memory
// is free at once, since waiting while holding could wait for a file that waits for
// this one. Such a file runs again from the start, its whole need (retryWith()) asked
// up front.
class PoolShare {
public:
    PoolShare(MemoryPool& pool, std::uint64_t held = 0) : m_pool(pool), m_held(held) {}
    ~PoolShare() { m_pool.give(m_held); }
    PoolShare(const PoolShare&) = delete;
    PoolShare& operator=(const PoolShare&) = delete;

    enum class Grow { Granted, TooLarge, Retry, Abandoned };
    // Grows the share to `total`. A first ask asks `abandon()` every few milliseconds
    // while it waits; true gives it up.
    Grow grow(std::uint64_t total, const std::function<bool()>& abandon = [] { return false; });
    std::uint64_t held() const { return m_held; }
    std::uint64_t retryWith() const { return m_retryWith; }
    const MemoryPool& pool() const { return m_pool; }

private:
    MemoryPool& m_pool;
    std::uint64_t m_held;
    std::uint64_t m_retryWith = 0;
};

// One conversion in this process taking its memory from `pool`: runs `work`, and again
// with the whole need asked up front when it could not grow its share.
template <class R>
R withMemoryBudget(MemoryPool& pool, const std::function<R()>& work);

// The grantor for conversions in this process.
class PoolGrantor final : public MemoryGrantor {
public:
    PoolGrantor(MemoryPool& pool, std::uint64_t upFront) : m_share(pool, upFront) {}
    Status grow(std::uint64_t total) override;
    std::uint64_t retryWith() const { return m_share.retryWith(); }

private:
    PoolShare m_share;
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
