#!/usr/bin/env bash
# Set-up shared by the project's commands: finds the requested CPython (SORVANE_PYTHON, a version
# such as 3.11; default 3.13), makes its virtual environment and installs sorvane into it with the
# extras given as arguments. Python 3.13 gets .venv at the repository root (the development
# environment); any other version gets .venv-<version>, so that the versions never share one.
# Sourced by main.sh and test.sh; afterwards $VENV is the environment and $VENV_PYTHON its
# interpreter.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SORVANE_PYTHON="${SORVANE_PYTHON:-3.13}"
source "$ROOT/scripts/find-python.sh"

case " $SUPPORTED_PYTHONS " in
    *" $SORVANE_PYTHON "*) ;;
    *) echo "error: Python $SORVANE_PYTHON is not supported (supported: $SUPPORTED_PYTHONS)" >&2; exit 2 ;;
esac
BASE_PYTHON="$(find_python "$SORVANE_PYTHON")" || exit 1

if [ "$SORVANE_PYTHON" = 3.13 ]; then VENV="$ROOT/.venv"; else VENV="$ROOT/.venv-$SORVANE_PYTHON"; fi
VENV_PYTHON="$VENV/bin/python"
if ! is_python "$VENV_PYTHON" "$SORVANE_PYTHON"; then
    rm -rf "$VENV"
    "$BASE_PYTHON" -m venv "$VENV"
fi

extras="$(IFS=,; echo "$*")"
target="$ROOT"
[ -n "$extras" ] && target="$ROOT[$extras]"
echo "Installing sorvane${extras:+ [$extras]} into $VENV (Python $SORVANE_PYTHON) ..." >&2
install_start=$SECONDS
pip_install() { "$VENV_PYTHON" -m pip install --quiet --disable-pip-version-check "$@" >&2; }
# The build requirements go into the environment itself, where pip would make a new isolated
# environment for every install: the compiler then sees the same include paths each time, so the
# build folder (build/<wheel tag>) is reused and a second install of the same tree (the
# documentation's after the tests') compiles only what changed. The same requirements as an
# isolated build: pyproject's, and CMake and Ninja from PyPI when the machine has none.
mapfile -t build_requires < <("$VENV_PYTHON" -c 'import sys, tomllib
for requirement in tomllib.load(open(sys.argv[1], "rb"))["build-system"]["requires"]: print(requirement)' \
    "$ROOT/pyproject.toml")
pip_install "${build_requires[@]}"
mapfile -t tool_requires < <(cd "$ROOT" && "$VENV_PYTHON" -c 'from scikit_build_core.build import get_requires_for_build_wheel
for requirement in get_requires_for_build_wheel(): print(requirement)')
if [ "${#tool_requires[@]}" -gt 0 ]; then pip_install "${tool_requires[@]}"; fi
pip_install --no-build-isolation "$target"
echo "Installed in $((SECONDS - install_start)) s." >&2
