#!/usr/bin/env bash
# Screenshots of the built documentation site with headless Chromium: the index, an estimator's
# reference page with its methods, and the getting-started page, as PNGs.
#
# Usage: scripts/screenshot-docs.sh [HTML_DIR] [OUT_DIR]
#   HTML_DIR  the built site (default build/docs/html; build it with scripts/build-docs.sh)
#   OUT_DIR   where the PNGs go (default build/docs/screenshots)
# Chromium (Debian package `chromium`) is installed with apt-get when missing; this script is not
# part of CI's test command.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HTML="${1:-$ROOT/build/docs/html}"
OUT="${2:-$ROOT/build/docs/screenshots}"
[ -f "$HTML/index.html" ] || { echo "error: no built site at $HTML (run scripts/build-docs.sh)" >&2; exit 1; }
if ! command -v chromium >/dev/null 2>&1; then
    echo "installing chromium (apt-get)" >&2
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq chromium >/dev/null
fi
mkdir -p "$OUT"
# Absolute paths: Chromium takes the file URL and writes the screenshot from its own directory.
OUT="$(cd "$OUT" && pwd)"
HTML="$(cd "$HTML" && pwd)"
# A profile of its own, removed on exit, so that no user profile is touched.
PROFILE="$(mktemp -d)"
trap 'rm -rf "$PROFILE"' EXIT
PYTHON="${PYTHON:-$ROOT/.venv/bin/python}"
# Keeps the last LAST pixel rows of the page's content (0: all), in a palette of 64 colours, which
# keeps a page of text a few times smaller and as legible.
FINISH='
import sys
import numpy
from PIL import Image
path, last = sys.argv[1], int(sys.argv[2])
image = Image.open(path).convert("RGB")
if last:
    # The last row of the article column with content (the window may be taller than the page):
    # rows where some but not nearly all pixels are dark (a rule across the page is no content).
    column = numpy.asarray(image.convert("L").crop((340, 0, 1000, image.height))) < 200
    dark = column.sum(axis=1)
    rows = numpy.flatnonzero((dark > 0) & (dark < 0.9 * column.shape[1]))
    bottom = min(image.height, int(rows[-1]) + 30)
    image = image.crop((0, max(0, bottom - last), image.width, bottom))
image.quantize(64).save(path, optimize=True)
'
shoot() {  # page, png name, window height, rows to keep from the end of the content (0: all)
    chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$PROFILE" \
        --window-size="1280,$3" --screenshot="$OUT/$2" "file://$HTML/$1" 2>/dev/null
    "$PYTHON" -c "$FINISH" "$OUT/$2" "$4"
    echo "$OUT/$2 ($(($(stat -c %s "$OUT/$2") / 1024)) KiB)"
}
shoot index.html index.png 1000 0
# The estimator's page: its head with the list of methods beside it, then the methods themselves
# (the end of the page).
shoot generated/sorvane.GraphClustering.html estimator.png 1000 0
shoot generated/sorvane.GraphClustering.html estimator-methods.png 8000 2400
shoot getting_started.html getting-started.png 2400 0
