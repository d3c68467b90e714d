"""Outputs named *.h5, *.hdf5, *.nxs, *.nx5 are NeXus/HDF5 files: read here with h5py, silx and
pyFAI and compared with the qmr output of the same run."""

import os
import signal
import subprocess
import time

import h5py
import numpy as np
import pytest
from conftest import program, run

import vorn

try:
    import silx.io.nxdata as nxdata
except ImportError:  # pragma: no cover - silx is installed by make deps
    nxdata = None

DUMMY = -1.0
CENTER = (41.3, 36.7)


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """Three images with variances and dummies (beam stop, gaps), and the qmr output of
    vorn_pinv on them."""
    d = tmp_path_factory.mktemp("nexus")
    run([program("vorn_sample"), "-n", "3", "--size", "90", "76", "--center", str(CENTER[0]),
         str(CENTER[1]), "--variance", "--seed", "5", str(d / "in.qmr")], cwd=d)
    pinv(d, "out.qmr")
    return d


def pinv(d, out, *options, check=True):
    args = [program("vorn_pinv"), "-i2inc", "1", *options, "in.qmr", "in.qmr", out]
    done = subprocess.run(args, cwd=d, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check:
        assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done


def qmr_images(path):
    with vorn.open(str(path)) as f:
        return [f.image(n) for n in sorted(f.images)]


def test_structure_values_errors_and_mask(sample):
    pinv(sample, "out.h5")
    expected = qmr_images(sample / "out.qmr")
    with h5py.File(sample / "out.h5", "r") as f:
        assert f.attrs["default"] == "entry"
        entry = f["entry"]
        assert entry.attrs["NX_class"] == "NXentry" and entry.attrs["default"] == "data"
        data = entry["data"]
        assert data.attrs["NX_class"] == "NXdata" and data.attrs["signal"] == "data"
        stack = data["data"]
        assert stack.shape == (3, 76, 90) and stack.dtype == np.float32
        assert stack.maxshape == (None, 76, 90) and stack.chunks == (1, 76, 90)
        assert list(data["image_number"][()]) == [1, 2, 3]
        for k, image in enumerate(expected):
            np.testing.assert_array_equal(stack[k], image.data)
            var = image.variance
            assert var is not None
            want = np.where(var < 0, np.float32(DUMMY), np.sqrt(np.maximum(var, 0)))
            np.testing.assert_array_equal(data["data_errors"][k], want.astype(np.float32))
            assert (var < 0).any(), "the fixture must have pixels without variance"
        detector = entry["instrument/detector"]
        assert detector.attrs["NX_class"] == "NXdetector"
        header = expected[0].header
        for key, name, unit in [("Center_1", "beam_center_x", "pixel"),
                                ("Center_2", "beam_center_y", "pixel"),
                                ("PSize_1", "x_pixel_size", "m"), ("PSize_2", "y_pixel_size", "m"),
                                ("SampleDistance", "distance", "m")]:
            assert detector[name].attrs["units"] == unit
            assert detector[name][()] == pytest.approx(header.float(key), rel=1e-6), name
        assert entry["instrument/beam/incident_wavelength"][()] == \
            pytest.approx(header.float("WaveLength"), rel=1e-6)
        # Invalid in every frame: exactly the pixels that hold the dummy in all of them.
        invalid = np.logical_and.reduce([im.data == DUMMY for im in expected])
        assert invalid.any() and not invalid.all()
        np.testing.assert_array_equal(detector["pixel_mask"][()] != 0, invalid)
        assert detector["undefined_value"][()] == DUMMY
        note = entry["history"]
        assert note.attrs["NX_class"] == "NXnote" and note["type"][()] == b"text/plain"
        assert note["data"][()].decode().startswith("vorn_pinv ")


@pytest.mark.skipif(nxdata is None, reason="silx is not installed")
def test_fill_records_the_filled_pixels(sample):
    """With +fill the file records which pixels were filled from the inverted second image:
    the dummies of input 1 that the output holds a value for. Without +fill there is no record."""
    pinv(sample, "fill.h5", "+fill")
    pinv(sample, "fill.qmr", "+fill")
    inputs = qmr_images(sample / "in.qmr")
    outputs = qmr_images(sample / "fill.qmr")
    with h5py.File(sample / "fill.h5", "r") as f:
        filled = f["entry/data/filled"]
        assert filled.shape == (3, 76, 90) and filled.dtype == np.uint8
        for k, (image, out) in enumerate(zip(inputs, outputs)):
            np.testing.assert_array_equal(f["entry/data/data"][k], out.data)
            gap = image.data == np.float32(image.header.float("Dummy"))
            valid = out.data != np.float32(out.header.float("Dummy"))
            want = gap & valid
            assert want.any() and (gap & ~valid).any(), "the fixture must fill some gaps, not all"
            np.testing.assert_array_equal(filled[k], want.astype(np.uint8))
    pinv(sample, "nofill.h5")
    with h5py.File(sample / "nofill.h5", "r") as f:
        assert "filled" not in f["entry/data"]


def test_silx_finds_the_default_plot(sample):
    pinv(sample, "silx.nxs", "-omod", "n")
    with h5py.File(sample / "silx.nxs", "r") as f:
        default = nxdata.get_default(f)
        assert default is not None and default.is_valid
        assert default.signal.name == "/entry/data/data"
        assert default.is_image
        assert default.errors is not None and default.errors.name == "/entry/data/data_errors"


# -cmpr, the HDF5 filter it gives (None: none), the file name
COMPRESSIONS = [
    ([], "32008", "default.h5"),
    (["-cmpr", "gzip"], "gzip", "gzip.hdf5"),
    (["-cmpr", "none"], None, "none.nx5"),
]


@pytest.mark.parametrize("options,flt,name", COMPRESSIONS, ids=[c[2] for c in COMPRESSIONS])
def test_compression_as_asked(sample, options, flt, name):
    pinv(sample, name, "-omod", "n", *options)
    expected = qmr_images(sample / "out.qmr")
    with h5py.File(sample / name, "r") as f:
        stack = f["entry/data/data"]
        filters = stack._filters
        if flt is None:
            assert not filters
        else:
            assert flt in filters
        for k, image in enumerate(expected):
            np.testing.assert_array_equal(stack[k], image.data)


def test_appending_adds_frames_and_protection_keeps_them(sample):
    pinv(sample, "append.h5", "-omod", "n", "-i1lst", "2")
    with h5py.File(sample / "append.h5", "r") as f:
        assert f["entry/data/data"].shape[0] == 2
    # By default the images of an output are protected: image 1 is in the file already.
    before = (sample / "append.h5").read_bytes()
    done = pinv(sample, "append.h5", "-i1lst", "2", check=False)
    assert done.returncode != 0 and "ImageProtected" in done.stderr
    assert (sample / "append.h5").read_bytes() == before
    # -omod a adds the frames after those in the file.
    pinv(sample, "append.h5", "-omod", "a")
    expected = qmr_images(sample / "out.qmr")
    with h5py.File(sample / "append.h5", "r") as f:
        stack = f["entry/data/data"]
        assert stack.shape == (5, 76, 90)
        assert list(f["entry/data/image_number"][()]) == [1, 2, 1, 2, 3]
        for k, n in enumerate([0, 1, 0, 1, 2]):
            np.testing.assert_array_equal(stack[k], expected[n].data)
            assert f["entry/data/data_errors"].shape[0] == 5
    assert not [p for p in os.listdir(sample) if ".tmp-" in p]


def test_appending_another_size_fails_and_keeps_the_file(sample):
    pinv(sample, "size.h5", "-omod", "n", "-i1lst", "1")
    before = (sample / "size.h5").read_bytes()
    done = pinv(sample, "size.h5", "-omod", "a", "-odim", "40", "30", check=False)
    assert done.returncode != 0
    assert "does not fit the 90 x 76 frames" in done.stderr
    assert (sample / "size.h5").read_bytes() == before
    assert not [p for p in os.listdir(sample) if ".tmp-" in p]


def test_appending_to_a_file_without_a_stack_fails(sample):
    with h5py.File(sample / "other.h5", "w") as f:
        f["x"] = np.zeros(3)
    done = pinv(sample, "other.h5", "-omod", "a", check=False)
    assert done.returncode != 0 and "no /entry/data/data to append frames to" in done.stderr
    with h5py.File(sample / "other.h5", "r") as f:
        assert list(f) == ["x"]


def test_the_reader_reads_the_written_file(sample):
    pinv(sample, "back.h5", "-omod", "n")
    expected = qmr_images(sample / "out.qmr")
    with vorn.open(str(sample / "back.h5")) as f:
        got = [f.image(n) for n in sorted(f.images)]
    assert len(got) == 3
    for image, want in zip(got, expected):
        # Masked pixels (the dummy in every frame) come back as the reader's dummy.
        valid = want.data != DUMMY
        np.testing.assert_array_equal(image.data[valid], want.data[valid])
        assert image.header.float("Center_1") == pytest.approx(want.header.float("Center_1"))


def test_pyfai_integrates_the_same_curve(sample):
    pyFAI = pytest.importorskip("pyFAI")
    try:
        from pyFAI.integrator.azimuthal import AzimuthalIntegrator
    except ImportError:  # pyFAI before 2024
        from pyFAI.azimuthalIntegrator import AzimuthalIntegrator

    pinv(sample, "fai.h5", "-omod", "n")
    qmr = qmr_images(sample / "out.qmr")[0]
    with h5py.File(sample / "fai.h5", "r") as f:
        det = f["entry/instrument/detector"]
        ai = AzimuthalIntegrator(
            dist=det["distance"][()], poni1=det["beam_center_y"][()] * det["y_pixel_size"][()],
            poni2=det["beam_center_x"][()] * det["x_pixel_size"][()],
            pixel1=det["y_pixel_size"][()], pixel2=det["x_pixel_size"][()],
            wavelength=f["entry/instrument/beam/incident_wavelength"][()])
        frame = f["entry/data/data"][0]
        mask = det["pixel_mask"][()]
        dummy = det["undefined_value"][()]
    h = qmr.header
    ai_qmr = AzimuthalIntegrator(
        dist=h.float("SampleDistance"), poni1=h.float("Center_2") * h.float("PSize_2"),
        poni2=h.float("Center_1") * h.float("PSize_1"), pixel1=h.float("PSize_2"),
        pixel2=h.float("PSize_1"), wavelength=h.float("WaveLength"))
    from_qmr = ai_qmr.integrate1d(qmr.data, 40, unit="q_nm^-1", dummy=DUMMY, delta_dummy=1e-3)
    # Over the same range: the mask leaves out pixels that the dummy leaves out as well.
    q = (float(from_qmr.radial[0]), float(from_qmr.radial[-1]))
    step = (q[1] - q[0]) / 39
    q_range = (q[0] - step / 2, q[1] + step / 2)
    from_qmr = ai_qmr.integrate1d(qmr.data, 40, unit="q_nm^-1", dummy=DUMMY, delta_dummy=1e-3,
                                  radial_range=q_range)
    from_nexus = ai.integrate1d(frame, 40, mask=mask, unit="q_nm^-1", dummy=dummy,
                                delta_dummy=1e-3, radial_range=q_range)
    np.testing.assert_allclose(from_nexus.radial, from_qmr.radial, rtol=1e-6)
    np.testing.assert_allclose(from_nexus.intensity, from_qmr.intensity, rtol=1e-6)
    assert np.isfinite(from_nexus.intensity).sum() > 20


def test_a_killed_run_leaves_the_previous_file(sample):
    """Killed while it writes, the run leaves the file as it was before (here: the frames of an
    earlier run), readable by h5py; only the temporary file remains."""
    pinv(sample, "killed.h5", "-omod", "n", "-i1lst", "1")
    before = (sample / "killed.h5").read_bytes()
    # Frames that fit the file's, enough of them that the run lasts seconds: the kill falls
    # while it appends, not after a quick failure.
    run([program("vorn_sample"), "-n", "4000", "--size", "90", "76", "--center", str(CENTER[0]),
         str(CENTER[1]), "--variance", "--seed", "6", str(sample / "big.qmr")])
    proc = subprocess.Popen([program("vorn_pinv"), "-omod", "a", "-i2inc", "1", "big.qmr",
                             "big.qmr", "killed.h5"], cwd=sample, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while time.time() < deadline and not [p for p in os.listdir(sample) if ".tmp-" in p]:
        time.sleep(0.002)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    assert proc.returncode == -signal.SIGKILL, "the run must be killed before it ends"
    assert (sample / "killed.h5").read_bytes() == before
    with h5py.File(sample / "killed.h5", "r") as f:
        assert f["entry/data/data"].shape[0] == 1
    for p in os.listdir(sample):
        if ".tmp-" in p:
            os.remove(sample / p)


def test_an_output_that_cannot_be_put_in_place_is_reported(sample):
    # A directory of the output's name: the file is written, but cannot take the name.
    (sample / "taken.h5").mkdir()
    done = pinv(sample, "taken.h5", "-omod", "n", check=False)
    assert done.returncode != 0 and "cannot rename" in done.stderr
    assert (sample / "taken.h5").is_dir() and not os.listdir(sample / "taken.h5")
    assert not [p for p in os.listdir(sample) if ".tmp-" in p]


def test_names_that_stay_qmr(sample):
    for name in ["plain.h5x", "h5", "dir.h5/out.qmr"]:
        path = sample / name
        path.parent.mkdir(exist_ok=True)
        pinv(sample, name, "-omod", "n", "-i1lst", "1")
        assert path.read_bytes()[:1] == b"{", name


# Output sizes whose pixel counts end in a partial bitshuffle block (2048 floats) and in
# pixels that do not fill a group of 8 (stored unshuffled at the end of the chunk).
SIZES = [(13, 7), (1, 1), (2049, 3), (64, 32)]


@pytest.mark.parametrize("size", SIZES, ids=["%dx%d" % s for s in SIZES])
@pytest.mark.parametrize("cmpr", [[], ["-cmpr", "none"]], ids=["bitshuffle", "none"])
def test_frames_of_every_size(sample, size, cmpr):
    dim = ["-odim", str(size[0]), str(size[1]), "-i1lst", "2"]
    name = "size_%d_%d_%d.h5" % (size[0], size[1], len(cmpr))
    pinv(sample, name[:-3] + ".qmr", "-omod", "n", *dim)
    pinv(sample, name, "-omod", "n", *cmpr, *dim)
    expected = qmr_images(sample / (name[:-3] + ".qmr"))
    with h5py.File(sample / name, "r") as f:
        stack = f["entry/data/data"]
        assert stack.shape == (2, size[1], size[0])
        for k, image in enumerate(expected):
            np.testing.assert_array_equal(stack[k], image.data)
            np.testing.assert_array_equal(f["entry/data/data_errors"][k] >= 0,
                                          image.variance >= 0)


def test_worked_example_of_the_readme(tmp_path):
    """An Eiger-like master file, a filled NeXus file from it and pyFAI's curve of that: the
    example scripts and commands of the README, on a small image."""
    import pathlib
    import sys

    examples = pathlib.Path(__file__).parents[1] / "examples"
    run([program("vorn_sample"), "-n", "2", "--size", "128", "120", "--center", "60.4", "58.7",
         "frames.qmr"], cwd=tmp_path)
    run([sys.executable, str(examples / "eiger_master.py"), "frames.qmr", "scan_master.h5"],
        cwd=tmp_path)
    assert (tmp_path / "scan_data_000001.h5").exists()
    run([program("vorn_center"), "-i1cen", "58", "57", "scan_master.h5", "centered.h5"],
        cwd=tmp_path)
    for out in ["filled.h5", "filled.qmr"]:
        run([program("vorn_pinv"), "-i2inc", "1", "centered.h5", "centered.h5", out],
            cwd=tmp_path)
    done = run([sys.executable, str(examples / "integrate_nexus.py"), "filled.h5", "curve.txt",
                "--bins", "50"], cwd=tmp_path)
    assert b"curve.txt: 50 points" in done.stdout
    curve = np.loadtxt(tmp_path / "curve.txt")
    assert curve.shape == (50, 3) and np.all(np.isfinite(curve)) and (curve[:, 1] > 0).sum() > 40
    # The NeXus output holds what the qmr output of the same run holds.
    expected = qmr_images(tmp_path / "filled.qmr")
    with h5py.File(tmp_path / "filled.h5", "r") as f:
        for k, image in enumerate(expected):
            np.testing.assert_array_equal(f["entry/data/data"][k], image.data)
