"""The Python layer's shape: the import-graph check passes on the package and catches what it must."""

import importlib.util
import textwrap
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "import_graph.py"


@pytest.fixture(scope="module")
def import_graph():
    if not SCRIPT.exists():
        pytest.skip("the repository's scripts are not beside these tests")
    spec = importlib.util.spec_from_file_location("import_graph", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_package_has_no_cycle_and_no_upward_import(import_graph, capsys):
    assert import_graph.main(["import_graph.py", str(SCRIPT.parent.parent / "sorvane")]) == 0, capsys.readouterr().out


@pytest.mark.parametrize(
    "files, problem",
    [
        ({"_validation.py": "def f():\n    from . import _base\n", "_base.py": "from ._validation import f\n"},
         "_validation (layer 1) imports _base (layer 3)"),
        ({"_graph.py": "from ._density import x\n", "_density.py": "from ._graph import y\n"},
         "cycle: "),
        ({"helpers.py": ""}, "helpers is in no layer"),
        ({"_graph.py": "x = 1\n" * 601}, "_graph.py has 601 lines, more than 600"),
    ],
    ids=["upward-in-a-function", "cycle", "unplaced-module", "too-long"],
)
def test_the_check_catches_a_broken_layout(import_graph, tmp_path, capsys, files, problem):
    package = tmp_path / "sorvane"
    package.mkdir()
    (package / "__init__.py").write_text("")
    for name, text in files.items():
        (package / name).write_text(textwrap.dedent(text))
    assert import_graph.main(["import_graph.py", str(package)]) == 1
    assert problem in capsys.readouterr().out
