// pixmuter-cli as a script would use it.
#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "imaging/ImageHelper.h"
#include "tests/robustness/Robustness.h"
#include "tests/robustness/SlowPicture.h"

using namespace pix::test;

namespace {

// Runs pixmuter-cli with `args` (or, with `prefixed` false, `args` as the whole command).
int cli(const std::string& args, std::string* out, std::string* err = nullptr, bool prefixed = true) {
    TempDir errDir;
    const std::string errFile = (errDir / "err").string();
    const std::string command = prefixed ? std::string(PIXMUTER_CLI) + " " + args : "{ " + args + "; }";
    const int rc = run(command + " 2>" + shellQuote(errFile) + " </dev/null", out);
    if (err) {
        const auto bytes = readFile(errFile);
        err->assign(bytes.begin(), bytes.end());
    }
    return rc;
}

}  // namespace

TEST(Cli, ConvertsInTheOrderGivenAndReportsTotals) {
    TempDir dir;
    const std::string a = dir.str() + "a one.png";
    ASSERT_EQ(run("convert-im6.q16 -size 12x8 gradient: " + shellQuote(a)), 0);
    fs::copy_file(a, dir / "b\tc.png");
    std::vector<std::string> files = {a, dir.str() + "missing.png", dir.str() + "b\tc.png"};
    std::string args = "--to Png --jobs 2";
    for (const auto& f : files) args += " " + shellQuote(f);
    std::string out;
    EXPECT_EQ(cli(args, &out), 1);
    const std::string folder = dir.str();
    EXPECT_EQ(out, "1\tsuccess\ta one.png\t" + folder + "\t" + folder + "a one_Q.png\n" +
                   "2\tfail\tmissing.png\t" + folder + "\tfile not found\n" +
                   "3\tsuccess\tb\\tc.png\t" + folder + "\t" + folder + "b\\tc_Q.png\n" +
                   "Total: 3  Success: 2  fail: 1\n");
    EXPECT_TRUE(fs::exists(dir / "a one_Q.png"));
    EXPECT_TRUE(fs::exists(dir / "b\tc_Q.png"));

    EXPECT_EQ(cli("-t gif " + shellQuote(a), &out), 0);
    EXPECT_TRUE(fs::exists(dir / "a one_Q.gif"));
    EXPECT_EQ(cli("--to=Jpg -- " + shellQuote(a), &out), 0);
    EXPECT_TRUE(fs::exists(dir / "a one_Q.jpg"));
}

// Every usage error, one row each: status 2, nothing on standard output, one line on
// standard error that says what is wrong, and nothing written ({A}: a picture that
// would convert).
TEST(Cli, UsageErrorsExitWithTwoAndOneLineAndTouchNothing) {
    struct Case { const char* args; std::vector<const char*> says; };
    const Case cases[] = {
        {"", {"no files given"}},
        {"--bogus {A}", {"unknown option --bogus"}},
        {"--lossless=yes {A}", {"unknown option --lossless=yes"}},
        {"--jobs 0 {A}", {"--jobs takes"}},
        {"--jobs many {A}", {"--jobs takes"}},
        {"--to", {"--to needs a format"}},
        // An unknown format stops before any work, and lists the known ones.
        {"--to tga {A}", {"unknown format", "Jpg, Png, Gif, Bmp, Tiff, Wmp, Ico"}},
        {"--to '' {A}", {"unknown format", "Jpg, Png, Gif, Bmp, Tiff, Wmp, Ico"}},
        {"--to Jpg2 {A}", {"unknown format", "Jpg, Png, Gif, Bmp, Tiff, Wmp, Ico"}},
        {"--to 't if' {A}", {"unknown format", "Jpg, Png, Gif, Bmp, Tiff, Wmp, Ico"}},
        // Bad option values.
        {"--quality 0 {A}", {"--quality takes a whole number from 1 to 100"}},
        {"--quality 101 {A}", {"--quality takes"}},
        {"--quality=9x {A}", {"--quality takes"}},
        {"--quality ' 50' {A}", {"--quality takes"}},
        {"--fit 0 {A}", {"--fit takes"}},
        {"--fit -5 {A}", {"--fit takes"}},
        {"--fit 99999999999999999999 {A}", {"--fit takes"}},
        {"--if-exists keep {A}", {"--if-exists takes replace, skip or number, not \"keep\""}},
        {"--if-exists Skip {A}", {"--if-exists takes"}},
        {"--subfolder '' {A}", {"--subfolder: the subfolder has no name"}},
        {"--subfolder .. {A}", {"--subfolder: \"..\" names no subfolder"}},
        {"--subfolder=. {A}", {"--subfolder: \".\" names no subfolder"}},
        {"--subfolder a/b {A}", {"--subfolder: a subfolder name holds no"}},
        {"--out-dir '' {A}", {"--out-dir needs a folder"}},
        {"--out-dir o --subfolder s {A}", {"--out-dir and --subfolder cannot be given together"}},
        {"--subfolder=s --out-dir=o {A}", {"cannot be given together"}},
        // A value missing at the end.
        {"--quality", {"--quality needs"}},
        {"--fit", {"--fit needs"}},
        {"--if-exists", {"--if-exists needs"}},
        {"--subfolder", {"--subfolder needs"}},
        {"--out-dir", {"--out-dir needs"}},
    };
    TempDir dir;
    const std::string a = dir.str() + "a.png";
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(a)), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string args = c.args;
        if (const auto at = args.find("{A}"); at != std::string::npos) args.replace(at, 3, shellQuote(a));
        std::string out, err;
        EXPECT_EQ(cli("cd " + shellQuote(dir.str()) + " && " + std::string(PIXMUTER_CLI) + " " + args, &out, &err, false), 2);
        EXPECT_TRUE(out.empty()) << out;
        for (const char* part : c.says) EXPECT_NE(err.find(part), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"a.png"});
    }
}

