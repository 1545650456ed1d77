#pragma once
// The dropped-file batch: rows, numbering, totals and the conversions behind them.
// Plain C++: the window shows it and the CLI prints it.
//
// Threading: the model belongs to one thread (the window's user-interface thread or
// the CLI's main thread); every public member is called on that thread only, except
// feed() and closeStream(). What a drop costs the file system (a folder's listing,
// following links, the claims) is done by the model's intake thread, and the
// conversions by worker threads, each through a worker process of its own, started when
// a file is queued for it and never more than the files queued. New rows and outcomes
// wait in an inbox until the owner thread calls deliver(), which applies them to the
// rows and totals. The wake callback is called (from either kind of thread) when the
// inbox goes from empty to non-empty, so that the window can schedule deliver() on its
// event loop.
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

// The rows in order. A row that the owner released (BatchModel::releaseRows) is gone:
// indexes below firstKept() name no row, and iteration starts there.
class BatchRows {
public:
    std::size_t size() const { return m_first + m_kept.size(); }
    bool empty() const { return size() == 0; }
    std::size_t firstKept() const { return m_first; }
    const BatchRow& operator[](std::size_t index) const { return m_kept[index - m_first]; }
    const BatchRow& front() const { return m_kept.front(); }
    const BatchRow& back() const { return m_kept.back(); }
    std::deque<BatchRow>::const_iterator begin() const { return m_kept.begin(); }
    std::deque<BatchRow>::const_iterator end() const { return m_kept.end(); }
    // A copy of the rows held.
    operator std::vector<BatchRow>() const { return {m_kept.begin(), m_kept.end()}; }

private:
    friend class BatchModel;
    BatchRow& at(std::size_t index) { return m_kept[index - m_first]; }
    bool holds(std::size_t index) const { return index >= m_first && index < size(); }
    std::deque<BatchRow> m_kept;
    std::size_t m_first = 0;
};

class BatchModel {
public:
    // workers == 0: one per core. Each worker thread converts through a worker process
    // of its own, run under `limits` (conversionLimits() when not given); the threads
    // and processes start as files are queued, never more than files queued.
    explicit BatchModel(unsigned workers = 0);
    BatchModel(unsigned workers, const WorkerLimits& limits);
    ~BatchModel();
    BatchModel(const BatchModel&) = delete;
    BatchModel& operator=(const BatchModel&) = delete;

    // Called from the intake or a worker thread when rows or outcomes are waiting for
    // deliver().
    void setWakeCallback(std::function<void()> wake);

    // Adds one row per path, all at once, numbered on from RowCounter, and queues
    // their conversions to formatText (read once, at the drop); waits for the drop's
    // listing and claims, which dropLater() leaves to the intake thread. Returns the
    // index in rows() of the first new row. Each row keeps the options of its drop: a later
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
    // A source whose first bytes no codec recognises (a sidecar, a text file) claims no
    // result and fails on its own, "not an image".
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
    // The names given are all sources of the drop before any row claims; a folder's files
    // become sources as its listing finds them, so one of them that an earlier row writes
    // (a hard link of its result, say) fails itself, "is the result of row N".
    //
    // A row whose result exists under IfExists::Skip reads "skipped" and counts in
    // total() only. A row's destination is, once it has finished, the file actually
    // written (with its number under KeepBoth). Not for a model with an open stream
    // (drop() would wait for the stream's end).
    std::size_t drop(const std::vector<std::string>& paths, const std::string& formatText);
    std::size_t drop(const std::vector<std::string>& paths, const std::string& formatText, const BatchOptions& options);

    // The same drop, returning at once: the rules above hold, but the rows come through
    // deliver(). Without convertFolders, and when no earlier drop's rows are still being
    // listed, the rows are made at once (rows() holds them on return) and only their
    // claims wait; otherwise they arrive in drop order as they are known (a folder's
    // files as its listing finds them). A refused row arrives already failed, or
    // deliver() names it. busy() holds until the drop is listed and converted.
    void dropLater(const std::vector<std::string>& paths, const std::string& formatText, const BatchOptions& options);

    // A drop whose names arrive over time, one batch with one numbering (pixmuter-cli's
    // --files-from): feed() adds names, closeStream() ends it; both may be called from
    // another thread than the owner, and feed() waits while many names are still
    // unread. Rows are made as names arrive and claim as for one drop, but a row can
    // only meet rows made before it: a name whose file an earlier row writes fails, "is
    // the result of row N". The stream runs at most a few thousand rows ahead of what
    // the owner has released (releaseRows), so that an endless list holds flat memory.
    void openStream(const std::string& formatText, const BatchOptions& options);
    void feed(std::vector<std::string> names);
    void closeStream();
    // Rows before `index` that have finished are no longer needed: their memory is given
    // back (rows() no longer holds them). Numbering, totals and claims stay.
    void releaseRows(std::size_t index);

    // Applies the outcomes that have arrived; returns the indexes into rows() of the
    // rows that changed, in the order they finished.
    std::vector<std::size_t> deliver();

