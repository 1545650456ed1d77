// Conversions in worker processes: a worker that dies, runs out of time or memory, or
// is cancelled fails (or cancels) its own row only; the batch goes on; and a worker
// cannot open files or sockets or start programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "batch/BatchModel.h"
#include "imaging/Codec.h"
#include "workers/Isolation.h"
#include "imaging/MemoryBudget.h"
#include "workers/MemoryPool.h"
#include "tests/robustness/HostileFiles.h"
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

// The call a process is blocked in, from /proc (-1 while it runs or once it is gone),
// and the call's first argument.
std::pair<long, long> blockedIn(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string nr, arg;
    if (!(in >> nr >> arg) || nr == "running") return {-1, -1};
    return {std::stol(nr), std::stol(arg, nullptr, 16)};
}

// Waits until each worker is blocked in the peek on its socket that starts every request:
// a worker just started has then loaded all it holds while idle. False after 60 s.
bool waitUntilWaitingForRequests(const std::function<std::vector<int>()>& pids, std::size_t count) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
        const std::vector<int> now = pids();
        if (now.size() == count && std::all_of(now.begin(), now.end(), [](int pid) {
                return pid > 0 && blockedIn(pid).first == SYS_recvfrom;
            }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits until one of these workers has asked its parent for memory and waits for the
// answer: blocked reading its socket (fd 3), where an idle one peeks. Its pid; 0 after 60 s.
int waitUntilWaitingForMemory(const std::vector<int>& pids) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
        for (int pid : pids)
            if (blockedIn(pid) == std::pair<long, long>{SYS_read, 3}) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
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

// A worker's quantizer works on one thread (the pool already fills the cores; its idle
// threads would spin against the other workers), and the palette is the one this
// process, with its full team, makes.
TEST(Isolation, AWorkerQuantizesOnOneThreadToTheSamePalette) {
    TempDir dir;
    ASSERT_EQ(run("convert-im6.q16 -size 900x700 plasma:fractal -seed 7 -depth 8 " +
                  shellQuote((dir.path() / "plasma.png").string())),
              0);
    const Bytes source = readFile(dir.path() / "plasma.png");
    auto here = transcode(source, "Gif");
    ASSERT_TRUE(here) << here.error().message;

    IsolatedTranscoder worker;
    auto there = worker(source, "Gif", false);
    ASSERT_TRUE(there) << there.error().message;
    EXPECT_TRUE(std::ranges::equal(here->bytes(), there->bytes()));
    ASSERT_GT(worker.pid(), 0);
    const fs::directory_iterator tasks("/proc/" + std::to_string(worker.pid()) + "/task");
    EXPECT_EQ(std::distance(tasks, fs::directory_iterator{}), 1);
}

TEST(Isolation, LimitsFailTheFileWithAReasonAndTheWorkerIsReplaced) {
    TempDir dir;
    writeSlowPng(dir.path() / "slow.png");
    writeSmallPng(dir.path() / "small.png");
    struct Case {
        const char* name;
        WorkerLimits limits;
        const char* format;  // JPEG takes the slow picture about 4 s to encode, past a 1 s limit
        const char* ext;
        std::vector<std::string> reasons;  // any of these
    };
    const Case cases[] = {
        {"cpu", {std::uint64_t{6} << 30, 1, 0, true}, "Jpg", "jpg", {"took longer than 1 s"}},
        {"wall clock", {std::uint64_t{6} << 30, 0, 1, true}, "Jpg", "jpg", {"took longer than 1 s"}},
        // 256 MB of grey does not fit beside the program itself in 256 MB: refused as
        // soon as the header says how large it is (its rows streamed into the JPEG hold 8
        // bytes a pixel), the 1.8 MB source set aside.
        {"memory", {std::uint64_t{256} << 20, 0, 0, true}, "Jpg", "jpg", {"too large for Jpg: needs 1.9 GB, 254 MB allowed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Workers built with AddressSanitizer run without the cap; the plain build checks this row.
        if (!workersCapAddressSpace() && std::string_view(c.name) == "memory") continue;
        BatchModel model(1, c.limits);
        model.drop({dir.str() + "slow.png", dir.str() + "small.png"}, c.format);
        waitIdleWatched(model);
        ASSERT_EQ(model.rows().size(), 2u);
        EXPECT_EQ(model.rows()[0].result, RowResult::Fail);
        EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), model.rows()[0].reason), c.reasons.end())
            << model.rows()[0].reason;
        EXPECT_EQ(model.rows()[1].result, RowResult::Success) << model.rows()[1].reason;
        EXPECT_FALSE(fs::exists(dir.path() / (std::string("slow_Q.") + c.ext)));
        EXPECT_TRUE(fs::exists(dir.path() / (std::string("small_Q.") + c.ext)));
        fs::remove(dir.path() / (std::string("small_Q.") + c.ext));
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
Result<WorkerParts> tryForbidden(const std::vector<ByteView>&) {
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
        // 16 planes of 4000 x 60000: 240 MB a plane, 3.8 GB together. Its picture alone
        // needs more than the worker may hold, which is decided first, from the header
        // (the strip budget is BadInput.TiffBlocksClaimingMoreThanTheirDataFailSmall's).
        // Workers built with AddressSanitizer run uncapped: there the strip budget refuses it.
        {"TIFF, separate planes", hostileTiff(4000, 60000, 16, 2),
         workersCapAddressSpace() ? "too large for Png: needs 2.7 GB, 512 MB allowed" : "TIFF strip too large"},
    };
    TempDir dir;
    WorkerLimits limits = conversionLimits();
    limits.addressSpaceBytes = std::uint64_t{512} << 20;
    IsolatedTranscoder transcoder(limits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.path() / "x.tif", c.file);
        const auto start = Clock::now();
        const ConvertOutcome out = ConvertImageEx("Png", dir.str() + "x.tif", dir.str(), "x", ConvertOptions{}, transcoder);
        std::printf("[ %s: %zu bytes, %.3f s, %s ]\n", c.name, c.file.size(),
                    std::chrono::duration<double>(Clock::now() - start).count(), out.reason.c_str());
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.reason, c.reason);
        EXPECT_FALSE(fs::exists(dir.path() / "x_Q.png"));
    }
}

