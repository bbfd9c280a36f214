"""Checks of the settings the remote recognizers send with: endpoint, headers, time-outs.

Each check runs before anything is sent, so that a setting the HTTP libraries
would refuse never reaches them: they quote what they refuse in their errors
and log lines (a header value with a character they cannot encode, a URL
whose user information they cannot tell apart), and a time-out they cannot
use ends as no time-out at all. The errors raised here name the setting and
say what is wrong with it, but never quote its value: header values and URLs
carry keys and passwords.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from typing import Any
from urllib.parse import urlsplit

from pelk_privacy.pii_detector.recognizer._remote._redaction import without_user_info
# Re-exported: the clients check every setting from here.
from pelk_privacy.pii_detector.recognizer._remote._timeouts import (  # noqa: F401
    MAX_TIMEOUT_SECONDS,
    check_timeout,
)

# A header name is an HTTP token; a value is printable ASCII (a space inside
# only): anything else is refused or encoded differently by one of the HTTP
# libraries, and a line break would start a header of its own.
_FIELD_NAME = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_FIELD_VALUE = re.compile(r"(?:[\x21-\x7e](?:[\x20-\x7e]*[\x21-\x7e])?)?")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")

_URL_ADVICE = (
    "Give an http or https URL with a host, such as https://ner.example:8443/ner, "
    "and percent-encode the user name and password in it "
    "('@' as %40, ':' as %3A, '/' as %2F, '?' as %3F, '#' as %23)."
)


def check_endpoint(url: Any, argument: str) -> None:
    """Check that ``url`` is an http or https URL the HTTP libraries read as the caller meant.

    A URL whose user information holds an unencoded "#", "?" or "/" is read
    with part of the password as its host, port, path or fragment, where
    nothing masks it; the checks below refuse each of those readings.

    Args:
        url: The endpoint as the caller gave it.
        argument: The name of the setting, for the error.

    Raises:
        TypeError: When ``url`` is not a str.
        ValueError: When it is not an http or https URL with a host and a port
            from 1 to 65535, or holds a fragment, an "@" after the host or a
            control character. The message quotes no part of the URL.
    """
    if not isinstance(url, str):
        raise TypeError(f"'{argument}' must be a str holding an http or https URL, not {type(url).__name__}.")
    problem = _endpoint_problem(url)
    if problem is not None:
        raise ValueError(f"'{argument}' is not a usable URL: {problem}. {_URL_ADVICE}")


def _endpoint_problem(url: str) -> str | None:
    # Checked on the text itself: the URL parser drops line breaks and tabs.
    if _CONTROL.search(url):
        return "it holds a control character (such as a line break)"
    try:
        parts = urlsplit(url)
    except ValueError:
        return "it cannot be read as a URL"
    if parts.scheme not in ("http", "https"):
        return "it does not start with http:// or https://"
    if "#" in url:
        return "it holds a '#' (a fragment, or a '#' in the user information)"
    try:
        host, port = parts.hostname, parts.port
    except ValueError:
        host, port = parts.hostname, 0
    if port == 0:
        return "its port is not a number from 1 to 65535 (or its user information holds a '/' or '?')"
    if not host:
        return "it has no host"
    if "@" in parts.path or "@" in parts.query:
        return (
            "it holds an '@' after the host (or its user information holds a '/' or '?'); "
            "write an '@' in the path or query as %40 too"
        )
    return None


def check_headers(headers: Any, argument: str) -> None:
    """Check that every header can be sent as given by every HTTP library.

    Args:
        headers: Header name to value, or None for no headers.
        argument: The name of the setting, for the error.

    Raises:
        TypeError: When ``headers`` is not a mapping, or a name or value is
            neither str nor bytes.
        ValueError: When a name is not an HTTP token, or a value holds
            anything but printable ASCII or starts or ends with a space. The
            message names the header (by its position when the name itself is
            refused) and never quotes its value.
    """
    if headers is None:
        return
    if not isinstance(headers, Mapping):
        raise TypeError(f"'{argument}' must be a mapping of header names to values, not {type(headers).__name__}.")
    for position, (name, value) in enumerate(headers.items()):
        shown = _field_text(
            name,
            _FIELD_NAME,
            f"Header name {position} of '{argument}'",
            "is not a valid HTTP header name: use ASCII letters, digits and !#$%&'*+-.^_`|~ only",
        )
        _field_text(
            value,
            _FIELD_VALUE,
            f"The value of header {shown!r} of '{argument}'",
            "cannot be sent: use printable ASCII characters only (no letters outside "
            "ASCII, no line breaks, NUL or other control characters), with no space at its start or end",
        )


def _field_text(part: Any, allowed: re.Pattern[str], what: str, refusal: str) -> str:
    # What a refusal says names the part by ``what`` only, never by its text.
    if not isinstance(part, (str, bytes)):
        raise TypeError(f"{what} must be a str or bytes, not {type(part).__name__}.")
    text = part.decode("latin-1") if isinstance(part, bytes) else part
    if not allowed.fullmatch(text):
        raise ValueError(f"{what} {refusal}.")
    return text


def check_endpoint_and_headers(url: Any, headers: Any, url_argument: str, headers_argument: str) -> None:
    """Check an endpoint and its headers, and that they give credentials once.

    User information in the URL is sent as basic authentication, and the
    HTTP libraries then replace the caller's "Authorization" header with it:
    a token given that way would be dropped without a word.

    Args:
        url: The endpoint, as `check_endpoint` takes it.
        headers: The headers, as `check_headers` takes them.
        url_argument: The name of the endpoint setting, for the error.
        headers_argument: The name of the headers setting, for the error.

    Raises:
        TypeError: As `check_endpoint` and `check_headers` raise it.
        ValueError: As they raise it, or when the URL holds user information
            and the headers an "Authorization" header. No message quotes either.
    """
    check_endpoint(url, url_argument)
    check_headers(headers, headers_argument)
    if without_user_info(url)[1] is not None and has_authorization(headers):
        raise ValueError(
            f"'{url_argument}' holds user information, sent as basic authentication, and "
            f"'{headers_argument}' an 'Authorization' header, which it would replace: "
            "give the credentials one way, in the URL or in the header."
        )


def has_authorization(headers: Mapping[str, Any] | None) -> bool:
    """Tell whether the headers set "Authorization" (in any letter case).

    Args:
        headers: Header name (str or bytes) to value, or None.

    Returns:
        True when one of the names is "Authorization".
    """
    names = (name.decode("latin-1") if isinstance(name, bytes) else name for name in (headers or {}))
    return any(name.lower() == "authorization" for name in names)
