#!/usr/bin/env bash
# Runs the test suite against a fresh install of the package (all set-up included).
#
# Usage: scripts/test.sh [--python VERSION] [pytest arguments...]
#   --python VERSION   the CPython to test (3.11, 3.12 or 3.13; default 3.13); each version has
#                      a virtual environment of its own (.venv for 3.13, .venv-VERSION otherwise)
set -euo pipefail
if [ "${1:-}" = "--python" ]; then
    [ $# -ge 2 ] || { echo "error: --python needs a version, e.g. --python 3.11" >&2; exit 2; }
    export SORVANE_PYTHON="$2"
    shift 2
elif [[ "${1:-}" == --python=* ]]; then
    export SORVANE_PYTHON="${1#--python=}"
    shift
fi
# With the plotting and Dask extras, so that the figure and cluster tests run rather than skip.
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh" test dask plot
cd "$ROOT"
# The console script (not `python -m pytest`) keeps the source tree off sys.path, so the tests
# import the installed package with its compiled modules.
exec "$VENV/bin/pytest" -q "$@"
