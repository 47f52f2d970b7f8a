"""The sorvane command: cluster (CSV / .npy / .npz in, labels CSV out, optional plot) and demo."""

import csv
import os
import re
import subprocess
import sys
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
        ([["a", "b"], ["1", "0"], ["2"]], "b", "line 3: 1 cells, the header has 2"),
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
        (["--method", "tree", "--k", "3"], "--k does not apply to the tree method"),
        (["--method", "poisson", "--max-iterations", "3"], "--max-iterations does not apply to the poisson method"),
        (["--method", "density", "--eps", "wide"], "expected a number or 'auto'"),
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

    monkeypatch.setattr(cli, "read_data", must_not_run)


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

    def disk_full(handle, column, labels):
        real_write(handle, column, labels[:3])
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
    assert _read_labels(out)[1] == list(truth)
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
