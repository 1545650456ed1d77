// pixmuter-cli: converts files exactly as a drop of them on the window would.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#define read _read
#define close _close
#define open _open
#else
#include <unistd.h>
#define O_BINARY 0
#endif

#include "batch/BatchModel.h"
#include "batch/StandardStreams.h"
#include "cli/Arguments.h"
#include "imaging/Codec.h"
#include "imaging/ImageHelper.h"
#include "workers/MemoryPool.h"
#include "workers/WorkerProcess.h"

namespace {

// "Jpg (default), Png, Gif, Bmp, Tiff, Wmp or Ico": the window's list, the first chosen at start.
std::string formatChoices() {
    const std::vector<std::string_view> formats = pix::formatList();
    std::string text;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        if (i > 0) text += i + 1 == formats.size() ? " or " : ", ";
        text += formats[i];
        if (i == 0) text += " (default)";
    }
    return text;
}

// Each spelling the registry gives a listed format beside its list text ("jpeg", "tif"),
// with that list text.
std::vector<std::pair<std::string_view, std::string_view>> aliases() {
    std::vector<std::pair<std::string_view, std::string_view>> found;
    for (const pix::Codec& c : pix::allCodecs()) {
        if (c.listText.empty()) continue;
        for (std::string_view name : c.formatNames)
            if (!name.empty() && name != pix::normalizeFormatText(c.listText)) found.emplace_back(name, c.listText);
        for (std::string_view name : c.aliases)
            if (!name.empty()) found.emplace_back(name, c.listText);
    }
    return found;
}

// The list text that `typed` names, regardless of case, or nothing.
std::optional<std::string> formatFromOption(const std::string& typed) {
    const std::string wanted = pix::normalizeFormatText(typed);
    for (std::string_view text : pix::formatList())
        if (pix::normalizeFormatText(text) == wanted) return std::string(text);
    for (const auto& [name, text] : aliases())
        if (wanted == name) return std::string(text);
    return std::nullopt;
}

std::string aliasList() {
    std::string text;
    for (const auto& [name, listText] : aliases())
        text += std::string(text.empty() ? "" : ", ") + std::string(name) + " = " + std::string(listText);
    return text;
}

// Each format on a line of its own: the list text, then every other name that chooses
// it. Shell completion and the file managers' menus are made from this.
std::string formatListing() {
    std::string listing;
    for (std::string_view text : pix::formatList()) {
        listing += text;
        for (const auto& [name, listText] : aliases())
            if (text == listText) listing += " " + std::string(name);
        listing += '\n';
    }
    return listing;
}

std::string usage() {
    return "Usage: pixmuter-cli [OPTION]... [--] [FILE]...\n"
           "Convert each FILE to FORMAT, written beside it as <base name>_Q.<format>.\n"
           "All files, from the command line and then from --files-from, are one batch:\n"
           "one numbering, one set of totals, and no two of them write the same result.\n"
           "\n"
           "  -t, --to FORMAT         " + formatChoices() + ";\n"
           "                          any case, and " + aliasList() + "\n"
           "  -j, --jobs N            convert N files at a time (default: one per core)\n"
           "  -f, --files-from LIST   also convert the files named in LIST, one per line\n"
           "                          (\"-\": standard input)\n"
           "  -0, --null              names in LIST end with a NUL byte, not a newline\n"
           "  -q, --quiet             print only the files that failed, and the totals\n"
           "      --list-formats      print each FORMAT on a line with its other names,\n"
           "                          then exit\n"
           "  -h, --help              show this help and exit\n"
           "  -V, --version           show the version and exit\n"
           "  --                      what follows is a file, even if it starts with -\n"
           "\n"
           "Where results go and how they are made:\n"
           "      --out-dir DIR       write every result into DIR (made if missing, its\n"
           "                          parent must exist)\n"
           "      --subfolder NAME    write each result into the subfolder NAME of its\n"
           "                          source's folder, made when needed (not with --out-dir)\n"
           "      --if-exists WHAT    when the result exists: replace (default), skip\n"
           "                          (the file reads \"skipped\"), or number (keep both:\n"
           "                          <base name>_Q (2).<format>, the first free number)\n"
           "      --quality N         1 to 100 for Jpg, Webp, Avif and lossy Jxl (default " +
           std::to_string(pix::kDefaultQuality) + ")\n"
           "      --lossless          Webp and Jxl without loss\n"
           "      --fit N             scale down to at most N pixels on the longer side\n"
           "      --strip             leave EXIF and XMP out of the results (ICC stays)\n"
           "      --recursive         a FILE that is a folder stands for the image files\n"
           "                          in it and its subfolders; under --out-dir the results\n"
           "                          keep the folders' tree\n"
           "\n"
           "Prints one line per file, in the order given:\n"
           "  number<TAB>success<TAB>name<TAB>folder<TAB>file written[<TAB>note]\n"
           "  number<TAB>skipped<TAB>name<TAB>folder<TAB>file that exists\n"
           "  number<TAB>fail<TAB>name<TAB>folder<TAB>reason\n"
           "(tabs, newlines and backslashes are written as \\t, \\n and \\\\); a success's\n"
           "note, only when there is one, says what of the source's metadata the result\n"
           "lacks (\"left out: colour profile (60 MiB, over 4 MiB)\"),\n"
           "then a line with the totals (a skipped file counts in Total only). When standard\n"
           "error is a terminal, it shows a progress line. Exit status: 0 when no file failed\n"
           "(skipped ones included), 1 when any failed, 2 for a usage error (such as an\n"
           "unknown format or a bad option value) before any file is touched, 3 when\n"
           "standard output could not be written (the files were converted all the same).\n";
}

