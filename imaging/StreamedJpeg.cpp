#include "StreamedJpeg.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "PixelConvert.h"

namespace pix {

namespace {

// Eight bands of 16 rows: about a megabyte for a 2560 px wide photograph, and enough slack
// that neither side waits for the other's uneven pace (the encoder's work per band varies
// with the picture, the decoder's with the filters).
constexpr std::uint32_t kSlots = 8;
constexpr std::uint32_t kBandRows = jpeg::kRowBatch;

// Turns the reader's rows into the encoder's layout: the same conversion prepareForEncoder()
// makes of a whole frame, which works pixel by pixel, so bands give the same bytes.
class BandDecoder {
public:
    BandDecoder(png::RowReader& reader, PixelLayout target) : m_reader(reader), m_target(target) {}

    bool init() {
        const Image& h = m_reader.header();
        if (h.layout == m_target) return true;
        m_band.width = h.width;
        m_band.layout = h.layout;
        m_band.palette = h.palette;
        return static_cast<bool>(resizeChecked(m_band.pixels, std::uint64_t{h.stride()} * kBandRows));
    }

    // The next `rows` rows, in the target layout, into `dst`.
    Status decode(std::uint8_t* dst, std::uint32_t rows) {
        if (m_reader.header().layout == m_target) return m_reader.read(dst, rows);
        if (auto st = m_reader.read(m_band.pixels.data(), rows); !st) return st;
        m_band.height = rows;
        m_band.pixels.resize(m_band.stride() * rows);
        auto converted = convertLayout(m_band, m_target);
        m_band.pixels.resize(m_band.stride() * kBandRows);
        if (!converted) return converted.error();
        std::memcpy(dst, converted->pixels.data(), converted->pixels.size());
        return okStatus();
    }

private:
    png::RowReader& m_reader;
    PixelLayout m_target;
    Image m_band;
};

// Bands handed from the decoding thread to the encoding one. The decoder waits while every
// slot is full, the encoder while none is; either side's failure wakes the other.
class BandRing {
public:
    explicit BandRing(std::size_t bandBytes) : m_bandBytes(bandBytes) {}

    bool init() { return static_cast<bool>(resizeChecked(m_storage, std::uint64_t{m_bandBytes} * kSlots)); }

    // Decoder side: the slot for band `b`, once free; null when the encoder gave up.
    std::uint8_t* slotToFill(std::uint32_t b) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_abandoned || b - m_released < kSlots; });
        return m_abandoned ? nullptr : slot(b);
    }
    void filled() {
        { std::lock_guard lock(m_mutex); ++m_filled; }
        m_changed.notify_all();
    }
    void fail(Error error) {
        { std::lock_guard lock(m_mutex); m_error = std::move(error); }
        m_changed.notify_all();
    }
    // Encoder side: the next band, releasing the one before; null when decoding failed.
    const std::uint8_t* nextBand() {
        std::unique_lock lock(m_mutex);
        if (m_taken > 0) {
            ++m_released;
            m_changed.notify_all();
        }
        m_changed.wait(lock, [&] { return m_error || m_filled > m_taken; });
        if (m_filled <= m_taken) return nullptr;
        return slot(m_taken++);
    }
    void abandon() {
        { std::lock_guard lock(m_mutex); m_abandoned = true; }
        m_changed.notify_all();
    }
    std::optional<Error> error() const {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

private:
    std::uint8_t* slot(std::uint32_t b) { return m_storage.data() + (b % kSlots) * m_bandBytes; }

    const std::size_t m_bandBytes;
    std::vector<std::uint8_t> m_storage;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint32_t m_filled = 0, m_taken = 0, m_released = 0;
    bool m_abandoned = false;
    std::optional<Error> m_error;
};

