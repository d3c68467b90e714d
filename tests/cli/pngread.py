#!/usr/bin/env python3
"""Reads PNG files with nothing but the standard library and checks what qmr2png drew.

  pngread.py info FILE          size, bit depth, colour type and chunks; every chunk's CRC and
                                the image data are checked
  pngread.py dump FILE          the pixel rows from the top: a gray level where R = G = B,
                                else R,G,B
  pngread.py same A B           both files hold the same pixels
  pngread.py check PNG QMR:N [--var] [--log] [--min V] [--max V] [--pmin P] [--pmax P]
                     [--dummy R,G,B]
                                the gray picture PNG shows image N of QMR (its variance block
                                with --var) as documented: limits from the options or from
                                percentiles of the valid pixels, pixel (1,1) at the lower left,
                                invalid pixels in the dummy colour

The qmr file is read with qmrcheck.py's own reader; the expected levels are computed here.
"""

import math
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qmrcheck  # noqa: E402

SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 4: 2, 6: 4}


class PngError(Exception):
    pass


def read_png(path):
    """(width, height, colour type, chunk names, rows of pixel tuples)."""
    with open(path, "rb") as f:
        buf = f.read()
    if not buf.startswith(SIGNATURE):
        raise PngError("no PNG signature")
    pos = len(SIGNATURE)
    names = []
    header = None
    idat = b""
    while True:
        if pos + 8 > len(buf):
            raise PngError("file ends inside a chunk header")
        length, name = struct.unpack(">I4s", buf[pos:pos + 8])
        body = buf[pos + 8:pos + 8 + length]
        if len(body) != length or pos + 12 + length > len(buf):
            raise PngError("chunk %r is cut off" % name)
        (crc,) = struct.unpack(">I", buf[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(name + body) != crc:
            raise PngError("bad CRC in chunk %r" % name)
        names.append(name.decode("latin-1"))
        if name == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif name == b"IDAT":
            idat += body
        pos += 12 + length
        if name == b"IEND":
            break
    if pos != len(buf):
        raise PngError("%d bytes after IEND" % (len(buf) - pos))
    if header is None or names[0] != "IHDR":
        raise PngError("IHDR is not the first chunk")
    width, height, depth, ctype, compression, filt, interlace = header
    if depth != 8 or ctype not in CHANNELS or compression or filt or interlace:
        raise PngError("unhandled format: depth %d, colour type %d, interlace %d"
                       % (depth, ctype, interlace))
    bpp = CHANNELS[ctype]
    raw = zlib.decompress(idat)
    stride = width * bpp
    if len(raw) != height * (stride + 1):
        raise PngError("image data holds %d bytes, not %d" % (len(raw), height * (stride + 1)))
    rows = []
    prior = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = a
            elif kind == 2:
                pred = b
            elif kind == 3:
                pred = (a + b) // 2
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            else:
                raise PngError("bad filter type %d in row %d" % (kind, y))
            line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * bpp:(x + 1) * bpp]) for x in range(width)])
        prior = line
    return width, height, ctype, names, rows


def pixel_text(px):
    if len(px) >= 3 and px[0] == px[1] == px[2]:
        return str(px[0])
    return ",".join(str(c) for c in px)


def info(path):
    width, height, ctype, names, _ = read_png(path)
    print("%d x %d, 8 bits, colour type %d, chunks %s" % (width, height, ctype, " ".join(names)))


def dump(path):
    _, _, _, _, rows = read_png(path)
    for row in rows:
        print(" ".join(pixel_text(px) for px in row))


def same(path_a, path_b):
    a = read_png(path_a)
    b = read_png(path_b)
    if a[:3] != b[:3] or a[4] != b[4]:
        print("differ: %s and %s" % (path_a, path_b))
        return 1
    print("same")
    return 0


def percentile(values, p):
    if not values:
        return None
    pos = p / 100.0 * (len(values) - 1)
    lower = int(math.floor(pos))
    upper = min(lower + 1, len(values) - 1)
    frac = pos - lower
    a, b = values[lower], values[upper]
    return a if frac == 0.0 else a + frac * (b - a)


def level(value, lo, hi, log):
    if log:
        if value <= 0:
            return 0
        value, lo, hi = math.log10(value), math.log10(lo), math.log10(hi)
    if lo == hi:
        return 255 if value > lo else 0
    t = min(1.0, max(0.0, (value - lo) / (hi - lo)))
    return int(math.floor(t * 255.0 + 0.5))


def check(args):
    png = args[0]
    path, number = qmrcheck.image_arg(args[1])
    opts = {"--min": None, "--max": None, "--pmin": 1.0, "--pmax": 99.5, "--dummy": "255,0,255"}
    flags = set()
    rest = args[2:]
    while rest:
        if rest[0] in ("--var", "--log"):
            flags.add(rest.pop(0))
        else:
            key, value = rest.pop(0), rest.pop(0)
            opts[key] = value if key == "--dummy" else float(value)
    variance = "--var" in flags
    log = "--log" in flags
    img = qmrcheck.get_image(path, number, -1 if variance else 1)
    for key in ("RasterOrientation", "DataRasterConfiguration"):
        if img.keys.get(key, "1") != "1":
            raise SystemExit("check handles images in orientation 1 only")

    def valid(v):
        if math.isnan(v) or math.isinf(v):
            return False
        return v >= 0 if variance else not img.is_dummy(v)

    values = sorted(v for v in img.values if valid(v) and (v > 0 or not log))
    lo = opts["--min"] if opts["--min"] is not None else percentile(values, opts["--pmin"])
    hi = opts["--max"] if opts["--max"] is not None else percentile(values, opts["--pmax"])
    dummy = tuple(int(c) for c in opts["--dummy"].split(","))
    print("limits %.9g %.9g" % (lo, hi))

    width, height, ctype, _, rows = read_png(png)
    if (width, height) != (img.dim1, img.dim2) or ctype != 2:
        print("check: %d x %d colour type %d, expected %d x %d RGB"
              % (width, height, ctype, img.dim1, img.dim2))
        return 1
    bad = 0
    for j, row in enumerate(rows):
        i2 = height - 1 - j
        for i1, px in enumerate(row):
            v = img.at(i1, i2)
            want = dummy if not valid(v) else (level(v, lo, hi, log),) * 3
            if px != want:
                bad += 1
                if bad <= 5:
                    print("pixel (%d,%d) value %.9g: %s, expected %s"
                          % (i1, i2, v, pixel_text(px), pixel_text(want)))
    print("check: %s" % ("ok" if bad == 0 else "%d pixels differ" % bad))
    return 1 if bad else 0


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        if argv[1] == "info":
            info(argv[2])
        elif argv[1] == "dump":
            dump(argv[2])
        elif argv[1] == "same" and len(argv) == 4:
            return same(argv[2], argv[3])
        elif argv[1] == "check" and len(argv) >= 4:
            return check(argv[2:])
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (PngError, OSError, zlib.error) as e:
        print("%s: %s" % (argv[2], e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
