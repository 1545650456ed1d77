#include "Isolation.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "MemoryPool.h"
#include "imaging/Codec.h"

namespace pix {

namespace {

// A conversion request crosses to the worker in three parts: the source, a fixed header
// and the format text. The source comes first so that one read straight into the request
// memory (stageSource) is already where the worker looks for it. The header is 8 bytes:
// the quality (1-100); a bit each for lossless, stripMetadata and checkOnly; fitWithin
// (4 bytes, little-endian); two bytes that must be 0. Where the result goes is decided in
// the calling process and never travels.
// The answer: a flag byte (1: the source is the result) followed by the result's note
// (Transcoded::note, a few phrases), and the encoded bytes.
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kMaxNoteBytes = 1024;
enum : std::uint8_t { kLossless = 1, kStrip = 2, kCheckOnly = 4 };

Bytes headerOf(const ConversionRequest& request) {
    const ResultOptions& o = request.options;
    Bytes header{static_cast<std::uint8_t>(std::clamp(o.quality, 1, 100)),
                 static_cast<std::uint8_t>((o.lossless ? kLossless : 0) | (o.stripMetadata ? kStrip : 0) |
                                           (request.checkOnly ? kCheckOnly : 0))};
    for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<std::uint8_t>(o.fitWithin >> shift));
    header.resize(kHeaderBytes, 0);
    return header;
}

// The request the parts carry, checked: nothing when they are not one.
std::optional<ConversionRequest> requestOf(const std::vector<ByteView>& parts) {
    if (parts.size() != 3 || parts[1].size() != kHeaderBytes) return std::nullopt;
    const ByteView h = parts[1];
    if (h[0] < 1 || h[0] > 100 || (h[1] & ~(kLossless | kStrip | kCheckOnly)) != 0 || h[6] != 0 || h[7] != 0)
        return std::nullopt;
    ConversionRequest request;
    request.format.assign(parts[2].begin(), parts[2].end());
    request.options.quality = h[0];
    request.options.lossless = (h[1] & kLossless) != 0;
    request.options.stripMetadata = (h[1] & kStrip) != 0;
    request.checkOnly = (h[1] & kCheckOnly) != 0;
    request.options.fitWithin = 0;
    for (int i = 0; i < 4; ++i) request.options.fitWithin |= unsigned{h[2 + i]} << (8 * i);
    return request;
}

// The answer's flag byte and encoded bytes made in place, in the worker's answer memory,
// for an encoder that takes the room.
class AnswerRoom final : public ResultRoom {
public:
    std::uint8_t* take(std::size_t size) override {
        if (m_taken || size > SIZE_MAX - 1) return nullptr;
        std::uint8_t* room = answerRoom(1 + size);
        if (!room) return nullptr;
        room[0] = 0;  // the flag: not the source's own bytes
        m_taken = size;
        m_data = room + 1;
        return m_data;
    }
    std::size_t taken() const { return m_taken; }
    const std::uint8_t* data() const { return m_data; }

private:
    std::size_t m_taken = 0;
    std::uint8_t* m_data = nullptr;
};

Result<WorkerParts> transcodeInWorker(const std::vector<ByteView>& parts) {
    std::optional<ConversionRequest> request = requestOf(parts);
    if (!request) return makeError(ErrorKind::Internal, "bad request");
    AnswerRoom room;
    request->room = &room;
    auto result = transcode(parts[0], *request);
    if (!result) return result.error();
    WorkerParts answer;
    if (room.taken() && result->encoded.empty() && !result->copySource) {
        if (result->note.empty()) {
            partsInAnswerRoom({1, room.taken()});
            answer.resize(2);
            return answer;
        }
        // The note goes after the flag, where the room holds the result's first bytes:
        // this (rare) result leaves the room and is passed back as any other.
        result->encoded.assign(room.data(), room.data() + room.taken());
    }
    Bytes flagAndNote{static_cast<std::uint8_t>(result->copySource ? 1 : 0)};
    flagAndNote.insert(flagAndNote.end(), result->note.begin(),
                       result->note.begin() + static_cast<long>(std::min(result->note.size(), kMaxNoteBytes)));
    answer.push_back(std::move(flagAndNote));
    answer.push_back(std::move(result->encoded));
    return answer;
}

// What the codecs' libraries would open or start lazily is done before the worker closes
// its sandbox (the registry's rows say what).
void prepareWorker() {
    for (const Codec& codec : allCodecs())
        if (codec.prepareWorker) codec.prepareWorker();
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
    return (*this)(source, ConversionRequest{formatText, {}, checkOnly});
}

Result<Transcoded> IsolatedTranscoder::operator()(ByteView source, const std::string& formatText,
                                                  const ResultOptions& options, bool checkOnly) {
    return (*this)(source, ConversionRequest{formatText, options, checkOnly});
}

Result<Transcoded> IsolatedTranscoder::operator()(ByteView source, const ConversionRequest& request) {
    const Bytes header = headerOf(request);
    const std::vector<ByteView> parts = {
        source, header, ByteView(reinterpret_cast<const std::uint8_t*>(request.format.data()), request.format.size())};
    WorkerFailure failure = WorkerFailure::None;
    auto answer = m_worker.run(parts, failure);
    switch (failure) {
    case WorkerFailure::None: break;
    case WorkerFailure::Unavailable: {
        MemoryPool& pool = m_worker.limits().pool ? *m_worker.limits().pool : MemoryPool::shared();
        return withMemoryBudget<Result<Transcoded>>(pool, [&] { return transcode(source, request); });
    }
    case WorkerFailure::Cancelled: return makeError(ErrorKind::Cancelled, "cancelled");
    case WorkerFailure::Crashed: return makeError(ErrorKind::Corrupt, "decoder crashed");
    case WorkerFailure::OutOfCpu:
        return makeError(ErrorKind::TooLarge, "took longer than " + std::to_string(m_worker.limits().cpuSeconds) + " s");
    case WorkerFailure::OutOfTime:
        return makeError(ErrorKind::TooLarge, "took longer than " + std::to_string(m_worker.limits().wallSeconds) + " s");
    }
    if (!answer) return answer.error();
    if (answer->size() != 2 || (*answer)[0].empty() || (*answer)[0].size() > 1 + kMaxNoteBytes)
        return makeError(ErrorKind::Corrupt, "decoder crashed");
    Transcoded done{(*answer)[0][0] != 0, {}};
    done.note.assign((*answer)[0].begin() + 1, (*answer)[0].end());
    done.mapped = (*answer)[1];
    done.mappedOwner = std::move(answer->owner);
    return done;
}

IsolatedTranscoder& threadIsolatedTranscoder() {
    thread_local IsolatedTranscoder transcoder;
    return transcoder;
}

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                              const std::string& baseName, const ConvertOptions& options, IsolatedTranscoder& transcoder) {
    const Transcoder run = [&transcoder](ByteView source, const std::string& format, const ResultOptions& o,
                                         bool checkOnly) { return transcoder(source, format, o, checkOnly); };
    const SourceStager stage = [&transcoder](std::size_t size) {
        WorkerProcess::Staged staged = transcoder.stageSource(size);
        return StagedSource{staged.data, staged.file, std::move(staged.owner)};
    };
    return ConvertImageEx(formatText, sourcePath, folder, baseName, options, run, stage);
}

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath,
                              const std::string& folder, const std::string& baseName, const ConvertOptions& options) {
    return ConvertImageEx(formatText, sourcePath, folder, baseName, options, threadIsolatedTranscoder());
}

bool ConvertImage(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                  const std::string& baseName) {
    return ConvertImageEx(formatText, sourcePath, folder, baseName).ok;
}

}  // namespace pix
