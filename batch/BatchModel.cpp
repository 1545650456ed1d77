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

BatchModel::BatchModel(unsigned workers) : BatchModel(workers, conversionLimits()) {}

BatchModel::BatchModel(unsigned workers, const WorkerLimits& limits)
    : m_maxWorkers(workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency())), m_limits(limits) {
    m_intakeThread = std::thread([this] { intakeLoop(); });
}

BatchModel::~BatchModel() {
    std::vector<IsolatedTranscoder*> transcoders;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
        ++m_cancelEpoch;
        for (auto& t : m_transcoders) transcoders.push_back(t.get());
    }
    m_jobReady.notify_all();
    m_intakeReady.notify_all();
    m_intakeRoom.notify_all();
    for (IsolatedTranscoder* t : transcoders) t->cancel();
    m_intakeThread.join();
    // The intake thread starts no worker any more.
    for (auto& t : m_threads) t.join();
}

std::vector<int> BatchModel::workerPids() const {
    std::lock_guard lock(m_mutex);
    std::vector<int> pids;
    for (const auto& t : m_transcoders)
        if (t->pid() > 0) pids.push_back(t->pid());
    return pids;
}

void BatchModel::setWakeCallback(std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
}

void BatchModel::startAllWorkers() {
    std::lock_guard lock(m_mutex);
    startWorkers(true);
}

void BatchModel::startWorkers(bool all) {
    // A thread that holds no file takes the next one queued; another starts only for a
    // file that no such thread is left for.
    while (m_threads.size() < m_maxWorkers && (all || m_jobs.size() > m_idleWorkers)) {
        m_transcoders.push_back(std::make_unique<IsolatedTranscoder>(m_limits));
        IsolatedTranscoder& t = *m_transcoders.back();
        ++m_idleWorkers;
        m_threads.emplace_back([this, &t] {
            t.start();
            workerLoop(t);
        });
    }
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

// Names taken from a stream before feed() waits, and rows a stream runs ahead of the
// rows its owner has released: enough to keep every worker busy, small enough that an
// endless list holds a few megabytes.
constexpr std::size_t kStreamNamesAhead = 8192;
constexpr std::size_t kStreamRowsAhead = 4096;
// New rows and jobs are handed over in groups, so that a large drop costs the owner a
// few deliveries, not one per file.
constexpr std::size_t kPostEvery = 256;

// A row of a drop before it is queued: what it converts, where to, or why not.
struct Plan {
    std::string path, folder, baseName, levelsFrom, destination;
    std::string refusal;  // non-empty: the row fails with this at once
    ErrorKind refusalKind = ErrorKind::Internal;
};

// Where a drop's results go (options.place), from the path's text alone.
class Planner {
public:
    Planner(const std::string& formatText, const BatchOptions& options)
        : m_normalized(normalizeFormatText(formatText)),
          m_hasCodec(codecForFormat(m_normalized) != nullptr),
          m_options(options),
          m_subfolderProblem(options.place == OutputPlace::Subfolder ? subfolderNameProblem(options.subfolderName)
                                                                     : std::string()),
          m_outputFolder(withSeparator(options.outputFolder)) {}

    // `relative`: a file's folder below its dropped folder's parent.
    Plan plan(std::string path, const std::string& relative, std::string refusal = {},
              ErrorKind kind = ErrorKind::Internal) const {
        Plan plan{std::move(path), {}, {}, {}, {}, std::move(refusal), kind};
        if (!plan.refusal.empty()) return plan;
        const PathParts parts = splitPath(plan.path);
        plan.baseName = parts.baseName;
        switch (m_options.place) {
        case OutputPlace::BesideSource: plan.folder = parts.folder; break;
        case OutputPlace::Subfolder:
            plan.refusal = m_subfolderProblem;
            plan.refusalKind = ErrorKind::CannotWrite;
            plan.folder = parts.folder + m_options.subfolderName + kNativeSeparator;
            break;
        case OutputPlace::OneFolder:
            if (m_outputFolder.empty()) {
                plan.refusal = "no output folder chosen";
                plan.refusalKind = ErrorKind::CannotWrite;
            }
            plan.folder = m_outputFolder + relative;
            if (!relative.empty()) plan.levelsFrom = m_outputFolder;
            break;
        }
        // The engine's own naming rule; without a format every row fails on its own anyway.
        if (plan.refusal.empty() && m_hasCodec) plan.destination = destinationPath(plan.folder, plan.baseName, m_normalized);
        return plan;
    }

    // Whether the row's result is claimed: keeping both replaces no file, so no row can
    // spoil another's result or source then.
    bool claims(const Plan& plan) const {
        return plan.refusal.empty() && !plan.destination.empty() && m_options.convert.ifExists != IfExists::KeepBoth;
    }

private:
    std::string m_normalized;
    bool m_hasCodec;
    const BatchOptions& m_options;
    std::string m_subfolderProblem, m_outputFolder;
};

}  // namespace