// A name or folder holding a backslash, tab, newline or carriage return stays on one
// line of five columns: each is written as \\, \t, \n and \r (a backslash and a "t" in
// a name must not read as a tab).
// PIXMUTER_MEMORY_MB sizes the memory pool; a value that is not a size stops the CLI
// before any file is touched, as a bad option does.
TEST(Cli, ABadMemorySizeIsAUsageError) {
    TempDir dir;
    const std::string a = dir.str() + "a.png";
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(a)), 0);
    const std::string cd = "cd " + shellQuote(dir.str()) + " && PIXMUTER_MEMORY_MB=";
    for (const std::string value : {"abc", "0", "-1", "+5", "12MB", " 512", "1073741825", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        std::string out, err;
        EXPECT_EQ(cli(cd + shellQuote(value) + " " + PIXMUTER_CLI + " a.png", &out, &err, false), 2);
        EXPECT_TRUE(out.empty()) << out;
        EXPECT_NE(err.find("PIXMUTER_MEMORY_MB is \"" + value + "\": it takes a whole number of megabytes from 1 to "),
                  std::string::npos)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(fs::exists(dir / "a_Q.jpg"));
    }
    // A size converts; so does an empty value, which sets nothing.
    for (const std::string value : {"512", "1073741824", ""}) {
        SCOPED_TRACE(value);
        std::string out, err;
        EXPECT_EQ(cli(cd + shellQuote(value) + " " + PIXMUTER_CLI + " a.png", &out, &err, false), 0) << out << err;
        EXPECT_TRUE(fs::exists(dir / "a_Q.jpg"));
        fs::remove(dir / "a_Q.jpg");
    }
}

// A reason names what it is about: the result whose name the system refuses, the folder
// that takes no files.
TEST(Cli, WriteFailuresNameTheFileOrTheFolder) {
    TempDir dir;
    const std::string base(250, 'n');  // with "_Q.jpg", past the 255 bytes a name may have
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + base + ".png")), 0);
    struct Case {
        std::string args, reason;
    };
    const Case cases[] = {
        {shellQuote(dir.str() + base + ".png"), "cannot write " + base + "_Q.jpg: file name too long"},
        {"--out-dir /proc " + shellQuote(dir.str() + base + ".png"), "cannot write in /proc/: it takes no new files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 40));
        std::string out;
        EXPECT_EQ(cli(c.args, &out), 1) << out;
        std::vector<std::string> cols;
        std::istringstream row(out.substr(0, out.find('\n')));
        for (std::string col; std::getline(row, col, '\t');) cols.push_back(col);
        ASSERT_EQ(cols.size(), 5u) << out;
        EXPECT_EQ(cols[1], "fail");
        EXPECT_EQ(cols[4], c.reason);
    }
}

