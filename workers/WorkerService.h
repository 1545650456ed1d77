#pragma once
// A service that runs in worker processes, and the bounds it runs under: what the program
// declares, the worker side of workers/ (Service.cpp) runs, and WorkerProcess.h talks to.
//
// Every WorkerService is a static object, so each program that links it checks, during
// static initialisation and before main(), whether it was started to be that service's
// worker; it then serves there and the process exits. A worker made by the fork server
// (startWorkerForkServer) begins as a copy of the fork server instead.
#include <cstdint>
#include <vector>

#include "imaging/Result.h"

namespace pix {

class MemoryPool;

// What a service gives back: any number of byte strings (say, a header and a pixel
// buffer, moved in without a copy) or an error.
using WorkerParts = std::vector<Bytes>;
// A job that a long-lived worker runs once per request; the request comes in parts,
// read-only views of the memory the parent filled (valid until the function returns).
using ServiceFunction = Result<WorkerParts> (*)(const std::vector<ByteView>& request);

// The bounds a long-lived worker runs under (see docs/robustness.md for the values).
struct WorkerLimits {
    std::uint64_t addressSpaceBytes = 0;  // 0: none
    unsigned cpuSeconds = 0;              // per request; 0: none
    unsigned wallSeconds = 0;             // per request, measured by the parent; 0: none
    bool sandbox = true;                  // no files, sockets, exec or ptrace after start-up
    // Where a request takes the memory its frames need (MemoryBudget.h); null: the
    // process's shared pool.
    MemoryPool* pool = nullptr;
};

// A service started once and given one request after another (a conversion per file).
// `prepare`, when set, runs in the child before the sandbox closes: whatever a library
// loads lazily from disk is loaded there.
class WorkerService {
public:
    WorkerService(const char* name, ServiceFunction serve, void (*prepare)() = nullptr);
    WorkerService(const WorkerService&) = delete;
    WorkerService& operator=(const WorkerService&) = delete;
    const char* name() const { return m_name; }

private:
    const char* m_name;
};

// Inside a worker, while its service answers a request: room for the start of the answer,
// `size` bytes at the start of the memory the parent reads answers from, for a service
// that makes its first parts there instead of in bytes of their own (they are then not
// copied over). Null when there is none (no worker, or no such memory for this request).
// The room holds the last answer's bytes until written over.
std::uint8_t* answerRoom(std::size_t size);
// Says that the service's first parts are in the answer room, `sizes` long each, one
// after the other from its start; the service returns them empty.
void partsInAnswerRoom(std::vector<std::size_t> sizes);

// Makes the copy of this program that later workers are made from, so that a worker does
// not start the program again (loading every library) but begins with what this one has.
// Call it at the top of main(), while the program has only one thread: a copy made later
// could inherit a lock another thread holds. Without it, workers start the long way.
void startWorkerForkServer();

// Tunes the heap for a process that makes buffers of about the last one's size again and
// again (a worker's frames, the results a batch gets back): they stay in the heap instead
// of being given back to the system and faulted in afresh.
void keepLargeBuffersInHeap();

// True in a worker child: its code must not try to start workers of its own.
bool insideWorker();

// Whether WorkerLimits' address-space cap is applied: not in builds with
// AddressSanitizer, which reserves terabytes of shadow memory, nor where there are no workers.
bool workersCapAddressSpace();

}  // namespace pix
