"""The sorvane command: cluster (CSV / .npy / .npz in, labels CSV out, optional plot) and demo."""

import csv
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import sorvane
from sorvane import cli, demo, plotting


@pytest.fixture(scope="module")
def two_blobs():
    """Two well-separated blobs of 15 samples; string classes, three given per blob."""
    rng = np.random.default_rng(11)
    truth = np.repeat(["left", "right"], 15)
    X = np.where(truth[:, None] == "left", 0.0, 20.0) + rng.normal(scale=0.8, size=(30, 2))
    cells = np.array([""] * 30, dtype=object)
    cells[[0, 1, 2]] = "left"
    cells[[15, 16, 17]] = "right"
    cells[[5, 20]] = "-1"  # the other spelling of "unlabeled"
    return X, cells, truth


def _write_csv(path, X, cells):
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["x", "class", "y"])  # label column between the features
        for (a, b), cell in zip(X, cells):
            writer.writerow([repr(float(a)), cell, repr(float(b))])


def _read_labels(path):
    with open(path, newline="") as handle:
        rows = list(csv.reader(handle))
    return rows[0], [row[0] for row in rows[1:]]


@pytest.mark.parametrize("method", ["graph", "poisson", "tree", "density"])
def test_cluster_csv_round_trip(method, two_blobs, tmp_path, capsys):
    X, cells, truth = two_blobs
    data, out = tmp_path / "data.csv", tmp_path / "out.csv"
    _write_csv(data, X, cells)
    extra = ["--k", "4"] if method == "graph" else ["--min-samples", "3"] if method == "density" else []
    status = cli.main(["cluster", str(data), "--method", method, "--labels", "class", "--output", str(out), *extra])
    assert status == 0
    header, labels = _read_labels(out)
    assert header == ["class"]
    assert labels == list(truth)
    assert "30 labels written" in capsys.readouterr().out


def test_integer_label_cells_stay_integers(two_blobs, tmp_path):
    X, cells, truth = two_blobs
    ints = np.array([{"left": "7", "right": "0012"}.get(c, c) for c in cells], dtype=object)
    data, out = tmp_path / "data.csv", tmp_path / "out.csv"
    _write_csv(data, X, ints)
    assert cli.main(["cluster", str(data), "--method", "tree", "--labels", "class", "--output", str(out)]) == 0
    assert _read_labels(out)[1] == ["7" if t == "left" else "12" for t in truth]


def test_npy_and_npz_give_the_csv_result(two_blobs, tmp_path):
    X, cells, truth = two_blobs
    numeric = np.array([{"left": 1.0, "right": 2.0, "": np.nan, "-1": -1.0}[c] for c in cells])
    np.save(tmp_path / "data.npy", np.column_stack([X[:, 0], numeric, X[:, 1]]))
    np.savez(tmp_path / "data.npz", samples=X, target=numeric)
    expected = ["1" if t == "left" else "2" for t in truth]
    for name, column, header in [("data.npy", "1", "label"), ("data.npy", "-2", "label"), ("data.npz", "target", "target")]:
        out = tmp_path / f"{name}-{column}.csv"
        status = cli.main(["cluster", str(tmp_path / name), "--method", "graph", "--k", "4", "--labels", column,
                           "--output", str(out)])
        assert status == 0
        assert _read_labels(out) == ([header], expected)


