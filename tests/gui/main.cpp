// The window tests run under a real QApplication (QT_QPA_PLATFORM=offscreen in ctest).
#include <QApplication>
#include <gtest/gtest.h>

#include "workers/WorkerProcess.h"

int main(int argc, char** argv) {
    pix::startWorkerForkServer();  // as the program does, before Qt starts threads
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
