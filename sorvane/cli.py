"""The ``sorvane`` command: ``sorvane cluster`` completes the labels of a data file, ``sorvane demo``
compares the three methods on data sets shipped with scikit-learn.

Nothing of the user's is lost: the output never replaces the input, an existing file is replaced
only with ``--force``, output paths are checked before any work, and the output appears whole or
not at all (written to a temporary file beside it, then renamed). Every user error is one line on
standard error and a non-zero exit status.
"""

import argparse
import contextlib
import csv
import math
import os
import re
import stat
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

from ._version import __version__

METHODS = ("graph", "poisson", "tree", "density")

# Option -> (estimator parameter, methods it applies to).
PARAMETERS = {
    "k": ("k", ("graph", "poisson")),
    "max_iterations": ("max_iterations", ("graph",)),
    "tolerance": ("tolerance", ("graph",)),
    "metric": ("metric", ("tree", "density")),
    "p": ("p", ("density",)),
    "eps": ("eps", ("density",)),
    "min_samples": ("min_samples", ("density",)),
    "threshold": ("threshold", ("density",)),
}

# Cells that mark a missing value: the spellings pandas reads as NA by default, so that a file
# written by pandas, whatever its ``na_rep``, reads back as meant.
MISSING_CELLS = frozenset(
    ["", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A",
     "NA", "NULL", "NaN", "None", "n/a", "nan", "null"]
)

# The header of a row index as pandas writes it: empty, or "Unnamed: 0" once read and written again.
_INDEX_HEADER = re.compile(r"(Unnamed: 0)?")


class InputError(Exception):
    """A data file that cannot be read as samples and labels, or an unusable output path."""


# ---- reading --------------------------------------------------------------------------------------------


def _as_integer(cell):
    """The integer a cell spells ("12", "012", "-1", "3.0"), or None."""
    try:
        return int(cell)
    except ValueError:
        pass
    try:
        value = float(cell)
    except ValueError:
        return None
    return int(value) if math.isfinite(value) and value == int(value) else None


def _labels_from_strings(cells):
    """Label cells as class values: integers when every labeled cell spells one, strings otherwise.
    A missing-value cell (``MISSING_CELLS``) and -1 mark an unlabeled sample (-1 in the result for
    integers, "" for strings)."""
    cells = [cell.strip() for cell in cells]
    integers = [None if cell in MISSING_CELLS else _as_integer(cell) for cell in cells]
    unlabeled = [cell in MISSING_CELLS or value == -1 for cell, value in zip(cells, integers)]
    if all(value is not None for value, empty in zip(integers, unlabeled) if not empty):
        return np.array([-1 if empty else value for value, empty in zip(integers, unlabeled)], dtype=np.int64)
    return np.array(["" if empty else cell for cell, empty in zip(cells, unlabeled)], dtype=object)


def _labels_from_array(values):
    """Label array from a .npy/.npz file: NaN and -1 mark unlabeled samples; integral floats become
    integers."""
    values = np.asarray(values)
    if values.ndim != 1:
        raise InputError(f"the labels must be one-dimensional, got shape {values.shape}")
    if values.dtype.kind == "f":
        missing = np.isnan(values)
        present = values[~missing]
        if np.all(present == np.trunc(present)):
            labels = np.full(values.shape, -1, dtype=np.int64)
            labels[~missing] = present.astype(np.int64)
            return labels
    if values.dtype.kind in "US":
        return _labels_from_strings([str(v) for v in values.tolist()])
    return values


def _choose_columns(names, label, features, exclude):
    """The feature columns among ``names`` (all but ``label``), narrowed to ``features`` (exactly
    these, in this order) or by ``exclude`` (all but these)."""
    listed = ", ".join(map(str, names))
    for option, chosen in (("--features", features), ("--exclude", exclude)):
        unknown = [name for name in chosen or () if name not in names]
        if unknown:
            raise InputError(f"{option}: no column {', '.join(map(repr, unknown))} (columns: {listed})")
    if features:
        if label in features:
            raise InputError(f"--features includes the label column {label!r}")
        if len(set(features)) != len(features):
            raise InputError("--features names a column twice")
        return list(features)
    chosen = [name for name in names if name != label and name not in (exclude or ())]
    if not chosen:
        raise InputError(f"no feature column is left besides the label column {label!r}")
    return chosen


