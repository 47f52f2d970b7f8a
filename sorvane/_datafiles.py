"""The command line's files: data files read as samples, labels and sample identifiers, and outputs
written whole or not at all.

Reading: a CSV file with a header, a .npy matrix or a .npz archive; the spellings of a missing value
that pandas writes mark unlabeled samples; a damaged or truncated file is an ``InputError`` that says
why. Writing: a new file beside the target, renamed over it at the end and removed on any failure,
Ctrl-C or termination signal; paths checked before any work.
"""

import contextlib
import csv
import math
import os
import re
import signal
import stat
import tempfile
import tokenize
import zipfile
import zlib
from pathlib import Path

import numpy as np

# Cells that mark a missing value: the spellings pandas reads as NA by default, so that a file
# written by pandas, whatever its ``na_rep``, reads back as meant.
MISSING_CELLS = frozenset(
    ["", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A",
     "NA", "NULL", "NaN", "None", "n/a", "nan", "null"]
)

# The header of a row index as pandas writes it: empty, or "Unnamed: 0" once read and written again.
_INDEX_HEADER = re.compile(r"(Unnamed: 0)?")


# A label cell that a spreadsheet opening the CSV would run as a formula (and is not a number).
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


class InputError(Exception):
    """A data file that cannot be read as samples and labels, or an unusable output path."""


# ---- reading --------------------------------------------------------------------------------------------

_INT64 = np.iinfo(np.int64)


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


def _labels_from_strings(cells, where=lambda i: f"sample {i + 1}"):
    """Label cells as class values: integers when every labeled cell spells one, strings otherwise.
    A missing-value cell (``MISSING_CELLS``) and -1 mark an unlabeled sample (-1 in the result for
    integers, "" for strings). An integer class beyond 64 bits is an InputError naming the cell
    (``where(i)`` says where cell ``i`` is)."""
    cells = [cell.strip() for cell in cells]
    integers = [None if cell in MISSING_CELLS else _as_integer(cell) for cell in cells]
    unlabeled = [cell in MISSING_CELLS or value == -1 for cell, value in zip(cells, integers)]
    if all(value is not None for value, empty in zip(integers, unlabeled) if not empty):
        for i, value in enumerate(integers):
            if value is not None and not _INT64.min <= value <= _INT64.max:
                raise InputError(f"{where(i)}: the label {cells[i]!r} is an integer class beyond 64 bits "
                                 f"(from {_INT64.min} to {_INT64.max}); write classes as smaller numbers or as names")
        return np.array([-1 if empty else value for value, empty in zip(integers, unlabeled)], dtype=np.int64)
    return np.array(["" if empty else cell for cell, empty in zip(cells, unlabeled)], dtype=object)


def _labels_from_array(values):
    """Label array from a .npy/.npz file: NaN and -1 mark unlabeled samples; integral floats become
    integers; infinities and values beyond 64-bit integers are an InputError."""
    values = np.asarray(values)
    if values.ndim != 1:
        raise InputError(f"the labels must be one-dimensional, got shape {values.shape}")
    if values.dtype.kind == "f":
        missing = np.isnan(values)
        present = values[~missing]
        # 2**63 itself rounds from no int64; float(-2**63) is exactly the smallest one.
        outside = ~np.isfinite(present) | (present >= 2.0**63) | (present < -(2.0**63))
        if outside.any():
            row = int(np.flatnonzero(~missing)[np.argmax(outside)])
            raise InputError(f"row {row}: the label {float(values[row])!r} is not a class value (classes are integers "
                             f"from {_INT64.min} to {_INT64.max}, NaN or -1 for an unlabeled sample)")
        if np.all(present == np.trunc(present)):
            labels = np.full(values.shape, -1, dtype=np.int64)
            labels[~missing] = present.astype(np.int64)
            return labels
    if values.dtype.kind == "u" and values.size and values.max() > _INT64.max:
        row = int(np.argmax(values > _INT64.max))
        raise InputError(f"row {row}: the label {int(values[row])} is an integer class beyond 64 bits")
    if values.dtype.kind in "US":
        return _labels_from_strings([str(v) for v in values.tolist()], where=lambda i: f"row {i}")
    return values


def _listed(names):
    """Column names for a message, the unnamed index column shown as such."""
    return ", ".join(str(name) if name != "" else "(the unnamed first column)" for name in names)


def _choose_columns(names, label, features, exclude):
    """The feature columns among ``names`` (all but ``label``), narrowed to ``features`` (exactly
    these, in this order) or by ``exclude`` (all but these)."""
    for option, chosen in (("--features", features), ("--exclude", exclude)):
        unknown = [name for name in chosen or () if name not in names]
        if unknown:
            raise InputError(f"{option}: no column {', '.join(map(repr, unknown))} (columns: {_listed(names)})")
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


