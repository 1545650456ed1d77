// What crosses between a worker and this process: every error kind a worker's service
// gives comes back as that kind, with its reason.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "workers/Isolation.h"
#include "workers/WorkerProcess.h"

using namespace pix;

namespace {

// Fails with the kind whose number is the request's one byte.
Result<WorkerParts> failAsAsked(const std::vector<ByteView>& request) {
    if (request.size() != 1 || request[0].size() != 1) return WorkerParts{};
    return makeError(static_cast<ErrorKind>(request[0][0]), "asked for kind " + std::to_string(request[0][0]));
}

const WorkerService kFailer("kind-echo", failAsAsked);

}  // namespace

TEST(WorkerProtocol, EveryErrorKindCrossesAsItself) {
    WorkerProcess worker(kFailer, conversionLimits());
    ASSERT_TRUE(worker.start());
    for (ErrorKind kind : {ErrorKind::NotAnImage, ErrorKind::Truncated, ErrorKind::Corrupt, ErrorKind::Unsupported,
                           ErrorKind::TooLarge, ErrorKind::CannotRead, ErrorKind::CannotWrite,
                           ErrorKind::DestinationIsSource, ErrorKind::SameDestination, ErrorKind::BadFormat,
                           ErrorKind::Internal, ErrorKind::Cancelled}) {
        const std::uint8_t number = static_cast<std::uint8_t>(kind);
        SCOPED_TRACE(int{number});
        WorkerFailure failure = WorkerFailure::None;
        const auto answer = worker.run({ByteView(&number, 1)}, failure);
        ASSERT_EQ(failure, WorkerFailure::None);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, kind);
        EXPECT_EQ(answer.error().message, "asked for kind " + std::to_string(number));
    }
}