TEST(Cli, EscapesBackslashesTabsNewlinesAndCarriageReturns) {
    TempDir top;
    const std::string folder = top.str() + "in\\side\r/";
    fs::create_directory(folder);
    const std::string escapedFolder = top.str() + "in\\\\side\\r/";
    struct Case { std::string name, shown, result; };
    const Case cases[] = {
        {"back\\slash.png", "back\\\\slash.png", "back\\\\slash_Q.png"},
        {"a\\tb.png", "a\\\\tb.png", "a\\\\tb_Q.png"},
        {"carriage\rreturn.png", "carriage\\rreturn.png", "carriage\\rreturn_Q.png"},
        {"new\nline.png", "new\\nline.png", "new\\nline_Q.png"},
        {"tab\there.png", "tab\\there.png", "tab\\there_Q.png"},
        {"all\\\t\n\r.png", "all\\\\\\t\\n\\r.png", "all\\\\\\t\\n\\r_Q.png"},
    };
    std::string args = "--to Png";
    std::string expected;
    int number = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(folder + c.name)), 0);
        args += " " + shellQuote(folder + c.name);
        expected += std::to_string(++number) + "\tsuccess\t" + c.shown + "\t" + escapedFolder + "\t" + escapedFolder +
                    c.result + "\n";
    }
    args += " " + shellQuote(folder + "gone\\\r.png");
    expected += std::to_string(++number) + "\tfail\tgone\\\\\\r.png\t" + escapedFolder + "\tfile not found\n";
    std::string out;
    EXPECT_EQ(cli(args, &out), 1);
    EXPECT_EQ(out, expected + "Total: 7  Success: 6  fail: 1\n");
    for (const Case& c : cases) {
        const std::string base = c.name.substr(0, c.name.size() - 4);
        EXPECT_TRUE(fs::exists(folder + base + "_Q.png")) << c.shown;
    }
}

namespace {

// The CLI's children that convert (the workers; the fork server is a child too) and
// how much CPU time each has used so far, in ticks.
std::map<int, long> convertingChildren(int cli) {
    std::map<int, long> out;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(cli) + "/task")) {
        std::ifstream list(task.path() / "children");
        for (int pid; list >> pid;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("pixmuter-conver", 0) != 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            std::istringstream fields(text.substr(text.rfind(')') + 2));
            std::string f;
            long ticks = 0;
            for (int i = 3; i <= 14 && fields >> f; ++i)
                if (i == 14) ticks = std::stol(f);
            out[pid] = ticks;
        }
    }
    return out;
}

}  // namespace

