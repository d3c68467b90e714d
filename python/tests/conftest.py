"""Shared fixtures: the programs of the build and a few helpers that look at files without the
module (qmrinfo's listings, raw bytes)."""

import os
import pathlib
import subprocess

import pytest

BUILD = pathlib.Path(os.environ.get("VORN_BUILD_DIR", pathlib.Path(__file__).parents[2] / "build"))


def program(name):
    for sub in ("tools", "src"):
        path = BUILD / sub / name
        if path.exists():
            return str(path)
    raise FileNotFoundError(f"{name} is not built in {BUILD}")


def run(args, **kwargs):
    """Runs a program of the suite; fails the test when it does not succeed."""
    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, **kwargs)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done


def unescape(text):
    """A field of qmrinfo: \\\\ and \\ooo escapes undone."""
    out = bytearray()
    i = 0
    raw = text.encode("utf-8", "surrogateescape")
    while i < len(raw):
        c = raw[i]
        if c == 0x5C and raw[i + 1:i + 2] == b"\\":
            out.append(0x5C)
            i += 2
        elif c == 0x5C and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4], 8))
            i += 4
        else:
            out.append(c)
            i += 1
    return out.decode("utf-8", "surrogateescape")


def qmrinfo_header(path, image, chain=1):
    """The header of an image as qmrinfo shows it: (key, value) in its order, the general
    block's rows first."""
    done = run([program("qmrinfo"), "-t", "-n", "-c", str(chain), "-H", str(image), str(path)])
    rows = []
    for line in done.stdout.decode("utf-8", "surrogateescape").splitlines():
        _, key, value = line.split("\t", 2)
        rows.append((unescape(key), unescape(value)))
    return rows


def qmrinfo_blocks(path):
    """The block list of qmrinfo: dicts of its columns."""
    done = run([program("qmrinfo"), "-t", "-n", str(path)])
    names = ["file", "chain", "image", "dimensions", "datatype", "byteorder", "compression",
             "headersize", "binarysize"]
    return [dict(zip(names, line.split("\t")))
            for line in done.stdout.decode().splitlines()]


@pytest.fixture
def tools():
    return program
