"""Running a piece of work in a forked child, or scripts in fresh interpreters, for tests of what a child inherits."""

from __future__ import annotations

import gc
import json
import os
import select
import signal
import subprocess
import sys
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


def run_at_once(script: str, *argument_lists: list[str], errors: list[str] | None = None) -> list[object]:
    """Run a script in a fresh interpreter per list of arguments, all at once; what each printed last.

    ``errors`` receives the end of what each wrote to its standard error, its
    forked children's tracebacks included, for the message of a failed check.
    """
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", script, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        for arguments in argument_lists
    ]
    try:
        return [outcome_of(run, errors) for run in runs]
    finally:
        for run in runs:
            run.kill()
            run.communicate()


def outcome_of(run: subprocess.Popen, errors: list[str] | None = None) -> object:
    """What a script printed last, as JSON, or the end of its error output."""
    try:
        out, err = run.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        return "timed out"
    if errors is not None:
        errors.append(err[-3000:])
    return json.loads(out.splitlines()[-1]) if run.returncode == 0 else err[-3000:]