// The file system's part of drops, one drop after the other, off the owner's thread.
void BatchModel::intakeLoop() {
    for (;;) {
        std::shared_ptr<Intake> intake;
        {
            std::unique_lock lock(m_mutex);
            m_intakeReady.wait(lock, [this] { return m_stopping || !m_intakes.empty(); });
            if (m_stopping) return;
            intake = m_intakes.front();
        }
        listDrop(*intake);
        std::function<void()> wake;
        {
            std::lock_guard lock(m_mutex);
            m_intakes.pop_front();
            m_listed = intake->id;
            if (!m_deliveryOwed) wake = m_wake;
            m_deliveryOwed = true;
        }
        m_intakeRoom.notify_all();
        m_outcomeReady.notify_all();
        if (wake) wake();
    }
}

// One drop's way from names to rows, claims and jobs, on the intake thread.
class BatchModel::DropLister {
public:
    DropLister(BatchModel& model, Intake& in)
        : m(model), in(in), planner(in.format, in.options), convertOptions(in.options.convert) {
        if (in.options.place != OutputPlace::BesideSource) convertOptions.createFolder = true;
        std::lock_guard lock(m.m_mutex);
        next = in.rowsMade ? in.madeFrom : m.m_intakeRows;
        in.firstRow = next;
        posted = next;
        made = in.rowsMade ? in.madeFrom + in.waitingNames : 0;
    }

    void run() {
        std::vector<std::string> paths;
        for (;;) {
            const Take took = take(paths);
            if (took == Take::Closed) {
                finish(true);
                return;
            }
            if (took == Take::Cancelled || !listChunk(paths) || stopped() || !post()) break;
        }
        finish(false);
    }

private:
    enum class Take { Names, Closed, Cancelled };

    bool cancelled() const { return m.m_stopping || in.cancelEpoch != m.m_cancelEpoch; }  // under m_mutex
    bool stopped() const {
        std::lock_guard lock(m.m_mutex);
        return cancelled();
    }

    // The next names given, waiting for them as long as the drop is open.
    Take take(std::vector<std::string>& paths) {
        {
            std::unique_lock lock(m.m_mutex);
            m.m_intakeReady.wait(lock, [&] { return cancelled() || !in.chunks.empty() || in.closed; });
            if (cancelled()) return Take::Cancelled;
            if (in.chunks.empty()) return Take::Closed;
            paths = std::move(in.chunks.front());
            in.chunks.pop_front();
            if (!in.rowsMade) in.waitingNames -= paths.size();
        }
        m.m_intakeRoom.notify_all();
        return Take::Names;
    }

