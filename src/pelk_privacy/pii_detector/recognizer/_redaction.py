"""Keeping what callers hand the remote recognizers as secrets out of texts.

HTTP libraries quote a header value they refuse, and a URL they cannot reach,
in their error texts. Those texts end up in log lines and in the exceptions
handed to callers, so header values (API keys, tokens) and URL credentials
are replaced by ``REDACTED`` before either happens.
"""

from __future__ import annotations

import copy
import re
from collections.abc import Iterable, Mapping
from typing import Any, TypeVar

REDACTED = "***"

_Error = TypeVar("_Error", bound=BaseException)

# Everything between "scheme://" and the last "@" before the path, query or
# fragment: the part of the URL a client turns into credentials.
_USERINFO = re.compile(r"^([A-Za-z][A-Za-z0-9+.\-]*://)([^/?#]*)@")
_REFUSED_VALUE = re.compile(r"^[ \t]|[ \t]$|[\x00-\x08\x0a-\x1f\x7f]")


def secret_forms(values: Iterable[Any]) -> list[str]:
    """List the ways the given secrets can appear inside an error text.

    A refused header value is quoted by its ``repr``, as text or as bytes, so
    a value with a line break shows up with the break escaped; a value that
    a library trimmed shows up without its surrounding whitespace.

    Args:
        values: The secrets, normally header values (text, bytes or anything
            a caller put into a header mapping).

    Returns:
        The distinct non-blank forms, longest first.
    """
    forms: set[str] = set()
    for value in values:
        text = value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
        forms.update((text, text.strip(), repr(text)[1:-1], repr(text.encode("utf-8"))[2:-1]))
        if not isinstance(value, (str, bytes)):
            forms.add(repr(value))
    return sorted((form for form in forms if form.strip()), key=len, reverse=True)


def refused_header(headers: Mapping[Any, Any] | None) -> Any | None:
    """Find a header whose value HTTP/1.1 does not allow on the wire.

    httpx's protocol layer traces the error of such a value, value included,
    in its debug log before the error reaches us; checking first keeps the
    value out of that line.

    Args:
        headers: Header name to value (text or bytes; other values are left
            to the HTTP library).

    Returns:
        The name of the first header whose value has leading or trailing
        whitespace or a control character other than an inner tab, else None.
    """
    for name, value in (headers or {}).items():
        if isinstance(value, bytes):
            value = value.decode("latin-1")
        if isinstance(value, str) and _REFUSED_VALUE.search(value):
            return name
    return None


def redact(text: str, secrets: Iterable[str]) -> str:
    """Replace every occurrence of the secrets in ``text`` by ``REDACTED``.

    A secret counts only where it is not glued to a further letter or digit,
    so that a short header value such as "1" does not blank out every "1" of
    an address or port number.

    Args:
        text: Text to clean, such as an error message.
        secrets: Forms to remove, as ``secret_forms`` lists them.

    Returns:
        The text with the secrets replaced.
    """
    needles = sorted({secret for secret in secrets if secret}, key=len, reverse=True)
    if not needles:
        return text
    pattern = "(?<![0-9A-Za-z])(?:" + "|".join(map(re.escape, needles)) + ")(?![0-9A-Za-z])"
    return re.sub(pattern, REDACTED, text)


def redacted_error(error: _Error, secrets: Iterable[str]) -> _Error:
    """Return ``error``, or a copy of it whose text carries none of the secrets.

    The copy keeps the class and the attributes of the original (such as the
    request and response of an HTTP library's error), so callers catch and
    inspect it as before; it has no cause or context, since those may quote
    the secret once more.

    Args:
        error: The exception raised by an HTTP library.
        secrets: Forms to remove, as ``secret_forms`` lists them.

    Returns:
        ``error`` itself when its text holds no secret, else the cleaned copy.
    """
    text = str(error)
    cleaned = redact(text, secrets)
    if cleaned == text:
        return error
    try:
        scrubbed = copy.copy(error)
        scrubbed.args = (cleaned,)
    except Exception:  # an exception class that cannot be rebuilt from its arguments
        scrubbed = None
    if scrubbed is None or str(scrubbed) != cleaned:
        # Keep the family callers catch when the class itself cannot carry the text.
        family = next(kind for kind in type(error).__mro__ if kind.__module__ == "builtins")
        scrubbed = family(cleaned)
    scrubbed.__cause__ = None
    scrubbed.__context__ = None
    scrubbed.__suppress_context__ = True
    return scrubbed


def mask_url(url: str) -> str:
    """Mask the credentials of a URL for logging: user information and query values.

    Args:
        url: The URL as the caller gave it.

    Returns:
        The URL with "user:password@" replaced by ``REDACTED`` and "@", and
        the value of every query parameter (a bare parameter whole) replaced
        by ``REDACTED``; a URL without either comes back unchanged.
    """
    masked = _USERINFO.sub(lambda match: match.group(1) + REDACTED + "@", url)
    head, question_mark, rest = masked.partition("?")
    if not question_mark:
        return masked
    query, hash_mark, fragment = rest.partition("#")
    return head + question_mark + _mask_query(query) + hash_mark + fragment


def redact_url(text: str, url: str) -> str:
    """Mask the credentials of ``url`` wherever ``text`` quotes them.

    Error texts quote the URL whole, its user information, or the path with
    its query ("... with url: /ner?key=..."); each of these pieces is
    replaced by its masked form, the longest first.

    Args:
        text: Text to clean, such as an error message.
        url: The URL as the caller gave it.

    Returns:
        The text with the URL's credentials masked as ``mask_url`` does.
    """
    replacements = {url: mask_url(url)}
    userinfo = _USERINFO.match(url)
    if userinfo is not None:
        replacements[userinfo.group(2) + "@"] = REDACTED + "@"
    query = url.partition("?")[2].partition("#")[0]
    if query:
        replacements["?" + query] = "?" + _mask_query(query)
    for piece in sorted(replacements, key=len, reverse=True):
        text = text.replace(piece, replacements[piece])
    return text


def _mask_query(query: str) -> str:
    parts = []
    for part in query.split("&"):
        name, equals, value = part.partition("=")
        if equals:
            parts.append(name + equals + (REDACTED if value else ""))
        else:
            parts.append(REDACTED if part else part)
    return "&".join(parts)
