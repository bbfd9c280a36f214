"""The time-out check of the remote recognizers, apart from the HTTP libraries.

The analyzer bounds its wait for an asynchronous recognizer by that
recognizer's time-out, and must take the time-outs the clients take, and only
those, without importing an HTTP library for it.
"""

from __future__ import annotations

import math
from typing import Any

# Longest time-out of every client (about 11.6 days): far beyond any wait a
# service needs, well inside what the socket layer takes. It refuses some
# 9.2e9 seconds and more with an overflow (less where time_t has 32 bits),
# while asyncio would take any number, so the clients would disagree.
MAX_TIMEOUT_SECONDS = 1_000_000


def check_timeout(value: Any, argument: str) -> None:
    """Check that ``value`` is a time-out the HTTP libraries apply as given.

    Args:
        value: Seconds, as the caller gave them.
        argument: The name of the setting, for the error.

    Raises:
        TypeError: When ``value`` is not an int or float, or is a bool (None,
            text, pairs and other number types included: the socket layer
            takes these two only).
        ValueError: When it is not finite, not above zero or above
            ``MAX_TIMEOUT_SECONDS``.
    """
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"'{argument}' must be a number of seconds, not {type(value).__name__}.")
    if not (math.isfinite(value) and 0 < value <= MAX_TIMEOUT_SECONDS):
        raise ValueError(
            f"'{argument}' must be a positive finite number of seconds, at most {MAX_TIMEOUT_SECONDS:,}, not {value!r}."
        )


def usable_timeout(value: Any) -> bool:
    """Whether ``value`` passes ``check_timeout``.

    Args:
        value: Seconds, as the caller gave them.

    Returns:
        bool: True when a client would use ``value`` as its time-out.
    """
    try:
        check_timeout(value, "")
    except (TypeError, ValueError):
        return False
    return True