    // Names given at once; false once the drop stops.
    bool listChunk(std::vector<std::string>& paths) {
        // The names given at once are all sources of the drop before any row claims, so
        // that no result replaces a source named later in the same drop.
        std::vector<Claims::Source> sources(paths.size());
        std::vector<bool> folder(paths.size(), false);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (i % 256 == 0 && stopped()) return false;
            if (in.options.convertFolders && isFolder(paths[i])) {
                folder[i] = true;
                continue;
            }
            if (planner.claims(planner.plan(paths[i], {}))) sources[i] = claims.source(paths[i]);
        }
        if (stopped()) return false;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const bool going = folder[i] ? listFolder(paths[i]) : add(planner.plan(std::move(paths[i]), {}), sources[i], false);
            if (!going) return false;
        }
        return true;
    }

    // A dropped folder stands for the image files inside it, as its listing finds them;
    // its files are sources of the drop from then on.
    bool listFolder(const std::string& path) {
        bool any = false, going = true;
        const bool listed = listImageFiles(
            path,
            [&](FolderEntry&& f) {
                if (!going) return;
                any = true;
                Plan plan = planner.plan(std::move(f.path), f.relative, std::move(f.error), ErrorKind::CannotRead);
                const Claims::Source source = planner.claims(plan) ? claims.source(plan.path) : Claims::Source{};
                going = add(std::move(plan), source, true);
            },
            [&] { return !going || stopped(); });
        if (!listed || !going) return false;
        return any || add(planner.plan(path, {}, "no image files in folder", ErrorKind::NotAnImage), {}, true);
    }

    // One row: its claim, then its row (unless the owner made it) and its job.
    bool add(Plan&& plan, Claims::Source source, bool sniffed) {
        const std::size_t index = next++;
        std::string reason = std::move(plan.refusal);
        ErrorKind kind = plan.refusalKind;
        if (reason.empty() && planner.claims(plan)) {
            // A file that no codec recognises claims no result: it fails "not an image" on
            // its own and leaves the name to the picture it came with.
            if (!sniffed && source.convertible) source.convertible = isImageFile(plan.path);
            const ClaimRow row{static_cast<int>(index + 1), plan.path, plan.folder, plan.destination};
            if (auto refused = claims.claim(row, source)) {
                reason = std::move(refused->reason);
                kind = refused->kind;
            }
        }
        const bool refused = !reason.empty();
        if (!in.rowsMade) {
            PathParts parts = splitPath(plan.path);
            rows.push_back(NewRow{std::move(parts.name), std::move(parts.folder),
                                  plan.refusal.empty() ? plan.destination : std::string(), refused, reason, kind});
        } else if (refused) {
            outcomes.push_back(Outcome{index, in.generation, false, std::move(reason), kind, false, {}, {}, in.id});
        }
        if (!refused) {
            jobs.push_back(Job{index, in.generation, in.cancelEpoch, std::move(plan.path), std::move(plan.folder),
                               std::move(plan.baseName), in.format, convertOptions, std::move(plan.levelsFrom)});
        }
        return rows.size() + outcomes.size() + jobs.size() < kPostEvery || post();
    }

    // Hands the rows and jobs made so far over; false once the drop is cancelled.
    bool post() {
        std::function<void()> wake;
        {
            std::lock_guard lock(m.m_mutex);
            if (cancelled()) return false;
            const bool owed = m.m_deliveryOwed;
            for (NewRow& r : rows) m.m_added.push_back(std::move(r));
            for (Outcome& o : outcomes) m.m_inbox.push_back(std::move(o));
            for (Job& j : jobs) m.m_jobs.push_back(std::move(j));
            if (!rows.empty() || !outcomes.empty()) {
                m.m_deliveryOwed = true;
                if (!owed) wake = m.m_wake;
            }
            if (!in.rowsMade) m.m_intakeRows = next;
            posted = next;
            m.startWorkers();
        }
        if (!jobs.empty()) m.m_jobReady.notify_all();
        if (!rows.empty() || !outcomes.empty()) m.m_outcomeReady.notify_all();
        if (wake) wake();
        rows.clear();
        outcomes.clear();
        jobs.clear();
        if (in.stream) {
            std::unique_lock lock(m.m_mutex);
            m.m_intakeReady.wait(lock, [&] { return cancelled() || next - m.m_releasedRows < kStreamRowsAhead; });
        }
        return true;
    }

    // Whatever stops the listing, rows the owner made are answered for.
    void finish(bool listed) {
        if (listed && post()) return;
        rows.clear();
        jobs.clear();
        outcomes.clear();
        if (!in.rowsMade || posted >= made) return;
        std::function<void()> wake;
        {
            std::lock_guard lock(m.m_mutex);
            for (std::size_t i = posted; i < made; ++i)
                m.m_inbox.push_back(Outcome{i, in.generation, false, "cancelled", ErrorKind::Cancelled, false, {}, {}, 0});
            if (!m.m_deliveryOwed) wake = m.m_wake;
            m.m_deliveryOwed = true;
        }
        m.m_outcomeReady.notify_all();
        if (wake) wake();
    }

    BatchModel& m;
    Intake& in;
    const Planner planner;
    Claims claims;
    ConvertOptions convertOptions;
    std::size_t next = 0;    // the next row's index
    std::size_t made = 0;    // rows the owner made end here
    std::size_t posted = 0;  // rows before this one are handed over
    std::vector<NewRow> rows;
    std::vector<Outcome> outcomes;
    std::deque<Job> jobs;
};

