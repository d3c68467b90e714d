"""Damaged and hostile files read through the module: cut at many places, bytes flipped,
absurd sizes, a format version without a number, corrupt compressed data, damaged BSL files,
the damaged inputs of the program's own tests and the seed corpus of the fuzz targets. Each
ends in vorn.Error (or reads exactly what was written), and the interpreter goes on."""

import os
import pathlib
import subprocess
import warnings

import numpy as np
import pytest
from conftest import program, run

import vorn


@pytest.fixture(autouse=True)
def quiet():
    # Messages of the library about damage come as warnings where a read still succeeds.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vorn.LibraryWarning)
        yield


def read_everything(path):
    """Every block of `path` that reads: {(chain, number): array}, and the number of failures.
    Anything but vorn.Error fails the test."""
    arrays = {}
    failures = 0
    try:
        f = vorn.open(path)
    except vorn.Error:
        return None, 1
    with f:
        try:
            blocks = f.blocks
            _ = f.general
        except vorn.Error:
            return arrays, 1
        for b in blocks:
            if b.chain == 0:
                continue
            try:
                img = f.image(b.number, chain=b.chain, variance=False)
                img.header.float("Dummy", 0.0)
                arrays[(b.chain, b.number)] = img.data
            except vorn.Error:
                failures += 1
    return arrays, failures


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """A general block, an image with variance, a gzip-compressed image with variance and an
    image with a long title and a history line."""
    d = tmp_path_factory.mktemp("damaged")
    path = d / "reference.qmr"
    run([program("qmrmake"), "-d", "6", "5", "-v", "100+_i2*0.5", "-e", "_v*2", "-k", "Dummy=-1",
         "-k", "Center_1=2.5_mm/1_mm", "-g", "Title=general", str(path)])
    data = np.arange(30, dtype=np.float32).reshape(5, 6) + 200
    vorn.write(path, data, {"Dummy": "-1"}, variance=data * 2, mode="append", compression="gzip")
    vorn.write(path, data + 100, {"Title": "t" * 300, "History-1": "prog a b"}, mode="append")
    arrays, failures = read_everything(path)
    assert failures == 0 and len(arrays) == 5
    return path, path.read_bytes(), arrays


def check(tmp_path, reference, data, exact):
    """Reads `data` as a file; the file stays unchanged; with `exact` every array read is the
    one written."""
    path = tmp_path / "damaged.qmr"
    path.write_bytes(data)
    arrays, failures = read_everything(path)
    assert path.read_bytes() == data
    if exact and arrays:
        for key, array in arrays.items():
            assert key in reference[2] and np.array_equal(array, reference[2][key]), key
    return arrays, failures


def headers(data):
    starts = []
    at = data.find(b"{\r\n")
    while at >= 0:
        end = data.find(b"}\n", at)
        if end < 0:
            break
        starts.append((at, end + 2))
        at = data.find(b"{\r\n", end)
    return starts


def replace_value(data, block, key, value):
    at = headers(data)[block][0]
    k = data.index(key.encode() + b" = ", at)
    v = k + len(key) + 3
    end = data.index(b" ;", v)
    return data[:v] + value.encode() + data[end:]


def test_cut_files_read_only_what_is_whole(tmp_path, reference):
    data = reference[1]
    cuts = sorted(set(range(0, len(data), 211)) | {e for _, e in headers(data)} |
                  {s + 1 for s, _ in headers(data)} | {len(data) - 1})
    whole_reads = 0
    for n in cuts:
        arrays, _ = check(tmp_path, reference, data[:n], exact=True)
        whole_reads += len(arrays or {})
    assert whole_reads > 0


def test_flipped_header_bytes(tmp_path, reference):
    data = reference[1]
    for start, end in headers(data):
        # The symbols, not the padding after them, and the end marker.
        symbols = data.rindex(b" ;\r\n", start, end) + 4
        for i in list(range(start, symbols, 2)) + list(range(end - 4, end)):
            for mask in (0xFF, 0x01):
                flipped = bytearray(data)
                flipped[i] ^= mask
                check(tmp_path, reference, bytes(flipped), exact=False)


