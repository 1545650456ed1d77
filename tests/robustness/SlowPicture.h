#pragma once
// A legitimate picture that takes a worker many seconds to convert (16000 x 16000 grey
// to JPEG: about 15 s on the 2-core test machine) from a file of 250 KB, since rows of
// zeros compress to nearly nothing. Tests hold a worker busy with it, then end it.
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
    if (deflateInit(&z, 9) != Z_OK) return false;
    Bytes row(side + 1, 0), idat(1 << 20);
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
