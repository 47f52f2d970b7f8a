"""Files written on a full file system, and processes killed while they work.

A full disk must show as an OSError, never as a signal (a store into a mapped page of a file that
has no room on disk is a SIGBUS), and must leave nothing behind but what a contract keeps. The
full file system is a small tmpfs mounted in a private mount namespace of a child process
(`unshare`); where the machine does not allow that, these tests are skipped.
"""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import sorvane

PACKAGE_ROOT = str(Path(sorvane.__file__).parent.parent)
ENV = {**os.environ, "PYTHONPATH": PACKAGE_ROOT}


def _can_mount_tmpfs(directory):
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$0"', str(directory)],
                           capture_output=True, check=False)
    return probe.returncode == 0


def on_full_disk(directory, script, size="256k", fill=False):
    """Runs the shell ``script`` with a tmpfs of ``size`` mounted on ``directory`` (which only this
    child sees), filled up first when ``fill``; $PY is this interpreter. Returns the completed process."""
    if not _can_mount_tmpfs(directory):
        pytest.skip("no tmpfs can be mounted here (needs unshare and user namespaces)")
    filler = f'dd if=/dev/zero of="$DIR/filler" bs=4096 2>/dev/null; ' if fill else ""
    body = f'mount -t tmpfs -o size={size} tmpfs "$DIR" && {filler}{script}'
    env = {**ENV, "DIR": str(directory), "PY": sys.executable}
    # started beside the package under test, so that `$PY -c`/`-m` import that one
    return subprocess.run(["unshare", "-rm", "sh", "-c", body], env=env, capture_output=True, text=True,
                          check=False, timeout=300, cwd=PACKAGE_ROOT)


def test_distance_file_on_a_full_disk_is_an_oserror(tmp_path):
    # 20000 x 50 float32 = 4 MB into a 1 MB file system: the map is created sparse, then reserved
    code = textwrap.dedent(
        """
        import os, sys
        import numpy as np
        from sorvane.algorithms.src.velmar.binaries import nearmesh
        from sorvane.input_data import AlgorithmInput
        y = np.full(20000, -1)
        y[:50] = 0
        data = AlgorithmInput(np.random.default_rng(0).random((20000, 3)), y)
        path = os.path.join(os.environ["DIR"], "distances.dat")
        try:
            nearmesh.create_pairwise_distance_matrix(data, path)
        except OSError as error:
            print(type(error).__name__, error.errno, error.filename == path, error.strerror)
            print(sorted(os.listdir(os.environ["DIR"])))
        """
    )
    result = on_full_disk(tmp_path, f'exec "$PY" -c \'{code}\'', size="1m")
    assert result.returncode == 0, f"the child ended with {result.returncode}: {result.stderr[-2000:]}"
    first, second = result.stdout.splitlines()
    assert first == ("OSError 28 True No space left on device: the distance file needs 4000000 bytes (3.8 MiB) "
                     f"in the directory '{tmp_path}'")
    assert second == "['distances.dat']"  # the caller's file, as after any failure


def _labels_csv(path, n):
    rng = np.random.default_rng(1)
    X = np.concatenate([rng.normal(size=(n // 2, 2)), rng.normal(size=(n - n // 2, 2)) + 8])
    labels = np.full(n, "", dtype=object)
    labels[0], labels[-1] = "a", "b"
    with open(path, "w") as handle:
        handle.write("x,y,class\n")
        handle.writelines(f"{float(a)!r},{float(b)!r},{c}\n" for (a, b), c in zip(X, labels))


@pytest.mark.parametrize("option", ["--output", "--plot"])
def test_command_output_on_a_full_disk_is_one_line_and_leaves_nothing(option, tmp_path):
    if option == "--plot":
        pytest.importorskip("matplotlib")
    data, full = tmp_path / "data.csv", tmp_path / "full"
    full.mkdir()
    _labels_csv(data, 3000)
    outputs = ["--output", str(full / "out.csv")] if option == "--output" else \
        ["--output", str(tmp_path / "out.csv"), "--plot", str(full / "out.png")]
    command = " ".join([f'"$PY" -m sorvane cluster "{data}" --method density --labels class', *outputs])
    result = on_full_disk(full, f'{command}; echo "status $?"; ls -A "$DIR"', fill=True)
    lines = result.stdout.splitlines()
    assert lines[-2:] == ["status 1", "filler"], result.stdout + result.stderr
    target = outputs[-1]
    assert result.stderr == f"sorvane: error: cannot write {target}: [Errno 28] No space left on device\n"


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM, signal.SIGINT])
def test_a_killed_command_leaves_no_file(how, tmp_path):
    # Propagation with tolerance 0 runs all its sweeps: the command is killed in the middle of its work.
    data, out, scratch = tmp_path / "data.csv", tmp_path / "out", tmp_path / "scratch"
    out.mkdir()
    scratch.mkdir()
    _labels_csv(data, 2000)
    child = subprocess.Popen(
        [sys.executable, "-m", "sorvane", "cluster", str(data), "--method", "graph", "--labels", "class",
         "--tolerance", "0", "--max-iterations", str(10**9), "--output", str(out / "labels.csv"), "--verbose"],
        env={**ENV, "TMPDIR": str(scratch)}, cwd=out, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    # The stage before propagation has ended: the child is now in its endless sweeps.
    for line in child.stdout:
        if "connect_unlabeled" in line:
            break
    time.sleep(0.2)
    assert child.poll() is None, child.communicate()
    child.send_signal(how)
    _, err = child.communicate(timeout=60)
    assert child.returncode in (-how, 130), err
    if how == signal.SIGINT:
        assert err == "sorvane: interrupted\n"
    assert list(out.iterdir()) == [] and list(scratch.iterdir()) == []
