#!/usr/bin/env bash
# Compiler checks, all warnings as errors:
#   1. a full release build of every module with GCC and with Clang (Debian's `clang`);
#   2. a syntax-only compile of every module against the headers of each supported Python;
#   3. a syntax-only compile of every module for aarch64 (Debian's cross compiler, and Clang
#      targeting aarch64), so that processor-specific code keeps a portable fallback.
# Installs the compilers with apt-get when they are missing (as root), and uses .venv (made by
# scripts/test.sh) for CMake's Python and NumPy's headers.
#
# Usage: scripts/check-compilers.sh [--quick]   (--quick: skip the two full builds)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/find-python.sh"
cd "$ROOT"
quick=0
[ "${1:-}" = "--quick" ] && quick=1
python="${PYTHON:-$ROOT/.venv/bin/python}"
[ -x "$python" ] || { echo "error: $python not found: run scripts/test.sh first" >&2; exit 1; }
build="$ROOT/build/compilers"
start=$SECONDS

missing=()
command -v g++ >/dev/null || missing+=(g++)
command -v clang++ >/dev/null || missing+=(clang)
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing ${missing[*]} ..."
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

sources=(sorvane/algorithms/src/*/source/*.cpp)
numpy_include="$("$python" -c 'import numpy; print(numpy.get_include())')"
flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror -Ishared
       -I"$numpy_include")
failures=0

# syntax CHECK-NAME COMPILER [extra flags...]: every source, with the Python headers in $python_include.
syntax() {
    local name="$1" compiler="$2"
    shift 2
    local failed=0 source
    for source in "${sources[@]}"; do
        if ! "$compiler" "${flags[@]}" -I"$python_include" "$@" "$source"; then
            echo "FAILED: $name: $source"
            failed=1
        fi
    done
    if [ $failed = 0 ]; then echo "ok: $name (${#sources[@]} modules)"; else failures=$((failures + 1)); fi
}

for version in $SUPPORTED_PYTHONS; do
    interpreter="$(find_python "$version")"
    python_include="$("$interpreter" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
    syntax "g++, Python $version headers" g++
done
# The Python and NumPy configuration headers come from this machine; on 64-bit Linux they describe
# aarch64 as well (same type sizes), which is all a syntax check needs.
python_include="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
syntax "aarch64-linux-gnu-g++" aarch64-linux-gnu-g++
syntax "clang++ --target=aarch64-linux-gnu" clang++ --target=aarch64-linux-gnu
syntax "clang++" clang++

if [ $quick = 0 ]; then
    for compiler in g++ clang++; do
        dir="$build/$compiler"
        if cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" \
              -DCMAKE_CXX_FLAGS=-Werror -DPython_EXECUTABLE="$python" >/dev/null &&
           cmake --build "$dir" -- -k 0 > "$dir.log" 2>&1; then
            echo "ok: release build with $compiler ($(grep -c 'warning:' "$dir.log" || true) warnings)"
        else
            echo "FAILED: release build with $compiler (log: $dir.log)"
            grep -E 'error|warning:' "$dir.log" | head -20 || true
            failures=$((failures + 1))
        fi
    done
fi
echo "check-compilers: $failures failed checks, $((SECONDS - start)) s"
[ $failures = 0 ]
