// The limit: what the codec libraries themselves take to decode and encode the bench
// corpus, beside Pixmuter's own entry points on the same files.
//
//   codec-limit --lists DIR [--tmp DIR] [--cli PATH] [--png-level N] [--tiff-level N] [--gif-speed N] [--reps N]
//               [google-benchmark flags]
//
// DIR holds one <conversion>.txt per conversion: a first line "format <Png|Jpg|...>",
// then one source path per line. For each conversion, one iteration handles every file:
//   raw_decode   the library's decoder into the pixels our encoders take (RGB / RGBA)
//   raw_encode   the library's encoder on those pixels, with our settings; only the time
//                inside the library (PNG: libdeflate over rows filtered beforehand)
//   raw_io       reading each source file and writing a new file of the raw result's size
//   pix_decode   pix::decodeImage (sniffing and our decoder)
//   pix_prepare  pix::applyOrientation and pix::prepareForEncoder on the decoded frame
//   pix_encode   the target codec's pix::<format>::encode on the prepared frame
//   pix_write    pix::writeFileAtomically of pix_encode's output (the source, for a copy)
//   pix_convert  pix::ConvertImageEx: read, decode, orient, convert layout, encode, write
//   cli          pixmuter-cli --jobs 1 on the same files (with --cli)
//
//   codec-limit --lists DIR --once CONVERSION --tmp DIR [--png-level N] [--tiff-level N] [--gif-speed N]
//
// converts that conversion's files once, as the least one-process converter over the same
// libraries would (read, decode, filter where PNG needs it, encode, write a file of the
// result), freed memory kept in its heap, and exits: what bench/overhead.py counts
// (instructions, page faults, system calls) beside pixmuter-cli on the same files.
// All single-threaded. Each stage runs --reps times; report.py takes the least of them
// (the first run after a conversion's set-up pays for fresh memory).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>  // before jxrlib's headers, whose macros break it
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <libimagequant.h>
#include <spng.h>
#include <tiffio.h>
#include <JXRGlue.h>
// jxrlib's headers define min and max as macros.
#undef min
#undef max

#include "imaging/Codec.h"
#include "imaging/FileIO.h"
#include "imaging/ImageHelper.h"
#include "workers/Isolation.h"
#include "imaging/PixelConvert.h"
#include "imaging/Resample.h"

namespace fs = std::filesystem;
using pix::ByteView;
using pix::Bytes;

namespace {

struct Settings {
    int pngLevel = 4;
    int tiffLevel = 1;
    int gifSpeed = 4;  // libimagequant's own default
} g_settings;

struct Pixels {
    std::uint32_t w = 0, h = 0;
    int channels = 3;
    std::vector<std::uint8_t> data;
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "codec-limit: %s\n", what.c_str());
    std::exit(1);
}

// Where the raw encoders leave their result when --once writes it (null: dropped).
Bytes* g_keep = nullptr;

Bytes readAll(const std::string& path) {
    auto r = pix::readSourceFile(path);
    if (!r) die("cannot read " + path);
    return std::move(r).value();
}

// ---- libjpeg (the API the JPEG module uses) ----------------------------------------------
struct JpegErr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};
void jpegExit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }
void jpegQuiet(j_common_ptr, int) {}

void jpegDecode(const Bytes& in, Pixels& out) {
    jpeg_decompress_struct d{};
    JpegErr e{};
    d.err = jpeg_std_error(&e.pub);
    e.pub.error_exit = jpegExit;
    e.pub.emit_message = jpegQuiet;
    if (setjmp(e.jump)) die("libjpeg failed to decode");
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, in.data(), static_cast<unsigned long>(in.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_RGB;
    jpeg_start_decompress(&d);
    out.w = d.output_width;
    out.h = d.output_height;
    out.channels = 3;
    out.data.resize(std::size_t{out.w} * out.h * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW rows[16];
        const unsigned n = std::min(16u, d.output_height - d.output_scanline);
        for (unsigned i = 0; i < n; ++i) rows[i] = out.data.data() + std::size_t{d.output_scanline + i} * out.w * 3;
        jpeg_read_scanlines(&d, rows, n);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
}

// Quality 90, 4:2:0, optimised Huffman tables: what the JPEG module writes.
std::size_t jpegEncode(const Pixels& px) {
    jpeg_compress_struct c{};
    JpegErr e{};
    c.err = jpeg_std_error(&e.pub);
    e.pub.error_exit = jpegExit;
    e.pub.emit_message = jpegQuiet;
    unsigned long size = std::max<unsigned long>(4096, std::size_t{px.w} * px.h / 4);
    unsigned char* buf = static_cast<unsigned char*>(std::malloc(size));
    if (setjmp(e.jump)) die("libjpeg failed to encode");
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = px.w;
    c.image_height = px.h;
    c.input_components = 3;
    c.in_color_space = JCS_EXT_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    c.optimize_coding = TRUE;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW rows[16];
        const unsigned n = std::min(16u, c.image_height - c.next_scanline);
        for (unsigned i = 0; i < n; ++i)
            rows[i] = const_cast<JSAMPROW>(px.data.data() + std::size_t{c.next_scanline + i} * px.w * 3);
        jpeg_write_scanlines(&c, rows, n);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    if (g_keep) g_keep->assign(buf, buf + size);
    std::free(buf);
    return size;
}

// ---- libspng decode; PNG encode = libdeflate over pre-filtered rows ------------------------
void pngDecode(const Bytes& in, Pixels& out) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, in.data(), in.size());
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx, &ihdr)) die("libspng: bad header");
    const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    const int fmt = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    std::size_t size = 0;
    spng_decoded_image_size(ctx, fmt, &size);
    out.w = ihdr.width;
    out.h = ihdr.height;
    out.channels = alpha ? 4 : 3;
    out.data.resize(size);
    if (spng_decode_image(ctx, out.data.data(), size, fmt, 0)) die("libspng: decode failed");
    spng_ctx_free(ctx);
}