@pytest.mark.parametrize(
    "rows, column, message",
    [
        ([["a", "b"], ["1", "0"]], "c", "has no column 'c' (columns: a, b)"),
        ([["a", "b"], ["1", "0"], ["x", ""]], "b", "line 3, column 'a': 'x' is not a number"),
        ([["a", "b"], ["1", "0"], ["2"]], "b", "line 3: 1 cell, the header has 2"),
        ([["a", "b"], ["1", ""], ["2", "-1"]], "b", "no labeled sample"),
        ([["a", "b"], ["nan", "0"], ["2", "-1"]], "b", "line 2, column 'a': missing value 'nan'"),
        ([["a", "b"], ["1", "0"], ["NA", "-1"]], "b", "line 3, column 'a': missing value 'NA'"),
        ([["a", "b"], ["1e400", "0"], ["2", "-1"]], "b", "infinity"),
    ],
)
def test_cluster_reports_bad_data(rows, column, message, tmp_path, capsys):
    data = tmp_path / "bad.csv"
    data.write_text("\n".join(",".join(row) for row in rows) + "\n")
    status = cli.main(["cluster", str(data), "--method", "density", "--labels", column, "--output",
                       str(tmp_path / "out.csv")])
    assert status == 1
    err = capsys.readouterr().err
    assert err.startswith("sorvane: error: ") and message in err
    assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--method", "graph", "--eps", "0.5"], "--eps does not apply to the graph method"),
        (["--method", "tree", "--k", "3"], "--k does not apply to the tree-cut method (see 'sorvane cluster --help')"),
        (["--method", "poisson", "--max-iterations", "3"], "--max-iterations does not apply to the Poisson method"),
        (["--method", "density", "--eps", "wide"], "expected a number, 'auto' or 'holdout', got 'wide'"),
        (["--method", "cluster"], "invalid choice"),
    ],
)
def test_cluster_usage_errors(args, message, tmp_path, capsys):
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["cluster", "data.csv", "--labels", "c", "--output", str(tmp_path / "o.csv"), *args])
    assert exit_info.value.code == 2
    assert message in capsys.readouterr().err


