// Making workers: from the fork server where the program started one, else by running
// the program again.
#include "ForkServer.h"

#ifdef PIXMUTER_HAS_WORKERS
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "Service.h"

extern char** environ;

namespace pix {

namespace worker {

namespace {

// Test builds with the sanitizers leave a worker's stderr open, so that a report from
// inside a worker reaches the tests; everywhere else it goes to /dev/null.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kWorkerKeepsStderr = true;
#else
constexpr bool kWorkerKeepsStderr = false;
#endif

// Starts this program as the worker for `name`, connected through `sock` (its fd 3);
// -1 when that is impossible.
pid_t spawnWorker(const char* name, int sock, std::string limits) {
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
    if (!kWorkerKeepsStderr) posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &files, &attr, argv, env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return pid;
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
        const KnownService* service = knownService(request.name);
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

pid_t launchWorker(const char* name, int sock, const WorkerLimits& limits) {
    const std::string described = describeLimits(limits);
    const pid_t pid = forkWorker(name, sock, described);
    return pid >= 0 ? pid : spawnWorker(name, sock, described);
}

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

}  // namespace worker

using namespace worker;

void startWorkerForkServer() {
    const std::lock_guard<std::mutex> lock(g_forkServerLock);
    if (g_forkServer >= 0 || insideWorker()) return;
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

}  // namespace pix

#else

namespace pix {

void startWorkerForkServer() {}

}  // namespace pix
#endif
