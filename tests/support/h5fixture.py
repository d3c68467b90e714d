#!/usr/bin/env python3
"""Writes HDF5 fixtures with h5py the way detectors write them, and the same frames as qmr
files written here byte by byte, for the tests of the HDF5 reader.

  h5fixture.py stack DIR      master.h5 (NeXus metadata, pixel mask, saturation value) whose
                              /entry/data/data_000001 and data_000002 are external links to
                              data_000001.h5 (2 frames, bitshuffle/LZ4) and data_000002.h5
                              (2 frames, gzip); frames.qmr holds the 4 frames as the reader
                              must hand them out (masked and saturated pixels set to the dummy,
                              the header values converted to metres)
  h5fixture.py plain DIR      plain.h5: a dataset /images of 3 frames (uint16, LZ4, no
                              metadata) and a 2-dimensional float dataset /single;
                              userblock.h5: a dataset /images behind a user block
  h5fixture.py links DIR      one master per way a link can go wrong or out of the directory:
                              absolute.h5, dotdot.h5, symlink.h5 (a symbolic link out of the
                              directory), missing.h5 (no such file), vds_out.h5 (a virtual
                              dataset whose source lies outside), and vds_in.h5 (one whose
                              source lies beside it)
  h5fixture.py filter DIR     nofilter.h5: its dataset needs an HDF5 filter that no plugin
                              provides
  h5fixture.py corrupt DIR    corrupt.h5: the gzip stream of frame 2 has bytes overwritten
  h5fixture.py shapes DIR     badmask.h5 (a pixel mask of another shape than the frames),
                              rank4.h5 (a dataset of 4 dimensions), strings.h5 (a dataset of
                              texts)
  h5fixture.py codecs DIR     codecs.h5: for each type and pipeline the reader decodes itself
                              (bitshuffle/LZ4 with several blocks and a rest, LZ4 blocks some of
                              which did not shrink, gzip, shuffle + gzip, none), a stack
                              /TYPE/CODEC and the same frames uncompressed in /TYPE/plain
  h5fixture.py multi DIR      multi.h5: for uint16, uint32 and float32, stacks of 10 frames in
                              chunks of 4 frames (/TYPE/CODEC for gzip, shuffle + gzip, LZ4 in
                              one block and in blocks of 1000 and of 8 bytes, bitshuffle/LZ4,
                              none), and
                              beside each the frames as h5py reads them back, in the machine's
                              order (multi_TYPE_CODEC.raw); multi_hostile.h5: chunks
                              of 4 frames whose second chunk claims 1 GiB (/lz4_claim,
                              /bslz4_claim), is cut (/lz4_cut, /bslz4_cut, /gzip_cut) or is
                              stored larger than 4 frames can be encoded (/oversized)
  h5fixture.py hostile DIR    small files that ask too much of a reader: virtual datasets whose
                              source is themselves (vds_self.h5), each other (vds_pair.h5) or
                              another virtual dataset (vds_chain.h5), virtual datasets whose
                              sources the tests delete (vds_gone.h5) or replace by a symbolic
                              link out of the directory (vds_swap.h5) after the open; a mask of
                              30000 x 30000 (bigmask.h5); 1048576 frames of which one is stored
                              (manyframes.h5); a beam center that overflows in pixels
                              (huge_center.h5); a master with 70 data
                              files (many_000001.h5 ... in manylinks.h5) and one whose link
                              leads round in a cycle (softcycle.h5); chunks that inflate to
                              64 MiB (bomb.h5, bomb_shuffle.h5) and LZ4 and bitshuffle chunks
                              that claim 1 GiB (lz4_claim.h5, bslz4_claim.h5); a mask of
                              4096 x 4096 all masked (fullmask.h5)
  h5fixture.py seeds DIR      small whole files (below 16 kB) for the fuzzing of the reader: a
                              NeXus master with its frames inside (bitshuffle/LZ4, gzip, shuffle
                              + gzip, LZ4), mask, texts and numbers with units; plain stacks;
                              stacks in chunks of 2 frames; a
                              virtual dataset of a dataset in the same file; soft links
  h5fixture.py bench FILE N   FILE: one frame of N x N uint32 counts, bitshuffle/LZ4
  h5fixture.py same A B       the image arrays of qmr files A and B, taken in the order of their
                              image numbers, are equal byte for byte (with their descriptions)

Needs numpy, h5py and hdf5plugin (Debian: python3-h5py, python3-hdf5plugin, with the filter
plugins of hdf5-filter-plugin and bitshuffle).
"""

