"""The ``sorvane`` command: ``sorvane cluster`` completes the labels of a data file, ``sorvane demo``
compares the four methods on data sets shipped with scikit-learn.

Nothing of the user's is lost: the output never replaces the input, an existing file is replaced
only with ``--force``, output paths are checked before any work, and the output appears whole or
not at all (written to a temporary file beside it, then renamed). Every user error is one line on
standard error and a non-zero exit status.
"""

import argparse
import contextlib
import errno
import os
import signal
import sys
import threading
import warnings
from pathlib import Path

import numpy as np

from ._datafiles import (  # noqa: F401  (read_data, MISSING_CELLS and the helpers: the module's interface)
    MISSING_CELLS,
    DataTable,
    InputError,
    counted,
    _labels_from_strings,
    one_line,
    atomic_output,
    check_output_path,
    formula_cells,
    read_data,
    read_table,
    write_labels,
)
from ._interrupts import interrupts_deferred
from ._version import __version__

# Method -> what messages and figure titles call it; ``_estimator_classes`` gives the estimators.
METHODS = {
    "graph": "graph method",
    "poisson": "Poisson method",
    "tree": "tree-cut method",
    "density": "density method",
    "auto": "automatic choice",
}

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


class _PipeClosed(Exception):
    """The reader of the labels on standard output went away (``... --output - | head``)."""


class _Terminated(Exception):
    """SIGTERM or SIGHUP arrived: raised by their handler so that temporary files are removed."""



# ---- standard output -----------------------------------------------------------------------------------


def write_labels_file(path, column, labels, force=False, ids=None, id_name=None):
    """The labels CSV written atomically to ``path`` (see ``atomic_output``), or to standard output
    for "-" (a reader that went away raises ``_PipeClosed``)."""
    if path == "-":
        stream = _Messages.labels_stream()
        try:
            write_labels(stream, column, labels, ids, id_name)
            stream.flush()
        except BrokenPipeError:
            _Messages.silence(stream)
            raise _PipeClosed from None
        except OSError as error:
            _Messages.silence(stream)
            raise InputError(f"cannot write the labels to standard output: {one_line(error)}") from None
        return
    with atomic_output(path, force) as temporary:
        with open(temporary, "w", newline="") as handle:
            write_labels(handle, column, labels, ids, id_name)
            handle.flush()
            os.fsync(handle.fileno())


class _Messages:
    """Standard output as the channel of messages (the labels go to a file): a reader that went away
    (``| head -1``) or a full device does not fail the run, which goes on and writes its files; the
    messages are dropped from then on (a full device says so once on standard error).

    Installed as ``sys.stdout`` while a command runs; ``labels_stream()`` is the real standard output,
    for ``--output -``."""

    _installed = None  # the guard in place as sys.stdout, while a command runs

    def __init__(self, stream):
        self._stream = stream
        self.lost = False

    @classmethod
    def labels_stream(cls):
        stream = cls._installed._stream if cls._installed is not None else sys.stdout
        if stream is None:
            raise InputError("--output -: standard output is closed, so the labels have nowhere to go")
        return stream

    @staticmethod
    def silence(stream):
        """``stream``'s file pointed at the null device, so that nothing fails when what it still holds
        is flushed (at exit)."""
        with contextlib.suppress(OSError, AttributeError, ValueError):
            descriptor = stream.fileno()
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, descriptor)
            os.close(null)

    def _attempt(self, action):
        if self._stream is None or self.lost:
            return None
        try:
            return action()
        except OSError as error:
            self.lost = True
            self.silence(self._stream)
            if not isinstance(error, BrokenPipeError) and error.errno != errno.EPIPE:
                print(f"sorvane: warning: messages on standard output are dropped: {one_line(error)}",
                      file=sys.stderr)
            return None

    def write(self, text):
        self._attempt(lambda: self._stream.write(text))
        return len(text)

    def flush(self):
        self._attempt(self._stream.flush if self._stream is not None else lambda: None)

    def isatty(self):
        return bool(self._stream is not None and not self.lost and self._stream.isatty())

    def __getattr__(self, name):  # encoding, fileno, ...: those of the stream
        if self._stream is None:
            raise AttributeError(name)
        return getattr(self._stream, name)


# ---- commands -------------------------------------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    """Usage errors in one line, like every other error of the command."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _eps(text):
    if text in ("auto", "holdout"):
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, 'auto' or 'holdout', got {text!r}") from None