std::uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return static_cast<std::uint8_t>((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

// Rows with a filter-type byte each (Paeth, the usual best for photographs).
std::vector<std::uint8_t> pngFilter(const Pixels& px) {
    const std::size_t rb = std::size_t{px.w} * px.channels, bpp = px.channels;
    std::vector<std::uint8_t> out((rb + 1) * px.h);
    std::vector<std::uint8_t> zero(rb, 0);
    for (std::uint32_t y = 0; y < px.h; ++y) {
        const std::uint8_t* cur = px.data.data() + y * rb;
        const std::uint8_t* prev = y ? cur - rb : zero.data();
        std::uint8_t* d = out.data() + y * (rb + 1);
        d[0] = 4;
        for (std::size_t i = 0; i < rb; ++i) {
            const int a = i >= bpp ? cur[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
            d[1 + i] = static_cast<std::uint8_t>(cur[i] - paeth(a, prev[i], c));
        }
    }
    return out;
}

void putU32(Bytes& o, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<std::uint8_t>(v >> s));
}
void chunk(Bytes& o, const char* type, const std::uint8_t* d, std::size_t n) {
    putU32(o, static_cast<std::uint32_t>(n));
    const std::size_t at = o.size();
    o.insert(o.end(), type, type + 4);
    o.insert(o.end(), d, d + n);
    putU32(o, libdeflate_crc32(0, o.data() + at, n + 4));
}

std::size_t pngEncodeFiltered(const Pixels& px, const std::vector<std::uint8_t>& filtered, libdeflate_compressor* c) {
    Bytes z(libdeflate_zlib_compress_bound(c, filtered.size()));
    z.resize(libdeflate_zlib_compress(c, filtered.data(), filtered.size(), z.data(), z.size()));
    Bytes o = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::uint8_t ihdr[13] = {};
    for (int i = 0; i < 4; ++i) ihdr[i] = static_cast<std::uint8_t>(px.w >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) ihdr[4 + i] = static_cast<std::uint8_t>(px.h >> (24 - 8 * i));
    ihdr[8] = 8;
    ihdr[9] = px.channels == 4 ? 6 : 2;
    chunk(o, "IHDR", ihdr, 13);
    chunk(o, "IDAT", z.data(), z.size());
    chunk(o, "IEND", nullptr, 0);
    const std::size_t n = o.size();
    if (g_keep) *g_keep = std::move(o);
    return n;
}

// ---- libtiff, in memory --------------------------------------------------------------------
struct MemTiff {
    Bytes buf;
    const Bytes* in = nullptr;
    toff_t pos = 0;
};
tsize_t mtRead(thandle_t h, tdata_t d, tsize_t n) {
    auto* m = static_cast<MemTiff*>(h);
    const Bytes& b = m->in ? *m->in : m->buf;
    const toff_t left = m->pos < b.size() ? b.size() - m->pos : 0;
    const tsize_t k = static_cast<tsize_t>(std::min<toff_t>(left, static_cast<toff_t>(n)));
    std::memcpy(d, b.data() + m->pos, static_cast<std::size_t>(k));
    m->pos += static_cast<toff_t>(k);
    return k;
}
tsize_t mtWrite(thandle_t h, tdata_t d, tsize_t n) {
    auto* m = static_cast<MemTiff*>(h);
    if (m->pos + n > m->buf.size()) m->buf.resize(m->pos + n);
    std::memcpy(m->buf.data() + m->pos, d, static_cast<std::size_t>(n));
    m->pos += static_cast<toff_t>(n);
    return n;
}
toff_t mtSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemTiff*>(h);
    const toff_t size = m->in ? m->in->size() : m->buf.size();
    m->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : size + off;
    return m->pos;
}
int mtClose(thandle_t) { return 0; }
toff_t mtSize(thandle_t h) {
    auto* m = static_cast<MemTiff*>(h);
    return m->in ? m->in->size() : m->buf.size();
}
int mtMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void mtUnmap(thandle_t, tdata_t, toff_t) {}
void tiffQuiet(const char*, const char*, va_list) {}

std::size_t tiffEncode(const Pixels& px) {
    MemTiff m;
    m.buf.reserve(std::size_t{px.w} * px.h);
    TIFF* t = TIFFClientOpen("mem", "w", &m, mtRead, mtWrite, mtSeek, mtClose, mtSize, mtMap, mtUnmap);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, px.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, px.h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, px.channels);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ZIPQUALITY, g_settings.tiffLevel);
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    const std::uint32_t rps = TIFFDefaultStripSize(t, 0);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
    const std::size_t rb = std::size_t{px.w} * px.channels;
    std::vector<std::uint8_t> stage(rb * rps);  // the predictor works in place
    for (std::uint32_t y = 0, s = 0; y < px.h; y += rps, ++s) {
        const std::uint32_t n = std::min(rps, px.h - y);
        std::memcpy(stage.data(), px.data.data() + y * rb, n * rb);
        TIFFWriteEncodedStrip(t, s, stage.data(), static_cast<tmsize_t>(n * rb));
    }
    TIFFClose(t);
    const std::size_t n = m.buf.size();
    if (g_keep) *g_keep = std::move(m.buf);
    return n;
}