def _read_csv(path, column, features, exclude, notices):
    with open(path, newline="", encoding="utf-8-sig") as handle:  # -sig: a leading byte-order mark
        rows = list(csv.reader(handle))
    rows = [row for row in rows if row]
    if not rows:
        raise InputError(f"{path} is empty: expected a header line and one line per sample")
    header = [name.strip() for name in rows[0]]
    if column not in header:
        raise InputError(f"{path} has no column {column!r} (columns: {', '.join(header)})")
    label_index = header.index(column)
    names = list(header)
    # A leading column without a name is a row index (pandas writes one by default), not a feature.
    if (label_index != 0 and _INDEX_HEADER.fullmatch(header[0]) and header.count(header[0]) == 1
            and header[0] not in (features or ())):
        shown = f"'{header[0]}'" if header[0] else "without a name"
        notices.append(f"the first column ({shown}) is taken as a row index and left out of the features")
        names = names[1:]
    feature_indices = [header.index(name) for name in _choose_columns(names, column, features, exclude)]
    body = rows[1:]
    X = np.empty((len(body), len(feature_indices)), dtype=np.float64)
    for line, row in enumerate(body, start=2):
        if len(row) != len(header):
            raise InputError(f"{path}, line {line}: {len(row)} cells, the header has {len(header)}")
        for j, i in enumerate(feature_indices):
            cell = row[i].strip()
            if cell in MISSING_CELLS:
                raise InputError(f"{path}, line {line}, column {header[i]!r}: missing value {row[i]!r} (every feature "
                                 "needs a number: fill or drop such rows, or leave the column out with --exclude)")
            try:
                X[line - 2, j] = float(cell)
            except ValueError:
                raise InputError(f"{path}, line {line}, column {header[i]!r}: {row[i]!r} is not a number") from None
    y = _labels_from_strings([row[label_index] for row in body])
    return X, y


def _column_numbers(values, width, option):
    numbers = []
    for value in values or ():
        try:
            number = int(value)
        except ValueError:
            raise InputError(f"for a .npy file {option} takes column numbers, got {value!r}") from None
        if not -width <= number < width:
            raise InputError(f"{option}: the file has {width} columns, no column {number}")
        numbers.append(number % width)
    return numbers


def _read_npy(path, column, features, exclude, notices):
    array = np.load(path, allow_pickle=False)
    if array.ndim != 2:
        raise InputError(f"{path} must hold a two-dimensional array (samples x columns), got shape {array.shape}")
    try:
        index = int(column)
    except ValueError:
        raise InputError(f"for a .npy file --labels is a column number, got {column!r}") from None
    if not -array.shape[1] <= index < array.shape[1]:
        raise InputError(f"{path} has {array.shape[1]} columns, no column {index}")
    index %= array.shape[1]
    chosen = _choose_columns(list(range(array.shape[1])), index,
                             _column_numbers(features, array.shape[1], "--features"),
                             _column_numbers(exclude, array.shape[1], "--exclude"))
    return array[:, chosen], _labels_from_array(array[:, index])


def _read_npz(path, column, features, exclude, notices):
    if features or exclude:
        raise InputError("--features and --exclude choose columns of a CSV or .npy file, not arrays of a .npz file")
    with np.load(path, allow_pickle=False) as archive:
        names = list(archive.files)
        if column not in names:
            raise InputError(f"{path} has no array {column!r} (arrays: {', '.join(names)})")
        others = [name for name in names if name != column]
        if len(others) == 1:
            samples = others[0]
        elif "X" in others:
            samples = "X"
        else:
            raise InputError(f"{path}: cannot tell which array holds the samples; name it 'X'")
        return archive[samples], _labels_from_array(archive[column])


