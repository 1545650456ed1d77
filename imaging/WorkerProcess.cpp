#include "WorkerProcess.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "Image.h"

#ifdef __linux__
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
extern char** environ;
#endif

namespace pix {

#ifdef __linux__

namespace {

constexpr const char* kJobVariable = "PIXMUTER_WORKER";
constexpr int kWorkerSocket = 3;
constexpr unsigned kWorkerSeconds = 120;  // then SIGALRM ends a worker that hangs
constexpr std::uint32_t kMaxParts = 16;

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
pid_t startWorker(const char* name, int sock) {
    const std::size_t prefix = std::strlen(kJobVariable);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kJobVariable, prefix) != 0) env.push_back(*e);
    std::string marker = std::string(kJobVariable) + "=" + name;
    env.push_back(marker.data());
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
    for (int sig : {SIGALRM, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_adddup2(&files, sock, kWorkerSocket);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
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
    if (wanted && std::strcmp(wanted, name) == 0) serve(run);
}

std::optional<Result<WorkerParts>> WorkerJob::runIsolated(ByteView input, const Error& crashed) const {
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

#else

WorkerJob::WorkerJob(const char* name, WorkerFunction run) : m_name(name), m_run(run) {}

std::optional<Result<WorkerParts>> WorkerJob::runIsolated(ByteView, const Error&) const { return std::nullopt; }

#endif

}  // namespace pix