def test_plot_needs_matplotlib(two_blobs, tmp_path, monkeypatch, capsys):
    X, cells, _ = two_blobs
    data = tmp_path / "data.csv"
    _write_csv(data, X, cells)
    args = ["cluster", str(data), "--method", "tree", "--labels", "class", "--output", str(tmp_path / "o.csv"),
            "--plot", str(tmp_path / "o.png")]
    monkeypatch.setattr(plotting, "matplotlib_available", lambda: False)
    with pytest.raises(SystemExit):
        cli.main(args)
    assert "--plot needs matplotlib" in capsys.readouterr().err
    assert not (tmp_path / "o.csv").exists()
    monkeypatch.undo()
    pytest.importorskip("matplotlib")
    assert cli.main(args) == 0
    assert (tmp_path / "o.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_python_m_sorvane_runs_the_command(two_blobs, tmp_path):
    X, cells, truth = two_blobs
    _write_csv(tmp_path / "data.csv", X, cells)
    # the package under test, installed or in the source tree
    env = {**os.environ, "PYTHONPATH": str(Path(sorvane.__file__).parent.parent)}
    result = subprocess.run(
        [sys.executable, "-m", "sorvane", "cluster", "data.csv", "--method", "density", "--labels", "class",
         "--output", "out.csv", "--standardize", "--verbose"],
        cwd=tmp_path, env=env, capture_output=True, text=True, check=False,
    )
    assert result.returncode == 0, result.stderr
    assert "[DensityClustering] clusters (kd_tree" in result.stdout
    assert _read_labels(tmp_path / "out.csv")[1] == list(truth)


# ---- demo ----------------------------------------------------------------------------------------------


def test_keep_labels_keeps_a_share_of_every_class():
    y = np.array([0] * 50 + [1] * 30 + [2] * 2)
    partial = demo.keep_labels(y, 0.1, seed=5)
    assert [(partial == c).sum() for c in range(3)] == [5, 3, 1]
    assert np.all((partial == -1) | (partial == y))
    np.testing.assert_array_equal(partial, demo.keep_labels(y, 0.1, seed=5))


def test_demo_prints_the_table_and_skips_the_figure_without_matplotlib(tmp_path, monkeypatch, capsys):
    # iris alone keeps the test fast; the full run is `sorvane demo`
    monkeypatch.setattr(demo, "DATASETS", demo.DATASETS[:1])
    monkeypatch.setattr(plotting, "matplotlib_available", lambda: False)
    assert cli.main(["demo", "--output-dir", str(tmp_path / "out")]) == 0
    out = capsys.readouterr().out
    text = (tmp_path / "out" / "results.md").read_text()
    table, one_label = text.split(demo.ONE_LABEL_HEADING)
    for part, methods in [(table, demo.METHOD_NAMES), (one_label, demo.ONE_LABEL_METHODS)]:
        rows = [line for line in part.splitlines() if line.startswith("| iris")]
        assert [row.split("|")[2].strip() for row in rows] == list(methods)
        for row in rows:
            accuracy, ari, seconds = (float(cell) for cell in row.split("|")[3:6])
            assert 0.3 < accuracy <= 1 and -1 <= ari <= 1 and seconds >= 0
    assert table.strip() in out
    assert table.strip().endswith("Features used as given: iris.")  # which sets were standardised
    assert "figure skipped: matplotlib is not installed" in out


def test_demo_figure(tmp_path):
    pytest.importorskip("matplotlib")
    demo.draw_moons(tmp_path / "moons.png")
    assert (tmp_path / "moons.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ---- nothing of the user's is lost ------------------------------------------------------------------------


@pytest.fixture
def blobs_csv(two_blobs, tmp_path):
    X, cells, truth = two_blobs
    _write_csv(tmp_path / "data.csv", X, cells)
    return tmp_path / "data.csv", list(truth)


def _cluster_args(data, output, *extra):
    return ["cluster", str(data), "--method", "tree", "--labels", "class", "--output", str(output), *extra]


def _refuse_reading(monkeypatch):
    def must_not_run(*args, **kwargs):
        raise AssertionError("the data was read although the command was to be refused")

    monkeypatch.setattr(cli, "read_table", must_not_run)


@pytest.mark.parametrize(
    "output, plot, force, message",
    [
        ("data.csv", None, False, "--output {d}/data.csv is the input file"),
        ("data.csv", None, True, "--output {d}/data.csv is the input file"),
        ("kept.csv", None, False, "--output {d}/kept.csv exists; use --force to replace it"),
        ("missing/out.csv", None, False, "the directory '{d}/missing' does not exist"),
        ("out.csv", "missing/out.png", False, "--plot {d}/missing/out.png: the directory '{d}/missing' does not exist"),
        ("out.csv", "out.csv", False, "--plot {d}/out.csv is the --output file"),
        ("out.csv", "data.csv", True, "--plot {d}/data.csv is the input file"),
        ("out.csv", "-", False, "--plot needs a file name"),
        ("subdir", None, True, "--output {d}/subdir is a directory"),
        ("kept.csv", "kept.png", False, "--output {d}/kept.csv exists"),
        ("/dev/null", None, True, "--output /dev/null is not a regular file"),
    ],
)
def test_outputs_are_checked_before_any_work(output, plot, force, message, blobs_csv, monkeypatch, capsys):
    data, _ = blobs_csv
    d = data.parent
    (d / "kept.csv").write_text("precious\n")
    (d / "subdir").mkdir()
    before = {p.name: p.read_bytes() for p in d.iterdir() if p.is_file()}
    _refuse_reading(monkeypatch)
    monkeypatch.setattr(plotting, "matplotlib_available", lambda: True)
    extra = (["--plot", plot if plot == "-" else str(d / plot)] if plot else []) + (["--force"] if force else [])
    assert cli.main(_cluster_args(data, d / output, *extra)) == 1
    err = capsys.readouterr().err
    assert err.startswith("sorvane: error: ") and err.count("\n") == 1
    assert message.format(d=d) in err
    assert {p.name: p.read_bytes() for p in d.iterdir() if p.is_file()} == before


def test_unwritable_directory_is_refused_before_any_work(blobs_csv, monkeypatch, capsys):
    data, _ = blobs_csv
    locked = data.parent / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    try:
        if os.access(locked, os.W_OK):
            pytest.skip("this user writes into read-only directories (root)")
        _refuse_reading(monkeypatch)
        assert cli.main(_cluster_args(data, locked / "out.csv")) == 1
        assert "cannot write in the directory" in capsys.readouterr().err
    finally:
        locked.chmod(0o700)


def test_force_replaces_an_existing_output_keeping_its_permissions(blobs_csv):
    data, truth = blobs_csv
    out = data.parent / "out.csv"
    out.write_text("old\n")
    out.chmod(0o640)
    assert cli.main(_cluster_args(data, out, "--force")) == 0
    assert _read_labels(out)[1] == truth
    assert out.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in data.parent.iterdir()) == ["data.csv", "out.csv"]


def test_force_through_a_symbolic_link_replaces_the_file_it_points_to(blobs_csv):
    data, truth = blobs_csv
    real, link = data.parent / "real.csv", data.parent / "link.csv"
    real.write_text("old\n")
    link.symlink_to(real)
    assert cli.main(_cluster_args(data, link, "--force")) == 0
    assert link.is_symlink() and _read_labels(real)[1] == truth


def test_new_output_gets_the_usual_permissions(blobs_csv):
    data, _ = blobs_csv
    umask = os.umask(0o022)
    try:
        assert cli.main(_cluster_args(data, data.parent / "out.csv")) == 0
    finally:
        os.umask(umask)
    assert (data.parent / "out.csv").stat().st_mode & 0o777 == 0o644


@pytest.mark.parametrize("existing", [False, True])
def test_a_failed_write_leaves_nothing_behind(existing, blobs_csv, monkeypatch, capsys):
    data, _ = blobs_csv
    out = data.parent / "out.csv"
    if existing:
        out.write_text("precious\n")
    before = sorted(p.name for p in data.parent.iterdir())
    real_write = cli.write_labels

    def disk_full(handle, column, labels, *identifiers):
        real_write(handle, column, labels[:3], *identifiers)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(cli, "write_labels", disk_full)
    assert cli.main(_cluster_args(data, out, "--force")) == 1
    assert capsys.readouterr().err == f"sorvane: error: cannot write {out}: [Errno 28] No space left on device\n"
    assert sorted(p.name for p in data.parent.iterdir()) == before
    if existing:
        assert out.read_text() == "precious\n"


def test_output_dash_writes_the_labels_to_standard_output(blobs_csv, capsys, monkeypatch):
    data, truth = blobs_csv
    monkeypatch.chdir(data.parent)
    assert cli.main(_cluster_args(data, "-", "--verbose")) == 0
    captured = capsys.readouterr()
    assert captured.out.splitlines() == ["class", *truth]
    assert "30 labels written to standard output" in captured.err
    assert "[TreeCutClustering] clusterize" in captured.err
    assert not (data.parent / "-").exists()


# ---- reading what pandas writes -------------------------------------------------------------------------


@pytest.mark.parametrize("missing", sorted(cli.MISSING_CELLS) + [" NA ", "-1", "-1.0"])
def test_missing_value_spellings_are_unlabeled(missing):
    assert cli._labels_from_strings(["3", missing, "4.0"]).tolist() == [3, -1, 4]
    assert cli._labels_from_strings(["a", missing, "b"]).tolist() == ["a", "", "b"]


def _write_rows(path, header, rows):
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(rows)


def test_a_file_as_pandas_writes_it_reads_as_meant(two_blobs, tmp_path, capsys):
    # to_csv's defaults: the row index first under an empty name; here na_rep="NA"
    X, cells, truth = two_blobs
    rows = [[i, repr(float(a)), "NA" if c in ("", "-1") else c, repr(float(b))] for i, ((a, b), c) in enumerate(zip(X, cells))]
    _write_rows(tmp_path / "pandas.csv", ["", "x", "class", "y"], rows)
    out = tmp_path / "out.csv"
    assert cli.main(_cluster_args(tmp_path / "pandas.csv", out)) == 0
    # the index is carried to the output, as pandas would write the labels
    with open(out, newline="") as handle:
        assert list(csv.reader(handle)) == [["", "class"], *([str(i), t] for i, t in enumerate(truth))]
    assert "note: the first column (without a name) is taken as a row index" in capsys.readouterr().err
    # read back by pandas and written again, the index column is called "Unnamed: 0"
    _write_rows(tmp_path / "again.csv", ["Unnamed: 0", "x", "class", "y"], rows)
    X_read, _ = cli.read_data(tmp_path / "again.csv", "class")
    np.testing.assert_array_equal(X_read, X)


@pytest.fixture
def wide_csv(tmp_path):
    header = ["id", "a", "label", "b", "noise"]
    rows = [[str(100 + i), str(i), str(i % 2), str(2 * i), str(-i)] for i in range(4)]
    _write_rows(tmp_path / "wide.csv", header, rows)
    np.save(tmp_path / "wide.npy", np.array(rows, dtype=np.float64))
    return tmp_path


@pytest.mark.parametrize(
    "name, column, features, exclude, expected",
    [
        ("wide.csv", "label", ["b", "a"], None, [[0, 0], [2, 1], [4, 2], [6, 3]]),
        ("wide.csv", "label", None, ["id", "noise"], [[0, 0], [1, 2], [2, 4], [3, 6]]),
        ("wide.npy", "2", ["3", "1"], None, [[0, 0], [2, 1], [4, 2], [6, 3]]),
        ("wide.npy", "2", None, ["0", "-1"], [[0, 0], [1, 2], [2, 4], [3, 6]]),
    ],
)
def test_features_and_exclude_choose_the_columns(wide_csv, name, column, features, exclude, expected):
    X, y = cli.read_data(wide_csv / name, column, features, exclude)
    assert X.tolist() == expected and y.tolist() == [0, 1, 0, 1]


@pytest.mark.parametrize(
    "features, exclude, message",
    [
        (["a", "c"], None, "--features: no column 'c' (columns: id, a, label, b, noise)"),
        (["a", "label"], None, "--features includes the label column 'label'"),
        (["a", "a"], None, "--features names a column twice"),
        (None, ["zz"], "--exclude: no column 'zz'"),
        (None, ["id", "a", "b", "noise"], "no feature column is left"),
    ],
)
def test_bad_column_choices_are_refused(wide_csv, features, exclude, message):
    with pytest.raises(cli.InputError, match=re.escape(message)):
        cli.read_data(wide_csv / "wide.csv", "label", features, exclude)


def test_column_options_on_the_command_line(wide_csv, capsys):
    out = wide_csv / "out.csv"
    args = ["cluster", str(wide_csv / "wide.csv"), "--method", "tree", "--labels", "label", "--output", str(out)]
    assert cli.main([*args, "--features", "a,b"]) == 0
    with pytest.raises(SystemExit) as exit_info:
        cli.main([*args, "--features", "a", "--exclude", "b", "--force"])
    assert exit_info.value.code == 2
    assert capsys.readouterr().err.count("\n") == 1


# ---- every user error is one line ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "failure, status, message",
    [
        (MemoryError("GraphClustering ran out of memory in mutual_knn"), 1,
         "sorvane: error: GraphClustering ran out of memory in mutual_knn\n"),
        (MemoryError(), 1, "sorvane: error: out of memory\n"),
        (PermissionError(13, "Permission denied", "/some/file"), 1,
         "sorvane: error: [Errno 13] Permission denied: '/some/file'\n"),
        (ValueError("first line\nsecond line"), 1, "sorvane: error: first line second line\n"),
        (KeyboardInterrupt(), 130, "sorvane: interrupted\n"),
    ],
)
def test_failures_during_the_work_are_one_line(failure, status, message, blobs_csv, monkeypatch, capsys):
    from sorvane import TreeCutClustering

    data, _ = blobs_csv

    def fail(self, X, y):
        raise failure

    monkeypatch.setattr(TreeCutClustering, "fit", fail)
    assert cli.main(_cluster_args(data, data.parent / "out.csv")) == status
    assert capsys.readouterr().err == message
    assert sorted(p.name for p in data.parent.iterdir()) == ["data.csv"]


