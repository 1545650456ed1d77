#pragma once
// Conversions in worker processes: a decoder that a hostile file takes over, or that
// runs away with memory or time, ends its worker and fails its file; the program and
// the rest of the batch go on. See docs/robustness.md for the design and the limits.
#include <memory>
#include <string>

#include "WorkerProcess.h"
#include "imaging/ImageHelper.h"

namespace pix {

// The bounds every conversion worker runs under.
WorkerLimits conversionLimits();

// One worker process that runs transcode() for one thread at a time. Where no worker
// can be started (other systems), it runs transcode() in this process instead.
class IsolatedTranscoder {
public:
    explicit IsolatedTranscoder(WorkerLimits limits = conversionLimits());

    Result<Transcoded> operator()(ByteView source, const ConversionRequest& request);
    // The same asked in parts; with the default options.
    Result<Transcoded> operator()(ByteView source, const std::string& formatText, const ResultOptions& options,
                                  bool checkOnly);
    Result<Transcoded> operator()(ByteView source, const std::string& formatText, bool checkOnly);
    // Room for a source of `size` bytes where the worker will read it: a source read
    // into it and then given to operator() is not copied again on its way (see
    // WorkerProcess::stageFirstPart). Null `data` where there is none.
    WorkerProcess::Staged stageSource(std::size_t size) { return m_worker.stageFirstPart(size); }
    // Started ahead of the first file, so that no file waits for a program to start.
    void start() { m_worker.start(); }
    // Ends the running conversion (any thread); it then fails with ErrorKind::Cancelled.
    void cancel() { m_worker.cancel(); }
    // Forgets earlier cancel() calls; call before deciding to run the next file.
    void clearCancel() { m_worker.clearCancel(); }
    int pid() const { return m_worker.pid(); }

private:
    WorkerProcess m_worker;
};

// The calling thread's own transcoder, made on first use.
IsolatedTranscoder& threadIsolatedTranscoder();

// The conversion routine (ImageHelper.h) run by `transcoder`, into whose memory the
// source is read directly.
ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                              const std::string& baseName, const ConvertOptions& options, IsolatedTranscoder& transcoder);
// The same by this thread's own transcoder. Never throws.
ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath,
                              const std::string& folder, const std::string& baseName,
                              const ConvertOptions& options = {});
// True when the destination was written. Never throws; safe to call from several threads.
bool ConvertImage(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                  const std::string& baseName);

}  // namespace pix
