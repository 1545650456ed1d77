#pragma once
// Helpers for the hostile-input and fault tests (tests/unit/test_robustness.cpp and
// tests/unit/test_faults.cpp): sample files of every format made by independent
// tools, header surgery, forked children with a watchdog and their peak memory, and
// running pixmuter-cli as its own process. Header-only: the unit test glob picks up
// tests/unit/*.cpp only.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libdeflate.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/TestSupport.h"
#include "imaging/Codec.h"

namespace pix::robust {

using namespace pix::test;

// --- Sample files -----------------------------------------------------------------

struct Sample {
    std::string format;     // short name, also the file's extension
    Container container;
    fs::path path;
    Bytes bytes;
    std::uint32_t width = 0, height = 0;
};

// One small valid file per readable format, made once per test run by tools that have
// nothing to do with our codecs. The picture is 32 x 24 (ICO: 32 x 32).
inline const std::vector<Sample>& samples() {
    struct Made {
        TempDir dir;
        std::vector<Sample> all;
        Made() {
            const std::string d = dir.str();
            const std::string im = "convert-im6.q16 -size 32x24 gradient:red-blue -fill black -draw 'point 3,2' ";
            struct Recipe { const char* format; Container container; std::string command; std::uint32_t w, h; };
            const Recipe recipes[] = {
                {"png", Container::Png, im + shellQuote(d + "s.png"), 32, 24},
                {"jpg", Container::Jpeg, im + shellQuote(d + "s.jpg"), 32, 24},
                {"gif", Container::Gif, im + "-colors 16 " + shellQuote(d + "s.gif"), 32, 24},
                {"bmp", Container::Bmp, im + shellQuote("BMP3:" + d + "s.bmp"), 32, 24},
                {"tiff", Container::Tiff, im + "-compress LZW " + shellQuote(d + "s.tiff"), 32, 24},
                {"ico", Container::Ico,
                 "convert-im6.q16 -size 32x32 gradient:red-blue -alpha set " + shellQuote(d + "s.ico"), 32, 32},
                {"webp", Container::WebP, "cwebp -quiet -q 80 " + shellQuote(d + "s.png") + " -o " + shellQuote(d + "s.webp"), 32, 24},
                // Lossy with alpha: the extended (VP8X) layout, whose canvas size is 24-bit.
                {"webpx", Container::WebP,
                 "convert-im6.q16 " + shellQuote(d + "s.png") + " -alpha set -channel A -fx 'i/w' +channel " +
                     shellQuote(d + "a.png") + " && cwebp -quiet -q 80 " + shellQuote(d + "a.png") + " -o " +
                     shellQuote(d + "s.webpx"),
                 32, 24},
                {"heic", Container::Heif, "heif-enc -q 50 " + shellQuote(d + "s.png") + " -o " + shellQuote(d + "s.heic"), 32, 24},
                {"wmp", Container::Wmp, "JxrEncApp -i " + shellQuote(d + "s.bmp") + " -o " + shellQuote(d + "s.wmp") + " -q 0.9",
                 32, 24},
            };
            for (const Recipe& r : recipes) {
                const fs::path path = dir / (std::string("s.") + r.format);
                if (run(r.command + " >/dev/null 2>&1") != 0 || !fs::exists(path))
                    throw std::runtime_error(std::string("cannot make a sample ") + r.format + ": " + r.command);
                all.push_back(Sample{r.format, r.container, path, readFile(path), r.w, r.h});
            }
        }
    };
    static const Made made;
    return made.all;
}

inline const Sample& sample(const std::string& format) {
    for (const Sample& s : samples())
        if (s.format == format) return s;
    throw std::runtime_error("no sample " + format);
}

// --- Header surgery ---------------------------------------------------------------

inline void putBe16(Bytes& b, std::size_t at, std::uint32_t v) { b[at] = std::uint8_t(v >> 8); b[at + 1] = std::uint8_t(v); }
inline void putBe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}
inline void putLe16(Bytes& b, std::size_t at, std::uint32_t v) { b[at] = std::uint8_t(v); b[at + 1] = std::uint8_t(v >> 8); }
inline void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
inline std::uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
inline std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
inline std::uint32_t be16(const Bytes& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }
inline std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

inline std::size_t findBytes(const Bytes& b, std::string_view what, std::size_t from = 0) {
    for (std::size_t i = from; i + what.size() <= b.size(); ++i)
        if (std::memcmp(b.data() + i, what.data(), what.size()) == 0) return i;
    return std::string::npos;
}

