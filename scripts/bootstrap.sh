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
"$VENV_PYTHON" -m pip install --quiet --disable-pip-version-check "$target" >&2
echo "Installed in $((SECONDS - install_start)) s." >&2
