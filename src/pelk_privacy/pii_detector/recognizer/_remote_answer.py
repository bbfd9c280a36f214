"""Checks shared by the remote recognizers on what a remote service answers.

Offsets and scores come from outside the process: a result built from a
negative, reversed or out-of-range span would later be used to slice and
replace the caller's text, so such entities are dropped instead. An answer
whose structure is wrong (an array where an object belongs, a string where a
list of entities belongs) is reported as `MalformedAnswerError`, naming what
is wrong without quoting the answer, which may echo the analysed text.
"""

from __future__ import annotations

import math
from typing import Any

import requests

from pelk_privacy.pii_detector.recognizer._redaction import redacted_error


class MalformedAnswerError(ValueError):
    """A remote service answered with JSON of another structure than its format."""


def json_type(value: Any) -> str:
    """Name the JSON type of a decoded value, for error messages.

    Args:
        value: Value as decoded from the answer.

    Returns:
        "object", "array", "string", "number", "boolean" or "null" (the
        Python type name for anything a JSON decoder does not produce).
    """
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    for kind, name in ((dict, "object"), (list, "array"), (str, "string"), ((int, float), "number")):
        if isinstance(value, kind):
            return name
    return type(value).__name__


def entity_list(value: Any, what: str) -> list[Any]:
    """Return the entities of an answer member that must hold a list of them.

    Args:
        value: The member's decoded value.
        what: How messages name the member, such as '"entities" of the NER API answer'.

    Returns:
        ``value`` itself when it is a list; an empty list for an empty string
        or object, which hold no entities.

    Raises:
        MalformedAnswerError: When the value is anything else.
    """
    if isinstance(value, list):
        return value
    if isinstance(value, (str, dict)) and not value:
        return []
    raise MalformedAnswerError(f"{what} is a JSON {json_type(value)}, not a list of entities")


def require_object(value: Any, what: str) -> dict[str, Any]:
    """Return ``value`` when it is a JSON object.

    Args:
        value: Value as decoded from the answer.
        what: How the message names the value, such as "the Prosa API answer".

    Returns:
        ``value`` itself.

    Raises:
        MalformedAnswerError: When the value is not a JSON object.
    """
    if not isinstance(value, dict):
        raise MalformedAnswerError(f"{what} is a JSON {json_type(value)}, not an object")
    return value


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


def raise_for_status(response: requests.Response, url: str) -> None:
    """Treat an error or redirect answer as a failed request.

    Redirects are not followed: following one would resend the caller's
    headers (API keys included) and the analysed text to whatever host the
    answer names. The error's text quotes the request's URL, whose
    credentials are masked.

    Args:
        response: The answer of a request sent without following redirects.
        url: The URL as the caller gave it.

    Raises:
        requests.exceptions.HTTPError: When the status is an error (400 to
            599) or a 3xx redirect status; it carries the response.
    """
    failure: requests.exceptions.HTTPError | None = None
    try:
        response.raise_for_status()
        if 300 <= response.status_code < 400:
            raise requests.exceptions.HTTPError(
                f"Redirect response {response.status_code} is not followed for url: {response.url}",
                response=response,
            )
    except requests.exceptions.HTTPError as error:
        failure = redacted_error(error, (), url=url)
    if failure is not None:
        # Raised outside the handler, so that the original text is not attached as the context.
        raise failure
