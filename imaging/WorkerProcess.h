#pragma once
// Running a function on bytes in a child process, for code that may crash on what it is
// given (a C library that trusts its input): the child dies, this program goes on.
//
// The child is this program started again (posix_spawn of /proc/self/exe, so no lock
// held by another of our threads can be inherited, as it could be by a bare fork) with
// an environment variable naming the job. Every WorkerJob is a static object, so each
// program that links the engine checks that variable during static initialisation,
// before main(); the job it names runs there and the process exits. The input goes in
// on a socket, the parts of the answer come back on it, and stdout and stderr go to
// /dev/null. On platforms without this, isolation is simply unavailable.
#include <optional>
#include <vector>

#include "Result.h"

namespace pix {

// What a job gives back: any number of byte strings (say, a header and a pixel buffer,
// moved in without a copy) or an error.
using WorkerParts = std::vector<Bytes>;
using WorkerFunction = Result<WorkerParts> (*)(Bytes input);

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

private:
    const char* m_name;
    WorkerFunction m_run;
};

}  // namespace pix