// Sets a TIFF-style IFD entry (JPEG XR's container is one too) to a 32-bit value.
inline bool setIfdLong(Bytes& b, std::uint16_t wanted, std::uint32_t value) {
    if (b.size() < 8) return false;
    const bool little = b[0] == 'I';
    auto u16 = [&](std::size_t at) { return little ? le16(b, at) : be16(b, at); };
    auto u32 = [&](std::size_t at) { return little ? le32(b, at) : be32(b, at); };
    const std::size_t ifd = u32(4);
    if (ifd + 2 > b.size()) return false;
    const std::size_t count = u16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t e = ifd + 2 + 12 * i;
        if (e + 12 > b.size()) return false;
        if (u16(e) != wanted) continue;
        // Type LONG, count 1, value in place.
        if (little) { putLe16(b, e + 2, 4); putLe32(b, e + 4, 1); putLe32(b, e + 8, value); }
        else { putBe16(b, e + 2, 4); putBe32(b, e + 4, 1); putBe32(b, e + 8, value); }
        return true;
    }
    return false;
}

// The sample with its stored picture size changed everywhere the format keeps it, or
// nullopt where the format cannot express that size. Sizes past a 16-bit field are
// clamped to 65535 (still far over the frame budget).
inline std::optional<Bytes> withDimensions(const Sample& s, std::uint32_t w, std::uint32_t h) {
    Bytes b = s.bytes;
    const std::uint32_t w16 = std::min<std::uint32_t>(w, 65535), h16 = std::min<std::uint32_t>(h, 65535);
    switch (s.container) {
    case Container::Png: {
        putBe32(b, 16, w);
        putBe32(b, 20, h);
        putBe32(b, 29, static_cast<std::uint32_t>(libdeflate_crc32(0, b.data() + 12, 17)));
        return b;
    }
    case Container::Jpeg: {
        for (std::size_t i = 2; i + 9 < b.size();) {
            if (b[i] != 0xFF) return std::nullopt;
            const std::uint8_t m = b[i + 1];
            if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
                putBe16(b, i + 5, h16);
                putBe16(b, i + 7, w16);
                return b;
            }
            i += 2 + be16(b, i + 2);
        }
        return std::nullopt;
    }
    case Container::Gif: {
        putLe16(b, 6, w16);
        putLe16(b, 8, h16);
        const std::size_t descriptor = findBytes(b, std::string_view("\x2C\0\0\0\0", 5), 13);
        if (descriptor == std::string::npos) return std::nullopt;
        putLe16(b, descriptor + 5, w16);
        putLe16(b, descriptor + 7, h16);
        return b;
    }
    case Container::Bmp:
        putLe32(b, 18, w);
        putLe32(b, 22, h);
        return b;
    case Container::Tiff:
        if (!setIfdLong(b, 256, w) || !setIfdLong(b, 257, h)) return std::nullopt;
        return b;
    case Container::Ico: {
        // The first entry's own header: a BITMAPINFOHEADER (height counts the mask too) or a PNG.
        const std::size_t at = le32(b, 6 + 12);
        if (at + 24 > b.size()) return std::nullopt;
        if (b[at] == 0x89) {
            putBe32(b, at + 16, w);
            putBe32(b, at + 20, h);
            putBe32(b, at + 29, static_cast<std::uint32_t>(libdeflate_crc32(0, b.data() + at + 12, 17)));
        } else {
            putLe32(b, at + 4, w);
            putLe32(b, at + 8, h * 2);
        }
        return b;
    }
    case Container::WebP: {
        const std::size_t vp8x = findBytes(b, "VP8X");
        if (vp8x != std::string::npos) {
            if (w == 0 || h == 0 || w > (1u << 24) || h > (1u << 24)) return std::nullopt;  // stored minus one, 24 bits
            const std::uint32_t wm = w - 1, hm = h - 1;
            for (int i = 0; i < 3; ++i) {
                b[vp8x + 12 + i] = std::uint8_t(wm >> (8 * i));
                b[vp8x + 15 + i] = std::uint8_t(hm >> (8 * i));
            }
            return b;
        }
        const std::size_t vp8 = findBytes(b, "VP8 ");
        if (vp8 == std::string::npos || w > 16383 || h > 16383) return std::nullopt;  // 14-bit fields
        putLe16(b, vp8 + 8 + 6, w);
        putLe16(b, vp8 + 8 + 8, h);
        return b;
    }
    case Container::Avif:
    case Container::Heif: {
        bool any = false;
        for (std::size_t at = findBytes(b, "ispe"); at != std::string::npos; at = findBytes(b, "ispe", at + 4)) {
            if (at + 16 > b.size()) break;
            putBe32(b, at + 8, w);
            putBe32(b, at + 12, h);
            any = true;
        }
        return any ? std::optional<Bytes>(b) : std::nullopt;
    }
    case Container::Wmp: {
        // The codestream stores width and height minus one: zero cannot be written.
        const std::size_t at = findBytes(b, "WMPHOTO");
        if (at == std::string::npos || w == 0 || h == 0 || at + 20 > b.size()) return std::nullopt;
        setIfdLong(b, 0xBC80, w);
        setIfdLong(b, 0xBC81, h);
        const bool shortHeader = (b[at + 10] & 0x80) != 0;
        if (shortHeader) {
            putBe16(b, at + 12, w16 - 1);
            putBe16(b, at + 14, h16 - 1);
        } else {
            putBe32(b, at + 12, w - 1);
            putBe32(b, at + 16, h - 1);
        }
        return b;
    }
    default:  // formats no sample is made in
        break;
    }
    return std::nullopt;
}

