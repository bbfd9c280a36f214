"""Whether the current thread or task runs one of our analyses, and its threshold.

Library steps that we replace or lighten for speed do so only there: the
engine of such an analysis drops the lists it hands them once they return, and
hands its caller only results scored at or above the analysis' threshold,
while other code in the process keeps the library's own behaviour. The state
is held in a context variable, so other threads and other tasks are not
affected.
"""

from __future__ import annotations

import contextvars
from collections.abc import Iterator
from contextlib import contextmanager

_lowest_kept_score: contextvars.ContextVar[float | None] = contextvars.ContextVar(
    "pelk_privacy_lowest_kept_score", default=None
)


def in_our_analysis() -> bool:
    """Tell whether the caller runs inside an `our_analysis` block.

    Returns:
        bool: True inside the block, on its thread or task.
    """
    return _lowest_kept_score.get() is not None


def lowest_kept_score() -> float | None:
    """Give the threshold of the analysis the caller runs in.

    Returns:
        float | None: The lowest score that the engine hands back to the
        caller of the analysis, or None outside an `our_analysis` block.
    """
    return _lowest_kept_score.get()


@contextmanager
def our_analysis(score_threshold: float) -> Iterator[None]:
    """Mark the block as one of our analyses.

    Args:
        score_threshold (float): The threshold the engine applies in this
            analysis: it keeps the results scored at or above it.

    Yields:
        None
    """
    token = _lowest_kept_score.set(score_threshold)
    try:
        yield
    finally:
        _lowest_kept_score.reset(token)
