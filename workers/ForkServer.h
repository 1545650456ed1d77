#pragma once
// How workers are made (internal to workers/): by the fork server where the program started
// one (startWorkerForkServer), otherwise by running the program again.
#include <sys/types.h>

#include "Protocol.h"
#include "WorkerService.h"

#ifdef PIXMUTER_HAS_WORKERS
namespace pix::worker {

// Starts a worker for the service `name` under `limits`, talking on `sock` (its fd 3);
// -1 when none can be started.
pid_t launchWorker(const char* name, int sock, const WorkerLimits& limits);

// A socket pair whose child end can be moved onto the worker's fd without losing
// close-on-exec for this process's own copy.
bool openSockets(int socks[2]);

}  // namespace pix::worker
#endif
