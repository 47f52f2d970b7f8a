"""The public API is annotated: a user's script passes ``mypy --strict`` (mypy comes with the test
extra; without it the test is skipped)."""

import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import sorvane

pytest.importorskip("mypy")


def test_user_script_passes_mypy_strict(tmp_path):
    script = Path(__file__).with_name("typed_user_script.py")
    package_root = Path(sorvane.__file__).resolve().parent.parent
    # The package under test as a user sees an installed one: its own modules are followed but not
    # reported on; the user's script is checked strictly.
    (tmp_path / "mypy.ini").write_text("[mypy]\nstrict = True\n\n[mypy-sorvane.*]\nfollow_imports = silent\n")
    env = {"PATH": ""}
    if package_root.name != "site-packages":  # the source tree; an installed package is found by mypy itself
        env["MYPYPATH"] = str(package_root)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(tmp_path / "mypy.ini"), "--cache-dir",
         str(Path(tempfile.gettempdir()) / "sorvane-mypy-cache"), str(script)],  # kept: numpy's analysis is slow
        cwd=tmp_path, capture_output=True, text=True, env=env,
    )
    assert result.returncode == 0, result.stdout + result.stderr
