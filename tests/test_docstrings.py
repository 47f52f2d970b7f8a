"""The estimators' docstrings name every constructor parameter and every fitted attribute (the API
reference of the documentation site is generated from them), and the examples of the reference and
of the getting-started page run as they are shown."""

import inspect
import re
from pathlib import Path

import numpy as np
import pytest

import sorvane

ESTIMATORS = ["GraphClustering", "PoissonClustering", "TreeCutClustering", "DensityClustering", "AutoClustering"]


def documented_names(docstring, section):
    """Names listed in a numpydoc section ("name : type" lines, several names may share one)."""
    lines = inspect.cleandoc(docstring).splitlines() + [""]
    start = lines.index(section) + 2
    names = set()
    for line, below in zip(lines[start:], lines[start + 1:]):
        if below and set(below) == {"-"}:
            break  # the next section's heading
        if line and not line.startswith(" "):
            names.update(part.strip() for part in line.split(" :")[0].split(","))
    return names


@pytest.fixture(scope="module")
def small_problem():
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal(0, 0.3, (20, 2)), rng.normal(3, 0.3, (20, 2))])
    y = np.full(40, -1)
    y[[0, 1, 2, 20, 21, 22]] = [0, 0, 0, 1, 1, 1]
    return X, y


@pytest.mark.parametrize("name", ESTIMATORS)
def test_every_parameter_and_fitted_attribute_is_documented(name, small_problem):
    estimator_type = getattr(sorvane, name)
    params = set(inspect.signature(estimator_type.__init__).parameters) - {"self"}
    assert params <= documented_names(estimator_type.__doc__, "Parameters")
    fitted = estimator_type().fit(*small_problem)
    attributes = {a for a in vars(fitted) if a.endswith("_") and not a.startswith("_")}
    assert attributes, "the fit set no public attribute"
    assert attributes <= documented_names(estimator_type.__doc__, "Attributes")


@pytest.mark.parametrize("name", ESTIMATORS + ["LabeledHoldout"])
def test_docstring_examples_run_as_shown(name):
    """The reference page shows each estimator's example with its output: it must stay true."""
    import doctest

    tests = [test for test in doctest.DocTestFinder(recurse=False).find(getattr(sorvane, name)) if test.examples]
    assert tests, f"{name} has no example"
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for test in tests:
        runner.run(test)
    assert runner.failures == 0


def test_getting_started_page_runs_and_shows_what_it_gets(tmp_path, monkeypatch):
    """The getting-started page's Python blocks, run in order, give the figures its comments show."""
    pytest.importorskip("pandas")
    page = (Path(__file__).resolve().parent.parent / "docs" / "getting_started.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", page, flags=re.S)
    monkeypatch.chdir(tmp_path)  # the page writes wine.csv
    namespace = {}
    for block in blocks:
        exec(compile(block, "getting_started.md", "exec"), namespace)
    X, truth = namespace["X"], namespace["truth"]
    shown = {"model": 0.652, "pipeline": 0.826, "search": 0.961, "auto": 0.927}
    for name, accuracy in shown.items():
        assert round(namespace[name].score(X, truth), 3) == accuracy, name
        assert f"{name}.score(X, truth)" in page and f"# {accuracy}" in page
    assert namespace["search"].best_params_ == {"graphclustering__k": 5}
    assert namespace["auto"].best_params_["method"] == "poisson"
    assert (tmp_path / "wine.csv").exists()
