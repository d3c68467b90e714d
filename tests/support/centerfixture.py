"""Scattering images simulated with pyFAI for the tests of vorn_center.

  centerfixture.py images DIR SEED COUNT   writes DIR/<kind>_<k>.qmr for the kinds agbh, lab6,
                                           sphere and fibre (COUNT of each) and DIR/truth.txt
                                           with one line per file: name, true Center_1, true
                                           Center_2 (pixel i spans i to i + 1)
  centerfixture.py one FILE KIND C1 C2 S1 S2 SEED
                                           one image of KIND with its true center (C1, C2)
                                           and the start center (S1, S2) in the header
  centerfixture.py poni FILE               prints Fit2D's centerX centerY of a PONI file as
                                           pyFAI reads it
  centerfixture.py score TRUTH LOG         compares the report lines of LOG (one per line of
                                           TRUTH, in its order) with the true centers: per kind
                                           whether every center lies within 0.01 pixel and
                                           within 3 of its sigmas, and whether the root mean
                                           square of error / sigma lies between 0.5 and 1.5;
                                           the figures go to LOG.score

Images: pyFAI's Pilatus1M (981 x 1043 pixels of 172 um, module gaps as dummies -1), an
untilted detector, Poisson noise, a beam stop with its arm (dummies), the start center 2 to 5
pixels off the true one in a random direction.
"""
import math
import sys

import numpy as np
import pyFAI
from pyFAI.calibrant import get_calibrant
from pyFAI.detectors import detector_factory

try:
    from pyFAI.integrator.azimuthal import AzimuthalIntegrator
except ImportError:  # older pyFAI
    from pyFAI.azimuthalIntegrator import AzimuthalIntegrator

PIXEL = 172e-6
WAVELENGTH = 1.0e-10
DUMMY = -1.0
KINDS = ("agbh", "lab6", "sphere", "fibre")
# Sample distances (m): AgBh rings about 50 pixels apart, the first LaB6 rings on the detector.
DISTANCE = {"agbh": 0.5, "lab6": 0.15, "sphere": 2.0, "fibre": 1.0}


def integrator(kind, c1, c2):
    det = detector_factory("Pilatus1M")
    ai = AzimuthalIntegrator(dist=DISTANCE[kind], poni1=c2 * PIXEL, poni2=c1 * PIXEL,
                             detector=det, wavelength=WAVELENGTH)
    return ai, det


def pattern(kind, ai, rng):
    """Expected counts of a pattern centred on the integrator's beam."""
    if kind in ("agbh", "lab6"):
        cal = get_calibrant("AgBh" if kind == "agbh" else "LaB6")
        cal.wavelength = WAVELENGTH
        rings = cal.fake_calibration_image(ai, Imax=1.0, W=2e-7 if kind == "agbh" else 1e-6)
        q = ai.array_from_unit(unit="q_nm^-1")
        return 20.0 + 400.0 * rings / rings.max() + 50.0 * np.exp(-q / 0.5)
    q = ai.array_from_unit(unit="q_nm^-1")
    if kind == "sphere":
        r = 15.0 + 5.0 * rng.random()  # nm
        x = np.maximum(q * r, 1e-6)
        form = (3.0 * (np.sin(x) - x * np.cos(x)) / x ** 3) ** 2
        return 20.0 + 2e5 * form
    chi = ai.chiArray()
    axis = rng.random() * math.pi
    # Streaks along an axis (cos^8 of the angle to it) on an isotropic decay: point symmetric.
    aniso = np.cos(chi - axis) ** 8
    return 50.0 + 3e4 * np.exp(-q / 0.6) * (0.2 + aniso) + 2e3 * aniso * np.exp(-(q - 2.5) ** 2 / 0.02)


def beamstop(shape, c1, c2, rng, radius=22.0, arm=7.0):
    """A disc around the beam and an arm from it to the border in a random direction."""
    i2, i1 = np.indices(shape, dtype=float)
    x = i1 + 0.5 - c1
    y = i2 + 0.5 - c2
    mask = x * x + y * y < radius * radius
    a = rng.random() * 2.0 * math.pi
    along = x * math.cos(a) + y * math.sin(a)
    across = -x * math.sin(a) + y * math.cos(a)
    return mask | ((along > 0) & (np.abs(across) < arm / 2))


