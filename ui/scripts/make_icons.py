#!/usr/bin/env python3
"""Draws the four app icons and the program icons.

Everything is drawn from signed distance functions, so every size is rendered
directly (no scaling blur) and edges are anti-aliased from the distance alone.
Python standard library only, so it runs on any build machine.

Run from anywhere:  python3 ui/scripts/make_icons.py
Writes ui/public/apps/<key>.png and the files under icons/.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
APPS_DIR = os.path.join(ROOT, "ui", "public", "apps")
ICONS_DIR = os.path.join(ROOT, "icons")
DESKTOP_ID = "com.velkaro.qel.desktop"

WHITE = (255, 255, 255)


# ---------------------------------------------------------------- PNG / ICO / ICNS

def png_bytes(size, pixels):
    """pixels: bytearray of size*size RGBA, rows top to bottom."""
    stride = size * 4
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter: none
        raw += pixels[y * stride:(y + 1) * stride]

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def ico_bytes(images):
    """images: list of (size, png). PNG-compressed entries need Vista or later."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, png in images:
        dim = 0 if size >= 256 else size  # 0 means 256
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + entries + data


def icns_bytes(images):
    """images: list of (type code, png)."""
    body = b"".join(code + struct.pack(">I", len(png) + 8) + png for code, png in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


# ---------------------------------------------------------------- shapes
# Coordinates are in icon units: the icon is the unit square, y grows downwards.
# Each shape is a function (x, y) -> signed distance (negative inside).

def rounded_box(cx, cy, hw, hh, r):
    def sdf(x, y):
        qx = abs(x - cx) - hw + r
        qy = abs(y - cy) - hh + r
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r
    return sdf


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, width):
    half = width / 2
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - half


def capsule(ax, ay, bx, by, r):
    dx, dy = bx - ax, by - ay
    len2 = dx * dx + dy * dy

    def sdf(x, y):
        px, py = x - ax, y - ay
        t = max(0.0, min(1.0, (px * dx + py * dy) / len2))
        return math.hypot(px - dx * t, py - dy * t) - r
    return sdf


def polygon(points):
    n = len(points)

    def sdf(x, y):
        vx, vy = points[0]
        d = (x - vx) ** 2 + (y - vy) ** 2
        sign = 1.0
        j = n - 1
        for i in range(n):
            ix, iy = points[i]
            jx, jy = points[j]
            ex, ey = jx - ix, jy - iy
            wx, wy = x - ix, y - iy
            t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
            bx, by = wx - ex * t, wy - ey * t
            d = min(d, bx * bx + by * by)
            c1, c2, c3 = y >= iy, y < jy, ex * wy > ey * wx
            if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
                sign = -sign
            j = i
        return sign * math.sqrt(d)
    return sdf


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def subtract(shape, *holes):
    return lambda x, y: max(shape(x, y), -min(h(x, y) for h in holes))


# ---------------------------------------------------------------- colour

