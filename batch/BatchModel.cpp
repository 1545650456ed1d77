#include "BatchModel.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "imaging/FileIO.h"
#include "imaging/ImageHelper.h"
#include "imaging/Isolation.h"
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

std::vector<BatchModel::Outcome> BatchModel::claimDestinations(std::size_t first,
                                                                const std::vector<std::string>& paths,
                                                                const std::string& formatText) {
    std::vector<Outcome> refused;
    // The engine's own naming rule; without a format every row fails on its own anyway.
    const std::string normalized = normalizeFormatText(formatText);
    if (!codecForFormat(normalized)) return refused;

    // Every source, as the entry its links lead to and as the file it is (hard links).
    std::vector<std::string> sourceEntry(paths.size());
    std::vector<FileId> sourceId(paths.size());
    std::unordered_map<std::string, std::size_t> rowOfEntry;
    std::map<FileId, std::size_t> rowOfId;
    std::vector<bool> convertible(paths.size(), false);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        sourceEntry[i] = followedEntry(paths[i]);
        if (sourceEntry[i].empty()) continue;  // missing: it fails when its turn comes
        sourceId[i] = fileIdOf(paths[i], true);
        convertible[i] = isRegularFile(paths[i]);
        rowOfEntry.emplace(sourceEntry[i], i);
        if (sourceId[i].exists()) rowOfId.emplace(sourceId[i], i);
    }

    std::unordered_map<std::string, std::size_t> claimedBy;
    std::unordered_map<std::string, std::string> folderEntry;  // many rows share a folder
    for (std::size_t i = 0; i < paths.size(); ++i) {
        BatchRow& row = m_rows[first + i];
        const PathParts parts = splitPath(paths[i]);
        row.destination = destinationPath(parts.folder, parts.baseName, normalized);
        // What is no regular file now (missing, a folder, a device) can write nothing:
        // it claims nothing and fails later with its own reason.
        if (!convertible[i]) continue;

        auto [it, added] = folderEntry.try_emplace(parts.folder);
        if (added) it->second = unfollowedEntry(parts.folder + "x");
        const std::string& resolvedFolder = it->second;
        const std::string key = resolvedFolder.substr(0, resolvedFolder.size() - 1) +
                                splitPath(row.destination).name;

        // The row's own source as its result is the engine's case ("destination is the
        // source file"); any other source of the drop is this one's.
        const FileId destId = fileIdOf(row.destination, false);
        const bool ownSource = key == sourceEntry[i] || (destId.exists() && destId == sourceId[i]);
        bool otherSource = false;
        if (!ownSource) {
            otherSource = rowOfEntry.contains(key) || (destId.exists() && rowOfId.contains(destId));
        }
        if (otherSource) {
            refused.push_back(Outcome{first + i, m_generation, false, "destination is a source of this batch",
                                      ErrorKind::DestinationIsSource});
            continue;
        }
        if (ownSource) continue;
        auto [claim, fresh] = claimedBy.try_emplace(key, first + i);
        if (!fresh) {
            refused.push_back(Outcome{first + i, m_generation, false,
                                      "same result as row " + std::to_string(m_rows[claim->second].number),
                                      ErrorKind::SameDestination});
        }
    }
    return refused;
}

std::size_t BatchModel::drop(const std::vector<std::string>& paths, const std::string& formatText) {
    return drop(paths, formatText, BatchOptions{});
}

std::size_t BatchModel::drop(const std::vector<std::string>& paths, const std::string& formatText,
                             const BatchOptions& options) {
    (void)options;  // TODO(options): applied by the batch work in progress
    const std::size_t first = m_rows.size();
    if (paths.empty()) return first;
    if (m_pending == 0) {
        m_queuedSinceIdle = 0;
        m_doneSinceIdle = 0;
    }
    m_rows.reserve(m_rows.size() + paths.size());
    for (const std::string& path : paths) {
        PathParts parts = splitPath(path);
        BatchRow row;
        row.number = m_rowCounter++;
        row.name = std::move(parts.name);
        row.folder = std::move(parts.folder);
        m_rows.push_back(std::move(row));
    }
    std::vector<Outcome> refused = claimDestinations(first, paths, formatText);

    std::deque<Job> jobs;
    std::size_t next = 0;  // refused rows are in row order
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (next < refused.size() && refused[next].row == first + i) {
            ++next;
            continue;
        }
        PathParts parts = splitPath(paths[i]);
        jobs.push_back(Job{first + i, m_generation, 0, paths[i], std::move(parts.folder), std::move(parts.baseName), formatText});
    }
    m_pending += paths.size();
    m_queuedSinceIdle += paths.size();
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
        ConvertOutcome result = ConvertImageEx(job.format, job.path, job.folder, job.baseName,
                                               [&transcoder](ByteView source, const std::string& format, bool checkOnly) {
                                                   return transcoder(source, format, checkOnly);
                                               });
        std::function<void()> wake;
        {
            std::lock_guard lock(m_mutex);
            const bool wasEmpty = m_inbox.empty();
            m_inbox.push_back(Outcome{job.row, job.generation, result.ok, std::move(result.reason), result.kind});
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
    row.result = o.ok ? RowResult::Success : RowResult::Fail;
    row.reason = o.reason;
    row.kind = o.kind;
    ++m_total;
    ++(o.ok ? m_success : m_fail);
    --m_pending;
    ++m_doneSinceIdle;
    changed.push_back(o.row);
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