// Without --jobs the CLI converts one file per core at once: given more files that take
// seconds than there are cores, as many workers as cores get busy, and no more start.
TEST(Cli, JobsDefaultToOnePerCore) {
    const unsigned cores = std::thread::hardware_concurrency();
    ASSERT_GT(cores, 0u);
    TempDir dir;
    ASSERT_TRUE(writeSlowPng(dir.str() + "slow.png"));
    std::vector<std::string> args = {"--to", "Jpg"};
    for (unsigned i = 0; i <= cores; ++i) {
        const std::string name = dir.str() + "slow" + std::to_string(i) + ".png";
        fs::copy_file(dir / "slow.png", name);
        args.push_back(name);
    }
    const auto [pid, fd, errors] = pix::robust::startCli(args);
    std::size_t most = 0, busy = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (busy < cores && std::chrono::steady_clock::now() < until) {
        const auto children = convertingChildren(pid);
        most = std::max(most, children.size());
        busy = std::max(busy, static_cast<std::size_t>(std::count_if(children.begin(), children.end(),
                                                                      [](const auto& c) { return c.second > 10; })));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A moment more for a worker beyond the cores to show itself.
    for (int i = 0; i < 10; ++i) {
        most = std::max(most, convertingChildren(pid).size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    const pix::robust::ChildRun r = pix::robust::collect(pid, fd, errors);
    pix::robust::expectNoSanitizerReport(r);
    EXPECT_EQ(busy, cores) << "workers busy at once";
    EXPECT_EQ(most, cores) << "workers started";
}

// --jobs is how many files may convert at once, not how many workers to start: one file
// is one worker process, and the CLI keeps no idle threads for the rest.
TEST(Cli, JobsAreCappedAtTheFilesQueued) {
    TempDir dir;
    ASSERT_TRUE(writeSlowPng(dir.str() + "slow.png"));
    const auto [pid, fd, errors] = pix::robust::startCli({"--to", "Jpg", "--jobs", "1024", dir.str() + "slow.png"});
    std::size_t most = 0, busy = 0;
    long threads = 0;
    auto threadCount = [pid = pid] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
        return 0L;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Until the file's worker has got going, and a moment more.
    for (int after = 0; after < 10 && std::chrono::steady_clock::now() < until;) {
        const auto children = convertingChildren(pid);
        most = std::max(most, children.size());
        busy = std::max(busy, static_cast<std::size_t>(std::count_if(children.begin(), children.end(),
                                                                      [](const auto& c) { return c.second > 10; })));
        threads = std::max(threads, threadCount());
        if (busy > 0) ++after;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    const pix::robust::ChildRun r = pix::robust::collect(pid, fd, errors);
    pix::robust::expectNoSanitizerReport(r);
    EXPECT_EQ(busy, 1u) << "the file never started converting";
    EXPECT_EQ(most, 1u) << "workers started";
    // The main thread, the list reader, the intake and one worker (sanitizers add their own).
    EXPECT_LE(threads, 8) << "threads of the CLI";
}

namespace {

// pixmuter-cli reading names from a pipe that the test writes.
struct PipedCli {
    pid_t pid = -1;
    int input = -1;   // its standard input, written here
    int output = -1;  // its standard output, read here
    fs::path errors = pix::robust::cliErrorFile();

    // Writing to a CLI that has ended must fail here, not end the tests.
    void (*m_sigpipe)(int) = ::signal(SIGPIPE, SIG_IGN);

    explicit PipedCli(const std::vector<std::string>& args, const std::string& cwd = "/") {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> all = {PIXMUTER_CLI};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            for (int f : {in[0], in[1], out[0], out[1], err}) ::close(f);
            ::signal(SIGPIPE, SIG_DFL);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
    }
    bool write(const std::string& text) const {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(input, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Waits up to `seconds` (a watchdog, not a measure) for output; what came, or "".
    std::string read(int seconds) const {
        pollfd p{output, POLLIN, 0};
        if (::poll(&p, 1, seconds * 1000) <= 0) return "";
        char buf[65536];
        const ssize_t n = ::read(output, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    void closeInput() {
        if (input >= 0) ::close(input);
        input = -1;
    }
    ~PipedCli() {
        closeInput();
        ::signal(SIGPIPE, m_sigpipe);
    }
};

// The resident memory of a process and all its descendants, in bytes.
std::uint64_t treeResidentBytes(int pid) {
    std::uint64_t sum = 0;
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) sum += std::stoull(line.substr(6)) * 1024;
    }
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream list(task.path() / "children");
        for (int child; list >> child;) sum += treeResidentBytes(child);
    }
    return sum;
}

}  // namespace

// Names from a pipe are converted and reported as they arrive: a row comes back while
// the writer still holds the pipe open.
TEST(Cli, AListFromAPipeIsReportedWhileItIsStillOpen) {
    TempDir dir;
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + "a.png")), 0);
    PipedCli cli({"--to", "Gif", "--files-from", "-"});
    ASSERT_TRUE(cli.write(dir.str() + "a.png\n"));
    std::string out;
    for (int i = 0; i < 60 && out.find('\n') == std::string::npos; ++i) out += cli.read(1);
    EXPECT_EQ(out, "1\tsuccess\ta.png\t" + dir.str() + "\t" + dir.str() + "a_Q.gif\n");
    // A name that arrives after an earlier row wrote its file: one batch, so it may not
    // read what the batch itself has written (within names given at once, the earlier
    // row would have failed instead).
    ASSERT_TRUE(cli.write(dir.str() + "a_Q.gif\n" + dir.str() + "missing.png\n"));
    cli.closeInput();
    const pix::robust::ChildRun r = pix::robust::collect(cli.pid, cli.output, cli.errors);
    EXPECT_EQ(out + r.output, "1\tsuccess\ta.png\t" + dir.str() + "\t" + dir.str() + "a_Q.gif\n" +
                                  "2\tfail\ta_Q.gif\t" + dir.str() + "\tis the result of row 1\n" +
                                  "3\tfail\tmissing.png\t" + dir.str() + "\tfile not found\n" +
                                  "Total: 3  Success: 1  fail: 2\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "a_Q_Q.gif"));
}

// `yes | pixmuter-cli -q --files-from -`: an endless list, every name the same missing
// file. The CLI and its workers together stay under a ceiling while hundreds of thousands
// of rows go by, printed as they come (before this held every name read, over 1 KB a row).
TEST(Cli, AnEndlessListRunsInFlatMemory) {
    TempDir dir;
    PipedCli cli({"-q", "--files-from", "-"}, dir.str());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::string block;
        for (int i = 0; i < 8192; ++i) block += "y\n";
        // Never blocked for long: a write waits only while the pipe is full.
        std::size_t at = 0;
        while (!stop) {
            pollfd p{cli.input, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (p.revents & (POLLERR | POLLHUP)) break;
            const ssize_t n = ::write(cli.input, block.data() + at, std::min<std::size_t>(block.size() - at, 4096));
            if (n <= 0) break;
            at = (at + static_cast<std::size_t>(n)) % block.size();
        }
    });
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back (its quarantine, 256 MB) and shadows the
    // rest: what stays flat is shown on fewer rows under a ceiling that allows for it.
    constexpr std::size_t kRows = 50000;
    constexpr std::uint64_t kCeiling = 1ull << 30;
#else
    constexpr std::size_t kRows = 500000;
    constexpr std::uint64_t kCeiling = 300ull << 20;
#endif
    std::size_t rows = 0;
    std::uint64_t peak = 0;
    std::string tail;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (rows < kRows && peak < kCeiling && std::chrono::steady_clock::now() < until) {
        const std::string got = cli.read(1);
        rows += static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n'));
        if (!got.empty()) tail = (tail + got).substr(std::max<std::size_t>(tail.size() + got.size(), 200) - 200);
        peak = std::max(peak, treeResidentBytes(cli.pid));
    }
    EXPECT_GE(rows, kRows) << "rows printed while the list was open";
    EXPECT_LT(peak, kCeiling) << "summed resident memory of the CLI and its workers";
    EXPECT_NE(tail.find("\tfail\ty\t\tfile not found\n"), std::string::npos) << tail;
    stop = true;
    ::kill(cli.pid, SIGKILL);
    writer.join();  // its write fails once the CLI is gone
    cli.closeInput();
    pix::robust::collect(cli.pid, cli.output, cli.errors);
}

TEST(Cli, HelpAndVersion) {
    std::string out;
    EXPECT_EQ(cli("--help", &out), 0);
    EXPECT_NE(out.find("Usage: pixmuter-cli"), std::string::npos);
    EXPECT_EQ(cli("--version", &out), 0);
    EXPECT_EQ(out.rfind("pixmuter-cli ", 0), 0u);
}

TEST(Cli, FormatTextsInAnyCaseAndAliases) {
    TempDir dir;
    const std::string a = dir.str() + "a.png";
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(a)), 0);
    struct Case { const char* args; const char* written; };
    const Case cases[] = {
        {"--to GIF", "a_Q.gif"},     {"-t bMp", "a_Q.bmp"},    {"--to=tif", "a_Q.tiff"},
        {"-tTIFF", "a_Q.tiff"},      {"--to JPEG", "a_Q.jpg"}, {"-t jpeg", "a_Q.jpg"},
        {"--to jxr", "a_Q.wmp"},     {"-tico", "a_Q.ico"},     {"--to ' png '", "a_Q.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(dir / c.written);
        std::string out;
        EXPECT_EQ(cli(std::string(c.args) + " -j2 " + shellQuote(a), &out), 0);
        EXPECT_EQ(out, "1\tsuccess\ta.png\t" + dir.str() + "\t" + dir.str() + c.written + "\nTotal: 1  Success: 1  fail: 0\n");
        // ImageMagick reads no JPEG XR; the Wmp codec's own tests check its output.
        if (!std::string(c.written).ends_with(".wmp")) {
            EXPECT_TRUE(decodeWithImageMagick(dir / c.written).has_value());
        }
    }
}

// The list that shell completion and the file managers' menus are made from: every
// target of the window's list in its order, and each name on a line chooses that line's
// format.
TEST(Cli, ListFormatsGivesEveryTargetWithTheNamesThatChooseIt) {
    TempDir dir;
    const std::string a = dir.str() + "a.png";
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(a)), 0);
    std::string listed;
    ASSERT_EQ(cli("--list-formats", &listed), 0);
    std::vector<std::string> firsts;
    std::set<std::string> seen;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        firsts.push_back(first);
        std::string ext = first;
        for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (std::string name = first; !name.empty(); name.clear(), words >> name) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(seen.insert(name).second) << "named twice";
            std::string out;
            EXPECT_EQ(cli("--to " + shellQuote(name) + " " + shellQuote(a), &out), 0);
            EXPECT_EQ(out.substr(0, out.find('\n')), "1\tsuccess\ta.png\t" + dir.str() + "\t" + dir.str() + "a_Q." + ext);
        }
    }
    const auto list = pix::formatList();
    EXPECT_EQ(firsts, std::vector<std::string>(list.begin(), list.end()));
    EXPECT_GT(seen.size(), firsts.size()) << "no other names listed";
}

