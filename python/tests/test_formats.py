"""Pilatus-type files (CBF written by fabio, TIFF written by tifffile), masks and invalid
values: vorn_pinv's output on a CBF or TIFF frame is its output on the same frame written as
qmr; the geometry of the Pilatus header is read; mask files, NaN, infinities and the masks of
numpy masked arrays count as dummies."""

import numpy as np
import pytest
from conftest import program, run

import vorn

fabio = pytest.importorskip("fabio")
tifffile = pytest.importorskip("tifffile")

PILATUS = ("# Detector: PILATUS 300K, S/N 3-0101\r\n# 2021-01-01T00:00:00.000\r\n"
           "# Pixel_size 172e-6 m x 172e-6 m\r\n# Exposure_time 0.5000000 s\r\n"
           "# Count_cutoff 1048500 counts\r\n# Wavelength 1.0332 A\r\n"
           "# Detector_distance 1.50000 m\r\n# Beam_xy (121.37, 112.81) pixels\r\n")
GEOMETRY = {"PSize_1": "0.000172", "PSize_2": "0.000172", "SampleDistance": "1.5",
            "WaveLength": "1.0332e-10", "Center_1": "121.37", "Center_2": "112.81", "Time": "0.5"}
DUMMY = -2147483648


@pytest.fixture(scope="module")
def frame(tmp_path_factory):
    """A scattering pattern of counts around (121.37, 112.81) with the detector's marks: a gap
    row of -1, bad pixels of -2 and counts above the cutoff; as CBF, as TIFF and as qmr."""
    d = tmp_path_factory.mktemp("formats")
    run([program("vorn_sample"), "-n", "1", "--size", "256", "240", "--pattern", "anisotropic",
         "--center", "121.37", "112.81", str(d / "pattern.qmr")])
    # The pattern's own dummies (-1: beam stop, gaps) stay invalid counts.
    counts = np.rint(vorn.read(d / "pattern.qmr").data).astype(np.int32)
    counts[40, :] = -1
    counts[7, 9] = counts[170, 200] = -2
    counts[20, 30] = 2_000_000
    img = fabio.cbfimage.CbfImage(data=counts)
    img.header["_array_data.header_convention"] = "PILATUS_1.2"
    img.header["_array_data.header_contents"] = PILATUS
    img.write(str(d / "frame.cbf"))
    tifffile.imwrite(d / "frame.tif", counts, description=PILATUS)
    # The same frame as qmr: the invalid pixels as the dummy, the header values as read.
    dummied = counts.copy()
    dummied[(counts < 0) | (counts > 1048500)] = DUMMY
    vorn.write(d / "frame.qmr", dummied, {"Dummy": str(DUMMY), "DDummy": "21474.836", **GEOMETRY})
    return d, counts, dummied


@pytest.mark.parametrize("name", ["frame.cbf", "frame.tif"])
def test_frame_and_geometry(frame, name):
    d, counts, dummied = frame
    img = vorn.read(d / name, dtype="stored")
    assert img.data.dtype == np.int32
    assert np.array_equal(img.data, dummied)
    for key, value in GEOMETRY.items():
        assert img.header[key] == value, key
    assert img.header["Dummy"] == str(DUMMY)


@pytest.mark.parametrize("name", ["frame.cbf", "frame.tif"])
@pytest.mark.parametrize("words", [[], ["+var", "-rsys", "normal"], ["-i1msk", "mask.tif"]],
                         ids=["defaults", "variance-normal", "mask"])
def test_pinv_equals_its_output_on_qmr(frame, tmp_path, name, words):
    d, counts, _ = frame
    mask = np.zeros(counts.shape, np.uint8)
    mask[60:66, 10:50] = 1
    tifffile.imwrite(tmp_path / "mask.tif", mask)
    outputs = []
    for src in (d / name, d / "frame.qmr"):
        out = tmp_path / (src.name + ".out.qmr")
        run([program("vorn_pinv"), *words, str(src), str(src), str(out)], cwd=tmp_path)
        outputs.append(vorn.read(out))
    got, expected = outputs
    assert got.data.tobytes() == expected.data.tobytes()
    for key in ("Dummy", "Center_1", "Center_2", "PSize_1", "SampleDistance", "WaveLength"):
        assert got.header[key] == expected.header[key], key