// The process-wide memory pool: every conversion takes its frame's need from one pool
// (here a small one of the test's own), waits when it is taken, and never fails for
// waiting.
namespace {

// The request header and answer as the worker code lays them out (see the forger below).
struct ForgedRequest {
    std::uint32_t parts, cpuSeconds;
    std::uint64_t sizes[16], memoryHeld;
    std::uint32_t answerMemory, reserved;
};
struct ForgedAnswer {
    std::uint32_t ok = 1, kind = 0, parts = 0, inParentsFile = 0;
    char message[96] = {};
    std::uint64_t sizes[16] = {};
};

// Runs in a worker as a decoder taken over on one file would, to reach the next file's
// source: it answers its own request itself, then takes the next request off the
// worker's socket (fd 3) and tries to change, shrink or map writable the memory file the
// source came in. It answers with each errno (0: allowed) and the file's first bytes as
// it reads them, then waits for the next request or the end.
Result<WorkerParts> tamperWithRequests(const std::vector<ByteView>&) {
    ForgedAnswer empty;
    if (::send(3, &empty, sizeof empty, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof empty)) ::_exit(3);
    for (;;) {
        ForgedRequest header{};
        iovec iov{&header, sizeof header};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t k = ::recvmsg(3, &msg, MSG_WAITALL);
        if (k == 0) ::_exit(0);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (k != static_cast<ssize_t>(sizeof header) || !c || c->cmsg_len != CMSG_LEN(2 * sizeof(int))) ::_exit(3);
        int fds[2];
        std::memcpy(fds, CMSG_DATA(c), sizeof fds);
        const int source = fds[0], answer = fds[1];
        std::string out;
        auto note = [&](bool failed) { out += std::to_string(failed ? errno : 0) + " "; };
        note(::pwrite(source, "XXXX", 4, 0) < 0);
        void* shared = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, source, 0);
        note(shared == MAP_FAILED);
        if (shared != MAP_FAILED) std::memcpy(shared, "YYYY", 4);
        note(::fallocate(source, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) != 0);
        note(::fcntl(source, F_ADD_SEALS, F_SEAL_WRITE) != 0);
        char first[4] = {};
        if (::pread(source, first, sizeof first, 0) != sizeof first) ::_exit(3);
        // Last, so that a worker that could shrink the file still answers what it did.
        note(::ftruncate(source, 0) != 0);
        out.append(first, sizeof first);
        ::close(source);
        ForgedAnswer reply;
        reply.parts = 1;
        reply.inParentsFile = 1;
        reply.sizes[0] = out.size();
        if (::pwrite(answer, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) ::_exit(3);
        ::close(answer);
        if (::send(3, &reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) ::_exit(3);
    }
}

const WorkerService kTamperer("request-tamperer", tamperWithRequests);

}  // namespace

// A source read straight into the worker's request memory is the parent's view of it too,
// written out as the result when the format stays. The worker gets that memory read-only:
// taken over, it can neither change nor shrink what the parent will write (a shrunk
// mapping would take the parent down when read).
TEST(Isolation, AWorkerCannotChangeOrShrinkAStagedSource) {
    WorkerProcess worker(kTamperer, conversionLimits());
    WorkerFailure failure = WorkerFailure::None;
    const std::string takeOver = "take over";
    auto first = worker.run({ByteView(reinterpret_cast<const std::uint8_t*>(takeOver.data()), takeOver.size())}, failure);
    ASSERT_EQ(failure, WorkerFailure::None);
    ASSERT_TRUE(first) << first.error().message;
    for (std::size_t size : {std::size_t{4096}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        Bytes expected(size);
        for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<std::uint8_t>('a' + i % 23);
        const WorkerProcess::Staged staged = worker.stageFirstPart(size);
        ASSERT_NE(staged.data, nullptr);
        std::memcpy(staged.data, expected.data(), size);
        const ByteView source(staged.data, size);
        auto answer = worker.run({source}, failure);
        ASSERT_EQ(failure, WorkerFailure::None);
        ASSERT_TRUE(answer) << answer.error().message;
        ASSERT_EQ(answer->size(), 1u);
        const std::string got((*answer)[0].begin(), (*answer)[0].end());
        // Write, shared writable map, punch a hole, seal, truncate: all refused; and the
        // worker did read the source where it was staged. (Checked before the source is
        // read again below: had it been shrunk, that read would fault.)
        const std::string refused = std::to_string(EBADF) + " " + std::to_string(EACCES) + " " + std::to_string(EBADF) +
                                    " " + std::to_string(EPERM) + " " + std::to_string(EINVAL) + " ";
        ASSERT_EQ(got, refused + "abcd");
        // Every byte still there and unchanged.
        EXPECT_TRUE(std::equal(source.begin(), source.end(), expected.begin()));
    }
}

// Converted by the batch's own worker, a source that stays in its format is written out
// from where it was staged, byte for byte: each file's own bytes, also when the next one
// goes into the memory kept from the last.
TEST(Isolation, AResultCopiedFromAStagedSourceIsTheSourceByteForByte) {
    TempDir dir;
    struct Source {
        const char* name;
        const char* make;
        std::uint32_t width, height;
    };
    const Source sources[] = {
        {"a.png", "-size 40x30 gradient:red-blue", 40, 30},
        {"b.png", "-size 24x16 gradient:green-yellow", 24, 16},
        {"c.png", "-size 33x9 plasma:fractal -seed 4", 33, 9},
    };
    IsolatedTranscoder transcoder;
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        const fs::path path = dir.path() / source.name;
        ASSERT_EQ(run(std::string("convert-im6.q16 ") + source.make + " " + shellQuote(path.string())), 0);
        const std::string base = fs::path(source.name).stem().string();
        const ConvertOutcome copy = ConvertImageEx("Png", path.string(), dir.str(), base, ConvertOptions{}, transcoder);
        ASSERT_TRUE(copy.ok) << copy.reason;
        EXPECT_EQ(readFile(copy.destination), readFile(path));
        // And one made anew from it decodes elsewhere to that picture.
        const ConvertOutcome bmp = ConvertImageEx("Bmp", path.string(), dir.str(), base, ConvertOptions{}, transcoder);
        ASSERT_TRUE(bmp.ok) << bmp.reason;
        const auto back = decodeWithImageMagick(bmp.destination);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, source.width);
        EXPECT_EQ(back->height, source.height);
    }
}

