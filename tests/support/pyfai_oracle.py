"""Scattering images of a known geometry simulated with pyFAI, and the azimuthal averages by
which pyFAI judges an image filled by vorn_pinv (tests/src/vorn_pinv_beam_test.cpp).

  pyfai_oracle.py simulate DIR PATTERN GEOMETRY...
      PATTERN: AgBh, LaB6 (pyFAI's calibrants) or fibre (AgBh rings with an azimuthal
      modulation of period 180 degrees, so point symmetric as any scattering pattern).
      GEOMETRY: "fit2d DIST_MM CENTER_X CENTER_Y" (an untilted detector with its beam center
      in pixels, pyFAI's own conversion) or "poni DIST PONI1 PONI2 ROT1 ROT2 ROT3" (metres,
      radians, pyFAI's convention).
      Writes into DIR: geometry.poni (pyFAI's own file, with a generic detector of the
      Pilatus1M's pixels), ideal.f32 (noise-free counts),
      data.f32 (Poisson counts with the module gaps of pyFAI's Pilatus1M and a beam stop with
      its arm as dummies -1), shape.txt ("dim1 dim2") and beam.txt (beam center in pixels).
  pyfai_oracle.py score DIR FILE...
      For each float32 image FILE of DIR's shape (dummies -1), prints one line
      "ratio R peak P ghosts G": R the 95th percentile of |I - I0| over the bins of pyFAI's
      1D curve (true geometry, solid angle corrected) divided by that of the input data.f32,
      with I0 the curve of the noise-free image; P the relative deviation of the strongest peak
      of I0; G the number of peaks of I (higher than 2 % of the largest peak plus three times
      the input's deviation) that I0 does not have.

The rings are Gaussians in 2 theta of width FWHM^2 = W (W in rad^2, -w), with the peak count
Imax (-i) over a flat background of 5 counts, the solid angle of each pixel included (pyFAI's
fake_calibration_image).
"""

import argparse
import os
import sys

import numpy as np
import pyFAI
import pyFAI.calibrant
import pyFAI.detectors
from pyFAI.azimuthalIntegrator import AzimuthalIntegrator

# LaB6's rings need a shorter wavelength than AgBh's to lie between the beam stop and the edge.
WAVELENGTH = {"AgBh": 1.0e-10, "LaB6": 0.3e-10, "fibre": 1.0e-10}
BINS = 300
RADIAL_RANGE = (0.7, 12.0)  # degrees: outside the beam stop, inside the detector
BEAM_STOP = 15.0            # pixels
ARM = 4.0                   # half width of the beam stop's arm, pixels


def detector():
    """pyFAI's Pilatus1M without its mask: the gaps become dummies of the data instead, so that
    the noise-free image has every pixel."""
    det = pyFAI.detectors.Pilatus1M()
    gaps = det.mask.astype(bool).copy()
    det.mask = np.zeros(det.shape, np.int8)
    return det, gaps


def integrator(args, det, wavelength):
    if args[0] == "fit2d":
        ai = AzimuthalIntegrator(detector=det, wavelength=wavelength)
        ai.setFit2D(float(args[1]), float(args[2]), float(args[3]), pixelX=172.0, pixelY=172.0)
        return ai
    if args[0] == "poni":
        dist, poni1, poni2, rot1, rot2, rot3 = (float(a) for a in args[1:7])
        return AzimuthalIntegrator(dist=dist, poni1=poni1, poni2=poni2, rot1=rot1, rot2=rot2,
                                   rot3=rot3, detector=det, wavelength=wavelength)
    raise SystemExit(f"unknown geometry {args[0]!r}")