def test_version_without_a_number_ends_in_an_error(tmp_path, reference):
    data = replace_value(reference[1], 0, "QMR_DataFormatVersion", "none")
    path = tmp_path / "version.qmr"
    path.write_bytes(data)
    with pytest.raises(vorn.Error) as e:
        vorn.open(path)
    assert e.value.status == "ErrorReadingGeneralBlock"
    assert 'SEVERE ERROR converting version string "none"' in e.value.message
    # The interpreter and the library go on.
    assert len(read_everything(reference[0])[0]) == 5


# block (0 the general block, 1 the first image, 3 the compressed image), key, value, whether
# reading the damaged image must fail
ABSURD = [
    (1, "Dim_1", "2000000000", True),
    (1, "Dim_2", "2147483647", True),
    (1, "Dim_1", "-6", True),
    (1, "Dim_2", "0", False),
    (1, "Dim_1", "65536*65536+6", False),
    (1, "Dim_1", "6 ;\r\nDim_3 = 1000000 ;\r\nDim_4 = 1000000", True),
    (1, "QMR_BinarySize", "4294967295", False),
    (1, "QMR_BinarySize", "-120", False),
    (1, "QMR_HeaderSize", "4294967000", False),
    (1, "DataType", "FloatingPointNumber", True),
    (1, "DataType", "QuadrupleValue", True),
    (1, "DataType", "Signed64", True),
    (1, "ByteOrder", "MiddleByteFirst", False),
    (1, "Compression", "Bzip2", False),
    (1, "Compression", "GzipCompression", True),
    (3, "Dim_1", "50000", True),
    (3, "Compression", "None", False),
    (0, "QMR_BlockBoundary", "2147483647", False),
    (0, "QMR_DataBlocks", "2147483647", False),
]


@pytest.mark.parametrize("block, key, value, fails", ABSURD)
def test_absurd_sizes_and_types(tmp_path, reference, block, key, value, fails):
    data = replace_value(reference[1], block, key, value)
    arrays, _ = check(tmp_path, reference, data, exact=False)
    damaged = (1, 2) if block == 3 else (1, 1)
    if fails:
        assert arrays is None or damaged not in arrays
    if arrays and block == 3:
        assert np.array_equal(arrays[(1, 1)], reference[2][(1, 1)])
    # Reading the damaged image as its stored type and in every other type fails alike.
    path = tmp_path / "damaged.qmr"
    for dtype in ("stored", np.float64, np.int16):
        try:
            vorn.read(path, damaged[1], dtype=dtype)
        except vorn.Error:
            pass


def test_corrupt_compressed_section(tmp_path, reference):
    data = reference[1]
    (_, start), (end, _) = headers(data)[3], headers(data)[4]
    assert data[start:start + 2] == b"\x1f\x8b"
    failed = 0
    for i in range(start, end, 3):
        damaged = bytearray(data)
        damaged[i] ^= 0x5A
        arrays, _ = check(tmp_path, reference, bytes(damaged), exact=True)
        failed += (1, 2) not in arrays
    assert failed > 0


def test_damaged_gzip_files(tmp_path, reference):
    packed = subprocess.run(["gzip", "-c", str(reference[0])], check=True,
                            capture_output=True).stdout
    path = tmp_path / "damaged.qmr.gz"
    for variant in [packed[:n] for n in range(0, len(packed), 13)] + \
            [packed[:i] + bytes([packed[i] ^ 0x5A]) + packed[i + 1:]
             for i in range(0, len(packed), 11)]:
        path.write_bytes(variant)
        arrays, _ = read_everything(path)
        for key, array in (arrays or {}).items():
            assert np.array_equal(array, reference[2][key])


