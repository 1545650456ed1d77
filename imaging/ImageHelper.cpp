#include "ImageHelper.h"

#include <exception>
#include <new>

#include "FileIO.h"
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

ConvertOutcome convert(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                       const std::string& baseName) {
    std::uint32_t sourcePermissions = kDefaultResultPermissions;
    auto source = readSourceFile(sourcePath, &sourcePermissions);
    if (!source) return failed(source.error());
    const Bytes& bytes = source.value();

    // Loading comes first: a source that cannot be decoded fails whatever the format text.
    auto decoded = decodeImage(bytes);
    if (!decoded) return failed(decoded.error());

    const std::string normalized = normalizeFormatText(formatText);
    const Codec* encoder = codecForFormat(normalized);
    if (!encoder) return failed(makeError(ErrorKind::BadFormat, "unknown format \"" + formatText + "\""));
    const std::string dest = destinationPath(folder, baseName, normalized);
    if (isSameEntry(sourcePath, dest))
        return failed(makeError(ErrorKind::DestinationIsSource, "destination is the source file"), dest);

    // The same container is copied byte for byte: every frame and all metadata survive.
    if (findCodec(bytes) == encoder) {
        if (auto st = writeFileAtomically(dest, bytes, sourcePermissions); !st) return failed(st.error(), dest);
        return succeeded(dest);
    }

    auto upright = applyOrientation(std::move(decoded).value());
    if (!upright) return failed(upright.error(), dest);
    auto prepared = prepareForEncoder(std::move(upright).value(), encoder->accepts);
    if (!prepared) return failed(prepared.error(), dest);
    auto encoded = encoder->encode(prepared.value(), EncodeOptions{});
    if (!encoded) return failed(encoded.error(), dest);
    if (auto st = writeFileAtomically(dest, encoded.value(), sourcePermissions); !st) return failed(st.error(), dest);
    return succeeded(dest);
}

}  // namespace

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath,
                              const std::string& folder, const std::string& baseName) {
    try {
        return convert(formatText, sourcePath, folder, baseName);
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