// Everything for standard output goes through here, so that a closed or full output is
// noticed once and reported when the work is done, as Unix tools do, instead of
// losing the lines without a word.
class Output {
public:
    void write(const std::string& text) {
        if (text.empty()) return;
        if ((std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) && m_error == 0)
            m_error = errno != 0 ? errno : EIO;
    }

    // `status`, or 3 with a message on standard error when anything written was lost.
    int finish(int status) {
        if (std::fclose(stdout) != 0 && m_error == 0) m_error = errno != 0 ? errno : EIO;
        if (m_error == 0) return status;
        std::fprintf(stderr, "pixmuter-cli: write error: %s\n", std::strerror(m_error));
        return 3;
    }

private:
    int m_error = 0;
};

// A whole number from `low` to `high`, or nothing.
std::optional<long> number(const std::string& text, long low, long high) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;  // strtol takes spaces and signs
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "pixmuter-cli: %s (try --help)\n", message.c_str());
    return 2;
}

std::string escaped(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// A list of names, opened when the command line is read (so that a missing list is a
// usage error that touches nothing) and read while the files convert.
struct NameList {
    std::string name;
    int fd = -1;
};

// Hands the names in `list` to `take` as they can be read, each ended by `separator`
// (the last may lack it), a few thousand at a time or whatever a read brought: a pipe's
// names convert while its writer is still writing. Empty names are skipped: an empty line
// names no file. Returns false when the list could not be read to its end.
bool readNames(const NameList& list, char separator, const std::function<void(std::vector<std::string>)>& take) {
    std::string name;
    std::vector<std::string> names;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const auto n = ::read(list.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            if (buffer[i] != separator) {
                name += buffer[i];
            } else if (!name.empty()) {
                names.push_back(std::move(name));
                name.clear();
            }
        }
        if (!names.empty()) take(std::exchange(names, {}));
    }
    if (list.fd != 0) ::close(list.fd);
    if (ok && !name.empty()) take({std::move(name)});
    return ok;
}

// What the command line asks for.
struct CommandLine {
    std::string format;  // as typed until checked, then its list text
    long jobs = 0;
    bool quiet = false;
    char listSeparator = '\n';
    std::vector<std::string> files;
    std::vector<std::string> lists;
    std::vector<NameList> opened;
    pix::BatchOptions options;
    bool outDirGiven = false, subfolderGiven = false;
};

