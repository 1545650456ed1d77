/*
 * Connects libtiff to buffers in memory. The read callbacks serve a MemoryIn's bytes and let
 * libtiff map them directly, while the write callbacks grow a MemoryOut's buffer as libtiff writes
 * and seeks. Both kinds of stream share seekTo for position arithmetic. openWithOptions picks one
 * set of callbacks and opens through per-handle options that swallow error and warning reports and
 * cap each libtiff allocation at kMaxFrameBytes.
 */
#include "TiffStreams.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../Image.h"

namespace pix::tiff {

namespace {


// Returning 1 tells libtiff the report was handled, so it does not go on to the
// process-wide handler. Failures reach us through return values.
int ignoreReport(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// SEEK_SET returns the offset unchanged. SEEK_CUR and SEEK_END add the offset, read as signed, to
// the position or the size.
toff_t seekTo(std::uint64_t pos, std::uint64_t size, toff_t off, int whence) {
    const auto delta = static_cast<std::int64_t>(off);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(pos);
    else if (whence == SEEK_END) base = static_cast<std::int64_t>(size);
    if (whence == SEEK_SET) return off;
    // A move before the start fails: from position 10, an offset of -20 gives -1. The seek
    // callbacks then leave pos as it was.
    if (delta < 0 && -delta > base) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(base + delta);
}

tmsize_t inRead(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<MemoryIn*>(h);
    // Seeking beyond the end is allowed, so pos may exceed size; reading from there gives 0 bytes.
    if (n <= 0 || s->pos >= s->size) return 0;
    const std::uint64_t take = std::min<std::uint64_t>(s->size - s->pos, static_cast<std::uint64_t>(n));
    std::memcpy(buf, s->data + s->pos, take);
    s->pos += take;
    return static_cast<tmsize_t>(take);
}
// An input stream refuses every write.
tmsize_t inWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t inSeek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<MemoryIn*>(h);
    const toff_t p = seekTo(s->pos, s->size, off, whence);
    if (p != static_cast<toff_t>(-1)) s->pos = p;
    return p;
}
int inClose(thandle_t) { return 0; }
toff_t inSize(thandle_t h) { return static_cast<MemoryIn*>(h)->size; }
// Letting libtiff "map" the buffer spares a copy of every compressed strip; libtiff
// only reads a mapped file.
int inMap(thandle_t h, void** base, toff_t* size) {
    auto* s = static_cast<MemoryIn*>(h);
    *base = const_cast<std::uint8_t*>(s->data);
    *size = s->size;
    return 1;
}
void inUnmap(thandle_t, void*, toff_t) {}

tmsize_t outRead(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<MemoryOut*>(h);
    if (n <= 0 || s->pos >= s->size) return 0;
    const std::uint64_t take = std::min<std::uint64_t>(s->size - s->pos, static_cast<std::uint64_t>(n));
    std::memcpy(buf, s->buf.data() + s->pos, take);
    s->pos += take;
    return static_cast<tmsize_t>(take);
}
tmsize_t outWrite(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<MemoryOut*>(h);
    if (n <= 0) return 0;
    const std::uint64_t end = s->pos + static_cast<std::uint64_t>(n);
    // Growing to at least one and a half times the buffer means many small writes do not each
    // reallocate: a 1000-byte buffer written up to 1010 grows to 1500. If the resize fails, the
    // write returns -1.
    if (end > s->buf.size() && !resizeChecked(s->buf, std::max<std::uint64_t>(end, s->buf.size() + s->buf.size() / 2)))
        return -1;
    std::memcpy(s->buf.data() + s->pos, buf, static_cast<std::size_t>(n));
    s->pos = end;
    // size marks the furthest byte written, not the buffer's length, which may be larger. outSize
    // and SEEK_END use it.
    s->size = std::max(s->size, end);
    return n;
}
toff_t outSeek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<MemoryOut*>(h);
    const toff_t p = seekTo(s->pos, s->size, off, whence);
    if (p != static_cast<toff_t>(-1)) s->pos = p;
    return p;
}
int outClose(thandle_t) { return 0; }
toff_t outSize(thandle_t h) { return static_cast<MemoryOut*>(h)->size; }
// Output is never mapped, so libtiff reads it back through outRead.
int noMap(thandle_t, void**, toff_t*) { return 0; }

}  // namespace

void silenceProcessWideHandlers() {
    // The static's initialiser runs once, even with concurrent first callers.
    static const bool silenced = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)silenced;
}

TiffPtr openWithOptions(const char* mode, thandle_t handle, bool reading) {
    std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
    if (!opts) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), ignoreReport, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), ignoreReport, nullptr);
    // libtiff's own buffers (strips, tiles, tag arrays) stay within the frame budget.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(kMaxFrameBytes));
    if (reading)
        return TiffPtr(TIFFClientOpenExt("image", mode, handle, inRead, inWrite, inSeek, inClose, inSize, inMap,
                                         inUnmap, opts.get()));
    return TiffPtr(TIFFClientOpenExt("image", mode, handle, outRead, outWrite, outSeek, outClose, outSize, noMap,
                                     inUnmap, opts.get()));
}

}  // namespace pix::tiff
