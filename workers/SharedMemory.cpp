/*
 * Makes and reads the memory files parts travel in. partsToMemfd writes parts end to end into a
 * new file, optionally sealed; mapMemfd maps a read-only prefix whose mapping lives as long as the
 * returned pointer; partsToFile writes into a file the caller already has, stepping over parts
 * placed there before.
 */
#include "SharedMemory.h"

#ifdef PIXMUTER_HAS_WORKERS
#include <cerrno>
#include <cstdint>

namespace pix::worker {

int partsToMemfd(const std::vector<ByteView>& parts, bool seal) {
    // Sealing must be allowed when the file is made, or F_ADD_SEALS below fails.
    const int fd = ::memfd_create("pixmuter-parts", MFD_CLOEXEC | (seal ? MFD_ALLOW_SEALING : 0u));
    if (fd < 0) return -1;
    for (ByteView part : parts) {
        const auto* b = part.data();
        for (std::size_t done = 0; done < part.size();) {
            const ssize_t k = ::write(fd, b + done, part.size() - done);
            if (k < 0 && errno == EINTR) continue;
            // A write of zero bytes would loop forever, so it fails as EIO.
            if (k <= 0) {
                // errno is kept across close so the caller can still tell EFBIG from other
                // failures.
                const int err = k < 0 ? errno : EIO;
                ::close(fd);
                errno = err;
                return -1;
            }
            done += static_cast<std::size_t>(k);
        }
    }
    if (seal && ::fcntl(fd, F_ADD_SEALS, kAnswerSeals) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::shared_ptr<const void> mapMemfd(int fd, std::uint64_t total, int flags) {
    struct stat st{};
    // Mapping past the file's end would fault on first touch, so a short file is refused here.
    if (total == 0 || ::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < total ||
        total > SIZE_MAX)
        return nullptr;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(total), PROT_READ, flags, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    const std::size_t length = static_cast<std::size_t>(total);
    return std::shared_ptr<const void>(p, [length](const void* q) { ::munmap(const_cast<void*>(q), length); });
}

bool partsToFile(int fd, const std::vector<ByteView>& parts, std::size_t inPlace) {
    off_t at = 0;
    // Parts already in place only move the offset: in-place sizes 100 and 50 start the first write
    // at 150.
    for (std::size_t i = 0; i < inPlace && i < parts.size(); ++i) at += static_cast<off_t>(parts[i].size());
    for (std::size_t i = inPlace; i < parts.size(); ++i) {
        const ByteView part = parts[i];
        for (std::size_t done = 0; done < part.size();) {
            const ssize_t k = ::pwrite(fd, part.data() + done, part.size() - done, at);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                if (k == 0) errno = EIO;
                return false;
            }
            done += static_cast<std::size_t>(k);
            at += k;
        }
    }
    return true;
}

std::uint64_t sizeOf(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace pix::worker
#endif