// Decodes every band into the ring, then checks the rest of the file. Runs on a thread of
// its own, where nothing above would catch an exception: memory running out becomes a
// failure the frame path then meets and reports.
void produce(BandDecoder& decoder, png::RowReader& reader, BandRing& ring, std::uint32_t height) {
    try {
        for (std::uint32_t y = 0, b = 0; y < height; y += kBandRows, ++b) {
            std::uint8_t* dst = ring.slotToFill(b);
            if (!dst) return;
            if (auto st = decoder.decode(dst, std::min(kBandRows, height - y)); !st) return ring.fail(st.error());
            ring.filled();
        }
        if (auto st = reader.finish(); !st) ring.fail(st.error());
    } catch (const std::bad_alloc&) {
        ring.fail(makeError(ErrorKind::TooLarge, "out of memory"));
    }
}

}  // namespace

std::optional<Result<Bytes>> streamPngToJpeg(ByteView png, const EncodeOptions& options, bool stripMetadata,
                                             StreamThreads threads) {
    auto opened = png::RowReader::open(png, ReadOptions{stripMetadata});
    if (!opened) return Result<Bytes>(opened.error());
    std::unique_ptr<png::RowReader> reader = std::move(opened).value();
    if (!reader || reader->header().orientation != 1) return std::nullopt;

    Image header;
    const Image& source = reader->header();
    header.width = source.width;
    header.height = source.height;
    header.layout = chooseLayout(source, jpeg::kAccepts);
    header.icc = source.icc;
    if (!stripMetadata) {
        header.exif = source.exif;
        header.xmp = source.xmp;
    }
    // What was left out is told only for the answer given here: the frame path that takes
    // over from a refusal tells it again.
    std::vector<LeftOut> leftOut = source.leftOut;
    EncodeOptions encoding = options;
    encoding.leftOut = &leftOut;
    const auto answer = [&](Result<Bytes> encoded) -> std::optional<Result<Bytes>> {
        if (encoded && options.leftOut) options.leftOut->insert(options.leftOut->end(), leftOut.begin(), leftOut.end());
        return encoded;
    };
    const std::size_t bandBytes = header.stride() * kBandRows;
    BandDecoder decoder(*reader, header.layout);
    if (!decoder.init()) return std::nullopt;

    if (threads == StreamThreads::One) {
        std::vector<std::uint8_t> band;
        if (!resizeChecked(band, bandBytes)) return std::nullopt;
        bool failed = false;
        auto encoded = jpeg::encodeRows(header, encoding, [&](std::uint32_t rows) -> const std::uint8_t* {
            failed = failed || !decoder.decode(band.data(), rows);
            return failed ? nullptr : band.data();
        });
        if (!encoded || failed || !reader->finish()) return std::nullopt;
        return answer(std::move(encoded));
    }

    BandRing ring(bandBytes);
    if (!ring.init()) return std::nullopt;
    std::optional<Result<Bytes>> encoded;
    try {
        std::jthread decoding([&] { produce(decoder, *reader, ring, header.height); });
        // Before the thread is joined: an encoder that stopped early leaves the decoder
        // waiting for a slot.
        struct Abandon {
            BandRing& ring;
            ~Abandon() { ring.abandon(); }
        } abandonFirst{ring};
        encoded = jpeg::encodeRows(header, encoding, [&ring](std::uint32_t) { return ring.nextBand(); });
    } catch (const std::system_error&) {
        return std::nullopt;  // no thread to be had: the frame path needs none
    }
    // Any trouble goes to the frame path, which reports it as a whole decode would.
    if (!*encoded || ring.error()) return std::nullopt;
    return answer(std::move(*encoded));
}

std::optional<Result<Bytes>> jpegFromPngRows(ByteView source, const ResultOptions& options, ResultRoom*,
                                             std::vector<LeftOut>& leftOut) {
    if (options.fitWithin || !png::sniff(source)) return std::nullopt;
    return streamPngToJpeg(source, EncodeOptions::of(options, &leftOut), options.stripMetadata);
}

}  // namespace pix
