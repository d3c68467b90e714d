#!/usr/bin/env python3
"""pyFAI as the reference for the tests of the PONI geometry module.

  ponifixture.py write DIR   for each geometry k of the table below: DIR/gk.poni written by
                             pyFAI, and DIR/gk.expect with what pyFAI computes from it:
                               fit2d CENTERX CENTERY           direct-beam position [pixel]
                               pixel ROW COL X Y Z TTH CHI TTHA CHIA
                                                               calc_pos_zyx of the pixel
                                                               centre [m]; tth and chi of it
                                                               [rad]; the same from
                                                               twoThetaArray and chiArray,
                                                               which place the pixels with
                                                               float32 indices, so that their
                                                               positions are float32-exact
  ponifixture.py check FILE DIST PONI1 PONI2 ROT1 ROT2 ROT3 PIXEL1 PIXEL2 WAVELENGTH ROWS COLS
                             pyFAI.load(FILE) gives this geometry to 1e-12 relative (exit 1
                             with one line per difference otherwise); WAVELENGTH 0 means none,
                             ROWS COLS 0 0 no max_shape

Needs pyFAI (Debian: python3-pyfai).
"""

import os
import sys

import numpy
import pyFAI
from pyFAI.azimuthalIntegrator import AzimuthalIntegrator
from pyFAI.detectors import Detector

# dist, poni1, poni2, rot1, rot2, rot3 [m, rad], pixel1, pixel2 [m], shape (rows, cols),
# wavelength [m] or None
GEOMETRIES = [
    (0.2, 0.0105, 0.0213, 0.0, 0.0, 0.0, 172e-6, 172e-6, (100, 120), 1e-10),
    (0.35, 0.004, 0.009, 0.05, 0.0, 0.0, 75e-6, 100e-6, (110, 90), None),
    (0.35, 0.004, 0.009, 0.0, -0.07, 0.0, 75e-6, 100e-6, (110, 90), 1.5e-10),
    (0.5, 0.012, 0.003, 0.0, 0.0, 0.08, 100e-6, 55e-6, (128, 64), 0.7e-10),
    (0.25, 0.0061, 0.0157, 0.03, -0.045, 0.087, 100e-6, 172e-6, (96, 140), 1e-10),
    (1.5, -0.02, 0.031, -0.087, 0.06, -0.02, 172e-6, 75e-6, (64, 200), 2e-10),
    # Larger than any calibrated detector has, to show that the conversion is exact in general.
    (0.12, 0.003, -0.004, 0.3, -0.4, 1.2, 50e-6, 80e-6, (80, 80), 1e-10),
]


def write(directory):
    for k, (dist, poni1, poni2, rot1, rot2, rot3, pixel1, pixel2, shape, wl) in enumerate(
            GEOMETRIES):
        detector = Detector(pixel1=pixel1, pixel2=pixel2, max_shape=shape)
        ai = AzimuthalIntegrator(dist=dist, poni1=poni1, poni2=poni2, rot1=rot1, rot2=rot2,
                                 rot3=rot3, detector=detector, wavelength=wl)
        poni = os.path.join(directory, "g%d.poni" % k)
        if os.path.exists(poni):
            os.remove(poni)
        ai.save(poni)
        tth = ai.twoThetaArray(shape)
        chi = ai.chiArray(shape)
        rows, cols = shape
        pixels = [(0, 0), (rows - 1, 0), (0, cols - 1), (rows - 1, cols - 1),
                  (rows // 2, cols // 3), (rows // 3, cols // 2)]
        d1 = numpy.array([p[0] for p in pixels], dtype=numpy.float64)
        d2 = numpy.array([p[1] for p in pixels], dtype=numpy.float64)
        z, y, x = ai.calc_pos_zyx(d0=None, d1=d1, d2=d2)
        tth64 = ai.tth(d1, d2)
        chi64 = ai.chi(d1, d2)
        fit2d = ai.getFit2D()
        with open(os.path.join(directory, "g%d.expect" % k), "w") as out:
            out.write("fit2d %r %r\n" % (fit2d["centerX"], fit2d["centerY"]))
            for i, (r, c) in enumerate(pixels):
                values = (x[i], y[i], z[i], tth64[i], chi64[i], tth[r, c], chi[r, c])
                out.write("pixel %d %d %s\n" % (r, c, " ".join(repr(float(v)) for v in values)))


def check(argv):
    name = argv[0]
    want = [float(v) for v in argv[1:10]]
    shape = (int(argv[10]), int(argv[11]))
    ai = pyFAI.load(name)
    got = [ai.dist, ai.poni1, ai.poni2, ai.rot1, ai.rot2, ai.rot3, ai.detector.pixel1,
           ai.detector.pixel2, ai.wavelength or 0.0]
    labels = ["dist", "poni1", "poni2", "rot1", "rot2", "rot3", "pixel1", "pixel2",
              "wavelength"]
    bad = []
    for label, g, w in zip(labels, got, want):
        if abs(g - w) > 1e-12 * abs(w) or (w == 0.0 and g != 0.0):
            bad.append("%s: pyFAI %r, expected %r" % (label, g, w))
    max_shape = ai.detector.max_shape
    if shape != (0, 0) and tuple(max_shape or ()) != shape:
        bad.append("max_shape: pyFAI %r, expected %r" % (max_shape, shape))
    for line in bad:
        print(line)
    return 1 if bad else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        write(sys.argv[2])
        return 0
    if len(sys.argv) == 14 and sys.argv[1] == "check":
        return check(sys.argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
