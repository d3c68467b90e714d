#!/usr/bin/env python3
"""Reading a 2048 x 2048 float image through the Python module against the C++ library alone.

    PYTHONPATH=build/python /usr/bin/python3 bench/scripts/python_read.py [--repeats N] [--size N]

Both sides open the file, read image 1 as float32 into a buffer allocated for that read and
close the file, in the same process, with the same library build and worker threads, the file in
the page cache. The buffer is numpy's array on the Python side and, in C++, memory allocated as
numpy allocates it (malloc, huge pages advised from 4 MiB on): after the first read both get the
freed block back from the C library, so the figures hold no first touch of fresh pages; with
MALLOC_MMAP_THRESHOLD_=131072 in the environment every read of both gets fresh pages. The runs alternate between the two in rounds; the script prints the median and
the minimum of each and their ratios.
"""

import argparse
import pathlib
import statistics
import tempfile
import time

import numpy as np

import vorn
from vorn import _core


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=30, help="reads of each kind (30)")
    parser.add_argument("--size", type=int, default=2048, help="pixels per side (2048)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "image.qmr"
        rng = np.random.default_rng(1)
        data = rng.random((args.size, args.size), dtype=np.float32) * 1000
        vorn.write(path, data, {"Title": "benchmark image", "Dummy": "-1"})
        assert np.array_equal(vorn.read(path).data, data)

        python = []
        library = []
        # Rounds of five reads of each kind: slow phases of the machine hit both alike.
        for _ in range((args.repeats + 4) // 5):
            for _ in range(5):
                start = time.perf_counter()
                image = vorn.read(path)
                python.append(time.perf_counter() - start)
                del image
            library.extend(_core.time_library_read(bytes(path), 5))

    def ms(values):
        return f"median {statistics.median(values) * 1e3:7.2f} ms  min {min(values) * 1e3:7.2f} ms"

    print(f"{args.size} x {args.size} float32 image, {len(python)} reads each "
          f"(file opened, array read into a fresh buffer, file closed)")
    print(f"  C++ library alone : {ms(library)}")
    print(f"  Python vorn.read  : {ms(python)}")
    print(f"  ratio Python / C++: median {statistics.median(python) / statistics.median(library):.3f}"
          f"  min {min(python) / min(library):.3f}")


if __name__ == "__main__":
    main()
