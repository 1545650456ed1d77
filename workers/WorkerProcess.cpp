// The parent's side: one worker process per WorkerProcess, started on first use, given
// one request after another, and ended when it fails one.
#include "WorkerProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "MemoryPool.h"
#include "Protocol.h"

#ifdef PIXMUTER_HAS_WORKERS
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "ForkServer.h"
#include "Sandbox.h"
#include "SharedMemory.h"
#endif

namespace pix {

#ifdef PIXMUTER_HAS_WORKERS

using namespace worker;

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
    if (insideWorker() || m_cancel[0] < 0) return false;
    int socks[2];
    if (!openSockets(socks)) return false;
    const pid_t pid = launchWorker(m_name, socks[1], m_limits);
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


WorkerProcess::Staged WorkerProcess::stageFirstPart(std::size_t size) {
    if (size == 0 || insideWorker()) return {};
    // A caller that still reads what it staged before keeps that file to itself.
    if (m_requestMemory && m_requestMemory.use_count() > 1) m_requestMemory.reset();
    if (!m_requestMemory) m_requestMemory = SharedMemoryFile::make(false);
    const std::shared_ptr<SharedMemoryFile> memory = m_requestMemory;
    std::uint8_t* room = memory && memory->readOnlyFd() >= 0 ? memory->writable(size) : nullptr;
    if (!room) return {};
    Staged staged;
    staged.data = room;
    staged.file = memory->fd;
    staged.owner = std::shared_ptr<const void>(memory, room);
    return staged;
}

namespace {

// Where a request's parts go: into the memory file kept from the last one (its pages
// are there already), or a new one. A first part the caller staged in the kept file is
// in place already; a file that a caller still reads is not written over. The descriptor
// the worker is given (read-only where this process may map the file); -1 when the
// parts found no room, and `own` when it is a file of this request's own, to be closed.
int placeRequest(const std::vector<ByteView>& request, std::shared_ptr<SharedMemoryFile>& kept, int& own) {
    own = -1;
    const bool staged = !request.empty() && kept && kept->view != MAP_FAILED && request[0].data() == kept->view &&
                        request[0].size() <= kept->viewSize;
    if (!staged && kept && kept.use_count() > 1) kept.reset();
    if (!kept) kept = SharedMemoryFile::make(false);
    if (request.empty()) return -1;
    if (kept && partsToFile(kept->fd, request, staged ? 1 : 0)) {
        // As it is where no read-only descriptor can be had (nothing here maps it then).
        const int readOnly = kept->readOnlyFd();
        return readOnly >= 0 ? readOnly : kept->fd;
    }
    return own = partsToMemfd(request);
}

// The answer's parts, mapped read-only: from the sealed file `out` the worker sent, or
// the kept answer file it wrote into. Null owner when they are not there as the reply
// says, or could still change.
WorkerAnswer mapAnswer(const ServiceReply& answer, int out, const std::shared_ptr<SharedMemoryFile>& answerMemory,
                       const WorkerLimits& limits) {
    // An answer larger than the worker could have held is not one.
    const Reply& reply = answer.reply;
    const std::uint64_t most = limits.addressSpaceBytes && kCanCapAddressSpace ? limits.addressSpaceBytes
                                                                              : std::uint64_t{1} << 40;
    std::uint64_t total = 0;
    WorkerAnswer parts;
    if (reply.parts > kMaxParts || !totalOf(answer.sizes, reply.parts, most, total)) return parts;
    if (total && out >= 0) {
        // Mapped, not copied, once the seals show the worker can no longer change or shrink it.
        if ((::fcntl(out, F_GET_SEALS) & kAnswerSeals) == kAnswerSeals)
            parts.owner = mapMemfd(out, total, MAP_SHARED | MAP_POPULATE);
    } else if (total && reply.reserved == 1 && answerMemory) {
        // In the kept answer file, which nobody can shrink: the mapping keeps the file,
        // and the file is not given to the next request while the mapping lives.
        if (const std::uint8_t* view = answerMemory->readable(total, kKeptAnswerBytes))
            parts.owner = std::shared_ptr<const void>(answerMemory, view);
    } else if (!total) {
        parts.owner = std::make_shared<int>(0);  // nothing to map
    }
    if (parts.owner) parts.parts = viewsOf(parts.owner.get(), answer.sizes, reply.parts);
    return parts;
}

}  // namespace

Result<WorkerAnswer> WorkerProcess::lose(WorkerFailure why, WorkerFailure& failure) {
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
    return makeError(ErrorKind::Internal, "worker lost");
}

WorkerFailure WorkerProcess::grantMemory(std::uint64_t total, PoolShare& share, Deadline& deadline) {
    MemoryVerdict verdict;
    verdict.capacity = share.pool().capacity();
    // The worker sends nothing while it waits: its socket stirring means it died.
    WorkerFailure why = WorkerFailure::Crashed;
    const auto waitFrom = std::chrono::steady_clock::now();
    switch (share.grow(total, [&] {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_cancel[0], POLLIN, 0}};
        if (::poll(fds, 2, 0) <= 0) return false;
        why = fds[1].revents ? WorkerFailure::Cancelled : WorkerFailure::Crashed;
        return true;
    })) {
    case PoolShare::Grow::Granted: break;
    case PoolShare::Grow::TooLarge: verdict.verdict = Verdict::TooLarge; break;
    case PoolShare::Grow::Retry: verdict.verdict = Verdict::Retry; break;
    case PoolShare::Grow::Abandoned: return why;
    }
    // Time spent waiting for memory does not count against the deadline.
    deadline.at += std::chrono::steady_clock::now() - waitFrom;
    return sendAll(m_socket, &verdict, sizeof verdict) ? WorkerFailure::None : WorkerFailure::Crashed;
}

