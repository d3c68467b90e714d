"""The build backend (PEP 517) of the module vorn: the extension vorn._core and the package
python/vorn, built by the project's CMake for the interpreter that runs the backend, packed
into a wheel. No requirements: CMake, a C++ compiler, numpy and pybind11 must be at hand (the
distribution's packages, seen by a virtual environment made with --system-site-packages)."""

import base64
import hashlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAME = "vorn"


def _version():
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*vorn_pinv\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError("no project(vorn_pinv VERSION ...) in CMakeLists.txt")
    return found.group(1)


def _tag():
    interpreter = "cp%d%d" % sys.version_info[:2]
    abi = interpreter + getattr(sys, "abiflags", "")
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (interpreter, abi, platform)


def _metadata():
    return ("Metadata-Version: 2.1\n"
            "Name: %s\n"
            "Version: %s\n"
            "Summary: Detector images of qmr, BSL and HDF5/NeXus files read into numpy, and the "
            "point inversion of vorn_pinv\n"
            "Requires-Python: >=3.9\n"
            "Requires-Dist: numpy\n" % (NAME, _version()))


def _wheel_text():
    return ("Wheel-Version: 1.0\n"
            "Generator: vorn_build\n"
            "Root-Is-Purelib: false\n"
            "Tag: %s\n" % _tag())


def _dist_info():
    return "%s-%s.dist-info" % (NAME, _version())


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = pathlib.Path(metadata_directory) / _dist_info()
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata())
    (info / "WHEEL").write_text(_wheel_text())
    return info.name


def _setting(config_settings, key):
    value = (config_settings or {}).get(key)
    return value[-1] if isinstance(value, list) else value


def _cmake(build, jobs):
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DBUILD_TESTING=OFF", "-DVORN_PYTHON=ON",
                 "-DPython3_EXECUTABLE=" + sys.executable]
    subprocess.run(configure, check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", str(build), "--target", "vorn_core", "-j", str(jobs)],
                   check=True, stdout=sys.stderr)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    jobs = _setting(config_settings, "jobs") or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    given = _setting(config_settings, "build-dir")
    temporary = None
    if given:
        build = pathlib.Path(given).resolve()
    else:
        temporary = tempfile.mkdtemp(prefix="vorn-build-")
        build = pathlib.Path(temporary)
    try:
        _cmake(build, jobs)
        package = build / "python" / NAME
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        members = sorted(package.glob("*.py")) + [package / ("_core" + suffix)]
        missing = [str(m) for m in members if not m.exists()]
        if missing:
            raise RuntimeError("the build did not make " + ", ".join(missing))
        wheel = "%s-%s-%s.whl" % (NAME, _version(), _tag())
        info = _dist_info()
        records = []
        with zipfile.ZipFile(pathlib.Path(wheel_directory) / wheel, "w",
                             zipfile.ZIP_DEFLATED) as z:
            def add(name, data):
                z.writestr(name, data)
                records.append(_record_line(name, data))
            for member in members:
                add("%s/%s" % (NAME, member.name), member.read_bytes())
            add(info + "/METADATA", _metadata().encode())
            add(info + "/WHEEL", _wheel_text().encode())
            records.append(info + "/RECORD,,")
            z.writestr(info + "/RECORD", "\n".join(records) + "\n")
        return wheel
    finally:
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)


def build_sdist(sdist_directory, config_settings=None):
    """The files git tracks (or, outside a checkout, the tree without build directories)."""
    base = "%s-%s" % (NAME, _version())
    try:
        listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], check=True,
                                capture_output=True).stdout.decode().split("\0")
        files = [f for f in listed if f and (ROOT / f).is_file()]
    except (OSError, subprocess.CalledProcessError):
        files = [str(p.relative_to(ROOT)) for p in ROOT.rglob("*")
                 if p.is_file() and not p.relative_to(ROOT).parts[0].startswith(("build", "."))]
    name = base + ".tar.gz"
    with tarfile.open(pathlib.Path(sdist_directory) / name, "w:gz") as tar:
        for f in sorted(files):
            tar.add(str(ROOT / f), arcname="%s/%s" % (base, f))
        info = tarfile.TarInfo(base + "/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return name
