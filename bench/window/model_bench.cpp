// A drop of many files on the batch model, timed the way the window's event loop sees it.
//
//   model-bench SOURCE COUNT FOLDER FORMAT [WORKERS]
//
// Makes COUNT hard links to SOURCE in FOLDER, drops them all at once and then plays the
// window's part on this (the owner) thread: wait for the wake callback or a 5 ms tick,
// deliver(), and turn each changed row into the texts a grid row shows. Every call made on
// the owner thread is timed; the longest is what would block the event loop.
// Prints one JSON object.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "batch/BatchModel.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the calling thread: what a call costs the owner thread, however busy the
// machine is with other programs.
double threadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Stats {
    std::vector<double> samples;
    void add(double v) { samples.push_back(v); }
    double max() const { return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()); }
    double pct(double p) const {
        if (samples.empty()) return 0;
        auto s = samples;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, static_cast<std::size_t>(p * (s.size() - 1) + 0.5))];
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: model-bench SOURCE COUNT FOLDER FORMAT [WORKERS]\n");
        return 2;
    }
    const std::string source = argv[1];
    const int count = std::stoi(argv[2]);
    const fs::path folder = argv[3];
    const std::string format = argv[4];
    const unsigned workers = argc > 5 ? static_cast<unsigned>(std::stoi(argv[5])) : 0;

    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string ext = fs::path(source).extension().string();
    std::vector<std::string> paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d", i);
        const fs::path p = folder / (name + ext);
        fs::create_hard_link(source, p);
        paths.push_back(p.string());
    }

    pix::BatchModel model(workers);
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    model.setWakeCallback([&] {
        std::lock_guard lock(m);
        woken = true;
        cv.notify_one();
    });

    // What a grid does with a changed row: the texts of its cells.
    std::size_t textBytes = 0;
    auto showRow = [&](const pix::BatchRow& r) {
        const std::string cells[] = {std::to_string(r.number), r.name, r.folder, pix::resultText(r.result), r.reason};
        for (const auto& c : cells) textBytes += c.size();
    };

    const auto t0 = Clock::now();
    const double cpu0 = threadCpuMs();
    const std::size_t first = model.drop(paths, format);
    const double dropCpu = threadCpuMs() - cpu0;
    const auto tDrop = Clock::now();
    // The rows appear: every new row's texts, as a view would build them on first paint.
    for (std::size_t i = first; i < model.rows().size(); ++i) showRow(model.rows()[i]);
    const auto tShown = Clock::now();

    Stats deliverMs, batchRows;
    double longestGap = 0;
    auto lastTurn = Clock::now();
    while (model.busy()) {
        {
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return woken; });
            woken = false;
        }
        const auto a = Clock::now();
        const auto changed = model.deliver();
        for (std::size_t r : changed) showRow(model.rows()[r]);
        // Totals, as the status line shows them.
        textBytes += std::to_string(model.total()).size() + std::to_string(model.success()).size() +
                     std::to_string(model.fail()).size();
        const auto b = Clock::now();
        if (!changed.empty()) {
            deliverMs.add(ms(b - a));
            batchRows.add(static_cast<double>(changed.size()));
        }
        // Time between two turns of this loop beyond the 5 ms it may sleep: the owner thread
        // starved of the CPU by the workers.
        longestGap = std::max(longestGap, ms(b - lastTurn));
        lastTurn = b;
    }
    const auto tDone = Clock::now();
    const auto success = model.success(), fail = model.fail();

    const auto c0 = Clock::now();
    const bool cleaned = model.cleanHistory();
    const auto c1 = Clock::now();

    // A second drop cancelled at once: cancel() runs on the owner thread too.
    model.drop(paths, format);
    const auto k0 = Clock::now();
    model.cancel();
    const auto k1 = Clock::now();
    model.waitIdle();

    std::printf(
        "{\"files\": %d, \"workers\": %u, \"format\": \"%s\", \"drop_ms\": %.3f, \"drop_cpu_ms\": %.3f, \"rows_shown_ms\": %.3f, "
        "\"deliver_calls\": %zu, \"deliver_max_ms\": %.3f, \"deliver_p99_ms\": %.3f, \"rows_per_deliver_max\": %.0f, "
        "\"loop_turn_max_ms\": %.3f, \"convert_all_s\": %.3f, \"success\": %llu, \"fail\": %llu, "
        "\"clean_history_ms\": %.3f, \"cleaned\": %s, \"cancel_ms\": %.3f, \"text_bytes\": %zu}\n",
        count, model.workerCount(), format.c_str(), ms(tDrop - t0), dropCpu, ms(tShown - t0), deliverMs.samples.size(),
        deliverMs.max(), deliverMs.pct(0.99), batchRows.max(), longestGap, ms(tDone - tShown) / 1000.0,
        static_cast<unsigned long long>(success), static_cast<unsigned long long>(fail), ms(c1 - c0), cleaned ? "true" : "false",
        ms(k1 - k0), textBytes);
    fs::remove_all(folder);
    return 0;
}