def read_data(path, column, features=None, exclude=None, notices=None):
    """``(X, y)`` from a CSV file with a header (``column`` names the label column), a .npy file
    (``column`` is the label column's number) or a .npz file (``column`` names the label array; the
    samples are the only other array, or the one named X).

    ``features`` (exactly these columns, in this order) or ``exclude`` (all but these) choose the
    feature columns of a CSV file (by name) or a .npy file (by number). A leading CSV column without
    a name (a row index, as pandas writes it) is left out, and a line saying so is appended to
    ``notices`` (a list)."""
    path = Path(path)
    suffix = path.suffix.lower()
    notices = [] if notices is None else notices
    reader = {".npy": _read_npy, ".npz": _read_npz}.get(suffix, _read_csv)
    try:
        return reader(path, column, features, exclude, notices)
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise InputError(f"cannot read {path}: {error}") from None


# ---- writing --------------------------------------------------------------------------------------------


def write_labels(handle, column, labels):
    """CSV into the open text file ``handle``: the header ``column``, then one label per line in
    sample order."""
    writer = csv.writer(handle)
    writer.writerow([column])
    for value in labels:
        writer.writerow([value.item() if isinstance(value, np.generic) else value])


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def check_output_path(path, option, taken, force):
    """Refuse, before any work, an output ``path`` that is one of the files in ``taken`` (pairs of
    path and what it is), exists without ``force``, is a directory, or lies in a directory that is
    missing or not writable (tried by creating a nameless file there)."""
    for other, what in taken:
        if _same_file(path, other):
            raise InputError(f"{option} {path} is the {what}: choose another file name")
    target = Path(path)
    if target.is_dir():
        raise InputError(f"{option} {path} is a directory, not a file name")
    if (target.exists() or target.is_symlink()) and not force:
        raise InputError(f"{option} {path} exists; use --force to replace it")
    if target.exists() and not target.is_file():
        raise InputError(f"{option} {path} is not a regular file (use --output - for standard output)")
    directory = target.parent
    if not directory.is_dir():
        raise InputError(f"{option} {path}: the directory '{directory}' does not exist")
    try:
        with tempfile.TemporaryFile(dir=directory):
            pass
    except OSError as error:
        raise InputError(f"{option} {path}: cannot write in the directory '{directory}': "
                         f"{error.strerror or error}") from None


@contextlib.contextmanager
def atomic_output(path, force):
    """Yields the name of a new temporary file beside ``path`` (same suffix, so that writers that go
    by the suffix pick the same format). When the block ends normally that file takes the name
    ``path`` (an existing file is replaced only with ``force``); whatever ends it otherwise, the
    file is removed. Readers of ``path`` never see a partly written file. A symbolic link is
    followed: the file it points to is replaced, the link stays."""
    target = Path(os.path.realpath(path))
    descriptor, temporary = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.",
                                             suffix=f".tmp{target.suffix}")
    os.close(descriptor)
    try:
        try:
            yield temporary
        except OSError as error:  # a full disk, a quota: name the file that could not be written
            raise InputError(f"cannot write {path}: {_one_line(error)}") from error
        try:
            mode = stat.S_IMODE(os.stat(target).st_mode)  # a replaced file keeps its permissions
        except OSError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(temporary, mode)
        if force:
            os.replace(temporary, target)
        else:
            try:
                os.link(temporary, target)  # never replaces a file that appeared meanwhile
            except FileExistsError:
                raise InputError(f"{path} appeared while sorvane was working; use --force to replace it") from None
            except OSError:  # a file system without hard links
                if target.exists():
                    raise InputError(f"{path} appeared while sorvane was working; use --force to replace it") from None
                os.replace(temporary, target)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)


