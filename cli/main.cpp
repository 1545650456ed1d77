// pixmuter-cli: converts files exactly as a drop of them on the window would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/AppInfo.h"
#include "app/BatchModel.h"
#include "imaging/ImageHelper.h"

namespace {

const char* const kUsage =
    "Usage: pixmuter-cli [--to FORMAT] [--jobs N] FILE...\n"
    "Convert each FILE to FORMAT, written beside it as <base name>_Q.<format>.\n"
    "\n"
    "  -t, --to FORMAT   Jpg (default), Png, Gif, Bmp, Tiff, Wmp, Ico, Webp, Avif or Jxl\n"
    "  -j, --jobs N      convert N files at a time (default: one per core)\n"
    "  -h, --help        show this help and exit\n"
    "  -V, --version     show the version and exit\n"
    "\n"
    "Prints one line per file, in the order given:\n"
    "  number<TAB>success|fail<TAB>name<TAB>folder[<TAB>reason]\n"
    "(tabs, newlines and backslashes in names are written as \\t, \\n and \\\\),\n"
    "then a line with the totals. Exit status: 0 when every file converted,\n"
    "1 when any failed, 2 for a usage error.\n";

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

}  // namespace

int main(int argc, char** argv) {
    std::string format = "Jpg";
    long jobs = 0;
    std::vector<std::string> files;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
            files.push_back(arg);
            continue;
        }
        auto takeValue = [&](const std::string& name, std::string& out) -> bool {
            const std::string longEq = name + "=";
            if (arg.rfind(longEq, 0) == 0) { out = arg.substr(longEq.size()); return true; }
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--") {
            optionsDone = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-V" || arg == "--version") {
            std::printf("pixmuter-cli %s\n", PIXMUTER_VERSION);
            return 0;
        } else if (arg == "-t" || arg == "--to" || arg.rfind("--to=", 0) == 0) {
            if (!takeValue("--to", format)) return usageError("--to needs a format");
        } else if (arg == "-j" || arg == "--jobs" || arg.rfind("--jobs=", 0) == 0) {
            std::string value;
            if (!takeValue("--jobs", value)) return usageError("--jobs needs a number");
            char* end = nullptr;
            jobs = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || jobs < 1 || jobs > 1024)
                return usageError("--jobs takes a whole number from 1 to 1024");
        } else {
            return usageError("unknown option " + arg);
        }
    }
    if (files.empty()) return usageError("no files given");

    pix::BatchModel model(static_cast<unsigned>(jobs));
    const std::size_t first = model.drop(files, format);

    // Lines go out in the order given, each as soon as it and all before it are done.
    std::size_t next = first;
    auto flush = [&] {
        const auto& rows = model.rows();
        while (next < rows.size() && rows[next].result != pix::RowResult::Pending) {
            const pix::BatchRow& r = rows[next];
            std::string line = std::to_string(r.number) + '\t' + pix::resultText(r.result) + '\t' + escaped(r.name) +
                               '\t' + escaped(r.folder);
            if (r.result == pix::RowResult::Fail) line += '\t' + escaped(r.reason);
            line += '\n';
            std::fputs(line.c_str(), stdout);
            ++next;
        }
        std::fflush(stdout);
    };
    model.waitIdle([&](std::size_t) { flush(); });
    flush();
    std::printf("Total: %llu  Success: %llu  fail: %llu\n", static_cast<unsigned long long>(model.total()),
                static_cast<unsigned long long>(model.success()), static_cast<unsigned long long>(model.fail()));
    return model.fail() == 0 ? 0 : 1;
}