def hex_rgb(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def vertical_gradient(top, bottom):
    return lambda x, y: mix(top, bottom, y)


def diagonal_gradient(start, end):
    return lambda x, y: mix(start, end, max(0.0, min(1.0, (x + y) / 2)))


# ---------------------------------------------------------------- rendering

def render(size, layers):
    """layers: list of (shape, colour function, opacity), painted in order."""
    pixels = bytearray(size * size * 4)
    scale = float(size)
    for py in range(size):
        y = (py + 0.5) / scale
        for px in range(size):
            x = (px + 0.5) / scale
            r = g = b = a = 0.0
            for shape, paint, opacity in layers:
                # Coverage from the distance in pixels: a one-pixel ramp across the edge.
                cover = 0.5 - shape(x, y) * scale
                if cover <= 0.0:
                    continue
                if cover > 1.0:
                    cover = 1.0
                cover *= opacity
                cr, cg, cb = paint(x, y)
                out_a = cover + a * (1.0 - cover)
                keep = a * (1.0 - cover)
                r = (cr * cover + r * keep) / out_a
                g = (cg * cover + g * keep) / out_a
                b = (cb * cover + b * keep) / out_a
                a = out_a
            i = (py * size + px) * 4
            pixels[i] = int(r + 0.5)
            pixels[i + 1] = int(g + 0.5)
            pixels[i + 2] = int(b + 0.5)
            pixels[i + 3] = int(a * 255 + 0.5)
    return png_bytes(size, pixels)


def tile(accent, glyph, margin=0.0):
    """A rounded square in the accent colour, lighter at the top, with a white glyph."""
    half = 0.5 - margin
    background = rounded_box(0.5, 0.5, half, half, 0.22 * half * 2)
    colour = hex_rgb(accent)
    paint = vertical_gradient(mix(colour, WHITE, 0.16), mix(colour, (0, 0, 0), 0.08))
    return [(background, paint, 1.0), (glyph, lambda x, y: WHITE, 1.0)]


# Glyphs, one per app, drawn in a 0.5-wide area around the centre.
GLYPHS = {
    # A letter A made of strokes.
    "alvik": union(
        capsule(0.5, 0.27, 0.31, 0.73, 0.055),
        capsule(0.5, 0.27, 0.69, 0.73, 0.055),
        capsule(0.385, 0.56, 0.615, 0.56, 0.045),
    ),
    # A speech bubble with three dots.
    "belvi": subtract(
        union(
            rounded_box(0.5, 0.45, 0.26, 0.185, 0.08),
            polygon([(0.33, 0.58), (0.31, 0.77), (0.49, 0.60)]),
        ),
        circle(0.39, 0.45, 0.036),
        circle(0.50, 0.45, 0.036),
        circle(0.61, 0.45, 0.036),
    ),
    # Four tiles, one of them round.
    "corra": union(
        rounded_box(0.385, 0.385, 0.095, 0.095, 0.035),
        rounded_box(0.615, 0.385, 0.095, 0.095, 0.035),
        rounded_box(0.385, 0.615, 0.095, 0.095, 0.035),
        circle(0.615, 0.615, 0.1),
    ),
    # A check mark inside a ring.
    "dessa": union(
        ring(0.5, 0.5, 0.235, 0.06),
        capsule(0.395, 0.505, 0.47, 0.58, 0.036),
        capsule(0.47, 0.58, 0.615, 0.43, 0.036),
    ),
}

ACCENTS = {
    "alvik": "#2f56d9",
    "belvi": "#3b82f6",
    "corra": "#1e6fd9",
    "dessa": "#005EF9",
}


def program_icon(size):
    """The program's own icon: a Q on a gradient from Alvik's blue to Dessa's."""
    margin = 0.0 if size <= 24 else 0.0625
    half = 0.5 - margin
    background = rounded_box(0.5, 0.5, half, half, 0.22 * half * 2)
    paint = diagonal_gradient(mix(hex_rgb("#2f56d9"), WHITE, 0.08), hex_rgb("#005EF9"))
    # Small sizes get heavier strokes so the letter stays legible.
    heavy = 1.35 if size <= 24 else 1.0
    glyph = union(
        ring(0.48, 0.48, 0.2, 0.085 * heavy),
        capsule(0.56, 0.56, 0.7, 0.7, 0.045 * heavy),
    )
    return render(size, [(background, paint, 1.0), (glyph, lambda x, y: WHITE, 1.0)])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(os.path.relpath(path, ROOT), len(data), "bytes")


def main():
    for key, glyph in GLYPHS.items():
        write(os.path.join(APPS_DIR, key + ".png"), render(192, tile(ACCENTS[key], glyph)))

    cache = {}

    def icon(size):
        if size not in cache:
            cache[size] = program_icon(size)
        return cache[size]

    write(os.path.join(ICONS_DIR, "32x32.png"), icon(32))
    write(os.path.join(ICONS_DIR, "128x128.png"), icon(128))
    write(os.path.join(ICONS_DIR, "128x128@2x.png"), icon(256))
    for size in (16, 24, 32, 48, 64, 128, 256):
        write(os.path.join(ICONS_DIR, "hicolor", "%dx%d" % (size, size), "apps", DESKTOP_ID + ".png"),
              icon(size))
    write(os.path.join(ICONS_DIR, "icon.ico"),
          ico_bytes([(s, icon(s)) for s in (16, 24, 32, 48, 64, 256)]))
    write(os.path.join(ICONS_DIR, "icon.icns"), icns_bytes([
        (b"icp4", icon(16)), (b"icp5", icon(32)), (b"icp6", icon(64)),
        (b"ic07", icon(128)), (b"ic08", icon(256)), (b"ic09", icon(512)),
        (b"ic11", icon(32)), (b"ic12", icon(64)), (b"ic13", icon(256)), (b"ic14", icon(512)),
    ]))


if __name__ == "__main__":
    main()
