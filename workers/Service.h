#pragma once
// The worker's side of workers/ (internal): what a process becomes to serve requests.
#include <sys/types.h>

#include "Protocol.h"
#include "WorkerService.h"

#ifdef PIXMUTER_HAS_WORKERS
namespace pix::worker {

// A service this program declares (every WorkerService, as it is made).
struct KnownService {
    const char* name;
    ServiceFunction serve;
    void (*prepare)();
};
// The service of that name; null when the program declares none.
const KnownService* knownService(const char* name);

// Serves `serve`'s requests on the worker socket under `limits` (describeLimits()' text,
// null: none) until the parent lets go; `parent` is the process to serve, 0 when it is
// whoever started this one. `prepare` runs before the sandbox closes.
[[noreturn]] void becomeService(ServiceFunction serve, void (*prepare)(), const char* limits, pid_t parent);

}  // namespace pix::worker
#endif