Result<WorkerAnswer> WorkerProcess::runOnce(const std::vector<ByteView>& request, WorkerFailure& failure,
                                           std::uint64_t upFront, std::uint64_t& retryWith) {
    failure = WorkerFailure::None;
    if (request.size() > kMaxParts) return makeError(ErrorKind::Internal, "too many parts");
    // What this request holds of the pool, given back however it ends.
    PoolShare share(m_limits.pool ? *m_limits.pool : MemoryPool::shared());
    const auto cancelled = [this] {
        pollfd fd{m_cancel[0], POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    };
    if (upFront && share.grow(upFront, cancelled) != PoolShare::Grow::Granted) {
        failure = WorkerFailure::Cancelled;
        return makeError(ErrorKind::Internal, "worker lost");
    }
    if (!start()) {
        failure = WorkerFailure::Unavailable;
        return makeError(ErrorKind::Internal, "worker lost");
    }
    Deadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(m_limits.wallSeconds),
                      m_limits.wallSeconds > 0};

    Request header;
    header.parts = static_cast<std::uint32_t>(request.size());
    header.cpuSeconds = m_limits.cpuSeconds;
    header.memoryHeld = share.held();
    for (std::size_t i = 0; i < request.size(); ++i) header.sizes[i] = request[i].size();
    int own = -1;
    const int in = placeRequest(request, m_requestMemory, own);
    if (!request.empty() && in < 0) return makeError(ErrorKind::TooLarge, "out of memory");
    // The answer goes into the kept answer file unless an earlier answer from it is still
    // held (being written out, say).
    if (m_answerMemory && m_answerMemory.use_count() > 1) m_answerMemory.reset();
    if (!m_answerMemory) m_answerMemory = SharedMemoryFile::make(true);
    const std::shared_ptr<SharedMemoryFile> answerMemory = m_answerMemory;
    header.answerMemory = answerMemory ? 1 : 0;
    const bool sent = sendWithFds(m_socket, &header, sizeof header, in, answerMemory ? answerMemory->fd : -1);
    if (own >= 0) ::close(own);
    if (m_requestMemory && sizeOf(m_requestMemory->fd) > kKeptRequestBytes) m_requestMemory.reset();
    if (!sent) return lose(WorkerFailure::Crashed, failure);

    ServiceReply answer;
    int out = -1;
    for (;;) {
        // The answer is awaited with the deadline and cancel in view, so that a silent
        // worker does not outlast either.
        if (const Wait w = waitReadable(m_socket, m_cancel[0], deadline.at, deadline.set); w != Wait::Ready)
            return lose(w == Wait::Timeout     ? WorkerFailure::OutOfTime
                        : w == Wait::Cancelled ? WorkerFailure::Cancelled
                                               : WorkerFailure::Crashed,
                        failure);
        if (!receiveWithFd(m_socket, &answer, sizeof answer, out)) return lose(WorkerFailure::Crashed, failure);
        if (answer.reply.ok != kAskMemory) break;
        if (out >= 0) ::close(out);
        out = -1;
        if (const WorkerFailure why = grantMemory(answer.sizes[0], share, deadline); why != WorkerFailure::None)
            return lose(why, failure);
    }
    retryWith = share.retryWith();
    if (!answer.reply.ok) {
        if (out >= 0) ::close(out);
        return errorOf(answer.reply);
    }
    WorkerAnswer parts = mapAnswer(answer, out, answerMemory, m_limits);
    if (answerMemory && sizeOf(answerMemory->fd) > kKeptAnswerBytes) m_answerMemory.reset();
    if (out >= 0) ::close(out);
    if (!parts.owner) return lose(WorkerFailure::Crashed, failure);
    return parts;
}

#else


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
