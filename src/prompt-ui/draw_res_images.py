#!/usr/bin/env python3
"""Draws the pictures of KoPromptUI's dialogs into res/ (standard library only):

  Logo_Long.bmp                   400 x 48, the product logo at the top of every dialog
  USBKey_Confirm.png              200 x 100, the key with its OK and C buttons
  USBKey_Fingerprint_Confirm.gif  200 x 100, a fingerprint, for the finger tips

Run it again after changing a drawing: python3 src/prompt-ui/draw_res_images.py
Shapes are drawn with 4 x 4 samples per pixel, so their edges are smooth.
"""
import math
import os
import struct
import zlib

SS = 4  # samples per pixel side


class Canvas:
    def __init__(self, w, h, rgb):
        self.w, self.h = w, h
        self.px = [list(rgb) for _ in range(w * h)]
        self.clip = None  # when set: paint only where clip(x, y) holds

    def blend(self, x, y, rgb, a):
        if a <= 0 or not (0 <= x < self.w and 0 <= y < self.h):
            return
        p = self.px[y * self.w + x]
        for i in range(3):
            p[i] = p[i] + (rgb[i] - p[i]) * a

    def fill(self, inside, box, rgb):
        """Paints rgb where inside(x, y) holds, x and y in pixel units."""
        x0, y0, x1, y1 = box
        for y in range(max(0, int(y0)), min(self.h, int(math.ceil(y1)) + 1)):
            for x in range(max(0, int(x0)), min(self.w, int(math.ceil(x1)) + 1)):
                hits = 0
                for sy in range(SS):
                    for sx in range(SS):
                        qx, qy = x + (sx + 0.5) / SS, y + (sy + 0.5) / SS
                        if inside(qx, qy) and (self.clip is None or self.clip(qx, qy)):
                            hits += 1
                self.blend(x, y, rgb, hits / (SS * SS))

    def rows(self):
        return [[tuple(min(255, max(0, int(round(c)))) for c in self.px[y * self.w + x])
                 for x in range(self.w)] for y in range(self.h)]


# ---- shapes, each an inside test with its bounding box ----

def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy or 1)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def stroke(c, rgb, pts, width):
    """A polyline of the given width with round ends."""
    r = width / 2
    for (ax, ay), (bx, by) in zip(pts, pts[1:]):
        box = (min(ax, bx) - r, min(ay, by) - r, max(ax, bx) + r, max(ay, by) + r)
        c.fill(lambda x, y, a=(ax, ay, bx, by): seg_dist(x, y, *a) <= r, box, rgb)


def arc(c, rgb, cx, cy, rx, ry, width, start=0.0, end=360.0):
    """An elliptical arc from start to end degrees (0 = right, clockwise on screen)."""
    r = width / 2
    a0, a1 = math.radians(start), math.radians(end)

    def inside(x, y):
        dx, dy = (x - cx) / rx, (y - cy) / ry
        d = math.hypot(dx, dy)
        if d == 0:
            return False
        # distance to the ellipse, approximated along the radius
        if abs(d - 1) * min(rx, ry) > r:
            return False
        ang = math.atan2(dy, dx) % (2 * math.pi)
        lo, hi = a0 % (2 * math.pi), a1 % (2 * math.pi)
        if end - start >= 360:
            return True
        return lo <= ang <= hi if lo <= hi else (ang >= lo or ang <= hi)

    c.fill(inside, (cx - rx - r, cy - ry - r, cx + rx + r, cy + ry + r), rgb)


def disc(c, rgb, cx, cy, rad):
    c.fill(lambda x, y: math.hypot(x - cx, y - cy) <= rad,
           (cx - rad, cy - rad, cx + rad, cy + rad), rgb)


def rounded_rect(c, rgb, x0, y0, x1, y1, rad):
    def inside(x, y):
        qx = min(max(x, x0 + rad), x1 - rad)
        qy = min(max(y, y0 + rad), y1 - rad)
        return x0 <= x <= x1 and y0 <= y <= y1 and math.hypot(x - qx, y - qy) <= rad
    c.fill(inside, (x0, y0, x1, y1), rgb)


# ---- a small stroke alphabet: glyphs in a box 1 wide, 1 high (x-height 0.62) ----