def image(kind, c1, c2, seed):
    rng = np.random.default_rng(seed)
    ai, det = integrator(kind, c1, c2)
    counts = rng.poisson(pattern(kind, ai, rng)).astype(np.float32)
    bad = beamstop(det.shape, c1, c2, rng)
    gaps = det.calc_mask()
    if gaps is not None:
        bad |= gaps.astype(bool)
    counts[bad] = DUMMY
    return counts


def write_qmr(path, data, values):
    """A qmr file of one float32 image in the machine's byte order, written without the library."""
    raw = data.astype("<f4").tobytes()
    raw += b"\0" * (-len(raw) % 512)
    symbols = [("QMR_DataBlockID", "1.Image.Psd"), ("QMR_BinarySize", str(len(raw))),
               ("Dim_1", str(data.shape[1])), ("Dim_2", str(data.shape[0])),
               ("DataType", "FloatValue"), ("ByteOrder", "LowByteFirst"),
               ("Compression", "None")] + values
    text = "{\r\n" + "".join("%s = %s ;\r\n" % kv for kv in symbols)
    text += " " * (-(len(text) + 4) % 512) + "\r\n}\n"
    with open(path, "wb") as f:
        f.write(text.encode("latin-1") + raw)


def write_one(path, kind, c1, c2, s1, s2, seed):
    data = image(kind, c1, c2, seed)
    write_qmr(path, data, [("Center_1", repr(s1)), ("Center_2", repr(s2)),
                           ("PSize_1", repr(PIXEL)), ("PSize_2", repr(PIXEL)),
                           ("SampleDistance", repr(DISTANCE[kind])),
                           ("WaveLength", repr(WAVELENGTH)), ("Dummy", "-1"), ("DDummy", "0.1")])


def images(folder, seed, count):
    rng = np.random.default_rng(seed)
    lines = []
    for kind in KINDS:
        for k in range(count):
            c1 = 490.0 + rng.uniform(-40, 40)
            c2 = 521.0 + rng.uniform(-40, 40)
            # Every third image has a half-integer center: the middle of a pixel.
            if k % 3 == 1:
                c1 = math.floor(c1) + 0.5
                c2 = math.floor(c2) + 0.5
            off = rng.uniform(2.0, 5.0)
            a = rng.uniform(0.0, 2.0 * math.pi)
            name = "%s_%d.qmr" % (kind, k)
            write_one("%s/%s" % (folder, name), kind, c1, c2, c1 + off * math.cos(a),
                      c2 + off * math.sin(a), int(rng.integers(1 << 30)))
            lines.append("%s %.6f %.6f\n" % (name, c1, c2))
    with open("%s/truth.txt" % folder, "w") as f:
        f.writelines(lines)


def score(truth_path, log_path):
    truth = [line.split() for line in open(truth_path)]
    reports = [line.split() for line in open(log_path) if line.startswith("center ")]
    if len(reports) != len(truth):
        print("%d report lines for %d images" % (len(reports), len(truth)))
        return
    z = []
    kinds = {}
    with open(log_path + ".score", "w") as out:
        for (name, c1, c2), r in zip(truth, reports):
            e = (float(r[2]) - float(c1), float(r[3]) - float(c2))
            sig = (float(r[5]), float(r[6]))
            ok = all(abs(x) <= 0.01 and abs(x) <= 3 * s for x, s in zip(e, sig))
            z += [x / s for x, s in zip(e, sig)]
            kinds.setdefault(name.split("_")[0], []).append(ok)
            out.write("%s error %.4f %.4f sigma %.4f %.4f%s\n"
                      % (name, e[0], e[1], sig[0], sig[1], "" if ok else " OFF"))
        rms = math.sqrt(sum(x * x for x in z) / len(z))
        out.write("rms error/sigma %.3f\n" % rms)
    for kind, oks in kinds.items():
        print("%s: %d images, %d within 0.01 pixel and 3 sigma" % (kind, len(oks), sum(oks)))
    print("rms of error/sigma between 0.5 and 1.5: %s" % ("yes" if 0.5 <= rms <= 1.5 else "NO"))


def main(argv):
    if argv[1] == "images":
        images(argv[2], int(argv[3]), int(argv[4]))
    elif argv[1] == "one":
        write_one(argv[2], argv[3], *[float(v) for v in argv[4:8]], int(argv[8]))
    elif argv[1] == "score":
        score(argv[2], argv[3])
    elif argv[1] == "poni":
        f2d = pyFAI.load(argv[2]).getFit2D()
        print("%.6f %.6f" % (f2d["centerX"], f2d["centerY"]))
    else:
        raise SystemExit("unknown command " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
