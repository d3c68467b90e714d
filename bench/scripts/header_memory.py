#!/usr/bin/env python3
"""Peak memory of reading large headers: terminated and unterminated headers of 1 MB to 1 GB,
as the only block of a file and as a second block behind an image 1 that alone is read.

  header_memory.py BUILD_DIR [--max-mb N] [--max-terminated-mb N] [--dir DIR]

Each case runs in its own process, which opens the file "read" through the Python module and
reads one value of image 1 (so that the header of image 1 is read whole, and every other block
only located). The large header is image 1 (keys "Key000000001 = value 1 ;", or "=;" repeated:
symbols of an empty key) or image 2 behind a small image 1 (the same keys, or keys that begin
with "QMR_", which location reads). Reported: the size of the header, the peak resident memory of that process (VmHWM) less
the peak of the same process on a file of one small image (the interpreter, numpy and the
module), its ratio to the header size, and whether the read succeeded. Terminated headers of
image 1 are held whole, so they are measured only up to --max-terminated-mb (default 256: some
2.5 GB of memory). Files are written into
DIR (default: a temporary directory), one at a time, and removed.
"""

import argparse
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
from vorn import _core
ok = "ok"
try:
    s = _core.Stream(sys.argv[2].encode())
    s.values(1, 1, [b"Title"])
except Exception as e:
    ok = type(e).__name__
# The peak of this process image (ru_maxrss would keep the parent's peak across exec).
hwm = [l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0].split()[1]
print(hwm, ok)
"""

IMAGE = (b"QMR_DataBlockID = 1.Image.Psd ;\r\nQMR_BinarySize = 512 ;\r\n"
         b"Dim_1 = 128 ;\r\nDim_2 = 1 ;\r\nTitle = small ;\r\n")


def block(keys_bytes, number, terminated, writer, prefix=b"", empty=False):
    """Writes a block of image `number` whose header holds about `keys_bytes` bytes of keys
    (named with `prefix`, or with `empty` the symbol "=;" repeated) right after its format
    keys."""
    head, tail = IMAGE.replace(b"1.Image.Psd", b"%d.Image.Psd" % number).split(b"Dim_1", 1)
    tail = b"Dim_1" + tail
    writer.write(b"{\r\n" + head)
    written = len(head) + len(tail) + 3
    if empty and keys_bytes > written:
        writer.write(b"=;" * ((keys_bytes - written) // 2))
        written = keys_bytes
    line = 0
    chunk = []
    size = 0
    while written + size < keys_bytes:
        text = prefix + b"Key%09d = value %d ;\r\n" % (line, line)
        chunk.append(text)
        size += len(text)
        line += 1
        if size > 1 << 22:
            writer.write(b"".join(chunk))
            written += size
            chunk, size = [], 0
    writer.write(b"".join(chunk) + tail)
    written += size
    if not terminated:
        return
    pad = (-(written + 4)) % 512
    writer.write(b" " * pad + b"\r\n}\n" + b"\0" * 512)


def measure(python, build, path):
    r = subprocess.run([python, "-c", CHILD, os.path.join(build, "python"), path],
                       capture_output=True, text=True)
    kb, ok = r.stdout.split()
    return int(kb) * 1024, ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--max-mb", type=int, default=1024)
    ap.add_argument("--max-terminated-mb", type=int, default=256)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        path = os.path.join(work, "h.qmr")
        with open(path, "wb") as f:
            block(0, 1, True, f)
        base, _ = measure(sys.executable, build, path)
        print("baseline (one small image): %.1f MiB" % (base / 2**20))
        print("%-10s %-12s %-13s %12s %8s  %s" % ("header", "terminated", "block", "memory MiB",
                                                 "ratio", "read"))
        mb = 1
        while mb <= args.max_mb:
            for terminated in (True, False):
                for where in ("image 1", "image 1 =;", "image 2", "image 2 QMR_"):
                    if terminated and where.startswith("image 1") and mb > args.max_terminated_mb:
                        continue
                    with open(path, "wb") as f:
                        if where.startswith("image 2"):
                            block(0, 1, True, f)
                        block(mb * 1000000, 1 if where.startswith("image 1") else 2, terminated, f,
                              prefix=b"QMR_" if where.endswith("QMR_") else b"",
                              empty=where.endswith("=;"))
                    peak, ok = measure(sys.executable, build, path)
                    extra = max(0, peak - base)
                    print("%-10s %-12s %-13s %12.1f %8.2f  %s" %
                          ("%d MB" % mb, "yes" if terminated else "no", where, extra / 2**20,
                           extra / (mb * 1e6), ok), flush=True)
                    os.remove(path)
            mb *= 4
    return 0


if __name__ == "__main__":
    sys.exit(main())
