#pragma once
// A legitimate picture that takes a worker seconds to convert (16000 x 16000 grey to
// JPEG: about 4 s, 3.6 s of it CPU, on the 2-core test machine) from a file of 1.8 MB.
// Tests hold a worker busy with it, then end it. Its rows were once all zero, which the
// encoders came to write in under a second: the texture below is what keeps it slow.
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace pix::test {

inline bool writeSlowPng(const std::string& path, std::uint32_t side = 16000) {
    using Bytes = std::vector<std::uint8_t>;
    auto be32 = [](Bytes& out, std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    };
    auto chunk = [&](Bytes& out, const char* type, const Bytes& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        const std::size_t start = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
    };
    Bytes ihdr;
    be32(ihdr, side);
    be32(ihdr, side);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, deflate, no interlace
    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK) return false;
    // Every row is the same noise under the "up" filter, so each sample grows by its
    // column's own step from row to row: a texture busy in both directions, which keeps
    // the JPEG encoder working on every coefficient of every block, while deflate stores
    // each row as a copy of the one before.
    Bytes row(side + 1, 0), idat(1 << 20);
    row[0] = 2;  // up
    std::uint32_t noise = 0x12345678;
    for (std::uint32_t x = 1; x <= side; ++x) {
        noise = noise * 1664525u + 1013904223u;
        row[x] = static_cast<std::uint8_t>(noise >> 24);
    }
    std::size_t used = 0;
    for (std::uint32_t y = 0; y <= side; ++y) {
        z.next_in = row.data();
        z.avail_in = y < side ? static_cast<uInt>(row.size()) : 0;
        int rc = Z_OK;
        do {
            if (idat.size() - used < 65536) idat.resize(idat.size() * 2);
            z.next_out = idat.data() + used;
            z.avail_out = static_cast<uInt>(idat.size() - used);
            rc = deflate(&z, y < side ? Z_NO_FLUSH : Z_FINISH);
            used = idat.size() - z.avail_out;
        } while (z.avail_in > 0 || (y == side && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    idat.resize(used);
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    chunk(file, "IHDR", ihdr);
    chunk(file, "IDAT", idat);
    chunk(file, "IEND", {});
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace pix::test