import os
import struct
import sys

try:
    import h5py
    import hdf5plugin
    import numpy as np
except ImportError as e:  # the tests that call this script fail with this line
    sys.exit("h5fixture.py: %s (install python3-h5py and python3-hdf5plugin: make deps)" % e)

COLUMNS = 24
ROWS = 20
SATURATION = 50000
HC_OVER_E = 6.62607015e-34 * 299792458.0 / 1.602176634e-19

# The geometry written into the master file, and what the reader must make of it.
BEAM_X = 11.25  # pixels
BEAM_Y = 9.5
PIXEL_X = 75e-6  # m
PIXEL_Y_MM = 0.075  # mm
DISTANCE_MM = 120.5
ENERGY_EV = 12400.0
TITLE = "Lysozyme series 3"


def frames():
    """Four frames of uint32 counts with some values above the saturation value."""
    rng = np.random.default_rng(23)
    data = rng.integers(0, 40000, size=(4, ROWS, COLUMNS), dtype=np.uint32)
    data[0, 3, 5] = 60000
    data[2, 7, 7] = SATURATION + 1
    data[3, 0, 0] = SATURATION  # at the saturation value: still valid
    data[1, 19, 23] = 4294967295
    return data


def mask():
    m = np.zeros((ROWS, COLUMNS), dtype=np.uint32)
    m[0, 2] = 1  # gap
    m[10, 11] = 2  # dead
    m[15, 0:3] = 8  # noisy
    return m


def expected_values():
    """The header values the reader derives, as the texts that read back as the same doubles."""
    return [
        ("Title", TITLE),
        ("Center_1", repr(BEAM_X)),
        ("Center_2", repr(BEAM_Y)),
        ("PSize_1", repr(PIXEL_X * 1.0)),
        ("PSize_2", repr(PIXEL_Y_MM * 1e-3)),
        ("SampleDistance", repr(DISTANCE_MM * 1e-3)),
        ("WaveLength", repr(HC_OVER_E / (ENERGY_EV * 1.0))),
        ("Dummy", "4294967295"),
        ("DDummy", str(np.float32(max(0.1, float(np.float32(4294967295.0)) * 1e-5)))),
    ]


def write_qmr(path, images, values):
    """A qmr file of uint32 images in the machine's byte order, written without the library."""
    out = bytearray()
    for number, image in enumerate(images, start=1):
        data = image.astype("<u4").tobytes()
        data += b"\0" * (-len(data) % 512)  # the next block on the block boundary
        symbols = [("QMR_DataBlockID", "%d.Image.Psd" % number), ("QMR_BinarySize", str(len(data))),
                   ("Dim_1", str(image.shape[1])), ("Dim_2", str(image.shape[0])),
                   ("DataType", "UnsignedInteger"), ("ByteOrder", "LowByteFirst"),
                   ("Compression", "None")] + values
        text = "{\r\n" + "".join("%s = %s ;\r\n" % kv for kv in symbols)
        text += " " * (1024 - len(text) - 4) + "\r\n}\n"
        out += text.encode("latin-1") + data
    with open(path, "wb") as f:
        f.write(out)


def nexus_master(path, links):
    """A master file with the NeXus metadata of the fixture and `links` under /entry/data."""
    with h5py.File(path, "w") as f:
        f.attrs["default"] = "entry"
        entry = f.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        entry.attrs["default"] = "data"
        entry["title"] = TITLE
        data = entry.create_group("data")
        data.attrs["NX_class"] = "NXdata"
        for name, link in links:
            data[name] = link
        inst = entry.create_group("instrument")
        inst.attrs["NX_class"] = "NXinstrument"
        det = inst.create_group("detector")
        det.attrs["NX_class"] = "NXdetector"

        def number(group, name, value, units):
            group[name] = value
            if units is not None:
                group[name].attrs["units"] = units

        number(det, "beam_center_x", BEAM_X, "pixel")
        number(det, "beam_center_y", BEAM_Y, "pixel")
        number(det, "x_pixel_size", PIXEL_X, "m")
        number(det, "y_pixel_size", PIXEL_Y_MM, "mm")
        number(det, "detector_distance", DISTANCE_MM, "mm")
        number(det, "saturation_value", np.uint32(SATURATION), None)
        spec = det.create_group("detectorSpecific")
        spec["pixel_mask"] = mask()
        beam = inst.create_group("beam")
        beam.attrs["NX_class"] = "NXbeam"
        number(beam, "incident_energy", ENERGY_EV, "eV")


