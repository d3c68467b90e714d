#!/bin/sh
# Reading an HDF5 detector stack end to end, against h5py.
#   sh bench/scripts/h5_e2e.sh BUILD_DIR
# BUILD_DIR is a Release build (it holds src/vorn_pinv, tools/qmrcat and the Python module
# python/vorn). In a temporary directory, h5py writes a NeXus file of FRAMES frames of
# SIZE x SIZE 32-bit counts (a few photons per pixel and bright spots) with a beam center, bitshuffle/LZ4, one
# chunk per frame, as detectors write them; qmrcat copies its frames into a qmr file. Then, for
# every thread count of THREAD_COUNTS, the median of RUNS rounds:
# - read, per frame: every frame once, in its stored type, into a new array per frame, in one
#   Python process: h5py (`dataset[n]`, one thread) and the suite's reader through the module
#   vorn with VORN_THREADS=T; and h5py in T processes at once, each reading every T-th frame
#   (the time from a common start until the last one is done, over all frames);
# - vorn_pinv, per frame: the whole stack combined with its own inversion (`-i2inc 1`) as a
#   process, from the HDF5 file and from the qmr file holding the same frames.
# Everything comes from the page cache (the files were just written); each figure includes the
# first-touch costs of the arrays the readers allocate.
set -eu

usage() {
  cat <<'USAGE'
usage: sh bench/scripts/h5_e2e.sh BUILD_DIR
Times reading an HDF5 stack (bitshuffle/LZ4, one chunk per frame) with the suite's reader
against h5py in one and in several processes, and vorn_pinv on the stack against the same
frames in a qmr file. Settings from the environment:
  FRAMES          frames of the stack (default 32)
  SIZE            pixels along each side of a frame (default 2048)
  RUNS            rounds; each figure is a median (default 3)
  THREAD_COUNTS   thread counts (default "1 2 4 8 N" with N the CPUs of the affinity mask)
  TMPDIR          where the temporary work directory goes (default /tmp)
USAGE
}