class DataTable:
    """What a data file holds for the command: the samples ``X``, the labels ``y`` and, when the file
    has one, a column that identifies the samples (``ids``, its header ``id_name``), carried to the
    output as its first column."""

    def __init__(self, X, y, ids=None, id_name=None):
        self.X, self.y, self.ids, self.id_name = X, y, ids, id_name


def _read_csv(path, column, features, exclude, notices, id_column=None):
    with open(path, newline="", encoding="utf-8-sig") as handle:  # -sig: a leading byte-order mark
        rows = list(csv.reader(handle))
    rows = [row for row in rows if row]
    if not rows:
        raise InputError(f"{path} is empty: expected a header line and one line per sample")
    header = [name.strip() for name in rows[0]]
    for name in header:
        if header.count(name) > 1:
            where = " and ".join(str(i + 1) for i, other in enumerate(header) if other == name)
            raise InputError(f"{path}: the header names {name!r} in columns {where}: every column needs a name of "
                             "its own")
    for option, name in (("--labels", column), ("--id", id_column)):
        if name is not None and name not in header:
            purpose = " for --id" if option == "--id" else ""
            raise InputError(f"{path} has no column {name!r}{purpose} (columns: {_listed(header)})")
    if id_column == column:
        raise InputError(f"--id and --labels name the same column {column!r}")
    label_index = header.index(column)
    names = list(header)
    if id_column is not None:
        names.remove(id_column)
        for option, chosen in (("--features", features), ("--exclude", exclude)):
            if id_column in (chosen or ()):
                raise InputError(f"{option} names the --id column {id_column!r}")
    # A leading column without a name is a row index (pandas writes one by default): not a feature,
    # but carried to the output like an --id column.
    elif (label_index != 0 and _INDEX_HEADER.fullmatch(header[0]) and header[0] not in (features or ())):
        shown = f"'{header[0]}'" if header[0] else "without a name"
        notices.append(f"the first column ({shown}) is taken as a row index: left out of the features and "
                       "written to the output beside the labels")
        id_column = header[0]
        names = names[1:]
    feature_indices = [header.index(name) for name in _choose_columns(names, column, features, exclude)]
    body = rows[1:]
    X = np.empty((len(body), len(feature_indices)), dtype=np.float64)
    for line, row in enumerate(body, start=2):
        if len(row) != len(header):
            raise InputError(f"{path}, line {line}: {counted(len(row), 'cell')}, the header has {len(header)}")
        for j, i in enumerate(feature_indices):
            cell = row[i].strip()
            if cell in MISSING_CELLS:
                raise InputError(f"{path}, line {line}, column {header[i]!r}: missing value {row[i]!r} (every feature "
                                 "needs a number: fill or drop such rows, or leave the column out with --exclude)")
            try:
                X[line - 2, j] = float(cell)
            except ValueError:
                raise InputError(
                    f"{path}, line {line}, column {header[i]!r}: {row[i]!r} is not a number (if the column names or "
                    f"identifies the samples, leave it out with --exclude {header[i]}, or carry it to the output with "
                    f"--id {header[i]})"
                ) from None
    y = _labels_from_strings([row[label_index] for row in body], where=lambda i: f"{path}, line {i + 2}")
    if id_column is None:
        return DataTable(X, y)
    return DataTable(X, y, [row[header.index(id_column)] for row in body], id_column)


def counted(number, noun):
    return f"{number} {noun}" + ("" if number == 1 else "s")


def _column_numbers(values, width, option):
    numbers = []
    for value in values or ():
        try:
            number = int(value)
        except ValueError:
            raise InputError(f"for a .npy file {option} takes column numbers, got {value!r}") from None
        if not -width <= number < width:
            raise InputError(f"{option}: the file has {counted(width, 'column')}, no column {number}")
        numbers.append(number % width)
    return numbers


def _read_npy(path, column, features, exclude, notices, id_column=None):
    if id_column is not None:
        raise InputError("--id names a column of a CSV file, not of a .npy or .npz file")
    array = np.load(path, allow_pickle=False)
    if array.ndim != 2:
        raise InputError(f"{path} must hold a two-dimensional array (samples x columns), got shape {array.shape}")
    try:
        index = int(column)
    except ValueError:
        raise InputError(f"for a .npy file --labels is a column number, got {column!r}") from None
    if not -array.shape[1] <= index < array.shape[1]:
        raise InputError(f"{path} has {counted(array.shape[1], 'column')}, no column {index}")
    index %= array.shape[1]
    chosen = _choose_columns(list(range(array.shape[1])), index,
                             _column_numbers(features, array.shape[1], "--features"),
                             _column_numbers(exclude, array.shape[1], "--exclude"))
    return DataTable(array[:, chosen], _labels_from_array(array[:, index]))