GLYPHS = {
    "K": (0.78, [[(0, 0), (0, 1)], [(0.72, 0), (0.04, 0.58)], [(0.26, 0.4), (0.74, 1)]]),
    "O": (0.96, [("arc", 0.48, 0.5, 0.46, 0.5)]),
    "o": (0.7, [("arc", 0.34, 0.69, 0.32, 0.31)]),
    "r": (0.48, [[(0, 0.38), (0, 1)], ("arcpart", 0.34, 0.72, 0.34, 0.34, 200, 300)]),
    "v": (0.68, [[(0, 0.38), (0.34, 1), (0.68, 0.38)]]),
    "e": (0.7, [[(0.03, 0.69), (0.66, 0.69)], ("arcpart", 0.34, 0.69, 0.32, 0.31, 40, 360)]),
    "x": (0.66, [[(0, 0.38), (0.66, 1)], [(0.66, 0.38), (0, 1)]]),
    "C": (0.86, [("arcpart", 0.5, 0.5, 0.46, 0.5, 40, 320)]),
}


def text(c, rgb, s, x, y, size, width, gap=0.16):
    """Draws s with its top left at (x, y), glyphs size pixels high."""
    for ch in s:
        adv, parts = GLYPHS[ch]
        for p in parts:
            if p[0] == "arc":
                _, cx, cy, rx, ry = p
                arc(c, rgb, x + cx * size, y + cy * size, rx * size, ry * size, width)
            elif p[0] == "arcpart":
                _, cx, cy, rx, ry, a0, a1 = p
                arc(c, rgb, x + cx * size, y + cy * size, rx * size, ry * size, width, a0, a1)
            else:
                stroke(c, rgb, [(x + px * size, y + py * size) for px, py in p], width)
        x += (adv + gap) * size
    return x


# ---- the pictures ----

def logo():
    w, h = 400, 48
    c = Canvas(w, h, (0, 0, 0))
    top, bottom = (18, 64, 122), (28, 120, 170)
    for y in range(h):
        for x in range(w):
            t = 0.65 * y / (h - 1) + 0.35 * x / (w - 1)
            c.px[y * w + x] = [top[i] + (bottom[i] - top[i]) * t for i in range(3)]
    gold, white = (244, 196, 68), (255, 255, 255)
    # The emblem: a shield with a key through it.
    shield = (255, 255, 255)
    def in_shield(x, y):
        if y < 6 or y > 43 or x < 10 or x > 42:
            return False
        if y <= 28:
            return True
        half = 16 * (1 - ((y - 28) / 15.5) ** 1.6)
        return abs(x - 26) <= half
    c.fill(in_shield, (10, 6, 42, 43), shield)
    arc(c, gold, 20.5, 24, 6.5, 6.5, 3.2)
    stroke(c, gold, [(27, 24), (38, 24)], 3.2)
    stroke(c, gold, [(34, 24), (34, 29)], 2.6)
    stroke(c, gold, [(37.5, 24), (37.5, 28)], 2.6)
    # The word mark and a line under it.
    end = text(c, white, "KoOrvex", 58, 9, 30, 3.6)
    stroke(c, gold, [(58, 42.5), (end - 4, 42.5)], 1.6)
    # Small dots to the right: the key's link to the computer.
    for i, x in enumerate(range(int(end) + 14, w - 16, 14)):
        disc(c, (150, 200, 230), x, 24, 2.2 - 0.05 * i)
    return c


def usb_key():
    c = Canvas(200, 100, (255, 255, 255))
    # The plug: a metal part with its two contacts.
    rounded_rect(c, (196, 200, 206), 8, 36, 46, 64, 2)
    rounded_rect(c, (120, 126, 134), 8, 36, 46, 64, 2)
    rounded_rect(c, (214, 218, 224), 10, 38, 44, 62, 1.5)
    rounded_rect(c, (90, 96, 104), 18, 43, 25, 49, 0.8)
    rounded_rect(c, (90, 96, 104), 29, 43, 36, 49, 0.8)
    # The body with a light along its top edge.
    rounded_rect(c, (34, 48, 72), 42, 22, 192, 78, 14)
    rounded_rect(c, (52, 70, 102), 46, 25, 188, 50, 11)
    rounded_rect(c, (34, 48, 72), 46, 38, 188, 74, 11)
    # The two buttons the user presses: OK (green) and C (red).
    disc(c, (20, 30, 46), 112, 51, 17)
    disc(c, (46, 160, 90), 112, 50, 15)
    text(c, (255, 255, 255), "OK", 98.5, 43, 14, 2.4, gap=0.2)
    disc(c, (20, 30, 46), 162, 51, 17)
    disc(c, (210, 60, 54), 162, 50, 15)
    text(c, (255, 255, 255), "C", 156, 43, 14, 2.6)
    # A small light that shows the key is waiting.
    disc(c, (255, 210, 90), 68, 50, 3.5)
    return c


