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

std::optional<Container> containerForFormat(std::string_view n) {
    if (n == "bmp") return Container::Bmp;
    if (n == "png") return Container::Png;
    if (n == "jpg" || n == "jpeg") return Container::Jpeg;
    if (n == "gif") return Container::Gif;
    if (n == "tiff") return Container::Tiff;
    if (n == "wmp") return Container::Wmp;
    if (n == "ico") return Container::Ico;
    if (n == "webp") return Container::WebP;
    if (n == "avif") return Container::Avif;
    if (n == "jxl") return Container::Jxl;
    return std::nullopt;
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

ConvertOutcome failed(std::string reason, std::string destination = {}) {
    return ConvertOutcome{false, std::move(reason), std::move(destination)};
}

ConvertOutcome convert(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                       const std::string& baseName) {
    auto source = readSourceFile(sourcePath);
    if (!source) return failed(source.error().message);
    const Bytes& bytes = source.value();

    // Loading comes first: a source that cannot be decoded fails whatever the format text.
    if (bytes.empty()) return failed("empty file");
    const Codec* codec = findCodec(bytes);
    if (!codec) return failed("not an image");
    auto decoded = codec->decode(bytes);
    if (!decoded) return failed(decoded.error().message);

    const std::string normalized = normalizeFormatText(formatText);
    const auto target = containerForFormat(normalized);
    if (!target) return failed("unknown format \"" + formatText + "\"");
    const std::string dest = destinationPath(folder, baseName, normalized);
    if (isSameEntry(sourcePath, dest)) return failed("destination is the source file", dest);

    // The same container is copied byte for byte: every frame and all metadata survive.
    if (codec->container == *target) {
        if (auto st = writeFileAtomically(dest, bytes, sourcePath); !st) return failed(st.error().message, dest);
        return ConvertOutcome{true, {}, dest};
    }
    // A JPEG that needs no turning goes into JPEG XL without loss; one libjxl cannot take
    // that way (arithmetic coding, say) is written from its pixels like any other.
    if (codec->container == Container::Jpeg && *target == Container::Jxl && decoded->orientation == 1) {
        if (auto recompressed = jxl::recompressJpeg(bytes)) {
            if (auto st = writeFileAtomically(dest, recompressed.value(), sourcePath); !st)
                return failed(st.error().message, dest);
            return ConvertOutcome{true, {}, dest};
        }
    }

    const Codec& encoder = codecFor(*target);
    auto upright = applyOrientation(std::move(decoded).value());
    if (!upright) return failed(upright.error().message, dest);
    auto prepared = prepareForEncoder(std::move(upright).value(), encoder.accepts);
    if (!prepared) return failed(prepared.error().message, dest);
    auto encoded = encoder.encode(prepared.value(), EncodeOptions{});
    if (!encoded) return failed(encoded.error().message, dest);
    if (auto st = writeFileAtomically(dest, encoded.value(), sourcePath); !st) return failed(st.error().message, dest);
    return ConvertOutcome{true, {}, dest};
}

}  // namespace

ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath,
                              const std::string& folder, const std::string& baseName) {
    try {
        return convert(formatText, sourcePath, folder, baseName);
    } catch (const std::bad_alloc&) {
        return failed("out of memory");
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("internal error");
    }
}

bool ConvertImage(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                  const std::string& baseName) {
    return ConvertImageEx(formatText, sourcePath, folder, baseName).ok;
}

}  // namespace pix
