#pragma once
// The bounds a worker runs under, internal to workers/: its address space, its CPU time
// per request, and a seccomp filter that closes the calls a decoder taken over by a
// hostile file could do harm with.
#include <cstdint>
#include <optional>
#include <string>

#include "Protocol.h"
#include "WorkerService.h"

#ifdef PIXMUTER_HAS_WORKERS
namespace pix::worker {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCanCapAddressSpace = false;  // the sanitizer reserves terabytes of shadow
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kCanCapAddressSpace = false;
#else
inline constexpr bool kCanCapAddressSpace = true;
#endif
#else
inline constexpr bool kCanCapAddressSpace = true;
#endif


// The limits as a worker is told them at its start (a short text, for the environment or
// a fork server's request), and read back; nothing when the text is not such.
struct StartLimits {
    std::uint64_t addressSpaceBytes = 0;  // 0: none
    bool sandbox = true;
};
std::string describeLimits(const WorkerLimits& limits);
std::optional<StartLimits> readLimits(const char* text);

// Caps the address space and closes the sandbox as `limits` say; false when the system
// refuses (the worker then does not run).
bool enterLimits(const StartLimits& limits);

// Gives the current request `seconds` of CPU time from now (0: no limit).
void allowCpu(unsigned seconds);

}  // namespace pix::worker
#endif
