"""Arrays written by vorn.write and read back: every stored type, both byte orders, with and
without compression, headers, variances, appending, and the stored bytes checked without the
module."""

import gzip
import re

import numpy as np
import pytest

import vorn

TYPES = {
    "UnsignedByte": np.uint8,
    "SignedByte": np.int8,
    "UnsignedShort": np.uint16,
    "SignedShort": np.int16,
    "UnsignedInteger": np.uint32,
    "SignedInteger": np.int32,
    "FloatValue": np.float32,
    "DoubleValue": np.float64,
}
ORDERS = {"LowByteFirst": "<", "HighByteFirst": ">"}


def sample(dtype, shape=(5, 7)):
    """Values that use the whole range of the type: its extremes and negative numbers."""
    values = np.linspace(0, 1, num=shape[0] * shape[1]).reshape(shape)
    if np.dtype(dtype).kind in "iu":
        info = np.iinfo(dtype)
        a = (info.min + values * (float(info.max) - float(info.min))).astype(dtype)
    else:
        info = np.finfo(dtype)
        a = ((values - 0.5) * 2e6).astype(dtype)
        a.flat[2] = -1.5e-30
        a.flat[3] = 3.25
    a.flat[0] = info.min
    a.flat[1] = info.max
    return a


def stored_bytes(path, image_index=0):
    """The bytes of the binary section of the n-th block of a plain qmr file, and its header."""
    raw = open(path, "rb").read()
    pos = 0
    blocks = []
    while pos < len(raw):
        end = raw.index(b"}\n", pos) + 2
        text = raw[pos:end].decode()
        keys = dict(re.findall(r"^(\S+) = (.*) ;\r$", text, re.M))
        size = int(keys.get("QMR_BinarySize", 0))
        header_size = int(keys["QMR_HeaderSize"])
        blocks.append((keys, raw[pos + header_size:pos + header_size + size]))
        pos += header_size + size
    data_blocks = [b for b in blocks if "Dim_1" in b[0]]
    return data_blocks[image_index]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("name", TYPES)
def test_every_type_and_byte_order(tmp_path, name, order):
    dtype = TYPES[name]
    data = sample(dtype)
    path = tmp_path / "a.qmr"
    assert vorn.write(path, data, {"Title": name}, byteorder=order) == 1

    # The file holds the array as described, checked without the library.
    keys, binary = stored_bytes(path)
    assert keys["DataType"] == name
    assert keys["Dim_1"] == "7" and keys["Dim_2"] == "5"
    if np.dtype(dtype).itemsize > 1:
        assert keys["ByteOrder"] == order
    stored = np.frombuffer(binary[:data.nbytes],
                           dtype=np.dtype(dtype).newbyteorder(ORDERS[order]))
    assert np.array_equal(stored.reshape(data.shape), data)

    img = vorn.read(path, dtype="stored")
    assert img.data.dtype == np.dtype(dtype)
    assert img.data.shape == (5, 7)
    assert np.array_equal(img.data, data)
    assert img.header["Title"] == name
    # As float32, the library's conversion of every value.
    as_float = vorn.read(path).data
    assert as_float.dtype == np.float32
    with np.errstate(over="ignore"):
        assert np.array_equal(as_float, data.astype(np.float32))


@pytest.mark.parametrize("compression", [None, "gzip", "GzipCompression", "Z"])
def test_compression_and_variance(tmp_path, compression):
    data = np.arange(24 * 16, dtype=np.float32).reshape(16, 24) / 7
    variance = data * 2 + 1
    path = tmp_path / "c.qmr"
    vorn.write(path, data, {"Dummy": -1}, variance=variance, compression=compression)
    with vorn.open(path) as f:
        blocks = {(b.chain, b.number): b for b in f.blocks}
        expected = {None: "None", "gzip": "GzipCompression", "GzipCompression": "GzipCompression",
                    "Z": "ZCompression"}[compression]
        assert blocks[(1, 1)].compression == expected
        assert f.chains == {1: [1], -1: [1]}
        img = f.image(1)
    assert np.array_equal(img.data, data)
    assert np.array_equal(img.variance, variance)