void tiffDecode(const Bytes& in, Pixels& out) {
    MemTiff m;
    m.in = &in;
    TIFF* t = TIFFClientOpen("mem", "r", &m, mtRead, mtWrite, mtSeek, mtClose, mtSize, mtMap, mtUnmap);
    if (!t) die("libtiff: cannot open");
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 3;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    out.w = w;
    out.h = h;
    out.channels = spp;
    out.data.resize(std::size_t{w} * h * spp);
    const tmsize_t stripSize = TIFFStripSize(t);
    std::uint8_t* p = out.data.data();
    const std::uint8_t* end = p + out.data.size();
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t) && p < end; ++s) {
        const tmsize_t got = TIFFReadEncodedStrip(t, s, p, std::min<tmsize_t>(stripSize, end - p));
        if (got < 0) die("libtiff: strip failed");
        p += got;
    }
    TIFFClose(t);
}

// ---- BMP: no library; the least work a writer and a reader do --------------------------------
std::size_t bmpEncode(const Pixels& px) {
    const std::size_t rb = (std::size_t{px.w} * 3 + 3) & ~std::size_t{3};
    Bytes o(54 + rb * px.h);
    o[0] = 'B';
    o[1] = 'M';
    for (std::uint32_t y = 0; y < px.h; ++y) {
        const std::uint8_t* s = px.data.data() + std::size_t{px.h - 1 - y} * px.w * px.channels;
        std::uint8_t* d = o.data() + 54 + y * rb;
        for (std::uint32_t x = 0; x < px.w; ++x, s += px.channels, d += 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
    const std::size_t n = o.size();
    if (g_keep) *g_keep = std::move(o);
    return n;
}

void bmpDecode(const Bytes& in, Pixels& out) {
    auto u32 = [&](std::size_t o) { return std::uint32_t(in[o]) | in[o + 1] << 8 | in[o + 2] << 16 | std::uint32_t(in[o + 3]) << 24; };
    const std::uint32_t off = u32(10), w = u32(18);
    const std::int32_t hs = static_cast<std::int32_t>(u32(22));
    const std::uint32_t h = static_cast<std::uint32_t>(hs < 0 ? -hs : hs);
    const std::size_t rb = (std::size_t{w} * 3 + 3) & ~std::size_t{3};
    out.w = w;
    out.h = h;
    out.channels = 3;
    out.data.resize(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* s = in.data() + off + std::size_t{hs < 0 ? y : h - 1 - y} * rb;
        std::uint8_t* d = out.data.data() + std::size_t{y} * w * 3;
        for (std::uint32_t x = 0; x < w; ++x, s += 3, d += 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
}

// ---- libimagequant + giflib ----------------------------------------------------------------
int gifWrite(GifFileType* g, const GifByteType* d, int n) {
    auto* o = static_cast<Bytes*>(g->UserData);
    o->insert(o->end(), d, d + n);
    return n;
}

std::size_t gifEncode(const Pixels& rgba) {
    liq_attr* attr = liq_attr_create();
    liq_set_speed(attr, g_settings.gifSpeed);
    liq_set_max_colors(attr, 256);
    liq_image* img = liq_image_create_rgba(attr, rgba.data.data(), static_cast<int>(rgba.w), static_cast<int>(rgba.h), 0);
    liq_result* res = nullptr;
    if (liq_image_quantize(img, attr, &res) != LIQ_OK) die("libimagequant failed");
    liq_set_dithering_level(res, 1.0f);
    std::vector<std::uint8_t> idx(std::size_t{rgba.w} * rgba.h);
    liq_write_remapped_image(res, img, idx.data(), idx.size());
    const liq_palette* pal = liq_get_palette(res);
    int size = 2;
    while (size < static_cast<int>(pal->count)) size <<= 1;
    std::vector<GifColorType> colors(size);
    for (unsigned i = 0; i < pal->count; ++i) colors[i] = {pal->entries[i].r, pal->entries[i].g, pal->entries[i].b};
    Bytes out;
    out.reserve(idx.size() / 2);
    int err = 0;
    GifFileType* g = EGifOpen(&out, gifWrite, &err);
    EGifSetGifVersion(g, true);
    ColorMapObject* map = GifMakeMapObject(size, colors.data());
    EGifPutScreenDesc(g, static_cast<int>(rgba.w), static_cast<int>(rgba.h), 8, 0, map);
    EGifPutImageDesc(g, 0, 0, static_cast<int>(rgba.w), static_cast<int>(rgba.h), false, nullptr);
    for (std::uint32_t y = 0; y < rgba.h; ++y) EGifPutLine(g, idx.data() + std::size_t{y} * rgba.w, static_cast<int>(rgba.w));
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    liq_result_destroy(res);
    liq_image_destroy(img);
    liq_attr_destroy(attr);
    const std::size_t n = out.size();
    if (g_keep) *g_keep = std::move(out);
    return n;
}

Pixels toRgba(const Pixels& px) {
    Pixels o{px.w, px.h, 4, std::vector<std::uint8_t>(std::size_t{px.w} * px.h * 4)};
    for (std::size_t i = 0, n = std::size_t{px.w} * px.h; i < n; ++i) {
        for (int c = 0; c < 3; ++c) o.data[i * 4 + c] = px.data[i * px.channels + c];
        o.data[i * 4 + 3] = px.channels == 4 ? px.data[i * 4 + 3] : 255;
    }
    return o;
}

// ---- jxrlib ----------------------------------------------------------------------------------
// The encoder finishes the file only when it is released, which closes the stream: the
// size is the furthest any write reached (single-threaded, so one counter will do).
ERR (*g_memWrite)(WMPStream*, const void*, size_t) = nullptr;
size_t g_jxrEnd = 0;
ERR countingWrite(WMPStream* s, const void* d, size_t n) {
    const ERR e = g_memWrite(s, d, n);
    size_t pos = 0;
    s->GetPos(s, &pos);
    g_jxrEnd = std::max(g_jxrEnd, pos);
    return e;
}

std::size_t jxrEncode(const Pixels& px) {
    std::vector<std::uint8_t> buf(std::size_t{px.w} * px.h * px.channels + (1 << 20));
    WMPStream* stream = nullptr;
    if (CreateWS_Memory(&stream, buf.data(), buf.size()) != WMP_errSuccess) die("jxrlib: stream");
    g_memWrite = stream->Write;
    stream->Write = countingWrite;
    g_jxrEnd = 0;
    PKImageEncode* enc = nullptr;
    if (PKImageEncode_Create_WMP(&enc) != WMP_errSuccess) die("jxrlib: encoder");
    // As the JPEG XR module writes 8-bit colour: 4:4:4, spatial order, one level of overlap,
    // sequential, and the quantisers JxrEncApp derives for quality 0.9 (Y, U, V, then high-pass).
    CWMIStrCodecParam p{};
    p.bVerbose = FALSE;
    p.cfColorFormat = YUV_444;
    p.bdBitDepth = BD_LONG;
    p.bfBitstreamFormat = SPATIAL;
    p.olOverlap = OL_ONE;
    p.sbSubband = SB_ALL;
    p.uAlphaMode = px.channels == 4 ? 2 : 0;
    p.uiDefaultQPIndex = 10;
    p.uiDefaultQPIndexU = 22;
    p.uiDefaultQPIndexV = 28;
    p.uiDefaultQPIndexYHP = 11;
    p.uiDefaultQPIndexUHP = 23;
    p.uiDefaultQPIndexVHP = 28;
    p.uiDefaultQPIndexAlpha = 1;
    if (enc->Initialize(enc, stream, &p, sizeof p) != WMP_errSuccess) die("jxrlib: init");
    enc->SetPixelFormat(enc, px.channels == 4 ? GUID_PKPixelFormat32bppRGBA : GUID_PKPixelFormat24bppRGB);
    enc->SetSize(enc, static_cast<I32>(px.w), static_cast<I32>(px.h));
    enc->SetResolution(enc, 96.0f, 96.0f);
    if (enc->WritePixels(enc, px.h, const_cast<U8*>(px.data.data()), px.w * px.channels) != WMP_errSuccess)
        die("jxrlib: write");
    enc->Release(&enc);  // writes the rest and closes the stream
    if (g_keep) g_keep->assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(g_jxrEnd));
    return g_jxrEnd;
}

void jxrDecode(const Bytes& in, Pixels& out) {
    WMPStream* stream = nullptr;
    CreateWS_Memory(&stream, const_cast<std::uint8_t*>(in.data()), in.size());
    PKImageDecode* dec = nullptr;
    if (PKImageDecode_Create_WMP(&dec) != WMP_errSuccess) die("jxrlib: decoder");
    if (dec->Initialize(dec, stream) != WMP_errSuccess) die("jxrlib: not JPEG XR");
    dec->fStreamOwner = TRUE;
    I32 w = 0, h = 0;
    dec->GetSize(dec, &w, &h);
    PKFormatConverter* conv = nullptr;
    PKCodecFactory_CreateFormatConverter(&conv);
    conv->Initialize(conv, dec, nullptr, GUID_PKPixelFormat24bppRGB);
    out.w = static_cast<std::uint32_t>(w);
    out.h = static_cast<std::uint32_t>(h);
    out.channels = 3;
    out.data.resize(std::size_t{out.w} * out.h * 3);
    PKRect rect = {0, 0, w, h};
    if (conv->Copy(conv, &rect, out.data.data(), out.w * 3) != WMP_errSuccess) die("jxrlib: decode failed");
    conv->Release(&conv);
    dec->Release(&dec);  // and, as the stream's owner, the stream
}

// ---- the conversions -------------------------------------------------------------------------
enum class Src { Jpeg, Png, Bmp, Tiff, Jxr };

Src sourceKind(const Bytes& b) {
    if (b.size() > 2 && b[0] == 0xFF && b[1] == 0xD8) return Src::Jpeg;
    if (b.size() > 4 && b[0] == 0x89 && b[1] == 'P') return Src::Png;
    if (b.size() > 2 && b[0] == 'B' && b[1] == 'M') return Src::Bmp;
    if (b.size() > 3 && b[0] == 'I' && b[1] == 'I' && b[2] == 0xBC) return Src::Jxr;
    return Src::Tiff;
}

void rawDecode(const Bytes& b, Pixels& out) {
    switch (sourceKind(b)) {
    case Src::Jpeg: return jpegDecode(b, out);
    case Src::Png: return pngDecode(b, out);
    case Src::Bmp: return bmpDecode(b, out);
    case Src::Tiff: return tiffDecode(b, out);
    case Src::Jxr: return jxrDecode(b, out);
    }
}

struct Conversion {
    std::string name;
    std::string format;  // as the CLI is given it
    pix::Container target{};
    std::vector<std::string> paths;
};

// Everything a conversion's benchmarks share, built once (not timed) and dropped when the next
// conversion starts, so that only one conversion's pixels are held at a time.
struct Prepared {
    std::string name;
    std::vector<Bytes> files;
    std::vector<Pixels> raw;                    // raw_decode's output, raw_encode's input
    std::vector<std::vector<std::uint8_t>> filtered;  // PNG targets
    std::vector<Pixels> rgba;                   // GIF target
    std::vector<pix::Image> prepared;           // pix_encode's input
    std::vector<std::size_t> outSizes;          // raw_encode's output sizes, for raw_io
    std::vector<Bytes> encoded;                 // pix_encode's output, for pix_write
    std::vector<pix::Image> full;               // ICO: the decoded source, which raw_encode scales
};
std::unique_ptr<Prepared> g_prep;
std::string g_tmpDir = fs::temp_directory_path().string();

bool isIco(const Conversion& c) { return c.target == pix::Container::Ico; }
bool isCopy(const Conversion& c, const Bytes& first) {
    const pix::Codec* codec = pix::findCodec(first);
    return codec && codec->container == c.target;
}

// For the icon: the 256-pixel frame, sampled, as the PNG entry's input for the filter
// done beforehand (the timed encode scales again, below, as a converter must).
Pixels iconFrame(const Pixels& px) {
    const double s = std::min(256.0 / px.w, 256.0 / px.h);
    Pixels o{256, 256, 4, std::vector<std::uint8_t>(256 * 256 * 4, 0)};
    const std::uint32_t w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(px.w * s)),
                        h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(px.h * s));
    const Pixels src = px.channels == 4 ? px : toRgba(px);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            std::memcpy(&o.data[((y + (256 - h) / 2) * 256 + x + (256 - w) / 2) * 4],
                        &src.data[(std::size_t{static_cast<std::uint32_t>(y / s)} * px.w + static_cast<std::uint32_t>(x / s)) * 4], 4);
    return o;
}

Prepared& prepare(const Conversion& c) {
    if (g_prep && g_prep->name == c.name) return *g_prep;
    g_prep.reset();
    auto p = std::make_unique<Prepared>();
    p->name = c.name;
    for (const auto& path : c.paths) p->files.push_back(readAll(path));
    const pix::Codec& enc = pix::codecFor(c.target);
    for (const Bytes& b : p->files) {
        Pixels px;
        rawDecode(b, px);
        if (isIco(c)) {
            pix::Image im;
            im.width = px.w;
            im.height = px.h;
            im.layout = px.channels == 4 ? pix::PixelLayout::Rgba8 : pix::PixelLayout::Rgb8;
            im.pixels = px.data;
            p->full.push_back(std::move(im));
            px = iconFrame(px);
        }
        if (c.target == pix::Container::Png || isIco(c)) p->filtered.push_back(pngFilter(px));
        if (c.target == pix::Container::Gif) p->rgba.push_back(toRgba(px));
        p->raw.push_back(std::move(px));
        auto img = pix::decodeImage(b);
        if (img) {
            auto up = pix::applyOrientation(std::move(img).value());
            if (up) {
                auto ready = pix::prepareForEncoder(std::move(up).value(), enc.accepts);
                if (ready) p->prepared.push_back(std::move(ready).value());
            }
        }
    }
    g_prep = std::move(p);
    return *g_prep;
}

// The byte copy decodes too: a source is loaded (and so checked) before anything is written.
void rawDecodeBench(benchmark::State& st, const Conversion* c) {
    Prepared& p = prepare(*c);
    for (auto _ : st) {
        for (const Bytes& b : p.files) {
            Pixels px;
            rawDecode(b, px);
            benchmark::DoNotOptimize(px.data.data());
        }
    }
}

// An icon is more than one PNG: any converter scales the source to 256 and to 48, 32
// and 16 (ours with Lanczos-3, ImageMagick with its own filter), and writes the small
// entries too. The scaling is timed with our resampler, as no codec library does it;
// the 48/32/16 entries as the least BMP writer (bmpEncode).
std::size_t icoEncode(const pix::Image& full, const Pixels& frame256, const std::vector<std::uint8_t>& filtered,
                      libdeflate_compressor* z) {
    const pix::FrameSize big = pix::withLongerSide(full.width, full.height, 256);
    auto main = pix::resample(full, big.width, big.height);
    if (!main) die("resample: " + main.error().message);
    std::size_t n = pngEncodeFiltered(frame256, filtered, z);
    for (std::uint32_t side : {48u, 32u, 16u}) {
        const pix::FrameSize f = pix::withLongerSide(main->width, main->height, side);
        auto small = pix::resample(main.value(), f.width, f.height);
        if (!small) die("resample: " + small.error().message);
        Pixels px{f.width, f.height, pix::bytesPerPixel(small->layout), std::move(small->pixels)};
        n += bmpEncode(px);
    }
    return n;
}

void rawEncodeBench(benchmark::State& st, const Conversion* c) {
    Prepared& p = prepare(*c);
    const bool copy = isCopy(*c, p.files.front());
    libdeflate_compressor* z = libdeflate_alloc_compressor(g_settings.pngLevel);
    std::size_t total = 0;
    for (auto _ : st) {
        total = 0;
        p.outSizes.clear();
        for (std::size_t i = 0; i < p.files.size(); ++i) {
            std::size_t n = 0;
            if (copy) {
                n = p.files[i].size();  // the byte copy encodes nothing
            } else {
                switch (c->target) {
                case pix::Container::Png: n = pngEncodeFiltered(p.raw[i], p.filtered[i], z); break;
                case pix::Container::Ico: n = icoEncode(p.full[i], p.raw[i], p.filtered[i], z); break;
                case pix::Container::Jpeg: n = jpegEncode(p.raw[i]); break;
                case pix::Container::Tiff: n = tiffEncode(p.raw[i]); break;
                case pix::Container::Bmp: n = bmpEncode(p.raw[i]); break;
                case pix::Container::Gif: n = gifEncode(p.rgba[i]); break;
                case pix::Container::Wmp: n = jxrEncode(p.raw[i]); break;
                default: die("no raw encoder for " + c->name);
                }
            }
            p.outSizes.push_back(n);
            total += n;
        }
    }
    libdeflate_free_compressor(z);
    st.counters["bytes"] = static_cast<double>(total);
}

// What any converter pays besides the codecs: reading each source and writing a result of
// the size the raw encoder made (into the folder given by --tmp, on the bench's file system).
void rawIoBench(benchmark::State& st, const Conversion* c) {
    Prepared& p = prepare(*c);
    if (p.outSizes.size() != p.files.size()) {
        st.SkipWithError("raw_encode did not run");
        for (auto _ : st) {}
        return;
    }
    const std::size_t biggest = *std::max_element(p.outSizes.begin(), p.outSizes.end());
    const Bytes junk(biggest, 0x5a);
    // Each result a new file, kept until the pass is timed, as a converter's are: one
    // file written over and over (or written and removed) gets its pages back from the
    // page cache far more cheaply (8 x 12 MB: 0.22 s of system time to new files, 0.03 s
    // to one file).
    std::vector<fs::path> outs;
    for (std::size_t i = 0; i < c->paths.size(); ++i)
        outs.push_back(fs::path(g_tmpDir) / ("pixmuter-bench-io-" + c->name + "-" + std::to_string(i)));
    for (auto _ : st) {
        for (std::size_t i = 0; i < c->paths.size(); ++i) {
            Bytes src = readAll(c->paths[i]);
            benchmark::DoNotOptimize(src.data());
            std::FILE* f = std::fopen(outs[i].c_str(), "wb");
            if (!f || std::fwrite(junk.data(), 1, p.outSizes[i], f) != p.outSizes[i]) die("cannot write " + outs[i].string());
            std::fclose(f);
        }
    }
    for (const fs::path& out : outs) fs::remove(out);
}

void pixDecodeBench(benchmark::State& st, const Conversion* c) {
    Prepared& p = prepare(*c);
    for (auto _ : st) {
        for (const Bytes& b : p.files) {
            auto img = pix::decodeImage(b);
            if (!img) {
                st.SkipWithError(("pix decode: " + img.error().message).c_str());
                return;
            }
            benchmark::DoNotOptimize(img.value().pixels.data());
        }
    }
}

void pixEncodeBench(benchmark::State& st, const Conversion* c) {
    Prepared& p = prepare(*c);
    if (p.prepared.size() != p.files.size()) {
        st.SkipWithError("pix decode failed");
        for (auto _ : st) {}
        return;
    }
    if (isCopy(*c, p.files.front())) {
        st.SkipWithError("the byte copy encodes nothing");
        for (auto _ : st) {}
        return;
    }
    const pix::Codec& enc = pix::codecFor(c->target);
    std::size_t total = 0;
    for (auto _ : st) {
        total = 0;
        p.encoded.clear();
        for (const pix::Image& img : p.prepared) {
            auto out = enc.encode(img, pix::EncodeOptions{});
            if (!out) {
                st.SkipWithError(("pix encode: " + out.error().message).c_str());
                return;
            }
            total += out.value().size();
            p.encoded.push_back(std::move(out).value());
        }
    }
    st.counters["bytes"] = static_cast<double>(total);
}

// Between decoder and encoder: the EXIF orientation and the layout the encoder takes.
void pixPrepareBench(benchmark::State& st, const Conversion* c) {
    Prepared& p = prepare(*c);
    const pix::Codec& enc = pix::codecFor(c->target);
    for (auto _ : st) {
        for (const Bytes& b : p.files) {
            st.PauseTiming();
            auto img = pix::decodeImage(b);
            st.ResumeTiming();
            if (!img) {
                st.SkipWithError(("pix decode: " + img.error().message).c_str());
                return;
            }
            auto up = pix::applyOrientation(std::move(img).value());
            if (!up) continue;
            auto ready = pix::prepareForEncoder(std::move(up).value(), enc.accepts);
            benchmark::DoNotOptimize(ready);
        }
    }
}

// The result written as the routine writes it: a temporary file renamed into place.
void pixWriteBench(benchmark::State& st, const Conversion* c) {
    Prepared& p = prepare(*c);
    std::vector<const Bytes*> outs;
    if (isCopy(*c, p.files.front()))
        for (const Bytes& b : p.files) outs.push_back(&b);
    else
        for (const Bytes& b : p.encoded) outs.push_back(&b);
    if (outs.size() != p.files.size()) {
        st.SkipWithError("pix_encode did not run");
        for (auto _ : st) {}
        return;
    }
    const std::string dest = (fs::path(g_tmpDir) / ("pixmuter-bench-write-" + c->name)).string();
    for (auto _ : st) {
        for (const Bytes* b : outs) {
            if (auto w = pix::writeFileAtomically(dest, *b); !w) {
                st.SkipWithError(("write: " + w.error().message).c_str());
                return;
            }
        }
    }
    fs::remove(dest);
}

void pixConvertBench(benchmark::State& st, const Conversion* c) {
    prepare(*c);  // same cache state as the others; the files themselves are read by the routine
    const fs::path dir = fs::temp_directory_path() / ("pixmuter-bench-" + c->name);
    fs::create_directories(dir);
    const std::string folder = dir.string() + "/";
    for (auto _ : st) {
        for (const std::string& path : c->paths) {
            const std::string stem = fs::path(path).stem().string();
            auto r = pix::ConvertImageEx(c->format, path, folder, stem);
            if (!r.ok) {
                st.SkipWithError(("convert: " + r.reason).c_str());
                fs::remove_all(dir);
                return;
            }
        }
    }
    fs::remove_all(dir);
}

// pixmuter-cli --jobs 1 on the same files, from hard links in a scratch folder (it writes
// beside its sources): the whole program, process start included. Its CPU time (user +
// system, from the children's rusage) goes into the counter "cli_cpu_s".
std::string g_cli;
double childCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char ch : s) {
        if (ch == '\'') q.append("'\\''");
        else q.push_back(ch);
    }
    q.push_back('\'');
    return q;
}
void cliBench(benchmark::State& st, const Conversion* c) {
    prepare(*c);
    const fs::path dir = fs::path(g_tmpDir) / ("pixmuter-bench-cli-" + c->name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string cmd = shellQuote(g_cli);
    cmd.append(" --jobs 1 --to ").append(c->format);
    for (const std::string& path : c->paths) {
        const fs::path link = dir / fs::path(path).filename();
        fs::create_hard_link(path, link);
        cmd.push_back(' ');
        cmd.append(shellQuote(link.string()));
    }
    cmd += " >/dev/null";
    double cpu = 0;
    for (auto _ : st) {
        const double before = childCpu();
        if (std::system(cmd.c_str()) != 0) {
            st.SkipWithError("pixmuter-cli failed");
            break;
        }
        cpu = childCpu() - before;
        st.PauseTiming();
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find("_Q.") != std::string::npos) fs::remove(e.path());
        st.ResumeTiming();
    }
    st.counters["cli_cpu_s"] = cpu;
    fs::remove_all(dir);
}

