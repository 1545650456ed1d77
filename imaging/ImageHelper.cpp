#include "ImageHelper.h"

#include <algorithm>
#include <exception>
#include <new>

#include "FileIO.h"
#include "Isolation.h"
#include "PixelConvert.h"
#include "Resample.h"
#include "StreamedJpeg.h"

namespace pix {

std::string normalizeFormatText(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return s.substr(b, e - b);
}

std::vector<std::string_view> formatList() {
    std::vector<std::string_view> texts;
    for (const Codec& c : allCodecs())
        if (!c.listText.empty()) texts.push_back(c.listText);
    return texts;
}

std::optional<Container> containerForFormat(std::string_view normalized) {
    const Codec* codec = codecForFormat(normalized);
    return codec ? std::optional<Container>(codec->container) : std::nullopt;
}

std::string destinationPath(const std::string& folder, const std::string& baseName, const std::string& normalized) {
    return folder + baseName + "_Q." + normalized;
}

std::string numberedDestinationPath(const std::string& folder, const std::string& baseName,
                                    const std::string& normalized, unsigned n) {
    if (n <= 1) return destinationPath(folder, baseName, normalized);
    return folder + baseName + "_Q (" + std::to_string(n) + ")." + normalized;
}

Result<Image> decodeImage(ByteView data) {
    if (data.empty()) return makeError(ErrorKind::NotAnImage, "empty file");
    const Codec* codec = findCodec(data);
    if (!codec) return makeError(ErrorKind::NotAnImage, "not an image");
    return codec->decode(data);
}

namespace {

ConvertOutcome failed(Error error, std::string destination = {}) {
    return ConvertOutcome{false, std::move(error.message), error.kind, std::move(destination)};
}

ConvertOutcome succeeded(std::string destination, bool skipped = false) {
    return ConvertOutcome{true, {}, ErrorKind::Internal, std::move(destination), skipped};
}

struct Size {
    std::uint32_t width = 0, height = 0;
};

// The size a picture of `upright` size takes to fit within `limit` on its longer side,
// or nothing when it fits already (it is never enlarged). The longer side becomes the
// limit exactly; the shorter keeps the ratio, rounded, and at least one pixel.
std::optional<Size> fittedSize(Size upright, unsigned limit) {
    if (limit == 0 || std::max(upright.width, upright.height) <= limit) return std::nullopt;
    const FrameSize fitted = withLongerSide(upright.width, upright.height, limit);
    return Size{fitted.width, fitted.height};
}

// Orientations 5 to 8 turn the stored picture a quarter: its sides swap when upright.
Size uprightSize(const Image& image) {
    if (image.orientation >= 5 && image.orientation <= 8) return Size{image.height, image.width};
    return Size{image.width, image.height};
}

// An upright frame scaled down to `size`. Palettes do not filter: such a frame is
// expanded to RGB (RGBA where an entry is transparent) first.
Result<Image> scaled(Image image, Size size) {
    if (image.layout == PixelLayout::Indexed8) {
        auto expanded = convertLayout(image, image.hasAlpha() ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
        if (!expanded) return expanded.error();
        expanded->exif = std::move(image.exif);
        expanded->xmp = std::move(image.xmp);
        expanded->lossy = image.lossy;
        image = std::move(expanded).value();
    }
    auto result = resample(image, size.width, size.height);
    if (!result) return result.error();
    result->exif = std::move(image.exif);
    result->xmp = std::move(image.xmp);
    result->lossy = image.lossy;
    result->orientation = 1;
    return result;
}

// Containers our decoders find no EXIF or XMP in, and that our encoders write none to:
// a copy of such a file has nothing to strip.
bool carriesNoMetadata(Container c) { return c == Container::Bmp || c == Container::Ico; }

}  // namespace

Result<Transcoded> transcode(ByteView source, const std::string& formatText, bool checkOnly) {
    return transcode(source, formatText, ConvertOptions{}, checkOnly);
}

Result<Transcoded> transcode(ByteView source, const std::string& formatText, const ConvertOptions& options,
                             bool checkOnly) {
    // Loading comes first: a source that cannot be decoded fails whatever the format text.
    // An icon keeps at most 256 px a side, so a JPEG for one is decoded only that large.
    const Codec* target = codecForFormat(normalizeFormatText(formatText));
    // A PNG for a JPEG at its own size never needs its whole frame: its rows go straight to
    // the encoder. Whatever that path declines (or fails on) is decoded as usual below.
    if (!checkOnly && target && target->container == Container::Jpeg && !options.fitWithin && png::sniff(source)) {
        EncodeOptions encoding;
        encoding.quality = std::clamp(options.quality, 1, 100);
        encoding.lossless = options.lossless;
        if (auto streamed = streamPngToJpeg(source, encoding, options.stripMetadata)) {
            if (!*streamed) return streamed->error();
            return Transcoded{false, std::move(*streamed).value()};
        }
    }
    const bool forIcon = target && target->container == Container::Ico && jpeg::sniff(source);
    auto decoded = forIcon ? jpeg::decodeReduced(source, ico::kLargestSide) : decodeImage(source);
    if (!decoded) return decoded.error();

    const Codec* encoder = codecForFormat(normalizeFormatText(formatText));
    if (!encoder) return makeError(ErrorKind::BadFormat, "unknown format \"" + formatText + "\"");
    if (checkOnly) return Transcoded{true, {}};
    const Codec* sourceCodec = findCodec(source);
    const std::optional<Size> fitted = fittedSize(uprightSize(decoded.value()), options.fitWithin);
    const bool strip = options.stripMetadata && !carriesNoMetadata(sourceCodec->container);
    // The same container is copied byte for byte: every frame and all metadata survive.
    // Only a picture that must change (smaller, or without its metadata) is written anew.
    if (sourceCodec == encoder && !fitted && !strip) return Transcoded{true, {}};
    // A JPEG that is upright as stored loses its metadata without being coded again: the
    // segments go, the picture stays as it was. One that a viewer would turn by its EXIF
    // is turned here instead, which takes new pixels; except for JPEG XL, whose header
    // carries the turn (below).
    const bool jpegAsStored = sourceCodec->container == Container::Jpeg && !fitted;
    const bool uprightJpeg = jpegAsStored && decoded->orientation == 1;
    // A JPEG goes into JPEG XL without loss (without its metadata when that is to go);
    // one libjxl cannot take that way (arithmetic coding, say) is written from its pixels
    // like any other. Not when the pixels are to be scaled, nor at a quality below the
    // default, which asks for a smaller file than the recompressed JPEG; above it, coding
    // the JPEG's pixels again could only add size, not fidelity.
    const bool recompress = jpegAsStored && encoder->container == Container::Jxl &&
                            (options.quality >= ConvertOptions{}.quality || options.lossless);
    Bytes stripped;
    if ((uprightJpeg || recompress) && strip) {
        if (auto clean = jpeg::withoutMetadata(source)) stripped = std::move(clean).value();
    }
    // A GIF loses its comments and application blocks the same way, keeping every frame.
    if (strip && !fitted && sourceCodec == encoder && sourceCodec->container == Container::Gif) {
        if (auto clean = gif::withoutMetadata(source)) stripped = std::move(clean).value();
    }
    if (sourceCodec == encoder && !stripped.empty()) return Transcoded{false, std::move(stripped)};
    if (recompress && (!strip || !stripped.empty())) {
        if (auto recompressed = jxl::recompressJpeg(stripped.empty() ? source : ByteView(stripped), *decoded))
            return Transcoded{false, std::move(recompressed).value()};
    }

    auto upright = applyOrientation(std::move(decoded).value());
    if (!upright) return upright.error();
    Image picture = std::move(upright).value();
    if (fitted) {
        auto smaller = scaled(std::move(picture), *fitted);
        if (!smaller) return smaller.error();
        picture = std::move(smaller).value();
    }
    if (options.stripMetadata) {
        picture.exif.clear();
        picture.xmp.clear();
    }
    auto prepared = prepareForEncoder(std::move(picture), encoder->accepts);
    if (!prepared) return prepared.error();
    EncodeOptions encoding;
    encoding.quality = std::clamp(options.quality, 1, 100);
    encoding.lossless = options.lossless;
    auto encoded = encoder->encode(prepared.value(), encoding);
    if (!encoded) return encoded.error();
    return Transcoded{false, std::move(encoded).value()};
}

namespace {

// Writes the result as `options` say: over an earlier file, beside it, or not at all.
// Returns the path written, or an empty string when the result existed and is skipped.
Result<std::string> writeResult(const std::string& folder, const std::string& baseName, const std::string& normalized,
                                ByteView data, std::uint32_t permissions, const std::string& sourcePath,
                                const ConvertOptions& options) {
    const std::string dest = destinationPath(folder, baseName, normalized);
    if (options.createFolder && !folder.empty()) {
        if (auto st = makeFolder(folder); !st) return st.error();
    }
    switch (options.ifExists) {
    case IfExists::Replace:
        if (auto st = writeFileAtomically(dest, data, permissions, sourcePath); !st) return st.error();
        return dest;
    case IfExists::Skip:
    case IfExists::KeepBoth:
        break;
    }
    // Names are handed out one past the path: the folder prefix is the caller's own text.
    const std::size_t prefix = folder.size();
    const bool keepBoth = options.ifExists == IfExists::KeepBoth;
    const NameSource names = [&](unsigned attempt) -> std::string {
        if (attempt > 0 && !keepBoth) return {};
        // Far past any real folder; a bound keeps a folder that refuses every name finite.
        if (attempt >= 1000000) return {};
        return numberedDestinationPath(folder, baseName, normalized, attempt + 1).substr(prefix);
    };
    auto written = writeNewFile(folder, names, data, permissions, sourcePath);
    if (!written) return written.error();
    if (written->empty() && keepBoth) return makeError(ErrorKind::CannotWrite, "no free name for the result");
    return written;
}

// `isolated`, when given, is where `transcoder` runs: the source is read straight into
// the memory its worker reads from. Either way `keep` holds the bytes until the result
// (perhaps those very bytes) is written.
ConvertOutcome convert(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                       const std::string& baseName, const ConvertOptions& options, const Transcoder& transcoder,
                       IsolatedTranscoder* isolated) {
    std::uint32_t sourcePermissions = kDefaultResultPermissions;
    std::shared_ptr<const void> keep;
    const std::uint8_t* at = nullptr;
    auto read = readSourceInto(sourcePath, [&](std::size_t size) -> SourceRoom {
        if (isolated) {
            if (auto staged = isolated->stageSource(size); staged.data) {
                keep = std::move(staged.owner);
                at = staged.data;
                return SourceRoom{staged.data, staged.file};
            }
        }
        // Not cleared: every byte that counts is read over, and clearing a large source
        // first costs as much as reading it.
        std::shared_ptr<std::uint8_t> own(new std::uint8_t[size], std::default_delete<std::uint8_t[]>());
        at = own.get();
        SourceRoom room{own.get()};
        keep = std::move(own);
        return room;
    }, &sourcePermissions);
    if (!read) return failed(read.error());
    const ByteView bytes(at, *read);

    const std::string normalized = normalizeFormatText(formatText);
    const std::string dest = destinationPath(folder, baseName, normalized);
    // Decoding still decides first whether this fails, and how.
    if (isSameEntry(sourcePath, dest)) {
        auto checked = transcoder(bytes, formatText, options, true);
        if (!checked) return failed(checked.error());
        return failed(makeError(ErrorKind::DestinationIsSource, "destination is the source file"), dest);
    }
    // A result that is there already and stays is not worth decoding for. Whether it is
    // still there when ours is done is decided again as it is written.
    if (options.ifExists == IfExists::Skip && codecForFormat(normalized) && fileIdOf(dest, false).exists())
        return succeeded(dest, true);
    auto result = transcoder(bytes, formatText, options, false);
    if (!result) return failed(result.error(), codecForFormat(normalized) ? dest : std::string());
    const ByteView out = result->copySource ? ByteView(bytes) : result->bytes();
    auto written = writeResult(folder, baseName, normalized, out, sourcePermissions, sourcePath, options);
    if (!written) return failed(written.error(), dest);
    if (written->empty()) return succeeded(dest, true);
    return succeeded(std::move(written).value());
}

ConvertOutcome guarded(const std::function<ConvertOutcome()>& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return failed(makeError(ErrorKind::TooLarge, "out of memory"));
    } catch (const std::exception& e) {
        return failed(makeError(ErrorKind::Internal, e.what()));
    } catch (...) {
        return failed(makeError(ErrorKind::Internal, "internal error"));
    }
}

}  // namespace

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath,
                              const std::string& folder, const std::string& baseName) {
    return ConvertImageEx(formatText, sourcePath, folder, baseName, ConvertOptions{}, threadIsolatedTranscoder());
}

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                              const std::string& baseName, const ConvertOptions& options) {
    return ConvertImageEx(formatText, sourcePath, folder, baseName, options, threadIsolatedTranscoder());
}

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                              const std::string& baseName, const ConvertOptions& options, IsolatedTranscoder& transcoder) {
    const Transcoder run = [&transcoder](ByteView source, const std::string& format, const ConvertOptions& o,
                                         bool checkOnly) { return transcoder(source, format, o, checkOnly); };
    return guarded([&] { return convert(formatText, sourcePath, folder, baseName, options, run, &transcoder); });
}

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                              const std::string& baseName, const Transcoder& transcoder) {
    return ConvertImageEx(formatText, sourcePath, folder, baseName, ConvertOptions{}, transcoder);
}

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                              const std::string& baseName, const DefaultTranscoder& transcoder) {
    return ConvertImageEx(formatText, sourcePath, folder, baseName, ConvertOptions{},
                          [&transcoder](ByteView source, const std::string& format, const ConvertOptions&, bool checkOnly) {
                              return transcoder(source, format, checkOnly);
                          });
}

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                              const std::string& baseName, const ConvertOptions& options, const Transcoder& transcoder) {
    return guarded([&] { return convert(formatText, sourcePath, folder, baseName, options, transcoder, nullptr); });
}

bool ConvertImage(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                  const std::string& baseName) {
    return ConvertImageEx(formatText, sourcePath, folder, baseName).ok;
}

}  // namespace pix
