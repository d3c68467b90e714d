"""vorn.pinv on sample data against the output file of the program vorn_pinv: the same arrays
bit for bit and the same header values, for the defaults and for options (+fill and +beam
among them); failures raise."""

import threading

import numpy as np
import pytest
from conftest import program, run

import vorn


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    """Two sample files of two images each (noise, beam stop, gaps), one with variances."""
    d = tmp_path_factory.mktemp("pinv")
    plain = d / "plain.qmr"
    var = d / "var.qmr"
    run([program("vorn_sample"), "-n", "2", "--size", "97", "83", str(plain)])
    run([program("vorn_sample"), "-n", "2", "--size", "64", "48", "--center", "30.3", "25.8",
         "--variance", "--seed", "3", str(var)])
    return d


# name, sample file, image of input 2, program options, vorn.pinv options
CASES = [
    ("defaults", "plain.qmr", 1, [], {}),
    ("second image", "plain.qmr", 2, [], {}),
    ("factors and constants", "plain.qmr", 2,
     ["-i1fac", "2", "-i1con", "-0.5", "-i2fac", "1.5_mm/1_mm", "-i2con", "3", "-ofac", "0.25",
      "-ocon", "7"],
     {"i1fac": 2, "i1con": -0.5, "i2fac": "1.5_mm/1_mm", "i2con": 3.0, "ofac": 0.25, "ocon": 7}),
    ("centres, dummy, dimensions, sum", "plain.qmr", 2,
     ["-i2cen", "40.25", "=", "-odum", "-5", "-odim", "60", "70", "-oave"],
     {"i2cen": (40.25, None), "odum": -5, "odim": (60, 70), "oave": False}),
    ("input averaging, normal system", "plain.qmr", 2,
     ["-i1ave", "+i2ave", "-rsys", "normal"], {"i1ave": False, "i2ave": True, "rsys": "normal"}),
    ("input variances", "var.qmr", 2, [], {}),
    ("variances made", "plain.qmr", 2, ["+var"], {"var": True}),
    ("variances left out", "var.qmr", 1, ["-var", "-i1fac", "3"], {"var": False, "i1fac": 3}),
    ("clip and binning", "var.qmr", 2, ["-i1min", "5", "-i2max", "1000", "-obin", "2", "3"],
     {"i1min": 5, "i2max": 1000, "obin": (2, 3)}),
    ("fill", "plain.qmr", 2, ["+fill"], {"fill": True}),
    ("beam and fill, tilted, variances", "var.qmr", 2,
     ["+beam", "+fill", "-i1rot", "0.3_deg", "-0.2_deg", "0", "-i2rot", "0.3_deg", "-0.2_deg",
      "0"],
     {"beam": True, "fill": True, "i1rot": ("0.3_deg", "-0.2_deg", 0),
      "i2rot": ("0.3_deg", "-0.2_deg", 0)}),
    ("beam, sums", "plain.qmr", 2, ["+beam", "-oave"], {"beam": True, "oave": False}),
]


@pytest.mark.parametrize("name, file, second, words, options", CASES, ids=[c[0] for c in CASES])
def test_equal_to_the_program(samples, tmp_path, name, file, second, words, options):
    src = samples / file
    out = tmp_path / "out.qmr"
    # Image 1 of input 1 with image `second` of input 2, the rest of the dialogue's defaults.
    run([program("vorn_pinv"), *words, str(src), str(src), str(out), "1", "1", "1", str(second)])
    expected = vorn.read(out)
    with vorn.open(src) as f:
        got = vorn.pinv(f.image(1), f.image(second), **options)
    assert got.data.dtype == np.float32
    assert got.data.shape == expected.data.shape
    assert got.data.tobytes() == expected.data.tobytes()
    if expected.variance is None:
        assert got.variance is None
    else:
        assert got.variance.tobytes() == expected.variance.tobytes()
    # The same header, but for the history line of the run and the format's own keys.
    def values(h):
        return {k: v for k, v in h.items() if not k.startswith(("QMR_", "History-"))}
    assert values(got.header) == values(expected.header)
    assert got.header["History-1"] == "vorn.pinv" + "".join(" " + w for w in got_words(options))


def got_words(options):
    return vorn._option_words(options, own=vorn._PINV_OPTIONS)


def test_result_round_trip_and_protocol(samples, tmp_path, capsys):
    img = vorn.read(samples / "var.qmr")
    out = vorn.pinv(img, img, verbose=True, i1fac=2)
    assert "Calculating ihb[0, 1] = Function(ihb[ 1, 1] ihb[ 2, 1] )" in capsys.readouterr().out
    # The output is an image like any other: written, it reads back unchanged.
    path = tmp_path / "result.qmr"
    vorn.write(path, out)
    back = vorn.read(path)
    assert back.data.tobytes() == out.data.tobytes()
    assert back.variance.tobytes() == out.variance.tobytes()
    assert back.header["History-1"] == "vorn.pinv -i1fac 2"
    # The pixels where neither image nor reflection has a value hold the dummy.
    assert np.all(out.data[out.dummies()] != 0)


def test_threads_give_the_results_of_one(samples):
    img1 = vorn.read(samples / "plain.qmr", 1)
    img2 = vorn.read(samples / "plain.qmr", 2)
    expected = vorn.pinv(img1, img2).data
    results = []
    failures = []

    def work():
        try:
            for _ in range(5):
                results.append(vorn.pinv(img1, img2).data)
                assert vorn.read(samples / "plain.qmr", 2).data.tobytes() == img2.data.tobytes()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert len(results) == 20
    assert all(r.tobytes() == expected.tobytes() for r in results)


def test_failures(samples):
    img = vorn.read(samples / "plain.qmr")
    # Without a beam centre the Center system cannot be formed.
    with pytest.raises(vorn.Error) as e:
        vorn.pinv(img.data, img)
    assert e.value.status == "Failed"
    assert "Center" in e.value.message or "center" in e.value.message
    with pytest.raises(vorn.BadValue) as e:
        vorn.pinv(img, img, i1fac="1/(")
    assert e.value.status == "NoFloatNumber" and "1/(" in e.value.message
    with pytest.raises(vorn.BadValue) as e:
        vorn.pinv(img, img, rsys="nowhere")
    with pytest.raises(vorn.BadValue) as e:
        vorn.pinv(img, img, i1dim=(5, 5))
    assert e.value.status == "SizeMismatch"
    with pytest.raises(vorn.BadValue):
        vorn.pinv(img, img, oori=17)
    with pytest.raises(TypeError):
        vorn.pinv(img, img, i1nam="x.qmr")
    with pytest.raises(TypeError):
        vorn.pinv(img, img, i1cen=1.0)
    with pytest.raises(TypeError):
        vorn.pinv(img, img, var=1)
    with pytest.raises(TypeError):
        vorn.pinv(img, img, fill=1)
    # +beam needs the detector geometry of both images.
    with pytest.raises(vorn.Error) as e:
        vorn.pinv(img, img.data, beam=True, i2cen=(40, 40))
    assert e.value.status == "Failed"
    assert "+beam needs Center, PSize and a positive SampleDistance" in e.value.message
    with pytest.raises(TypeError):
        vorn.pinv(img, img, i1fac=True)
    with pytest.raises(ValueError):
        vorn.pinv(img.data[None], img)
    with pytest.raises(ValueError):
        vorn.pinv(vorn.Image(img.data, img.header, variance=np.zeros((3, 3))), img)
    # The module still works after every failure.
    assert vorn.pinv(img, img).data.shape == img.data.shape
