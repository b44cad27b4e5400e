#!/usr/bin/env python3
"""Draws the Windows module's default icon (src/platform/module_win32.ico):
a plain box with an arrow pointing out of it, 32x32 pixels in the 16
standard colours, the smallest form that every Windows shows (it scales it
down where it shows a 16x16 icon; an image of that size of its own would
cost the module another 512 bytes). Run it again after a change to the
drawing; the build takes the .ico as it is."""
import struct
import sys

# The 16 standard colours (RGB); the drawing uses four of them.
PALETTE = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
           (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
           (255, 0, 255), (0, 255, 255), (255, 255, 255)]
CLEAR, OUTLINE, BOX, LID, ARROW = None, 0, 3, 11, 12


def draw(n):
    """The picture at n x n pixels, top row first: None where it is clear."""
    px = [[CLEAR] * n for _ in range(n)]
    s = n / 32
    box_top, box_bottom, left, right = int(14 * s), n - 1 - int(2 * s), int(3 * s), n - 1 - int(3 * s)
    for y in range(box_top, box_bottom + 1):
        for x in range(left, right + 1):
            edge = y in (box_top, box_bottom) or x in (left, right)
            px[y][x] = OUTLINE if edge else (LID if y < box_top + max(2, int(5 * s)) else BOX)
    # An arrow rising out of the box: a shaft and a head.
    mid = n // 2
    shaft = max(1, int(2 * s))
    for y in range(int(6 * s), box_top + int(8 * s)):
        for x in range(mid - shaft, mid + shaft):
            px[y][x] = ARROW
    head = int(7 * s)
    for i in range(head):
        y = int(1 * s) + i
        for x in range(mid - i - 1, mid + i + 1):
            if 0 <= x < n:
                px[y][x] = ARROW
    return px


def image(n):
    px = draw(n)
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    xor_row = (n // 2 + 3) // 4 * 4
    and_row = (n // 8 + 3) // 4 * 4
    xor = bytearray()
    mask = bytearray()
    for y in reversed(range(n)):  # bottom row first
        row = bytearray(xor_row)
        bits = bytearray(and_row)
        for x in range(n):
            c = px[y][x]
            if c is None:
                bits[x // 8] |= 0x80 >> (x % 8)
                c = 0
            row[x // 2] |= c << (4 if x % 2 == 0 else 0)
        xor += row
        mask += bits
    return header + palette + bytes(xor) + bytes(mask)


def main(path):
    sizes = (32,)
    images = [image(n) for n in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', n, n, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    out += b''.join(images)
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'src/platform/module_win32.ico')
