// The worker's side: a service answering one request after another, within its limits,
// asking the parent for the memory each request's frames need.
#include "Service.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef PIXMUTER_HAS_WORKERS
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Sandbox.h"
#include "SharedMemory.h"
#include "imaging/MemoryBudget.h"

namespace pix {

namespace {

bool g_insideWorker = false;

// The answer memory of the request being served (-1: none), the worker's view of it, and
// the parts the service made there (answerRoom).
int g_answerMemory = -1;
// Made on first use: a worker started by exec serves from a static constructor, which
// may run before this file's own.
worker::AnswerView& answerView() {
    static worker::AnswerView view;
    return view;
}
std::vector<std::size_t> g_partsInRoom;

std::vector<worker::KnownService>& knownServices() {
    static std::vector<worker::KnownService> services;
    return services;
}

}  // namespace

bool insideWorker() { return g_insideWorker; }

namespace worker {

namespace {

// What a worker's heap keeps free: once idle (no request for kIdleBeforeTrimMs),
// kKeptHeapBytes; while busy, up to kBusyKeptBytes beyond the need of the file at hand,
// for the next files' frames to reuse (trimWhenIdle, giveBackBeyond).
constexpr std::size_t kKeptHeapBytes = std::size_t{128} << 20;
constexpr std::uint64_t kBusyKeptBytes = std::uint64_t{1} << 30;
constexpr int kIdleBeforeTrimMs = 200;

// The parent's memory pool counts what requests need, not what a worker keeps: free
// memory kept from earlier, larger files goes back before the pool is asked when it
// passes this file's `need` by more than kBusyKeptBytes.
void giveBackBeyond(std::uint64_t need) {
#ifdef __GLIBC__
    if (mallinfo2().fordblks > need + kBusyKeptBytes) malloc_trim(0);
#else
    (void)need;
#endif
}

// A request's memory, asked of the parent, which holds the pool. The worker waits for
// the answer as long as it takes: the parent watches cancel and the worker's end.
class ParentGrantor final : public MemoryGrantor {
public:
    // `most`: what this worker's own limit leaves beside the request (0: no limit).
    ParentGrantor(std::uint64_t held, std::uint64_t most) : m_held(held), m_most(most ? most : std::numeric_limits<std::uint64_t>::max()) {}
    Status grow(std::uint64_t total) override {
        if (total <= m_held) return okStatus();
        giveBackBeyond(total);
        // A need past this worker's limit would climb to it and fail there: refused now.
        if (total > m_most) return makeError(ErrorKind::TooLarge, tooLargeFor(total, m_most));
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
        return makeError(ErrorKind::TooLarge, tooLargeFor(total, std::min(answer.capacity, m_most)));
    }

private:
    std::uint64_t m_held;
    const std::uint64_t m_most;
};

// The service's answer to one request whose parts the parent left in the memory file
// `in` (-1: none), read through the kept read-only view, not copied into this heap.
Result<WorkerParts> runRequest(ServiceFunction serve, const Request& request, int in, std::uint64_t addressSpace,
                               const std::string& tooBig) {
    static RequestView requestView;
    Result<WorkerParts> result = makeError(ErrorKind::TooLarge, tooBig);
    try {
        std::uint64_t total = 0;
        if (!totalOf(request.sizes, request.parts, std::numeric_limits<std::uint64_t>::max(), total)) ::_exit(1);
        const void* mapped = total && in >= 0 ? requestView.of(in, total) : nullptr;
        if (in >= 0) ::close(in);
        if (total && !mapped) ::_exit(1);
        const std::vector<ByteView> parts = viewsOf(mapped, request.sizes, request.parts);
        allowCpu(request.cpuSeconds);
        // The request's parts are mapped here too, beside whatever the conversion holds.
        ParentGrantor grantor(request.memoryHeld, addressSpace ? addressSpace - std::min(addressSpace - 1, total) : 0);
        MemoryGrantorScope scope(&grantor);
        result = serve(parts);
    } catch (const std::bad_alloc&) {
    } catch (...) {
        result = makeError(ErrorKind::Internal, "internal error");
    }
    requestView.release();
    // Memory runs out at this worker's cap, not the machine's: say which.
    if (!result && result.error().message.rfind("out of memory", 0) == 0) result = makeError(ErrorKind::TooLarge, tooBig);
    if (result && result->size() > kMaxParts) result = makeError(ErrorKind::Internal, "too many parts");
    return result;
}

// Sends `result` to the parent, its parts in `answerMemory` (the parent's own file, -1:
// none) or a sealed file of their own; false when the parent is gone.
bool sendAnswer(Result<WorkerParts> result, int answerMemory) {
    ServiceReply answer;
    int out = -1;
    const std::vector<std::size_t> inRoom = std::exchange(g_partsInRoom, {});
    if (result && (inRoom.size() > result->size() || (!inRoom.empty() && answerMemory < 0)))
        result = makeError(ErrorKind::Internal, "answer room misused");
    if (result) {
        answer.reply.ok = 1;
        answer.reply.parts = static_cast<std::uint32_t>(result->size());
        std::vector<ByteView> views;
        for (std::size_t i = 0; i < result->size(); ++i) {
            answer.sizes[i] = (*result)[i].size();
            views.emplace_back((*result)[i]);
        }
        // Parts made in the answer room are in the file already, from its start.
        const std::uint8_t* room = answerView().data();
        for (std::size_t i = 0; i < inRoom.size(); room += inRoom[i], ++i) {
            answer.sizes[i] = inRoom[i];
            views[i] = ByteView(room, inRoom[i]);
        }
        // Into the parent's own memory file when it gave one: its pages, already there
        // from earlier files, are reused instead of new ones being found and filled.
        bool written = false;
        if (answerMemory >= 0) {
            // Written, not mapped and copied: on a virtual machine a fresh mapping's
            // pages cost far more to touch than the kernel takes to fill them (4 MB
            // into a kept file: 0.35 ms written, 8 ms mapped, populated and copied).
            // A view kept from one answer to the next costs that only once (answerRoom).
            written = partsToFile(answerMemory, views, inRoom.size());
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
    if (!result) putError(answer.reply, result.error());
    result = makeError(ErrorKind::Internal, {});  // the answer's memory goes before the next request
    if (answerMemory >= 0) ::close(answerMemory);
    const bool sent = sendWithFd(kWorkerSocket, &answer, sizeof answer, out);
    if (out >= 0) ::close(out);
    return sent;
}

// A worker's frames and results all come from its heap, which keeps them from one file
// to the next (keepLargeBuffersInHeap), now also those above glibc's largest mmap
// threshold (photos above some 11 MP), which it would map and unmap for every file. The
// heap is grown once and advised onto huge pages: its pages are first touched by each
// larger file, and a fault costs dear in a virtual machine, where a 2 MB page is one
// fault for 512. What it is grown by is address space only until used.
// docs/benchmarks.md, "The fixed cost per file, counted": 8 photos to BMP 6,650 -> 3,850
// page faults; 4 photos of 7-16 MP 62,900 -> 15,500.
void prepareHeap() {
#ifdef __GLIBC__
    mallopt(M_MMAP_MAX, 0);
    constexpr std::uintptr_t kHugePage = 2 << 20;
    constexpr std::size_t kBlock = 16 << 20, kBlocks = 6;  // below the trim threshold, which would give it back
    const auto start = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    void* blocks[kBlocks] = {};
    for (void*& b : blocks) {
        b = std::malloc(kBlock);
        asm volatile("" : : "r"(b) : "memory");  // made and kept, not folded away with its free
    }
    const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    const std::uintptr_t from = (start + kHugePage - 1) & ~(kHugePage - 1), to = end & ~(kHugePage - 1);
    if (start != std::uintptr_t(-1) && to > from)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    for (void* b : blocks) std::free(b);
#endif
}

// Free memory past kKeptHeapBytes goes back to the system once the worker is idle: in a
// batch the next request comes within milliseconds and its frames reuse those pages,
// where given back after every file they were faulted in again by the next (20 photos
// of 2-16 MP to JPEG XL, whose encoder frees up to 450 MB a file: 11.6 s and 697,000
// page faults given back after each file, 5.8 s and 172,000 kept).
void trimWhenIdle() {
#ifdef __GLIBC__
    if (mallinfo2().fordblks <= kKeptHeapBytes) return;
    pollfd next{kWorkerSocket, POLLIN, 0};
    if (::poll(&next, 1, kIdleBeforeTrimMs) > 0) return;  // the next request (or the parent's end) is here
    malloc_trim(0);
#endif
}

// `limits` as describeLimits() wrote them (null: none); `parent` is the process to serve,
// 0 when it is whoever started this one.
[[noreturn]] void serveRequests(ServiceFunction serve, void (*prepare)(), const char* limits, pid_t parent) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // A worker whose parent is gone has no one to answer: it ends with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parent ? ::getppid() != parent : ::getppid() == 1) ::_exit(1);
    const std::optional<StartLimits> bounds = readLimits(limits);
    if (!bounds) ::_exit(1);
    if (prepare) prepare();
    if (!enterLimits(*bounds)) ::_exit(1);
    const std::string tooBig = needsMoreThan(bounds->addressSpaceBytes);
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
        answerView().keepFor(answerMemory);
        g_answerMemory = answerMemory;
        const bool sent = sendAnswer(
            runRequest(serve, request, in, kCanCapAddressSpace ? bounds->addressSpaceBytes : 0, tooBig), answerMemory);
        g_answerMemory = -1;
        answerView().release();
        if (!sent) ::_exit(1);
        trimWhenIdle();
    }
}

}  // namespace

const KnownService* knownService(const char* name) {
    for (const KnownService& s : knownServices())
        if (std::strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

[[noreturn]] void becomeService(ServiceFunction serve, void (*prepare)(), const char* limits, pid_t parent) {
    g_insideWorker = true;
    keepLargeBuffersInHeap();
    prepareHeap();
    serveRequests(serve, prepare, limits, parent);
}

}  // namespace worker

std::uint8_t* answerRoom(std::size_t size) {
    return g_answerMemory >= 0 && size > 0 ? answerView().of(g_answerMemory, size) : nullptr;
}

void partsInAnswerRoom(std::vector<std::size_t> sizes) { g_partsInRoom = std::move(sizes); }

WorkerService::WorkerService(const char* name, ServiceFunction serve, void (*prepare)()) : m_name(name) {
    knownServices().push_back({name, serve, prepare});
    const char* wanted = std::getenv(worker::kJobVariable);
    if (wanted && std::strcmp(wanted, name) == 0)
        worker::becomeService(serve, prepare, std::getenv(worker::kLimitsVariable), 0);
}

}  // namespace pix

#else

namespace pix {

bool insideWorker() { return false; }

std::uint8_t* answerRoom(std::size_t) { return nullptr; }
void partsInAnswerRoom(std::vector<std::size_t>) {}

WorkerService::WorkerService(const char* name, ServiceFunction, void (*)()) : m_name(name) {}

}  // namespace pix
#endif

namespace pix {

void keepLargeBuffersInHeap() {
#ifdef __GLIBC__
    // One file's buffers are freed just before the next file's, of much the same size,
    // are made: kept in the heap rather than given back, they are reused instead of
    // faulted in fresh (a batch of 8 small JPG -> BMP in a worker: a quarter of the page
    // faults, half the CPU; docs/benchmarks.md). 32 MiB is the most glibc lets the heap
    // serve; larger blocks are mapped apart and returned as before (not in a worker,
    // whose heap takes them too: prepareHeap).
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

}  // namespace pix