TEST(Cli, OptionsAttachedDoubleDashAndQuiet) {
    TempDir dir;
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + "-a.png")), 0);
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + "b.png")), 0);
    std::string out;
    // A name that starts with "-" after "--"; -j1 and -tgif attached.
    const std::string cmd = "cd " + shellQuote(dir.str()) + " && " + std::string(PIXMUTER_CLI) +
                            " -j1 -tgif -- -a.png b.png -q missing.png";
    EXPECT_EQ(run(cmd + " 2>/dev/null", &out), 1);
    EXPECT_EQ(out, "1\tsuccess\t-a.png\t\t-a_Q.gif\n2\tsuccess\tb.png\t\tb_Q.gif\n"
                   "3\tfail\t-q\t\tfile not found\n4\tfail\tmissing.png\t\tfile not found\n"
                   "Total: 4  Success: 2  fail: 2\n");
    // --quiet: the failures and the totals only.
    EXPECT_EQ(cli("--quiet --to Gif " + shellQuote(dir.str() + "b.png") + " " + shellQuote(dir.str() + "nope.png"), &out), 1);
    EXPECT_EQ(out, "2\tfail\tnope.png\t" + dir.str() + "\tfile not found\nTotal: 2  Success: 1  fail: 1\n");
}

TEST(Cli, AHundredThousandNamesFromStandardInputAreOneBatch) {
    TempDir dir;
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + "a.png")), 0);
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:blue " + shellQuote(dir.str() + "a.jpg")), 0);
    constexpr int kNames = 100000;
    std::string list;
    for (int i = 1; i <= kNames; ++i) {
        if (i == 1) list += dir.str() + "a.png\n";
        else if (i == kNames) list += dir.str() + "a.jpg\n";  // the same result as row 1
        else list += dir.str() + "none-" + std::to_string(i) + ".png\n";
    }
    writeFile(dir / "list", pix::ByteView(reinterpret_cast<const std::uint8_t*>(list.data()), list.size()));
    std::string out;
    EXPECT_EQ(run(std::string(PIXMUTER_CLI) + " --to Gif -j2 --files-from - < " + shellQuote(dir.str() + "list") +
                      " 2>/dev/null", &out), 1);
    // One numbering from 1 to 100,000, in order, and one line of totals.
    std::size_t pos = 0;
    int expected = 1, bad = 0;
    while (pos < out.size() && expected <= kNames) {
        const std::size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(pos, end - pos);
        if (line.rfind(std::to_string(expected) + "\t", 0) != 0 && ++bad < 5) ADD_FAILURE() << line;
        ++expected;
        pos = end + 1;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(out.substr(pos), "Total: 100000  Success: 1  fail: 99999\n");
    EXPECT_NE(out.find("100000\tfail\ta.jpg\t" + dir.str() + "\tsame result as row 1\n"), std::string::npos);

    // NUL-separated names may hold newlines; a list file and names given directly mix.
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + "new\nline.png")), 0);
    const std::string nul = dir.str() + "new\nline.png" + std::string(1, '\0') + dir.str() + "gone.png" + std::string(1, '\0');
    writeFile(dir / "nul", pix::ByteView(reinterpret_cast<const std::uint8_t*>(nul.data()), nul.size()));
    EXPECT_EQ(cli("-0 -tbmp -f " + shellQuote(dir.str() + "nul") + " " + shellQuote(dir.str() + "a.png"), &out), 1);
    EXPECT_EQ(out, "1\tsuccess\ta.png\t" + dir.str() + "\t" + dir.str() + "a_Q.bmp\n" +
                   "2\tsuccess\tnew\\nline.png\t" + dir.str() + "\t" + dir.str() + "new\\nline_Q.bmp\n" +
                   "3\tfail\tgone.png\t" + dir.str() + "\tfile not found\nTotal: 3  Success: 2  fail: 1\n");
}