@pytest.mark.parametrize("text", [
    "K" * 5000 + " = 1 ;\r\n",
    "Title = " + "v" * 200000 + " ;\r\n",
    "Title = " + "v" * 200000,
    "".join(f"K{i} = 1;" for i in range(2000)) + "\r\n",
    "\\" * 100000 + "\r\n",
])
def test_over_long_keys_values_and_lines(tmp_path, reference, text):
    data = reference[1]
    at = data.index(b"\r\n", data.index(b"1.Image.Psd")) + 2
    arrays, _ = check(tmp_path, reference, data[:at] + text.encode() + data[at:], exact=True)
    assert arrays is not None


def test_inputs_of_the_program_tests(tmp_path):
    good = tmp_path / "good.qmr"
    run([program("qmrmake"), "-n", "2", "-d", "64", "64", "-v", "_i1+_i2", "-k", "Center_1=32",
         "-k", "Center_2=32", "-k", "Dummy=-1", str(good)])
    data = good.read_bytes()
    cases = {
        "cut-array": data[:len(data) - 1000],
        "cut-header": data[:len(data) // 2 + 200],
        "text": b"this is not a detector image\n",
        "absurd": data.replace(b"Dim_1 = 64 ;", b"Dim_1 = 2000000000 ;"),
    }
    for name, damaged in cases.items():
        path = tmp_path / f"{name}.qmr"
        path.write_bytes(damaged)
        arrays, failures = read_everything(path)
        assert failures > 0 or arrays is None or len(arrays) < 2, name
        with pytest.raises(vorn.Error):
            img = vorn.read(path, 2)
            vorn.pinv(img, img)


def test_bsl_files(tmp_path):
    frames = np.arange(4 * 4 * 4, dtype=np.float32)
    (tmp_path / "frames.bin").write_bytes(frames.tobytes())
    header = tmp_path / "h.bsl"
    whole = "first header\nsecond header\n   4   4   4   0   0   0   0   0   0   1\nframes.bin\n"
    for text in [whole[:n] for n in range(len(whole))] + [
            "a\nb\n100000 100000 1 0 0 0 0 0 0 1\nframes.bin\n",
            "a\nb\n65536 65536 1 0 0 0 0 0 0 1\nframes.bin\n",
            "a\nb\n4 4 100 0 0 0 0 0 0 1\nframes.bin\n",
            "a\nb\n4 4 -3 0 0 0 0 0 0 1\nframes.bin\n",
            "a\nb\n4 4 1 0 0 0 0 0 0 1\nnone.bin\n",
            "a\nb\n4 4 1 0 0 0 0 0 0 1\n.\n",
            "a\nb\n4 4 1 0 0\nframes.bin\n"]:
        header.write_text(text)
        arrays, _ = read_everything(header)
        for (chain, number), array in (arrays or {}).items():
            assert chain == 1
            assert np.array_equal(array.ravel(), frames[16 * (number - 1):16 * number])


def test_fuzz_seed_corpus():
    seeds = pathlib.Path(os.environ.get("VORN_FUZZ_SEEDS", ""))
    files = sorted(p for sub in ("qmrio", "bsl") for p in (seeds / sub).glob("*")) \
        if seeds.name else []
    if not files:
        pytest.skip("no seed corpus (made by the ctest fixture fuzz.corpus)")
    for path in files:
        read_everything(path)


def test_hostile_values_in_memory(tmp_path, reference):
    img = vorn.read(reference[0], 3)
    header = dict(img.header, Center_1="1/0", Center_2="2")
    with pytest.raises(vorn.Error):
        vorn.pinv(vorn.Image(img.data, header), img)
    with pytest.raises(vorn.Error) as e:
        vorn.pinv(img, img, odim=(2000000000, 2000000000), i1cen=(1, 1), i2cen=(1, 1))
    assert e.value.status == "NotEnoughMemoryAvailable"
    with pytest.raises(vorn.Error):
        vorn.pinv(img, img, i1cen=(1, 1), i2cen=(1, 1), i1val="_x+", oori=0)
