"""`make install` (cmake --install) puts the module where the system's python3 finds it: below
the prefix in the interpreter's site directory, importable by that interpreter."""

import os
import subprocess
import sys
import sysconfig

import numpy as np
from conftest import BUILD

import vorn


def test_installed_module_is_found_and_works(tmp_path):
    stage = tmp_path / "stage"
    done = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/usr/local"],
                          env=dict(os.environ, DESTDIR=str(stage)), capture_output=True)
    assert done.returncode == 0, done.stderr
    site = sysconfig.get_paths()["platlib"]
    package = stage / site.lstrip("/") / "vorn"
    assert sorted(p.name for p in package.iterdir()) == \
        ["__init__.py", "_core" + sysconfig.get_config_var("EXT_SUFFIX")]
    # The interpreter finds it there (its site directory is on its path) and it works.
    data = tmp_path / "x.qmr"
    vorn.write(data, np.arange(6, dtype=np.float32).reshape(2, 3))
    script = ("import sys, vorn; assert vorn.__file__.startswith(sys.argv[1]); "
              "print(vorn.read(sys.argv[2]).data.sum())")
    done = subprocess.run([sys.executable, "-c", script, str(package), str(data)],
                          env=dict(os.environ, PYTHONPATH=str(package.parent)), cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "15.0"
    assert site in subprocess.run([sys.executable, "-c", "import sys; print(sys.path)"],
                                  capture_output=True, text=True).stdout