def test_center_found_on_cbf(frame):
    d, _, _ = frame
    # The search starts from the header's Beam_xy; a guess a few pixels off finds it again.
    c = vorn.find_center(vorn.read(d / "frame.cbf"), i1cen=(118, 115))
    assert abs(c.center[0] - 121.37) < 0.1 and abs(c.center[1] - 112.81) < 0.1


def test_mask_file_and_its_shape(frame, tmp_path):
    d, counts, _ = frame
    # A mask symmetric about the centre (121.37, 112.81): a rectangle and its inversion. Its
    # pixels are dummies of both inputs and of the inversion, so they are dummies of the output.
    mask = np.zeros(counts.shape, np.uint8)
    mask[10:20, 20:30] = 1
    mask[205:216, 212:223] = 1
    tifffile.imwrite(tmp_path / "mask.tif", mask)
    out = tmp_path / "out.qmr"
    run([program("vorn_pinv"), "-i1msk", str(tmp_path / "mask.tif"), "-i2msk",
         str(tmp_path / "mask.tif"), "frame.qmr",
         "frame.qmr", str(out)], cwd=d)
    masked = vorn.read(out).masked().mask
    assert masked[11:19, 21:29].all()
    plain = tmp_path / "plain.qmr"
    run([program("vorn_pinv"), "frame.qmr", "frame.qmr", str(plain)], cwd=d)
    assert not vorn.read(plain).masked().mask[11:19, 21:29].any()
    # A mask of another shape ends the run.
    tifffile.imwrite(tmp_path / "small.tif", np.zeros((5, 5), np.uint8))
    done = run_failing([program("vorn_pinv"), "-i1msk", str(tmp_path / "small.tif"),
                        "frame.qmr", "frame.qmr", str(tmp_path / "bad.qmr")], cwd=d)
    assert done.returncode == 36
    assert (b"ERROR: mask " + bytes(tmp_path / "small.tif") +
            b" of 5 x 5 pixels does not fit image 1 of") in done.stderr


def run_failing(args, **kwargs):
    import subprocess
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, **kwargs)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_values_that_are_not_finite_are_dummies(tmp_path, bad):
    rng = np.random.default_rng(4)
    data = rng.random((60, 70)).astype(np.float32) + 1.0
    holes = rng.random(data.shape) < 0.05
    data[holes] = bad
    tifffile.imwrite(tmp_path / "f.tif", data)
    out = tmp_path / "out.qmr"
    run([program("vorn_pinv"), "-i1cen", "35", "30", "-i2cen", "35", "30", "f.tif", "f.tif",
         str(out)], cwd=tmp_path)
    result = vorn.read(out)
    # The output has a dummy; no value that is not finite leaks into it, and a pixel is a
    # dummy only where the pixel and its inversion are both invalid.
    assert float(result.header["Dummy"]) != 0.0
    assert np.isfinite(result.data).all()
    inverted = holes[::-1, ::-1]
    assert np.array_equal(result.masked().mask, holes & inverted)


def test_masked_arrays_and_mask_argument(frame):
    d, _, _ = frame
    img = vorn.read(d / "frame.qmr")
    spoiled = img.data.copy()
    bad = np.zeros(spoiled.shape, bool)
    bad[10:25, 70:100] = True
    spoiled[bad] = 5000.0
    ref = vorn.find_center(img, i1cen=(118, 115)).center
    off = vorn.find_center(vorn.Image(spoiled, img.header), i1cen=(118, 115)).center
    masked = vorn.find_center(vorn.Image(np.ma.masked_array(spoiled, bad), img.header),
                              i1cen=(118, 115)).center
    argument = vorn.find_center(vorn.Image(spoiled, img.header), i1cen=(118, 115), mask=bad).center
    assert max(abs(off[0] - ref[0]), abs(off[1] - ref[1])) > 0.05
    assert masked == pytest.approx(ref, abs=0.02)
    assert argument == masked
    # pinv: the masked pixels are left out like dummies.
    a = vorn.pinv(vorn.Image(np.ma.masked_array(spoiled, bad), img.header),
                  vorn.Image(np.ma.masked_array(spoiled, bad), img.header))
    b = vorn.pinv(vorn.Image(spoiled, img.header), vorn.Image(spoiled, img.header), mask=bad)
    assert a.data.tobytes() == b.data.tobytes()
    with pytest.raises(ValueError):
        vorn.pinv(img, img, mask=np.zeros((3, 3)))
