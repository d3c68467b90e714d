#!/usr/bin/env python3
"""Seeded mutants of valid h5py-written files, each read by the HDF5 reader in a process of its
own: counts the processes that crash, hang or blow up their memory.

  h5_mutants.py PROGRAM [COUNT [SEED]]

PROGRAM is the replay build of the fuzz target h5io (build/fuzz/h5io_fuzz), which opens a file
as the programs do, lists its images and reads its first frames. The seeds are the small files
of `h5fixture.py seeds` (NeXus masters with their frames bitshuffle/LZ4, gzip, shuffle + gzip
or LZ4 compressed, plain stacks, a virtual dataset); each mutant (COUNT, default 5000) takes
one of them and flips bits, overwrites bytes or runs of bytes with random or boundary values
(0, 0xff, 0x7f, 0x80), copies a run of the file over another place, or cuts the file, a few of
these at once, reproducibly from SEED (default 1). Each process runs with a time limit of
30 s (a sanitizer build runs without its leak check, since the HDF5 library leaks on damaged
files); a process that ends by a signal or with an exit status other than 0 is a crash, one
that runs out of time a hang, one whose peak resident memory exceeds 1 GiB a blow-up. The
mutants that did any of these are kept in findings/ beside the report. The exit status is 0
when none did.
"""

import concurrent.futures as cf
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "tests", "support", "h5fixture.py")
TIME_LIMIT = 30
MEMORY_LIMIT_KB = 1 << 20


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.random()
        n = len(data)
        if n == 0:
            break
        at = rng.randrange(n)
        if kind < 0.35:
            for _ in range(rng.randint(1, 8)):
                i = rng.randrange(n)
                data[i] ^= 1 << rng.randrange(8)
        elif kind < 0.6:
            value = rng.choice([0, 0xff, 0x7f, 0x80, rng.randrange(256)])
            length = rng.choice([1, 2, 4, 8, rng.randint(1, 64)])
            data[at:at + length] = bytes([value]) * len(data[at:at + length])
        elif kind < 0.75:
            length = rng.randint(1, 256)
            src = rng.randrange(n)
            chunk = data[src:src + length]
            data[at:at + len(chunk)] = chunk
        elif kind < 0.85:
            del data[rng.randrange(n):]
        else:
            length = rng.randint(1, 32)
            data[at:at + length] = bytes(rng.randrange(256) for _ in range(length))[:n - at]
    return bytes(data)


def run(program, path):
    start = time.monotonic()
    # The target's scratch directory goes beside the mutants, and with them.
    env = dict(os.environ, TMPDIR=os.path.dirname(os.path.dirname(path)))
    # With a sanitizer build: memory that the HDF5 library leaks on a damaged file is not a
    # crash of the program.
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    try:
        proc = subprocess.Popen([program, path], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=env)
    except OSError as e:
        return "crash", 0.0, 0, str(e)
    try:
        _, status, usage = _wait(proc, TIME_LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return "hang", time.monotonic() - start, 0, ""
    elapsed = time.monotonic() - start
    rss = usage.ru_maxrss
    if os.WIFSIGNALED(status):
        return "crash", elapsed, rss, "signal %d" % os.WTERMSIG(status)
    if os.WEXITSTATUS(status) != 0:
        return "crash", elapsed, rss, "exit status %d" % os.WEXITSTATUS(status)
    if rss > MEMORY_LIMIT_KB:
        return "blowup", elapsed, rss, ""
    return "ok", elapsed, rss, ""


def _wait(proc, timeout):
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = 0
            return pid, status, usage
        if time.monotonic() > deadline:
            raise subprocess.TimeoutExpired(proc.args, timeout)
        time.sleep(0.005)


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0 if len(argv) >= 2 else 2
    program = os.path.abspath(argv[1])
    count = int(argv[2]) if len(argv) > 2 else 5000
    seed = int(argv[3]) if len(argv) > 3 else 1
    work = tempfile.mkdtemp(prefix="h5_mutants.")
    try:
        seeds_dir = os.path.join(work, "seeds")
        subprocess.run([sys.executable, FIXTURE, "seeds", seeds_dir], check=True)
        seeds = sorted(os.path.join(seeds_dir, f) for f in os.listdir(seeds_dir))
        originals = [open(p, "rb").read() for p in seeds]
        rng = random.Random(seed)
        mutants = os.path.join(work, "mutants")
        os.makedirs(mutants)
        jobs = []
        for i in range(count):
            k = rng.randrange(len(seeds))
            path = os.path.join(mutants, "%05d_%s" % (i, os.path.basename(seeds[k])))
            with open(path, "wb") as f:
                f.write(mutate(originals[k], rng))
            jobs.append(path)
        results = {"ok": 0, "crash": 0, "hang": 0, "blowup": 0}
        slowest = (0.0, "")
        largest = (0, "")
        findings = os.path.join(os.getcwd(), "findings")
        workers = min(4, os.cpu_count() or 1)
        with cf.ThreadPoolExecutor(workers) as pool:
            for path, (kind, elapsed, rss, note) in zip(jobs, pool.map(lambda p: run(program, p),
                                                                      jobs)):
                results[kind] += 1
                slowest = max(slowest, (elapsed, os.path.basename(path)))
                largest = max(largest, (rss, os.path.basename(path)))
                if kind != "ok":
                    os.makedirs(findings, exist_ok=True)
                    shutil.copy(path, findings)
                    print("%s: %s %s" % (kind, os.path.basename(path), note))
        print("%d mutants of %d seeds: %d ended normally, %d crashes, %d hangs, %d memory "
              "blow-ups; slowest %.2f s (%s), largest %d MiB resident (%s)" % (
                  count, len(seeds), results["ok"], results["crash"], results["hang"],
                  results["blowup"], slowest[0], slowest[1], largest[0] // 1024, largest[1]))
        return 0 if results["ok"] == count else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
