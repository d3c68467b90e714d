#!/usr/bin/env python3
"""Kills vorn_pinv at random moments while it writes 2048 x 2048 images in the background, and
checks what the killed run left and what a resumed run makes of it.

  kill_resume.py BUILD_DIR [--kills N] [--images N] [--seed S]

After every kill: each block that qmrinfo lists without the "truncated" mark is whole in the
file and its binary section equals the clean run's, bit for bit. The run is then resumed from
the first image that is not whole (data and variance), in the default output mode (with
-omod o when the kill fell between the blocks of that image, so that its data block is whole
and only its variance is missing), and the resumed file must hold every data and variance block of the clean run, bit for bit, in the
same order. Prints one line per kill and exits 1 on the first failure.
"""

import argparse
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

SYMBOL = re.compile(rb"([^\r\n=]+?) = (.*?) ;\r\n", re.S)


def blocks_of(path):
    """The blocks of a qmr file in file order: (id, binary start, binary size, whole)."""
    with open(path, "rb") as f:
        buf = f.read()
    out = []
    pos = 0
    while pos < len(buf):
        if buf[pos:pos + 3] != b"{\r\n":
            raise ValueError("%s: no header at byte %d" % (path, pos))
        end = buf.find(b"\r\n}\n", pos)
        if end < 0:
            break  # cut inside a header
        symbols = {k.strip(): v for k, v in SYMBOL.findall(buf[pos + 3:end + 2])}
        start = end + 4
        size = int(symbols.get(b"QMR_BinarySize", b"0"))
        ident = symbols.get(b"QMR_DataBlockID", b"All.General").decode()
        out.append((ident, start, size, start + size <= len(buf)))
        pos = start + size
    return out, buf


def sections(path):
    """Binary sections of the whole blocks of `path` by block id, and the ids in file order."""
    blocks, buf = blocks_of(path)
    return {i: buf[s:s + n] for i, s, n, whole in blocks if whole}, [b[0] for b in blocks]


def listed_whole(qmrinfo, path):
    """(chain, image) of the blocks that qmrinfo lists without the truncated mark."""
    r = subprocess.run([qmrinfo, path], capture_output=True, text=True)
    out = []
    for line in r.stdout.splitlines()[1:]:
        words = line.split()
        if len(words) >= 3 and re.fullmatch(r"-?\d+", words[1]) and "truncated" not in line:
            out.append((int(words[1]), int(words[2])))
    return out


def block_id(chain, image):
    return "%d.%s" % (image, "Image.Psd" if chain == 1 else "Image.Error")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--kills", type=int, default=20)
    ap.add_argument("--images", type=int, default=8)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    rng = random.Random(args.seed)
    pinv = os.path.join(args.build, "src", "vorn_pinv")
    sample = os.path.join(args.build, "tools", "vorn_sample")
    qmrinfo = os.path.join(args.build, "tools", "qmrinfo")
    env = dict(os.environ, VORN_THREADS="4")
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        subprocess.run([sample, "-n", str(args.images), "--size", "2048", "2048", "--variance",
                        "in.qmr"], check=True, stdout=subprocess.DEVNULL)

        def run(out, first=None, kill_after=None, overwrite=False):
            cmd = [pinv, "-i2inc", "1", "-i1nam", "in.qmr", "-onam", out]
            if first is not None:
                cmd += ["-i1fst", str(first), "-i2fst", str(first)]
            if overwrite:
                cmd += ["-omod", "o"]
            p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if kill_after is not None:
                time.sleep(kill_after)
                p.send_signal(signal.SIGKILL)
            _, err = p.communicate()
            return p.returncode, err.decode(errors="replace")

        # The time of a run, once the input is in the page cache: the kills fall within it.
        duration = float("inf")
        for _ in range(2):
            if os.path.exists("clean.qmr"):
                os.remove("clean.qmr")
            t0 = time.monotonic()
            rc, err = run("clean.qmr")
            duration = min(duration, time.monotonic() - t0)
            if rc != 0:
                print("clean run failed:", err)
                return 1
        clean, clean_order = sections("clean.qmr")
        figures = {"cut": 0, "replaced": 0, "complete": 0, "between": 0}
        for k in range(args.kills):
            if os.path.exists("k.qmr"):
                os.remove("k.qmr")
            moment = rng.uniform(0.0, duration)
            rc, _ = run("k.qmr", kill_after=moment)
            if rc == 0:
                figures["complete"] += 1
            if not os.path.exists("k.qmr"):
                print("kill %d at %.3f s: no file yet" % (k + 1, moment))
                continue
            have, order = sections("k.qmr")
            for chain, image in listed_whole(qmrinfo, "k.qmr"):
                ident = block_id(chain, image)
                if have.get(ident) != clean[ident]:
                    print("kill %d at %.3f s: %s is listed whole but differs from the clean run"
                          % (k + 1, moment, ident))
                    return 1
            blocks, buf = blocks_of("k.qmr")
            last_end = blocks[-1][1] + blocks[-1][2] if blocks else 0
            if any(not whole for _, _, _, whole in blocks) or last_end < len(buf):
                figures["cut"] += 1
            first = 1
            while (block_id(1, first) in have and block_id(-1, first) in have):
                first += 1
            if first > args.images:
                print("kill %d at %.3f s: all %d images whole" % (k + 1, moment, args.images))
                continue
            # A kill between the blocks of an image (its data whole, its variance not begun)
            # cuts no block: the image is listed without its variance, and the run that
            # resumes from it may write over its data block (-omod o).
            blocks, buf = blocks_of("k.qmr")
            between = any(i == block_id(1, first) and whole and s + n == len(buf)
                          for i, s, n, whole in blocks)
            if between:
                figures["between"] += 1
            rc, err = run("k.qmr", first=first, overwrite=between)
            if "is replaced" in err:
                figures["replaced"] += 1
            if rc != 0:
                print("kill %d at %.3f s: the run resumed from image %d failed (%d): %s"
                      % (k + 1, moment, first, rc, err.strip()))
                return 1
            resumed, resumed_order = sections("k.qmr")
            data_order = [i for i in clean_order if i != "All.General"]
            if [i for i in resumed_order if i != "All.General"] != data_order:
                print("kill %d: blocks %s, expected %s" % (k + 1, resumed_order, clean_order))
                return 1
            for ident in data_order:
                if resumed.get(ident) != clean[ident]:
                    print("kill %d: block %s of the resumed run differs" % (k + 1, ident))
                    return 1
            print("kill %d at %.3f s: %d blocks whole, resumed from image %d: same as clean"
                  % (k + 1, moment, len(have), first))
        print("%d kills (clean run %.2f s): %d left a cut block, %d resumed runs replaced one, "
              "%d fell between the blocks of an image, %d runs had ended"
              % (args.kills, duration, figures["cut"], figures["replaced"], figures["between"],
                 figures["complete"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