std::vector<Conversion> readLists(const std::string& dir) {
    std::vector<Conversion> out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".txt") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f);
        Conversion c;
        c.name = f.stem().string();
        std::string line;
        std::getline(in, line);
        if (line.rfind("format ", 0) != 0) die(f.string() + ": first line must be 'format <name>'");
        c.format = line.substr(7);
        auto target = pix::containerForFormat(pix::normalizeFormatText(c.format));
        if (!target) die(f.string() + ": unknown format " + c.format);
        c.target = *target;
        while (std::getline(in, line))
            if (!line.empty()) c.paths.push_back(line);
        if (!c.paths.empty()) out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

// One pass over a conversion's files, nothing kept from one file to the next but what the heap
// keeps by itself.
int convertOnce(const std::vector<Conversion>& convs, const std::string& name) {
    const auto c = std::find_if(convs.begin(), convs.end(), [&](const Conversion& x) { return x.name == name; });
    if (c == convs.end()) die("--once: no list " + name);
    libdeflate_compressor* z = libdeflate_alloc_compressor(g_settings.pngLevel);
    // Each result is a new file, as a converter's are: a file written over, or written and
    // removed, gets its pages back from the page cache far more cheaply.
    std::vector<fs::path> outs;
    std::size_t total = 0;
    for (const std::string& path : c->paths) {
        const fs::path out = fs::path(g_tmpDir) / ("pixmuter-bench-once-" + c->name + "-" + std::to_string(outs.size()));
        outs.push_back(out);
        const Bytes file = readAll(path);
        std::size_t n = file.size();  // the byte copy writes the source as it is, once decoded
        Bytes made;
        g_keep = &made;
        Pixels px;
        rawDecode(file, px);
        if (!isCopy(*c, file)) {
            switch (c->target) {
            case pix::Container::Png: n = pngEncodeFiltered(px, pngFilter(px), z); break;
            case pix::Container::Ico: {
                pix::Image full;
                full.width = px.w;
                full.height = px.h;
                full.layout = px.channels == 4 ? pix::PixelLayout::Rgba8 : pix::PixelLayout::Rgb8;
                full.pixels = px.data;
                const Pixels frame = iconFrame(px);
                n = icoEncode(full, frame, pngFilter(frame), z);
                made.assign(n, 0x5a);  // its entries' bytes, not kept apart: as many
                break;
            }
            case pix::Container::Jpeg: n = jpegEncode(px); break;
            case pix::Container::Tiff: n = tiffEncode(px); break;
            case pix::Container::Bmp: n = bmpEncode(px); break;
            case pix::Container::Gif: n = gifEncode(toRgba(px)); break;
            case pix::Container::Wmp: n = jxrEncode(px); break;
            default: die("no raw encoder for " + c->name);
            }
        }
        g_keep = nullptr;
        const ByteView result = isCopy(*c, file) ? ByteView(file) : ByteView(made);
        if (result.size() != n) die("the raw encoder's result went missing");
        std::FILE* f = std::fopen(out.c_str(), "wb");
        if (!f || std::fwrite(result.data(), 1, n, f) != n) die("cannot write " + out.string());
        std::fclose(f);
        total += n;
    }
    for (const fs::path& out : outs) fs::remove(out);
    libdeflate_free_compressor(z);
    std::printf("%s: %zu files, %zu bytes written\n", c->name.c_str(), c->paths.size(), total);
    return 0;
}

