"""Whether the current thread or task runs one of our analyses.

Library steps that we replace or lighten for speed do so only there: the
engine of such an analysis made every candidate it hands them in this call and
drops the lists it hands in, while other code in the process keeps the
library's own behaviour. The switch is held in a context variable, so other
threads and other tasks are not affected.
"""

from __future__ import annotations

import contextvars
from collections.abc import Iterator
from contextlib import contextmanager

_in_our_analysis: contextvars.ContextVar[bool] = contextvars.ContextVar(
    "pelk_privacy_in_our_analysis", default=False
)


def in_our_analysis() -> bool:
    """Tell whether the caller runs inside an `our_analysis` block.

    Returns:
        bool: True inside the block, on its thread or task.
    """
    return _in_our_analysis.get()


@contextmanager
def our_analysis() -> Iterator[None]:
    """Mark the block as one of our analyses.

    Yields:
        None
    """
    token = _in_our_analysis.set(True)
    try:
        yield
    finally:
        _in_our_analysis.reset(token)
