#!/usr/bin/env python3
"""Reads qmr files with nothing but the standard library and checks what vorn_pinv wrote.

  qmrcheck.py dump FILE             every image block: number, chain, size, geometry keys and
                                    pixel rows ("D" for a dummy pixel)
  qmrcheck.py same FILE:N FILE:M    the pixels of two images agree (dummies at the same places)
  qmrcheck.py pinv OUT:N IN1:N1 IN2:N2 [--sum] [--var]
                                    image N of OUT is the combination of image N1 of IN1 with
                                    image N2 of IN2 reflected through its beam center: the
                                    area-weighted mean over each output pixel (the sum of both
                                    area integrals with --sum); with --var also the variance block
  qmrcheck.py centerdiff DIFF:N IN:N OUT:N
                                    image N of DIFF is image N of IN minus that image reflected
                                    through the beam center of image N of OUT: the mean over the
                                    mirrored pixel (a dummy where it or the pixel is not valid)

The expected values are computed here from the exact overlaps of every output pixel with the
input pixels, independently of the program's own resampling code.
"""

import struct
import sys
import zlib

MIN_DDUMMY = 0.1
ACC_DUMMY = 1e-5
IPOL_MIN = 0.5


def decode_value(raw):
    text = raw.strip()
    if len(text) >= 2 and text.startswith('"') and text.endswith('"'):
        text = text[1:-1]
    out = []
    i = 0
    escapes = {"l": "\n", "(": "{", ")": "}", ":": ";", "s": " ", "t": "\t", "n": "\n", "r": "\r"}
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            out.append(escapes.get(text[i + 1], text[i + 1]))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def read_blocks(path):
    """Every block of the file as (symbols, binary bytes)."""
    with open(path, "rb") as f:
        buf = f.read()
    blocks = []
    pos = 0
    while True:
        start = buf.find(b"{", pos)
        if start < 0:
            break
        end = buf.find(b"\r\n}\n", start)
        if end < 0:
            raise ValueError("%s: header without end at byte %d" % (path, start))
        symbols = {}
        for line in buf[start + 1:end].split(b"\r\n"):
            line = line.decode("latin-1").strip()
            if not line:
                continue
            if not line.endswith(";") or " = " not in line:
                raise ValueError("%s: bad header line %r" % (path, line))
            key, _, value = line[:-1].partition(" = ")
            symbols[key.strip()] = decode_value(value)
        binary = end + 4
        size = int(symbols.get("QMR_BinarySize", symbols.get("Size", "0")))
        blocks.append((symbols, buf[binary:binary + size]))
        pos = binary + size
    return blocks


class Image:
    def __init__(self, number, chain, symbols, data):
        self.number = number
        self.chain = chain
        self.keys = symbols
        self.dim1 = int(symbols["Dim_1"])
        self.dim2 = int(symbols["Dim_2"])
        count = self.dim1 * self.dim2
        if symbols.get("DataType", "FloatValue") != "FloatValue":
            raise ValueError("data type %s not handled" % symbols.get("DataType"))
        compression = symbols.get("Compression", "None")
        if compression == "GzipCompression":
            data = zlib.decompress(data, 16 + zlib.MAX_WBITS)
        elif compression != "None":
            raise ValueError("compression %s not handled" % compression)
        order = "<" if symbols.get("ByteOrder", "HighByteFirst") == "LowByteFirst" else ">"
        self.values = list(struct.unpack(order + "%df" % count, data[:4 * count]))

    def at(self, i1, i2):
        return self.values[i2 * self.dim1 + i1]

    def float_key(self, key, default=None):
        if key in self.keys:
            return float(self.keys[key])
        return default

    def dummy(self):
        """Dummy and tolerance as the program derives them from a file header."""
        if "Dummy" not in self.keys:
            return 0.0, MIN_DDUMMY
        d = float(self.keys["Dummy"])
        ddset = max(MIN_DDUMMY, abs(d) * ACC_DUMMY)
        dd = float(self.keys["DDummy"]) if "DDummy" in self.keys else ddset
        return d, max(dd, ddset)

    def is_dummy(self, value):
        d, dd = self.dummy()
        return abs(d) > max(dd, MIN_DDUMMY) and abs(value - d) <= dd


def read_images(path):
    """Images by (chain, number); chain 1 for data, -1 for variances."""
    images = {}
    for symbols, data in read_blocks(path):
        ident = symbols.get("QMR_DataBlockID", "")
        key, _, chain_key = ident.partition(".")
        if chain_key == "Image.Psd":
            chain = 1
        elif chain_key == "Image.Error":
            chain = -1
        else:
            continue
        images[(chain, int(key))] = Image(int(key), chain, symbols, data)
    return images