if [ "${1:-}" = "-h" ] || [ $# -ne 1 ]; then
  usage
  [ "${1:-}" = "-h" ] && exit 0
  exit 2
fi
build=$(cd "$1" && pwd)
frames=${FRAMES:-32}
size=${SIZE:-2048}
runs=${RUNS:-3}
cpus=$(nproc)
counts=${THREAD_COUNTS:-"1 2 4 8 $cpus"}
py=/usr/bin/python3
for f in "$build/src/vorn_pinv" "$build/tools/qmrcat" "$build/python/vorn"; do
  [ -e "$f" ] || { echo "h5_e2e.sh: $f is missing: build BUILD_DIR first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/h5_e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

"$py" - "$work/stack.h5" "$frames" "$size" <<'PY'
import sys
import h5py, hdf5plugin, numpy as np
path, frames, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(7)
with h5py.File(path, "w") as f:
    f.attrs["default"] = "entry"
    entry = f.create_group("entry")
    entry.attrs["NX_class"] = "NXentry"
    data = entry.create_group("data")
    data.attrs["NX_class"] = "NXdata"
    data.attrs["signal"] = "data"
    det = entry.create_group("instrument").create_group("detector")
    det.parent.attrs["NX_class"] = "NXinstrument"
    det.attrs["NX_class"] = "NXdetector"
    for name, value, units in (("beam_center_x", size / 2 + 0.3, "pixel"),
                               ("beam_center_y", size / 2 - 0.7, "pixel"),
                               ("x_pixel_size", 75e-6, "m"), ("y_pixel_size", 75e-6, "m"),
                               ("detector_distance", 1.5, "m")):
        det[name] = value
        det[name].attrs["units"] = units
    ds = data.create_dataset("data", shape=(frames, size, size), dtype=np.uint32,
                             chunks=(1, size, size),
                             **hdf5plugin.Bitshuffle(nelems=0, cname="lz4"))
    for n in range(frames):
        frame = rng.poisson(3.0, size=(size, size)).astype(np.uint32)
        frame.reshape(-1)[::9973] += 5000
        ds[n] = frame
PY
"$build/tools/qmrcat" -o "$work/stack.qmr" "$work/stack.h5"
echo "stack: $frames frames of $size x $size uint32, bitshuffle/LZ4; $(du -k "$work/stack.h5" | cut -f1) kB; $cpus CPUs"

# ms per frame of one read loop: h5py, the module vorn, or h5py in T processes.
read_ms() {
  PYTHONPATH="$build/python" VORN_THREADS="$2" "$py" - "$work/stack.h5" "$1" "$2" <<'PY'
import multiprocessing as mp, sys, time
path, kind, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
def h5py_frames(first, step, barrier, done):
    import h5py, hdf5plugin
    with h5py.File(path, "r") as f:
        ds = f["entry/data/data"]
        barrier.wait()
        for n in range(first, ds.shape[0], step):
            ds[n]
    done.put(time.perf_counter())
if kind == "h5py":
    import h5py, hdf5plugin
    with h5py.File(path, "r") as f:
        ds = f["entry/data/data"]
        t = time.perf_counter()
        for n in range(ds.shape[0]):
            ds[n]
        print((time.perf_counter() - t) * 1e3 / ds.shape[0])
elif kind == "vorn":
    import vorn
    with vorn.open(path) as f:
        numbers = f.images
        stored = vorn._machine_type("stored")
        t = time.perf_counter()
        for n in numbers:
            f._stream.read(n, 1, stored)
        print((time.perf_counter() - t) * 1e3 / len(numbers))
else:
    import h5py
    with h5py.File(path, "r") as f:
        count = f["entry/data/data"].shape[0]
    ctx = mp.get_context("fork")
    barrier, done = ctx.Barrier(threads + 1), ctx.Queue()
    procs = [ctx.Process(target=h5py_frames, args=(i, threads, barrier, done))
             for i in range(threads)]
    for p in procs:
        p.start()
    barrier.wait()
    t = time.perf_counter()
    last = max(done.get() for _ in procs)
    for p in procs:
        p.join()
    print((last - t) * 1e3 / count)
PY
}

# ms per frame of one vorn_pinv run over the file $1.
pinv_ms() {
  start=$(date +%s%N)
  VORN_THREADS="$2" "$build/src/vorn_pinv" -i2inc 1 "$1" "$1" "$work/out.qmr" >/dev/null
  end=$(date +%s%N)
  rm -f "$work/out.qmr"
  echo "$(( (end - start) / 1000 / frames ))" | awk '{ printf "%.2f\n", $1 / 1000 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-8s %12s %12s %12s %8s %12s %12s %8s\n' threads h5py_1proc vorn_read h5py_Nproc \
  read/N pinv_h5 pinv_qmr h5/qmr
for t in $counts; do
  : >"$work/a"; : >"$work/b"; : >"$work/c"; : >"$work/d"; : >"$work/e"
  i=0
  while [ "$i" -lt "$runs" ]; do
    # The two vorn_pinv runs take turns at going first: a process that follows one that freed
    # much memory pays more for its fresh pages on these machines.
    if [ $((i % 2)) -eq 0 ]; then
      pinv_ms "$work/stack.h5" "$t" >>"$work/d"
      pinv_ms "$work/stack.qmr" "$t" >>"$work/e"
    else
      pinv_ms "$work/stack.qmr" "$t" >>"$work/e"
      pinv_ms "$work/stack.h5" "$t" >>"$work/d"
    fi
    read_ms h5py 1 >>"$work/a"
    read_ms vorn "$t" >>"$work/b"
    read_ms procs "$t" >>"$work/c"
    i=$((i + 1))
  done
  a=$(median <"$work/a"); b=$(median <"$work/b"); c=$(median <"$work/c")
  d=$(median <"$work/d"); e=$(median <"$work/e")
  printf '%-8s %12.2f %12.2f %12.2f %8.2f %12.2f %12.2f %8.2f\n' "$t" "$a" "$b" "$c" \
    "$(echo "$b $c" | awk '{ print $1 / $2 }')" "$d" "$e" "$(echo "$d $e" | awk '{ print $1 / $2 }')"
done
echo "(ms per frame; read/N: vorn_read over h5py_Nproc; h5/qmr: pinv_h5 over pinv_qmr)"
