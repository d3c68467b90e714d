"""The example script on sample data: it writes the point inversion of the image, and pictures
where matplotlib is installed (and says so where it is not)."""

import importlib.util
import os
import pathlib
import subprocess
import sys

from conftest import program, run

import vorn

EXAMPLE = pathlib.Path(__file__).parents[1] / "examples" / "pinv_example.py"


def test_example(tmp_path):
    sample = tmp_path / "sample.qmr"
    run([program("vorn_sample"), "-n", "1", "--size", "80", "60", str(sample)])
    env = dict(os.environ)
    # The module this test imports, wherever it was found.
    module = str(pathlib.Path(vorn.__file__).resolve().parents[1])
    # Without matplotlib: a package of that name that cannot be imported comes first.
    blocked = tmp_path / "blocked" / "matplotlib"
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ImportError('not here')\n")
    for name, path in [("plain", module),
                       ("blocked", f"{blocked.parent}{os.pathsep}{module}")]:
        out = tmp_path / f"{name}.qmr"
        done = subprocess.run([sys.executable, str(EXAMPLE), str(sample), str(out)],
                              env=dict(env, PYTHONPATH=path), capture_output=True, text=True,
                              cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert f"written: {out}, image 1" in done.stdout
        expected = vorn.pinv(vorn.read(sample), vorn.read(sample))
        assert vorn.read(out).data.tobytes() == expected.data.tobytes()
        pictures = sorted(p.name for p in tmp_path.glob(f"{name}-*.png"))
        if name == "plain" and importlib.util.find_spec("matplotlib") is not None:
            assert pictures == [f"{name}-input.png", f"{name}-pinv.png"]
        else:
            assert pictures == []
            assert "matplotlib is not installed" in done.stdout