namespace {

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Runs in a worker as a decoder taken over by a hostile file would: it forges the answer
// on the worker's socket (fd 3) itself, in the layout the worker code uses (a 112-byte
// header, then 16 part sizes), passing a memory file that it does not seal (request
// "unsealed") or seals only against writes, so that it could still shrink it under the
// parent's mapping ("shrinkable"), or saying that the answer is in the memory file the
// parent gave for it when that holds less than it claims ("overclaim"). Then it waits
// to be ended.
Result<WorkerParts> forgeAnswer(const std::vector<ByteView>& request) {
    const std::string how = request.size() == 1 ? std::string(request[0].begin(), request[0].end()) : "";
    const int fd = ::memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    const std::string bytes(1 << 16, 'x');
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(3);
    if (how == "shrinkable" && ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW) != 0) ::_exit(3);
    struct {
        std::uint32_t ok = 1, kind = 0, parts = 1, inParentsFile = 0;
        char message[96] = {};
        std::uint64_t sizes[16] = {};
    } reply;
    reply.sizes[0] = bytes.size();
    if (how == "overclaim") {
        reply.inParentsFile = 1;
        reply.sizes[0] = std::uint64_t{1} << 30;
        if (::send(3, &reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) ::_exit(3);
        for (;;) ::pause();
    }
    iovec iov{&reply, sizeof reply};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (::sendmsg(3, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) ::_exit(3);
    // Shrunk once the parent may have mapped it: a mapping of it would now fault.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::ftruncate(fd, 0) != 0) ::_exit(4);
    for (;;) ::pause();
}

const WorkerService kForger("answer-forger", forgeAnswer);

}  // namespace

// The parent writes a worker's result from the worker's own memory file, mapped: only
// one the worker can no longer change or shrink is taken, as a shrunk mapping would
// take the parent down when read.
TEST(Isolation, AnAnswerTheWorkerCouldStillChangeIsRefused) {
    for (const std::string how : {"unsealed", "shrinkable", "overclaim"}) {
        SCOPED_TRACE(how);
        WorkerProcess worker(kForger, conversionLimits());
        WorkerFailure failure = WorkerFailure::None;
        const ByteView part(reinterpret_cast<const std::uint8_t*>(how.data()), how.size());
        auto answer = worker.run({part}, failure);
        EXPECT_EQ(failure, WorkerFailure::Crashed);
        ASSERT_FALSE(answer);
        // Had it been mapped, reading it after the worker shrank the file would fault.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A converter's own answer is sealed and comes back whole.
    IsolatedTranscoder transcoder;
    const auto png = png::encode(makeTestImage(5, 3, PixelLayout::Rgb8), EncodeOptions{});
    ASSERT_TRUE(png) << png.error().message;
    const auto out = transcoder(*png, "Bmp", false);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->encoded.empty());
    const ByteView bmp = out->bytes();
    ASSERT_GT(bmp.size(), 54u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(bmp[2] | bmp[3] << 8 | bmp[4] << 16 | bmp[5] << 24, static_cast<int>(bmp.size()));
}

// A BMP is made in the worker's answer memory itself, which holds the last answer's bytes:
// every header field and row padding is written all the same, so each result is the one
// made in this process, byte for byte, whatever came before it (a large picture first,
// then rows with padding, a palette, a grey picture, one pixel; JPEGs decoded straight
// into the answer, in colour, grey and turned by their EXIF).
TEST(Isolation, ABmpMadeInTheAnswerMemoryIsTheOneMadeInProcess) {
    struct Case {
        const char* name;
        Bytes source;
    };
    const auto png = [](const Image& image) { return png::encode(image, EncodeOptions{}).value(); };
    const Case cases[] = {
        {"rgba 300x200", png(makeTestImage(300, 200, PixelLayout::Rgba8))},
        {"rgb 33x9 (row padding)", png(makeTestImage(33, 9, PixelLayout::Rgb8))},
        {"palette 5x3", png(makeIndexedImage(5, 3, 7, false))},
        {"grey 7x5", png(makeTestImage(7, 5, PixelLayout::Gray8))},
        {"rgba 301x2", png(makeTestImage(301, 2, PixelLayout::Rgba8))},
        {"rgb 1x1", png(makeTestImage(1, 1, PixelLayout::Rgb8))},
        {"jpeg 227x149", readFile(fixture("libjpeg-turbo/testimages/testorig.jpg"))},
        {"jpeg 33x33 (row padding)", readFile(fixture("jpeg-decoder/reftest/mozilla/jpg-size-33x33.jpg"))},
        {"jpeg grey", readFile(fixture("jpeg-decoder/reftest/mozilla/jpg-gray.jpg"))},
        {"jpeg turned", readFile(fixture("exif-orientation-examples/Landscape_6.jpg"))},
    };
    IsolatedTranscoder transcoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto here = transcode(c.source, "Bmp");
        ASSERT_TRUE(here) << here.error().message;
        const auto there = transcoder(c.source, "Bmp", false);
        ASSERT_TRUE(there) << there.error().message;
        const ByteView made = there->bytes();
        ASSERT_EQ(made.size(), here->encoded.size());
        EXPECT_TRUE(std::equal(made.begin(), made.end(), here->encoded.begin()));
    }
}

namespace {

// Runs in a worker: "threads" answers this process's id and its parent's after four
// threads have taken turns on a lock; "abort" aborts.
Result<WorkerParts> twinRequest(const std::vector<ByteView>& request) {
    if (request.size() != 1) return makeError(ErrorKind::Internal, "bad request");
    const std::string what(request[0].begin(), request[0].end());
    if (what == "abort") std::abort();
    std::mutex lock;
    long sum = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                const std::lock_guard<std::mutex> hold(lock);
                sum += static_cast<long>(std::vector<int>(64, 1).size());
            }
        });
    for (auto& t : threads) t.join();
    const std::string out = std::to_string(::getpid()) + " " + std::to_string(::getppid()) + " " + std::to_string(sum);
    return WorkerParts{Bytes(out.begin(), out.end())};
}

