"""Running a piece of work in a forked child, for tests of what a child inherits."""

from __future__ import annotations

import gc
import json
import os
import select
import signal
import time
import traceback
import warnings

import pytest

needs_fork = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")


def in_forked_child(work):
    """Fork; run `work` in the child and return its JSON-able result, or fail with the child's error."""
    # Models that earlier tests dropped with their model cache are freed here, not by
    # the child: an ONNX Runtime session freed in a forked child crashes it.
    gc.collect()
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # Forking while other threads run is the very situation under test.
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # child: never returns into pytest
        try:
            os.close(read_end)
            try:
                payload = {"result": work()}
            except BaseException:
                payload = {"error": traceback.format_exc()}
            with os.fdopen(write_end, "w") as pipe:
                json.dump(payload, pipe)
        finally:
            os._exit(0)
    os.close(write_end)
    received = []
    with os.fdopen(read_end, "rb") as pipe:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if select.select([pipe], [], [], 0.1)[0]:
                chunk = pipe.read1(65536)
                if not chunk:
                    break
                received.append(chunk)
        else:
            os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    assert received, "the forked child gave no answer in time"
    payload = json.loads(b"".join(received))
    assert "error" not in payload, payload["error"]
    return payload["result"]