int main(int argc, char** argv) {
    std::string lists, once;
    int reps = 3;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--lists") lists = value();
        else if (a == "--png-level") g_settings.pngLevel = std::stoi(value());
        else if (a == "--tiff-level") g_settings.tiffLevel = std::stoi(value());
        else if (a == "--gif-speed") g_settings.gifSpeed = std::stoi(value());
        else if (a == "--reps") reps = std::stoi(value());
        else if (a == "--tmp") g_tmpDir = value();
        else if (a == "--cli") g_cli = value();
        else if (a == "--once") once = value();
        else rest.push_back(argv[i]);
    }
    // Every stage gets memory that is already mapped: freed frames stay in the heap instead
    // of going back to the system, so no stage pays page faults that another one did not,
    // and --once pays for each page once, as the least converter would.
    // (pixmuter-cli runs with its own settings; report.py sets the two apart.)
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    if (!once.empty()) {
        if (lists.empty()) die("--once needs --lists");
        TIFFSetErrorHandler(tiffQuiet);
        TIFFSetWarningHandler(tiffQuiet);
        return convertOnce(readLists(lists), once);
    }
    if (lists.empty()) die("usage: codec-limit --lists DIR [--tmp DIR] [--png-level N] [--tiff-level N] [--gif-speed N] [--reps N]");
    TIFFSetErrorHandler(tiffQuiet);
    TIFFSetWarningHandler(tiffQuiet);

    static const std::vector<Conversion> convs = readLists(lists);
    for (const Conversion& c : convs) {
        const std::pair<const char*, void (*)(benchmark::State&, const Conversion*)> stages[] = {
            {"raw_decode", rawDecodeBench}, {"raw_encode", rawEncodeBench}, {"raw_io", rawIoBench},
            {"pix_decode", pixDecodeBench}, {"pix_prepare", pixPrepareBench}, {"pix_encode", pixEncodeBench},
            {"pix_write", pixWriteBench}, {"pix_convert", pixConvertBench}, {"cli", cliBench}};
        // WebP, AVIF and JPEG XL rows have no raw encoder here yet: their raw stages (and
        // the file I/O, sized by the raw encoder's output) are left out, the rest is timed.
        using pix::Container;
        const bool rawEncoder = c.target == Container::Png || c.target == Container::Ico || c.target == Container::Jpeg ||
                                c.target == Container::Tiff || c.target == Container::Bmp || c.target == Container::Gif ||
                                c.target == Container::Wmp;
        for (const auto& [stage, fn] : stages) {
            if (fn == cliBench && g_cli.empty()) continue;
            if (!rawEncoder && (fn == rawEncodeBench || fn == rawIoBench)) continue;
            benchmark::RegisterBenchmark((c.name + "/" + stage).c_str(), fn, &c)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(reps)
                ->ReportAggregatesOnly(false)
                ->UseRealTime();
        }
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
