"""What the benchmarks share: the verdict each prints for each of its targets, in one form, and a best-of timing."""

from __future__ import annotations

import time
from collections.abc import Callable


def verdict(held: bool) -> str:
    """"held" or "missed"."""
    return "held" if held else "missed"


def report(name: str, value: float, bound: float, *, at_most: bool = True, unit: str = "x", note: str = "") -> bool:
    """Print one target line, ``target <name>: <value> (at most <bound>): held``, and tell whether it held.

    Args:
        name: What the target measures.
        value: The figure measured.
        bound: The target's bound.
        at_most: Whether the figure must stay at or below the bound (else at or above it).
        unit: Printed after the figure and the bound ("x" for ratios, " s" for seconds).
        note: Printed after the verdict, in parentheses (how the figure was obtained).

    Returns:
        Whether the target held.
    """
    held = value <= bound if at_most else value >= bound
    side = "at most" if at_most else "at least"
    tail = f" ({note})" if note else ""
    figure = f"{value:.0f}" if abs(value) >= 100 else f"{value:.2f}"
    print(f"target {name}: {figure}{unit} ({side} {bound:.3g}{unit}): {verdict(held)}{tail}", flush=True)
    return held


def best_of(runs: int, function: Callable[[], object]) -> float:
    """The shortest of ``runs`` calls of ``function``, in seconds."""
    best = float("inf")
    for _ in range(runs):
        started = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - started)
    return best
