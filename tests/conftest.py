import signal

import pytest

from estimator_cases import forbid_kernels, three_blobs

# A suite started in the background by a non-interactive shell inherits SIGINT as ignored, and so
# would every interpreter it starts: Ctrl-C tests need SIGINT to raise KeyboardInterrupt here, and
# a handled (not ignored) signal is reset to its default in children, which then install their own.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="module")
def blobs():
    """Three tight, well-separated blobs of 30 samples; three given labels per blob."""
    return three_blobs()


@pytest.fixture
def no_kernels(monkeypatch):
    """Every compiled kernel of the estimators fails the test if called."""
    forbid_kernels(monkeypatch)
