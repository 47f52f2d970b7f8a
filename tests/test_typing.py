"""The public API is annotated: a user's script passes ``mypy --strict`` (mypy comes with the test
extra; without it that test is skipped), and the compiled modules' stubs match them."""

import ast
import importlib
import inspect
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import sorvane


def test_user_script_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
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


KERNEL_MODULES = [
    "velmar.binaries.nearmesh", "velmar.binaries.velmar_bfs", "velmar.binaries.velmar_connect",
    "velmar.binaries.velmar_lp", "treleck.binaries.treleck_mst", "treleck.binaries.treleck_core",
    "quorim.binaries.quorim_core", "quorim.binaries.quorim_postprocess", "scale.binaries.neighbours",
    "scale.binaries.graph_stages", "scale.binaries.poisson_stages",
]


def _stub_signatures(path):
    """{name: [(parameter, has default)]} of the functions and GraphWrapper methods of a stub."""
    tree = ast.parse(path.read_text())
    found = {}

    def parameters(node):
        args = node.args.posonlyargs + node.args.args
        defaults = [False] * (len(args) - len(node.args.defaults)) + [True] * len(node.args.defaults)
        return [(a.arg, d) for a, d in zip(args, defaults) if a.arg not in ("self", "cls")]

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = parameters(node)
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):  # _Protocols: typing only
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and (item.name == "__new__" or not item.name.startswith("__")):
                    found[f"{node.name}.{item.name}"] = parameters(item)
    return found


@pytest.mark.parametrize("name", KERNEL_MODULES)
def test_stubs_match_the_compiled_modules(name):
    module = importlib.import_module(f"sorvane.algorithms.src.{name}")
    stub = Path(module.__file__).parent / (name.rsplit(".", 1)[1] + ".pyi")
    assert stub.exists()
    assert (stub.parent.parent.parent.parent.parent / "py.typed").exists()
    declared = _stub_signatures(stub)
    runtime = {}
    for attr, value in vars(module).items():
        if callable(value) and getattr(value, "__module__", None) == module.__name__:
            if isinstance(value, type):
                runtime[f"{attr}.__new__"] = value
                for method, function in vars(value).items():
                    if not method.startswith("__") and callable(function):
                        runtime[f"{attr}.{method}"] = function
            else:
                runtime[attr] = value
    assert set(declared) == set(runtime)
    for key, function in runtime.items():
        signature = inspect.signature(function)
        actual = [(p.name, p.default is not inspect.Parameter.empty) for p in signature.parameters.values()
                  if p.name != "self"]
        assert declared[key] == actual, key