void BatchModel::listDrop(Intake& in) { DropLister(*this, in).run(); }

std::shared_ptr<BatchModel::Intake> BatchModel::enqueue(std::vector<std::string> paths, const std::string& formatText,
                                  const BatchOptions& options, bool stream, bool closed) {
    if (!busy()) {
        m_queuedSinceIdle = 0;
        m_doneSinceIdle = 0;
    }
    auto intake = std::make_shared<Intake>();
    intake->format = formatText;
    intake->options = options;
    intake->stream = stream;
    intake->closed = closed;
    intake->generation = m_generation;
    // Rows whose number and text need nothing but the names are made at once, unless an
    // earlier drop's rows are still on their way: they come first.
    intake->rowsMade = !stream && !options.convertFolders && m_rowMakingDrops <= m_listedDrops;
    if (intake->rowsMade) {
        intake->madeFrom = m_rows.size();
        const Planner planner(formatText, options);
        for (const std::string& path : paths) {
            PathParts parts = splitPath(path);
            BatchRow row;
            row.number = m_rowCounter++;
            row.name = std::move(parts.name);
            row.folder = std::move(parts.folder);
            row.destination = planner.plan(path, {}).destination;
            m_rows.m_kept.push_back(std::move(row));
        }
        m_pending += paths.size();
        m_queuedSinceIdle += paths.size();
    }
    intake->waitingNames = paths.size();
    if (!paths.empty()) intake->chunks.push_back(std::move(paths));
    {
        std::lock_guard lock(m_mutex);
        intake->cancelEpoch = m_cancelEpoch;
        intake->id = ++m_nextIntake;
        if (intake->rowsMade) m_intakeRows = m_rows.size();
        m_intakes.push_back(intake);
        if (stream) m_stream = intake;
    }
    m_droppedDrops = intake->id;
    if (!intake->rowsMade) m_rowMakingDrops = intake->id;
    m_intakeReady.notify_all();
    return intake;
}

std::size_t BatchModel::drop(const std::vector<std::string>& paths, const std::string& formatText) {
    return drop(paths, formatText, BatchOptions{});
}

std::size_t BatchModel::drop(const std::vector<std::string>& paths, const std::string& formatText,
                             const BatchOptions& options) {
    if (paths.empty()) return m_rows.size();
    const std::shared_ptr<Intake> intake = enqueue(paths, formatText, options, false, true);
    const std::uint64_t id = intake->id;
    std::vector<NewRow> added;
    std::vector<Outcome> refused;
    std::size_t first = 0;
    {
        std::unique_lock lock(m_mutex);
        m_intakeRoom.wait(lock, [&] { return m_listed >= id; });
        added.swap(m_added);
        // Refused rows are decided here and are done when drop() returns: the caller shows
        // them with the new rows, and deliver() never names them.
        std::vector<Outcome> rest;
        for (Outcome& o : m_inbox) (o.claimOf == id ? refused : rest).push_back(std::move(o));
        m_inbox.swap(rest);
        m_listedDrops = m_listed;
        first = intake->firstRow;
    }
    for (NewRow& r : added) addRow(std::move(r));
    std::vector<std::size_t> decided;
    for (const Outcome& o : refused) apply(o, decided);
    return first;
}

void BatchModel::dropLater(const std::vector<std::string>& paths, const std::string& formatText,
                           const BatchOptions& options) {
    if (!paths.empty()) enqueue(paths, formatText, options, false, true);
}

void BatchModel::openStream(const std::string& formatText, const BatchOptions& options) {
    enqueue({}, formatText, options, true, false);
}

void BatchModel::feed(std::vector<std::string> names) {
    if (names.empty()) return;
    {
        std::unique_lock lock(m_mutex);
        Intake& in = *m_stream;
        m_intakeRoom.wait(lock, [&] {
            return m_stopping || in.cancelEpoch != m_cancelEpoch || in.waitingNames < kStreamNamesAhead;
        });
        if (m_stopping || in.cancelEpoch != m_cancelEpoch) return;
        in.waitingNames += names.size();
        in.chunks.push_back(std::move(names));
    }
    m_intakeReady.notify_all();
}

void BatchModel::closeStream() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stream) m_stream->closed = true;
    }
    m_intakeReady.notify_all();
}

