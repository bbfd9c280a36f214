"""What the benchmarks share: the verdict each prints for each of its targets, in one form, and a best-of timing."""

from __future__ import annotations

import time
from collections.abc import Callable


def verdict(held: bool) -> str:
    """"held" or "missed"."""
    return "held" if held else "missed"


def figure(value: float, bound: float, *, at_most: bool = True) -> str:
    """``value`` printed with as many decimals as show on which side of ``bound`` it lies.

    Two decimals (none from 100 on) as a rule; more where the rounded figure
    would read as the bound itself or as the other side of it: against at
    most 3, 3.017 prints "3.02" and 3.0004 prints "3.0004", never "3.00".

    Args:
        value: The figure measured.
        bound: The target's bound.
        at_most: Whether the figure must stay at or below the bound (else at or above it).

    Returns:
        The figure as text.
    """

    def holds(number: float) -> bool:
        return number <= bound if at_most else number >= bound

    decimals = 0 if abs(value) >= 100 else 2
    text = f"{value:.{decimals}f}"
    # A missed target must not print as its bound, nor a held one as beyond it.
    while (holds(float(text)) != holds(value) or (float(text) == bound) != (value == bound)) and decimals < 15:
        decimals += 1
        text = f"{value:.{decimals}f}"
    return text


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
    shown = figure(value, bound, at_most=at_most)
    print(f"target {name}: {shown}{unit} ({side} {bound:g}{unit}): {verdict(held)}{tail}", flush=True)
    return held


def not_measured(name: str, bound: float, *, at_most: bool = True, unit: str = "x", note: str = "") -> None:
    """Print the line of a target left unmeasured, in the form of `report`, with no verdict.

    Args:
        name: What the target measures.
        bound: The target's bound.
        at_most: Whether the figure must stay at or below the bound (else at or above it).
        unit: Printed after the bound.
        note: Printed after "not measured", in parentheses (how to measure it, an estimate).
    """
    side = "at most" if at_most else "at least"
    tail = f" ({note})" if note else ""
    print(f"target {name} ({side} {bound:g}{unit}): not measured{tail}", flush=True)


def best_of(runs: int, function: Callable[[], object]) -> float:
    """The shortest of ``runs`` calls of ``function``, in seconds."""
    best = float("inf")
    for _ in range(runs):
        started = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - started)
    return best
