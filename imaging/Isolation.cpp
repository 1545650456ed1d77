#include "Isolation.h"

#include "Codec.h"
#include "MemoryBudget.h"

namespace pix {

namespace {

// Request: the format text, a flag byte (1: check only) and the source. Answer: a flag
// byte (1: the source is the result) and the encoded bytes.
Result<WorkerParts> transcodeInWorker(WorkerParts request) {
    if (request.size() != 3 || request[1].size() != 1) return makeError(ErrorKind::Internal, "bad request");
    const std::string format(request[0].begin(), request[0].end());
    const ConversionTargetScope target(format);
    auto result = transcode(request[2], format, request[1][0] != 0);
    if (!result) return result.error();
    WorkerParts answer;
    answer.push_back(Bytes{static_cast<std::uint8_t>(result->copySource ? 1 : 0)});
    answer.push_back(std::move(result->encoded));
    return answer;
}

// What a library would open lazily is opened before the worker closes its sandbox.
void prepareWorker() { heif::initialise(); }

const WorkerService kConverter("converter", transcodeInWorker, prepareWorker);

}  // namespace

WorkerLimits conversionLimits() {
    WorkerLimits limits;
    // The source (up to 1 GiB), the decoded frame (up to 1 GiB), a converted copy for
    // the encoder and the encoded result, with the libraries' own buffers beside them.
    limits.addressSpaceBytes = std::uint64_t{6} << 30;
    // A 16384 x 16384 photo converts to PNG, the slowest target, in well under a minute
    // here; four times that is the most a real picture may take.
    limits.cpuSeconds = 240;
    // A worker on a shared machine waits for a core too: the deadline leaves it room.
    limits.wallSeconds = 480;
    limits.sandbox = true;
    return limits;
}

IsolatedTranscoder::IsolatedTranscoder(WorkerLimits limits) : m_worker(kConverter, limits) {}

Result<Transcoded> IsolatedTranscoder::operator()(ByteView source, const std::string& formatText, bool checkOnly) {
    const std::uint8_t flag = checkOnly ? 1 : 0;
    const std::vector<ByteView> request = {
        ByteView(reinterpret_cast<const std::uint8_t*>(formatText.data()), formatText.size()), ByteView(&flag, 1), source};
    WorkerFailure failure = WorkerFailure::None;
    auto answer = m_worker.run(request, failure);
    switch (failure) {
    case WorkerFailure::None: break;
    case WorkerFailure::Unavailable: {
        MemoryPool& pool = m_worker.limits().pool ? *m_worker.limits().pool : MemoryPool::shared();
        const ConversionTargetScope target(formatText);
        return withMemoryBudget<Result<Transcoded>>(pool, [&] { return transcode(source, formatText, checkOnly); });
    }
    case WorkerFailure::Cancelled: return makeError(ErrorKind::Cancelled, "cancelled");
    case WorkerFailure::Crashed: return makeError(ErrorKind::Corrupt, "decoder crashed");
    case WorkerFailure::OutOfCpu:
        return makeError(ErrorKind::TooLarge, "took longer than " + std::to_string(m_worker.limits().cpuSeconds) + " s");
    case WorkerFailure::OutOfTime:
        return makeError(ErrorKind::TooLarge, "took longer than " + std::to_string(m_worker.limits().wallSeconds) + " s");
    }
    if (!answer) return answer.error();
    if (answer->size() != 2 || (*answer)[0].size() != 1) return makeError(ErrorKind::Corrupt, "decoder crashed");
    return Transcoded{(*answer)[0][0] != 0, std::move((*answer)[1])};
}

Transcoder threadTranscoder() {
    thread_local IsolatedTranscoder transcoder;
    return [](ByteView source, const std::string& formatText, bool checkOnly) {
        return transcoder(source, formatText, checkOnly);
    };
}

}  // namespace pix
