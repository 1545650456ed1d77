// The engine tests make their workers as the programs do: from a fork server started
// while the process has one thread. With PIXMUTER_TEST_EXEC_WORKERS=1 the same tests run
// with workers started by running the program again, the way taken without a fork server.
#include <cstdlib>

#include <gtest/gtest.h>

#include "workers/WorkerProcess.h"

int main(int argc, char** argv) {
    if (!std::getenv("PIXMUTER_TEST_EXEC_WORKERS")) pix::startWorkerForkServer();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
