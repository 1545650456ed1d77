// Faults on the way out: a destination that cannot be written, a full disk, something
// in the destination's place, the program killed in the middle of a batch, and a drop
// of 10,000 files. Whatever happens, a destination is absent, as it was, or complete,
// no stray file is left and no source changes.
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "../Required.h"
#include "../robustness/Robustness.h"
#include "batch/BatchModel.h"
#include "imaging/ImageHelper.h"
#include "workers/Isolation.h"

using namespace pix;
using namespace pix::robust;

namespace {

// In a forked child: a mount namespace of its own, so that its mounts vanish with it
// and nobody else sees them. False where the system does not allow it.
bool privateMounts() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The same for anyone, in a user namespace of the child's own where the system allows
// that, as the child's root (the ids it has outside mapped to 0).
bool userNamespaceMounts() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
    };
    return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// From now on, in this process, every write() to a file other than the standard ones and
// the answer to the parent fails with ENOSPC, as on a full disk: a seccomp filter, which
// needs no privilege. False where the kernel has no such filters.
bool refuseWritesAsIfFull() {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    constexpr std::uint32_t arch = 0;  // no table of calls for this machine
#endif
    if (arch == 0) return false;
    // The calls that put bytes into a file, with the index of the argument naming it.
    // (Not sendfile or fallocate, which fill a source's memory file on its way to a
    // worker: that memory is not on the full disk.)
    const std::pair<int, int> writes[] = {
        {SYS_write, 0}, {SYS_pwrite64, 0}, {SYS_writev, 0}, {SYS_pwritev, 0}, {SYS_pwritev2, 0}};
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const auto& [nr, arg] : writes) {
        // nr matches: look at the file (low 32 bits of the argument); else on to the next call.
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 5));
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg)));
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 3, 0, 2));
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kChildAnswerFd, 1, 0));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSPC));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

bool mountTmpfs(const fs::path& at, const std::string& options) {
    return ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

std::string joined(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "|") + n;
    return out;
}

// Answers from a child, one "key=value" per line.
std::map<std::string, std::string> parseAnswer(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::string answerLine(const std::string& key, const std::string& value) { return key + "=" + value + "\n"; }

struct CliRow {
    std::string result, name, reason;
};

std::vector<CliRow> cliRows(const std::string& output, std::string* totals = nullptr) {
    std::vector<CliRow> rows;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Total: ", 0) == 0) {
            if (totals) *totals = line;
            continue;
        }
        std::vector<std::string> cols;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            cols.push_back(line.substr(start, tab - start));
        cols.push_back(line.substr(start));
        if (cols.size() >= 4) rows.push_back(CliRow{cols[1], cols[2], cols.size() > 4 ? cols[4] : ""});
    }
    return rows;
}

bool sanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
    return __has_feature(address_sanitizer);
#else
    return false;
#endif
}

const Bytes kEarlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};

}  // namespace

