#!/usr/bin/env python3
"""Draws the Max package's icon: icon.py OUT.png

A 500 x 500 RGB PNG, the tile Max's package manager shows: a "Q" ring that the
stereo signal passes through, over a few piano-roll notes for the MIDI. Every
shape is a distance field, so edges are smoothed without supersampling; only
the standard library is used (zlib and struct write the PNG), so the build
needs nothing beyond Python 3 and the picture is the same on every machine.
"""
import math
import struct
import sys
import zlib

SIZE = 500

TOP = (18, 28, 44)
BOTTOM = (22, 64, 78)
RING = (242, 165, 65)
LEFT_WAVE = (91, 209, 215)
RIGHT_WAVE = (167, 232, 189)
NOTE = (236, 240, 244)

RING_CENTRE = (250.0, 215.0)
RING_RADIUS = 140.0
RING_HALF_WIDTH = 19.0
TAIL = ((305.0, 292.0), (372.0, 384.0))
WAVE_HALF_WIDTH = 6.0
# (centre line, phase, amplitude, colour) of the left and the right channel.
WAVES = [(190.0, 0.0, 34.0, LEFT_WAVE), (240.0, 1.3, 26.0, RIGHT_WAVE)]
# (left, top, right, bottom) of each note in the piano roll.
NOTES = [(70, 420, 150, 444), (170, 400, 260, 424), (280, 440, 330, 464), (350, 420, 440, 444)]
NOTE_RADIUS = 8.0


def wave(x, centre, phase, amplitude):
    """The wave's height at x and its slope."""
    k = 2 * math.pi / 210.0
    return (centre + amplitude * math.sin(k * x + phase), amplitude * k * math.cos(k * x + phase))


def cover(distance):
    """Share of a pixel inside a shape whose edge lies `distance` pixels away (negative: inside)."""
    return min(1.0, max(0.0, 0.5 - distance))


def capsule(px, py, a, b, half_width):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - half_width


def rounded_box(px, py, box, radius):
    left, top, right, bottom = box
    cx, cy = (left + right) / 2, (top + bottom) / 2
    qx = abs(px - cx) - (right - left) / 2 + radius
    qy = abs(py - cy) - (bottom - top) / 2 + radius
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - radius


def blend(under, over, share):
    return tuple(u + (o - u) * share for u, o in zip(under, over))


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    colour = blend(TOP, BOTTOM, py / SIZE)
    # The waves run under the ring, faded towards the edges of the tile.
    fade = min(1.0, min(px, SIZE - px) / 60.0)
    for centre, phase, amplitude, wave_colour in WAVES:
        if abs(py - centre) > amplitude + WAVE_HALF_WIDTH + 2:
            continue
        height, slope = wave(px, centre, phase, amplitude)
        distance = abs(py - height) / math.sqrt(1.0 + slope * slope) - WAVE_HALF_WIDTH
        colour = blend(colour, wave_colour, cover(distance) * fade)
    ring = abs(math.hypot(px - RING_CENTRE[0], py - RING_CENTRE[1]) - RING_RADIUS) - RING_HALF_WIDTH
    ring = min(ring, capsule(px, py, *TAIL, RING_HALF_WIDTH))
    colour = blend(colour, RING, cover(ring))
    for box in NOTES:
        if not (box[0] - 2 <= px <= box[2] + 2 and box[1] - 2 <= py <= box[3] + 2):
            continue
        colour = blend(colour, NOTE, cover(rounded_box(px, py, box, NOTE_RADIUS)) * 0.9)
    return colour


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + bytes(row) for row in rows)  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: icon.py OUT.png")
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            row.extend(round(c) for c in pixel(x, y))
        rows.append(row)
    with open(sys.argv[1], "wb") as out:
        out.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
