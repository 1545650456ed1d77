#pragma once
// Running a service in a child process, for code that may crash on what it is given (a C
// library that trusts its input): the child dies, this program goes on.
//
// A long-lived worker is made by the fork server when the program started one
// (startWorkerForkServer), or else by starting this program again (posix_spawn of
// /proc/self/exe, so no lock held by another of our threads can be inherited, as it
// could be by a bare fork) with an environment variable naming the service
// (WorkerService.h). Requests and answers travel in memory files beside a socket
// (Protocol.h, SharedMemory.h), and stdout and stderr go to /dev/null. On platforms
// without this, workers are simply unavailable.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "WorkerService.h"
#include "imaging/Result.h"

namespace pix {

class PoolShare;
namespace worker {
struct SharedMemoryFile;
}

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
    struct Deadline {
        std::chrono::steady_clock::time_point at;
        bool set = false;
    };
    void stop();
    Result<WorkerAnswer> runOnce(const std::vector<ByteView>& request, WorkerFailure& failure, std::uint64_t upFront,
                                std::uint64_t& retryWith);
    // Ends the worker after anything short of a whole answer, and says why in `failure`.
    Result<WorkerAnswer> lose(WorkerFailure why, WorkerFailure& failure);
    // Answers the worker's ask for `total` bytes from the request's share (see PoolShare);
    // why the request is lost, or None.
    WorkerFailure grantMemory(std::uint64_t total, PoolShare& share, Deadline& deadline);

    // Memory files kept from one request to the next, so that each file's bytes go into
    // pages that are there already.
    std::shared_ptr<worker::SharedMemoryFile> m_requestMemory, m_answerMemory;

    const char* m_name;
    WorkerLimits m_limits;
    std::atomic<int> m_pid{0};
    int m_socket = -1;
    int m_cancel[2] = {-1, -1};
};

}  // namespace pix
