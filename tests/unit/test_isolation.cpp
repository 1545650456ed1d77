// Conversions in worker processes: a worker that dies, runs out of time or memory, or
// is cancelled fails (or cancels) its own row only; the batch goes on; and a worker
// cannot open files or sockets or start programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "batch/BatchModel.h"
#include "imaging/Isolation.h"
#include "tests/robustness/SlowPicture.h"

using namespace pix;
using namespace pix::test;
using Clock = std::chrono::steady_clock;

namespace {

void writeSlowPng(const fs::path& path) { ASSERT_TRUE(pix::test::writeSlowPng(path.string())); }

void writeSmallPng(const fs::path& path) {
    ASSERT_EQ(run("convert-im6.q16 -size 24x16 gradient:red-blue " + shellQuote(path.string())), 0);
}

// CPU time (ticks) a process has used, or -1 when it is gone.
long cpuTicks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0;
    for (int i = 3; i <= 14 && fields >> f; ++i)
        if (i == 14) utime = std::stol(f);
    return utime;
}

// Waits until a worker of `model` is busy (has used CPU since it started); its pid.
int waitForBusyWorker(const BatchModel& model) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
        for (int pid : model.workerPids())
            if (cpuTicks(pid) > 10) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// waitIdle with a watchdog: a batch that never ends fails the test instead of hanging it.
// Returns how long it took.
double waitIdleWatched(BatchModel& model, int seconds = 120) {
    const auto start = Clock::now();
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        while (!done && Clock::now() - start < std::chrono::seconds(seconds))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!done) {
            std::fprintf(stderr, "batch did not finish within %d s\n", seconds);
            std::abort();
        }
    });
    model.waitIdle();
    done = true;
    watchdog.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST(Isolation, AWorkerKilledFromOutsideFailsItsFileAndTheNextOneConverts) {
    TempDir dir;
    writeSlowPng(dir.path() / "slow.png");
    writeSmallPng(dir.path() / "small.png");
    BatchModel model(1);
    model.drop({dir.str() + "slow.png", dir.str() + "small.png"}, "Jpg");
    const int pid = waitForBusyWorker(model);
    ASSERT_GT(pid, 0) << "no worker started converting";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    waitIdleWatched(model);

    ASSERT_EQ(model.rows().size(), 2u);
    EXPECT_EQ(model.rows()[0].result, RowResult::Fail);
    EXPECT_EQ(model.rows()[0].reason, "decoder crashed");
    EXPECT_EQ(model.rows()[1].result, RowResult::Success) << model.rows()[1].reason;
    EXPECT_EQ(model.total(), 2u);
    EXPECT_EQ(model.fail(), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "slow_Q.jpg"));
    EXPECT_TRUE(decodeWithImageMagick(dir.path() / "small_Q.jpg").has_value());
    // The dead worker was replaced by a new one.
    const auto pids = model.workerPids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_NE(pids[0], pid);
}

TEST(Isolation, LimitsFailTheFileWithAReasonAndTheWorkerIsReplaced) {
    TempDir dir;
    writeSlowPng(dir.path() / "slow.png");
    writeSmallPng(dir.path() / "small.png");
    struct Case {
        const char* name;
        WorkerLimits limits;
        std::vector<std::string> reasons;  // any of these
    };
    const Case cases[] = {
        {"cpu", {std::uint64_t{6} << 30, 1, 0, true}, {"took longer than 1 s"}},
        {"wall clock", {std::uint64_t{6} << 30, 0, 1, true}, {"took longer than 1 s"}},
        // 256 MB of grey does not fit beside the program itself in 256 MB.
        {"memory", {std::uint64_t{256} << 20, 0, 0, true}, {"needs more than 256 MB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Workers built with AddressSanitizer run without the cap; the plain build checks this row.
        if (!workersCapAddressSpace() && std::string_view(c.name) == "memory") continue;
        BatchModel model(1, c.limits);
        model.drop({dir.str() + "slow.png", dir.str() + "small.png"}, "Jpg");
        waitIdleWatched(model);
        ASSERT_EQ(model.rows().size(), 2u);
        EXPECT_EQ(model.rows()[0].result, RowResult::Fail);
        EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), model.rows()[0].reason), c.reasons.end())
            << model.rows()[0].reason;
        EXPECT_EQ(model.rows()[1].result, RowResult::Success) << model.rows()[1].reason;
        EXPECT_FALSE(fs::exists(dir.path() / "slow_Q.jpg"));
        fs::remove(dir.path() / "small_Q.jpg");
    }
}

