"""pyFAI's own reading of a PONI file against the geometry a program found
(tests/src/vorn_center_tilt_test.cpp).

  poni_check.py PONI DIM1 DIM2 ANGLES
      ANGLES: float64 array of DIM2 x DIM1 x 2 values, the scattering angle and the azimuth
      (radians) of every pixel centre as the system computes them from its header values.
      Prints "beam X Y tth T chi C": pyFAI's beam center in pixels (getFit2D), and the largest
      differences of its twoThetaArray and chiArray from ANGLES (radians; the azimuth's taken
      modulo 2 pi).
"""

import sys

import numpy as np
import pyFAI


def main(argv):
    poni, dim1, dim2, angles = argv[0], int(argv[1]), int(argv[2]), argv[3]
    ai = pyFAI.load(poni)
    shape = (dim2, dim1)
    ours = np.fromfile(angles, np.float64).reshape(dim2, dim1, 2)
    tth = ai.twoThetaArray(shape)
    chi = ai.chiArray(shape)
    dchi = np.angle(np.exp(1j * (chi - ours[:, :, 1])))
    fit = ai.getFit2D()
    print(f"beam {fit['centerX']!r} {fit['centerY']!r} "
          f"tth {np.abs(tth - ours[:, :, 0]).max()!r} chi {np.abs(dchi).max()!r}")


if __name__ == "__main__":
    main(sys.argv[1:])
