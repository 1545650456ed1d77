#include "Isolation.h"

#include <algorithm>
#include <optional>

#include "Codec.h"
#include "MemoryBudget.h"

namespace pix {

namespace {

// The options a worker needs, in a fixed 7-byte part beside the flag: quality, a bit
// each for lossless and stripMetadata, and fitWithin (4 bytes, little-endian). Where the
// result goes is decided in the calling process and never travels.
constexpr std::size_t kOptionBytes = 7;

Bytes encodeOptions(const ConvertOptions& options) {
    const int quality = std::clamp(options.quality, 1, 100);
    Bytes part{static_cast<std::uint8_t>(quality),
               static_cast<std::uint8_t>((options.lossless ? 1 : 0) | (options.stripMetadata ? 2 : 0))};
    for (int shift = 0; shift < 32; shift += 8) part.push_back(static_cast<std::uint8_t>(options.fitWithin >> shift));
    part.push_back(0);  // room for later options; must be 0 today
    return part;
}

std::optional<ConvertOptions> decodeOptions(ByteView part) {
    if (part.size() != kOptionBytes || part[0] < 1 || part[0] > 100 || (part[1] & ~3u) != 0 || part[6] != 0)
        return std::nullopt;
    ConvertOptions options;
    options.quality = part[0];
    options.lossless = (part[1] & 1) != 0;
    options.stripMetadata = (part[1] & 2) != 0;
    options.fitWithin = 0;
    for (int i = 0; i < 4; ++i) options.fitWithin |= unsigned{part[2 + i]} << (8 * i);
    return options;
}

// Request: the source, the format text, a flag byte (1: check only) and the options.
// The source comes first so that one read straight into the request memory
// (stageSource) is already where the worker looks for it.
// Answer: a flag byte (1: the source is the result) and the encoded bytes.
Result<WorkerParts> transcodeInWorker(const std::vector<ByteView>& request) {
    if (request.size() != 4 || request[2].size() != 1 || request[2][0] > 1) return makeError(ErrorKind::Internal, "bad request");
    const std::optional<ConvertOptions> options = decodeOptions(request[3]);
    if (!options) return makeError(ErrorKind::Internal, "bad request");
    const std::string format(request[1].begin(), request[1].end());
    const ConversionTargetScope target(format);
    auto result = transcode(request[0], format, *options, request[2][0] != 0);
    if (!result) return result.error();
    WorkerParts answer;
    answer.push_back(Bytes{static_cast<std::uint8_t>(result->copySource ? 1 : 0)});
    answer.push_back(std::move(result->encoded));
    return answer;
}

// What a library would open lazily is opened before the worker closes its sandbox.
void prepareWorker() {
    heif::initialise();
    gif::quantizeOnOneThread();
}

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
    return (*this)(source, formatText, ConvertOptions{}, checkOnly);
}

Result<Transcoded> IsolatedTranscoder::operator()(ByteView source, const std::string& formatText,
                                                  const ConvertOptions& options, bool checkOnly) {
    const std::uint8_t flag = checkOnly ? 1 : 0;
    const Bytes optionPart = encodeOptions(options);
    const std::vector<ByteView> request = {
        source, ByteView(reinterpret_cast<const std::uint8_t*>(formatText.data()), formatText.size()),
        ByteView(&flag, 1), optionPart};
    WorkerFailure failure = WorkerFailure::None;
    auto answer = m_worker.run(request, failure);
    switch (failure) {
    case WorkerFailure::None: break;
    case WorkerFailure::Unavailable: {
        MemoryPool& pool = m_worker.limits().pool ? *m_worker.limits().pool : MemoryPool::shared();
        const ConversionTargetScope target(formatText);
        return withMemoryBudget<Result<Transcoded>>(pool,
                                                    [&] { return transcode(source, formatText, options, checkOnly); });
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
    Transcoded done{(*answer)[0][0] != 0, {}};
    done.mapped = (*answer)[1];
    done.mappedOwner = std::move(answer->owner);
    return done;
}

IsolatedTranscoder& threadIsolatedTranscoder() {
    thread_local IsolatedTranscoder transcoder;
    return transcoder;
}

Transcoder threadTranscoder() {
    return [](ByteView source, const std::string& formatText, const ConvertOptions& options, bool checkOnly) {
        return threadIsolatedTranscoder()(source, formatText, options, checkOnly);
    };
}

}  // namespace pix
