#include "BatchModel.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "batch/Claims.h"
#include "batch/FolderContents.h"
#include "batch/SourceFiles.h"
#include "imaging/FileIO.h"
#include "imaging/ImageHelper.h"
#include "workers/Isolation.h"
#include "imaging/Path.h"

namespace pix {

const char* resultText(RowResult result) {
    switch (result) {
    case RowResult::Success: return "success";
    case RowResult::Fail: return "fail";
    case RowResult::Cancelled: return "cancelled";
    case RowResult::Skipped: return "skipped";
    case RowResult::Pending: break;
    }
    return "";
}

BatchModel::BatchModel(unsigned workers) { start(workers, conversionLimits()); }

BatchModel::BatchModel(unsigned workers, const WorkerLimits& limits) { start(workers, limits); }

void BatchModel::start(unsigned workers, const WorkerLimits& limits) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    m_threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) m_transcoders.push_back(std::make_unique<IsolatedTranscoder>(limits));
    for (unsigned i = 0; i < workers; ++i) {
        IsolatedTranscoder& t = *m_transcoders[i];
        m_threads.emplace_back([this, &t] {
            t.start();  // the worker process's start-up costs no file any time
            workerLoop(t);
        });
    }
}

BatchModel::~BatchModel() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
        ++m_cancelEpoch;
    }
    m_jobReady.notify_all();
    for (auto& t : m_transcoders) t->cancel();
    for (auto& t : m_threads) t.join();
}

std::vector<int> BatchModel::workerPids() const {
    std::vector<int> pids;
    for (const auto& t : m_transcoders)
        if (t->pid() > 0) pids.push_back(t->pid());
    return pids;
}

void BatchModel::setWakeCallback(std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
}

namespace {

namespace fs = std::filesystem;

bool isFolder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::u8path(path), ec);
}

// Makes `base` (its own level only) and every level of `folder` below it except the
// last, which the engine makes; one level at a time, so that nothing above `base` is
// ever made. Several workers may make the same level at once: one that exists is fine.
Status makeLevels(const std::string& base, const std::string& folder) {
    std::vector<std::string> levels{base};
    for (std::size_t at = base.size(); at < folder.size();) {
        std::size_t next = at;
        while (next < folder.size() && !isSeparator(folder[next])) ++next;
        if (next + 1 >= folder.size()) break;  // the last level
        levels.push_back(folder.substr(0, next + 1));
        at = next + 1;
    }
    for (const std::string& level : levels) {
        std::error_code ec;
        const fs::path p = fs::u8path(level);
        fs::create_directory(p, ec);
        std::error_code ignored;
        if (!fs::is_directory(p, ignored)) {
            const std::string why = ec ? ec.message() : std::string("not a folder");
            return makeError(ErrorKind::CannotWrite, "cannot make folder " + level + ": " + why);
        }
    }
    return Unit{};
}

}  // namespace

BatchModel::Outcome BatchModel::refusal(std::size_t row, std::string reason, ErrorKind kind) const {
    return Outcome{row, m_generation, false, std::move(reason), kind, false, {}};
}

std::vector<BatchModel::Outcome> BatchModel::claimDestinations(std::size_t first, const std::vector<Plan>& plans,
                                                                const std::string& formatText, IfExists ifExists) {
    std::vector<Outcome> refused;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (!plans[i].refusal.empty())
            refused.push_back(refusal(first + i, plans[i].refusal, plans[i].refusalKind));
    }
    // The engine's own naming rule; without a format every row fails on its own anyway.
    const std::string normalized = normalizeFormatText(formatText);
    if (!codecForFormat(normalized)) return refused;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (plans[i].refusal.empty())
            m_rows[first + i].destination = destinationPath(plans[i].folder, plans[i].baseName, normalized);
    }
    // Keeping both replaces no file, so no row can spoil another's result or source.
    if (ifExists == IfExists::KeepBoth) return refused;

    std::vector<ClaimRow> rows(plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (plans[i].refusal.empty())
            rows[i] = ClaimRow{m_rows[first + i].number, plans[i].path, plans[i].folder, m_rows[first + i].destination};
    }
    for (ClaimRefusal& r : refusedClaims(rows)) refused.push_back(refusal(first + r.index, std::move(r.reason), r.kind));
    std::sort(refused.begin(), refused.end(), [](const Outcome& a, const Outcome& b) { return a.row < b.row; });
    return refused;
}

