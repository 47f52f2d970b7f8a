"""The estimators' docstrings name every constructor parameter and every fitted attribute: the API
reference of the documentation site is generated from them."""

import inspect
import re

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
