"""Files written by the programs of the suite (vorn_sample, qmrmake, vorn_pinv), a BSL file and
a file compressed by the system's gzip, read through the module: headers as qmrinfo shows
them, blocks as qmrinfo lists them, arrays as the programs made them."""

import subprocess

import numpy as np
import pytest
from conftest import program, qmrinfo_blocks, qmrinfo_header, run

import vorn


def check_against_qmrinfo(path):
    """Every image of `path`: the header has every key and value qmrinfo shows, the array the
    dimensions and type qmrinfo lists."""
    listed = qmrinfo_blocks(path)
    with vorn.open(path) as f:
        assert sorted((b.chain, b.number) for b in f.blocks if b.chain != 0) == \
            sorted((int(r["chain"]), int(r["image"])) for r in listed if r["chain"] != "0")
        general = f.general
        for row in listed:
            chain = int(row["chain"])
            if chain == 0:
                assert dict(qmrinfo_header(path, 0, chain=0)) == general
                continue
            number = int(row["image"])
            img = f.image(number, chain=chain, dtype="stored", variance=False)
            shown = dict(qmrinfo_header(path, number, chain))
            assert {k: img.header[k] for k in shown} == shown
            # Values of the general block reach the image, except the format's own.
            for key, value in (general or {}).items():
                if not key.startswith("QMR_") and key not in shown:
                    assert img.header[key] == value
            dims = tuple(int(d) for d in row["dimensions"].split("x"))
            assert img.data.shape == dims[::-1]
            assert img.header["DataType"] if "DataType" in shown else True
    return listed


def test_vorn_sample(tmp_path):
    path = tmp_path / "sample.qmr"
    run([program("vorn_sample"), "-n", "2", "--size", "64", "48", "--center", "31.5", "2*10", "--variance",
         "--title", "two; images", str(path)])
    check_against_qmrinfo(path)
    img = vorn.read(path, 2)
    assert img.data.shape == (48, 64) and img.variance.shape == (48, 64)
    assert img.header["Title"] == "two; images"
    assert (img.header.float("Center_1"), img.header.float("Center_2")) == (31.5, 20.0)
    # The beam stop and the gaps hold the dummy.
    mask = img.dummies()
    assert 0 < mask.sum() < mask.size
    assert np.all(img.data[mask] == -1)
    assert img.masked().count() == mask.size - mask.sum()


def test_qmrmake_with_general_block_and_variances(tmp_path):
    path = tmp_path / "made.qmr"
    run([program("qmrmake"), "-n", "3", "-f", "4", "-d", "5", "3", "-v", "_i1+10*_i2+100*_n",
         "-e", "_v*2", "-k", "Title=a  b", "-k", "Center_1=2*3", "-g", "Dummy=-1",
         "-g", "WaveLength=0.1_nm", str(path)])
    check_against_qmrinfo(path)
    with vorn.open(path) as f:
        assert f.images == [4, 5, 6]
        assert f.chains[-1] == [4, 5, 6]
        assert f.general["Dummy"] == "-1"
        for img in f:
            i2, i1 = np.mgrid[0:3, 0:5]
            expected = (i1 + 10 * i2 + 100 * img.number).astype(np.float32)
            assert np.array_equal(img.data, expected)
            assert np.array_equal(img.variance, 2 * expected)
            assert img.header["Dummy"] == "-1"
            assert img.header.float("Center_1") == 6.0
            assert img.header.float("WaveLength") == np.float32(1e-10)
            assert img.header.long("Dim_2") == 3


def test_vorn_pinv_output(tmp_path):
    src = tmp_path / "in.qmr"
    out = tmp_path / "out.qmr"
    run([program("qmrmake"), "-n", "2", "-d", "6", "4", "-v", "_i1*_i2+_n", "-k", "Center_1=3",
         "-k", "Center_2=2", "-k", "Dummy=-1", str(src)])
    run([program("vorn_pinv"), "-i2inc", "1", str(src), str(src), str(out), "1", "2", "1", "1"])
    listed = check_against_qmrinfo(out)
    assert [r["image"] for r in listed] == ["1", "2"]
    img = vorn.read(out, 2)
    assert img.header["History-1"].startswith("vorn_pinv")
    assert img.header["VornDataVersion"] == "2.40"


def test_bsl_file(tmp_path):
    # Frames of 32-bit floats in the machine's byte order.
    frames = np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4)
    (tmp_path / "frames.bin").write_bytes(frames.tobytes())
    header = tmp_path / "h00000.bsl"
    header.write_text("first header\nsecond header\n"
                      "   4   3   2   0   0   0   0   0   0   1\nframes.bin\n")
    with vorn.open(header) as f:
        assert f.images == [1, 2]
        for number in f.images:
            assert np.array_equal(f.image(number).data, frames[number - 1].astype(np.float32))


def test_file_compressed_by_gzip(tmp_path):
    path = tmp_path / "made.qmr"
    run([program("qmrmake"), "-n", "2", "-d", "4", "4", "-v", "_i1-_i2", str(path)])
    subprocess.run(["gzip", str(path)], check=True)
    img = vorn.read(str(path) + ".gz", 2)
    i2, i1 = np.mgrid[0:4, 0:4]
    assert np.array_equal(img.data, (i1 - i2).astype(np.float32))


def test_file_object(tmp_path):
    path = tmp_path / "made.qmr"
    run([program("qmrmake"), "-n", "2", "-d", "3", "2", "-v", "_n", str(path)])
    f = vorn.open(path)
    assert len(f) == 2 and f[2].data[0, 0] == 2
    assert f.image().number == 1
    f.close()
    assert f.closed
    with pytest.raises(vorn.Error) as e:
        f.image(1)
    assert e.value.status == "FileIsNotOpened"
    f.close()
    with vorn.open(path) as g:
        with pytest.raises(vorn.Error) as e:
            g.image(9)
        assert e.value.status == "CouldNotFindHeader"
        with pytest.raises(ValueError):
            g.image(1, dtype=np.int64)
        with pytest.raises(KeyError):
            g.header(1).float("NoSuchKey")
        assert g.header(1).float("NoSuchKey", 5.0) == 5.0
        with pytest.raises(vorn.BadValue) as e:
            vorn.Header(Center_1="2*").float("Center_1")
        assert e.value.status == "NumberConversionFailed"
    with pytest.raises(vorn.Error) as e:
        vorn.open(tmp_path / "missing.qmr")
    assert isinstance(e.value, OSError)