def fingerprint():
    # As wide as the window shows it (200 x 100), the print in the middle.
    c = Canvas(200, 100, (255, 255, 255))
    ink = (24, 70, 130)
    # A loop print on a fingertip: ridges turn over a core and run down the
    # sides, a few of them ending early.
    c.clip = lambda x, y: ((x - 100) / 44) ** 2 + ((y - 54) / 46) ** 2 <= 1
    cx, cy = 100, 44
    for i in range(10):
        rx, ry = 3.5 + 4.6 * i, 5 + 4.6 * i
        arc(c, ink, cx, cy, rx, ry, 2.2, 180, 360)
        spread = 0.9 * i + 2
        left = [(cx - rx, cy), (cx - rx - spread * 0.3, cy + 14), (cx - rx - spread, cy + 64)]
        right = [(cx + rx, cy), (cx + rx + spread * 0.3, cy + 14), (cx + rx + spread, cy + 64)]
        if i in (3, 7):
            right = right[1:]  # a ridge that ends
        if i == 5:
            left = left[:2]
        stroke(c, ink, left, 2.2)
        stroke(c, ink, right, 2.2)
    return c


# ---- file formats ----

def write_bmp(path, c):
    rows = c.rows()
    stride = (c.w * 3 + 3) & ~3
    data = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        line += b"\0" * (stride - len(line))
        data += line
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, c.w, c.h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def write_png(path, c):
    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in c.rows())

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", c.w, c.h, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def lzw(indices, min_size):
    """GIF's variable-length LZW, as a byte string of sub-blocks."""
    clear, stop = 1 << min_size, (1 << min_size) + 1
    table = {bytes([i]): i for i in range(clear)}
    size, next_code = min_size + 1, stop + 1
    out, bits, nbits = bytearray(), 0, 0

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    emit(clear)
    cur = b""
    for i in indices:
        nxt = cur + bytes([i])
        if nxt in table:
            cur = nxt
            continue
        emit(table[cur])
        if next_code < 4096:
            table[nxt] = next_code
            next_code += 1
            if next_code - 1 == (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {bytes([k]): k for k in range(clear)}
            size, next_code = min_size + 1, stop + 1
        cur = bytes([i])
    emit(table[cur])
    emit(stop)
    if nbits:
        out.append(bits & 0xFF)
    blocks = bytearray()
    for k in range(0, len(out), 255):
        part = out[k:k + 255]
        blocks += bytes([len(part)]) + part
    return bytes(blocks) + b"\0"


def write_gif(path, c):
    """Two colours blended in 256 steps: white paper and the ink."""
    rows = c.rows()
    paper, ink = (255, 255, 255), (24, 70, 130)
    palette = bytearray()
    for k in range(256):
        t = k / 255
        palette += bytes(int(round(paper[i] + (ink[i] - paper[i]) * t)) for i in range(3))
    indices = []
    for row in rows:
        for px in row:
            t = (255 - px[0]) / (255 - ink[0])
            indices.append(max(0, min(255, int(round(t * 255)))))
    head = b"GIF89a" + struct.pack("<HHBBB", c.w, c.h, 0xF7, 0, 0) + bytes(palette)
    image = b"\x2c" + struct.pack("<HHHHB", 0, 0, c.w, c.h, 0)
    with open(path, "wb") as f:
        f.write(head + image + bytes([8]) + lzw(indices, 8) + b"\x3b")


def main():
    res = os.path.join(os.path.dirname(os.path.abspath(__file__)), "res")
    write_bmp(os.path.join(res, "Logo_Long.bmp"), logo())
    write_png(os.path.join(res, "USBKey_Confirm.png"), usb_key())
    write_gif(os.path.join(res, "USBKey_Fingerprint_Confirm.gif"), fingerprint())


if __name__ == "__main__":
    main()
