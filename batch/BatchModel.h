#pragma once
// The dropped-file batch: rows, numbering, totals and the conversions behind them.
// Plain C++: the window shows it and the CLI prints it.
//
// Threading: the model belongs to one thread (the window's user-interface thread or
// the CLI's main thread); every public member is called on that thread only. The
// conversions run on a pool of worker threads; their outcomes wait in an inbox until
// the owner thread calls deliver(), which applies them to the rows and totals. A
// worker calls the wake callback when the inbox goes from empty to non-empty, so that
// the window can schedule deliver() on its event loop.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "batch/BatchOptions.h"
#include "imaging/Result.h"
#include "workers/WorkerProcess.h"

namespace pix {

class IsolatedTranscoder;

enum class RowResult { Pending, Success, Fail, Cancelled, Skipped };

// The text the result column shows: "", "success", "fail", "cancelled", "skipped".
const char* resultText(RowResult result);

struct BatchRow {
    int number = 0;  // the file's number, which is also its grid row
    std::string name;
    std::string folder;
    std::string destination;  // the file this row writes; empty when the format names none
    RowResult result = RowResult::Pending;
    std::string reason;  // why a fail failed, for people
    ErrorKind kind = ErrorKind::Internal;  // why a fail failed, for code; meaningless otherwise
    std::string note;    // a success's: what of the source's metadata its result lacks, for people
};

class BatchModel {
public:
    // workers == 0: one per core. Each worker thread converts through a worker process
    // of its own, run under `limits` (conversionLimits() when not given).
    explicit BatchModel(unsigned workers = 0);
    BatchModel(unsigned workers, const WorkerLimits& limits);
    ~BatchModel();
    BatchModel(const BatchModel&) = delete;
    BatchModel& operator=(const BatchModel&) = delete;

    // Called from a worker thread when outcomes are waiting for deliver().
    void setWakeCallback(std::function<void()> wake);

    // Adds one row per path, all at once, numbered on from RowCounter, and queues
    // their conversions to formatText (read once, at the drop). Returns the index in
    // rows() of the first new row. Each row keeps the options of its drop: a later
    // change of the window's options never reaches a row already queued.
    //
    // Where a result goes (options.place): beside its source; in the subfolder
    // subfolderName of the source's folder (the engine makes it; a name that
    // subfolderNameProblem() refuses fails the rows with its text); or in outputFolder
    // (made when missing, its own level only).
    //
    // With convertFolders, a dropped folder stands for the image files inside it,
    // recursively, one row each in path order (FolderContents.h says which files count);
    // a folder with none gives one failed row, "no image files in folder". Under an
    // output folder the results mirror the tree: Photos/2024/a.png dropped as the folder
    // Photos gives <outputFolder>/Photos/2024/a_Q.<ext>. The worker converting a file
    // makes the missing levels above the last one, one at a time, and the engine the last.
    // Without convertFolders a dropped folder fails, "is a folder".
    //
    // Before any of them is queued, the rows claim their destinations in row order, so
    // that what a batch writes never depends on which worker finishes first: a row whose
    // result an earlier row of this drop writes fails with "same result as row N", and a
    // row whose result would replace another file of this drop (by name, through a link,
    // or as a hard link of it) fails with "destination is a source of this batch". This
    // holds under IfExists::Skip as under Replace (otherwise which of two rows is skipped
    // would depend on which worker came first). Under IfExists::KeepBoth nothing is
    // claimed: no existing file is ever replaced, and rows that meet each take the next
    // free number when they write. Such rows are already failed (and counted) when
    // drop() returns; deliver() never names them. A later drop replaces an earlier drop's
    // results, as one file dropped twice does.
    //
    // A row whose result exists under IfExists::Skip reads "skipped" and counts in
    // total() only. A row's destination is, once it has finished, the file actually
    // written (with its number under KeepBoth).
    std::size_t drop(const std::vector<std::string>& paths, const std::string& formatText);
    std::size_t drop(const std::vector<std::string>& paths, const std::string& formatText, const BatchOptions& options);

    // Applies the outcomes that have arrived; returns the indexes into rows() of the
    // rows that changed, in the order they finished.
    std::vector<std::size_t> deliver();

    // Blocks until every queued file has finished, delivering as outcomes arrive.
    // onRow (optional) is told of each row that changed.
    void waitIdle(const std::function<void(std::size_t)>& onRow = {});

    // Nothing queued or converting goes on: files not yet started and those converting
    // (their worker processes are ended) read "cancelled" and count in no total. A file
    // whose result is already being written finishes normally.
    void cancel();

    // Empties the list and zeroes the totals; numbering starts again at 1. Refused
    // (returns false) while work is pending.
    bool cleanHistory();

    const std::vector<BatchRow>& rows() const { return m_rows; }
    int rowCounter() const { return m_rowCounter; }  // number of the next file
    std::uint64_t total() const { return m_total; }
    std::uint64_t success() const { return m_success; }
    std::uint64_t fail() const { return m_fail; }
    std::size_t pending() const { return m_pending; }   // queued or converting, not yet delivered
    std::size_t queuedSinceIdle() const { return m_queuedSinceIdle; }  // for a progress bar: done / queued
    std::size_t doneSinceIdle() const { return m_doneSinceIdle; }
    bool busy() const { return m_pending > 0; }
    unsigned workerCount() const { return static_cast<unsigned>(m_threads.size()); }
    // The process ids of the worker processes now running (for tests that end one).
    std::vector<int> workerPids() const;

private:
    struct Job {
        std::size_t row;
        std::uint64_t generation;
        std::uint64_t cancelEpoch;
        std::string path, folder, baseName, format;  // folder: where the result goes
        ConvertOptions options;
        std::string levelsFrom;  // non-empty: make the folders from here down to folder's parent
    };
    struct Outcome {
        std::size_t row;
        std::uint64_t generation;
        bool ok;
        std::string reason;
        ErrorKind kind;
        bool skipped = false;
        std::string destination;  // empty: keep the one the row was given at its drop
        std::string note;
    };
    // A row of a drop before it is queued: what it converts, where to, or why not.
    struct Plan {
        std::string path, folder, baseName, levelsFrom;
        std::string refusal;  // non-empty: the row fails with this at once
        ErrorKind refusalKind = ErrorKind::Internal;
    };

    void start(unsigned workers, const WorkerLimits& limits);
    void workerLoop(IsolatedTranscoder& transcoder);
    // Rows of a new drop that may not be converted, with their outcomes.
    std::vector<Outcome> claimDestinations(std::size_t first, const std::vector<Plan>& plans,
                                           const std::string& formatText, IfExists ifExists);
    Outcome refusal(std::size_t row, std::string reason, ErrorKind kind) const;
    void apply(const Outcome& o, std::vector<std::size_t>& changed);

    std::vector<BatchRow> m_rows;
    int m_rowCounter = 1;
    std::uint64_t m_total = 0, m_success = 0, m_fail = 0;
    std::size_t m_pending = 0, m_queuedSinceIdle = 0, m_doneSinceIdle = 0;
    std::uint64_t m_generation = 0;

    std::mutex m_mutex;
    std::condition_variable m_jobReady;
    std::condition_variable m_outcomeReady;
    std::deque<Job> m_jobs;
    std::vector<Outcome> m_inbox;
    std::function<void()> m_wake;
    bool m_stopping = false;
    std::uint64_t m_cancelEpoch = 0;  // under m_mutex; a job from an older epoch is cancelled
    std::vector<std::unique_ptr<IsolatedTranscoder>> m_transcoders;
    std::vector<std::thread> m_threads;
};

}  // namespace pix