def simulate(opts):
    det, gaps = detector()
    ai = integrator(opts.geometry, det, WAVELENGTH[opts.pattern])
    shape = det.shape
    cal = pyFAI.calibrant.get_calibrant("AgBh" if opts.pattern == "fibre" else opts.pattern)
    cal.wavelength = WAVELENGTH[opts.pattern]
    ideal = cal.fake_calibration_image(ai, shape=shape, Imax=opts.imax, W=opts.width)
    ideal = ideal + 5.0 * ai.solidAngleArray(shape)
    if opts.pattern == "fibre":
        ideal = ideal * (1.0 + 0.8 * np.cos(2.0 * ai.chiArray(shape)))
    rng = np.random.default_rng(opts.seed)
    data = rng.poisson(ideal).astype(np.float32)
    fit = ai.getFit2D()
    bc1, bc2 = fit["centerX"], fit["centerY"]
    rows, cols = np.indices(shape)
    stop = (cols + 0.5 - bc1) ** 2 + (rows + 0.5 - bc2) ** 2 < BEAM_STOP ** 2
    stop |= (np.abs(rows + 0.5 - bc2) < ARM) & (cols + 0.5 > bc1)
    data[gaps | stop] = -1.0
    os.makedirs(opts.dir, exist_ok=True)
    poni = os.path.join(opts.dir, "geometry.poni")
    if os.path.exists(poni):
        os.remove(poni)
    # Saved with a generic detector of the same pixels, so that the file carries the pixel sizes
    # itself instead of naming pyFAI's detector.
    plain = AzimuthalIntegrator(dist=ai.dist, poni1=ai.poni1, poni2=ai.poni2, rot1=ai.rot1,
                                rot2=ai.rot2, rot3=ai.rot3, wavelength=ai.wavelength,
                                detector=pyFAI.detectors.Detector(det.pixel1, det.pixel2,
                                                                  max_shape=shape))
    plain.save(poni)
    ideal.astype(np.float32).tofile(os.path.join(opts.dir, "ideal.f32"))
    data.tofile(os.path.join(opts.dir, "data.f32"))
    with open(os.path.join(opts.dir, "shape.txt"), "w") as f:
        f.write(f"{shape[1]} {shape[0]}\n")
    with open(os.path.join(opts.dir, "beam.txt"), "w") as f:
        f.write(f"{bc1!r} {bc2!r}\n")


def curve(ai, image, mask):
    res = ai.integrate1d(image, BINS, unit="2th_deg", mask=mask.astype(np.int8),
                         correctSolidAngle=True, method="splitpixel", radial_range=RADIAL_RANGE)
    return res.intensity


def peaks(y, height):
    """Local maxima of y that stand out of their surroundings by `height`."""
    found = []
    for k in range(2, len(y) - 2):
        if y[k] >= y[k - 1] and y[k] > y[k + 1]:
            lo = min(y[max(0, k - 8):k].min(), y[k + 1:k + 9].min())
            if y[k] - lo > height:
                found.append(k)
    return found


def score(opts):
    with open(os.path.join(opts.dir, "shape.txt")) as f:
        dim1, dim2 = (int(w) for w in f.read().split())
    shape = (dim2, dim1)
    ai = pyFAI.load(os.path.join(opts.dir, "geometry.poni"))
    det, _ = detector()
    ai.detector = det

    def load(name):
        return np.fromfile(os.path.join(opts.dir, name), np.float32).reshape(shape)

    ideal = load("ideal.f32")
    data = load("data.f32")
    ref = curve(ai, ideal, np.zeros(shape, bool))
    base = np.percentile(np.abs(curve(ai, data, data == -1.0) - ref), 95)
    inner = slice(5, BINS - 5)
    strongest = int(np.argmax(ref[inner])) + inner.start
    # A ghost stands out of the curve by more than the noise of the input can explain.
    ref_peaks = peaks(ref, 0.02 * ref.max())
    height = 0.02 * ref.max() + 3.0 * base
    for name in opts.files:
        image = load(name)
        c = curve(ai, image, image == -1.0)
        ratio = np.percentile(np.abs(c - ref), 95) / base
        peak = c[strongest] / ref[strongest] - 1.0
        ghosts = [k for k in peaks(c, height) if all(abs(k - r) > 2 for r in ref_peaks)]
        print(f"ratio {ratio:.4f} peak {peak:.5f} ghosts {len(ghosts)}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sim = sub.add_parser("simulate")
    sim.add_argument("dir")
    sim.add_argument("pattern", choices=["AgBh", "LaB6", "fibre"])
    sim.add_argument("geometry", nargs="+")
    sim.add_argument("-w", "--width", type=float, default=1e-5)
    sim.add_argument("-i", "--imax", type=float, default=100.0)
    sim.add_argument("-s", "--seed", type=int, default=1)
    sc = sub.add_parser("score")
    sc.add_argument("dir")
    sc.add_argument("files", nargs="+")
    opts = parser.parse_args(argv)
    if opts.command == "simulate":
        simulate(opts)
    else:
        score(opts)


if __name__ == "__main__":
    main(sys.argv[1:])
