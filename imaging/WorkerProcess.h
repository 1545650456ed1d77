#pragma once
// Running a function on bytes in a child process, for code that may crash on what it is
// given (a C library that trusts its input): the child dies, this program goes on.
//
// The child is this program started again (posix_spawn of /proc/self/exe, so no lock
// held by another of our threads can be inherited, as it could be by a bare fork) with
// an environment variable naming the job; a long-lived worker is made by the fork server
// instead when the program started one (startWorkerForkServer). Every WorkerJob is a static object, so each
// program that links the engine checks that variable during static initialisation,
// before main(); the job it names runs there and the process exits. The input goes in
// on a socket, the parts of the answer come back on it, and stdout and stderr go to
// /dev/null. On platforms without this, isolation is simply unavailable.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Result.h"

namespace pix {

class MemoryPool;

// What a job gives back: any number of byte strings (say, a header and a pixel buffer,
// moved in without a copy) or an error.
using WorkerParts = std::vector<Bytes>;
using WorkerFunction = Result<WorkerParts> (*)(Bytes input);
// A job that a long-lived worker runs once per request; the request comes in parts,
// read-only views of the memory the parent filled (valid until the function returns).
using ServiceFunction = Result<WorkerParts> (*)(const std::vector<ByteView>& request);

// A long-lived worker's answer as the parent sees it: the parts stay in the memory file
// the worker wrote and sealed, mapped read-only here, so that a result of many megabytes
// goes to its destination without another copy. Copies share the mapping; it goes with
// the last of them.
struct WorkerAnswer {
    std::vector<ByteView> parts;
    std::shared_ptr<const void> owner;
    std::size_t size() const { return parts.size(); }
    ByteView operator[](std::size_t i) const { return parts[i]; }
};

class WorkerJob {
public:
    // `name` identifies the job between the program and its children: unique, and the
    // same in both. Defined at namespace scope, this becomes the job's worker in a child.
    WorkerJob(const char* name, WorkerFunction run);
    WorkerJob(const WorkerJob&) = delete;
    WorkerJob& operator=(const WorkerJob&) = delete;

    // Runs the job on `input` in a child. An error comes back as the job gave it; a child
    // that crashes, hangs or talks nonsense becomes `crashed`. Empty when no child could
    // be started: the caller may then run the function itself.
    std::optional<Result<WorkerParts>> runIsolated(ByteView input, const Error& crashed) const;

    // Runs the job here, in this process.
    Result<WorkerParts> runHere(Bytes input) const { return m_run(std::move(input)); }

    const char* name() const { return m_name; }

private:
    const char* m_name;
    WorkerFunction m_run;
};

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
// Its child is started the same way as a WorkerJob's. `prepare`, when set, runs in the
// child before the sandbox closes: whatever a library loads lazily from disk is loaded
// there.
class WorkerService {
public:
    WorkerService(const char* name, ServiceFunction serve, void (*prepare)() = nullptr);
    WorkerService(const WorkerService&) = delete;
    WorkerService& operator=(const WorkerService&) = delete;
    const char* name() const { return m_name; }

private:
    const char* m_name;
};

// Why a request came back without the service's own answer.
enum class WorkerFailure { None, Crashed, OutOfCpu, OutOfTime, Cancelled, Unavailable };

// The parent's handle on one long-lived worker: started on first use (or by start()),
// replaced after it dies. Used by one thread at a time, except cancel(), which any
// thread may call.
class WorkerProcess {
public:
    WorkerProcess(const WorkerService& service, WorkerLimits limits);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    bool start();  // false when no worker can be started here
    // Forgets cancel() calls made before now; call before deciding to run a request.
    void clearCancel();
    // Sends `request` and waits for the answer, the deadline or cancel(). On anything
    // but the service's answer `failure` says why, and the worker is gone (the next
    // run starts another). What the worker's frames need is taken from the pool while
    // the request runs; time spent waiting for it does not count against the deadline.
    Result<WorkerAnswer> run(const std::vector<ByteView>& request, WorkerFailure& failure);
    // Room for the first part of a request, `size` bytes at the start of the very memory
    // file the worker reads requests from, for the caller to fill: through `file` (a
    // source file sent into it by the system, say) or through `data`, this process's
    // view of it. Given to run() as request[0] (all of `data`, or its first bytes), the
    // part is not copied again. The worker is given that file read-only, so the bytes
    // stay as the caller left them while `owner` lives, whatever the worker does. Null
    // `data` where this cannot be had: the caller then keeps the part in memory of its own.
    struct Staged {
        std::uint8_t* data = nullptr;
        int file = -1;
        std::shared_ptr<const void> owner;
    };
    Staged stageFirstPart(std::size_t size);
    // Ends the running request at once (from any thread); a later run() is not affected
    // once clearCancel() has been called.
    void cancel();
    // The child's process id, 0 when none runs (for tests that kill it from outside).
    int pid() const { return m_pid.load(); }
    const WorkerLimits& limits() const { return m_limits; }

private:
    void stop();
    Result<WorkerAnswer> runOnce(const std::vector<ByteView>& request, WorkerFailure& failure, std::uint64_t upFront,
                                std::uint64_t& retryWith);

    // Memory files kept from one request to the next, so that each file's bytes go into
    // pages that are there already.
    struct SharedMemory;
    std::shared_ptr<SharedMemory> m_requestMemory, m_answerMemory;

    const char* m_name;
    WorkerLimits m_limits;
    std::atomic<int> m_pid{0};
    int m_socket = -1;
    int m_cancel[2] = {-1, -1};
};

// Makes the copy of this program that later workers are made from, so that a worker does
// not start the program again (loading every library) but begins with what this one has.
// Call it at the top of main(), while the program has only one thread: a copy made later
// could inherit a lock another thread holds. Without it, workers start the long way.
void startWorkerForkServer();

// True in a worker child: its code must not try to start workers of its own.
bool insideWorker();

// Whether WorkerLimits' address-space cap is applied: not in builds with
// AddressSanitizer, which reserves terabytes of shadow memory, nor where there are no workers.
bool workersCapAddressSpace();

}  // namespace pix