def image_arg(text):
    path, _, number = text.rpartition(":")
    return path, int(number)


def get_image(path, number, chain=1):
    images = read_images(path)
    if (chain, number) not in images:
        raise SystemExit("%s: no image %d in chain %d" % (path, number, chain))
    return images[(chain, number)]


def fmt(value):
    return "%.7g" % value


def dump(path):
    for (chain, number), img in sorted(read_images(path).items(), key=lambda kv: (-kv[0][0], kv[0][1])):
        kind = "image" if chain == 1 else "variance"
        print("%s %d: %d x %d" % (kind, number, img.dim1, img.dim2))
        for key in ("Dummy", "DDummy", "Offset_1", "Offset_2", "Center_1", "Center_2", "Title"):
            if key in img.keys:
                print("  %s = %s" % (key, img.keys[key]))
        for i2 in range(img.dim2):
            row = ["D" if img.is_dummy(img.at(i1, i2)) else fmt(img.at(i1, i2))
                   for i1 in range(img.dim1)]
            print("  " + " ".join(row))


def close(a, b):
    return abs(a - b) <= 1e-6 + 1e-5 * max(abs(a), abs(b))


def same(arg_a, arg_b):
    a = get_image(*image_arg(arg_a))
    b = get_image(*image_arg(arg_b))
    if (a.dim1, a.dim2) != (b.dim1, b.dim2):
        print("sizes differ: %d x %d and %d x %d" % (a.dim1, a.dim2, b.dim1, b.dim2))
        return 1
    bad = 0
    for i2 in range(a.dim2):
        for i1 in range(a.dim1):
            va, vb = a.at(i1, i2), b.at(i1, i2)
            da, db = a.is_dummy(va), b.is_dummy(vb)
            if da != db or (not da and not close(va, vb)):
                bad += 1
                if bad <= 5:
                    print("pixel (%d,%d): %s and %s" % (i1, i2, fmt(va), fmt(vb)))
    print("same: %s" % ("ok" if bad == 0 else "%d pixels differ" % bad))
    return 1 if bad else 0


def overlaps(lo, hi, dim):
    """Pixels k (covering index coordinates k-0.5 ... k+0.5) of 0 ... dim-1 that the interval
    lo ... hi overlaps, with the length of the overlap."""
    if lo > hi:
        lo, hi = hi, lo
    result = []
    for k in range(dim):
        length = min(hi, k + 0.5) - max(lo, k - 0.5)
        if length > 1e-12:
            result.append((k, length))
    return result


class Source:
    """An input image placed in the Center reference system, optionally reflected."""

    def __init__(self, img, var, reflect):
        self.img = img
        self.var = var
        self.sign = -1.0 if reflect else 1.0
        self.off = []
        for c in (1, 2):
            offset = img.float_key("Offset_%d" % c, 0.0)
            center = img.float_key("Center_%d" % c)
            if center is None:
                raise SystemExit("input image %d has no Center_%d" % (img.number, c))
            self.off.append(offset - center + 0.5)

    def index(self, world, c):
        return self.sign * world - self.off[c]

    def integrate(self, w1, w2):
        """Sum, valid area, variance sum and variance weight over the world rectangle
        w1 x w2; the variance sum is None when a covered pixel has an unknown variance."""
        img = self.img
        cols = overlaps(self.index(w1[0], 0), self.index(w1[1], 0), img.dim1)
        rows = overlaps(self.index(w2[0], 1), self.index(w2[1], 1), img.dim2)
        total = weight = varsum = 0.0
        known = bool(cols and rows)
        for k2, l2 in rows:
            for k1, l1 in cols:
                value = img.at(k1, k2)
                if img.is_dummy(value):
                    continue
                w = l1 * l2
                total += w * value
                weight += w
                v = self.var.at(k1, k2) if self.var is not None else 0.0
                if v < 0:
                    known = False
                varsum += w * v
        return total, weight, (varsum if known else None)