// --- Processes ----------------------------------------------------------------------

struct ChildRun {
    bool exited = false;   // ended by itself (not by a signal)
    int status = -1;       // exit status when exited
    int signal = 0;        // the signal that ended it otherwise
    std::string output;    // what it wrote to its standard output (or sent back)
    std::string errors;    // the CLI's standard error, its workers' included
    long maxRssKb = 0;     // its peak resident memory
};

// The first line of `text` that a sanitizer writes when it finds a fault (in the sanitizer
// build; a worker's reports reach the CLI's standard error there), or "" when none does.
inline std::string sanitizerReport(const std::string& text) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "SUMMARY: UndefinedBehaviorSanitizer"}) {
        const std::size_t at = text.find(mark);
        if (at == std::string::npos) continue;
        const std::size_t from = text.rfind('\n', at);
        const std::size_t to = text.find('\n', at);
        return text.substr(from == std::string::npos ? 0 : from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
    }
    return "";
}

// A sanitizer report from the CLI or one of its workers fails the test, whatever the
// rows say.
inline void expectNoSanitizerReport(const ChildRun& run) {
    const std::string report = sanitizerReport(run.errors);
    EXPECT_EQ(report, "") << "the CLI's standard error:\n" << run.errors.substr(0, 20000);
}

// Where the CLI's standard error goes while it runs: a file, so that a CLI that writes
// much there never blocks on a pipe nobody reads yet.
inline fs::path cliErrorFile() {
    static const TempDir dir;
    static std::atomic<unsigned> count{0};
    return dir / ("stderr-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
}

inline std::string takeFile(const fs::path& path) {
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return "";
    const Bytes b = readFile(path);
    fs::remove(path, ec);
    return std::string(b.begin(), b.end());
}

inline ChildRun collect(pid_t pid, int readFd, const fs::path& errors = {}) {
    ChildRun r;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n > 0) { r.output.append(buf, static_cast<std::size_t>(n)); continue; }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(readFd);
    int status = 0;
    struct rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    r.exited = WIFEXITED(status);
    r.status = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.maxRssKb = usage.ru_maxrss;
    r.errors = takeFile(errors);
    return r;
}

// Where a forked child's answer goes (see inChild).
constexpr int kChildAnswerFd = 900;

// Runs `body` in a forked child and returns what it answered. The watchdog only turns
// a hang (a blocked read, an endless loop) into a failure instead of a stuck test run;
// it is far above any normal duration. Call it while this process has no threads of
// its own running (no live BatchModel). In the child the answer goes out on descriptor
// kChildAnswerFd, whatever the body does to the others (a filter that refuses writes to
// every other file, say).

inline ChildRun inChild(const std::function<std::string()>& body, unsigned watchdogSeconds = 120) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(fds[0]);
        if (::dup2(fds[1], kChildAnswerFd) != kChildAnswerFd) ::_exit(4);
        ::close(fds[1]);
        fds[1] = kChildAnswerFd;
        ::alarm(watchdogSeconds);
        std::string answer;
        int code = 0;
        try {
            answer = body();
        } catch (const std::exception& e) {
            answer = std::string("exception: ") + e.what();
            code = 3;
        }
        std::size_t done = 0;
        while (done < answer.size()) {
            const ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    return collect(pid, fds[0]);
}

