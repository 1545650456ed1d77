#pragma once
// What passes between this program and its workers, internal to workers/: the socket a
// worker talks on, what each side sends on it, and the descriptors sent beside.
//
// A request is a Request header, with the memory file holding its parts (and the memory
// file for the answer) passed beside it; the worker answers with a ServiceReply, the
// parts in a sealed memory file or the answer file it was given. While it works, a
// worker may ask for memory: a ServiceReply with kAskMemory, answered by a MemoryVerdict.
// A worker started by running the program again finds its service and limits in the
// environment (kJobVariable, kLimitsVariable); one made by the fork server is told them
// in a SpawnRequest (ForkServer.cpp).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/Result.h"

#if defined(__linux__) && !defined(PIXMUTER_NO_WORKERS)
#define PIXMUTER_HAS_WORKERS 1
#endif

#ifdef PIXMUTER_HAS_WORKERS
namespace pix::worker {

inline constexpr const char* kJobVariable = "PIXMUTER_WORKER";
inline constexpr const char* kLimitsVariable = "PIXMUTER_WORKER_LIMITS";
inline constexpr int kWorkerSocket = 3;
inline constexpr std::uint32_t kMaxParts = 16;

// What a worker says of its answer: ok, or the error of its service.
struct Reply {
    std::uint32_t ok = 0;
    std::uint32_t kind = 0;  // ErrorKind when not ok
    std::uint32_t parts = 0;
    std::uint32_t reserved = 0;
    char message[96] = {};
};

// The error a reply that is not ok carries, of the very kind the worker gave; a number
// that names no kind is a worker gone wrong.
Error errorOf(Reply& reply);
// Sets `reply` to carry `error`.
void putError(Reply& reply, const Error& error);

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
inline constexpr std::uint32_t kAskMemory = 2;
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

// n bytes sent or received whole, riding out interruptions; false when the other end has gone.
bool sendAll(int fd, const void* p, std::size_t n);
bool receiveAll(int fd, void* p, std::size_t n);

// Sends n bytes with up to two descriptors (those that are >= 0, in order).
bool sendWithFds(int sock, const void* p, std::size_t n, int first, int second = -1);
bool sendWithFd(int sock, const void* p, std::size_t n, int fd);
// Receives exactly n bytes and up to `wanted` descriptors sent with them (-1 for each
// that did not come); any beyond those are closed.
bool receiveWithFds(int sock, void* p, std::size_t n, int* fds, int wanted);
bool receiveWithFd(int sock, void* p, std::size_t n, int& fd);

// The sum of `count` part sizes; false when it overflows or passes `limit`.
bool totalOf(const std::uint64_t* sizes, std::uint32_t count, std::uint64_t limit, std::uint64_t& total);
// Views of `count` parts lying one after the other from `base`.
std::vector<ByteView> viewsOf(const void* base, const std::uint64_t* sizes, std::uint32_t count);

}  // namespace pix::worker
#endif