def data_file(path, stack, **compression):
    with h5py.File(path, "w") as f:
        entry = f.create_group("entry")
        grp = entry.create_group("data")
        grp.create_dataset("data", data=stack, chunks=(1,) + stack.shape[1:], **compression)


def cmd_stack(d):
    data = frames()
    data_file(os.path.join(d, "data_000001.h5"), data[0:2],
              **hdf5plugin.Bitshuffle(nelems=0, cname="lz4"))
    data_file(os.path.join(d, "data_000002.h5"), data[2:4], compression="gzip",
              compression_opts=4)
    nexus_master(os.path.join(d, "master.h5"),
                 [("data_000001", h5py.ExternalLink("data_000001.h5", "/entry/data/data")),
                  ("data_000002", h5py.ExternalLink("data_000002.h5", "/entry/data/data"))])
    expected = data.copy()
    m = mask() != 0
    for image in expected:
        image[image > SATURATION] = 4294967295
        image[m] = 4294967295
    write_qmr(os.path.join(d, "frames.qmr"), expected, expected_values())


def cmd_plain(d):
    with h5py.File(os.path.join(d, "plain.h5"), "w") as f:
        stack = np.arange(3 * 5 * 6, dtype=np.uint16).reshape(3, 5, 6)
        f.create_dataset("images", data=stack, chunks=(1, 5, 6), **hdf5plugin.LZ4())
        single = np.linspace(-1.5, 2.0, 12, dtype=np.float32).reshape(3, 4)
        f.create_dataset("single", data=single)
    # A file behind a user block of 512 bytes that starts with text of its own.
    path = os.path.join(d, "userblock.h5")
    with h5py.File(path, "w", userblock_size=512) as f:
        f["images"] = np.arange(30, dtype=np.uint16).reshape(1, 5, 6)
    with open(path, "r+b") as f:
        f.write(b"user block text")


def one_frame_file(path):
    data_file(path, frames()[0:1], compression="gzip")


def cmd_links(d):
    outside = os.path.join(d, "outside")
    inside = os.path.join(d, "inside")
    os.makedirs(outside, exist_ok=True)
    os.makedirs(inside, exist_ok=True)
    one_frame_file(os.path.join(outside, "far.h5"))
    one_frame_file(os.path.join(d, "inside", "near.h5"))
    os.symlink(os.path.join(outside, "far.h5"), os.path.join(inside, "escape.h5"))
    target = "/entry/data/data"
    cases = {
        "absolute.h5": h5py.ExternalLink(os.path.join(outside, "far.h5"), target),
        "dotdot.h5": h5py.ExternalLink("../outside/far.h5", target),
        "symlink.h5": h5py.ExternalLink("escape.h5", target),
        "missing.h5": h5py.ExternalLink("nothing_000001.h5", target),
    }
    for name, link in cases.items():
        nexus_master(os.path.join(inside, name), [("data_000001", link)])
    for name, source in (("vds_out.h5", os.path.join(outside, "far.h5")),
                         ("vds_in.h5", "near.h5")):
        layout = h5py.VirtualLayout(shape=(1, ROWS, COLUMNS), dtype=np.uint32)
        layout[:] = h5py.VirtualSource(source, target, shape=(1, ROWS, COLUMNS))
        path = os.path.join(inside, name)
        nexus_master(path, [])
        with h5py.File(path, "a") as f:
            f["entry/data"].create_virtual_dataset("data_000001", layout, fillvalue=0)


def cmd_filter(d):
    with h5py.File(os.path.join(d, "nofilter.h5"), "w") as f:
        # Filter 32766 is registered for no plugin; the chunk is written as it is.
        ds = f.create_dataset("data", shape=(1, 4, 4), dtype=np.uint16, chunks=(1, 4, 4),
                              compression=32766, allow_unknown_filter=True)
        ds.id.write_direct_chunk((0, 0, 0), np.zeros((1, 4, 4), dtype=np.uint16).tobytes())


