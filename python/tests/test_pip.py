"""pip builds the module through the project's CMake and installs it into a fresh virtual
environment (which sees the distribution's numpy and pybind11), offline, from where it is
imported and works."""

import os
import pathlib
import re
import subprocess
import sys

import pytest
from conftest import BUILD

ROOT = pathlib.Path(__file__).resolve().parents[2]


def cmake_version():
    return re.search(r"project\(\s*vorn_pinv\s+VERSION\s+([0-9.]+)",
                     (ROOT / "CMakeLists.txt").read_text()).group(1)


def test_pip_installs_into_a_virtual_environment(tmp_path):
    try:
        import ensurepip  # noqa: F401 - venv needs it to put pip into the environment
        import venv  # noqa: F401
    except ImportError:
        pytest.skip("the interpreter has no venv module with ensurepip (Debian: python3-venv)")
    env_dir = tmp_path / "env"
    done = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)],
                          capture_output=True, text=True)
    if done.returncode != 0 and "ensurepip" in done.stdout + done.stderr:
        pytest.skip("venv cannot install pip here: " + done.stdout.strip())
    assert done.returncode == 0, done.stderr
    python = env_dir / "bin" / "python"
    # Nothing of the build tree's module on the path: the import must find the installed one.
    clean = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    clean["PIP_NO_INDEX"] = "1"
    done = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-build-isolation", "--no-cache-dir",
         "--config-settings=build-dir=" + str(BUILD / "pip-build"), str(ROOT)],
        env=clean, capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]

    data = tmp_path / "x.qmr"
    script = ("import sys, numpy as np, vorn\n"
              "print(vorn.__version__)\n"
              "print(vorn.__file__)\n"
              "vorn.write(sys.argv[1], np.arange(6, dtype=np.float32).reshape(2, 3))\n"
              "print(vorn.read(sys.argv[1]).data.sum())\n")
    done = subprocess.run([str(python), "-c", script, str(data)], env=clean, cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    version, location, total = done.stdout.split()
    assert version == cmake_version()
    assert pathlib.Path(location).resolve().is_relative_to(env_dir.resolve())
    assert total == "15.0"


def test_version_of_the_build_tree_module():
    import vorn
    assert vorn.__version__ == cmake_version() == vorn._core.__version__


@pytest.mark.parametrize("name", ["open", "read", "File"])
def test_docstrings_name_the_formats_read(name):
    import vorn
    for doc in (vorn.__doc__, getattr(vorn, name).__doc__):
        for word in ["qmr", ".gz", ".Z", "BSL", "HDF5", "NeXus", "FILE::OBJECT"]:
            assert word in doc, (name, word)