    // Blocks until every queued file has finished, delivering as outcomes arrive.
    // onRow (optional) is told of each row that changed.
    void waitIdle(const std::function<void(std::size_t)>& onRow = {});
    // Blocks until deliver() has something to apply, or nothing is pending any more.
    void waitForNews();

    // Nothing queued or converting goes on: files not yet started and those converting
    // (their worker processes are ended) read "cancelled" and count in no total, and a
    // listing in progress stops (the files it has not found yet get no row). A file
    // whose result is already being written finishes normally. Cancelled rows still on
    // their way arrive through deliver().
    void cancel();

    // Empties the list and zeroes the totals; numbering starts again at 1. Refused
    // (returns false) while work is pending.
    bool cleanHistory();

    const BatchRows& rows() const { return m_rows; }
    int rowCounter() const { return m_rowCounter; }  // number of the next file
    std::uint64_t total() const { return m_total; }
    std::uint64_t success() const { return m_success; }
    std::uint64_t fail() const { return m_fail; }
    std::size_t pending() const { return m_pending; }   // queued or converting, not yet delivered
    std::size_t queuedSinceIdle() const { return m_queuedSinceIdle; }  // for a progress bar: done / queued
    std::size_t doneSinceIdle() const { return m_doneSinceIdle; }
    bool busy() const { return m_pending > 0 || m_listedDrops < m_droppedDrops; }
    // How many files may convert at once (the worker threads there may be).
    unsigned workerCount() const { return m_maxWorkers; }
    // Starts every worker now rather than as files are queued: for measurements whose
    // baseline is the programs fully started.
    void startAllWorkers();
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
        std::uint64_t claimOf = 0;  // non-zero: a claim's refusal, of this drop
    };
    // A row the intake made: appended in order by deliver().
    struct NewRow {
        std::string name, folder, destination;
        bool refused = false;
        std::string reason;
        ErrorKind kind = ErrorKind::Internal;
    };
    // A drop on its way to rows and jobs.
    struct Intake {
        std::uint64_t id = 0;
        std::uint64_t cancelEpoch = 0;
        std::uint64_t generation = 0;
        std::string format;
        BatchOptions options;
        std::deque<std::vector<std::string>> chunks;  // names not yet taken
        std::size_t waitingNames = 0;
        bool closed = false;
        bool stream = false;      // runs only so far ahead of the released rows
        bool rowsMade = false;    // the owner made its rows, from madeFrom on
        std::size_t madeFrom = 0;
        std::size_t firstRow = 0;  // set by the intake thread when it starts the drop
    };

    void workerLoop(IsolatedTranscoder& transcoder);
    void startWorkers(bool all = false);  // under m_mutex
    void intakeLoop();
    class DropLister;
    void listDrop(Intake& intake);
    std::shared_ptr<Intake> enqueue(std::vector<std::string> paths, const std::string& formatText, const BatchOptions& options,
                          bool stream, bool closed);
    void post(std::vector<NewRow>&& rows, std::vector<Outcome>&& outcomes, std::deque<Job>&& jobs);  // under m_mutex
    bool deliveryWaiting() const;  // under m_mutex
    void addRow(NewRow&& added);
    void apply(const Outcome& o, std::vector<std::size_t>& changed);

    BatchRows m_rows;
    int m_rowCounter = 1;
    std::uint64_t m_total = 0, m_success = 0, m_fail = 0;
    std::size_t m_pending = 0, m_queuedSinceIdle = 0, m_doneSinceIdle = 0;
    std::uint64_t m_generation = 0;
    std::uint64_t m_droppedDrops = 0, m_listedDrops = 0;  // the owner's view of the intake
    std::uint64_t m_rowMakingDrops = 0;  // dropped ones whose rows the intake makes, by id
    unsigned m_maxWorkers = 1;
    WorkerLimits m_limits;

    mutable std::mutex m_mutex;
    std::condition_variable m_jobReady;
    std::condition_variable m_outcomeReady;
    std::condition_variable m_intakeReady;  // for the intake thread
    std::condition_variable m_intakeRoom;   // for feed() and drop()
    std::deque<Job> m_jobs;
    std::vector<NewRow> m_added;
    std::vector<Outcome> m_inbox;
    bool m_deliveryOwed = false;
    std::function<void()> m_wake;
    bool m_stopping = false;
    std::uint64_t m_cancelEpoch = 0;  // under m_mutex; a job from an older epoch is cancelled
    std::deque<std::shared_ptr<Intake>> m_intakes;  // the front one is being listed
    std::shared_ptr<Intake> m_stream;  // the open stream, if any (the owner's)
    std::uint64_t m_nextIntake = 0, m_listed = 0;  // ids: every drop up to m_listed is listed
    std::size_t m_intakeRows = 0;  // rows made or promised, the next row's index
    std::size_t m_releasedRows = 0;
    unsigned m_idleWorkers = 0;
    std::vector<std::unique_ptr<IsolatedTranscoder>> m_transcoders;  // under m_mutex
    std::vector<std::thread> m_threads;                               // under m_mutex
    std::thread m_intakeThread;
};
}  // namespace pix