void BatchModel::releaseRows(std::size_t index) {
    while (m_rows.m_first < index && !m_rows.m_kept.empty() && m_rows.m_kept.front().result != RowResult::Pending) {
        m_rows.m_kept.pop_front();
        ++m_rows.m_first;
    }
    // A deque keeps its emptied blocks; a large release gives them back.
    if (m_rows.m_kept.empty()) m_rows.m_kept.shrink_to_fit();
    {
        std::lock_guard lock(m_mutex);
        m_releasedRows = m_rows.m_first;
    }
    m_intakeReady.notify_all();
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
            --m_idleWorkers;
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
            ++m_idleWorkers;
            m_inbox.push_back(Outcome{job.row, job.generation, result.ok, std::move(result.reason), result.kind,
                                      result.skipped, std::move(result.destination), std::move(result.note), 0});
            if (!m_deliveryOwed) wake = m_wake;
            m_deliveryOwed = true;
        }
        m_outcomeReady.notify_all();
        if (wake) wake();
    }
}

void BatchModel::addRow(NewRow&& added) {
    BatchRow row;
    row.number = m_rowCounter++;
    row.name = std::move(added.name);
    row.folder = std::move(added.folder);
    row.destination = std::move(added.destination);
    m_rows.m_kept.push_back(std::move(row));
    ++m_pending;
    ++m_queuedSinceIdle;
    if (added.refused) {
        std::vector<std::size_t> decided;
        apply(Outcome{m_rows.size() - 1, m_generation, false, std::move(added.reason), added.kind, false, {}, {}, 0},
              decided);
    }
}

void BatchModel::apply(const Outcome& o, std::vector<std::size_t>& changed) {
    if (o.generation != m_generation || !m_rows.holds(o.row)) return;
    BatchRow& row = m_rows.at(o.row);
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
    std::vector<NewRow> added;
    std::vector<Outcome> inbox;
    {
        std::lock_guard lock(m_mutex);
        added.swap(m_added);
        inbox.swap(m_inbox);
        m_listedDrops = m_listed;
        m_deliveryOwed = false;
    }
    // New rows first: an outcome may be about one of them.
    for (NewRow& r : added) addRow(std::move(r));
    std::vector<std::size_t> changed;
    changed.reserve(inbox.size());
    for (const Outcome& o : inbox) apply(o, changed);
    return changed;
}

void BatchModel::waitForNews() {
    if (!busy()) return;
    std::unique_lock lock(m_mutex);
    m_outcomeReady.wait(lock, [this] { return m_deliveryOwed; });
}

void BatchModel::waitIdle(const std::function<void(std::size_t)>& onRow) {
    while (busy()) {
        waitForNews();
        for (std::size_t r : deliver())
            if (onRow) onRow(r);
    }
}

void BatchModel::cancel() {
    std::deque<Job> dropped;
    std::vector<IsolatedTranscoder*> transcoders;
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_jobs);
        ++m_cancelEpoch;
        for (auto& t : m_transcoders) transcoders.push_back(t.get());
        // Rows still in the inbox come out cancelled after they have been added.
        for (const Job& j : dropped) {
            if (j.generation != m_generation || j.row < m_rows.size()) continue;
            m_inbox.push_back(Outcome{j.row, j.generation, false, "cancelled", ErrorKind::Cancelled, false, {}, {}, 0});
            if (!m_deliveryOwed) wake = m_wake;
            m_deliveryOwed = true;
        }
    }
    m_intakeReady.notify_all();
    m_intakeRoom.notify_all();
    // The files converting now end with their workers and come back as "cancelled".
    for (IsolatedTranscoder* t : transcoders) t->cancel();
    for (const Job& j : dropped) {
        if (j.generation != m_generation || !m_rows.holds(j.row)) continue;
        BatchRow& row = m_rows.at(j.row);
        if (row.result != RowResult::Pending) continue;
        row.result = RowResult::Cancelled;
        --m_pending;
        --m_queuedSinceIdle;
    }
    if (wake) wake();
}

bool BatchModel::cleanHistory() {
    if (busy()) return false;
    {
        std::lock_guard lock(m_mutex);
        m_inbox.clear();
        m_added.clear();
        m_intakeRows = 0;
        m_releasedRows = 0;
    }
    ++m_generation;
    m_rows = BatchRows{};
    m_rowCounter = 1;
    m_total = m_success = m_fail = 0;
    m_queuedSinceIdle = m_doneSinceIdle = 0;
    return true;
}

}  // namespace pix
