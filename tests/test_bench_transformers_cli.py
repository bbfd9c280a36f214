"""The benchmarks' command lines and verdict lines: help and refusals come before any run, every script takes
``--full`` as ``make bench FULL=1`` passes it, and a printed figure shows which side of its bound it lies on."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

BENCHMARKS = Path(__file__).resolve().parents[1] / "benchmarks"
SCRIPT = BENCHMARKS / "bench_transformers_e2e.py"
SCRIPTS = sorted(path.name for path in BENCHMARKS.glob("bench_*.py"))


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


@pytest.fixture(scope="module")
def full_help() -> dict[str, tuple[int, str]]:
    """Exit status and output of every benchmark script given ``--full --help``, run side by side."""
    started = {
        name: subprocess.Popen([sys.executable, name, "--full", "--help"], cwd=BENCHMARKS,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for name in SCRIPTS
    }
    results = {}
    for name, process in started.items():
        try:
            output = process.communicate(timeout=120)[0]
        except subprocess.TimeoutExpired:
            # A script without a parser of its own starts its run instead.
            process.kill()
            output = process.communicate()[0] + "\n(still running after 120 s)"
        results[name] = (process.returncode, output)
    return results


@pytest.mark.parametrize("name", SCRIPTS)
def test_every_benchmark_takes_full(full_help, name):
    code, output = full_help[name]
    assert code == 0, output[-2000:]
    assert output.startswith(f"usage: {name} ")
    assert re.search(r"^  --full +\S", output, re.M), output


sys.path.insert(0, str(BENCHMARKS))
from _targets import report  # noqa: E402


@pytest.mark.parametrize(("value", "bound", "at_most"), [
    (3.017, 3, True),
    (3.0004, 3, True),
    (2.9996, 3, True),
    (1.2049, 1.2, True),
    (100.4, 100, True),
    (99.996, 100, True),
    (19.996, 20, False),
    (20.004, 20, False),
    (150.4, 150, False),
])
def test_a_verdict_line_shows_the_figure_on_its_side_of_the_bound(capsys, value, bound, at_most):
    held = report("case", value, bound, at_most=at_most)
    line = capsys.readouterr().out
    shown, printed_bound, verdict = re.fullmatch(r"target case: (\S+)x \(at (?:most|least) (\S+)x\): (\w+)\n", line).groups()
    assert verdict == ("held" if held else "missed")
    assert float(printed_bound) == bound
    # Read back, the figure is judged as the value is, and is the bound only where the value is.
    assert (float(shown) <= bound if at_most else float(shown) >= bound) == held
    assert (float(shown) == bound) == (value == bound)
