#!/usr/bin/env python3
"""Draws the Quarlo Pod app icon (a white "Q" sound ring on a violet rounded square) and writes
ui/app-icon.png (256 px) and ui/app-icon.ico (16-256 px, PNG-compressed entries).
Standard library only, so it runs anywhere the build runs: python3 scripts/make_app_icon.py"""
import math
import os
import struct
import zlib

TOP = (124, 58, 237)      # brand violet
BOTTOM = (67, 56, 202)    # indigo


def inside_round_rect(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def glyph_alpha(x, y, s):
    """Coverage of the white mark at unit coordinates (0..1): a ring, a tail and two sound arcs."""
    cx, cy = 0.47, 0.47
    d = math.hypot(x - cx, y - cy)
    ring = 0.22 <= d <= 0.31
    # The "Q" tail: a thick stroke from the ring towards the lower right.
    tx, ty = x - 0.62, y - 0.62
    along = (tx + ty) / math.sqrt(2)
    across = abs(tx - ty) / math.sqrt(2)
    tail = -0.02 <= along <= 0.17 and across <= 0.045
    # A play triangle inside the ring.
    px, py = x - 0.44, y - 0.47
    play = px >= -0.06 and abs(py) <= 0.10 - (px + 0.06) * 0.62 and px <= 0.13
    return ring or tail or play


def render(size):
    ss = 4  # supersampling per axis
    rows = []
    radius = size * 0.22
    for j in range(size):
        row = bytearray([0])  # filter type none
        for i in range(size):
            bg = mark = 0
            for sj in range(ss):
                for si in range(ss):
                    x = i + (si + 0.5) / ss
                    y = j + (sj + 0.5) / ss
                    if inside_round_rect(x, y, size, radius):
                        bg += 1
                        if glyph_alpha(x / size, y / size, size):
                            mark += 1
            n = ss * ss
            t = j / max(1, size - 1)
            base = [TOP[k] + (BOTTOM[k] - TOP[k]) * t for k in range(3)]
            if bg == 0:
                row += bytes((0, 0, 0, 0))
                continue
            w = mark / bg
            rgb = [round(base[k] * (1 - w) + 255 * w) for k in range(3)]
            row += bytes((*rgb, round(255 * bg / n)))
        rows.append(bytes(row))
    return b''.join(rows)


def png_bytes(size):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    ihdr = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) +
            chunk(b'IDAT', zlib.compress(render(size), 9)) + chunk(b'IEND', b''))


def ico_bytes(pngs):
    header = struct.pack('<HHH', 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries = b''
    for size, data in pngs:
        dim = 0 if size >= 256 else size
        entries += struct.pack('<BBBBHHII', dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b''.join(d for _, d in pngs)


def main():
    ui = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'ui')
    big = png_bytes(256)
    with open(os.path.join(ui, 'app-icon.png'), 'wb') as f:
        f.write(big)
    pngs = [(s, png_bytes(s)) for s in (16, 32, 48)] + [(256, big)]
    with open(os.path.join(ui, 'app-icon.ico'), 'wb') as f:
        f.write(ico_bytes(pngs))


if __name__ == '__main__':
    main()