def _k(text):
    if text == "holdout":
        return text
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer or 'holdout', got {text!r}") from None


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
        "...) or -1 marks an unlabeled sample. A CSV file's row index (an unnamed first column) or "
        "--id column is written to OUT.csv beside the labels.",
    )
    cluster.add_argument("data", metavar="DATA", help="CSV (with header), .npy or .npz file")
    cluster.add_argument("--method", required=True, choices=list(METHODS),
                         help="'auto' lets the given labels choose the method and its setting")
    cluster.add_argument(
        "--labels", required=True, metavar="COLUMN",
        help="label column: its header name (CSV), its number (.npy) or the label array's name (.npz)",
    )
    cluster.add_argument("--output", required=True, metavar="OUT.csv",
                         help="where the completed labels go; '-' for standard output")
    cluster.add_argument("--force", action="store_true", help="replace OUT.csv (and OUT.png) if they exist")
    cluster.add_argument("--plot", metavar="OUT.png", help="also draw the result (needs matplotlib)")
    cluster.add_argument("--id", metavar="COLUMN", help="CSV column naming the samples: no feature, written to "
                         "OUT.csv beside the labels")
    columns = cluster.add_mutually_exclusive_group()
    columns.add_argument("--features", type=_names, action="extend", metavar="A,B,...",
                         help="use exactly these feature columns (names for CSV, numbers for .npy)")
    columns.add_argument("--exclude", type=_names, action="extend", metavar="A,B,...",
                         help="use every column but these (and the labels) as features")
    cluster.add_argument("--standardize", action="store_true", help="scale every feature to zero mean, unit variance")
    cluster.add_argument("--verbose", action="store_true", help="print each stage with its time")
    group = cluster.add_argument_group("graph method (--k also for poisson)")
    group.add_argument("--k", type=_k, help="neighbours per sample, or 'holdout' to let the labels choose "
                       "(default 10)")
    group.add_argument("--max-iterations", type=int, help="most propagation sweeps (default 50000)")
    group.add_argument("--tolerance", type=float, help="propagation tolerance (default 0.001)")
    group = cluster.add_argument_group("tree-cut and density methods")
    group.add_argument("--metric", help="distance name (default: euclidean for tree, minkowski for density)")
    group = cluster.add_argument_group("density method")
    group.add_argument("--p", type=int, help="Minkowski power (default 2)")
    group.add_argument("--eps", type=_eps, help="neighbourhood radius, 'auto' (default) or 'holdout' to let the "
                       "labels choose")
    group.add_argument("--min-samples", type=int, help="neighbourhood size of a dense sample (default 5)")
    group.add_argument("--threshold", type=int, help="dissolving threshold on class codes (default -1)")

    cluster.set_defaults(usage=cluster)  # usage errors found later point at this command's help

    demo = commands.add_parser(
        "demo",
        help="compare the four methods on scikit-learn's data sets",
        description="Runs the four methods (graph, Poisson, tree cut, density), their settings chosen by "
        "the labels and scikit-learn's LabelSpreading and LabelPropagation on iris, wine, breast cancer and "
        "digits with 10% of the labels kept, then with one label per class; prints the tables and draws "
        "two moons coloured by each method.",
    )
    demo.add_argument("--output-dir", default="sorvane-demo", help="folder for the table and the figure "
                      "(default ./sorvane-demo)")
    demo.add_argument("--seed", type=int, default=0, help="seed of the labeled subset (default 0)")
    demo.add_argument("--no-plot", action="store_true", help="skip the figure")
    return parser


def _estimator_classes():
    """Method -> estimator class (imported when a command needs one)."""
    from ._density import DensityClustering
    from ._graph import GraphClustering
    from ._poisson import PoissonClustering
    from ._tree_cut import TreeCutClustering
    from .model_selection import AutoClustering

    return {"graph": GraphClustering, "poisson": PoissonClustering, "tree": TreeCutClustering,
            "density": DensityClustering, "auto": AutoClustering}


def _make_estimator(args, parser):
    # The estimators' imports (SciPy, scikit-learn) take a second on a busy machine, and Ctrl-C in
    # the middle of one was lost to a library, or made the interpreter end itself with SIGINT after
    # "interrupted": it waits for them instead.
    with interrupts_deferred():
        classes = _estimator_classes()
    params = {"verbose": args.verbose}
    for option, (name, methods) in PARAMETERS.items():
        value = getattr(args, option)
        if value is None:
            continue
        if args.method not in methods:
            args.usage.error(f"--{option.replace('_', '-')} does not apply to the {METHODS[args.method]}")
        params[name] = value
    return classes[args.method](**params)


