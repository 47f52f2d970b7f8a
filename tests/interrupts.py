"""Ctrl-C in a child process: is a long native call interrupted quickly?

``assert_interrupted(setup, call)`` runs ``setup`` (statements building the arguments) and then
``call`` (an expression that must run for seconds) in a fresh interpreter, sends SIGINT once the
call has started, and checks that KeyboardInterrupt reached the child within ``limit`` seconds of
the signal (the child's own exit time is not counted) and that the child then ends normally (not
by a signal such as SIGSEGV).
"""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import sorvane

_CHILD = """
import sys, time
{setup}
print("ready", flush=True)
try:
    {call}
except KeyboardInterrupt:
    print("interrupted", repr(time.time()), flush=True)
else:
    print("finished", flush=True)
"""


# Instrumented builds run their loops several times slower, so the same number of steps between
# two signal checks takes longer there.
_SLOWDOWN = 4.0 if os.environ.get("SORVANE_SANITIZED") else 1.0


def assert_interrupted(setup, call, *, delay=0.5, limit=0.5, timeout=120):
    code = _CHILD.format(setup=textwrap.dedent(setup), call=call)
    # Started beside the package under test (installed or in the source tree), so it imports that one.
    home = Path(sorvane.__file__).parent.parent
    child = subprocess.Popen([sys.executable, "-c", code], cwd=home, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        line = child.stdout.readline()
        assert line.strip() == "ready", f"child did not start: {line!r} {child.stderr.read()}"
        time.sleep(delay)  # let the call enter its native loop
        sent = time.time()
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    words = out.split()
    assert words and words[0] == "interrupted", f"no KeyboardInterrupt: {out!r} {err[-2000:]!r}"
    # Threads a library call left running when the interrupt came would crash it on its way out.
    assert child.returncode == 0, f"the child caught KeyboardInterrupt, then ended with status {child.returncode}"
    reaction = float(words[1]) - sent
    limit *= _SLOWDOWN
    assert reaction < limit, f"KeyboardInterrupt came {reaction:.2f} s after SIGINT (limit {limit} s)"
    return reaction
