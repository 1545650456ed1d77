#!/usr/bin/env python3
"""Writes an AVIF grid whose rows x columns cells all refer to the one picture of a
single-image AVIF (as avifenc writes it): a few hundred bytes that make a decoder decode
the same tile rows x columns times into a canvas that many times its size.

    avif_grid.py TILE.avif ROWS COLUMNS OUT.avif
"""
import struct
import sys


def boxes(data, start, end):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        yield kind, at + header, at + size
        at += size


def child(data, start, end, kind):
    for k, s, e in boxes(data, start, end):
        if k == kind:
            return s, e
    raise SystemExit(f"no {kind!r} box")


def box(kind, payload, full=None):
    if full is not None:
        payload = struct.pack(">I", full) + payload
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def main():
    tile_path, rows, columns, out_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    data = open(tile_path, "rb").read()
    ms, me = child(data, 0, len(data), b"meta")
    ms += 4  # full box
    # The tile's one extent, as iloc states it (avifenc: version 0, 4-byte offsets and lengths).
    ls, le = child(data, ms, me, b"iloc")
    version = data[ls]
    sizes = data[ls + 4]
    if version != 0 or sizes != 0x44 or data[ls + 5] >> 4 != 0:
        raise SystemExit("unexpected iloc layout")
    count = struct.unpack(">H", data[ls + 6:ls + 8])[0]
    if count < 1:
        raise SystemExit("no item")
    _, _, extents, offset, length = struct.unpack(">HHHII", data[ls + 8:ls + 22])
    if extents != 1:
        raise SystemExit("unexpected extent count")
    tile = data[offset:offset + length]
    ps, pe = child(data, ms, me, b"iprp")
    cs, ce = child(data, ps, pe, b"ipco")
    props = {k: data[s - 8:e] for k, s, e in boxes(data, cs, ce)}
    ispe = props[b"ispe"]
    width, height = struct.unpack(">II", ispe[12:20])

    grid_ispe = box(b"ispe", struct.pack(">II", width * columns, height * rows), full=0)
    ipco = box(b"ipco", grid_ispe + ispe + props[b"av1C"])
    # item 1 (grid): property 1; item 2 (tile): properties 2 and 3 (av1C, essential).
    ipma = box(b"ipma", struct.pack(">I", 2) + struct.pack(">HB", 1, 1) + bytes([1]) +
               struct.pack(">HB", 2, 2) + bytes([2, 0x83]), full=0)
    iprp = box(b"iprp", ipco + ipma)
    hdlr = box(b"hdlr", b"\0" * 4 + b"pict" + b"\0" * 12 + b"\0", full=0)
    pitm = box(b"pitm", struct.pack(">H", 1), full=0)
    iinf = box(b"iinf", struct.pack(">H", 2) +
               box(b"infe", struct.pack(">HH4s", 1, 0, b"grid") + b"\0", full=2 << 24) +
               box(b"infe", struct.pack(">HH4s", 2, 0, b"av01") + b"\0", full=2 << 24), full=0)
    cells = rows * columns
    iref = box(b"iref", box(b"dimg", struct.pack(">HH", 1, cells) + struct.pack(">H", 2) * cells), full=0)
    grid = struct.pack(">BBBBHH", 0, 0, rows - 1, columns - 1, width * columns, height * rows)
    ftyp = box(b"ftyp", b"avif" + struct.pack(">I", 0) + b"avifmif1miaf")

    def iloc(mdat_data_at):
        entries = struct.pack(">HHHII", 1, 0, 1, mdat_data_at, len(grid))
        entries += struct.pack(">HHHII", 2, 0, 1, mdat_data_at + len(grid), len(tile))
        return box(b"iloc", bytes([0x44, 0x00]) + struct.pack(">H", 2) + entries, full=0)

    meta_size = len(box(b"meta", hdlr + pitm + iloc(0) + iinf + iref + iprp, full=0))
    mdat_data_at = len(ftyp) + meta_size + 8
    meta = box(b"meta", hdlr + pitm + iloc(mdat_data_at) + iinf + iref + iprp, full=0)
    mdat = box(b"mdat", grid + tile)
    open(out_path, "wb").write(ftyp + meta + mdat)


if __name__ == "__main__":
    main()
