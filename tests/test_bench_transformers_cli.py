"""The end-to-end transformers benchmark's command line: help and refusals come before any model is built."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "benchmarks" / "bench_transformers_e2e.py"


@pytest.mark.parametrize(("arguments", "code", "stream", "start"), [
    (["--help"], 0, "stdout", "usage: bench_transformers_e2e.py [-h] [--threads] [--full]"),
    (["-h"], 0, "stdout", "usage: bench_transformers_e2e.py"),
    (["--thread"], 2, "stderr", "usage: bench_transformers_e2e.py"),
])
def test_help_and_unknown_arguments_start_no_run(arguments, code, stream, start):
    completed = subprocess.run([sys.executable, str(SCRIPT), *arguments], capture_output=True, text=True, timeout=30, check=False)
    assert completed.returncode == code
    assert getattr(completed, stream).startswith(start)
    assert "models built" not in completed.stdout
