/*
 * Socket helpers for the parent and its workers: they move whole buffers through short or
 * interrupted transfers, pass up to two file descriptors with a message through SCM_RIGHTS, pack
 * an Error into a fixed Reply and back out, and split one block of memory into parts by their
 * sizes. totalOf checks a list of sizes against a limit; viewsOf walks such sizes without checking
 * them.
 */
#include "Protocol.h"

#ifdef PIXMUTER_HAS_WORKERS
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pix::worker {

namespace {

// Moves n bytes through `io(offset, length)` (a send or a read), riding out
// interruptions; false when the other end has gone.
template <class Io>
bool transferAll(std::size_t n, Io io) {
    for (std::size_t done = 0; done < n;) {
        // At most 1 MiB per call; a short transfer just advances `done` and the loop asks for the
        // rest.
        const ssize_t k = io(done, std::min<std::size_t>(n - done, 1 << 20));
        if (k < 0 && errno == EINTR) continue;
        // A read returning 0 means the peer closed; any other error besides EINTR also ends the
        // transfer.
        if (k <= 0) return false;
        done += static_cast<std::size_t>(k);
    }
    return true;
}

}  // namespace

bool sendAll(int fd, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return transferAll(n, [&](std::size_t at, std::size_t len) { return ::send(fd, b + at, len, MSG_NOSIGNAL); });
}

bool receiveAll(int fd, void* p, std::size_t n) {
    auto* b = static_cast<std::uint8_t*>(p);
    return transferAll(n, [&](std::size_t at, std::size_t len) { return ::read(fd, b + at, len); });
}

Error errorOf(Reply& reply) {
    // Forces a terminator whatever the other side wrote.
    reply.message[sizeof reply.message - 1] = 0;
    // A kind past Cancelled, from a damaged or mismatched reply, becomes Internal.
    const bool known = reply.kind <= static_cast<std::uint32_t>(ErrorKind::Cancelled);  // the last kind
    return makeError(known ? static_cast<ErrorKind>(reply.kind) : ErrorKind::Internal, reply.message);
}

void putError(Reply& reply, const Error& error) {
    reply.ok = 0;
    reply.kind = static_cast<std::uint32_t>(error.kind);
    // Longer messages are cut to leave the last byte for the terminator errorOf sets.
    std::strncpy(reply.message, error.message.c_str(), sizeof reply.message - 1);
}

bool totalOf(const std::uint64_t* sizes, std::uint32_t count, std::uint64_t limit, std::uint64_t& total) {
    total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Compared against the room left, so neither the sum nor the limit can be overrun: limit
        // 10 and sizes 6, 5 fail at the second, since 5 > 4.
        if (sizes[i] > limit - total) return false;
        total += sizes[i];
    }
    return true;
}

// Relies on the sizes having been checked against the block's length, as totalOf does.
std::vector<ByteView> viewsOf(const void* base, const std::uint64_t* sizes, std::uint32_t count) {
    std::vector<ByteView> views;
    const auto* at = static_cast<const std::uint8_t*>(base);
    for (std::uint32_t i = 0; i < count; ++i) {
        views.emplace_back(at, static_cast<std::size_t>(sizes[i]));
        at += sizes[i];
    }
    return views;
}

bool sendWithFds(int sock, const void* p, std::size_t n, int first, int second) {
    int fds[2];
    int count = 0;
    // Negative descriptors are skipped: first -1 and second 5 send only 5.
    for (int fd : {first, second})
        if (fd >= 0) fds[count++] = fd;
    iovec iov{const_cast<void*>(p), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (count) {
        msg.msg_control = control;
        // Control length is sized for the descriptors actually sent, not for the two-slot buffer.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    }
    for (;;) {
        const ssize_t k = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        // A short send is not resumed; the call fails.
        return k == static_cast<ssize_t>(n);
    }
}

bool sendWithFd(int sock, const void* p, std::size_t n, int fd) { return sendWithFds(sock, p, n, fd); }

bool receiveWithFds(int sock, void* p, std::size_t n, int* fds, int wanted) {
    for (int i = 0; i < wanted; ++i) fds[i] = -1;
    iovec iov{p, n};
    // Room for four descriptors, more than any caller here wants.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t k;
    // MSG_WAITALL waits for all n bytes; MSG_CMSG_CLOEXEC marks received descriptors close-on-exec
    // as they arrive.
    do k = ::recvmsg(sock, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    while (k < 0 && errno == EINTR);
    int got = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // Descriptors past `wanted` are closed so none leak.
            if (got < wanted) fds[got++] = fd;
            else ::close(fd);
        }
    }
    // On a short read every received descriptor is closed and reset to -1, so the caller owns
    // none.
    if (k == static_cast<ssize_t>(n)) return true;
    for (int i = 0; i < wanted; ++i)
        if (fds[i] >= 0) ::close(fds[i]), fds[i] = -1;
    return false;
}

bool receiveWithFd(int sock, void* p, std::size_t n, int& fd) { return receiveWithFds(sock, p, n, &fd, 1); }

}  // namespace pix::worker
#endif