const WorkerService kTwin("twin", twinRequest);

std::string commOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

// Workers made by the fork server are this program's own children, as those started by
// running the program again are: waited for, killed and replaced the same way. One that
// aborts takes only itself: the next comes from the same fork server.
TEST(Isolation, WorkersAreThisProgramsChildrenAndACrashTakesOnlyItself) {
    const bool forked = std::getenv("PIXMUTER_TEST_EXEC_WORKERS") == nullptr;
    WorkerProcess worker(kTwin, conversionLimits());
    int previous = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(worker.start());
        const int pid = worker.pid();
        ASSERT_GT(pid, 0);
        EXPECT_NE(pid, previous);
        const std::string threads = "threads";
        WorkerFailure failure = WorkerFailure::None;
        auto answer = worker.run({ByteView(reinterpret_cast<const std::uint8_t*>(threads.data()), threads.size())}, failure);
        ASSERT_EQ(failure, WorkerFailure::None);
        ASSERT_TRUE(answer) << answer.error().message;
        const std::string text((*answer)[0].begin(), (*answer)[0].end());
        EXPECT_EQ(text, std::to_string(pid) + " " + std::to_string(::getpid()) + " 256000");
        // The fork server names what it makes; a program started again is "exe".
        EXPECT_EQ(commOf(pid), forked ? "pixmuter-twin" : "exe");
        const std::string abort = "abort";
        answer = worker.run({ByteView(reinterpret_cast<const std::uint8_t*>(abort.data()), abort.size())}, failure);
        EXPECT_EQ(failure, WorkerFailure::Crashed);
        EXPECT_FALSE(answer);
        EXPECT_EQ(worker.pid(), 0);
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the crashed worker was not waited for";
        previous = pid;
    }
}

namespace {

// Runs in a worker: asks for a w x h RGBA frame (and then for a second, larger one when
// given), touches half the need so that it is really resident, holds it `hold` ms, and
// answers when the first grant came and when it let go (steady clock, shared by all
// processes here).
Result<WorkerParts> holdMemory(const std::vector<ByteView>& request) {
    if (request.size() != 1) return makeError(ErrorKind::Internal, "bad request");
    unsigned w = 0, h = 0, w2 = 0, h2 = 0, hold = 0;
    const std::string text(request[0].begin(), request[0].end());
    if (std::sscanf(text.c_str(), "%u %u %u %u %u", &w, &h, &w2, &h2, &hold) != 5)
        return makeError(ErrorKind::Internal, "bad request");
    if (auto st = checkFrameSize(w, h, 4); !st) return st.error();
    const std::int64_t granted = monotonicNs();
    // Mapped and unmapped here, past the allocator: one that keeps freed blocks (the
    // sanitizer's quarantine) would leave it resident after the worker let go of it.
    const std::size_t size = conversionNeed(w, h, 4) / 2;
    void* touched = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (touched == MAP_FAILED) return makeError(ErrorKind::TooLarge, "out of memory");
    std::memset(touched, 1, size);
    struct Unmap {
        void* p;
        std::size_t n;
        ~Unmap() { ::munmap(p, n); }
    } unmap{touched, size};
    if (w2)
        if (auto st = checkFrameSize(w2, h2, 4); !st) return st.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    const std::string out = std::to_string(granted) + " " + std::to_string(monotonicNs()) + " " + std::to_string(size);
    return WorkerParts{Bytes(out.begin(), out.end())};
}

const WorkerService kHolder("memory-holder", holdMemory);

struct Held {
    Result<WorkerAnswer> answer = makeError(ErrorKind::Internal, "not run");
    WorkerFailure failure = WorkerFailure::None;
    std::int64_t from = 0, to = 0;
};

Held askToHold(WorkerProcess& worker, const std::string& what) {
    Held held;
    const ByteView part(reinterpret_cast<const std::uint8_t*>(what.data()), what.size());
    held.answer = worker.run({part}, held.failure);
    if (held.answer && held.answer->size() == 1) {
        const std::string text((*held.answer)[0].begin(), (*held.answer)[0].end());
        long long a = 0, b = 0;
        if (std::sscanf(text.c_str(), "%lld %lld", &a, &b) == 2) held.from = a, held.to = b;
    }
    return held;
}

WorkerLimits limitsWithPool(MemoryPool& pool) {
    WorkerLimits limits = conversionLimits();
    limits.pool = &pool;
    return limits;
}

// The resident memory of a process in bytes (0 when it is gone).
std::uint64_t residentBytes(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// AddressSanitizer keeps freed blocks in a quarantine instead of giving them back, so a
// worker's resident memory would still count a frame it let go of. Workers started the
// long way after this give theirs back at once (the plain build does anyway); those made
// by the fork server keep the options the program started with.
void workersGiveFreedMemoryBack() {
    const char* now = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(now && *now ? std::string(now) + ":" : "") + "quarantine_size_mb=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// Samples the summed resident memory of this process and the given workers until
// stopped; the highest sum seen.
class TreeMemory {
public:
    explicit TreeMemory(std::function<std::vector<int>()> pids) : m_pids(std::move(pids)) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                std::uint64_t sum = residentBytes(::getpid());
                for (int pid : m_pids()) sum += residentBytes(pid);
                if (m_baseline == 0) m_baseline = sum;
                m_peak = std::max<std::uint64_t>(m_peak, sum);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~TreeMemory() { stop(); }
    std::uint64_t stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_peak;
    }
    // The first sum: the programs themselves, before any file.
    std::uint64_t baseline() const { return m_baseline; }

private:
    std::function<std::vector<int>()> m_pids;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_peak{0};
    std::atomic<std::uint64_t> m_baseline{0};
    std::thread m_thread;
};

}  // namespace

namespace {

// Runs in a worker: takes `mb` megabytes from the heap and touches them, then takes a
// block larger than the free memory the worker starts with (which it hardly touches) and
// keeps it, so that the first is not the heap's top, which glibc would give back on its
// own; then frees the first: what a conversion whose frames end mid-heap leaves behind.
Result<WorkerParts> useHeap(const std::vector<ByteView>& request) {
    static std::vector<void*> pins;
    if (request.size() != 1) return makeError(ErrorKind::Internal, "bad request");
    const std::size_t mb = std::stoul(std::string(request[0].begin(), request[0].end()));
    void* big = std::malloc(mb << 20);
    if (!big) return makeError(ErrorKind::TooLarge, "out of memory");
    std::memset(big, 1, mb << 20);
    void* pin = std::malloc(std::size_t{120} << 20);
    if (!pin) return makeError(ErrorKind::TooLarge, "out of memory");
    static_cast<char*>(pin)[0] = 1;
    pins.push_back(pin);
    std::free(big);
    return WorkerParts{Bytes{1}};
}

const WorkerService kHeapUser("heap-user", useHeap);

}  // namespace

// A worker keeps the pages its last file freed while files keep coming, so that the next
// one's frames reuse them, and gives them back once it has had no request for a while.
TEST(MemoryPool, AWorkerKeepsFreedMemoryWhileBusyAndGivesItBackWhenIdle) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed blocks in its quarantine, not glibc's heap";
#endif
    WorkerProcess worker(kHeapUser, conversionLimits());
    ASSERT_TRUE(worker.start());
    const auto ask = [&](const char* mb) {
        WorkerFailure failure = WorkerFailure::None;
        const auto answer = worker.run({ByteView(reinterpret_cast<const std::uint8_t*>(mb), std::strlen(mb))}, failure);
        ASSERT_TRUE(answer) << answer.error().message;
    };
    ask("1");
    const std::uint64_t baseline = residentBytes(worker.pid());
    // 50 ms after the answer, well within the worker's wait for the next request, the
    // 400 MB are still there (asked again should this thread have been held up past it).
    std::uint64_t kept = 0;
    for (int attempt = 0; attempt < 3 && kept <= baseline + (std::uint64_t{300} << 20); ++attempt) {
        ask("400");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kept = residentBytes(worker.pid());
    }
    EXPECT_GT(kept, baseline + (std::uint64_t{300} << 20)) << "given back while busy";
    // Idle: all but 128 MiB goes back.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (residentBytes(worker.pid()) > baseline + (std::uint64_t{160} << 20) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(residentBytes(worker.pid()), baseline + (std::uint64_t{160} << 20)) << "an idle worker kept it";
}