// Reads the option args[i] (and its value, which moves `i` on) into `line`; the exit
// status when the program is to end at once (help, version, a usage error).
std::optional<int> readOption(const std::vector<std::string>& args, std::size_t& i, CommandLine& line) {
    const std::string& arg = args[i];
    pix::BatchOptions& options = line.options;
    // "--name VALUE", "--name=VALUE", "-x VALUE" and "-xVALUE".
    auto takeValue = [&](const char* shortName, const char* longName, std::string& out) -> bool {
        const std::string longEq = std::string(longName) + "=";
        if (arg.rfind(longEq, 0) == 0) { out = arg.substr(longEq.size()); return true; }
        if (arg.size() > 2 && arg.rfind(shortName, 0) == 0 && arg[1] != '-') { out = arg.substr(2); return true; }
        if (i + 1 >= args.size()) return false;
        out = args[++i];
        return true;
    };
    auto is = [&](const char* shortName, const char* longName) {
        return arg == shortName || arg == longName || arg.rfind(std::string(longName) + "=", 0) == 0 ||
               (arg[1] != '-' && arg.rfind(shortName, 0) == 0);
    };
    // A whole number from `low` to `high` as the option's value, or the usage error.
    auto numberValue = [&](const char* name, long low, long high, const std::string& range, long& out) -> std::optional<int> {
        std::string value;
        if (!takeValue(name, name, value)) return usageError(std::string(name) + " needs a number");
        const auto n = number(value, low, high);
        if (!n) return usageError(std::string(name) + " takes a whole number " + range);
        out = *n;
        return std::nullopt;
    };
    long n = 0;
    if (arg == "-h" || arg == "--help") {
        Output output;
        output.write(usage());
        return output.finish(0);
    } else if (arg == "--list-formats") {
        Output output;
        output.write(formatListing());
        return output.finish(0);
    } else if (arg == "-V" || arg == "--version") {
        Output output;
        output.write(std::string("pixmuter-cli ") + PIXMUTER_VERSION + "\n");
        return output.finish(0);
    } else if (arg == "-q" || arg == "--quiet") {
        line.quiet = true;
    } else if (arg == "-0" || arg == "--null") {
        line.listSeparator = '\0';
    } else if (is("-t", "--to")) {
        if (!takeValue("-t", "--to", line.format)) return usageError("--to needs a format");
    } else if (is("-f", "--files-from")) {
        std::string list;
        if (!takeValue("-f", "--files-from", list)) return usageError("--files-from needs a file");
        line.lists.push_back(list);
    } else if (is("-j", "--jobs")) {
        std::string value;
        if (!takeValue("-j", "--jobs", value)) return usageError("--jobs needs a number");
        const auto jobs = number(value, 1, 1024);
        if (!jobs) return usageError("--jobs takes a whole number from 1 to 1024");
        line.jobs = *jobs;
    } else if (arg == "--lossless") {
        options.convert.lossless = true;
    } else if (arg == "--strip") {
        options.convert.stripMetadata = true;
    } else if (arg == "--recursive") {
        options.convertFolders = true;
    } else if (is("--out-dir", "--out-dir")) {
        if (!takeValue("--out-dir", "--out-dir", options.outputFolder)) return usageError("--out-dir needs a folder");
        if (options.outputFolder.empty()) return usageError("--out-dir needs a folder");
        line.outDirGiven = true;
    } else if (is("--subfolder", "--subfolder")) {
        if (!takeValue("--subfolder", "--subfolder", options.subfolderName)) return usageError("--subfolder needs a name");
        if (const std::string problem = pix::subfolderNameProblem(options.subfolderName); !problem.empty())
            return usageError("--subfolder: " + problem);
        line.subfolderGiven = true;
    } else if (is("--if-exists", "--if-exists")) {
        std::string value;
        if (!takeValue("--if-exists", "--if-exists", value)) return usageError("--if-exists needs replace, skip or number");
        if (value == "replace") options.convert.ifExists = pix::IfExists::Replace;
        else if (value == "skip") options.convert.ifExists = pix::IfExists::Skip;
        else if (value == "number") options.convert.ifExists = pix::IfExists::KeepBoth;
        else return usageError("--if-exists takes replace, skip or number, not \"" + value + "\"");
    } else if (is("--quality", "--quality")) {
        if (auto status = numberValue("--quality", 1, 100, "from 1 to 100", n)) return status;
        options.convert.quality = static_cast<int>(n);
    } else if (is("--fit", "--fit")) {
        if (auto status = numberValue("--fit", 1, 1000000, "of pixels from 1 to 1000000", n)) return status;
        options.convert.fitWithin = static_cast<unsigned>(n);
    } else {
        return usageError("unknown option " + arg);
    }
    return std::nullopt;
}

