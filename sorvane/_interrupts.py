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


# Signals held back: Ctrl-C, and the termination signals when the program turned them into
# exceptions (the command line does, to remove its temporary files).
_DEFERRED = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


def _deliver(number, handler, frame):
    """What the signal would have done under ``handler`` (KeyboardInterrupt for the default SIGINT)."""
    if callable(handler):
        handler(number, frame)
    elif number == signal.SIGINT and handler != signal.SIG_IGN:  # SIG_DFL, or not installed from Python
        raise KeyboardInterrupt


@contextmanager
def interrupts_deferred():
    """Ctrl-C (SIGINT) held back while the block runs, and delivered when it ends; likewise SIGTERM
    and SIGHUP where Python handlers are installed for them.

    Yields ``deliver()``: called between two pieces of work, it delivers a held-back signal at
    once (so the block stops there with KeyboardInterrupt, or goes on if the program's own handler
    does not raise). Only the main thread of the main interpreter receives signals; anywhere else
    the block runs as it is.
    """
    if threading.current_thread() is not threading.main_thread():
        yield lambda: None
        return
    received = []
    previous = {}
    try:
        for number in _DEFERRED:
            handler = signal.getsignal(number)
            if number == signal.SIGINT or callable(handler):
                previous[number] = signal.signal(number, lambda number, frame: received.append((number, frame)))
    except ValueError:  # not the main interpreter: no signals here either
        for number, handler in previous.items():
            signal.signal(number, handler)
        yield lambda: None
        return

    def deliver():
        while received:
            number, frame = received.pop(0)
            _deliver(number, previous[number], frame)

    try:
        yield deliver
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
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