std::size_t BatchModel::drop(const std::vector<std::string>& paths, const std::string& formatText) {
    return drop(paths, formatText, BatchOptions{});
}

std::size_t BatchModel::drop(const std::vector<std::string>& paths, const std::string& formatText,
                             const BatchOptions& options) {
    const std::size_t first = m_rows.size();
    if (paths.empty()) return first;

    // What each dropped path stands for: itself, or the image files of a folder.
    std::vector<Plan> plans;
    std::vector<std::string> relative;  // a file's folder below the dropped folder's parent
    plans.reserve(paths.size());
    for (const std::string& path : paths) {
        if (!options.convertFolders || !isFolder(path)) {
            plans.push_back(Plan{path, {}, {}, {}, {}, {}});
            relative.emplace_back();
            continue;
        }
        std::vector<FolderEntry> found = imageFilesIn(path);
        if (found.empty()) {
            plans.push_back(Plan{path, {}, {}, {}, "no image files in folder", ErrorKind::NotAnImage});
            relative.emplace_back();
        }
        for (FolderEntry& f : found) {
            plans.push_back(Plan{std::move(f.path), {}, {}, {}, std::move(f.error), ErrorKind::CannotRead});
            relative.push_back(std::move(f.relative));
        }
    }

    // Where each result goes.
    const std::string subfolderProblem =
        options.place == OutputPlace::Subfolder ? subfolderNameProblem(options.subfolderName) : std::string();
    const std::string outputFolder = withSeparator(options.outputFolder);
    for (std::size_t i = 0; i < plans.size(); ++i) {
        Plan& plan = plans[i];
        if (!plan.refusal.empty()) continue;
        const PathParts parts = splitPath(plan.path);
        plan.baseName = parts.baseName;
        switch (options.place) {
        case OutputPlace::BesideSource: plan.folder = parts.folder; break;
        case OutputPlace::Subfolder:
            plan.refusal = subfolderProblem;
            plan.refusalKind = ErrorKind::CannotWrite;
            plan.folder = parts.folder + options.subfolderName + kNativeSeparator;
            break;
        case OutputPlace::OneFolder:
            if (outputFolder.empty()) {
                plan.refusal = "no output folder chosen";
                plan.refusalKind = ErrorKind::CannotWrite;
            }
            plan.folder = outputFolder + relative[i];
            if (!relative[i].empty()) plan.levelsFrom = outputFolder;
            break;
        }
    }
    ConvertOptions convertOptions = options.convert;
    if (options.place != OutputPlace::BesideSource) convertOptions.createFolder = true;

    if (m_pending == 0) {
        m_queuedSinceIdle = 0;
        m_doneSinceIdle = 0;
    }
    m_rows.reserve(m_rows.size() + plans.size());
    for (const Plan& plan : plans) {
        PathParts parts = splitPath(plan.path);
        BatchRow row;
        row.number = m_rowCounter++;
        row.name = std::move(parts.name);
        row.folder = std::move(parts.folder);
        m_rows.push_back(std::move(row));
    }
    std::vector<Outcome> refused = claimDestinations(first, plans, formatText, options.convert.ifExists);

    std::deque<Job> jobs;
    std::size_t next = 0;  // refused rows are in row order
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (next < refused.size() && refused[next].row == first + i) {
            ++next;
            continue;
        }
        Plan& plan = plans[i];
        jobs.push_back(Job{first + i, m_generation, 0, std::move(plan.path), std::move(plan.folder),
                           std::move(plan.baseName), formatText, convertOptions, std::move(plan.levelsFrom)});
    }
    m_pending += plans.size();
    m_queuedSinceIdle += plans.size();
    // Refused rows are decided here, on the owner thread, and are done when drop()
    // returns: the caller shows them with the new rows, and no wake is owed for them.
    std::vector<std::size_t> decided;
    for (const Outcome& o : refused) apply(o, decided);
    {
        std::lock_guard lock(m_mutex);
        for (auto& j : jobs) {
            j.cancelEpoch = m_cancelEpoch;
            m_jobs.push_back(std::move(j));
        }
    }
    m_jobReady.notify_all();
    return first;
}

