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
SUPPORTED_PYTHONS="3.11 3.12 3.13"

case " $SUPPORTED_PYTHONS " in
    *" $SORVANE_PYTHON "*) ;;
    *) echo "error: Python $SORVANE_PYTHON is not supported (supported: $SUPPORTED_PYTHONS)" >&2; exit 2 ;;
esac

# True when $1 is an executable CPython of version $SORVANE_PYTHON with venv available.
is_wanted_python() {
    [ -n "$1" ] && [ -x "$1" ] && "$1" - "$SORVANE_PYTHON" 2>/dev/null <<'PY'
import platform, sys
import venv  # noqa: F401  (a Python without it cannot make the environment)
wanted = tuple(int(part) for part in sys.argv[1].split("."))
sys.exit(sys.version_info[:2] != wanted or platform.python_implementation() != "CPython")
PY
}

find_python() {
    local candidate name="python$SORVANE_PYTHON"
    candidate="$(command -v "$name" 2>/dev/null || true)"
    if is_wanted_python "$candidate"; then echo "$candidate"; return 0; fi
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    if command -v pyenv >/dev/null 2>&1; then pyenv_root="$(pyenv root)"; fi
    for candidate in "$pyenv_root"/versions/"$SORVANE_PYTHON".*/bin/"$name" /usr/bin/"$name"; do
        if is_wanted_python "$candidate"; then echo "$candidate"; return 0; fi
    done
    return 1
}

BASE_PYTHON="$(find_python)" || {
    echo "error: Python $SORVANE_PYTHON not found (looked for python$SORVANE_PYTHON on PATH, under pyenv's" \
         "versions folder and in /usr/bin)" >&2
    exit 1
}

if [ "$SORVANE_PYTHON" = 3.13 ]; then VENV="$ROOT/.venv"; else VENV="$ROOT/.venv-$SORVANE_PYTHON"; fi
VENV_PYTHON="$VENV/bin/python"
if ! is_wanted_python "$VENV_PYTHON"; then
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
