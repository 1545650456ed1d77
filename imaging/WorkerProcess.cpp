#include "WorkerProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "Image.h"
#include "MemoryBudget.h"

#if defined(__linux__) && !defined(PIXMUTER_NO_WORKERS)
#define PIXMUTER_HAS_WORKERS 1
#endif

#ifdef PIXMUTER_HAS_WORKERS
#include <fcntl.h>
#include <malloc.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <sched.h>
#include <sys/stat.h>
extern char** environ;
#endif

namespace pix {

#ifdef PIXMUTER_HAS_WORKERS

namespace {

constexpr const char* kJobVariable = "PIXMUTER_WORKER";
constexpr const char* kLimitsVariable = "PIXMUTER_WORKER_LIMITS";
bool g_insideWorker = false;
constexpr int kWorkerSocket = 3;
constexpr unsigned kWorkerSeconds = 120;  // then SIGALRM ends a worker that hangs
constexpr std::uint32_t kMaxParts = 16;
// Test builds with the sanitizers leave a service worker's stderr open, so that a report
// from inside a worker reaches the tests; everywhere else it goes to /dev/null.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kWorkerKeepsStderr = true;
#else
constexpr bool kWorkerKeepsStderr = false;
#endif

// What a worker says first; the part sizes and then the parts follow when ok.
struct Reply {
    std::uint32_t ok = 0;
    std::uint32_t kind = 0;  // ErrorKind when not ok
    std::uint32_t parts = 0;
    std::uint32_t reserved = 0;
    char message[96] = {};
};

// Moves n bytes through `io(offset, length)` (a send or a read), riding out
// interruptions; false when the other end has gone.
template <class Io>
bool transferAll(std::size_t n, Io io) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t k = io(done, std::min<std::size_t>(n - done, 1 << 20));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<std::size_t>(k);
    }
    return true;
}

bool sendAll(int fd, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return transferAll(n, [&](std::size_t at, std::size_t len) { return ::send(fd, b + at, len, MSG_NOSIGNAL); });
}

bool receiveAll(int fd, void* p, std::size_t n) {
    auto* b = static_cast<std::uint8_t*>(p);
    return transferAll(n, [&](std::size_t at, std::size_t len) { return ::read(fd, b + at, len); });
}

bool sendReply(int fd, const Result<WorkerParts>& result) {
    Reply reply;
    if (result && result->size() > kMaxParts) return false;
    if (result) {
        reply.ok = 1;
        reply.parts = static_cast<std::uint32_t>(result->size());
    } else {
        reply.kind = static_cast<std::uint32_t>(result.error().kind);
        std::strncpy(reply.message, result.error().message.c_str(), sizeof reply.message - 1);
    }
    if (!sendAll(fd, &reply, sizeof reply)) return false;
    if (!result) return true;
    std::uint64_t sizes[kMaxParts] = {};
    for (std::size_t i = 0; i < result->size(); ++i) sizes[i] = (*result)[i].size();
    if (!sendAll(fd, sizes, sizeof(std::uint64_t) * reply.parts)) return false;
    for (const Bytes& part : *result)
        if (!sendAll(fd, part.data(), part.size())) return false;
    return true;
}

[[noreturn]] void serve(WorkerFunction run) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::alarm(kWorkerSeconds);
    Result<WorkerParts> result = makeError(ErrorKind::Internal, "out of memory");
    try {
        Bytes input;
        std::uint8_t chunk[1 << 16];
        for (;;) {
            const ssize_t k = ::read(kWorkerSocket, chunk, sizeof chunk);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) ::_exit(1);
            if (k == 0) break;
            input.insert(input.end(), chunk, chunk + k);
        }
        result = run(std::move(input));
    } catch (...) {
    }
    ::_exit(sendReply(kWorkerSocket, result) ? 0 : 1);
}

// Starts this program as the worker for `name`, connected through `sock` (its fd 3);
// -1 when that is impossible.
pid_t startWorker(const char* name, int sock, std::string limits = {}) {
    const std::size_t prefix = std::strlen(kJobVariable);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kJobVariable, prefix) != 0) env.push_back(*e);
    std::string marker = std::string(kJobVariable) + "=" + name;
    env.push_back(marker.data());
    if (!limits.empty()) {
        limits = std::string(kLimitsVariable) + "=" + limits;
        env.push_back(limits.data());
    }
    env.push_back(nullptr);
    std::string title = std::string("pixmuter-") + name;
    char* argv[] = {title.data(), nullptr};

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&files) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&files);
        return -1;
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGALRM, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGXCPU}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_adddup2(&files, sock, kWorkerSocket);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // A one-off job (JPEG XR's decoder, whose crashes on damaged data are expected) stays quiet.
    if (!kWorkerKeepsStderr || limits.empty())
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &files, &attr, argv, env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// The parent's half of the exchange on an open socket.
Result<WorkerParts> exchange(int sock, ByteView input, const Error& crashed) {
    if (!sendAll(sock, input.data(), input.size()) || ::shutdown(sock, SHUT_WR) != 0) return crashed;
    Reply reply;
    if (!receiveAll(sock, &reply, sizeof reply)) return crashed;
    if (!reply.ok) {
        reply.message[sizeof reply.message - 1] = 0;
        const auto kind = reply.kind <= static_cast<std::uint32_t>(ErrorKind::Internal) ? static_cast<ErrorKind>(reply.kind)
                                                                                       : ErrorKind::Internal;
        return makeError(kind, reply.message);
    }
    if (reply.parts > kMaxParts) return crashed;
    std::uint64_t sizes[kMaxParts] = {};
    if (!receiveAll(sock, sizes, sizeof(std::uint64_t) * reply.parts)) return crashed;
    WorkerParts parts(reply.parts);
    for (std::uint32_t i = 0; i < reply.parts; ++i) {
        if (auto st = resizeChecked(parts[i], sizes[i]); !st) return st.error();
        if (!receiveAll(sock, parts[i].data(), parts[i].size())) return crashed;
    }
    return parts;
}