struct CliProcess {
    pid_t pid;
    int output;         // the read end of its standard output
    fs::path errors;    // the file its standard error goes to
};

// Starts pixmuter-cli with these arguments, its output going to a pipe and its standard
// error to a file of its own; collect(pid, output, errors) ends it.
inline CliProcess startCli(const std::vector<std::string>& args) {
    const fs::path errors = cliErrorFile();
    const int errorFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errorFd < 0) throw std::runtime_error("cannot open " + errors.string());
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> all = {PIXMUTER_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(fds[1], 1);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(errorFd, 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ::close(errorFd);
    return {pid, fds[0], errors};
}

// The summed resident memory, in KB, of `root` and every process below it: the CLI,
// its fork server and its workers (made as the CLI's own children). 0 once it is gone.
inline long treeResidentKb(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent) children[parent].push_back(static_cast<pid_t>(std::stol(name)));
    }
    long sum = 0;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) sum += std::stol(line.substr(6));
        for (pid_t child : children[pid]) todo.push_back(child);
    }
    return sum;
}

// Runs pixmuter-cli to its end (watchdog as in inChild) and returns its output, its
// standard error and peak memory. A sanitizer report there fails the test. With
// `treePeakKb`, the summed resident memory of its process tree is sampled every few
// milliseconds meanwhile and the highest sum, in KB, left there: ru_maxrss counts one
// process at a time, while two workers hold memory together.
inline ChildRun runCliWatched(const std::vector<std::string>& args, unsigned watchdogSeconds, long* treePeakKb) {
    const auto [pid, fd, errors] = startCli(args);
    // A watchdog process: kills the CLI if it is still there long after any sane end.
    const pid_t dog = ::fork();
    if (dog == 0) {
        ::sleep(watchdogSeconds);
        ::kill(pid, SIGKILL);
        ::_exit(0);
    }
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::thread sampler;
    if (treePeakKb) {
        sampler = std::thread([&, root = pid] {
            while (!done) {
                peak = std::max(peak.load(), treeResidentKb(root));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ChildRun r = collect(pid, fd, errors);
    done = true;
    if (sampler.joinable()) sampler.join();
    ::kill(dog, SIGKILL);
    ::waitpid(dog, nullptr, 0);
    if (treePeakKb) *treePeakKb = peak;
    expectNoSanitizerReport(r);
    return r;
}

inline ChildRun runCli(const std::vector<std::string>& args, unsigned watchdogSeconds = 300) {
    return runCliWatched(args, watchdogSeconds, nullptr);
}

// Runs pixmuter-cli as runCli does, with its process tree's peak in `treePeakKb`.
inline ChildRun runCliSampled(const std::vector<std::string>& args, long& treePeakKb, unsigned watchdogSeconds = 300) {
    return runCliWatched(args, watchdogSeconds, &treePeakKb);
}

// --- Refusals -----------------------------------------------------------------------

// What a file that took its worker down fails with.
inline constexpr std::string_view kCrashedReason = "decoder crashed";

// The one kind of crash the tests accept: jxrlib's entropy decoder crashes on damaged
// coded data (imaging/codecs/wmp.cpp), and the worker turns that into a failure. Any
// other source that takes its worker down is a fault, even when the file had to fail.
inline bool knownLibraryCrash(ByteView source) {
    const Codec* codec = findCodec(source);
    return codec && codec->container == Container::Wmp;
}

// A failure the engine chose: a reason, and neither a crash (unless a known one) nor a
// worker's time running out (a hang).
inline ::testing::AssertionResult refusedWithAReason(const std::string& reason, ByteView source) {
    if (reason.empty()) return ::testing::AssertionFailure() << "failed without a reason";
    if (reason == kCrashedReason && !knownLibraryCrash(source))
        return ::testing::AssertionFailure() << "the worker crashed: \"" << reason << "\"";
    if (reason.rfind("took longer than", 0) == 0) return ::testing::AssertionFailure() << "hung: \"" << reason << "\"";
    return ::testing::AssertionSuccess();
}

// --- Folders ------------------------------------------------------------------------

// Every name in a folder, hidden ones included.
inline std::set<std::string> listNames(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

inline bool isHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

}  // namespace pix::robust