TEST(MemoryPool, TwoWorkersThatEachNeedMoreThanHalfTakeTurns) {
    const std::uint64_t need = conversionNeed(6000, 6000, 4);
    MemoryPool pool(need * 3 / 2);
    workersGiveFreedMemoryBack();
    WorkerProcess a(kHolder, limitsWithPool(pool)), b(kHolder, limitsWithPool(pool));
    ASSERT_TRUE(a.start() && b.start());
    // The baseline is the programs themselves, fully started.
    ASSERT_TRUE(waitUntilWaitingForRequests([&] { return std::vector<int>{a.pid(), b.pid()}; }, 2));
    TreeMemory tree([&] { return std::vector<int>{a.pid(), b.pid()}; });
    Held first, second;
    std::thread other([&] { second = askToHold(b, "6000 6000 0 0 600"); });
    first = askToHold(a, "6000 6000 0 0 600");
    other.join();
    const std::uint64_t peak = tree.stop();
    for (const Held* h : {&first, &second}) {
        ASSERT_EQ(h->failure, WorkerFailure::None);
        ASSERT_TRUE(h->answer) << h->answer.error().message;
    }
    // One held its frame while the other waited: the two spans do not overlap.
    EXPECT_TRUE(first.to <= second.from || second.to <= first.from)
        << "spans " << first.from << ".." << first.to << " and " << second.from << ".." << second.to;
    EXPECT_EQ(pool.peak(), need);
    EXPECT_EQ(pool.inUse(), 0u);
    // Each worker touched half its need (216 MB): one at a time stays under three quarters
    // of it (with room for the sanitizer's shadow of the block in that build); both at
    // once would hold the whole need.
    std::printf("[ peak of this process and both workers: %llu MB (%llu MB before), pool %llu MB ]\n",
                static_cast<unsigned long long>(peak >> 20), static_cast<unsigned long long>(tree.baseline() >> 20),
                static_cast<unsigned long long>(pool.capacity() >> 20));
    EXPECT_LT(peak, tree.baseline() + need * 3 / 4);
}

TEST(MemoryPool, AWaitingFileCanBeCancelledAndATooLargeOneFailsAtOnce) {
    const std::uint64_t need = conversionNeed(2000, 2000, 4);
    MemoryPool pool(need * 3 / 2);
    WorkerProcess holder(kHolder, limitsWithPool(pool)), waiter(kHolder, limitsWithPool(pool));
    ASSERT_TRUE(holder.start() && waiter.start());
    // The holder keeps its memory until it is cancelled at the end: whatever ends while
    // it holds did not wait for it, however slow the machine.
    Held held;
    std::atomic<bool> holderDone{false};
    std::thread holding([&] {
        held = askToHold(holder, "2000 2000 0 0 120000");
        holderDone = true;
    });
    while (pool.inUse() == 0 && !holderDone) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    Held waited;
    std::thread waiting([&] { waited = askToHold(waiter, "2000 2000 0 0 0"); });
    ASSERT_GT(waitUntilWaitingForMemory({waiter.pid()}), 0) << "the waiter never asked for its memory";
    const auto cancelAt = Clock::now();
    waiter.cancel();
    waiting.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - cancelAt).count();
    std::printf("[ waiter gone %.3f s after cancel ]\n", seconds);
    EXPECT_EQ(waited.failure, WorkerFailure::Cancelled);
    EXPECT_FALSE(holderDone) << "the cancelled waiter waited for the holder";
    EXPECT_EQ(pool.inUse(), need) << "the waiter took nothing and left nothing";

    // More than the whole pool fails at once with the reason, without waiting for the holder.
    waiter.clearCancel();
    const Held tooBig = askToHold(waiter, "4000 4000 0 0 0");
    EXPECT_FALSE(holderDone) << "the file too large for the pool waited for the holder";
    EXPECT_EQ(tooBig.failure, WorkerFailure::None);
    ASSERT_FALSE(tooBig.answer);
    EXPECT_EQ(tooBig.answer.error().message, tooLargeFor(conversionNeed(4000, 4000, 4), pool.capacity()));
    EXPECT_NE(tooBig.answer.error().message.find(", " + std::to_string(pool.capacity() >> 20) + " MB allowed"),
              std::string::npos)
        << tooBig.answer.error().message;
    EXPECT_EQ(tooBig.answer.error().kind, ErrorKind::TooLarge);
    holder.cancel();
    holding.join();
    EXPECT_EQ(held.failure, WorkerFailure::Cancelled);
    EXPECT_EQ(pool.inUse(), 0u);
}