// A socket pair whose child end can be moved onto the worker's fd without losing
// close-on-exec for this process's own copy.
bool openSockets(int socks[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0) return false;
    if (socks[1] != kWorkerSocket) return true;
    // dup2 onto itself would keep close-on-exec set.
    const int moved = ::fcntl(socks[1], F_DUPFD_CLOEXEC, kWorkerSocket + 1);
    ::close(socks[1]);
    if (moved < 0) {
        ::close(socks[0]);
        return false;
    }
    socks[1] = moved;
    return true;
}

}  // namespace

WorkerJob::WorkerJob(const char* name, WorkerFunction run) : m_name(name), m_run(run) {
    const char* wanted = std::getenv(kJobVariable);
    if (wanted && std::strcmp(wanted, name) == 0) {
        g_insideWorker = true;
        serve(run);
    }
}

std::optional<Result<WorkerParts>> WorkerJob::runIsolated(ByteView input, const Error& crashed) const {
    if (g_insideWorker) return std::nullopt;
    int socks[2];
    if (!openSockets(socks)) return std::nullopt;
    const pid_t pid = startWorker(m_name, socks[1]);
    ::close(socks[1]);
    if (pid < 0) {
        ::close(socks[0]);
        return std::nullopt;
    }
    Result<WorkerParts> result = exchange(socks[0], input, crashed);
    ::close(socks[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (result && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return Result<WorkerParts>(crashed);
    return result;
}

namespace {

// What the parent sends before each request's parts.
struct Request {
    std::uint32_t parts = 0;
    std::uint32_t cpuSeconds = 0;
    std::uint64_t sizes[kMaxParts] = {};
    std::uint64_t memoryHeld = 0;  // taken from the pool for this request before it was sent
    std::uint32_t answerMemory = 0;  // 1: the last descriptor sent is where the answer goes
    std::uint32_t reserved = 0;
};

// A worker's ask for memory travels as a ServiceReply with this in reply.ok and the total
// it needs in sizes[0]; the parent answers with a MemoryVerdict.
constexpr std::uint32_t kAskMemory = 2;
enum class Verdict : std::uint32_t { Granted, TooLarge, Retry };
struct MemoryVerdict {
    Verdict verdict = Verdict::Granted;
    std::uint32_t reserved = 0;
    std::uint64_t capacity = 0;
};

// What a long-lived worker answers; the parts travel in a memory file sent beside it,
// so that megabytes cross in one copy each way instead of a socket buffer at a time,
// each refill waiting for the other process to be scheduled.
struct ServiceReply {
    Reply reply;
    std::uint64_t sizes[kMaxParts] = {};
};

// The seals a worker's answer carries before the parent maps it: without them the
// worker could shrink the file under the parent's mapping (a SIGBUS in the parent) or
// change the bytes while they are being written out.
constexpr int kAnswerSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A memory file holding `parts` one after the other, sealed against any change when
// `seal`; -1 on failure.
int partsToMemfd(const std::vector<ByteView>& parts, bool seal = false) {
    const int fd = ::memfd_create("pixmuter-parts", MFD_CLOEXEC | (seal ? MFD_ALLOW_SEALING : 0u));
    if (fd < 0) return -1;
    for (ByteView part : parts) {
        const auto* b = part.data();
        for (std::size_t done = 0; done < part.size();) {
            const ssize_t k = ::write(fd, b + done, part.size() - done);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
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

// A read-only mapping of the first `total` bytes of a memory file, unmapped by the last
// owner; null (and no mapping) when the file is shorter than that or cannot be mapped.
std::shared_ptr<const void> mapMemfd(int fd, std::uint64_t total, int flags) {
    struct stat st{};
    if (total == 0 || ::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < total ||
        total > SIZE_MAX)
        return nullptr;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(total), PROT_READ, flags, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    const std::size_t length = static_cast<std::size_t>(total);
    return std::shared_ptr<const void>(p, [length](const void* q) { ::munmap(const_cast<void*>(q), length); });
}

// The sum of `count` part sizes; false when it overflows or passes `limit`.
bool totalOf(const std::uint64_t* sizes, std::uint32_t count, std::uint64_t limit, std::uint64_t& total) {
    total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (sizes[i] > limit - total) return false;
        total += sizes[i];
    }
    return true;
}

std::vector<ByteView> viewsOf(const void* base, const std::uint64_t* sizes, std::uint32_t count) {
    std::vector<ByteView> views;
    const auto* at = static_cast<const std::uint8_t*>(base);
    for (std::uint32_t i = 0; i < count; ++i) {
        views.emplace_back(at, static_cast<std::size_t>(sizes[i]));
        at += sizes[i];
    }
    return views;
}

// Sends n bytes with up to two descriptors (those that are >= 0, in order).
bool sendWithFds(int sock, const void* p, std::size_t n, int first, int second = -1) {
    int fds[2];
    int count = 0;
    for (int fd : {first, second})
        if (fd >= 0) fds[count++] = fd;
    iovec iov{const_cast<void*>(p), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (count) {
        msg.msg_control = control;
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
        return k == static_cast<ssize_t>(n);
    }
}

bool sendWithFd(int sock, const void* p, std::size_t n, int fd) { return sendWithFds(sock, p, n, fd); }

// Receives exactly n bytes and up to `wanted` descriptors sent with them (-1 for each
// that did not come); any beyond those are closed.
bool receiveWithFds(int sock, void* p, std::size_t n, int* fds, int wanted) {
    for (int i = 0; i < wanted; ++i) fds[i] = -1;
    iovec iov{p, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t k;
    do k = ::recvmsg(sock, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    while (k < 0 && errno == EINTR);
    int got = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (got < wanted) fds[got++] = fd;
            else ::close(fd);
        }
    }
    if (k == static_cast<ssize_t>(n)) return true;
    for (int i = 0; i < wanted; ++i)
        if (fds[i] >= 0) ::close(fds[i]), fds[i] = -1;
    return false;
}

bool receiveWithFd(int sock, void* p, std::size_t n, int& fd) { return receiveWithFds(sock, p, n, &fd, 1); }

// Writes `parts` one after the other from the start of `fd`, which may hold more; the
// first `inPlace` of them are there already and only stepped over.
bool partsToFile(int fd, const std::vector<ByteView>& parts, std::size_t inPlace = 0) {
    off_t at = 0;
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

// The system calls a worker never needs once it runs: with them a decoder taken over
// by a hostile file could read, change or send the user's files, or start programs.
// Denied ones fail with EPERM, so a library that tries one reports an error instead of
// taking the worker down.
const int kDeniedCalls[] = {
#ifdef SYS_open
    SYS_open,
#endif
#ifdef SYS_creat
    SYS_creat,
#endif
#ifdef SYS_unlink
    SYS_unlink,
#endif
#ifdef SYS_rename
    SYS_rename,
#endif
#ifdef SYS_mkdir
    SYS_mkdir,
#endif
#ifdef SYS_rmdir
    SYS_rmdir,
#endif
#ifdef SYS_link
    SYS_link,
#endif
#ifdef SYS_symlink
    SYS_symlink,
#endif
#ifdef SYS_chmod
    SYS_chmod,
#endif
#ifdef SYS_chown
    SYS_chown,
#endif
#ifdef SYS_lchown
    SYS_lchown,
#endif
#ifdef SYS_mknod
    SYS_mknod,
#endif
#ifdef SYS_fork
    SYS_fork,
#endif
#ifdef SYS_vfork
    SYS_vfork,
#endif
#ifdef SYS_openat2
    SYS_openat2,
#endif
    SYS_openat, SYS_open_by_handle_at, SYS_name_to_handle_at, SYS_socket, SYS_socketpair, SYS_connect, SYS_bind,
    SYS_listen, SYS_accept, SYS_accept4, SYS_execve, SYS_execveat, SYS_ptrace,
    SYS_process_vm_readv, SYS_process_vm_writev, SYS_unlinkat, SYS_renameat, SYS_renameat2, SYS_mkdirat, SYS_linkat,
    SYS_symlinkat, SYS_fchmodat, SYS_fchownat, SYS_truncate, SYS_mknodat, SYS_mount, SYS_umount2, SYS_chroot,
    SYS_pivot_root, SYS_setns, SYS_unshare, SYS_bpf, SYS_perf_event_open, SYS_keyctl, SYS_add_key,
};

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// Installs the filter; false when the kernel refuses it (the worker then does not run).
bool closeSandbox() {
    if (kAuditArch == 0) return true;  // no table of calls for this machine: limits only
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // The x32 numbering reaches the same calls under other numbers.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    for (int nr : kDeniedCalls) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    // Without SPEC_ALLOW the kernel also turns on its store-bypass mitigation for the
    // worker, which slows the codecs' inner loops by a tenth or more.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &fprog) == 0) return true;
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanCapAddressSpace = false;  // the sanitizer reserves terabytes of shadow
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCanCapAddressSpace = false;
#else
constexpr bool kCanCapAddressSpace = true;
#endif
#else
constexpr bool kCanCapAddressSpace = true;
#endif

std::string describeLimits(const WorkerLimits& l) {
    return std::to_string(l.addressSpaceBytes) + "," + (l.sandbox ? "1" : "0");
}

// Gives the current request `seconds` of CPU time from now: the soft limit moves on with
// every request, as the worker's CPU time adds up over its life.
void allowCpu(unsigned seconds) {
    rlimit cpu{RLIM_INFINITY, RLIM_INFINITY};
    if (seconds) {
        rusage used{};
        ::getrusage(RUSAGE_SELF, &used);
        cpu.rlim_cur = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1 + seconds);
    }
    ::setrlimit(RLIMIT_CPU, &cpu);
}

// A request's memory, asked of the parent, which holds the pool. The worker waits for
// the answer as long as it takes: the parent watches cancel and the worker's end.
class ParentGrantor final : public MemoryGrantor {
public:
    explicit ParentGrantor(std::uint64_t held) : m_held(held) {}
    Status grow(std::uint64_t total) override {
        if (total <= m_held) return okStatus();
        ServiceReply ask;
        ask.reply.ok = kAskMemory;
        ask.sizes[0] = total;
        MemoryVerdict answer;
        if (!sendWithFd(kWorkerSocket, &ask, sizeof ask, -1) || !receiveAll(kWorkerSocket, &answer, sizeof answer))
            ::_exit(1);
        switch (answer.verdict) {
        case Verdict::Granted: m_held = total; return okStatus();
        case Verdict::Retry: return makeError(ErrorKind::TooLarge, kMemoryRetryReason);
        case Verdict::TooLarge: break;
        }
        return makeError(ErrorKind::TooLarge, "needs more than " + std::to_string(answer.capacity >> 20) + " MB");
    }

private:
    std::uint64_t m_held;
};

// What the memory files kept from one request to the next may hold: a larger one is let
// go once used, so that an idle worker's parent does not sit on a big picture's pages.
constexpr std::uint64_t kKeptRequestBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kKeptAnswerBytes = std::uint64_t{48} << 20;

// The worker's view of the request file the parent keeps from one request to the next.
// While the parent keeps the file, the next request comes in the same one, its pages
// already in place: the view stays, since mapping them afresh for every request costs
// more than the parent's whole copy into them (10 MB: about 20 ms here). Read-only and
// shared, so the worker sees what the parent writes next and can change none of it.
class RequestView {
public:
    ~RequestView() { drop(); }
    // The first `total` bytes of `fd`'s file; null when it holds fewer or cannot be mapped.
    const void* of(int fd, std::uint64_t total) {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < total || total > SIZE_MAX)
            return nullptr;
        if (m_view != MAP_FAILED && st.st_dev == m_device && st.st_ino == m_inode && total <= m_size) return m_view;
        drop();
        // A file the parent keeps is mapped whole, for the requests to come; a larger
        // one, which it lets go, only as far as this request needs.
        const auto fileSize = static_cast<std::uint64_t>(st.st_size);
        const std::size_t size = static_cast<std::size_t>(fileSize <= kKeptRequestBytes ? fileSize : total);
        m_view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (m_view == MAP_FAILED) return nullptr;
        m_size = size;
        m_device = st.st_dev;
        m_inode = st.st_ino;
        return m_view;
    }
    // Not kept past its request: a file the parent lets go, whose pages must go with it.
    void release() {
        if (m_size > kKeptRequestBytes) drop();
    }

private:
    void drop() {
        if (m_view != MAP_FAILED) ::munmap(m_view, m_size);
        m_view = MAP_FAILED;
        m_size = 0;
    }
    void* m_view = MAP_FAILED;
    std::size_t m_size = 0;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// `limits` as describeLimits() wrote them (null: none); `parent` is the process to serve,
// 0 when it is whoever started this one.
[[noreturn]] void serveRequests(ServiceFunction serve, void (*prepare)(), const char* limits, pid_t parent) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // A worker whose parent is gone has no one to answer: it ends with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parent ? ::getppid() != parent : ::getppid() == 1) ::_exit(1);
    std::uint64_t addressSpace = 0;
    unsigned sandbox = 1;
    if (limits && std::sscanf(limits, "%llu,%u", reinterpret_cast<unsigned long long*>(&addressSpace), &sandbox) < 1)
        ::_exit(1);
    if (prepare) prepare();
    if (addressSpace && kCanCapAddressSpace) {
        const rlimit as{static_cast<rlim_t>(addressSpace), static_cast<rlim_t>(addressSpace)};
        if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(1);
    }
    if (sandbox && !closeSandbox()) ::_exit(1);
    const std::string tooBig = "needs more than " + std::to_string(addressSpace >> 20) + " MB";
    for (;;) {
        Request request;
        int fds[2];
        if (::recv(kWorkerSocket, &request, 1, MSG_PEEK) == 0) ::_exit(0);  // the parent is done with this worker
        if (!receiveWithFds(kWorkerSocket, &request, sizeof request, fds, 2) || request.parts > kMaxParts) ::_exit(1);
        // The request's memory file comes first when there are parts, the answer's last.
        int in = request.parts ? fds[0] : -1;
        int answerMemory = request.answerMemory ? fds[request.parts ? 1 : 0] : -1;
        if (fds[0] >= 0 && fds[0] != in && fds[0] != answerMemory) ::close(fds[0]);
        if (fds[1] >= 0 && fds[1] != in && fds[1] != answerMemory) ::close(fds[1]);
        Result<WorkerParts> result = makeError(ErrorKind::TooLarge, tooBig);
        static RequestView requestView;
        try {
            // The request is read where the parent wrote it, through the kept read-only
            // view, not copied into this process's heap.
            std::uint64_t total = 0;
            if (!totalOf(request.sizes, request.parts, std::numeric_limits<std::uint64_t>::max(), total)) ::_exit(1);
            const void* mapped = total && in >= 0 ? requestView.of(in, total) : nullptr;
            if (in >= 0) ::close(in);
            if (total && !mapped) ::_exit(1);
            const std::vector<ByteView> parts = viewsOf(mapped, request.sizes, request.parts);
            allowCpu(request.cpuSeconds);
            ParentGrantor grantor(request.memoryHeld);
            MemoryGrantorScope scope(&grantor);
            result = serve(parts);
        } catch (const std::bad_alloc&) {
        } catch (...) {
            result = makeError(ErrorKind::Internal, "internal error");
        }
        requestView.release();
        // Memory runs out at this worker's cap, not the machine's: say which.
        if (!result && result.error().message.rfind("out of memory", 0) == 0) result = makeError(ErrorKind::TooLarge, tooBig);
        ServiceReply answer;
        int out = -1;
        if (result && result->size() > kMaxParts) result = makeError(ErrorKind::Internal, "too many parts");
        if (result) {
            answer.reply.ok = 1;
            answer.reply.parts = static_cast<std::uint32_t>(result->size());
            std::vector<ByteView> views;
            for (std::size_t i = 0; i < result->size(); ++i) {
                answer.sizes[i] = (*result)[i].size();
                views.emplace_back((*result)[i]);
            }
            // Into the parent's own memory file when it gave one: its pages, already there
            // from earlier files, are reused instead of new ones being found and filled.
            bool written = false;
            if (answerMemory >= 0) {
                // Written, not mapped and copied: on a virtual machine a fresh mapping's
                // pages cost far more to touch than the kernel takes to fill them (4 MB
                // into a kept file: 0.35 ms written, 8 ms mapped, populated and copied).
                written = partsToFile(answerMemory, views);
                answer.reply.reserved = written ? 1 : 0;
            }
            if (!written) out = partsToMemfd(views, true);
            if (!written && out < 0) {
                // A file-size limit inherited from the parent, say: an answer, not a crash.
                const int err = errno;
                answer = ServiceReply{};
                result = makeError(err == EFBIG ? ErrorKind::TooLarge : ErrorKind::Internal,
                                   std::string("cannot pass the result back: ") + std::strerror(err));
            }
        }
        if (!result) {
            answer.reply.kind = static_cast<std::uint32_t>(result.error().kind);
            std::strncpy(answer.reply.message, result.error().message.c_str(), sizeof answer.reply.message - 1);
        }
        result = makeError(ErrorKind::Internal, {});  // the answer's memory goes before the next request
        if (answerMemory >= 0) ::close(answerMemory);
        const bool sent = sendWithFd(kWorkerSocket, &answer, sizeof answer, out);
        if (out >= 0) ::close(out);
        if (!sent) ::_exit(1);
    }
}

}  // namespace

bool insideWorker() { return g_insideWorker; }

bool workersCapAddressSpace() { return kCanCapAddressSpace; }

namespace {

[[noreturn]] void becomeService(ServiceFunction serve, void (*prepare)(), const char* limits, pid_t parent) {
    g_insideWorker = true;
    // One file's frame and encoded bytes are freed just before the next file's, of
    // much the same size, are made: kept in the heap rather than given back, they are
    // reused instead of faulted in fresh (a batch of 8 small JPG -> BMP: a quarter of
    // the page faults, half the CPU; docs/benchmarks.md). 32 MiB is the most glibc
    // lets the heap serve; larger blocks are mapped apart and returned as before.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    serveRequests(serve, prepare, limits, parent);
}

// Every service this program knows, so that the fork server can become any of them.
struct KnownService {
    const char* name;
    ServiceFunction serve;
    void (*prepare)();
};
std::vector<KnownService>& knownServices() {
    static std::vector<KnownService> services;
    return services;
}

// The fork server: a copy of this program made at the top of main(), while it had one
// thread, that makes each worker as a copy of itself. A worker so made starts with every
// library loaded and initialised, where one started by running the program again pays
// for loading and relocating three dozen libraries and their start-up code (about 25 ms
// of CPU here, a third of it libhwy timing its clock) each time.
//
// The worker is made with CLONE_PARENT, so that it is this program's own child, like
// one started with posix_spawn: waitpid, its exit status and the parent-death signal
// work unchanged. The fork server has one thread and holds no lock when it clones, so
// nothing the worker inherits is half-changed.
struct SpawnRequest {
    char name[48] = {};
    char limits[48] = {};
};
struct SpawnReply {
    std::int32_t pid = -1;
    std::int32_t error = 0;
};

std::mutex g_forkServerLock;
int g_forkServer = -1;  // this program's end of the fork server's socket, -1: none
pid_t g_forkServerPid = 0;

// Lets the fork server go and waits for it; `kill` for one that stopped answering (one
// that answers leaves at once on end of file). Called with g_forkServerLock held.
void endForkServer(bool kill) {
    if (g_forkServer < 0) return;
    ::close(g_forkServer);
    g_forkServer = -1;
    if (kill) ::kill(g_forkServerPid, SIGKILL);
    while (::waitpid(g_forkServerPid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Ends the fork server as the program ends, so that no process of the program outlives
// it (one killed outright takes the fork server with it by its parent-death signal).
struct ForkServerReaper {
    ~ForkServerReaper() {
        const std::lock_guard<std::mutex> lock(g_forkServerLock);
        endForkServer(false);
    }
} g_forkServerReaper;

pid_t cloneAsSibling() {
#ifdef SYS_clone3
    struct {
        std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    } args{CLONE_PARENT, 0, 0, 0, 0, 0, 0, 0};
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid >= 0 || errno != ENOSYS) return static_cast<pid_t>(pid);
#endif
    // Every argument but the flags is zero, which reads the same in each architecture's
    // order of clone's arguments.
    return static_cast<pid_t>(::syscall(SYS_clone, CLONE_PARENT, 0, 0, 0, 0));
}

[[noreturn]] void becomeWorker(const KnownService& service, int sock, const char* limits, pid_t parent) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGALRM, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGXCPU, SIGCHLD}) ::signal(sig, SIG_DFL);
    // The socket first: it may have come in on 0-2 when the program was started with them
    // closed, and /dev/null would then take its place.
    if (sock != kWorkerSocket && ::dup2(sock, kWorkerSocket) < 0) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
        (!kWorkerKeepsStderr && ::dup2(null, STDERR_FILENO) < 0))
        ::_exit(1);
    // Nothing of the fork server's but the worker's own socket stays open.
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, kWorkerSocket + 1, ~0u, 0) != 0)
#endif
        for (int fd = kWorkerSocket + 1; fd < 1024; ++fd) ::close(fd);
    char title[16] = {};
    std::snprintf(title, sizeof title, "pixmuter-%s", service.name);
    ::prctl(PR_SET_NAME, title);
    becomeService(service.serve, service.prepare, limits, parent);
}

[[noreturn]] void serveForks(int control, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::prctl(PR_SET_NAME, "pixmuter-spawn");
    for (;;) {
        SpawnRequest request;
        int sock = -1;
        if (!receiveWithFd(control, &request, sizeof request, sock)) ::_exit(0);  // the program is done
        request.name[sizeof request.name - 1] = request.limits[sizeof request.limits - 1] = 0;
        SpawnReply reply;
        const KnownService* service = nullptr;
        for (const KnownService& s : knownServices())
            if (std::strcmp(s.name, request.name) == 0) service = &s;
        if (service && sock >= 0) {
            const pid_t pid = cloneAsSibling();
            if (pid == 0) becomeWorker(*service, sock, request.limits, parent);
            reply.pid = pid;
            reply.error = pid < 0 ? errno : 0;
        } else {
            reply.error = EINVAL;
        }
        if (sock >= 0) ::close(sock);
        if (!sendAll(control, &reply, sizeof reply)) ::_exit(0);
    }
}

// A worker for `name` made by the fork server, talking on `sock`; -1 when there is no
// fork server or it failed (the caller then starts one the long way).
pid_t forkWorker(const char* name, int sock, const std::string& limits) {
    SpawnRequest request;
    if (std::strlen(name) >= sizeof request.name || limits.size() >= sizeof request.limits) return -1;
    std::strcpy(request.name, name);
    std::strcpy(request.limits, limits.c_str());
    const std::lock_guard<std::mutex> lock(g_forkServerLock);
    if (g_forkServer < 0) return -1;
    SpawnReply reply;
    if (!sendWithFd(g_forkServer, &request, sizeof request, sock) || !receiveAll(g_forkServer, &reply, sizeof reply)) {
        // Gone: the rest of this program's workers start the long way.
        endForkServer(true);
        return -1;
    }
    return reply.pid > 0 ? reply.pid : -1;
}

}  // namespace

void startWorkerForkServer() {
    const std::lock_guard<std::mutex> lock(g_forkServerLock);
    if (g_forkServer >= 0 || g_insideWorker) return;
    int socks[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0) return;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(socks[0]);
        serveForks(socks[1], parent);
    }
    ::close(socks[1]);
    if (pid < 0) {
        ::close(socks[0]);
        return;
    }
    g_forkServer = socks[0];
    g_forkServerPid = pid;
}

WorkerService::WorkerService(const char* name, ServiceFunction serve, void (*prepare)()) : m_name(name) {
    knownServices().push_back({name, serve, prepare});
    const char* wanted = std::getenv(kJobVariable);
    if (wanted && std::strcmp(wanted, name) == 0) becomeService(serve, prepare, std::getenv(kLimitsVariable), 0);
}

WorkerProcess::WorkerProcess(const WorkerService& service, WorkerLimits limits)
    : m_name(service.name()), m_limits(limits) {
    if (::pipe2(m_cancel, O_CLOEXEC | O_NONBLOCK) != 0) m_cancel[0] = m_cancel[1] = -1;
}

WorkerProcess::~WorkerProcess() {
    stop();
    for (int fd : m_cancel)
        if (fd >= 0) ::close(fd);
}

bool WorkerProcess::start() {
    if (m_pid.load() > 0) return true;
    if (g_insideWorker || m_cancel[0] < 0) return false;
    int socks[2];
    if (!openSockets(socks)) return false;
    pid_t pid = forkWorker(m_name, socks[1], describeLimits(m_limits));
    if (pid < 0) pid = startWorker(m_name, socks[1], describeLimits(m_limits));
    ::close(socks[1]);
    if (pid < 0) {
        ::close(socks[0]);
        return false;
    }
    // An answer is one small message sent at once: one that stalls halfway is a worker
    // gone wrong, and must not hold this thread past a cancel.
    const timeval stall{1, 0};
    ::setsockopt(socks[0], SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    m_socket = socks[0];
    m_pid = pid;
    return true;
}

void WorkerProcess::stop() {
    const pid_t pid = m_pid.exchange(0);
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void WorkerProcess::clearCancel() {
    char sink[64];
    while (m_cancel[0] >= 0 && ::read(m_cancel[0], sink, sizeof sink) > 0) {
    }
}

void WorkerProcess::cancel() {
    if (m_cancel[1] < 0) return;
    const ssize_t k = ::write(m_cancel[1], "x", 1);  // a full pipe is a cancel already pending
    (void)k;
}

namespace {

enum class Wait { Ready, Timeout, Cancelled, Broken };

Wait waitReadable(int sock, int cancelFd, std::chrono::steady_clock::time_point deadline, bool hasDeadline) {
    for (;;) {
        int timeout = -1;
        if (hasDeadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Wait::Timeout;
            timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd fds[2] = {{sock, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::Broken;
        if (fds[1].revents) return Wait::Cancelled;
        if (fds[0].revents) return Wait::Ready;
    }
}

// How a worker that stopped answering ended: by its CPU limit, or otherwise.
WorkerFailure reapDead(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 50; ++i) {  // an answer cut short means it is dying: give it 0.5 s
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU ? WorkerFailure::OutOfCpu : WorkerFailure::Crashed;
        if (r < 0 && errno != EINTR) return WorkerFailure::Crashed;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return WorkerFailure::Crashed;
}

}  // namespace

Result<WorkerAnswer> WorkerProcess::run(const std::vector<ByteView>& request, WorkerFailure& failure) {
    // A request whose share could not grow at once runs again from the start, its whole
    // need taken before it is sent; each run asks more than the last, so this ends.
    std::uint64_t upFront = 0;
    for (;;) {
        std::uint64_t retryWith = 0;
        auto result = runOnce(request, failure, upFront, retryWith);
        if (failure != WorkerFailure::None || retryWith <= upFront) return result;
        upFront = retryWith;
    }
}

namespace {

std::uint64_t sizeOf(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

struct WorkerProcess::SharedMemory {
    int fd = -1;
    int readOnly = -1;
    void* view = MAP_FAILED;  // this process's writable view of the start of the file
    std::size_t viewSize = 0;
    ~SharedMemory() {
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
    static std::shared_ptr<SharedMemory> make(bool forAnswers) {
        auto m = std::make_shared<SharedMemory>();
        m->fd = ::memfd_create(forAnswers ? "pixmuter-answer" : "pixmuter-request",
                               MFD_CLOEXEC | (forAnswers ? MFD_ALLOW_SEALING : 0u));
        if (m->fd < 0 || (forAnswers && ::fcntl(m->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0)) return nullptr;
        return m;
    }
};

WorkerProcess::Staged WorkerProcess::stageFirstPart(std::size_t size) {
    if (size == 0 || g_insideWorker) return {};
    // A caller that still reads what it staged before keeps that file to itself.
    if (m_requestMemory && m_requestMemory.use_count() > 1) m_requestMemory.reset();
    if (!m_requestMemory) m_requestMemory = SharedMemory::make(false);
    const std::shared_ptr<SharedMemory> memory = m_requestMemory;
    std::uint8_t* room = memory && memory->readOnlyFd() >= 0 ? memory->writable(size) : nullptr;
    if (!room) return {};
    Staged staged;
    staged.data = room;
    staged.file = memory->fd;
    staged.owner = std::shared_ptr<const void>(memory, room);
    return staged;
}

Result<WorkerAnswer> WorkerProcess::runOnce(const std::vector<ByteView>& request, WorkerFailure& failure,
                                           std::uint64_t upFront, std::uint64_t& retryWith) {
    failure = WorkerFailure::None;
    const Error lost = makeError(ErrorKind::Internal, "worker lost");
    if (request.size() > kMaxParts) return makeError(ErrorKind::Internal, "too many parts");
    MemoryPool& pool = m_limits.pool ? *m_limits.pool : MemoryPool::shared();
    // What this request holds of the pool, given back however it ends.
    struct Held {
        MemoryPool& pool;
        std::uint64_t bytes = 0;
        ~Held() { pool.give(bytes); }
    } held{pool};
    auto cancelled = [this] {
        pollfd fd{m_cancel[0], POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    };
    if (upFront) {
        if (pool.take(upFront, cancelled) != MemoryPool::Take::Granted) {
            failure = WorkerFailure::Cancelled;
            return lost;
        }
        held.bytes = upFront;
    }
    if (!start()) {
        failure = WorkerFailure::Unavailable;
        return lost;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_limits.wallSeconds);
    const bool hasDeadline = m_limits.wallSeconds > 0;
    const int sock = m_socket;
    // Anything short of a whole answer: the worker is ended and why is told.
    auto give = [&](WorkerFailure why) -> Result<WorkerAnswer> {
        // Whatever the lost worker left in the kept memory goes with it.
        m_requestMemory.reset();
        m_answerMemory.reset();
        const pid_t pid = m_pid.exchange(0);
        ::close(m_socket);
        m_socket = -1;
        if (why == WorkerFailure::Crashed && pid > 0) {
            why = reapDead(pid);
        } else if (pid > 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        failure = why;
        return lost;
    };
    Request header;
    header.parts = static_cast<std::uint32_t>(request.size());
    header.cpuSeconds = m_limits.cpuSeconds;
    header.memoryHeld = held.bytes;
    for (std::size_t i = 0; i < request.size(); ++i) header.sizes[i] = request[i].size();
    // The request goes into the memory file kept from the last one (its pages are there
    // already), or a new one; the answer into the kept answer file unless an earlier
    // answer from it is still held (being written out, say). A first part the caller
    // staged in the kept file is in place already; a file that a caller still reads is
    // not written over.
    const bool staged = !request.empty() && m_requestMemory && m_requestMemory->view != MAP_FAILED &&
                        request[0].data() == m_requestMemory->view && request[0].size() <= m_requestMemory->viewSize;
    if (!staged && m_requestMemory && m_requestMemory.use_count() > 1) m_requestMemory.reset();
    if (!m_requestMemory) m_requestMemory = SharedMemory::make(false);
    int in = -1;
    int ownIn = -1;
    if (!request.empty()) {
        if (m_requestMemory && partsToFile(m_requestMemory->fd, request, staged ? 1 : 0)) {
            // Read-only wherever this process may map the file; as it is where that
            // cannot be had (nothing here maps it then).
            in = m_requestMemory->readOnlyFd();
            if (in < 0) in = m_requestMemory->fd;
        } else {
            in = ownIn = partsToMemfd(request);
            if (in < 0) return makeError(ErrorKind::TooLarge, "out of memory");
        }
    }
    if (m_answerMemory && m_answerMemory.use_count() > 1) m_answerMemory.reset();
    if (!m_answerMemory) m_answerMemory = SharedMemory::make(true);
    const std::shared_ptr<SharedMemory> answerMemory = m_answerMemory;
    header.answerMemory = answerMemory ? 1 : 0;
    const bool sent = sendWithFds(sock, &header, sizeof header, in, answerMemory ? answerMemory->fd : -1);
    if (ownIn >= 0) ::close(ownIn);
    if (m_requestMemory && sizeOf(m_requestMemory->fd) > kKeptRequestBytes) m_requestMemory.reset();
    if (!sent) return give(WorkerFailure::Crashed);

    ServiceReply answer;
    int out = -1;
    for (;;) {
        // The answer is awaited with the deadline and cancel in view, so that a silent
        // worker does not outlast either.
        if (const Wait w = waitReadable(sock, m_cancel[0], deadline, hasDeadline); w != Wait::Ready)
            return give(w == Wait::Timeout ? WorkerFailure::OutOfTime
                        : w == Wait::Cancelled ? WorkerFailure::Cancelled
                                               : WorkerFailure::Crashed);
        if (!receiveWithFd(sock, &answer, sizeof answer, out)) return give(WorkerFailure::Crashed);
        if (answer.reply.ok != kAskMemory) break;
        if (out >= 0) ::close(out);
        out = -1;
        const std::uint64_t total = answer.sizes[0];
        MemoryVerdict verdict;
        verdict.capacity = pool.capacity();
        if (total <= held.bytes) {
        } else if (total > pool.capacity()) {
            verdict.verdict = Verdict::TooLarge;
        } else if (held.bytes) {
            // Waiting while holding could wait for a file that waits for this one.
            if (pool.takeNow(total - held.bytes)) {
                held.bytes = total;
            } else {
                verdict.verdict = Verdict::Retry;
                retryWith = std::max(retryWith, total);
            }
        } else {
            // The worker sends nothing while it waits: its socket stirring means it died.
            WorkerFailure why = WorkerFailure::None;
            const auto waitFrom = std::chrono::steady_clock::now();
            const auto taken = pool.take(total, [&] {
                pollfd fds[2] = {{sock, POLLIN, 0}, {m_cancel[0], POLLIN, 0}};
                if (::poll(fds, 2, 0) <= 0) return false;
                why = fds[1].revents ? WorkerFailure::Cancelled : WorkerFailure::Crashed;
                return true;
            });
            if (taken != MemoryPool::Take::Granted) return give(why);
            held.bytes = total;
            deadline += std::chrono::steady_clock::now() - waitFrom;
        }
        if (!sendAll(sock, &verdict, sizeof verdict)) return give(WorkerFailure::Crashed);
    }
    Reply& reply = answer.reply;
    if (!reply.ok) {
        if (out >= 0) ::close(out);
        reply.message[sizeof reply.message - 1] = 0;
        const auto kind = reply.kind <= static_cast<std::uint32_t>(ErrorKind::Internal) ? static_cast<ErrorKind>(reply.kind)
                                                                                       : ErrorKind::Internal;
        return makeError(kind, reply.message);
    }
    // The answer is mapped, not copied, once the seals show the worker can no longer
    // change or shrink it. An answer larger than the worker could have held is not one.
    const std::uint64_t most = m_limits.addressSpaceBytes && kCanCapAddressSpace ? m_limits.addressSpaceBytes
                                                                                : std::uint64_t{1} << 40;
    std::uint64_t total = 0;
    bool got = reply.parts <= kMaxParts && totalOf(answer.sizes, reply.parts, most, total);
    WorkerAnswer parts;
    if (got && total && out >= 0) {
        got = (::fcntl(out, F_GET_SEALS) & kAnswerSeals) == kAnswerSeals;
        if (got) parts.owner = mapMemfd(out, total, MAP_SHARED | MAP_POPULATE);
        got = got && parts.owner;
    } else if (got && total) {
        // In the kept answer file, which nobody can shrink: the mapping keeps the file,
        // and the file is not given to the next request while the mapping lives.
        got = reply.reserved == 1 && answerMemory;
        const std::uint8_t* view = got ? answerMemory->readable(total, kKeptAnswerBytes) : nullptr;
        got = got && view;
        if (got) parts.owner = std::shared_ptr<const void>(answerMemory, view);
        if (answerMemory && sizeOf(answerMemory->fd) > kKeptAnswerBytes) m_answerMemory.reset();
    }
    if (out >= 0) ::close(out);
    if (!got) return give(WorkerFailure::Crashed);
    parts.parts = viewsOf(parts.owner.get(), answer.sizes, reply.parts);
    return parts;
}

#else

void startWorkerForkServer() {}

bool insideWorker() { return false; }

bool workersCapAddressSpace() { return false; }

WorkerJob::WorkerJob(const char* name, WorkerFunction run) : m_name(name), m_run(run) {}

std::optional<Result<WorkerParts>> WorkerJob::runIsolated(ByteView, const Error&) const { return std::nullopt; }

WorkerService::WorkerService(const char* name, ServiceFunction, void (*)()) : m_name(name) {}

WorkerProcess::WorkerProcess(const WorkerService& service, WorkerLimits limits) : m_name(service.name()), m_limits(limits) {}
WorkerProcess::~WorkerProcess() = default;
bool WorkerProcess::start() { return false; }
void WorkerProcess::stop() {}
void WorkerProcess::clearCancel() {}
void WorkerProcess::cancel() {}
Result<WorkerAnswer> WorkerProcess::run(const std::vector<ByteView>&, WorkerFailure& failure) {
    failure = WorkerFailure::Unavailable;
    return makeError(ErrorKind::Internal, "no worker processes here");
}
WorkerProcess::Staged WorkerProcess::stageFirstPart(std::size_t) { return {}; }

#endif


}  // namespace pix
