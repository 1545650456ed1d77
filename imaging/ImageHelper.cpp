#include "ImageHelper.h"

#include <algorithm>
#include <exception>
#include <new>

#include "FileIO.h"
#include "Metadata.h"
#include "PixelConvert.h"
#include "Resample.h"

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

namespace {

// What follows the base name in a result's name.
constexpr std::string_view kResultMark = "_Q";

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string destinationPath(const std::string& folder, const std::string& baseName, const std::string& normalized) {
    return folder + baseName + std::string(kResultMark) + "." + normalized;
}

std::string numberedDestinationPath(const std::string& folder, const std::string& baseName,
                                    const std::string& normalized, unsigned n) {
    if (n <= 1) return destinationPath(folder, baseName, normalized);
    return folder + baseName + std::string(kResultMark) + " (" + std::to_string(n) + ")." + normalized;
}

bool isResultName(std::string_view name) {
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return false;
    if (!codecForFormat(normalizeFormatText(name.substr(dot + 1)))) return false;
    std::string_view base = name.substr(0, dot);
    // "<base>_Q (N)" as a kept-both result is named.
    if (base.ends_with(')')) {
        const auto open = base.rfind(" (");
        if (open == std::string_view::npos || !isDigits(base.substr(open + 2, base.size() - open - 3))) return false;
        base = base.substr(0, open);
    }
    return base.size() > kResultMark.size() && base.ends_with(kResultMark);
}

Result<Image> decodeImage(ByteView data, const ReadOptions& read) {
    if (data.empty()) return makeError(ErrorKind::NotAnImage, "empty file");
    const Codec* codec = findCodec(data);
    if (!codec) return makeError(ErrorKind::NotAnImage, "not an image");
    return codec->decodeFor ? codec->decodeFor(data, read) : codec->decode(data);
}

namespace {

ConvertOutcome failed(Error error, std::string destination = {}) {
    return ConvertOutcome{false, std::move(error.message), error.kind, std::move(destination), false, {}};
}

ConvertOutcome succeeded(std::string destination, bool skipped = false, std::string note = {}) {
    return ConvertOutcome{true, {}, ErrorKind::Internal, std::move(destination), skipped, std::move(note)};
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

}  // namespace

Result<Transcoded> transcode(ByteView source, const std::string& formatText, bool checkOnly) {
    return transcode(source, ConversionRequest{formatText, {}, checkOnly});
}

Result<Transcoded> transcode(ByteView source, const std::string& formatText, const ResultOptions& options,
                             bool checkOnly) {
    return transcode(source, ConversionRequest{formatText, options, checkOnly});
}

namespace {

// The result made from the frame and what the reader kept: anything the reader left out,
// or that is over its limit, the result's note tells. (Copies and recompressions carry
// the source's own bytes, all its metadata included.)
Result<Transcoded> fromPixels(Image decoded, const Codec& target, const ConversionRequest& request,
                              const std::optional<Size>& fitted) {
    const ResultOptions& options = request.options;
    std::vector<LeftOut> leftOut = std::move(decoded.leftOut);
    if (options.stripMetadata) {
        keepStrippedNotes(leftOut);
        decoded.exif.clear();
        decoded.xmp.clear();
    }
    limitMetadata(decoded, leftOut);
    auto upright = applyOrientation(std::move(decoded));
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
    auto prepared = prepareForEncoder(std::move(picture), target.accepts);
    if (!prepared) return prepared.error();
    auto encoded = target.encode(prepared.value(), EncodeOptions::of(options, &leftOut, request.room));
    if (!encoded) return encoded.error();
    Transcoded done{false, std::move(encoded).value()};
    done.note = leftOutNote(leftOut);
    return done;
}

}  // namespace

Result<Transcoded> transcode(ByteView source, const ConversionRequest& request) {
    const ResultOptions& options = request.options;
    const Codec* target = codecForFormat(normalizeFormatText(request.format));
    const Codec* sourceCodec = findCodec(source);
    // A source the target may recompress without new pixels (see below) is counted at
    // what recompressing holds; should the target refuse it, the rest is asked for before
    // the pixels are encoded. Anything else at the target's appetite.
    const bool mayRecompress = target && target->recompress && sourceCodec &&
                               sourceCodec->container == target->recompressesFrom && !options.fitWithin &&
                               (options.quality >= kDefaultQuality || options.lossless);
    // What the decoder asks for its frame is counted at that need.
    const TargetNeedScope need(mayRecompress ? target->recompressPeakBytesPerPixel
                               : target      ? target->peakBytesPerPixel
                                             : kBytesPerPixelAtPeak,
                               target ? target->listText : std::string_view{},
                               target ? target->peakReason : std::string_view{});
    // A target that takes the source's bytes as they come does, without a whole frame,
    // and is counted at what its rows hold.
    if (!request.checkOnly && target && target->fromSource) {
        const TargetNeedScope streamed(target->fromSourcePeakBytesPerPixel, target->listText, target->peakReason);
        std::vector<LeftOut> leftOut;
        if (auto made = target->fromSource(source, options, request.room, leftOut)) {
            if (!*made) return made->error();
            Transcoded done{false, std::move(*made).value()};
            done.note = leftOutNote(leftOut);
            return done;
        }
    }
    // Loading comes first: a source that cannot be decoded fails whatever the format text.
    // A target that keeps only a small picture has it decoded only that large where the
    // source's decoder can.
    const bool reduced = target && target->largestSide && sourceCodec && sourceCodec->decodeReduced;
    auto decoded = reduced ? sourceCodec->decodeReduced(source, target->largestSide)
                           : decodeImage(source, ReadOptions::of(options));
    if (!decoded) return decoded.error();

    if (!target) return makeError(ErrorKind::BadFormat, "unknown format \"" + request.format + "\"");
    if (request.checkOnly) return Transcoded{true, {}};
    const std::optional<Size> fitted = fittedSize(uprightSize(decoded.value()), options.fitWithin);
    const bool strip = options.stripMetadata && !sourceCodec->carriesNoMetadata;
    // The same container is copied byte for byte: every frame and all metadata survive.
    // Only a picture that must change (smaller, or without its metadata) is written anew.
    if (sourceCodec == target && !fitted && !strip) return Transcoded{true, {}};
    // A picture kept at its size needs no new pixels where a target codes the source's
    // format again without loss (a JPEG into JPEG XL), whose own header carries the turn
    // the source's EXIF or XMP asks for. One the target cannot take that way (a JPEG with
    // arithmetic coding, say) is written from its pixels like any other. Not at a quality
    // below the default, which asks for a smaller file than the recompressed one; above
    // it, coding the pixels again could only add size, not fidelity.
    const bool asStored = !fitted;
    const bool recompress = asStored && target->recompress && sourceCodec->container == target->recompressesFrom &&
                            (options.quality >= kDefaultQuality || options.lossless);
    // A file whose format can drop its metadata from its bytes (a JPEG's segments, a GIF's
    // comment and application blocks) loses it that way, every frame kept: for a copy of
    // its own format when it is upright as stored (one that a viewer would turn is turned
    // here instead, which takes new pixels), or for the recompression above.
    const bool uprightCopy = asStored && decoded->orientation == 1 && sourceCodec == target;
    Bytes stripped;
    if (strip && sourceCodec->withoutMetadata && (uprightCopy || recompress)) {
        if (auto clean = sourceCodec->withoutMetadata(source)) stripped = std::move(clean).value();
    }
    if (sourceCodec == target && !stripped.empty()) return Transcoded{false, std::move(stripped)};
    if (recompress && (!strip || !stripped.empty())) {
        if (auto recompressed = target->recompress(stripped.empty() ? source : ByteView(stripped), *decoded))
            return Transcoded{false, std::move(recompressed).value()};
    }

    // Encoding the pixels holds the target's whole appetite: asked for now, before it is spent.
    std::optional<TargetNeedScope> encoderNeed;
    if (mayRecompress) {
        encoderNeed.emplace(target->peakBytesPerPixel, target->listText, target->peakReason);
        if (auto granted = reserveConversionMemory(
                conversionNeed(decoded->width, decoded->height, decoded->bytesPerPixel()));
            !granted)
            return granted.error();
    }

    return fromPixels(std::move(decoded).value(), *target, request, fitted);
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

// `stage`, when given, places the source where `transcoder` reads it (a worker's
// memory). Either way `keep` holds the bytes until the result (perhaps those very bytes)
// is written.
ConvertOutcome convert(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                       const std::string& baseName, const ConvertOptions& options, const Transcoder& transcoder,
                       const SourceStager& stage) {
    std::uint32_t sourcePermissions = kDefaultResultPermissions;
    std::shared_ptr<const void> keep;
    const std::uint8_t* at = nullptr;
    auto read = readSourceInto(sourcePath, [&](std::size_t size) -> SourceRoom {
        if (stage) {
            if (StagedSource staged = stage(size); staged.data) {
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
    return succeeded(std::move(written).value(), false, std::move(result->note));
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

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                              const std::string& baseName, const ConvertOptions& options, const Transcoder& transcoder,
                              const SourceStager& stage) {
    return guarded([&] { return convert(formatText, sourcePath, folder, baseName, options, transcoder, stage); });
}

}  // namespace pix
