#pragma once
// The memory files requests and answers travel in, internal to workers/: a part of many
// megabytes crosses in one copy each way instead of a socket buffer at a time, each
// refill waiting for the other process to be scheduled.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Protocol.h"

#ifdef PIXMUTER_HAS_WORKERS
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pix::worker {

// The seals a worker's answer carries before the parent maps it: without them the
// worker could shrink the file under the parent's mapping (a SIGBUS in the parent) or
// change the bytes while they are being written out.
inline constexpr int kAnswerSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// What the memory files kept from one request to the next may hold: a larger one is let
// go once used, so that an idle worker's parent does not sit on a big picture's pages.
inline constexpr std::uint64_t kKeptRequestBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kKeptAnswerBytes = std::uint64_t{48} << 20;

// A memory file holding `parts` one after the other, sealed against any change when
// `seal`; -1 on failure.
int partsToMemfd(const std::vector<ByteView>& parts, bool seal = false);

// A read-only mapping of the first `total` bytes of a memory file, unmapped by the last
// owner; null (and no mapping) when the file is shorter than that or cannot be mapped.
std::shared_ptr<const void> mapMemfd(int fd, std::uint64_t total, int flags);

// Writes `parts` one after the other from the start of `fd`, which may hold more; the
// first `inPlace` of them are there already and only stepped over.
bool partsToFile(int fd, const std::vector<ByteView>& parts, std::size_t inPlace = 0);

// The size of the file `fd` is open on; 0 when unknown.
std::uint64_t sizeOf(int fd);

// A memory file the parent keeps from one request to the next, so that each file's
// bytes go into pages that are there already.
struct SharedMemoryFile {
    int fd = -1;
    int readOnly = -1;
    void* view = MAP_FAILED;  // this process's writable view of the start of the file
    std::size_t viewSize = 0;
    ~SharedMemoryFile() {
        if (view != MAP_FAILED) ::munmap(view, viewSize);
        if (fd >= 0) ::close(fd);
        if (readOnly >= 0) ::close(readOnly);
    }
    // A writable view of the first `size` bytes, the file grown to hold them (never
    // cut: a kept file's pages are what makes the next file cheap). Kept from one
    // request to the next, and made anew only to grow, which only the file's sole owner
    // may ask. Not populated: what fills the file mostly does so without touching it.
    // Null on failure.
    std::uint8_t* writable(std::size_t size) {
        if (view != MAP_FAILED && viewSize >= size) return static_cast<std::uint8_t*>(view);
        if (view != MAP_FAILED) ::munmap(view, viewSize);
        view = MAP_FAILED;
        viewSize = 0;
        struct stat st{};
        if (::fstat(fd, &st) != 0 ||
            (static_cast<std::uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0))
            return nullptr;
        view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) return nullptr;
        viewSize = size;
        return static_cast<std::uint8_t*>(view);
    }
    // A read-only view of the first `size` bytes, for an answer the worker left there;
    // null when the file holds fewer. Kept like the writable one (a file is one or the
    // other), so that each answer's pages need not be mapped again: the file of a kept
    // answer is mapped whole, a larger one only as far as this answer needs.
    const std::uint8_t* readable(std::uint64_t size, std::uint64_t keptUpTo) {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < size || size > SIZE_MAX)
            return nullptr;
        if (view != MAP_FAILED && viewSize >= size) return static_cast<const std::uint8_t*>(view);
        if (view != MAP_FAILED) ::munmap(view, viewSize);
        const auto fileSize = static_cast<std::uint64_t>(st.st_size);
        const std::size_t length = static_cast<std::size_t>(fileSize <= keptUpTo ? fileSize : size);
        view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        viewSize = view == MAP_FAILED ? 0 : length;
        return view == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(view);
    }
    // The same file opened again for reading only, the descriptor a worker gets: with it
    // the worker can neither write nor truncate, nor map it writable and shared, so what
    // this process has mapped of it stays as this process left it. -1 where the system
    // gives no such descriptor.
    int readOnlyFd() {
        if (readOnly < 0) readOnly = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
        return readOnly;
    }
    // A memory file this process keeps; for an answer, sealed against shrinking so that
    // the worker cannot cut it short under this process's mapping. Null on failure.
    static std::shared_ptr<SharedMemoryFile> make(bool forAnswers) {
        auto m = std::make_shared<SharedMemoryFile>();
        m->fd = ::memfd_create(forAnswers ? "pixmuter-answer" : "pixmuter-request",
                               MFD_CLOEXEC | (forAnswers ? MFD_ALLOW_SEALING : 0u));
        if (m->fd < 0 || (forAnswers && ::fcntl(m->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0)) return nullptr;
        return m;
    }
};