def pinv(args):
    with_sum = "--sum" in args
    with_var = "--var" in args
    paths = [a for a in args if not a.startswith("--")]
    out_path, out_number = image_arg(paths[0])
    out = get_image(out_path, out_number)
    sources = []
    for text, reflect in ((paths[1], False), (paths[2], True)):
        path, number = image_arg(text)
        images = read_images(path)
        img = images[(1, number)]
        sources.append(Source(img, images.get((-1, number)), reflect))
    out_var = get_image(out_path, out_number, -1) if with_var else None

    placement = Source(out, None, False)
    d, dd = out.dummy()
    checked = dummies = bad = 0
    for i2 in range(out.dim2):
        for i1 in range(out.dim1):
            # The output pixel's borders in world coordinates.
            w1 = (i1 - 0.5 + placement.off[0], i1 + 0.5 + placement.off[0])
            w2 = (i2 - 0.5 + placement.off[1], i2 + 0.5 + placement.off[1])
            (s1, g1, e1), (s2, g2, e2) = (s.integrate(w1, w2) for s in sources)
            got = out.at(i1, i2)
            valid = [g >= IPOL_MIN and g >= 1e-32 for g in (g1, g2)]
            if not any(valid):
                expected = None
            elif with_sum:
                expected = s1 + s2
            else:
                expected = (s1 + s2) / (g1 + g2)
            problem = None
            if expected is None:
                dummies += 1
                if not out.is_dummy(got):
                    problem = "expected a dummy, got %s" % fmt(got)
            elif out.is_dummy(got) or not close(got, expected):
                problem = "expected %s, got %s" % (fmt(expected), fmt(got))
            if problem is None and out_var is not None:
                gotv = out_var.at(i1, i2)
                if expected is None:
                    if abs(gotv + 1.0) > 0.1:
                        problem = "expected variance -1, got %s" % fmt(gotv)
                else:
                    ev1, ew1 = (e1, g1) if e1 is not None else (0.0, 0.0)
                    ev2, ew2 = (e2, g2) if e2 is not None else (0.0, 0.0)
                    ev = ev1 + ev2
                    if not with_sum:
                        ev = ev / (ew1 + ew2) ** 2
                    if not close(gotv, ev):
                        problem = "expected variance %s, got %s" % (fmt(ev), fmt(gotv))
            if problem is not None:
                bad += 1
                if bad <= 5:
                    print("pixel (%d,%d): %s" % (i1, i2, problem))
            checked += 1
    print("pinv image %d: %s (%d pixels, %d not covered)" %
          (out_number, "ok" if bad == 0 else "%d wrong" % bad, checked, dummies))
    return 1 if bad else 0


def centerdiff(args):
    diff = get_image(*image_arg(args[0]))
    img = get_image(*image_arg(args[1]))
    out = get_image(*image_arg(args[2]))
    center = [out.float_key("Center_%d" % c) - out.float_key("Offset_%d" % c, 0.0) - 0.5
              for c in (1, 2)]
    checked = dummies = bad = 0
    for i2 in range(img.dim2):
        rows = overlaps(2 * center[1] - i2 - 0.5, 2 * center[1] - i2 + 0.5, img.dim2)
        for i1 in range(img.dim1):
            cols = overlaps(2 * center[0] - i1 - 0.5, 2 * center[0] - i1 + 0.5, img.dim1)
            total = weight = 0.0
            for k2, l2 in rows:
                for k1, l1 in cols:
                    value = img.at(k1, k2)
                    if not img.is_dummy(value):
                        total += l1 * l2 * value
                        weight += l1 * l2
            value = img.at(i1, i2)
            got = diff.at(i1, i2)
            problem = None
            if img.is_dummy(value) or weight < IPOL_MIN:
                dummies += 1
                if not diff.is_dummy(got):
                    problem = "expected a dummy, got %s" % fmt(got)
            else:
                mirrored = total / weight
                expected = value - mirrored
                # The program forms the borders of the mirrored pixel in float.
                if diff.is_dummy(got) or abs(got - expected) > 1e-6 + 1e-5 * (abs(value) + abs(mirrored)):
                    problem = "expected %s, got %s" % (fmt(expected), fmt(got))
            if problem is not None:
                bad += 1
                if bad <= 5:
                    print("pixel (%d,%d): %s" % (i1, i2, problem))
            checked += 1
    print("centerdiff image %d: %s (%d pixels, %d dummies)" %
          (diff.number, "ok" if bad == 0 else "%d wrong" % bad, checked, dummies))
    return 1 if bad else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "dump":
        for path in argv[2:]:
            dump(path)
        return 0
    if len(argv) == 4 and argv[1] == "same":
        return same(argv[2], argv[3])
    if len(argv) >= 5 and argv[1] == "pinv":
        return pinv(argv[2:])
    if len(argv) == 5 and argv[1] == "centerdiff":
        return centerdiff(argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