def test_append_numbers_and_header_round_trip(tmp_path):
    path = tmp_path / "s.qmr"
    header = {"Title": "  spaces; braces {} and a \\ backslash ", "Center_1": "2*3+1.5_mm",
              "History-1": "vorn_sample x.qmr", "Long": "x" * 3000, "Dim_1": "99"}
    assert vorn.write(path, np.zeros((2, 3), np.int16), header) == 1
    assert vorn.write(path, np.ones((4, 5), np.float32), mode="append") == 2
    assert vorn.write(path, np.ones((1, 1), np.uint8), mode="append", image=7) == 7
    with vorn.open(path) as f:
        assert f.images == [1, 2, 7]
        first = f.image(1, dtype="stored")
        assert [f.image(n).shape for n in f.images] == [(2, 3), (4, 5), (1, 1)]
    for key in ("Title", "History-1", "Long", "Center_1"):
        assert first.header[key] == header[key]
    # The keys that describe the array are the library's.
    assert first.header["Dim_1"] == "3"
    assert first.header.float("Center_1") == np.float32(6.0015)
    # An image read is written again as it is.
    again = tmp_path / "again.qmr"
    vorn.write(again, first)
    second = vorn.read(again, dtype="stored")
    assert np.array_equal(second.data, first.data) and second.data.dtype == np.int16
    assert {k: v for k, v in second.header.items() if k != "QMR_BinarySize"} == \
        {k: v for k, v in first.header.items() if k != "QMR_BinarySize"}


def test_gzip_file_and_64_bit_types(tmp_path):
    path = tmp_path / "w.qmr.gz"
    data = np.arange(12, dtype=np.float64).reshape(3, 4)
    vorn.write(path, data)
    # The whole file is compressed, as the system's gzip reads it.
    assert gzip.decompress(path.read_bytes()).startswith(b"{")
    assert np.array_equal(vorn.read(path, dtype=np.float64).data, data)
    # The format stores 64-bit integers, the library converts them into nothing.
    big = tmp_path / "big.qmr"
    vorn.write(big, np.array([[1, -2]], dtype=np.int64), byteorder="HighByteFirst")
    keys, binary = stored_bytes(big)
    assert keys["DataType"] == "Signed64"
    assert np.frombuffer(binary[:16], ">i8").tolist() == [1, -2]
    with pytest.raises(vorn.Error) as e:
        vorn.read(big)
    assert e.value.status == "DataConversionFailed"
    assert isinstance(e.value, ValueError)


@pytest.mark.parametrize("args, error", [
    ((np.zeros((2, 2), np.float16),), TypeError),
    ((np.zeros((2, 2), bool),), TypeError),
    ((np.zeros((2, 2)), {"Title": object()}), TypeError),
    ((np.zeros((2, 2)), {"Title": "a\0b"}), ValueError),
    ((np.zeros(()),), ValueError),
])
def test_bad_arguments(tmp_path, args, error):
    with pytest.raises(error):
        vorn.write(tmp_path / "x.qmr", *args)


def test_bad_keywords(tmp_path):
    data = np.zeros((2, 2), np.float32)
    with pytest.raises(ValueError):
        vorn.write(tmp_path / "x.qmr", data, mode="replace")
    with pytest.raises(ValueError):
        vorn.write(tmp_path / "x.qmr", data, compression="bzip2")
    with pytest.raises(ValueError):
        vorn.write(tmp_path / "x.qmr", data, byteorder="middle")
    with pytest.raises(ValueError):
        vorn.write(tmp_path / "x.qmr", data, variance=np.zeros((3, 2)))
    with pytest.raises(vorn.Error) as e:
        vorn.write(tmp_path / "no" / "such" / "dir.qmr", data)
    assert isinstance(e.value, OSError) and e.value.status == "CouldNotOpenFile"