TEST(Faults, ReadOnlyDestinationFolder) {
    // Permission bits do not stop root, so the folder is made read-only for real: a
    // read-only tmpfs in a private mount namespace, or else a child that gives up root.
    TempDir dir;
    const fs::path ro = dir / "ro";
    fs::create_directory(ro);
    const Bytes png = sample("png").bytes;
    const ChildRun child = inChild([&] {
        std::string how;
        if (privateMounts() && mountTmpfs(ro, "size=1m,mode=0755")) {
            writeFile(ro / "pic.png", png);
            writeFile(ro / "old.png", png);
            writeFile(ro / "old_Q.bmp", kEarlier);
            if (::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
                return answerLine("how", "remount failed: " + std::string(std::strerror(errno)));
            how = "read-only tmpfs";
        } else {
            writeFile(ro / "pic.png", png);
            writeFile(ro / "old.png", png);
            writeFile(ro / "old_Q.bmp", kEarlier);
            if (::geteuid() == 0) {
                // nobody may read the root-owned folder but not write to it.
                if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                    return answerLine("how", "cannot drop privileges");
                how = "user nobody";
            } else {
                fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
                how = "permission bits";
            }
        }
        std::string answer = answerLine("how", how);
        const ConvertOutcome fresh = ConvertImageEx("Bmp", (ro / "pic.png").string(), ro.string() + "/", "pic");
        answer += answerLine("fresh", fresh.ok ? "ok" : fresh.reason);
        const ConvertOutcome replace = ConvertImageEx("Bmp", (ro / "old.png").string(), ro.string() + "/", "old");
        answer += answerLine("replace", replace.ok ? "ok" : replace.reason);
        answer += answerLine("names", joined(listNames(ro)));
        answer += answerLine("earlier", readFile(ro / "old_Q.bmp") == kEarlier ? "kept" : "changed");
        answer += answerLine("sources", readFile(ro / "pic.png") == png && readFile(ro / "old.png") == png ? "kept" : "changed");
        return answer;
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    const auto a = parseAnswer(child.output);
    ASSERT_EQ(child.status, 0) << child.output;
    const std::string how = a.at("how");
    ASSERT_TRUE(how == "read-only tmpfs" || how == "user nobody" || how == "permission bits") << how;
    std::cout << "[ read-only folder made by: " << how << " ]\n";
    for (const char* key : {"fresh", "replace"}) {
        SCOPED_TRACE(key);
        EXPECT_NE(a.at(key), "ok");
        EXPECT_NE(a.at(key).find("cannot write"), std::string::npos) << a.at(key);
    }
    EXPECT_EQ(a.at("names"), "old.png|old_Q.bmp|pic.png");
    EXPECT_EQ(a.at("earlier"), "kept");
    EXPECT_EQ(a.at("sources"), "kept");
}

namespace {

// What a full disk leaves after one conversion into `folder` (pic.png beside an
// earlier pic_Q.bmp), one "key=value" line each.
std::string convertOnFullDisk(const fs::path& folder) {
    // In this process: a worker's own memory files are not on the full disk.
    const auto here = [](ByteView source, const std::string& format, const ResultOptions& options, bool check) {
        return transcode(source, format, options, check);
    };
    const ConvertOutcome full =
        ConvertImageEx("Bmp", (folder / "pic.png").string(), folder.string() + "/", "pic", ConvertOptions{}, here);
    return answerLine("full", full.ok ? "ok" : full.reason) + answerLine("names", joined(listNames(folder))) +
           answerLine("earlier", readFile(folder / "pic_Q.bmp") == kEarlier ? "kept" : "changed");
}

// The same conversion with room again.
std::string convertWithRoom(const fs::path& folder, const Bytes& png) {
    const ConvertOutcome room = ConvertImageEx("Bmp", (folder / "pic.png").string(), folder.string() + "/", "pic");
    auto back = decodeImage(readFile(folder / "pic_Q.bmp"));
    return answerLine("room", room.ok ? "ok" : room.reason) +
           answerLine("decoded", back ? std::to_string(back->width) + "x" + std::to_string(back->height)
                                      : back.error().message) +
           answerLine("names after", joined(listNames(folder))) +
           answerLine("source", readFile(folder / "pic.png") == png ? "kept" : "changed");
}

}  // namespace

// Both ways run wherever the tests run: a real full file system where a small one can be
// mounted (as root, or in a user namespace), and writes refused with "no space left"
// by a filter, which needs no privilege. Under CI the mount must work too.
TEST(Faults, DiskFullLeavesTheEarlierFileAndNothingElse) {
    const Bytes png = sample("png").bytes;
    for (const std::string how : {"writes refused", "full tmpfs"}) {
        SCOPED_TRACE(how);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer probes memory by writing it to a pipe of its own and aborts when
        // that write fails with anything but EFAULT, which the filter makes it do. The plain
        // build runs this way; the full tmpfs runs in both.
        if (how == "writes refused") {
            std::cout << "[ writes refused: not under AddressSanitizer, whose own probes write ]\n";
            continue;
        }
#endif
        TempDir dir;
        const fs::path small = dir / "small";
        fs::create_directory(small);
        const bool tmpfs = how == "full tmpfs";
        if (!tmpfs) {
            writeFile(small / "pic.png", png);
            writeFile(small / "pic_Q.bmp", kEarlier);
        }
        const ChildRun child = inChild([&] {
            if (!tmpfs) {
                if (!refuseWritesAsIfFull()) return answerLine("how", "none");
                return answerLine("how", how) + convertOnFullDisk(small);
            }
            if (!(privateMounts() || userNamespaceMounts()) || !mountTmpfs(small, "size=256k,mode=0755"))
                return answerLine("how", "none");
            writeFile(small / "pic.png", png);
            writeFile(small / "pic_Q.bmp", kEarlier);
            // Fill every page that is left.
            {
                const int fd = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
                const std::vector<char> block(4096, 'x');
                while (::write(fd, block.data(), block.size()) > 0) {}
                ::close(fd);
            }
            std::string answer = answerLine("how", how) + convertOnFullDisk(small);
            fs::remove(small / "filler");
            return answer + convertWithRoom(small, png);
        });
        ASSERT_TRUE(child.exited) << "signal " << child.signal;
        ASSERT_EQ(child.status, 0) << child.output;
        auto a = parseAnswer(child.output);
        if (a.at("how") == "none") {
            PIX_REQUIRE(false, how + ": cannot mount a small tmpfs or filter calls here");
        }
        ASSERT_EQ(a.at("how"), how);
        if (!tmpfs) {
            for (const auto& [key, value] : parseAnswer(convertWithRoom(small, png))) a[key] = value;
        }
        EXPECT_NE(a.at("full"), "ok");
        EXPECT_EQ(a.at("full"), "disk full");
        EXPECT_EQ(a.at("names"), tmpfs ? "filler|pic.png|pic_Q.bmp" : "pic.png|pic_Q.bmp");
        EXPECT_EQ(a.at("earlier"), "kept");
        EXPECT_EQ(a.at("room"), "ok");
        EXPECT_EQ(a.at("decoded"), "32x24");
        EXPECT_EQ(a.at("names after"), "pic.png|pic_Q.bmp");
        EXPECT_EQ(a.at("source"), "kept");
    }
}

TEST(Faults, FileSizeLimitStopsAWriteHalfway) {
    // RLIMIT_FSIZE makes a write stop part of the way through, on any file system.
    TempDir dir;
    const Bytes png = sample("png").bytes;
    writeFile(dir / "pic.png", png);
    writeFile(dir / "pic_Q.bmp", kEarlier);
    const ChildRun child = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const ConvertOutcome out = ConvertImageEx("Bmp", dir.str() + "pic.png", dir.str(), "pic");
        return answerLine("result", out.ok ? "ok" : out.reason);
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    const auto a = parseAnswer(child.output);
    EXPECT_NE(a.at("result"), "ok");
    EXPECT_NE(a.at("result").find("too large"), std::string::npos) << a.at("result");
    EXPECT_EQ(listNames(dir.path()), (std::set<std::string>{"pic.png", "pic_Q.bmp"}));
    EXPECT_EQ(readFile(dir / "pic_Q.bmp"), kEarlier);
    EXPECT_EQ(readFile(dir / "pic.png"), png);
}

TEST(Faults, SomethingInTheDestinationsPlaceAndTheBatchGoesOn) {
    TempDir dir;
    const std::string d = dir.str();
    const Bytes png = sample("png").bytes;
    const Bytes bmp = sample("bmp").bytes;
    fs::create_directory(dir / "elsewhere");
    writeFile(dir / "elsewhere" / "target.bin", kEarlier);
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "f.png", "g.png"}) writeFile(dir / name, png);
    writeFile(dir / "e.bmp", bmp);
    // a: a folder (with something in it) where the result would go.
    fs::create_directory(dir / "a_Q.bmp");
    writeFile(dir / "a_Q.bmp" / "inside", kEarlier);
    // c: a read-only earlier result (root is not stopped by the bits: the engine must be).
    writeFile(dir / "c_Q.bmp", kEarlier);
    fs::permissions(dir / "c_Q.bmp", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // d: a link to a file elsewhere: the link is replaced, the file it points to is not written.
    fs::create_symlink(dir / "elsewhere" / "target.bin", dir / "d_Q.bmp");
    // e: a link back to the source itself.
    fs::create_symlink("e.bmp", dir / "e_Q.bmp");
    // f: a link to nothing: no file appears where it points.
    fs::create_symlink("elsewhere/not-there", dir / "f_Q.bmp");
    // h: the dropped file is a link whose target has the result's own name.
    writeFile(dir / "h_Q.bmp", png);
    fs::create_symlink("h_Q.bmp", dir / "h.png");

    const std::vector<std::string> names = {"a.png", "b.png", "c.png", "d.png", "e.bmp", "f.png", "h.png", "g.png"};
    std::vector<std::string> args = {"--to", "Bmp", "--jobs", "2"};
    for (const auto& n : names) args.push_back(d + n);
    const ChildRun run = runCli(args);
    ASSERT_TRUE(run.exited);
    std::string totals;
    const auto rows = cliRows(run.output, &totals);
    ASSERT_EQ(rows.size(), names.size()) << run.output;
    struct Want { const char* result; const char* reason; };
    const Want want[] = {{"fail", "folder"}, {"success", ""}, {"fail", "read-only"}, {"success", ""},
                         {"success", ""},    {"success", ""}, {"fail", "source"},   {"success", ""}};
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(rows[i].name, names[i]);
        EXPECT_EQ(rows[i].result, want[i].result) << rows[i].reason;
        EXPECT_NE(rows[i].reason.find(want[i].reason), std::string::npos) << rows[i].reason;
    }
    EXPECT_EQ(totals, "Total: 8  Success: 5  fail: 3");
    EXPECT_EQ(run.status, 1);

    EXPECT_EQ(readFile(dir / "a_Q.bmp" / "inside"), kEarlier);
    EXPECT_EQ(readFile(dir / "c_Q.bmp"), kEarlier);
    EXPECT_EQ(readFile(dir / "elsewhere" / "target.bin"), kEarlier);
    EXPECT_EQ(listNames(dir / "elsewhere"), std::set<std::string>{"target.bin"});
    for (const char* result : {"b_Q.bmp", "d_Q.bmp", "e_Q.bmp", "f_Q.bmp", "g_Q.bmp"}) {
        SCOPED_TRACE(result);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / result)));
        auto img = decodeImage(readFile(dir / result));
        ASSERT_TRUE(img.ok()) << img.error().message;
        EXPECT_EQ(img->width, 32u);
    }
    EXPECT_EQ(readFile(dir / "e_Q.bmp"), bmp);  // a byte copy of the unchanged source
    EXPECT_EQ(readFile(dir / "e.bmp"), bmp);
    EXPECT_EQ(readFile(dir / "h_Q.bmp"), png);  // the source behind h.png, untouched
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "f.png", "g.png"}) EXPECT_EQ(readFile(dir / name), png);
    for (const auto& n : listNames(dir.path())) EXPECT_FALSE(isHidden(n)) << "left behind: " << n;
}

