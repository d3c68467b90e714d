#!/usr/bin/env python3
"""Integrates frame 1 of a NeXus file written by the programs of the suite with pyFAI: the
geometry from /entry/instrument, the pixel mask and the dummy value of the detector, the
errors propagated from /entry/data/data_errors. Writes the 1D curve (q in 1/nm, intensity,
error) as text.

    python3 integrate_nexus.py FILE.h5 CURVE.txt [--frame N] [--bins N]

Needs h5py and pyFAI (Debian: python3-h5py, python3-pyfai).
"""

import argparse

import h5py
import numpy as np

try:
    from pyFAI.integrator.azimuthal import AzimuthalIntegrator
except ImportError:  # pyFAI before 2024
    from pyFAI.azimuthalIntegrator import AzimuthalIntegrator


def integrator(f):
    """pyFAI's geometry of the file: beam_center_x/y count pixels from the outer corner of the
    first pixel, as pyFAI's poni2/poni1 do in metres."""
    det = f["entry/instrument/detector"]
    px, py = det["x_pixel_size"][()], det["y_pixel_size"][()]
    rot = [det[k][()] if k in det else 0.0 for k in
           ("detector_rotation_1", "detector_rotation_2", "detector_rotation_3")]
    if any(rot):
        raise SystemExit("a rotated detector: give pyFAI the PONI file of vorn_center instead")
    return AzimuthalIntegrator(dist=det["distance"][()], poni1=det["beam_center_y"][()] * py,
                               poni2=det["beam_center_x"][()] * px, pixel1=py, pixel2=px,
                               wavelength=f["entry/instrument/beam/incident_wavelength"][()])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("curve")
    parser.add_argument("--frame", type=int, default=1)
    parser.add_argument("--bins", type=int, default=200)
    a = parser.parse_args()
    with h5py.File(a.file, "r") as f:
        ai = integrator(f)
        data = f["entry/data/data"][a.frame - 1]
        errors = f["entry/data/data_errors"][a.frame - 1] if "data_errors" in f["entry/data"] \
            else None
        det = f["entry/instrument/detector"]
        mask = det["pixel_mask"][()]
        dummy = det["undefined_value"][()] if "undefined_value" in det else None
    variance = None
    if errors is not None:
        variance = np.where(errors >= 0, errors.astype(np.float64) ** 2, 0.0)
    result = ai.integrate1d(data, a.bins, mask=mask, dummy=dummy,
                            delta_dummy=None if dummy is None else 1e-3 * max(1.0, abs(dummy)),
                            variance=variance, unit="q_nm^-1")
    sigma = result.sigma if result.sigma is not None else np.zeros_like(result.intensity)
    np.savetxt(a.curve, np.column_stack([result.radial, result.intensity, sigma]),
               header="q [1/nm]  I  sigma(I)  from %s frame %d" % (a.file, a.frame))
    valid = np.count_nonzero(result.intensity > 0)
    print("%s: %d points, %d with intensity" % (a.curve, len(result.radial), valid))


if __name__ == "__main__":
    main()