def _read_npz(path, column, features, exclude, notices, id_column=None):
    if features or exclude or id_column is not None:
        raise InputError("--features, --exclude and --id choose columns of a CSV or .npy file, not arrays of a .npz "
                         "file")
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
        return DataTable(archive[samples], _labels_from_array(archive[column]))


def read_table(path, column, features=None, exclude=None, notices=None, id_column=None):
    """The ``DataTable`` of a CSV file with a header (``column`` names the label column), a .npy file
    (``column`` is the label column's number) or a .npz file (``column`` names the label array; the
    samples are the only other array, or the one named X).

    ``features`` (exactly these columns, in this order) or ``exclude`` (all but these) choose the
    feature columns of a CSV file (by name) or a .npy file (by number). ``id_column`` names a CSV
    column that identifies the samples: no feature, carried to the output. A leading CSV column
    without a name (a row index, as pandas writes it) is taken as such a column, and a line saying
    so is appended to ``notices`` (a list). A file that cannot be read (missing, damaged, truncated)
    is an InputError saying why."""
    path = Path(path)
    suffix = path.suffix.lower()
    notices = [] if notices is None else notices
    reader = {".npy": _read_npy, ".npz": _read_npz}.get(suffix, _read_csv)
    try:
        return reader(path, column, features, exclude, notices, id_column)
    except tokenize.TokenError as error:  # a damaged .npy header (NumPy on Python 3.12 and later)
        raise InputError(f"cannot read {path}: its header is damaged ({error.args[0]})") from None
    except ValueError as error:
        if str(error).startswith("Cannot parse header"):  # the same on Python 3.11
            raise InputError(f"cannot read {path}: its header is damaged ({one_line(error)})") from None
        raise InputError(f"cannot read {path}: {one_line(error)}") from None
    except (OSError, UnicodeDecodeError, csv.Error, ValueError, EOFError, SyntaxError, zipfile.BadZipFile,
            zlib.error) as error:
        raise InputError(f"cannot read {path}: {one_line(error)}") from None


def read_data(path, column, features=None, exclude=None, notices=None):
    """``(X, y)`` of ``read_table``."""
    table = read_table(path, column, features, exclude, notices)
    return table.X, table.y


# ---- writing --------------------------------------------------------------------------------------------


def write_labels(handle, column, labels, ids=None, id_name=None):
    """CSV into the open text file ``handle``: the header ``column``, then one label per line in
    sample order; with ``ids``, each line starts with the sample's identifier (header ``id_name``).

    Labels are written as they were given, even those a spreadsheet would run as formulas (see
    ``formula_cells``): the output must read back as the classes of the input."""
    writer = csv.writer(handle)
    labels = [value.item() if isinstance(value, np.generic) else value for value in labels]
    if ids is None:
        writer.writerow([column])
        writer.writerows([value] for value in labels)
    else:
        writer.writerow([id_name, column])
        writer.writerows(zip(ids, labels))


def formula_cells(cells):
    """The cells (as text) that a spreadsheet opening a CSV file would take for formulas: those that
    start with =, +, -, @, a tab or a carriage return and are not numbers."""
    found = []
    for cell in map(str, cells):
        if cell.startswith(_FORMULA_START):
            try:
                float(cell)
            except ValueError:
                found.append(cell)
    return found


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


# Signals that end the command through an exception, so that `atomic_output` removes its file.
_CLEANUP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


@contextlib.contextmanager
def atomic_output(path, force):
    """Yields the name of a new temporary file beside ``path`` (same suffix, so that writers that go
    by the suffix pick the same format). When the block ends normally that file takes the name
    ``path`` (an existing file is replaced only with ``force``); whatever ends it otherwise, the
    file is removed. Readers of ``path`` never see a partly written file. A symbolic link is
    followed: the file it points to is replaced, the link stays."""
    target = Path(os.path.realpath(path))
    # No signal between the file's creation and the block that removes it (a handler raising there
    # would leave it): they wait until the block is entered.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, _CLEANUP_SIGNALS)
    try:
        descriptor, temporary = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.",
                                                 suffix=f".tmp{target.suffix}")
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        raise
    try:
        os.close(descriptor)
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        try:
            yield temporary
        except OSError as error:  # a full disk, a quota: name the file that could not be written
            raise InputError(f"cannot write {path}: {one_line(error)}") from error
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


def one_line(error):
    """An error as one line of text (its file name included)."""
    text = " ".join(str(error).split())
    if isinstance(error, OSError) and error.filename is not None and str(error.filename) not in text:
        text = f"{error.filename}: {text}"
    return text or ("out of memory" if isinstance(error, MemoryError) else type(error).__name__)