TEST(Faults, KilledMidBatchLosesNothing) {
    // pixmuter-cli converts a few hundred files and is killed with SIGKILL at a random
    // moment; then every destination must be absent (if there was none), hold its
    // earlier content, or be exactly what an uninterrupted run writes. Sources must be
    // unchanged and no visible stray file may be left.
    constexpr int kFiles = 240;
    const char* const formats[] = {"png", "jpg", "gif", "bmp"};
    struct Source { std::string name, base; Bytes bytes; bool earlier; };
    std::vector<Source> sources;
    for (int i = 0; i < kFiles; ++i) {
        const Sample& s = sample(formats[i % 4]);
        const std::string base = "f" + std::to_string(i);
        sources.push_back({base + "." + s.format, base, s.bytes, i % 3 == 0});
    }
    auto populate = [&](const fs::path& dir, const std::string& ext, bool withEarlier) {
        for (const auto& s : sources) {
            writeFile(dir / s.name, s.bytes);
            if (withEarlier && s.earlier) writeFile(dir / (s.base + "_Q." + ext), kEarlier);
        }
    };
    auto argsFor = [&](const fs::path& dir, const std::string& format) {
        std::vector<std::string> args = {"--to", format, "--jobs", "2"};
        for (const auto& s : sources) args.push_back((dir / s.name).string());
        return args;
    };

    // The kill moments come from a seed, printed so that a failure can be tried again:
    // PIXMUTER_KILL_SEED=<seed>. A moment is a row of the batch and a fraction of one
    // file's time after that row's line, not a time since the start: the same seed kills
    // at the same place in the batch however fast the machine is today.
    const char* given = std::getenv("PIXMUTER_KILL_SEED");
    const std::uint32_t seed = given && *given ? static_cast<std::uint32_t>(std::stoul(given)) : std::random_device{}();
    std::cout << "[ kill moments from PIXMUTER_KILL_SEED=" << seed << " ]\n";
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("PIXMUTER_KILL_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    // Only a kill that lands mid-batch (some destinations new, some not yet) tests
    // anything; one before the first write or after the last is tried again (a loaded
    // machine, as under the sanitizers beside other tests, makes more of them miss).
    constexpr int kMidBatchPerFormat = 2, kTriesPerFormat = 16;
    int kills = 0, absent = 0, earlier = 0, fresh = 0, hiddenLeft = 0;
    for (const std::string format : {"Png", "Bmp", "Tiff", "Jpg", "Gif", "Wmp"}) {
        SCOPED_TRACE(format);
        const std::string ext = [&] { std::string e = format; for (char& c : e) c = static_cast<char>(std::tolower(c)); return e; }();
        // What an uninterrupted run writes, and roughly how long it takes.
        TempDir refDir;
        populate(refDir.path(), ext, false);
        const auto t0 = std::chrono::steady_clock::now();
        const ChildRun ref = runCli(argsFor(refDir.path(), format));
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(ref.exited);
        ASSERT_EQ(ref.status, 0) << ref.output.substr(0, 2000);
        std::map<std::string, Bytes> reference;
        for (const auto& s : sources) reference[s.base] = readFile(refDir / (s.base + "_Q." + ext));

        int midBatch = 0;
        std::string moments;
        for (int round = 0; round < kTriesPerFormat && midBatch < kMidBatchPerFormat; ++round) {
            TempDir dir;
            populate(dir.path(), ext, true);
            const int row = std::uniform_int_distribution<int>(1, kFiles - 1)(rng);
            const long perFile = std::chrono::duration_cast<std::chrono::microseconds>(took).count() / kFiles;
            const long after = std::uniform_int_distribution<long>(0, std::max(perFile, 1L))(rng);
            SCOPED_TRACE("killed " + std::to_string(after) + " us after row " + std::to_string(row));
            moments += " " + std::to_string(row) + " + " + std::to_string(after) + " us";
            const auto [pid, fd, errors] = startCli(argsFor(dir.path(), format));
            // Start-up (slow under the sanitizers) is waited out by reading the rows' lines.
            for (int lines = 0; lines < row;) {
                char c = 0;
                const ssize_t n = ::read(fd, &c, 1);
                if (n == 0 || (n < 0 && errno != EINTR)) break;
                if (n == 1 && c == '\n') ++lines;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(after));
            ::kill(pid, SIGKILL);
            const ChildRun r = collect(pid, fd, errors);
            expectNoSanitizerReport(r);
            int roundFresh = 0;

            std::set<std::string> allowed;
            for (const auto& s : sources) {
                SCOPED_TRACE(s.name);
                allowed.insert(s.name);
                const std::string destName = s.base + "_Q." + ext;
                allowed.insert(destName);
                EXPECT_EQ(readFile(dir / s.name), s.bytes);
                const fs::path dest = dir / destName;
                if (!fs::exists(dest)) {
                    EXPECT_FALSE(s.earlier) << "an earlier result was deleted";
                    ++absent;
                    continue;
                }
                const Bytes now = readFile(dest);
                if (s.earlier && now == kEarlier) {
                    ++earlier;
                } else {
                    EXPECT_EQ(now, reference[s.base]) << "neither the earlier nor the complete new content";
                    ++fresh;
                    ++roundFresh;
                }
            }
            if (r.signal == SIGKILL && roundFresh > 0 && roundFresh < kFiles) {
                ++kills;
                ++midBatch;
            }
            for (const auto& name : listNames(dir.path())) {
                if (allowed.count(name)) continue;
                // Killed between naming a replacement and renaming it over the earlier file.
                EXPECT_TRUE(isHidden(name) && name.ends_with(".tmp")) << "stray file: " << name;
                ++hiddenLeft;
            }
        }
        std::cout << "[ " << format << " killed after rows" << moments << " ]\n";
        EXPECT_GT(midBatch, 0) << "no kill landed mid-batch in " << kTriesPerFormat << " tries (PIXMUTER_KILL_SEED=" << seed << ")";
    }
    std::cout << "[ " << kills << " runs killed mid-batch; destinations found absent " << absent << ", earlier "
              << earlier << ", complete new " << fresh << "; hidden temporary files left " << hiddenLeft << " ]\n";
    RecordProperty("kills", kills);
    RecordProperty("hidden_left", hiddenLeft);
}

TEST(Load, TenThousandFilesInOneDrop) {
    constexpr int kFiles = 10000;
    TempDir dir;
    const Bytes png = sample("png").bytes;
    std::vector<std::string> paths;
    paths.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "img%05d.png", i);
        writeFile(dir / name, png);
        paths.push_back(dir.str() + name);
    }
    const long limitKb = (sanitizerBuild() ? 2048 : 512) * 1024;

    // Through the batch model, in a child so that the peak memory measured is its own.
    const ChildRun model = inChild([&] {
        BatchModel m(2);
        m.drop(paths, "Bmp");
        m.waitIdle();
        std::string answer = answerLine("rows", std::to_string(m.rows().size()));
        answer += answerLine("totals", std::to_string(m.total()) + " " + std::to_string(m.success()) + " " +
                                           std::to_string(m.fail()));
        bool ordered = true;
        for (std::size_t i = 0; i < m.rows().size(); ++i) {
            const BatchRow& r = m.rows()[i];
            if (r.number != static_cast<int>(i) + 1 || r.result != RowResult::Success ||
                dir.str() + r.name != paths[i] || r.folder != dir.str())
                ordered = false;
        }
        answer += answerLine("rows right", ordered ? "yes" : "no");
        answer += answerLine("counter", std::to_string(m.rowCounter()));
        return answer;
    }, 1800);
    ASSERT_TRUE(model.exited) << "signal " << model.signal;
    const auto a = parseAnswer(model.output);
    EXPECT_EQ(a.at("rows"), std::to_string(kFiles));
    EXPECT_EQ(a.at("totals"), std::to_string(kFiles) + " " + std::to_string(kFiles) + " 0");
    EXPECT_EQ(a.at("rows right"), "yes");
    EXPECT_EQ(a.at("counter"), std::to_string(kFiles + 1));
    EXPECT_LT(model.maxRssKb, limitKb);

    // Through the CLI, a process of its own.
    std::vector<std::string> args = {"--to", "Jpg", "--jobs", "2"};
    args.insert(args.end(), paths.begin(), paths.end());
    const ChildRun cli = runCli(args, 1800);
    ASSERT_TRUE(cli.exited) << "signal " << cli.signal;
    EXPECT_EQ(cli.status, 0);
    std::string totals;
    const auto rows = cliRows(cli.output, &totals);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
        if (rows[i].result != "success" || rows[i].name != fs::path(paths[i]).filename().string()) {
            ADD_FAILURE() << "line " << i + 1 << ": " << rows[i].result << " " << rows[i].name << " " << rows[i].reason;
            break;
        }
    }
    EXPECT_EQ(totals, "Total: 10000  Success: 10000  fail: 0");
    EXPECT_LT(cli.maxRssKb, limitKb);

    // Every result is there; a sample of them decodes.
    int bmps = 0, jpgs = 0;
    for (const auto& name : listNames(dir.path())) {
        if (name.ends_with("_Q.bmp")) ++bmps;
        if (name.ends_with("_Q.jpg")) ++jpgs;
    }
    EXPECT_EQ(bmps, kFiles);
    EXPECT_EQ(jpgs, kFiles);
    for (int i = 0; i < kFiles; i += 997) {
        char name[32];
        std::snprintf(name, sizeof name, "img%05d_Q.jpg", i);
        auto img = decodeImage(readFile(dir / name));
        ASSERT_TRUE(img.ok()) << name << ": " << img.error().message;
        EXPECT_EQ(img->width, 32u);
    }
    std::cout << "[ peak memory: batch model " << model.maxRssKb / 1024 << " MB, CLI " << cli.maxRssKb / 1024
              << " MB, for " << kFiles << " files ]\n";
    RecordProperty("model_maxrss_kb", std::to_string(model.maxRssKb));
    RecordProperty("cli_maxrss_kb", std::to_string(cli.maxRssKb));
}
