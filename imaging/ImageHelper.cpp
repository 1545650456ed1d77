#include "ImageHelper.h"

#include <exception>
#include <new>

#include "FileIO.h"
#include "Isolation.h"
#include "PixelConvert.h"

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

ConvertOutcome succeeded(std::string destination) { return ConvertOutcome{true, {}, ErrorKind::Internal, std::move(destination)}; }

}  // namespace

Result<Transcoded> transcode(ByteView source, const std::string& formatText, bool checkOnly) {
    // Loading comes first: a source that cannot be decoded fails whatever the format text.
    // An icon keeps at most 256 px a side, so a JPEG for one is decoded only that large.
    const Codec* target = codecForFormat(normalizeFormatText(formatText));
    const bool forIcon = target && target->container == Container::Ico && jpeg::sniff(source);
    auto decoded = forIcon ? jpeg::decodeReduced(source, ico::kLargestSide) : decodeImage(source);
    if (!decoded) return decoded.error();

    const Codec* encoder = codecForFormat(normalizeFormatText(formatText));
    if (!encoder) return makeError(ErrorKind::BadFormat, "unknown format \"" + formatText + "\"");
    // The same container is copied byte for byte: every frame and all metadata survive.
    const Codec* sourceCodec = findCodec(source);
    if (checkOnly || sourceCodec == encoder) return Transcoded{true, {}};
    // A JPEG that needs no turning goes into JPEG XL without loss; one libjxl cannot take
    // that way (arithmetic coding, say) is written from its pixels like any other.
    if (sourceCodec->container == Container::Jpeg && encoder->container == Container::Jxl &&
        decoded->orientation == 1) {
        if (auto recompressed = jxl::recompressJpeg(source)) return Transcoded{false, std::move(recompressed).value()};
    }

    auto upright = applyOrientation(std::move(decoded).value());
    if (!upright) return upright.error();
    auto prepared = prepareForEncoder(std::move(upright).value(), encoder->accepts);
    if (!prepared) return prepared.error();
    auto encoded = encoder->encode(prepared.value(), EncodeOptions{});
    if (!encoded) return encoded.error();
    return Transcoded{false, std::move(encoded).value()};
}

namespace {

ConvertOutcome convert(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                       const std::string& baseName, const Transcoder& transcoder) {
    std::uint32_t sourcePermissions = kDefaultResultPermissions;
    auto source = readSourceFile(sourcePath, &sourcePermissions);
    if (!source) return failed(source.error());
    const Bytes& bytes = source.value();

    const std::string normalized = normalizeFormatText(formatText);
    const std::string dest = destinationPath(folder, baseName, normalized);
    // Decoding still decides first whether this fails, and how.
    if (isSameEntry(sourcePath, dest)) {
        auto checked = transcoder(bytes, formatText, true);
        if (!checked) return failed(checked.error());
        return failed(makeError(ErrorKind::DestinationIsSource, "destination is the source file"), dest);
    }
    auto result = transcoder(bytes, formatText, false);
    if (!result) return failed(result.error(), codecForFormat(normalized) ? dest : std::string());
    const Bytes& out = result->copySource ? bytes : result->encoded;
    if (auto st = writeFileAtomically(dest, out, sourcePermissions, sourcePath); !st) return failed(st.error(), dest);
    return succeeded(dest);
}

}  // namespace

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath,
                              const std::string& folder, const std::string& baseName) {
    return ConvertImageEx(formatText, sourcePath, folder, baseName, threadTranscoder());
}

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                              const std::string& baseName, const Transcoder& transcoder) {
    return ConvertImageEx(formatText, sourcePath, folder, baseName, ConvertOptions{}, transcoder);
}

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                              const std::string& baseName, const ConvertOptions& options, const Transcoder& transcoder) {
    (void)options;  // TODO(options): applied by the engine work in progress
    try {
        return convert(formatText, sourcePath, folder, baseName, transcoder);
    } catch (const std::bad_alloc&) {
        return failed(makeError(ErrorKind::TooLarge, "out of memory"));
    } catch (const std::exception& e) {
        return failed(makeError(ErrorKind::Internal, e.what()));
    } catch (...) {
        return failed(makeError(ErrorKind::Internal, "internal error"));
    }
}

bool ConvertImage(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                  const std::string& baseName) {
    return ConvertImageEx(formatText, sourcePath, folder, baseName).ok;
}

}  // namespace pix