def cmd_corrupt(d):
    path = os.path.join(d, "corrupt.h5")
    data_file(path, frames()[0:2], compression="gzip")
    with h5py.File(path, "r") as f:
        info = f["entry/data/data"].id.get_chunk_info(1)
    with open(path, "r+b") as f:
        f.seek(info.byte_offset + info.size // 2)
        f.write(b"\xff" * 16)


def cmd_shapes(d):
    data_file(os.path.join(d, "shape_000001.h5"), frames()[0:1], compression="gzip")
    nexus_master(os.path.join(d, "badmask.h5"),
                 [("data_000001", h5py.ExternalLink("shape_000001.h5", "/entry/data/data"))])
    with h5py.File(os.path.join(d, "badmask.h5"), "a") as f:
        spec = f["entry/instrument/detector/detectorSpecific"]
        del spec["pixel_mask"]
        spec["pixel_mask"] = np.zeros((ROWS + 1, COLUMNS), dtype=np.uint32)
    with h5py.File(os.path.join(d, "rank4.h5"), "w") as f:
        f["data"] = np.zeros((2, 2, 3, 4), dtype=np.uint16)
    with h5py.File(os.path.join(d, "strings.h5"), "w") as f:
        f["data"] = np.array([b"a", b"b"])


CODECS = {
    "bslz4": dict(hdf5plugin.Bitshuffle(nelems=0, cname="lz4")),
    "bslz4_256": dict(hdf5plugin.Bitshuffle(nelems=256, cname="lz4")),
    "lz4": dict(hdf5plugin.LZ4(nbytes=1000)),
    "gzip": dict(compression="gzip", compression_opts=6),
    "shuffle_gzip": dict(compression="gzip", shuffle=True),
    "none": {},
}
CODEC_TYPES = ["uint8", "int16", "uint16", "uint32", "int32", "float32", "float64", "int8"]


def codec_frames(dtype, shape):
    """Frames of counts, a bright streak and random bytes (so that some LZ4 blocks stay raw)."""
    rng = np.random.default_rng(CODEC_TYPES.index(dtype))
    data = rng.poisson(4.0, size=shape).astype(dtype)
    data[:, 3, :] = np.array(min(200, np.iinfo(dtype).max) if np.dtype(dtype).kind in "iu" else 200,
                             dtype=dtype)
    noise = rng.integers(0, 255, size=data.nbytes // 3, dtype=np.uint8)
    flat = data.view(np.uint8).reshape(-1)
    flat[-noise.size:] = noise
    if np.dtype(dtype).kind == "f":
        data[~np.isfinite(data)] = 1.5
    return data


def cmd_codecs(d):
    with h5py.File(os.path.join(d, "codecs.h5"), "w") as f:
        for dtype in CODEC_TYPES:
            # 37 x 53 = 1961 items: blocks of 256 and a rest of 169 items, 1 of them outside
            # every block; 131 x 67 frames give default bitshuffle blocks and a long rest.
            for shape_name, shape in (("small", (3, 37, 53)), ("wide", (2, 131, 67))):
                data = codec_frames(dtype, shape)
                group = f.create_group("%s/%s" % (dtype, shape_name))
                group.create_dataset("plain", data=data)
                for name, options in CODECS.items():
                    group.create_dataset(name, data=data, chunks=(1,) + shape[1:], **options)


MULTI_CODECS = {
    "gzip": dict(compression="gzip", compression_opts=6),
    "shuffle_gzip": dict(compression="gzip", shuffle=True),
    "lz4": dict(hdf5plugin.LZ4()),
    "lz4_1000": dict(hdf5plugin.LZ4(nbytes=1000)),
    "lz4_8": dict(hdf5plugin.LZ4(nbytes=8)),  # more blocks than the decoder locates at once
    "bslz4": dict(hdf5plugin.Bitshuffle(nelems=0, cname="lz4")),
    "none": {},
}


def cmd_multi(d):
    with h5py.File(os.path.join(d, "multi.h5"), "w") as f:
        for dtype in ("uint16", "uint32", "float32"):
            data = codec_frames(dtype, (10, 37, 53))
            for name, options in MULTI_CODECS.items():
                f.create_dataset("%s/%s" % (dtype, name), data=data, chunks=(4, 37, 53),
                                 **options)
    with h5py.File(os.path.join(d, "multi.h5"), "r") as f:
        for dtype in ("uint16", "uint32", "float32"):
            for name in MULTI_CODECS:
                back = f["%s/%s" % (dtype, name)][...]
                # As read, without any arithmetic: the filter plugins loaded into this process
                # may have set the processor to flush subnormal numbers to zero.
                back.astype("=" + back.dtype.str[1:], copy=False).tofile(
                    os.path.join(d, "multi_%s_%s.raw" % (dtype, name)))

    data = codec_frames("uint32", (6, ROWS, COLUMNS))
    frame4 = 4 * ROWS * COLUMNS * 4
    with h5py.File(os.path.join(d, "multi_hostile.h5"), "w") as f:
        for name, options in (("lz4_claim", dict(hdf5plugin.LZ4())),
                              ("bslz4_claim", dict(hdf5plugin.Bitshuffle(nelems=0, cname="lz4"))),
                              ("lz4_cut", dict(hdf5plugin.LZ4())),
                              ("bslz4_cut", dict(hdf5plugin.Bitshuffle(nelems=0, cname="lz4"))),
                              ("gzip_cut", dict(compression="gzip")),
                              ("oversized", dict(compression="gzip"))):
            ds = f.create_dataset(name, shape=data.shape, dtype=data.dtype,
                                  chunks=(4, ROWS, COLUMNS), **options)
            ds[...] = data
            if name.endswith("_claim"):
                # The size of the chunk (1 GiB), of a block, one block of 16 bytes.
                chunk = struct.pack(">QI", 1 << 30, 8192) + struct.pack(">I", 16) + bytes(16)
            elif name == "oversized":
                chunk = bytes(frame4 + frame4 // 16 + 65537)
            else:
                # The second chunk as stored, without its second half.
                stored = ds.id.read_direct_chunk((4, 0, 0))[1]
                chunk = stored[:len(stored) // 2]
            ds.id.write_direct_chunk((4, 0, 0), chunk)


def virtual_stack(f, name, source_file, source_name, frames=1):
    layout = h5py.VirtualLayout(shape=(frames, ROWS, COLUMNS), dtype=np.uint32)
    layout[:] = h5py.VirtualSource(source_file, source_name, shape=(frames, ROWS, COLUMNS))
    f.create_virtual_dataset(name, layout, fillvalue=0)


def cmd_hostile(d):
    import zlib

    with h5py.File(os.path.join(d, "vds_self.h5"), "w") as f:
        virtual_stack(f, "data", ".", "/data")
    with h5py.File(os.path.join(d, "vds_pair.h5"), "w") as f:
        virtual_stack(f, "a", ".", "/b")
        virtual_stack(f, "b", ".", "/a")
    one_frame_file(os.path.join(d, "real_src.h5"))
    with h5py.File(os.path.join(d, "vds_mid.h5"), "w") as f:
        virtual_stack(f, "data", "real_src.h5", "/entry/data/data")
    with h5py.File(os.path.join(d, "vds_chain.h5"), "w") as f:
        virtual_stack(f, "data", "vds_mid.h5", "/data")
    os.makedirs(os.path.join(d, "outside"), exist_ok=True)
    one_frame_file(os.path.join(d, "outside", "far2.h5"))
    for name in ("gone", "swap"):
        one_frame_file(os.path.join(d, name + "_src.h5"))
        with h5py.File(os.path.join(d, "vds_%s.h5" % name), "w") as f:
            virtual_stack(f, "data", name + "_src.h5", "/entry/data/data")

    data_link = [("data_000001", h5py.ExternalLink("real_src.h5", "/entry/data/data"))]
    nexus_master(os.path.join(d, "bigmask.h5"), data_link)
    with h5py.File(os.path.join(d, "bigmask.h5"), "a") as f:
        spec = f["entry/instrument/detector/detectorSpecific"]
        del spec["pixel_mask"]
        spec.create_dataset("pixel_mask", shape=(30000, 30000), dtype=np.uint32,
                            chunks=(1000, 1000), compression="gzip", fillvalue=1)
    with h5py.File(os.path.join(d, "manyframes.h5"), "w") as f:
        ds = f.create_dataset("data", shape=(1048576, ROWS, COLUMNS), dtype=np.uint32,
                              chunks=(1, ROWS, COLUMNS), compression="gzip")
        ds[0] = frames()[0]
    # A beam center in metres that is beyond the doubles in pixels. (An energy that small would
    # be a subnormal number, which a filter plugin built for fast arithmetic may flush to 0 in
    # the whole process.)
    for name, path, value in (("huge_center.h5", "instrument/detector/beam_center_x", 1e308),):
        nexus_master(os.path.join(d, name), data_link)
        with h5py.File(os.path.join(d, name), "a") as f:
            del f["entry/" + path]
            f["entry/" + path] = value
            f["entry/" + path].attrs["units"] = "eV" if "energy" in path else "m"

    links = []
    for n in range(1, 71):
        name = "many_%06d.h5" % n
        one_frame_file(os.path.join(d, name))
        links.append(("data_%06d" % n, h5py.ExternalLink(name, "/entry/data/data")))
    nexus_master(os.path.join(d, "manylinks.h5"), links)
    nexus_master(os.path.join(d, "softcycle.h5"),
                 [("data_000001", h5py.SoftLink("/entry/data/loop")),
                  ("loop", h5py.SoftLink("/entry/data/data_000001"))])

    # A mask of 4096 x 4096 that is all fill (every pixel masked) beside frames of that size
    # that are all fill too: a few kB that make the reader list 16 M masked pixels.
    with h5py.File(os.path.join(d, "fullmask.h5"), "w") as f:
        entry = f.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        data = entry.create_group("data")
        data.attrs["NX_class"] = "NXdata"
        data.create_dataset("data", shape=(1, 4096, 4096), dtype=np.uint8,
                            chunks=(1, 4096, 4096), compression="gzip")
        det = entry.create_group("instrument/detector")
        det.create_dataset("pixel_mask", shape=(4096, 4096), dtype=np.uint8,
                           chunks=(4096, 4096), compression="gzip", fillvalue=1)

    bomb = zlib.compress(bytes(64 << 20), 9)
    for name, options in (("bomb.h5", dict(compression="gzip")),
                          ("bomb_shuffle.h5", dict(compression="gzip", shuffle=True)),
                          ("lz4_claim.h5", dict(hdf5plugin.LZ4())),
                          ("bslz4_claim.h5", dict(hdf5plugin.Bitshuffle(nelems=0, cname="lz4")))):
        with h5py.File(os.path.join(d, name), "w") as f:
            ds = f.create_dataset("data", shape=(2, ROWS, COLUMNS), dtype=np.uint32,
                                  chunks=(1, ROWS, COLUMNS), **options)
            ds[0] = frames()[0]
            if "claim" in name:
                # The size of the chunk (1 GiB), of a block, one block of 16 bytes.
                chunk = struct.pack(">QI", 1 << 30, 8192) + struct.pack(">I", 16) + bytes(16)
            else:
                chunk = bomb
            ds.id.write_direct_chunk((1, 0, 0), chunk)


def cmd_seeds(d):
    os.makedirs(d, exist_ok=True)
    small = frames()[:, :8, :12].copy()
    for name, options in (("bslz4", dict(hdf5plugin.Bitshuffle(nelems=0, cname="lz4"))),
                          ("gzip", dict(compression="gzip")),
                          ("shuffle", dict(compression="gzip", shuffle=True)),
                          ("lz4", dict(hdf5plugin.LZ4()))):
        path = os.path.join(d, "master_%s.h5" % name)
        nexus_master(path, [])
        with h5py.File(path, "a") as f:
            f["entry/data"].create_dataset("data", data=small[:3], chunks=(1, 8, 12), **options)
            f["entry/data"].attrs["signal"] = "data"
            spec = f["entry/instrument/detector/detectorSpecific"]
            del spec["pixel_mask"]
            spec["pixel_mask"] = mask()[:8, :12]
            f["entry/instrument/detector"].attrs["description"] = "Vlen text"
        with h5py.File(os.path.join(d, "plain_%s.h5" % name), "w") as f:
            f.create_dataset("data", data=small[:2].astype(np.uint16), chunks=(1, 8, 12),
                             **options)
        # Chunks of 2 frames, the last one half fill.
        with h5py.File(os.path.join(d, "multi_%s.h5" % name), "w") as f:
            f.create_dataset("data", data=small[:3], chunks=(2, 8, 12), **options)
    with h5py.File(os.path.join(d, "contiguous.h5"), "w") as f:
        f["images"] = small[:2].astype(np.float32)
        f["single"] = small[0].astype(np.int16)
    with h5py.File(os.path.join(d, "virtual.h5"), "w") as f:
        f.create_dataset("src", data=small[:2], chunks=(1, 8, 12), compression="gzip")
        layout = h5py.VirtualLayout(shape=(2, 8, 12), dtype=np.uint32)
        layout[:] = h5py.VirtualSource(".", "/src", shape=(2, 8, 12))
        f.create_virtual_dataset("data", layout, fillvalue=0)
        f["entry/data/data_000001"] = h5py.SoftLink("/data")
        f["entry"].attrs["NX_class"] = "NXentry"
        f["entry/data"].attrs["NX_class"] = "NXdata"


def cmd_bench(path, side):
    rng = np.random.default_rng(5)
    frame = rng.poisson(3.0, size=(1, side, side)).astype(np.uint32)
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=frame, chunks=(1, side, side),
                         **hdf5plugin.Bitshuffle(nelems=0, cname="lz4"))


# Bytes per item of the uncompressed data types these tests compare.
ITEM_SIZES = {"UnsignedByte": 1, "SignedByte": 1, "UnsignedShort": 2, "SignedShort": 2,
              "UnsignedInteger": 4, "SignedInteger": 4, "FloatValue": 4, "DoubleValue": 8}


def qmr_arrays(path):
    """The arrays of the image blocks of a qmr file, by image number: the bytes of the array
    itself (not the padding of its binary section, which writers fill differently), after a
    header of QMR_HeaderSize bytes where the header gives one."""
    with open(path, "rb") as f:
        buf = f.read()
    arrays = {}
    pos = 0
    while True:
        start = buf.find(b"{", pos)
        if start < 0:
            return arrays
        end = buf.find(b"\r\n}\n", start)
        keys = {}
        for line in buf[start + 1:end].split(b"\r\n"):
            line = line.decode("latin-1").strip()
            if line.endswith(";") and " = " in line:
                key, _, value = line[:-1].partition(" = ")
                keys[key.strip()] = value.strip()
        size = int(keys.get("QMR_BinarySize", "0"))
        header = int(keys.get("QMR_HeaderSize", "0")) or end + 4 - start
        binary = buf[start + header:start + header + size]
        ident = keys.get("QMR_DataBlockID", "")
        if ident.endswith(".Image.Psd"):
            item = ITEM_SIZES.get(keys.get("DataType"))
            if item is not None and keys.get("Compression", "None") == "None":
                binary = binary[:int(keys["Dim_1"]) * int(keys["Dim_2"]) * item]
            arrays[int(ident.split(".")[0])] = (keys.get("DataType"), keys.get("ByteOrder"),
                                                keys.get("Compression", "None"), binary)
        pos = start + header + size


def cmd_same(a, b):
    first, second = qmr_arrays(a), qmr_arrays(b)
    if len(first) != len(second) or not first:
        print("images differ: %s and %s" % (sorted(first), sorted(second)))
        return 1
    for n, m in zip(sorted(first), sorted(second)):
        if first[n] != second[m]:
            print("image %d of %s differs from image %d of %s" % (n, a, m, b))
            return 1
    print("same: %d images, %d bytes each" % (len(first), len(first[min(first)][3])))
    return 0


def main(argv):
    commands = {"stack": cmd_stack, "plain": cmd_plain, "links": cmd_links, "filter": cmd_filter,
                "corrupt": cmd_corrupt, "shapes": cmd_shapes, "codecs": cmd_codecs,
                "hostile": cmd_hostile, "seeds": cmd_seeds,
                "multi": cmd_multi}
    if len(argv) == 3 and argv[1] in commands:
        commands[argv[1]](argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "bench":
        cmd_bench(argv[2], int(argv[3]))
        return 0
    if len(argv) == 4 and argv[1] == "same":
        return cmd_same(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
