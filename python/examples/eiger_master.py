#!/usr/bin/env python3
"""Writes the images of a qmr file as a detector would: a NeXus master file with the geometry
(NXmx) and a pixel mask, whose /entry/data/data_000001 is an external link to a data file of
uint32 counts compressed with bitshuffle/LZ4, as Eiger detectors write them. Dummy pixels of
the images (gaps, beam stop) become masked pixels.

    python3 eiger_master.py FRAMES.qmr MASTER.h5

Needs h5py and hdf5plugin (Debian: python3-h5py, python3-hdf5plugin).
"""

import pathlib
import sys

import h5py
import hdf5plugin
import numpy as np

import vorn


def main(frames, master):
    with vorn.open(frames) as f:
        images = [f.image(n, variance=False) for n in sorted(f.images)]
    header = images[0].header
    stack = np.stack([np.where(im.dummies(), 0, np.rint(im.data)) for im in images])
    mask = np.logical_or.reduce([im.dummies() for im in images]).astype(np.uint32)
    master = pathlib.Path(master)
    data_name = master.name.replace("_master", "").replace(".h5", "") + "_data_000001.h5"
    with h5py.File(master.parent / data_name, "w") as d:
        d.create_dataset("entry/data/data", data=stack.astype(np.uint32), chunks=(1,) +
                         stack.shape[1:], **hdf5plugin.Bitshuffle(cname="lz4"))
    with h5py.File(master, "w") as m:
        entry = m.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        entry.create_group("data").attrs["NX_class"] = "NXdata"
        entry["data/data_000001"] = h5py.ExternalLink(data_name, "/entry/data/data")
        det = entry.create_group("instrument/detector")
        det.attrs["NX_class"] = "NXdetector"
        for name, key, unit in [("beam_center_x", "Center_1", "pixel"),
                                ("beam_center_y", "Center_2", "pixel"),
                                ("x_pixel_size", "PSize_1", "m"), ("y_pixel_size", "PSize_2", "m"),
                                ("detector_distance", "SampleDistance", "m")]:
            det[name] = header.float(key)
            det[name].attrs["units"] = unit
        det["detectorSpecific/pixel_mask"] = mask
        beam = entry.create_group("instrument/beam")
        beam["incident_wavelength"] = header.float("WaveLength") * 1e10
        beam["incident_wavelength"].attrs["units"] = "angstrom"
    print("%s: %d frames of %d x %d pixels in %s" % (master, len(images), stack.shape[2],
                                                     stack.shape[1], data_name))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
