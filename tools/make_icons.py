#!/usr/bin/env python3
"""Draws the application icon (a microphone on a violet disc) at the four sizes of icons/.

Run by hand when the artwork changes; the PNGs it writes are committed. Only the standard
library is used: shapes are signed-distance functions, and each pixel's coverage comes from its
distance to the edge, which gives smooth edges at every size without supersampling.

    tools/make_icons.py icons/
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256, "512x512.png": 512}

DISC = (124, 92, 240)
GLYPH = (250, 248, 255)


def capsule(x, y, cx, top, bottom, r):
    """Distance to a vertical capsule whose centre line runs from (cx, top) to (cx, bottom)."""
    py = min(max(y, top), bottom)
    return math.hypot(x - cx, y - py) - r


def box(x, y, cx, cy, hw, hh, r):
    """Distance to a rounded rectangle centred on (cx, cy) with half sizes hw, hh."""
    qx = abs(x - cx) - hw + r
    qy = abs(y - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def cradle(x, y):
    """The U-shaped holder under the capsule: the lower half of a ring."""
    cx, cy, radius, half_width = 0.5, 0.45, 0.2, 0.022
    if y >= cy:
        return abs(math.hypot(x - cx, y - cy) - radius) - half_width
    # Above the centre line the ring ends in round caps at its two upper tips.
    return min(math.hypot(x - (cx - radius), y - cy), math.hypot(x - (cx + radius), y - cy)) - half_width


def glyph(x, y):
    return min(
        capsule(x, y, 0.5, 0.27, 0.45, 0.105),
        cradle(x, y),
        box(x, y, 0.5, 0.7, 0.022, 0.06, 0.0),
        box(x, y, 0.5, 0.765, 0.12, 0.024, 0.024),
    )


def coverage(distance, pixel):
    return min(max(0.5 - distance / pixel, 0.0), 1.0)


def render(size):
    pixel = 1.0 / size
    rows = []
    for j in range(size):
        row = bytearray([0])  # PNG filter type "none"
        y = (j + 0.5) * pixel
        for i in range(size):
            x = (i + 0.5) * pixel
            disc = coverage(math.hypot(x - 0.5, y - 0.5) - 0.47, pixel)
            mark = coverage(glyph(x, y), pixel) * disc
            colour = [round(d * (1 - mark) + g * mark) for d, g in zip(DISC, GLYPH)]
            row += bytes(colour) + bytes([round(disc * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "icons")
    out.mkdir(parents=True, exist_ok=True)
    for name, size in SIZES.items():
        (out / name).write_bytes(png(size, render(size)))


if __name__ == "__main__":
    main()
