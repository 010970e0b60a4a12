#!/usr/bin/env python3
"""Draws the page logo, web/icon-fill.png: 138 x 138, 8-bit RGBA.

A blue rounded square holding a white gauge (half ring, needle, hub) over a green
wave, the lake in the valley. Standard library only; 4 x 4 supersampling for smooth
edges. Run from the repository root: python3 scripts/make-icon.py
"""
import math
import struct
import sys
import zlib

SIZE = 138
SS = 4  # samples per pixel along each axis


def rounded_rect(x, y, r):
    # inside the square with corner radius r
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


GX, GY, GR, GW = 69.0, 86.0, 44.0, 13.0  # gauge centre, radius, ring width
NEEDLE = math.radians(42)  # angle above the right-hand horizontal


def arc_cover(x, y):
    """0 outside, 1 in the filled (bright) part of the ring, 0.45 in the rest."""
    d = math.hypot(x - GX, y - GY)
    ang = math.atan2(GY - y, x - GX)  # 0 right, pi left, positive above
    end_l = (GX - GR, GY)
    end_r = (GX + GR, GY)
    on_ring = abs(d - GR) <= GW / 2 and ang >= 0
    # round caps at both ends
    if math.hypot(x - end_l[0], y - end_l[1]) <= GW / 2 or math.hypot(x - end_r[0], y - end_r[1]) <= GW / 2:
        on_ring = True
    if not on_ring:
        return 0.0
    filled_to = NEEDLE  # bright from the left end down to the needle's angle
    if y > GY or ang >= filled_to:
        return 1.0
    return 0.45


def needle(x, y):
    tip = (GX + (GR - 14) * math.cos(NEEDLE), GY - (GR - 14) * math.sin(NEEDLE))
    return seg_dist(x, y, GX, GY, tip[0], tip[1]) <= 4.0 or math.hypot(x - GX, y - GY) <= 9.0


def wave(y_line, x):
    return y_line + 4.0 * math.sin(x / 138 * 2 * math.pi * 1.5 + 0.6)


def sample(x, y):
    """Colour (r, g, b, a) at one sample point, a in 0..1."""
    if not rounded_rect(x, y, 30):
        return (0, 0, 0, 0.0)
    # vertical gradient of the brand blue
    t = y / SIZE
    r, g, b = (59 * (1 - t) + 31 * t, 123 * (1 - t) + 89 * t, 240 * (1 - t) + 198 * t)
    # the lake: a green band with a lighter crest
    w = wave(112.0, x)
    if y >= w:
        r, g, b = (34, 176, 125) if y >= w + 4 else (127, 224, 184)
    c = arc_cover(x, y)
    if needle(x, y):
        c = 1.0
    if c > 0:
        r, g, b = (r + (255 - r) * c, g + (255 - g) * c, b + (255 - b) * c)
    return (r, g, b, 1.0)


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = sample(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                px_rgb = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                px_rgb = [0, 0, 0]
            row += bytes(px_rgb + [round(alpha * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "web/icon-fill.png"
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(render(), 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
