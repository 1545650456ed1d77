#pragma once
// decodeImage() in a worker process, for tests and fuzz targets that hand a decoder
// damage its C library may crash on (jxrlib's entropy decoder does, about one time in
// three): the program runs every conversion in a worker (workers/), so a crash there
// fails one file, and the frame a decoder gives back is checked here as the engine
// would get it. Where no worker can be started the decoder runs in this process.
#include <cstring>
#include <utility>
#include <vector>

#include "imaging/ByteOrder.h"
#include "imaging/ImageHelper.h"
#include "workers/Isolation.h"
#include "workers/WorkerProcess.h"

namespace pix::test {

namespace isolated_decode {

// The frame travels as its shape (width, height, layout, orientation, lossy), its
// pixels, palette, profile, EXIF and XMP.
inline Result<WorkerParts> decodeForParent(const std::vector<ByteView>& request) {
    if (request.size() != 1) return makeError(ErrorKind::Internal, "bad request");
    auto img = decodeImage(request[0]);
    if (!img) return img.error();
    Bytes shape(20);
    putLe32(shape.data(), img->width);
    putLe32(shape.data() + 4, img->height);
    putLe32(shape.data() + 8, static_cast<std::uint32_t>(img->layout));
    putLe32(shape.data() + 12, static_cast<std::uint32_t>(img->orientation));
    putLe32(shape.data() + 16, img->lossy ? 1 : 0);
    Bytes palette(img->palette.size() * sizeof(PaletteEntry));
    if (!palette.empty()) std::memcpy(palette.data(), img->palette.data(), palette.size());
    WorkerParts parts;
    parts.push_back(std::move(shape));
    parts.push_back(std::move(img->pixels));
    parts.push_back(std::move(palette));
    parts.push_back(std::move(img->icc));
    parts.push_back(std::move(img->exif));
    parts.push_back(std::move(img->xmp));
    return parts;
}

inline const WorkerService kDecoder("test-decoder", decodeForParent);

inline Result<Image> frameOf(const WorkerAnswer& parts) {
    const Error wrong = makeError(ErrorKind::Internal, "the worker's frame does not parse");
    if (parts.size() != 6 || parts[0].size() != 20 || parts[2].size() % sizeof(PaletteEntry) != 0) return wrong;
    Image img;
    img.width = le32(parts[0].data());
    img.height = le32(parts[0].data() + 4);
    const std::uint32_t layout = le32(parts[0].data() + 8);
    if (layout > static_cast<std::uint32_t>(PixelLayout::Indexed8)) return wrong;
    img.layout = static_cast<PixelLayout>(layout);
    img.orientation = static_cast<int>(le32(parts[0].data() + 12));
    img.lossy = le32(parts[0].data() + 16) != 0;
    img.pixels.assign(parts[1].begin(), parts[1].end());
    img.palette.resize(parts[2].size() / sizeof(PaletteEntry));
    if (!img.palette.empty()) std::memcpy(img.palette.data(), parts[2].data(), parts[2].size());
    img.icc.assign(parts[3].begin(), parts[3].end());
    img.exif.assign(parts[4].begin(), parts[4].end());
    img.xmp.assign(parts[5].begin(), parts[5].end());
    return img;
}

}  // namespace isolated_decode

// decodeImage(data) in this thread's decoding worker; a worker that crashes or hangs
// makes the file corrupt, as it makes a conversion's.
inline Result<Image> decodeIsolated(ByteView data) {
    thread_local WorkerProcess worker(isolated_decode::kDecoder, conversionLimits());
    WorkerFailure failure = WorkerFailure::None;
    auto answer = worker.run({data}, failure);
    switch (failure) {
    case WorkerFailure::None: break;
    case WorkerFailure::Unavailable: return decodeImage(data);
    default: return makeError(ErrorKind::Corrupt, "decoder crashed");
    }
    if (!answer) return answer.error();
    return isolated_decode::frameOf(*answer);
}

}  // namespace pix::test
