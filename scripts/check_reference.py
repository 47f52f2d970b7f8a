"""Checks the built API reference: every public method of every public estimator has an entry.

Usage: python scripts/check_reference.py [build/docs/html]

The estimators are the public classes of ``sorvane`` (its ``__all__``) that are scikit-learn
estimators or cross-validators; a public method is a callable attribute without a leading
underscore, except the metadata-routing methods scikit-learn generates for every estimator
(``set_*_request``, ``get_metadata_routing``). The reference is read from the ``id`` anchors of the
built pages, so a method missing from a page, or a page missing, fails the check. Exit status 1
lists what is missing.
"""

import inspect
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# scikit-learn's metadata routing: generated per estimator, described by scikit-learn.
ROUTING = re.compile(r"^(set_\w+_request|get_metadata_routing)$")


def public_estimators():
    import sorvane  # the installed package the pages were built from
    from sklearn.base import BaseEstimator
    from sklearn.model_selection import BaseCrossValidator

    for name in sorvane.__all__:
        value = getattr(sorvane, name)
        if inspect.isclass(value) and issubclass(value, (BaseEstimator, BaseCrossValidator)):
            yield name, value


def public_methods(cls):
    return sorted(name for name, value in inspect.getmembers(cls)
                  if not name.startswith("_") and callable(value) and not ROUTING.match(name))


def documented_ids(html):
    ids = set()
    for page in html.rglob("*.html"):
        ids.update(re.findall(r'id="(sorvane\.[\w.]+)"', page.read_text(encoding="utf-8")))
    return ids


def main():
    html = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "docs" / "html"
    ids = documented_ids(html)
    missing = []
    checked = 0
    for name, cls in public_estimators():
        for method in public_methods(cls):
            checked += 1
            if not any(anchor.endswith(f".{name}.{method}") for anchor in ids):
                missing.append(f"{name}.{method}")
    if missing:
        print(f"check_reference: {len(missing)} public method(s) missing from the API reference in {html}:")
        for entry in missing:
            print(f"  {entry}")
        return 1
    print(f"check_reference: all {checked} public methods of the estimators are in the API reference")
    return 0


if __name__ == "__main__":
    sys.exit(main())