TEST(Cli, ProgressGoesToATerminalOnly) {
    TempDir dir;
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + "a.png")), 0);
    std::string err;
    std::string out;
    // Not a terminal: standard error stays empty.
    EXPECT_EQ(cli("--to Gif " + shellQuote(dir.str() + "a.png"), &out, &err), 0);
    EXPECT_EQ(err, "");
    // A terminal (script gives the program one): the progress line shows there.
    std::string typescript;
    EXPECT_EQ(run("script -qec " + shellQuote(std::string(PIXMUTER_CLI) + " --to Png " + shellQuote(dir.str() + "a.png") +
                                              " >/dev/null") + " /dev/null", &typescript), 0);
    EXPECT_NE(typescript.find("1 of 1 files"), std::string::npos) << typescript;
}

namespace {

// `text` with every "{D}" replaced by `dir`.
std::string withDir(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find("{D}")) != std::string::npos;) text.replace(at, 3, dir);
    return text;
}

std::string probe(const std::string& command) {
    std::string out;
    EXPECT_EQ(run(command + " 2>/dev/null", &out), 0) << command;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string sizeOf(const fs::path& image) { return probe("identify-im6.q16 -format '%wx%h' " + shellQuote(image.string())); }

}  // namespace

TEST(Cli, WhereResultsGo) {
    struct Case {
        const char* args;    // {D}: the temporary folder, with its separator
        int status;
        const char* output;  // the file lines, then the totals
    };
    const Case cases[] = {
        {"--out-dir {D}out {D}src/a.png", 0, "1\tsuccess\ta.png\t{D}src/\t{D}out/a_Q.png\n"},
        {"--out-dir={D}out/ {D}src/a.png", 0, "1\tsuccess\ta.png\t{D}src/\t{D}out/a_Q.png\n"},
        {"--subfolder small {D}src/a.png", 0, "1\tsuccess\ta.png\t{D}src/\t{D}src/small/a_Q.png\n"},
        {"--subfolder='with space' {D}src/a.png", 0, "1\tsuccess\ta.png\t{D}src/\t{D}src/with space/a_Q.png\n"},
        {"--recursive {D}src", 0,
         "1\tsuccess\ta.png\t{D}src/\t{D}src/a_Q.png\n2\tsuccess\tb.png\t{D}src/sub/\t{D}src/sub/b_Q.png\n"},
        // A file given as such goes straight into the output folder.
        {"--recursive --out-dir {D}out {D}src/ {D}src/a.png", 0,
         "1\tsuccess\ta.png\t{D}src/\t{D}out/src/a_Q.png\n2\tsuccess\tb.png\t{D}src/sub/\t{D}out/src/sub/b_Q.png\n"
         "3\tsuccess\ta.png\t{D}src/\t{D}out/a_Q.png\n"},
        {"--recursive --subfolder s {D}src", 0,
         "1\tsuccess\ta.png\t{D}src/\t{D}src/s/a_Q.png\n2\tsuccess\tb.png\t{D}src/sub/\t{D}src/sub/s/b_Q.png\n"},
        {"{D}src", 1, "1\tfail\tsrc\t{D}\tis a folder\n"},
        {"--recursive {D}src/sub/empty", 1, "1\tfail\tempty\t{D}src/sub/\tno image files in folder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        TempDir dir;
        fs::create_directories(dir / "src" / "sub" / "empty");
        ASSERT_EQ(run("convert-im6.q16 -size 12x8 gradient: " + shellQuote(dir.str() + "src/a.png")), 0);
        ASSERT_EQ(run("convert-im6.q16 -size 6x4 gradient: " + shellQuote(dir.str() + "src/sub/b.png")), 0);
        std::string out;
        EXPECT_EQ(cli("-t png -j2 " + withDir(c.args, dir.str()), &out), c.status);
        const std::string expected = withDir(c.output, dir.str());
        EXPECT_EQ(out.substr(0, out.rfind("Total:")), expected);
        // Every result written is there and is a picture of its source's size.
        for (std::size_t at = 0; (at = expected.find("\tsuccess\t", at)) != std::string::npos; ++at) {
            const std::size_t from = expected.rfind('\t', expected.find('\n', at)) + 1;
            const std::string written = expected.substr(from, expected.find('\n', at) - from);
            EXPECT_EQ(sizeOf(written), written.find("b_Q") != std::string::npos ? "6x4" : "12x8") << written;
        }
    }
}

TEST(Cli, WhenTheResultExists) {
    struct Case {
        const char* flag;
        const char* line;   // {D}: the folder
        const char* totals;
        std::vector<std::pair<const char*, const char*>> sizes;  // file -> its size afterwards
    };
    const Case cases[] = {
        {"", "1\tsuccess\ta.png\t{D}\t{D}a_Q.png\n", "Total: 1  Success: 1  fail: 0\n", {{"a_Q.png", "12x8"}}},
        {"--if-exists replace", "1\tsuccess\ta.png\t{D}\t{D}a_Q.png\n", "Total: 1  Success: 1  fail: 0\n",
         {{"a_Q.png", "12x8"}}},
        {"--if-exists skip", "1\tskipped\ta.png\t{D}\t{D}a_Q.png\n", "Total: 1  Success: 0  fail: 0\n",
         {{"a_Q.png", "3x3"}}},
        {"--if-exists=number", "1\tsuccess\ta.png\t{D}\t{D}a_Q (2).png\n", "Total: 1  Success: 1  fail: 0\n",
         {{"a_Q.png", "3x3"}, {"a_Q (2).png", "12x8"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        TempDir dir;
        ASSERT_EQ(run("convert-im6.q16 -size 12x8 gradient: " + shellQuote(dir.str() + "a.png")), 0);
        ASSERT_EQ(run("convert-im6.q16 -size 3x3 xc:red " + shellQuote(dir.str() + "a_Q.png")), 0);
        std::string out;
        EXPECT_EQ(cli(std::string(c.flag) + " -t png " + shellQuote(dir.str() + "a.png"), &out), 0);
        EXPECT_EQ(out, withDir(c.line, dir.str()) + c.totals);
        for (const auto& [file, size] : c.sizes) EXPECT_EQ(sizeOf(dir / file), size) << file;
        // --quiet leaves out a skipped file as it does a converted one.
        EXPECT_EQ(cli(std::string(c.flag) + " -q -t png " + shellQuote(dir.str() + "a.png"), &out), 0);
        EXPECT_EQ(out.find('\t'), std::string::npos) << out;
    }
}

// Each of the flags that change the result, against the same call without it, read by
// an independent tool.
TEST(Cli, HowResultsAreMade) {
    TempDir dir;
    // A JPEG goes into JPEG as it is unless it must change, so quality is seen from a PNG;
    // a PNG makes a lossless Webp anyway, so --lossless is seen from the JPEG.
    const std::string photo = dir.str() + "photo.jpg", png = dir.str() + "photo.png";
    ASSERT_EQ(run("convert-im6.q16 -size 40x20 gradient:red-blue -quality 95 " + shellQuote(photo) +
                  " && exiftool -q -overwrite_original -Make=Pixcam " + shellQuote(photo) +
                  " && convert-im6.q16 -size 40x20 gradient:red-blue " + shellQuote(png)),
              0);
    struct Case {
        const char* flag;
        const char* format;
        const char* ext;
        std::string (*read)(const fs::path& result);
        const char* without;  // what the tool reads from the result without the flag
        const char* with;
    };
    const Case cases[] = {
        {"--quality 20", "Jpg", "jpg", [](const fs::path& p) { return probe("identify-im6.q16 -format %Q " + shellQuote(p.string())); },
         "90", "20"},
        {"--quality=100", "Jpg", "jpg", [](const fs::path& p) { return probe("identify-im6.q16 -format %Q " + shellQuote(p.string())); },
         "90", "100"},
        {"--fit 10", "Png", "png", [](const fs::path& p) { return sizeOf(p); }, "40x20", "10x5"},
        {"--fit=40", "Png", "png", [](const fs::path& p) { return sizeOf(p); }, "40x20", "40x20"},
        {"--strip", "Jpg", "jpg", [](const fs::path& p) { return probe("exiftool -s -s -s -f -Make " + shellQuote(p.string())); },
         "Pixcam", "-"},
        {"--lossless", "Webp", "webp",
         [](const fs::path& p) {
             const std::string info = probe("webpinfo " + shellQuote(p.string()));
             return std::string(info.find("Format: Lossless") != std::string::npos ? "lossless" : "lossy");
         },
         "lossy", "lossless"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        const fs::path result = dir / (std::string("photo_Q.") + c.ext);
        std::string out;
        const std::string source = shellQuote(std::string(c.format) == "Png" || std::string(c.flag).starts_with("--quality") ? png : photo);
        EXPECT_EQ(cli(std::string("-t ") + c.format + " " + source, &out), 0) << out;
        EXPECT_EQ(c.read(result), c.without);
        EXPECT_EQ(cli(std::string(c.flag) + " -t " + c.format + " " + source, &out), 0) << out;
        EXPECT_EQ(c.read(result), c.with);
    }
}

TEST(Cli, TheManualPageDescribesEveryOptionTheHelpLists) {
    std::string help;
    ASSERT_EQ(cli("--help", &help), 0);
    const pix::Bytes bytes = readFile(fixture("../../resources/man/pixmuter-cli.1"));
    const std::string page(bytes.begin(), bytes.end());
    const std::regex option("--[a-z][a-z-]*");
    std::set<std::string> options;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
        options.insert(it->str());
    EXPECT_GE(options.size(), 15u);
    // The tags of the page's paragraphs (the line after each ".TP"): an option is
    // described where it is a tag, not where an example merely uses it.
    std::string tags;
    for (std::size_t at = 0; (at = page.find("\n.TP\n", at)) != std::string::npos;) {
        at += 5;
        tags += page.substr(at, page.find('\n', at) - at) + " \n";
    }
    for (const std::string& o : options) {
        std::string roff;  // as the page spells it, every "-" escaped, ended by a space or quote
        for (char ch : o) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_TRUE(tags.find(roff + " ") != std::string::npos || tags.find(roff + "\"") != std::string::npos)
            << o;
    }
}