def test_warnings_are_one_line(blobs_csv, capsys):
    data, _ = blobs_csv
    args = ["cluster", str(data), "--method", "density", "--labels", "class", "--output", str(data.parent / "o.csv"),
            "--threshold", "5"]
    assert cli.main(args) == 0
    err = capsys.readouterr().err
    assert err.startswith("sorvane: warning: threshold=5 dissolves every class") and err.count("\n") == 1


def test_missing_input_is_one_line(tmp_path, capsys):
    assert cli.main(_cluster_args(tmp_path / "nothing.csv", tmp_path / "out.csv")) == 1
    assert capsys.readouterr().err == f"sorvane: error: {tmp_path / 'nothing.csv'} does not exist\n"


# ---- damaged files and labels that are no class -------------------------------------------------------------


def _damaged_files(d):
    np.save(d / "good.npy", np.column_stack([np.arange(6.0), np.arange(6.0), [0, 1, -1, -1, 0, 1]]))
    np.savez(d / "good.npz", X=np.arange(12.0).reshape(6, 2), y=np.array([0, 1, -1, -1, 0, 1]))
    npy, npz = (d / "good.npy").read_bytes(), (d / "good.npz").read_bytes()
    (d / "truncated.npz").write_bytes(npz[: len(npz) // 2])
    (d / "truncated.npy").write_bytes(npy[:-10])
    header = npy.index(b"{")
    (d / "header.npy").write_bytes(npy[:header] + b"{'descr': '<f8\x00" + npy[header + 14:])
    for name, label in [("inf", np.inf), ("minus-inf", -np.inf), ("huge", 2.0**63)]:
        np.save(d / f"{name}.npy", np.column_stack([np.arange(4.0), [0, 1, label, -1]]))
    for name, cell in [("1e300", "1e300"), ("2-63", "9223372036854775808")]:
        (d / f"{name}.csv").write_text(f"x,label\n0,0\n1,{cell}\n2,\n")
    (d / "twice.csv").write_text("x,y,label,x\n0,0,0,5\n1,1,1,6\n")


@pytest.mark.parametrize(
    "name, column, message",
    [
        ("truncated.npz", "y", "cannot read {d}/truncated.npz: File is not a zip file"),
        ("truncated.npy", "2", "cannot read {d}/truncated.npy: Failed to read all data"),
        ("header.npy", "2", "cannot read {d}/header.npy: its header is damaged"),
        ("inf.npy", "1", "row 2: the label inf is not a class value"),
        ("minus-inf.npy", "1", "row 2: the label -inf is not a class value"),
        ("huge.npy", "1", "row 2: the label 9.223372036854776e+18 is not a class value"),
        ("1e300.csv", "label", "{d}/1e300.csv, line 3: the label '1e300' is an integer class beyond 64 bits"),
        ("2-63.csv", "label", "line 3: the label '9223372036854775808' is an integer class beyond 64 bits"),
        ("twice.csv", "label", "{d}/twice.csv: the header names 'x' in columns 1 and 4: every column needs a name"),
    ],
)
def test_a_damaged_file_or_a_label_that_is_no_class_is_one_line(name, column, message, tmp_path, capsys):
    # Each was a traceback, or (inf, 2**63 in a .npy) the int64 minimum taken as a class without a word.
    _damaged_files(tmp_path)
    status = cli.main(["cluster", str(tmp_path / name), "--method", "tree", "--labels", column, "--output",
                       str(tmp_path / "out.csv")])
    err = capsys.readouterr().err
    assert status == 1 and err.count("\n") == 1, err
    assert err.startswith("sorvane: error: ") and message.format(d=tmp_path) in err
    assert not (tmp_path / "out.csv").exists()


# ---- choosing by the labels, identifiers carried through, messages ------------------------------------------


@pytest.mark.parametrize(
    "method, extra, chose",
    [("auto", [], "the labels chose: method="), ("graph", ["--k", "holdout"], None),
     ("density", ["--eps", "holdout", "--min-samples", "3"], None)],
)
def test_the_labels_choose_the_method_or_the_setting(method, extra, chose, blobs_csv, capsys):
    data, truth = blobs_csv
    args = ["cluster", str(data), "--method", method, "--labels", "class", "--output", str(data.parent / "o.csv")]
    assert cli.main([*args, *extra]) == 0
    assert _read_labels(data.parent / "o.csv")[1] == truth
    out = capsys.readouterr().out
    assert (chose in out) if chose else "chose" not in out


def test_an_id_column_is_carried_to_the_output(wide_csv, capsys):
    out = wide_csv / "out.csv"
    args = ["cluster", str(wide_csv / "wide.csv"), "--method", "tree", "--labels", "label", "--output", str(out)]
    rows = [["s000", "0", "0", "0", "0"], ["s001", "1", "1", "2", "-1"], ["s002", "2", "", "4", "-2"],
            ["s003", "3", "", "6", "-3"]]
    _write_rows(wide_csv / "wide.csv", ["id", "a", "label", "b", "noise"], rows)
    assert cli.main(args) == 1
    assert ("column 'id': 's000' is not a number (if the column names or identifies the samples, leave it out "
            "with --exclude id, or carry it to the output with --id id)") in capsys.readouterr().err
    assert cli.main([*args, "--id", "id", "--exclude", "noise"]) == 0
    with open(out, newline="") as handle:
        assert list(csv.reader(handle)) == [["id", "label"], ["s000", "0"], ["s001", "1"], ["s002", "1"],
                                             ["s003", "1"]]


@pytest.mark.parametrize(
    "name, extra, message",
    [
        ("wide.csv", ["--id", "nothing"], "has no column 'nothing' for --id (columns: id, a, label, b, noise)"),
        ("wide.csv", ["--id", "label"], "--id and --labels name the same column 'label'"),
        ("wide.csv", ["--id", "id", "--features", "id,a"], "--features names the --id column 'id'"),
        ("wide.npy", ["--id", "0"], "--id names a column of a CSV file, not of a .npy or .npz file"),
        ("index.csv", [], "has no column 'label' (columns: (the unnamed first column), a, class)"),
    ],
)
def test_bad_id_and_label_columns_are_named(wide_csv, name, extra, message, capsys):
    _write_rows(wide_csv / "index.csv", ["", "a", "class"], [["0", "1", "0"]])
    labels = "2" if name.endswith(".npy") else "label"
    assert cli.main(["cluster", str(wide_csv / name), "--method", "tree", "--labels", labels, "--output",
                     str(wide_csv / "out.csv"), *extra]) == 1
    assert message in capsys.readouterr().err


def test_labels_that_look_like_formulas_are_written_as_given_with_a_warning(tmp_path, capsys):
    classes = ['=HYPERLINK("http://example.com","x")', "@SUM(A1)", "-2", "plain"]
    rows = [[str(i), str(i), classes[i % 4] if i < 8 else ""] for i in range(16)]
    _write_rows(tmp_path / "data.csv", ["x", "y", "class"], rows)
    assert cli.main(_cluster_args(tmp_path / "data.csv", tmp_path / "out.csv")) == 0
    err = capsys.readouterr().err
    assert err.startswith("sorvane: warning: 2 labels (or the column name) start like a spreadsheet formula")
    assert "import" in err and err.count("\n") == 1
    assert set(_read_labels(tmp_path / "out.csv")[1]) == set(classes)


def test_help_texts_have_no_format_slips(capsys):
    for command in (["demo", "--help"], ["cluster", "--help"], ["--help"]):
        with pytest.raises(SystemExit):
            cli.main(command)
        text = capsys.readouterr().out
        assert "%%" not in text and "%(" not in text and "\\" not in text
    with pytest.raises(SystemExit):
        cli.main(["demo", "--help"])
    assert "10% of the labels" in " ".join(capsys.readouterr().out.split())


# ---- standard output closed, full or gone; signals while the output is written ------------------------------


def _run_cli(args, cwd, **popen):
    env = {**os.environ, "PYTHONPATH": str(Path(sorvane.__file__).parent.parent)}
    return subprocess.Popen([sys.executable, "-m", "sorvane", *args], cwd=cwd, env=env, stderr=subprocess.PIPE,
                            text=True, **popen)


@pytest.mark.parametrize(
    "output, stdout, status, err",
    [
        # the reader of the labels went away (| head): quiet, the status of a writer ended by SIGPIPE
        ("-", "closed pipe", 141, ""),
        ("-", "/dev/full", 1, "sorvane: error: cannot write the labels to standard output: [Errno 28] No space"),
        ("-", "closed", 1, "sorvane: error: --output -: standard output is closed, so the labels have nowhere to go"),
        # messages only on standard output: the labels file is written all the same
        ("o.csv", "closed pipe", 0, ""),
        ("o.csv", "/dev/full", 0, "sorvane: warning: messages on standard output are dropped: [Errno 28] No space"),
        ("o.csv", "closed", 0, ""),
    ],
)
def test_standard_output_closed_or_full(output, stdout, status, err, blobs_csv):
    data, truth = blobs_csv
    args = ["cluster", str(data), "--method", "tree", "--labels", "class", "--output", output]
    if output != "-":
        args.append("--verbose")  # more messages on standard output
    if stdout == "closed pipe":
        child = _run_cli(args, data.parent, stdout=subprocess.PIPE)
        child.stdout.close()
    elif stdout == "/dev/full":
        child = _run_cli(args, data.parent, stdout=open("/dev/full", "w"))
    else:
        child = _run_cli(args, data.parent, stdout=subprocess.DEVNULL, preexec_fn=lambda: os.close(1))
    _, stderr = child.communicate(timeout=120)
    assert child.returncode == status, stderr
    assert stderr.startswith(err) and stderr.count("\n") == (1 if err else 0), stderr
    if output != "-":
        assert _read_labels(data.parent / output)[1] == truth


WRITE_INTERRUPTED = """
import os, signal, sys
from sorvane import cli
real = cli.write_labels

def write_and_be_signalled(handle, column, labels, *identifiers):
    real(handle, column, labels[:10], *identifiers)
    handle.flush()
    os.kill(os.getpid(), signal.{name})
    real(handle, column, labels, *identifiers)

cli.write_labels = write_and_be_signalled
sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.mark.parametrize("name, status", [("SIGTERM", -signal.SIGTERM), ("SIGHUP", -signal.SIGHUP), ("SIGINT", 130)])
def test_a_signal_while_the_output_is_written_leaves_the_old_output_and_no_temporary_file(name, status, blobs_csv):
    # SIGTERM (timeout, systemd, containers) left `.out.csv.XXXX.tmp.csv` beside the output.
    data, _ = blobs_csv
    out = data.parent / "out.csv"
    out.write_text("precious\n")
    env = {**os.environ, "PYTHONPATH": str(Path(sorvane.__file__).parent.parent)}
    result = subprocess.run(
        [sys.executable, "-c", WRITE_INTERRUPTED.format(name=name), *_cluster_args(data, out, "--force")],
        cwd=data.parent, env=env, capture_output=True, text=True, timeout=120, check=False,
    )
    assert result.returncode == status, result.stderr
    assert result.stderr == ("sorvane: interrupted\n" if name == "SIGINT" else "sorvane: terminated\n")
    assert sorted(p.name for p in data.parent.iterdir()) == ["data.csv", "out.csv"]
    assert out.read_text() == "precious\n"


@pytest.mark.parametrize("delay", [2.0, 2.5, 3.0, 3.5])
def test_ctrl_c_in_the_density_method_with_p_1_ends_the_command_cleanly(delay, tmp_path):
    # SciPy's threaded query outlived the interrupt: "sorvane: interrupted", then SIGSEGV. The signal
    # comes after the interpreter's start (about a second on a busy machine), during the fit (20 s on
    # two cores, so still running at the latest signal on a much faster machine).
    rng = np.random.default_rng(0)
    labels = np.full(300000, -1.0)
    labels[:10] = np.arange(10) % 2
    np.save(tmp_path / "data.npy", np.column_stack([rng.normal(size=(300000, 8)), labels]))
    child = _run_cli(["cluster", "data.npy", "--method", "density", "--p", "1", "--labels", "8", "--output",
                      "out.csv"], tmp_path, stdout=subprocess.PIPE)
    time.sleep(delay)
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=120)
    assert child.returncode == 130, err
    assert err == "sorvane: interrupted\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.npy"]