def _check_paths(args):
    """Everything about the files that can be known before the work starts."""
    if not Path(args.data).is_file():
        what = "is not a file" if Path(args.data).exists() else "does not exist"
        raise InputError(f"{args.data} {what}")
    taken = [(args.data, "input file")]
    if args.output == "-":
        _Messages.labels_stream()  # refused at once when standard output is closed
    else:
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
        args.usage.error(f"--plot needs matplotlib: {plotting.MISSING_MATPLOTLIB}")
    _check_paths(args)
    # With the labels on standard output, everything else goes to standard error.
    report = sys.stderr if args.output == "-" else sys.stdout
    notices = []
    table = read_table(args.data, args.labels, args.features, args.exclude, notices, args.id)
    X, y = table.X, table.y
    for notice in notices:
        print(f"sorvane: note: {notice}", file=sys.stderr)
    if args.standardize:
        from sklearn.preprocessing import StandardScaler

        X = StandardScaler().fit_transform(X)
    with contextlib.redirect_stdout(report):
        estimator.fit(X, y)
    labels = estimator.labels_
    if args.method == "auto":
        print(f"the labels chose: {_choice(estimator.best_params_)}", file=report)
    column = args.labels if Path(args.data).suffix.lower() != ".npy" else "label"
    formulas = formula_cells([column, *np.unique(labels.astype(str))])
    if formulas:
        warnings.warn(
            f"{counted(len(formulas), 'label')} (or the column name) start like a spreadsheet formula "
            f"(e.g. {formulas[0][:40]!r}) and are written as given: open the output in a spreadsheet by importing "
            "it as text, not by opening the file", UserWarning, stacklevel=2,
        )
    write_labels_file(args.output, column, labels, args.force, table.ids, table.id_name)
    unreached = int(sum(str(v) == "-1" for v in labels))
    where = "standard output" if args.output == "-" else args.output
    print(f"{counted(len(labels), 'label')} written to {where}"
          + (f" ({counted(unreached, 'sample')} could not be reached and keep -1)" if unreached else ""), file=report)
    if args.plot:
        given = np.array([str(v) not in ("-1", "") for v in y])
        axes = "first two principal components" if X.shape[1] > 2 else "features"
        title = f"{Path(args.data).name}: {METHODS[args.method]} ({axes})"
        with atomic_output(args.plot, args.force) as temporary:
            plotting.save_labels_plot(temporary, X, labels, given, title=title)
        print(f"figure written to {args.plot}", file=report)
    return 0


def _choice(params):
    return ", ".join(f"{name}={value!r}" for name, value in params.items())


def _show_warning(message, category, filename, lineno, file=None, line=None):
    print(f"sorvane: warning: {' '.join(str(message).split())}", file=sys.stderr)


def _forget_unhandled_interrupt():
    """Clear CPython's record of a KeyboardInterrupt that left code run by ``PyRun_*`` (as some compiled
    modules run their initialisation): with it set, the interpreter ends itself with SIGINT at exit,
    although the interrupt was handled (an interrupted import of scikit-learn did that). Running a
    statement through the same entry point clears it."""
    with contextlib.suppress(Exception):
        import ctypes

        ctypes.pythonapi.PyRun_SimpleString(b"pass")


def _terminate(number, frame):
    raise _Terminated(number)


@contextlib.contextmanager
def _command_signals():
    """SIGTERM and SIGHUP (what ``timeout``, systemd, containers and a closed terminal send) raise
    ``_Terminated`` while a command runs, so that its temporary files are removed on the way out."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {number: signal.signal(number, _terminate) for number in (signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def main(argv=None):
    """Entry point of the ``sorvane`` console script and of ``python -m sorvane``."""
    parser = build_parser()
    args = parser.parse_args(argv)
    real_stdout = sys.stdout
    sys.stdout = _Messages._installed = _Messages(real_stdout)
    try:
        with warnings.catch_warnings(), _command_signals():
            warnings.showwarning = _show_warning
            try:
                if args.command == "cluster":
                    return _cluster(args, parser)
                from .demo import run_demo

                return run_demo(output_dir=args.output_dir, seed=args.seed, plot=not args.no_plot)
            except (InputError, ValueError, TypeError, OSError, MemoryError) as error:
                print(f"sorvane: error: {one_line(error)}", file=sys.stderr)
                return 1
            except KeyboardInterrupt:
                print("sorvane: interrupted", file=sys.stderr)
                _forget_unhandled_interrupt()
                return 130
            except _PipeClosed:
                return 128 + signal.SIGPIPE  # quiet, with the status of a writer ended by SIGPIPE
    except _Terminated as ended:
        # Cleaned up: now end as the signal would have, for whoever sent it.
        print("sorvane: terminated", file=sys.stderr)
        sys.stdout.flush()
        signal.signal(ended.args[0], signal.SIG_DFL)
        os.kill(os.getpid(), ended.args[0])
        return 128 + ended.args[0]  # pragma: no cover - where the signal does not end the process
    finally:
        sys.stdout.flush()
        sys.stdout = real_stdout
        _Messages._installed = None
