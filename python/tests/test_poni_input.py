"""-i<n>poni FILE sets Center, PSize, SampleDistance, DetectorRotation and WaveLength of image
block n from a PONI file of pyFAI (versions 1 and 2): vorn_pinv gives the same output as with
the equivalent options."""

import subprocess

import numpy as np
import pytest
from conftest import program, run

import vorn

pyFAI = pytest.importorskip("pyFAI")
try:
    from pyFAI.integrator.azimuthal import AzimuthalIntegrator
except ImportError:  # pyFAI before 2024
    from pyFAI.azimuthalIntegrator import AzimuthalIntegrator
from pyFAI.detectors import Detector

# pixel1 (rows), pixel2 (columns), distance, poni1, poni2 [m], wavelength [m] or None
GEOMETRY = (100e-6, 172e-6, 0.31, 0.0046, 0.00713, 1.2e-10)

V1 = """# Nota: C-Order, 1 refers to the Y axis, 2 to the X axis
# Calibration done by hand
PixelSize1: {p1!r}
PixelSize2: {p2!r}
Distance: {dist!r}
Poni1: {poni1!r}
Poni2: {poni2!r}
Rot1: 0.0
Rot2: 0.0
Rot3: 0.0
Wavelength: {wl!r}
"""


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("poni")
    run([program("vorn_sample"), "-n", "2", "--size", "80", "64", "--center", "40.2", "30.9",
         str(d / "in.qmr")])
    p1, p2, dist, poni1, poni2, wl = GEOMETRY
    ai = AzimuthalIntegrator(dist=dist, poni1=poni1, poni2=poni2, wavelength=wl,
                             detector=Detector(pixel1=p1, pixel2=p2, max_shape=(64, 80)))
    ai.save(str(d / "v2.poni"))
    (d / "v1.poni").write_text(V1.format(p1=p1, p2=p2, dist=dist, poni1=poni1, poni2=poni2,
                                         wl=wl))
    return d


def pinv(d, out, *options, check=True):
    args = [program("vorn_pinv"), "-omod", "n", "-i2inc", "1", *options, "in.qmr", "in.qmr", out]
    done = subprocess.run(args, cwd=d, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if check:
        assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done


def equivalent_options(block):
    """The options that say what a PONI file of GEOMETRY says, from pyFAI's own reading."""
    p1, p2, dist, poni1, poni2, wl = GEOMETRY
    # Centres count from the corner of the first pixel in both (pixel i centred at i + 0.5).
    return ["-i%dcen" % block, repr(poni2 / p2), repr(poni1 / p1),
            "-i%dpix" % block, repr(p2), repr(p1), "-i%ddis" % block, repr(dist),
            "-i%drot" % block, "0", "0", "0", "-i%dwvl" % block, repr(wl)]


def images(path):
    with vorn.open(str(path)) as f:
        return [f.image(n) for n in sorted(f.images)]


@pytest.mark.parametrize("poni", ["v1.poni", "v2.poni"])
@pytest.mark.parametrize("rsys", ["normal", "vorn"])
def test_poni_gives_the_output_of_the_equivalent_options(files, poni, rsys):
    got = pinv(files, "poni.qmr", "-rsys", rsys, "-i1poni", poni, "-i2poni", poni)
    want = pinv(files, "opts.qmr", "-rsys", rsys, *equivalent_options(1),
                *equivalent_options(2))
    assert got.stdout.replace("poni.qmr", "opts.qmr") == want.stdout
    a, b = images(files / "poni.qmr"), images(files / "opts.qmr")
    assert len(a) == len(b) == 2
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x.data, y.data)
        for key in ["Center_1", "Center_2", "PSize_1", "PSize_2", "SampleDistance",
                    "WaveLength"]:
            assert x.header[key] == y.header[key], key
    p1, p2, dist, poni1, poni2, wl = GEOMETRY
    h = a[0].header
    assert h.float("Center_1") == pytest.approx(poni2 / p2, rel=1e-6)
    assert h.float("PSize_2") == pytest.approx(p1, rel=1e-6)
    assert h.float("WaveLength") == pytest.approx(wl, rel=1e-6)


def test_a_later_option_overrides_the_poni_value(files):
    pinv(files, "later.qmr", "-i1poni", "v2.poni", "-i1cen", "12.5", "=")
    h = images(files / "later.qmr")[0].header
    assert h.float("Center_1") == pytest.approx(12.5)
    p1 = GEOMETRY[0]
    assert h.float("Center_2") == pytest.approx(GEOMETRY[3] / p1, rel=1e-6)


@pytest.mark.parametrize("text,message", [
    (None, "No such file"),
    ("poni_version: 2\nDistance: 0.1\n", "no Detector"),
    ("poni_version: 2\nDetector: Detector\nDetector_config: {\"pixel1\": 1e-4, "
     "\"pixel2\": 1e-4}\nDistance: -0.1\nPoni1: 0\nPoni2: 0\nRot1: 0\nRot2: 0\nRot3: 0\n",
     "istance"),
])
def test_a_bad_poni_file_ends_the_run_with_one_line(files, text, message):
    name = "bad.poni"
    path = files / name
    if path.exists():
        path.unlink()
    if text is not None:
        path.write_text(text)
    done = pinv(files, "bad.qmr", "-i1poni", name, check=False)
    assert done.returncode != 0
    lines = [line for line in done.stderr.splitlines() if line.startswith("ERROR (ImgBlk[ 1])")]
    assert len(lines) == 1 and message in lines[0], done.stderr
