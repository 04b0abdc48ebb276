#!/usr/bin/env python3
"""Draws the pictures of KoKeyManager's windows into res/ (standard library
only; the drawing and file helpers are those of the prompt server's script):

  ManagerTool.ico    32 x 32, the program's window icon
  DEV.ico            16 x 16, a key row of the key tree
  CERT.ico           16 x 16, a certificate row
  LeftHand.png       220 x 286, the left hand under the finger buttons 1 to 5
  RightHand.png      220 x 286, the right hand under the finger buttons 6 to 10
  FP_NONE.bmp        28 x 28, a finger button without a registered finger
  FP_SUCCESS.bmp     28 x 28, a finger button with a registered finger

The logo at the top of the main and certificate windows is the product logo
the prompt server's res/ already holds (Logo_Long.bmp).
Run it again after changing a drawing: python3 src/manager/windows/draw_res_images.py
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "prompt-ui"))
from draw_res_images import (Canvas, arc, disc, rounded_rect, stroke,  # noqa: E402
                             write_bmp, write_png)

# Finger-tip pad centres of the left hand, little finger to thumb, in the
# picture's pixels; the layout puts the finger buttons over them.
LEFT_TIPS = [(29, 68), (64, 23), (108, 8), (152, 23), (198, 108)]
LEFT_BASES = [(62, 168), (88, 148), (112, 144), (138, 150), (166, 200)]
SKIN, LINE = (250, 222, 196), (170, 120, 90)


def hand(mirror):
    w, h = 220, 286
    c = Canvas(w, h, (255, 255, 255))
    fx = (lambda x: w - x) if mirror else (lambda x: x)
    fingers = [((fx(bx), by), (fx(tx), ty)) for (bx, by), (tx, ty) in zip(LEFT_BASES, LEFT_TIPS)]
    widths = [26, 29, 30, 29, 32]
    x0, x1 = sorted((fx(42), fx(176)))
    for (base, tip), wd in zip(fingers, widths):
        stroke(c, LINE, [base, tip], wd + 4)
    rounded_rect(c, LINE, x0 - 2, 134, x1 + 2, 272, 44)
    wx0, wx1 = sorted((fx(72), fx(152)))
    rounded_rect(c, LINE, wx0 - 2, 240, wx1 + 2, 286, 6)
    for (base, tip), wd in zip(fingers, widths):
        stroke(c, SKIN, [base, tip], wd)
    rounded_rect(c, SKIN, x0, 136, x1, 270, 42)
    rounded_rect(c, SKIN, wx0, 240, wx1, 286, 5)
    # Nails and a crease, so the picture reads as the back of a hand.
    for (base, tip), wd in zip(fingers, widths):
        dx, dy = tip[0] - base[0], tip[1] - base[1]
        n = (dx * dx + dy * dy) ** 0.5
        nx, ny = tip[0] - dx / n * 2, tip[1] - dy / n * 2
        disc(c, (255, 238, 226), nx, ny, wd * 0.28)
    arc(c, LINE, fx(110), 200, 30, 14, 1.4, 200, 340)
    return c


def finger_mark(registered):
    c = Canvas(28, 28, (255, 255, 255))
    ink = (40, 150, 80) if registered else (170, 176, 184)
    c.clip = lambda x, y: ((x - 14) / 11) ** 2 + ((y - 14.5) / 13) ** 2 <= 1
    for i in range(5):
        arc(c, ink, 14, 12, 1.5 + 2.6 * i, 2.2 + 2.6 * i, 1.3, 180, 360)
        stroke(c, ink, [(14 - 1.5 - 2.6 * i, 12), (14 - 2 - 2.8 * i, 28)], 1.3)
        stroke(c, ink, [(14 + 1.5 + 2.6 * i, 12), (14 + 2 + 2.8 * i, 28)], 1.3)
    c.clip = None
    if registered:
        disc(c, (255, 255, 255), 21, 21, 6.5)
        disc(c, (40, 150, 80), 21, 21, 5.5)
        stroke(c, (255, 255, 255), [(18, 21), (20.3, 23.4), (24, 18.6)], 1.6)
    return c


def usb_key_icon(size):
    c = Canvas(size, size, (255, 255, 255))
    s = size / 16
    rounded_rect(c, (150, 156, 164), 0.5 * s, 5.5 * s, 5 * s, 10.5 * s, 0.6 * s)
    rounded_rect(c, (34, 48, 72), 4 * s, 3.5 * s, 15.5 * s, 12.5 * s, 2.5 * s)
    disc(c, (46, 160, 90), 11 * s, 8 * s, 2 * s)
    return c


def cert_icon():
    c = Canvas(16, 16, (255, 255, 255))
    rounded_rect(c, (120, 130, 150), 1, 2, 15, 13, 1)
    rounded_rect(c, (250, 250, 244), 2, 3, 14, 12, 0.6)
    for y in (5, 7, 9):
        stroke(c, (120, 140, 170), [(4, y), (9, y)], 0.9)
    disc(c, (210, 60, 54), 11.5, 10, 2.6)
    stroke(c, (210, 60, 54), [(10.5, 12), (10, 15)], 1.2)
    stroke(c, (210, 60, 54), [(12.5, 12), (13, 15)], 1.2)
    return c


def tool_icon():
    c = usb_key_icon(32)
    # A shield over the key: the manager looks after it.
    rounded_rect(c, (255, 255, 255), 16, 1, 31, 18, 3)
    rounded_rect(c, (244, 196, 68), 17, 2, 30, 17, 3)
    stroke(c, (255, 255, 255), [(20, 9.5), (22.6, 12.5), (27, 6.5)], 2)
    return c


def write_ico(path, c):
    """A one-image icon: 32-bit BGRA bitmap (opaque) and an empty AND mask."""
    rows = c.rows()
    xor = bytearray()
    for row in reversed(rows):
        for r, g, b in row:
            xor += bytes((b, g, r, 255))
    mask_stride = ((c.w + 31) // 32) * 4
    mask = b"\0" * (mask_stride * c.h)
    info = struct.pack("<IiiHHIIiiII", 40, c.w, 2 * c.h, 1, 32, 0, len(xor) + len(mask),
                       0, 0, 0, 0)
    image = info + bytes(xor) + mask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", c.w % 256, c.h % 256, 0, 0, 1, 32, len(image), 6 + 16)
    with open(path, "wb") as f:
        f.write(header + entry + image)


def main():
    res = os.path.join(HERE, "res")
    write_ico(os.path.join(res, "ManagerTool.ico"), tool_icon())
    write_ico(os.path.join(res, "DEV.ico"), usb_key_icon(16))
    write_ico(os.path.join(res, "CERT.ico"), cert_icon())
    write_png(os.path.join(res, "LeftHand.png"), hand(False))
    write_png(os.path.join(res, "RightHand.png"), hand(True))
    write_bmp(os.path.join(res, "FP_NONE.bmp"), finger_mark(False))
    write_bmp(os.path.join(res, "FP_SUCCESS.bmp"), finger_mark(True))


if __name__ == "__main__":
    main()