def write_labels_file(path, column, labels, force=False):
    """The labels CSV written atomically to ``path`` (see ``atomic_output``), or to standard output
    for "-"."""
    if path == "-":
        write_labels(sys.stdout, column, labels)
        sys.stdout.flush()
        return
    with atomic_output(path, force) as temporary:
        with open(temporary, "w", newline="") as handle:
            write_labels(handle, column, labels)
            handle.flush()
            os.fsync(handle.fileno())


# ---- commands -------------------------------------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    """Usage errors in one line, like every other error of the command."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _eps(text):
    if text == "auto":
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number or 'auto', got {text!r}") from None


def _names(text):
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"expected column names separated by commas, got {text!r}")
    return names


def build_parser():
    parser = _Parser(prog="sorvane", description="Semi-supervised clustering.")
    parser.add_argument("--version", action="version", version=f"sorvane {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="{cluster,demo}")

    cluster = commands.add_parser(
        "cluster",
        help="complete the labels of a data file",
        description="Complete the labels of DATA and write them to OUT.csv. DATA is a CSV file with a "
        "header line, a .npy file or a .npz file; an empty or missing-value label cell (NA, NaN, null, "
        "...) or -1 marks an unlabeled sample.",
    )
    cluster.add_argument("data", metavar="DATA", help="CSV (with header), .npy or .npz file")
    cluster.add_argument("--method", required=True, choices=METHODS)
    cluster.add_argument(
        "--labels", required=True, metavar="COLUMN",
        help="label column: its header name (CSV), its number (.npy) or the label array's name (.npz)",
    )
    cluster.add_argument("--output", required=True, metavar="OUT.csv",
                         help="where the completed labels go; '-' for standard output")
    cluster.add_argument("--force", action="store_true", help="replace OUT.csv (and OUT.png) if they exist")
    cluster.add_argument("--plot", metavar="OUT.png", help="also draw the result (needs matplotlib)")
    columns = cluster.add_mutually_exclusive_group()
    columns.add_argument("--features", type=_names, action="extend", metavar="A,B,...",
                         help="use exactly these feature columns (names for CSV, numbers for .npy)")
    columns.add_argument("--exclude", type=_names, action="extend", metavar="A,B,...",
                         help="use every column but these (and the labels) as features")
    cluster.add_argument("--standardize", action="store_true", help="scale every feature to zero mean, unit variance")
    cluster.add_argument("--verbose", action="store_true", help="print each stage with its time")
    group = cluster.add_argument_group("graph method (--k also for poisson)")
    group.add_argument("--k", type=int, help="neighbours per sample (default 10)")
    group.add_argument("--max-iterations", type=int, help="most propagation sweeps (default 50000)")
    group.add_argument("--tolerance", type=float, help="propagation tolerance (default 0.001)")
    group = cluster.add_argument_group("tree-cut and density methods")
    group.add_argument("--metric", help="distance name (default: euclidean for tree, minkowski for density)")
    group = cluster.add_argument_group("density method")
    group.add_argument("--p", type=int, help="Minkowski power (default 2)")
    group.add_argument("--eps", type=_eps, help="neighbourhood radius, or 'auto' (default)")
    group.add_argument("--min-samples", type=int, help="neighbourhood size of a dense sample (default 5)")
    group.add_argument("--threshold", type=int, help="dissolving threshold on class codes (default -1)")

    demo = commands.add_parser(
        "demo",
        help="compare the three methods on scikit-learn's data sets",
        description="Runs the three methods and scikit-learn's LabelSpreading and LabelPropagation on "
        "iris, wine, breast cancer and digits with 10%% of the labels kept, prints one table and "
        "draws two moons coloured by each method.",
    )
    demo.add_argument("--output-dir", default="sorvane-demo", help="folder for the table and the figure "
                      "(default ./sorvane-demo)")
    demo.add_argument("--seed", type=int, default=0, help="seed of the labeled subset (default 0)")
    demo.add_argument("--no-plot", action="store_true", help="skip the figure")
    return parser


def _make_estimator(args, parser):
    from ._density import DensityClustering
    from ._graph import GraphClustering
    from ._poisson import PoissonClustering
    from ._tree_cut import TreeCutClustering

    params = {"verbose": args.verbose}
    for option, (name, methods) in PARAMETERS.items():
        value = getattr(args, option)
        if value is None:
            continue
        if args.method not in methods:
            parser.error(f"--{option.replace('_', '-')} does not apply to the {args.method} method")
        params[name] = value
    estimator = {"graph": GraphClustering, "poisson": PoissonClustering, "tree": TreeCutClustering,
                 "density": DensityClustering}[args.method]
    return estimator(**params)


def _check_paths(args):
    """Everything about the files that can be known before the work starts."""
    if not Path(args.data).is_file():
        what = "is not a file" if Path(args.data).exists() else "does not exist"
        raise InputError(f"{args.data} {what}")
    taken = [(args.data, "input file")]
    if args.output != "-":
        check_output_path(args.output, "--output", taken, args.force)
        taken.append((args.output, "--output file"))
    if args.plot is not None:
        if args.plot == "-":
            raise InputError("--plot needs a file name; '-' (standard output) is for --output only")
        check_output_path(args.plot, "--plot", taken, args.force)


def _cluster(args, parser):
    from . import plotting

    estimator = _make_estimator(args, parser)
    if args.plot and not plotting.matplotlib_available():
        parser.error(f"--plot needs matplotlib: {plotting.MISSING_MATPLOTLIB}")
    _check_paths(args)
    # With the labels on standard output, everything else goes to standard error.
    report = sys.stderr if args.output == "-" else sys.stdout
    notices = []
    X, y = read_data(args.data, args.labels, args.features, args.exclude, notices)
    for notice in notices:
        print(f"sorvane: note: {notice}", file=sys.stderr)
    if args.standardize:
        from sklearn.preprocessing import StandardScaler

        X = StandardScaler().fit_transform(X)
    with contextlib.redirect_stdout(report):
        labels = estimator.fit(X, y).labels_
    column = args.labels if Path(args.data).suffix.lower() != ".npy" else "label"
    write_labels_file(args.output, column, labels, force=args.force)
    unreached = int(sum(str(v) == "-1" for v in labels))
    where = "standard output" if args.output == "-" else args.output
    print(f"{len(labels)} labels written to {where}"
          + (f" ({unreached} samples could not be reached and keep -1)" if unreached else ""), file=report)
    if args.plot:
        given = np.array([str(v) not in ("-1", "") for v in y])
        method = {"graph": "graph", "poisson": "Poisson", "tree": "tree-cut", "density": "density"}[args.method]
        axes = "first two principal components" if X.shape[1] > 2 else "features"
        title = f"{Path(args.data).name}: {method} method ({axes})"
        with atomic_output(args.plot, args.force) as temporary:
            plotting.save_labels_plot(temporary, X, labels, given, title=title)
        print(f"figure written to {args.plot}", file=report)
    return 0


def _one_line(error):
    text = " ".join(str(error).split())
    if isinstance(error, OSError) and error.filename is not None and str(error.filename) not in text:
        text = f"{error.filename}: {text}"
    return text or ("out of memory" if isinstance(error, MemoryError) else type(error).__name__)


def _show_warning(message, category, filename, lineno, file=None, line=None):
    print(f"sorvane: warning: {' '.join(str(message).split())}", file=sys.stderr)


def main(argv=None):
    """Entry point of the ``sorvane`` console script and of ``python -m sorvane``."""
    parser = build_parser()
    args = parser.parse_args(argv)
    with warnings.catch_warnings():
        warnings.showwarning = _show_warning
        try:
            if args.command == "cluster":
                return _cluster(args, parser)
            from .demo import run_demo

            return run_demo(output_dir=args.output_dir, seed=args.seed, plot=not args.no_plot)
        except (InputError, ValueError, TypeError, OSError, MemoryError) as error:
            print(f"sorvane: error: {_one_line(error)}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            print("sorvane: interrupted", file=sys.stderr)
            return 130