// The whole command line read and checked before any file is touched (a typo touches
// nothing), the lists of names read; the exit status when the program is to end at once.
std::optional<int> readCommandLine(const std::vector<std::string>& args, CommandLine& line) {
    bool optionsDone = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            line.files.push_back(arg);
        } else if (arg == "--") {
            optionsDone = true;
        } else if (const std::optional<int> status = readOption(args, i, line)) {
            return status;
        }
    }
    if (line.outDirGiven && line.subfolderGiven) return usageError("--out-dir and --subfolder cannot be given together");
    if (line.outDirGiven) line.options.place = pix::OutputPlace::OneFolder;
    if (line.subfolderGiven) line.options.place = pix::OutputPlace::Subfolder;
    const std::optional<std::string> format = formatFromOption(line.format);
    if (!format) {
        std::string known;
        for (std::string_view text : pix::formatList()) known += std::string(known.empty() ? "" : ", ") + std::string(text);
        std::fprintf(stderr, "pixmuter-cli: unknown format \"%s\"; formats: %s (any case; also %s)\n",
                     line.format.c_str(), known.c_str(), aliasList().c_str());
        return 2;
    }
    line.format = *format;
    for (const std::string& list : line.lists) {
        const int fd = list == "-" ? 0 : ::open(list.c_str(), O_RDONLY | O_BINARY);
        if (fd < 0) return usageError("cannot open " + list + ": " + std::strerror(errno));
        line.opened.push_back(NameList{list, fd});
    }
    if (line.files.empty() && line.opened.empty()) return usageError("no files given");
    return std::nullopt;
}

// Converts the files as one batch, printing a line for each in the order given as soon
// as it and all before it are done, then the totals; the exit status. The lists are read
// on a thread of their own while the files convert: a row is printed while the list is
// still open, and what has been printed is not kept.
int convert(const CommandLine& line) {
    pix::BatchModel model(static_cast<unsigned>(line.jobs));
    model.openStream(line.format, line.options);
    model.feed(line.files);
    std::string readError;
    std::thread reader([&] {
        for (const NameList& list : line.opened) {
            if (!readNames(list, line.listSeparator, [&](std::vector<std::string> names) { model.feed(std::move(names)); }) &&
                readError.empty())
                readError = "cannot read " + list.name + ": " + std::strerror(errno);
        }
        model.closeStream();
    });
    const bool progress = isatty(fileno(stderr)) != 0;
    std::size_t next = 0;
    std::string out;
    Output output;
    auto flush = [&] {
        const auto& rows = model.rows();
        out.clear();
        while (next < rows.size() && rows[next].result != pix::RowResult::Pending) {
            const pix::BatchRow& r = rows[next++];
            const bool failed = r.result == pix::RowResult::Fail;
            if (line.quiet && !failed) continue;
            out += std::to_string(r.number) + '\t' + pix::resultText(r.result) + '\t' + escaped(r.name) + '\t' +
                   escaped(r.folder) + '\t' + escaped(failed ? r.reason : r.destination);
            if (!failed && !r.note.empty()) out += '\t' + escaped(r.note);
            out += '\n';
        }
        output.write(out);
        model.releaseRows(next);
        if (progress)
            std::fprintf(stderr, "\r%zu of %zu files  \r", model.doneSinceIdle(), model.queuedSinceIdle());
    };
    while (model.busy()) {
        model.waitForNews();
        model.deliver();
        flush();
    }
    reader.join();
    flush();
    if (progress) std::fputs("\r\033[K", stderr);
    if (!readError.empty()) std::fprintf(stderr, "pixmuter-cli: %s\n", readError.c_str());
    // Lists that named nothing: as with no names at all, nothing was touched.
    if (model.rows().empty() && readError.empty()) return usageError("no files given");
    output.write("Total: " + std::to_string(model.total()) + "  Success: " + std::to_string(model.success()) +
                 "  fail: " + std::to_string(model.fail()) + "\n");
    return output.finish(model.fail() == 0 && readError.empty() ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    pix::openStandardStreams();
    // Each result comes back from its worker into a buffer of about the last one's size.
    pix::keepLargeBuffersInHeap();
    CommandLine line;
    line.format = std::string(pix::formatList().front());
    if (const std::optional<int> status = readCommandLine(arguments(argc, argv), line)) return *status;
    // A pool of another size than asked for would fail or crowd files the user meant otherwise.
    if (const std::string problem = pix::memorySetting().problem; !problem.empty()) {
        std::fprintf(stderr, "pixmuter-cli: %s\n", problem.c_str());
        return 2;
    }
    // Before the batch starts its threads: workers are made from this copy of the program.
    pix::startWorkerForkServer();
    return convert(line);
}