// A file whose need grows while another holds the rest does not wait holding its share
// (two such files could wait for each other for ever): it runs again with the whole
// need asked first, and then succeeds.
TEST(MemoryPool, AFileWhoseNeedGrowsRunsAgainInsteadOfWaitingWhileHolding) {
    const std::uint64_t small = conversionNeed(1000, 1000, 4), large = conversionNeed(2000, 2000, 4);
    MemoryPool pool(large + small);
    WorkerProcess holder(kHolder, limitsWithPool(pool)), grower(kHolder, limitsWithPool(pool));
    ASSERT_TRUE(holder.start() && grower.start());
    Held held;
    std::thread holding([&] { held = askToHold(holder, "2000 2000 0 0 1000"); });
    while (pool.inUse() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Held grown = askToHold(grower, "1000 1000 2000 2000 0");
    holding.join();
    ASSERT_EQ(grown.failure, WorkerFailure::None);
    ASSERT_TRUE(grown.answer) << grown.answer.error().message;
    ASSERT_TRUE(held.answer) << held.answer.error().message;
    // Its successful run started once the holder let go.
    EXPECT_GE(grown.from, held.to);
    EXPECT_EQ(pool.peak(), large + small);
    EXPECT_EQ(pool.inUse(), 0u);
}

// Where no worker can be started, conversions in this process take from the same kind
// of pool: the same turns, and the same run again for a need that grows.
TEST(MemoryPool, ConversionsInThisProcessTakeTheirTurnsToo) {
    const std::uint64_t need = conversionNeed(2000, 2000, 4);
    MemoryPool pool(need * 3 / 2);
    struct Span {
        std::int64_t from = 0, to = 0;
        int runs = 0;
        bool ok = false;
    };
    auto convert = [&pool](Span& span, unsigned side, unsigned side2, int holdMs) {
        span.ok = withMemoryBudget<bool>(pool, [&] {
            ++span.runs;
            if (!checkFrameSize(side, side, 4)) return false;
            span.from = monotonicNs();
            if (side2 && !checkFrameSize(side2, side2, 4)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            span.to = monotonicNs();
            return true;
        });
    };
    Span a, b;
    std::thread other([&] { convert(b, 2000, 0, 300); });
    convert(a, 2000, 0, 300);
    other.join();
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_TRUE(a.to <= b.from || b.to <= a.from);
    EXPECT_EQ(pool.peak(), need);

    // One holds a quarter; beside it another's need grows past what is free: it runs
    // again once the first has let go. A smaller second frame fits in what it holds.
    Span holder, grower, grown;
    std::thread holding([&] { convert(holder, 1000, 0, 600); });
    while (pool.inUse() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    convert(grower, 2000, 1000, 0);
    EXPECT_EQ(grower.runs, 1);
    convert(grown, 2000, 2400, 0);
    holding.join();
    ASSERT_TRUE(holder.ok && grower.ok && grown.ok);
    EXPECT_EQ(grown.runs, 2);
    EXPECT_GE(grown.from, holder.to);
    EXPECT_EQ(pool.inUse(), 0u);
    // Without a conversion under way, a decoder asks nothing of any pool.
    EXPECT_TRUE(checkFrameSize(16000, 16000, 4));
}

// Real conversions through the batch with a pool that holds one of them at a time: the
// same results as one worker gives, byte for byte.
TEST(MemoryPool, ABatchWithAPoolForOneFileAtATimeGivesTheSerialResults) {
    TempDir serialDir, pooledDir;
    const char* names[] = {"a.png", "b.png", "c.png", "d.png"};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(run("convert-im6.q16 -size 1200x900 plasma:fractal -seed " + std::to_string(i + 1) + " -depth 8 " +
                      shellQuote((serialDir.path() / names[i]).string())),
                  0);
    for (const char* n : names) fs::copy_file(serialDir.path() / n, pooledDir.path() / n);
    auto paths = [&](const TempDir& d) {
        std::vector<std::string> out;
        for (const char* n : names) out.push_back(d.str() + n);
        return out;
    };
    BatchModel serial(1);
    serial.drop(paths(serialDir), "Jpg");
    waitIdleWatched(serial);

    // PNG rows streamed into the JPEG: counted at what they hold.
    const TargetNeedScope target(codecForFormat(normalizeFormatText("Jpg"))->fromSourcePeakBytesPerPixel);
    const std::uint64_t need = conversionNeed(1200, 900, 4);
    MemoryPool pool(need * 3 / 2);
    BatchModel pooled(2, limitsWithPool(pool));
    pooled.drop(paths(pooledDir), "Jpg");
    const double seconds = waitIdleWatched(pooled);
    std::printf("[ 4 files, 2 workers, pool for one: %.2f s ]\n", seconds);
    ASSERT_EQ(pooled.rows().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(pooled.rows()[i].result, RowResult::Success) << pooled.rows()[i].reason;
        const std::string result = std::string(names[i]).substr(0, 1) + "_Q.jpg";
        EXPECT_EQ(readFile(pooledDir.path() / result), readFile(serialDir.path() / result));
    }
    EXPECT_EQ(pool.peak(), need);
    EXPECT_EQ(pool.inUse(), 0u);
}

// The hostile classes, each made at test time: through a worker of its own, each fails
// or finishes, and the worker's peak memory stays within what the pool granted for the
// frame its header claims (or 256 MB for a file refused before any frame). Times are
// printed for docs/robustness.md, not asserted; a watchdog turns a hang into a failure.
namespace {

// The peak resident memory of a live process (VmHWM), in bytes.
std::uint64_t peakResident(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Aborts the test program if `seconds` pass before it is destroyed.
class Watchdog {
public:
    Watchdog(const char* what, int seconds) {
        m_thread = std::thread([this, what, seconds] {
            std::unique_lock lock(m_mutex);
            if (!m_done.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_finished; })) {
                std::fprintf(stderr, "%s did not end within %d s\n", what, seconds);
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

}  // namespace

TEST(HostileFiles, BuildersMakeWhatTheySayAsIndependentDecodersRead) {
    namespace h = pix::test::hostile;
    TempDir dir;
    writeFile(dir.path() / "scans.jpg", h::progressiveJpegOfEmptyScans(64, 3));
    writeFile(dir.path() / "claim.png", h::pngClaiming(64, 40));
    writeFile(dir.path() / "zero.webp", h::zeroCostLosslessWebp(64, 48));
    writeFile(dir.path() / "screen.gif", h::bigScreenGif(64));
    std::string out;
    // djpeg reads the empty scans as grey with a warning; ImageMagick states the sizes.
    ASSERT_EQ(run("djpeg -pnm " + shellQuote(dir.str() + "scans.jpg") + " 2>/dev/null | head -c 16", &out), 0);
    EXPECT_EQ(out.substr(0, 9), "P5\n64 64\n");
    ASSERT_EQ(run("identify-im6.q16 -ping -format '%w x %h\\n' " + shellQuote(dir.str() + "claim.png") + " 2>/dev/null", &out), 0);
    EXPECT_EQ(out, "64 x 40\n");
    ASSERT_EQ(run("dwebp -quiet -pam " + shellQuote(dir.str() + "zero.webp") + " -o " + shellQuote(dir.str() + "zero.pam"), &out), 0);
    auto zero = decodeWithImageMagick(dir.path() / "zero.pam");
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->width, 64u);
    EXPECT_EQ(zero->height, 48u);
    ASSERT_EQ(run("identify-im6.q16 -format '%W x %H %w x %h %k\\n' " + shellQuote(dir.str() + "screen.gif") + " 2>/dev/null", &out), 0);
    EXPECT_EQ(out, "64 x 64 16 x 16 256\n");
    // libtiff reads every strip of every plane of the TIFFs of extra samples.
    for (bool planes : {true, false}) {
        SCOPED_TRACE(planes ? "planes" : "interleaved");
        const std::string file = dir.str() + "extras.tif";
        writeFile(file, h::tiffOfExtraSamples(64, 32, 16, planes, 8));
        ASSERT_EQ(run("tiffdump " + shellQuote(file), &out), 0);
        EXPECT_NE(out.find("SamplesPerPixel (277) SHORT (3) 1<16>"), std::string::npos) << out;
        EXPECT_NE(out.find(planes ? "PlanarConfig (284) SHORT (3) 1<2>" : "PlanarConfig (284) SHORT (3) 1<1>"), std::string::npos);
        EXPECT_NE(out.find(planes ? "StripOffsets (273) LONG (4) 64<" : "StripOffsets (273) LONG (4) 4<"), std::string::npos);
        ASSERT_EQ(run("tiffinfo -D " + shellQuote(file) + " 2>&1", &out), 0);
        EXPECT_NE(out.find("Image Width: 64 Image Length: 32"), std::string::npos) << out;
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    }
}

TEST(HostileFiles, EachClassFailsOrFinishesWithinItsBudget) {
    namespace h = pix::test::hostile;
    struct Case {
        const char* name;
        Bytes file;
        bool finishes;          // a legitimate picture after all: it converts
        const char* reason;     // when it fails
        std::uint64_t budget;   // the worker's peak may not pass this
    };
    const std::uint64_t small = std::uint64_t{256} << 20;
    const TargetNeedScope target(codecForFormat(normalizeFormatText("Png"))->peakBytesPerPixel);
    // The grid needs a real AV1 tile: avifenc writes a flat 512 x 512 one, the script
    // refers to it from every cell of a 32 x 32 grid (16384 x 16384).
    TempDir dir;
    ASSERT_EQ(run("convert-im6.q16 -size 512x512 xc:'#3080c0' " + shellQuote(dir.str() + "tile.png") + " && avifenc -y 420 " +
                  shellQuote(dir.str() + "tile.png") + " " + shellQuote(dir.str() + "tile.avif") + " >/dev/null && python3 " +
                  shellQuote(std::string(PIXMUTER_FIXTURES) + "/../robustness/avif_grid.py") + " " +
                  shellQuote(dir.str() + "tile.avif") + " 32 32 " + shellQuote(dir.str() + "grid.avif")),
              0);
    const Case cases[] = {
        {"ICO, 600 entries of one PNG claiming 16384 x 16384", h::icoOfOnePng(600, h::pngClaiming(16384, 16384)), false,
         "truncated PNG", small},
        {"progressive JPEG, 16384 x 16384, 500 empty scans", h::progressiveJpegOfEmptyScans(16384, 500), false,
         "corrupt JPEG: too many scans", conversionNeed(16384, 16384, 1)},
        {"PNG claiming 16384 x 16384 over one row of data", h::pngClaiming(16384, 16384), false, "truncated PNG", small},
        {"BMP of 32 x 24 carrying a PNG of 16384 x 16384", h::bmpCarrying(32, 24, h::pngClaiming(16384, 16384), true),
         false, "BMP's embedded PNG is 16384 x 16384, not 32 x 24", small},
        {"BMP of 32 x 24 carrying a JPEG of 16384 x 16384",
         h::bmpCarrying(32, 24, h::progressiveJpegOfEmptyScans(16384, 10), false), false,
         "BMP's embedded JPEG is 16384 x 16384, not 32 x 24", small},
        {"lossless WebP, 16383 x 16383, pixels of no bits", h::zeroCostLosslessWebp(16383, 16383), true, nullptr,
         conversionNeed(16383, 16383, 4)},
        {"GIF, 16384 x 16384 screen, one 16 x 16 frame of 256 colours", h::bigScreenGif(16384), true, nullptr,
         conversionNeed(16384, 16384, 4)},
        {"AVIF grid of 32 x 32 cells, all one 512 x 512 tile", readFile(dir.path() / "grid.avif"), true, nullptr,
         conversionNeed(16384, 16384, 4)},
        // Only the grey is kept: the 15 extras are never unpacked, and in planes never read.
        {"TIFF, 16384 x 16384 grey + 15 extra samples in planes", h::tiffOfExtraSamples(16384, 16384, 16, true, 64), true,
         nullptr, conversionNeed(16384, 16384, 1)},
        {"TIFF, 16384 x 16384 grey + 15 extra samples interleaved", h::tiffOfExtraSamples(16384, 16384, 16, false, 16),
         true, nullptr, conversionNeed(16384, 16384, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Under the sanitizers a gigapixel decode takes minutes (and their shadow memory
        // counts): the plain build checks the pictures that finish.
        if (c.finishes && !workersCapAddressSpace()) continue;
        IsolatedTranscoder transcoder;
        transcoder.start();
        const auto start = Clock::now();
        Result<Transcoded> out = makeError(ErrorKind::Internal, "not run");
        {
            Watchdog watchdog(c.name, 240);
            // Decoding is what is hostile: the check stops before the encoder.
            out = transcoder(c.file, "Png", true);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::uint64_t peak = transcoder.pid() ? peakResident(transcoder.pid()) : 0;
        std::printf("[ %s: %zu bytes, %.2f s, worker peak %llu MB (budget %llu MB), %s ]\n", c.name, c.file.size(),
                    seconds, static_cast<unsigned long long>(peak >> 20),
                    static_cast<unsigned long long>(c.budget >> 20), out ? "finished" : out.error().message.c_str());
        EXPECT_EQ(out.ok(), c.finishes) << (out ? "" : out.error().message);
        if (!out) {
            ASSERT_NE(c.reason, nullptr) << "no reason expected: " << out.error().message;
            EXPECT_EQ(out.error().message, c.reason);
        }
        ASSERT_GT(peak, 0u) << "the worker did not survive its file";
        EXPECT_LT(peak, c.budget);
    }
}

// Two of them at once, as --jobs 2 would run them, with a pool that holds one: they take
// turns, both convert, and the whole process tree stays under the pool and the programs.
TEST(HostileFiles, TwoAtOnceStayWithinThePool) {
    namespace h = pix::test::hostile;
    TempDir dir;
    writeFile(dir.path() / "zero.webp", h::zeroCostLosslessWebp(8192, 8192));
    writeFile(dir.path() / "screen.gif", h::bigScreenGif(8192));
    const TargetNeedScope target(codecForFormat(normalizeFormatText("Jpg"))->peakBytesPerPixel);
    MemoryPool pool(conversionNeed(8192, 8192, 4) * 3 / 2);
    workersGiveFreedMemoryBack();
    BatchModel model(2, limitsWithPool(pool));
    // The baseline is the programs themselves, fully started.
    model.startAllWorkers();
    ASSERT_TRUE(waitUntilWaitingForRequests([&] { return model.workerPids(); }, 2));
    TreeMemory tree([&] { return model.workerPids(); });
    model.drop({dir.str() + "zero.webp", dir.str() + "screen.gif"}, "Jpg");
    const double seconds = waitIdleWatched(model, 240);
    const std::uint64_t peak = tree.stop();
    std::printf("[ two at once: %.2f s, process tree peak %llu MB (%llu MB before), pool %llu MB ]\n", seconds,
                static_cast<unsigned long long>(peak >> 20), static_cast<unsigned long long>(tree.baseline() >> 20),
                static_cast<unsigned long long>(pool.capacity() >> 20));
    ASSERT_EQ(model.rows().size(), 2u);
    for (const BatchRow& r : model.rows()) EXPECT_EQ(r.result, RowResult::Success) << r.name << ": " << r.reason;
    auto webp = decodeWithImageMagick(dir.path() / "zero_Q.jpg");
    ASSERT_TRUE(webp.has_value());
    EXPECT_EQ(webp->width, 8192u);
    EXPECT_EQ(pool.peak(), conversionNeed(8192, 8192, 4));
    // The programs themselves (this test and two workers) come on top of the pool.
    EXPECT_LT(peak, tree.baseline() + pool.capacity() + (std::uint64_t{64} << 20));
}

// Through the batch: a file waiting for memory is cancelled like a running one.
TEST(MemoryPool, CancelInTheBatchReachesAFileWaitingForMemory) {
    TempDir dir;
    for (const char* name : {"a.png", "b.png"}) writeSlowPng(dir.path() / name);
    // PNG rows streamed into the JPEG: counted at what they hold.
    const TargetNeedScope target(codecForFormat(normalizeFormatText("Jpg"))->fromSourcePeakBytesPerPixel);
    MemoryPool pool(conversionNeed(16000, 16000, 1) * 3 / 2);
    BatchModel model(2, limitsWithPool(pool));
    model.drop({dir.str() + "a.png", dir.str() + "b.png"}, "Jpg");
    ASSERT_GT(waitForBusyWorker(model), 0);
    // One converts, the other has asked and waits.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (pool.inUse() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(pool.inUse(), conversionNeed(16000, 16000, 1));
    const std::vector<int> workers = model.workerPids();
    ASSERT_EQ(workers.size(), 2u);
    ASSERT_GT(waitUntilWaitingForMemory(workers), 0) << "neither worker waits for memory";
    model.cancel();
    const double seconds = waitIdleWatched(model, 30);
    std::printf("[ idle %.3f s after cancel, one file converting and one waiting for memory ]\n", seconds);
    // Both were ended, not waited for: the one converting would have finished by itself,
    // and the one waiting would have converted after it.
    for (int pid : workers) EXPECT_EQ(cpuTicks(pid), -1) << "worker " << pid << " still there";
    for (const BatchRow& r : model.rows()) EXPECT_EQ(r.result, RowResult::Cancelled) << r.name;
    EXPECT_EQ(model.total(), 0u);
    EXPECT_EQ(pool.inUse(), 0u);
    EXPECT_EQ(pool.peak(), conversionNeed(16000, 16000, 1));
}
