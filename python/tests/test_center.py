"""vorn.find_center on sample data against the program vorn_center: the same report figures
and the same output image; a search that finds no center raises vorn.Error."""

import numpy as np
import pytest
from conftest import program, run

import vorn

TRUE_CENTER = (60.37, 66.81)


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    d = tmp_path_factory.mktemp("center")
    path = d / "s.qmr"
    run([program("vorn_sample"), "-n", "1", "--size", "128", "128", "--pattern", "anisotropic",
         "--center", *map(str, TRUE_CENTER), "--variance", str(path)])
    return path


# program options, vorn.find_center options
CASES = [
    ("defaults", [], {}),
    ("start 8 pixels off, normal system", ["-i1cen", "66", "61", "-rsys", "normal"],
     {"i1cen": (66, 61), "rsys": "normal"}),
    ("annulus, radius, no variances, no Poisson estimate",
     ["-rin", "8", "-rout", "50", "-srad", "12", "-var", "-pois"],
     {"rin": 8, "rout": 50, "srad": 12, "var": False, "pois": False}),
]


@pytest.mark.parametrize("name, words, options", CASES, ids=[c[0] for c in CASES])
def test_equal_to_the_program(sample, tmp_path, name, words, options):
    out = tmp_path / "out.qmr"
    done = run([program("vorn_center"), *words, str(sample), str(out)])
    line = [x for x in done.stdout.decode().splitlines() if x.startswith("center ")]
    assert len(line) == 1
    expected = vorn.read(out)
    found = vorn.find_center(vorn.read(sample), **options)
    assert found.line == line[0]
    assert abs(found.center[0] - TRUE_CENTER[0]) <= 0.02
    assert abs(found.center[1] - TRUE_CENTER[1]) <= 0.02
    assert found.pairs > 1000 and found.sigma[0] > 0 and found.sigma[1] > 0
    assert found.pairs <= found.pairs_available
    if options.get("pois", True):
        assert abs(found.residual - 1.0) < 0.2
    else:
        assert found.residual is None
    assert found.image.data.tobytes() == expected.data.tobytes()
    for key in ("Center_1", "Center_2"):
        assert found.image.header[key] == expected.header[key]
    assert float(found.image.header["Center_1"]) == pytest.approx(found.center[0], abs=1e-4)


def test_failures_raise(sample):
    image = vorn.read(sample)
    with pytest.raises(vorn.Error) as failure:
        vorn.find_center(image, srad=10, i1cen=(90.37, 66.81))
    assert failure.value.status == "Failed"
    assert "minimum" in failure.value.message
    flat = np.full((128, 128), 100.0, dtype=np.float32)
    with pytest.raises(vorn.Error):
        vorn.find_center(flat)
    with pytest.raises(TypeError):
        vorn.find_center(image, diff="d.qmr")


def test_poni_file_holds_the_center(sample, tmp_path):
    pyFAI = pytest.importorskip("pyFAI")
    found = vorn.find_center(vorn.read(sample), poni=str(tmp_path / "g%.poni"),
                             i1pix=("172_um", "172_um"), i1dis=1.5)
    f2d = pyFAI.load(str(tmp_path / "g1.poni")).getFit2D()
    assert f2d["centerX"] == pytest.approx(found.center[0], abs=1e-3)
    assert f2d["centerY"] == pytest.approx(found.center[1], abs=1e-3)
    assert f2d["directDist"] == pytest.approx(1500.0)


def test_tilt_equal_to_the_program(sample, tmp_path):
    # An untilted detector: the fitted rotations are 0 within their uncertainty and the beam
    # center is the point's.
    out = tmp_path / "out.qmr"
    words = ["+tilt", "-i1pix", "172_um", "172_um", "-i1dis", "0.1"]
    done = run([program("vorn_center"), *words, str(sample), str(out)])
    line = [x for x in done.stdout.decode().splitlines() if x.startswith("center ")]
    assert len(line) == 1
    found = vorn.find_center(vorn.read(sample), tilt=True, i1pix=("172_um", "172_um"),
                             i1dis=0.1)
    assert found.line == line[0]
    assert abs(found.beam[0] - TRUE_CENTER[0]) <= 0.02
    assert abs(found.beam[1] - TRUE_CENTER[1]) <= 0.02
    for k in range(2):
        assert abs(found.rotation[k]) <= 4 * found.rotation_sigma[k] + 1e-3
    expected = vorn.read(out)
    for key in ("Center_1", "Center_2", "DetectorRotation_1", "DetectorRotation_2"):
        assert found.image.header[key] == expected.header[key]
    untilted = vorn.find_center(vorn.read(sample))
    assert untilted.rotation is None and untilted.beam is None
