#!/usr/bin/python3
"""Draws the web app's PNG icons (webapp/icons/icon-192.png and icon-512.png): the shape of
webapp/icons/icon.svg, a note on an amber disc on a dark rounded square, rasterised here with
4x4 supersampling so that no image tool is needed. Run it again after changing the shape."""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "webapp", "icons")
DARK = (0x16, 0x18, 0x1D)
AMBER = (0xF0, 0xA5, 0x3A)


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def colour_at(x, y):
    """Colour at a point of the 512-unit square (None outside the icon)."""
    if not inside_rounded(x, y, 512, 112):
        return None
    if (x - 256) ** 2 + (y - 256) ** 2 > 176 ** 2:
        return DARK
    # The note: a stem from (226,150) to (256,...), a flag to x=326, a head at (204,349).
    stem = 226 <= x <= 256 and 150 <= y <= 349
    flag = 226 <= x <= 326 and 150 <= y <= 210
    head = (x - 204) ** 2 + (y - 349) ** 2 <= 52 ** 2
    return DARK if stem or flag or head else AMBER


def draw(size):
    rows = []
    step = 512 / size
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(4):
                for sx in range(4):
                    c = colour_at((px + (sx + 0.5) / 4) * step, (py + (sy + 0.5) / 4) * step)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            n = acc[3] // 255
            row += bytes([acc[0] // n, acc[1] // n, acc[2] // n] if n else [0, 0, 0])
            row.append(acc[3] // 16)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    for size in (192, 512):
        with open(os.path.join(OUT, "icon-%d.png" % size), "wb") as f:
            f.write(draw(size))
