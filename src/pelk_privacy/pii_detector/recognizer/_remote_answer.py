"""Checks shared by the remote recognizers on what a remote service answers.

Offsets and scores come from outside the process: a result built from a
negative, reversed or out-of-range span would later be used to slice and
replace the caller's text, so such entities are dropped instead.
"""

from __future__ import annotations

import math
from typing import Any

import requests


def is_integer(value: Any) -> bool:
    """Tell whether ``value`` is an integer (booleans excluded).

    Args:
        value: Value as decoded from the answer.

    Returns:
        True for an int that is not a boolean.
    """
    return isinstance(value, int) and not isinstance(value, bool)


def is_valid_span(start: Any, end: Any, text_length: int | None) -> bool:
    """Tell whether ``start`` and ``end`` form a non-empty span inside the text.

    Args:
        start: Start offset as decoded from the answer.
        end: End offset (exclusive) as decoded from the answer.
        text_length: Length of the analysed text, or None when it is unknown
            (only the lower bound and the order are then checked).

    Returns:
        True when both are integers (booleans excluded) with
        ``0 <= start < end`` and, when the length is known, ``end <= text_length``.
    """
    if not (is_integer(start) and is_integer(end)):
        return False
    if not 0 <= start < end:
        return False
    return text_length is None or end <= text_length


def is_valid_score(score: Any) -> bool:
    """Tell whether ``score`` is a real number (booleans and NaN excluded).

    Args:
        score: Score as decoded from the answer.

    Returns:
        True for an int or float that is not a boolean and not NaN.
    """
    if not isinstance(score, (int, float)) or isinstance(score, bool):
        return False
    return not math.isnan(score)


def raise_for_redirect(response: requests.Response) -> None:
    """Treat a redirect answer as a failed request.

    Redirects are not followed: following one would resend the caller's
    headers (API keys included) and the analysed text to whatever host the
    answer names.

    Args:
        response: The answer of a request sent without following redirects.

    Raises:
        requests.exceptions.HTTPError: When the status is a 3xx redirect status.
    """
    if 300 <= response.status_code < 400:
        raise requests.exceptions.HTTPError(
            f"Redirect response {response.status_code} is not followed for url: {response.url}",
            response=response,
        )