// A mapping of a memory file the parent may keep from one request to the next: kept as
// long as the same file comes again and holds no more than is mapped.
class KeptMapping {
public:
    ~KeptMapping() { drop(); }
    KeptMapping() = default;
    KeptMapping(const KeptMapping&) = delete;
    KeptMapping& operator=(const KeptMapping&) = delete;

protected:
    // Whether the view already maps `size` bytes of the file `st` describes.
    bool maps(const struct stat& st, std::size_t size) const {
        return m_view != MAP_FAILED && st.st_dev == m_device && st.st_ino == m_inode && size <= m_size;
    }
    // Maps `length` bytes of `fd` (the file `st`) in place of the view; null on failure.
    void* map(int fd, const struct stat& st, std::size_t length, int protection, int flags) {
        drop();
        m_view = ::mmap(nullptr, length, protection, flags, fd, 0);
        if (m_view == MAP_FAILED) return nullptr;
        m_size = length;
        m_device = st.st_dev;
        m_inode = st.st_ino;
        return m_view;
    }
    // Not kept past its request when larger than a file the parent keeps.
    void dropOver(std::size_t kept) {
        if (m_size > kept) drop();
    }
    void drop() {
        if (m_view != MAP_FAILED) ::munmap(m_view, m_size);
        m_view = MAP_FAILED;
        m_size = 0;
    }
    void* m_view = MAP_FAILED;

private:
    std::size_t m_size = 0;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// The worker's view of the request file the parent keeps from one request to the next.
// While the parent keeps the file, the next request comes in the same one, its pages
// already in place: the view stays, since mapping them afresh for every request costs
// more than the parent's whole copy into them (10 MB: about 20 ms here). Read-only and
// shared, so the worker sees what the parent writes next and can change none of it.
class RequestView : KeptMapping {
public:
    // The first `total` bytes of `fd`'s file; null when it holds fewer or cannot be mapped.
    const void* of(int fd, std::uint64_t total) {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < total || total > SIZE_MAX)
            return nullptr;
        if (maps(st, static_cast<std::size_t>(total))) return m_view;
        // A file the parent keeps is mapped whole, for the requests to come; a larger
        // one, which it lets go, only as far as this request needs.
        const auto fileSize = static_cast<std::uint64_t>(st.st_size);
        const std::size_t size = static_cast<std::size_t>(fileSize <= kKeptRequestBytes ? fileSize : total);
        return map(fd, st, size, PROT_READ, MAP_SHARED | MAP_POPULATE);
    }
    // Not kept past its request: a file the parent lets go, whose pages must go with it.
    void release() { dropOver(kKeptRequestBytes); }
};

// Maps and makes writable the pages of [from, to) of `view` at once; a kernel without
// MADV_POPULATE_WRITE (before 5.14) leaves them to fault in as they are written.
inline void populateForWriting(std::uint8_t* view, std::size_t from, std::size_t to) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    from -= from % page;
    ::madvise(view + from, to - from, MADV_POPULATE_WRITE);
}

// The worker's writable view of the answer file the parent keeps from one request to the
// next, for results made in place (answerRoom): mapped once, as far as a kept file may
// grow, so that each result is written into pages mapped already, where mapping them anew
// for every answer would cost more than the copy it saves. The file grows to each
// answer's size (it cannot shrink).
class AnswerView : KeptMapping {
public:
    // The first `size` bytes of `fd`'s file, grown to hold them; null on failure.
    std::uint8_t* of(int fd, std::size_t size) {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || st.st_size < 0) return nullptr;
        const auto held = static_cast<std::size_t>(st.st_size);
        if (held < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
        std::uint8_t* view = nullptr;
        std::size_t mapped = held;  // what of `size` the view had in place already
        if (maps(st, size)) {
            view = static_cast<std::uint8_t*>(m_view);
        } else {
            // Past the file's end for now: only what the file holds is ever touched.
            const std::size_t length = size <= kKeptAnswerBytes ? static_cast<std::size_t>(kKeptAnswerBytes) : size;
            view = static_cast<std::uint8_t*>(map(fd, st, length, PROT_READ | PROT_WRITE, MAP_SHARED));
            mapped = 0;
        }
        // The pages about to be written, mapped in one call rather than a fault each: in a
        // virtual machine a fault costs more than filling its page (12 MB: some 3,000).
        if (view && mapped < size) populateForWriting(view, mapped, size);
        return view;
    }
    const std::uint8_t* data() const { return m_view == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(m_view); }
    // Kept only while the parent keeps its file, which it gives again with each request
    // (`fd`, -1: none): a file the parent let go takes its pages with it.
    void keepFor(int fd) {
        struct stat st{};
        if (m_view != MAP_FAILED && (fd < 0 || ::fstat(fd, &st) != 0 || !maps(st, 0))) drop();
    }
    // Not kept past its request when larger than a file the parent keeps.
    void release() { dropOver(kKeptAnswerBytes); }
};

}  // namespace pix::worker
#endif
