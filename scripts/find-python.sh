#!/usr/bin/env bash
# find_python VERSION: prints the path of a CPython of that version (e.g. 3.11) with venv, looked
# for as pythonVERSION on PATH, under pyenv's versions folder and in /usr/bin; fails when none is
# found. Sourced by bootstrap.sh and check-compilers.sh.

SUPPORTED_PYTHONS="3.11 3.12 3.13"

# is_python PATH VERSION: PATH is an executable CPython of VERSION that can make virtual environments.
is_python() {
    [ -n "$1" ] && [ -x "$1" ] && "$1" - "$2" 2>/dev/null <<'PY'
import platform, sys
import venv  # noqa: F401  (a Python without it cannot make the environment)
wanted = tuple(int(part) for part in sys.argv[1].split("."))
sys.exit(sys.version_info[:2] != wanted or platform.python_implementation() != "CPython")
PY
}

find_python() {
    local version="$1" candidate name="python$1"
    candidate="$(command -v "$name" 2>/dev/null || true)"
    if is_python "$candidate" "$version"; then echo "$candidate"; return 0; fi
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    if command -v pyenv >/dev/null 2>&1; then pyenv_root="$(pyenv root)"; fi
    for candidate in "$pyenv_root"/versions/"$version".*/bin/"$name" /usr/bin/"$name"; do
        if is_python "$candidate" "$version"; then echo "$candidate"; return 0; fi
    done
    echo "error: Python $version not found (looked for $name on PATH, under pyenv's versions folder" \
         "and in /usr/bin)" >&2
    return 1
}