void BatchModel::workerLoop(IsolatedTranscoder& transcoder) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_jobReady.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // A cancel from here on reaches this file through the transcoder; one that
            // came before (and found no job to end) must not.
            transcoder.clearCancel();
            if (job.cancelEpoch != m_cancelEpoch) continue;  // cancel() has already answered for it
        }
        ConvertOutcome result;
        if (auto made = job.levelsFrom.empty() ? Status(Unit{}) : makeLevels(job.levelsFrom, job.folder); !made) {
            result.reason = made.error().message;
            result.kind = made.error().kind;
        } else {
            // Given the worker itself, the engine reads each source straight into the
            // memory the worker reads it from.
            result = ConvertImageEx(job.format, job.path, job.folder, job.baseName, job.options, transcoder);
        }
        std::function<void()> wake;
        {
            std::lock_guard lock(m_mutex);
            const bool wasEmpty = m_inbox.empty();
            m_inbox.push_back(Outcome{job.row, job.generation, result.ok, std::move(result.reason), result.kind,
                                      result.skipped, std::move(result.destination), std::move(result.note)});
            if (wasEmpty) wake = m_wake;
        }
        m_outcomeReady.notify_all();
        if (wake) wake();
    }
}

void BatchModel::apply(const Outcome& o, std::vector<std::size_t>& changed) {
    if (o.generation != m_generation || o.row >= m_rows.size()) return;
    BatchRow& row = m_rows[o.row];
    if (row.result != RowResult::Pending) return;
    if (!o.ok && o.kind == ErrorKind::Cancelled) {
        row.result = RowResult::Cancelled;
        --m_pending;
        --m_queuedSinceIdle;
        changed.push_back(o.row);
        return;
    }
    if (!o.destination.empty()) row.destination = o.destination;
    ++m_total;
    --m_pending;
    ++m_doneSinceIdle;
    changed.push_back(o.row);
    if (o.ok && o.skipped) {
        row.result = RowResult::Skipped;  // counts in the total alone
        return;
    }
    row.result = o.ok ? RowResult::Success : RowResult::Fail;
    row.reason = o.reason;
    row.kind = o.kind;
    row.note = o.note;
    ++(o.ok ? m_success : m_fail);
}

std::vector<std::size_t> BatchModel::deliver() {
    std::vector<Outcome> inbox;
    {
        std::lock_guard lock(m_mutex);
        inbox.swap(m_inbox);
    }
    std::vector<std::size_t> changed;
    changed.reserve(inbox.size());
    for (const Outcome& o : inbox) apply(o, changed);
    return changed;
}

void BatchModel::waitIdle(const std::function<void(std::size_t)>& onRow) {
    while (m_pending > 0) {
        {
            std::unique_lock lock(m_mutex);
            m_outcomeReady.wait(lock, [this] { return !m_inbox.empty(); });
        }
        for (std::size_t r : deliver())
            if (onRow) onRow(r);
    }
}

void BatchModel::cancel() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_jobs);
        ++m_cancelEpoch;
    }
    // The files converting now end with their workers and come back as "cancelled".
    for (auto& t : m_transcoders) t->cancel();
    for (const Job& j : dropped) {
        if (j.generation != m_generation || j.row >= m_rows.size()) continue;
        m_rows[j.row].result = RowResult::Cancelled;
        --m_pending;
        --m_queuedSinceIdle;
    }
}

bool BatchModel::cleanHistory() {
    if (m_pending > 0) return false;
    {
        std::lock_guard lock(m_mutex);
        m_inbox.clear();
    }
    ++m_generation;
    m_rows.clear();
    m_rowCounter = 1;
    m_total = m_success = m_fail = 0;
    m_queuedSinceIdle = m_doneSinceIdle = 0;
    return true;
}

}  // namespace pix