TEST(Isolation, CancelEndsTheRunningConversionsToo) {
    TempDir dir;
    for (const char* name : {"a.png", "b.png", "c.png"}) writeSlowPng(dir.path() / name);
    BatchModel model(2);
    model.drop({dir.str() + "a.png", dir.str() + "b.png", dir.str() + "c.png"}, "Jpg");
    ASSERT_GT(waitForBusyWorker(model), 0);
    const auto before = model.workerPids();
    model.cancel();
    const double seconds = waitIdleWatched(model, 30);
    std::printf("[ idle %.3f s after cancel ]\n", seconds);
    for (const BatchRow& r : model.rows()) EXPECT_EQ(r.result, RowResult::Cancelled) << r.name;
    EXPECT_EQ(model.total(), 0u);
    EXPECT_FALSE(model.busy());
    for (int pid : before) EXPECT_EQ(cpuTicks(pid), -1) << "worker " << pid << " still there";
    for (const char* name : {"a_Q.jpg", "b_Q.jpg", "c_Q.jpg"}) EXPECT_FALSE(fs::exists(dir.path() / name));

    // The batch is usable at once afterwards.
    writeSmallPng(dir.path() / "small.png");
    model.drop({dir.str() + "small.png"}, "Bmp");
    waitIdleWatched(model);
    EXPECT_EQ(model.rows().back().result, RowResult::Success) << model.rows().back().reason;
}

namespace {

// Runs in a worker: tries what the sandbox forbids, answers each errno (0: allowed).
Result<WorkerParts> tryForbidden(WorkerParts) {
    std::string out;
    auto note = [&](int rc) { out += std::to_string(rc < 0 ? errno : 0) + " "; };
    note(::open("/etc/hostname", O_RDONLY));
    note(::openat(AT_FDCWD, "/tmp", O_RDONLY | O_DIRECTORY));
    note(::socket(AF_INET, SOCK_STREAM, 0));
    int pair[2];
    note(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    note(::execv("/bin/true", argv));
    note(::unlink("/tmp/pixmuter-sandbox-probe"));
    note(::mkdir("/tmp/pixmuter-sandbox-probe", 0700));
    // What a decoder does need still works.
    void* p = std::malloc(64 << 20);
    note(p ? 0 : -1);
    std::free(p);
    std::thread t([] {});
    t.join();
    return WorkerParts{Bytes(out.begin(), out.end())};
}

const WorkerService kProbe("sandbox-probe", tryForbidden);

}  // namespace

TEST(Isolation, AWorkerCannotOpenFilesMakeSocketsOrStartPrograms) {
    WorkerProcess worker(kProbe, conversionLimits());
    WorkerFailure failure = WorkerFailure::None;
    auto answer = worker.run({}, failure);
    ASSERT_EQ(failure, WorkerFailure::None);
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(answer->size(), 1u);
    const std::string got((*answer)[0].begin(), (*answer)[0].end());
    const std::string eperm = std::to_string(EPERM) + " ";
    std::string expected;
    for (int i = 0; i < 7; ++i) expected += eperm;
    expected += "0 ";
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(fs::exists("/tmp/pixmuter-sandbox-probe"));
}

namespace {

// A TIFF of one uncompressed strip whose header alone asks for the memory: the strip
// holds 8 bytes of data whatever width, height and samples say.
Bytes hostileTiff(std::uint32_t width, std::uint32_t height, std::uint16_t samples, std::uint16_t planar) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    const std::uint32_t stripAt = 8;
    const std::vector<Entry> entries = {
        {256, 4, width}, {257, 4, height}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1}, {273, 4, stripAt},
        {277, 3, samples}, {278, 4, height}, {279, 4, 8}, {284, 3, planar},
    };
    Bytes out = {'I', 'I', 42, 0, 16, 0, 0, 0};  // the directory follows the strip
    out.resize(16, 0x55);
    auto put = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(entries.size()), 2);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(1, 4);
        put(e.value, 4);  // a SHORT sits in the low half, little-endian
    }
    put(0, 4);
    return out;
}

}  // namespace

// Small files whose headers ask for gigabytes fail fast and small in the engine itself:
// through a worker capped at 512 MB, the reason is the decoder's own refusal, not the
// cap's.
TEST(Isolation, HostileHeadersFailWithinASmallMemoryCap) {
    struct Case {
        const char* name;
        Bytes file;
        const char* reason;
    };
    const Case cases[] = {
        {"TIFF, 1000 samples per pixel", hostileTiff(1000, 1000, 1000, 1), "too many TIFF samples per pixel"},
        {"TIFF, 65535 samples per pixel", hostileTiff(64, 64, 65535, 1), "too many TIFF samples per pixel"},
        // 16 planes of 4000 x 60000: 240 MB a plane, 3.8 GB together.
        {"TIFF, separate planes", hostileTiff(4000, 60000, 16, 2), "TIFF strip too large"},
    };
    TempDir dir;
    WorkerLimits limits = conversionLimits();
    limits.addressSpaceBytes = std::uint64_t{512} << 20;
    IsolatedTranscoder transcoder(limits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.path() / "x.tif", c.file);
        const auto start = Clock::now();
        const ConvertOutcome out = ConvertImageEx("Png", dir.str() + "x.tif", dir.str(), "x",
                                                  [&](ByteView s, const std::string& f, bool check) { return transcoder(s, f, check); });
        std::printf("[ %s: %zu bytes, %.3f s, %s ]\n", c.name, c.file.size(),
                    std::chrono::duration<double>(Clock::now() - start).count(), out.reason.c_str());
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.reason, c.reason);
        EXPECT_FALSE(fs::exists(dir.path() / "x_Q.png"));
    }
}
