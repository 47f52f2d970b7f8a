"""Ctrl-C around library calls that must not be cut short.

Some library calls run threads of their own and wait for them: SciPy's ``KDTree.query`` with
``workers`` other than 1 returns as soon as KeyboardInterrupt reaches the waiting thread, while
its threads still write into the result, and the process then dies (SIGSEGV). Submitting a batch
of Dask tasks must not stop half-way either. Such calls run inside ``interrupts_deferred()``,
cut into pieces short enough that holding Ctrl-C back until a piece ends keeps it prompt.
"""

import signal
import threading
import time
from contextlib import contextmanager

__all__ = ["interrupts_deferred", "BlockSizer"]


def _deliver(handler, frame):
    """What SIGINT would have done under ``handler`` (raised KeyboardInterrupt for the default ones)."""
    if callable(handler):
        handler(signal.SIGINT, frame)
    elif handler != signal.SIG_IGN:  # SIG_DFL, or a handler not installed from Python
        raise KeyboardInterrupt


@contextmanager
def interrupts_deferred():
    """Ctrl-C (SIGINT) held back while the block runs, and delivered when it ends.

    Yields ``deliver()``: called between two pieces of work, it delivers a held-back interrupt
    at once (so the block stops there with KeyboardInterrupt, or goes on if the program's own
    handler does not raise). Only the main thread of the main interpreter receives signals; anywhere
    else the block runs as it is.
    """
    if threading.current_thread() is not threading.main_thread():
        yield lambda: None
        return
    received = []
    try:
        previous = signal.signal(signal.SIGINT, lambda number, frame: received.append(frame))
    except ValueError:  # not the main interpreter: no signals here either
        yield lambda: None
        return

    def deliver():
        if received:
            frame = received[0]
            received.clear()
            _deliver(previous, frame)

    try:
        yield deliver
    finally:
        signal.signal(signal.SIGINT, previous)
        deliver()


class BlockSizer:
    """Rows per piece for a per-row library call cut into pieces of about ``seconds`` each.

    ``pieces(count)`` yields ``(start, stop)`` ranges covering ``count`` rows; each piece is sized
    from the time the previous one took (starting at ``first`` rows), so that an interrupt held
    back until a piece ends waits about ``seconds`` at most. The ranges never change what a per-row
    call computes.
    """

    def __init__(self, seconds=0.1, first=64, largest=1 << 20):
        self.seconds, self.rows, self.largest = seconds, first, largest

    def pieces(self, count):
        start = 0
        while start < count:
            stop = min(count, start + self.rows)
            began = time.perf_counter()
            yield start, stop
            elapsed = time.perf_counter() - began
            per_row = elapsed / (stop - start)
            wanted = int(self.seconds / per_row) if per_row > 0 else self.largest
            self.rows = max(64, min(self.largest, 4 * self.rows, wanted))
            start = stop
