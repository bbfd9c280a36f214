"""Keeping what callers hand the remote recognizers as secrets out of texts.

HTTP libraries quote a header value they refuse, and a URL they cannot reach,
in their error texts. Those texts end up in log lines and in the exceptions
handed to callers, so header values (API keys, tokens) and URL credentials
are replaced by ``REDACTED`` before either happens.

A URL's user information ("user:password@") never reaches the libraries: it
is taken out of the URL and sent as basic authentication, in the same bytes
by every client. A peer may send a secret back in the form it went out in:
the Basic value, the user name and password it holds, or a token without its
scheme word; each of these is masked too. The URL's query has to be sent as
given, and the libraries print it in their own request log lines (httpx at
INFO, urllib3 at DEBUG); a filter on their loggers masks the query values of
the URLs of the requests under way.

A peer may send back what it was sent (an echo or debug header holding a
request header or the body), and httpcore logs every response header. So
every record the libraries make for a request is also cleaned of the
request's header values and of the analysed text, in its message, its
exception and its extra attributes, and httpcore's response headers are
logged by name only. What a peer writes into its status line is shown
nowhere: a status goes with its standard reason phrase (`standard_reason`),
and a status line, header line or chunk-size line that the libraries cannot
read is left out of the texts that quote it; urllib3's warning of a head it
could not parse keeps only the URL and the name of its error, as it quotes
the lines at fault in more than one form. A redirect's host and scheme,
which URL parsers write in lower case, and the names of the headers httpcore
logs, written as the peer chose, are masked in any letter case
(`RequestSecrets.mask_in_any_case`).
"""

from __future__ import annotations

import ast
import base64
import binascii
import contextlib
import contextvars
import functools
import http
import json
import logging
import re
import traceback
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, TypeVar
from urllib.parse import unquote_plus, unquote_to_bytes, urlsplit

import httpx
import requests
import urllib3

from pelk_privacy.pii_detector.utils._fork_locks import LIBRARY_LOG_MASK_RANK, new_lock

REDACTED = "***"

_Error = TypeVar("_Error", bound=BaseException)

# Everything between "scheme://" and the last "@" before the path, query or
# fragment: the part of the URL a client turns into credentials.
_USERINFO = re.compile(r"^([A-Za-z][A-Za-z0-9+.\-]*://)([^/?#]*)@")
# Any URL quoted in a text, such as a redirect's Location inside an error or a
# library's log line of response headers: its user information (after
# "scheme://"), and its query, which runs from the "?" to the first character
# that ends a quoted URL (white space, a quote, an angle bracket) or to its
# fragment. The request's own URL is masked by its known forms first; these
# catch the URLs a peer names, whose query may hold the same values in
# another order, or only some of them. A scheme is looked for only where a
# row of its characters starts (kept whole before "://" once it holds a
# letter), so that a long word costs one pass, not one per character.
_ANY_USERINFO = re.compile(r"(?<![A-Za-z0-9+.\-])([0-9+.\-]*[A-Za-z][A-Za-z0-9+.\-]*://)[^/?#\s'\"<>]*@")
_ANY_QUERY = re.compile(r"\?([^\s'\"<>#]+)")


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
        if isinstance(value, bytes):
            # Shown as UTF-8 where it is that, as Latin-1 where a library read it so.
            texts = {value.decode("utf-8", "replace"), value.decode("latin-1")}
            forms.add(repr(value)[2:-1])
        else:
            texts = {str(value)}
        for text in texts:
            forms.update((text, text.strip(), repr(text)[1:-1], repr(text.encode("utf-8"))[2:-1]))
        if not isinstance(value, (str, bytes)):
            forms.add(repr(value))
    return sorted((form for form in forms if form.strip()), key=len, reverse=True)


# Headers whose value is a scheme word and credentials ("Bearer <token>").
_CREDENTIAL_HEADERS = frozenset({"authorization", "proxy-authorization"})


def header_secrets(headers: Mapping[Any, Any] | None, own: Iterable[Any] = ()) -> list[str]:
    """List the ways a request's header values can appear inside an error text.

    Every value counts, in the forms ``secret_forms`` lists; the credentials
    of an "Authorization" header count also without their scheme word, and
    those of a Basic value also as the user name and password it holds: a
    peer may send back any of these.

    Args:
        headers: The request's headers, names and values as text or bytes;
            read anew for every request, as callers may change them.
        own: Values the client sets itself, which are no secret.

    Returns:
        The distinct non-blank forms, longest first.
    """
    skipped = list(own)
    values: list[Any] = []
    for name, value in (headers or {}).items():
        if value in skipped:
            continue
        values.append(value)
        if _text(name).strip().lower() in _CREDENTIAL_HEADERS:
            values.extend(_credentials(value))
    return secret_forms(values)


def _text(value: Any) -> str:
    return value.decode("latin-1") if isinstance(value, bytes) else str(value)


def _credentials(value: Any) -> list[Any]:
    """The credentials of an authorization value without its scheme word, and what a Basic value holds."""
    scheme, _, credentials = _text(value).strip().partition(" ")
    credentials = credentials.strip()
    if not credentials:
        return []
    held: list[Any] = [credentials]
    if scheme.lower() == "basic":
        try:
            user, _, password = base64.b64decode(credentials, validate=True).partition(b":")
        except (binascii.Error, ValueError):  # not a Basic value after all: the rest is the secret
            return held
        held += [user, password]
    return held


def basic_credential_forms(url: str) -> list[Any]:
    """List what the user information of ``url`` goes out as, for ``secret_forms``.

    That is the Basic value, with and without its scheme word, and the user
    name and password as sent: as the bytes the URL's escapes stand for.

    Args:
        url: The URL as the caller gave it.

    Returns:
        The values (none for a URL without user information).
    """
    credentials = without_user_info(url)[1]
    if credentials is None:
        return []
    value = base64.b64encode(b":".join(credentials)).decode("ascii")
    return ["Basic " + value, value, *credentials]


def standard_reason(status: int) -> str:
    """Return the standard reason phrase of a status code, to show instead of the one a peer sent.

    A peer writes what it likes into its status line, the analysed text or
    a secret included, in bytes a library may decode in part only.

    Args:
        status: The status code.

    Returns:
        The phrase ("Not Found" for 404), or "" for a code that has none.
    """
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


def redact(text: str, secrets: Iterable[str], *, ignore_case: bool = False) -> str:
    """Replace every occurrence of the secrets in ``text`` by ``REDACTED``.

    A secret counts only where it is not glued to a further letter or digit,
    so that a short header value such as "1" does not blank out every "1" of
    an address or port number.

    Args:
        text: Text to clean, such as an error message.
        secrets: Forms to remove, as ``secret_forms`` lists them.
        ignore_case: Find the secrets in any letter case.

    Returns:
        The text with the secrets replaced.
    """
    needles = sorted({secret for secret in secrets if secret}, key=len, reverse=True)
    if not needles:
        return text
    pattern = "(?<![0-9A-Za-z])(?:" + "|".join(map(re.escape, needles)) + ")(?![0-9A-Za-z])"
    return re.sub(pattern, REDACTED, text, flags=re.IGNORECASE if ignore_case else 0)


def redacted_error(error: _Error, secrets: Iterable[str], url: str | None = None, text: str | None = None) -> _Error:
    """Return ``error``, or a copy of it whose text carries none of the secrets.

    The copy keeps the class and the attributes of the original (such as the
    request and response of an HTTP library's error), so callers catch and
    inspect it as before; it has no cause or context, since those may quote
    the secret once more.

    Args:
        error: The exception raised by an HTTP library.
        secrets: Forms to remove, as ``secret_forms`` lists them.
        url: The URL of the request, whose credentials are masked as
            ``redact_url`` masks them; none when not given.
        text: The analysed text, which a peer may have sent back (a status
            line or chunk header quoted in the error); none when not given.

    Returns:
        ``error`` itself when its text holds no secret, else the cleaned copy.
    """
    original = str(error)
    cleaned = RequestSecrets(url, secrets, text).mask(original)
    if cleaned == original:
        return error
    try:
        # Made without calling the constructor, which may want more than the
        # message (httpx's status error takes its request and response by keyword).
        scrubbed = type(error).__new__(type(error))
        scrubbed.__dict__.update(error.__dict__)
        scrubbed.args = (cleaned,)
    except Exception:  # an exception class that cannot be made this way
        scrubbed = None
    if scrubbed is None or str(scrubbed) != cleaned:
        # Keep the family callers catch when the class itself cannot carry the text.
        family = next(kind for kind in type(error).__mro__ if kind.__module__ == "builtins")
        scrubbed = family(cleaned)
    scrubbed.__cause__ = None
    scrubbed.__context__ = None
    scrubbed.__suppress_context__ = True
    return scrubbed


class RequestSecrets:
    """What one request keeps out of error texts and log records.

    That is the credentials of its URL, its header values and the analysed
    text. The text is looked for in the forms it takes on its way out and
    back: as given or without the white space at its ends (which a header
    loses), JSON-escaped as either client sends it, as UTF-8 bytes read as
    Latin-1, and as libraries quote each of these (the ``repr`` of a text or
    of bytes). No form is shorter than the trimmed text, so they are worked
    out only once a text at least as long is to be masked: the work stays in
    proportion to what is masked, however long the analysed text.
    """

    def __init__(self, url: str | None, secrets: Iterable[str] = (), text: str | None = None) -> None:
        """Keep what is to be masked.

        Args:
            url: The URL as the caller gave it; none when it is not to be masked.
            secrets: Header values, in the forms ``secret_forms`` lists.
            text: The analysed text; none when it is not to be masked.
        """
        self.url = url
        # URL credentials as they went out, which a peer may send back.
        self.secrets = tuple(secrets) + tuple(secret_forms(basic_credential_forms(url) if url is not None else ()))
        self._text = text
        self._shortest_form = None if text is None else len(text.strip())
        self._text_forms: list[str] | None = None

    def mask(self, text: str) -> str:
        """Replace every secret ``text`` holds by ``REDACTED``.

        The analysed text goes first, then the URL (a header value that is
        also part of either would otherwise break them up, and the rest would
        no longer be found), then the header values.

        Args:
            text: Text to clean, such as an error message or a log line.

        Returns:
            The cleaned text.
        """
        if self._shortest_form is not None and self._shortest_form <= len(text):
            for form in self.text_forms():
                if len(form) <= len(text) and form in text:
                    text = text.replace(form, REDACTED)
        if self.url is not None:
            text = redact_url(text, self.url)
        return redact(_without_bad_peer_lines(text), self.secrets)

    def mask_in_any_case(self, word: str) -> str:
        """Replace every secret a word a peer chose holds by ``REDACTED``, in any letter case.

        URL parsers write a host and a scheme in lower case, so a secret a
        peer put there (a redirect's Location) no longer reads as it went
        out; a peer may write a header name in any case. The URL's query
        values count too, which `mask` finds only beside their names.

        Args:
            word: A host name (with its port or without), a scheme or a header name.

        Returns:
            The word with the secrets replaced.
        """
        forms = [*self.secrets, *_query_values(self.url)]
        if self._shortest_form is not None and self._shortest_form <= len(word):
            forms += self.text_forms()
        return redact(word, forms, ignore_case=True)

    def text_forms(self) -> list[str]:
        """List the forms of the analysed text, longest first (none without a text)."""
        if self._text_forms is None:
            self._text_forms = [] if self._text is None else _text_forms(self._text)
        return self._text_forms


# A peer's line that a library cannot read and quotes: h11's status line,
# header line and chunk header, urllib3's chunk size ("got length") and the
# header lines it could not parse. The libraries quote it by its repr, opened
# by a quote with the backslashes that escape it where the repr is quoted
# once more (group 1), and the quote itself (group 2).
_BAD_PEER_LINE = re.compile(
    r"(?:illegal (?:status line|header line|chunk header): |got length |unparsed data: )"
    r"(?:(?:bytearray\()?b?(\\*)(['\"]))?"
)


def _without_bad_peer_lines(text: str) -> str:
    """Leave out each peer's line a text quotes, and keep the text around it.

    A quoted line is left out up to its closing quote; one whose closing quote
    cannot be found, or that is not quoted, up to the end of the text's line,
    of which only the quotes and brackets at its end are kept.
    """
    shown: list[str] = []
    position = 0
    line_end = -1
    while (match := _BAD_PEER_LINE.search(text, position)) is not None:
        if match.end() > line_end:
            found = _LINE_END.search(text, match.end())
            line_end = len(text) if found is None else found.start()
        end = None
        if match.group(2) is not None:
            end = _closing_quote(text, match.end(), line_end, len(match.group(1)), match.group(2))
        if end is None:
            quoted = text[match.end() : line_end]
            end = match.end() + len(quoted.rstrip("\\'\")"))
        shown += [text[position : match.end()], REDACTED]
        position = end
    shown.append(text[position:])
    return "".join(shown)


_LINE_END = re.compile(r"[\r\n]")


def _closing_quote(text: str, start: int, limit: int, backslashes: int, quote: str) -> int | None:
    """Find where the closing quote of a repr, with the backslashes before it, starts.

    The repr opens at ``start`` with ``quote`` after ``backslashes`` (m)
    backslashes, which escape that quote where the repr was quoted once
    more in the same kind of quote, and again. There a backslash the repr
    holds stands as m + 1 backslashes, and a quote of its kind, escaped, as
    m + 1 backslashes before the m and the quote: so the closing quote
    follows m backslashes and an even multiple of m + 1 more (the line's own
    backslashes), a quote inside an odd multiple. A repr that holds a quote
    of its kind holds the other kind too, so every repr around it is quoted
    alike; where one is not, the line holds no quote of its kind, and the
    first one closes it.

    Args:
        text: The text that quotes the repr.
        start: Where the repr's content starts, after its opening quote.
        limit: Where the line of the text ends; a repr never runs past it.
        backslashes: The backslashes before the opening quote (m).
        quote: The opening quote.

    Returns:
        The index of the first of the closing quote's m backslashes (of the
        quote itself when m is 0), or None when the line ends before it.
    """
    unit = backslashes + 1
    position = start
    while (found := text.find(quote, position, limit)) >= 0:
        run_start = found
        while run_start > start and text[run_start - 1] == "\\":
            run_start -= 1
        run = found - run_start
        if run >= backslashes and (run - backslashes) % (2 * unit) != unit:
            return found - backslashes
        position = found + 1
    return None


def _text_forms(text: str) -> list[str]:
    sent = {form for given in {text, text.strip()} for form in _as_sent(given)}
    shown: set[str] = set()
    for form in sent:
        encoded = form.encode("utf-8", "backslashreplace")  # a lone surrogate goes as its JSON escape
        as_latin1 = encoded.decode("latin-1")
        shown.update((form, as_latin1, *_quoted(form), *_quoted(as_latin1), *_quoted(encoded)))
    # Quoted once more: the repr of an error whose text quotes them (httpcore's failed steps).
    forms = shown | {again for form in shown for again in _quoted(form)}
    return sorted((form for form in forms if form.strip()), key=len, reverse=True)


def _as_sent(text: str) -> tuple[str, ...]:
    """The text as given, and as a JSON string holds it (either client's escapes)."""
    return text, json.dumps(text)[1:-1], json.dumps(text, ensure_ascii=False)[1:-1]


def _quoted(value: str | bytes) -> tuple[str, ...]:
    """The inside of ``repr(value)`` in either of the quotes ``repr`` may choose.

    Inside a longer value the choice depends on the rest of it: single quotes,
    with "'" escaped, unless the whole holds "'" and no '"'.
    """
    single, double = (b'"', b"'") if isinstance(value, bytes) else ('"', "'")
    skip = 2 if isinstance(value, bytes) else 1
    forms = [repr(single + value + double)[skip + 1 : -3]]
    if single not in value:
        forms.append(repr(double + value)[skip + 1 : -1])
    return tuple(forms)


def without_user_info(url: str) -> tuple[str, tuple[bytes, bytes] | None]:
    """Split a URL's user information off, for basic authentication.

    The user name and password are handed on as bytes, so that every client
    sends the same ones: UTF-8 for characters outside ASCII (the charset
    basic authentication names), percent-escapes as the bytes they stand
    for. Given as text, requests would send them in Latin-1 and httpx in
    UTF-8, and a percent-escape that is not UTF-8 would be lost in decoding.

    Args:
        url: The URL as the caller gave it.

    Returns:
        The URL without "user:password@", and the percent-decoded user name
        and password (an empty password when the URL has none), or None when
        the URL has no user information.
    """
    match = _USERINFO.match(url)
    if match is None:
        return url, None
    user, _, password = match.group(2).partition(":")
    return match.group(1) + url[match.end() :], (unquote_to_bytes(user), unquote_to_bytes(password))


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

    Error texts and library log lines quote the URL whole, its user
    information, or the path with its query ("... with url: /ner?key=..."),
    the query as given or as requests or httpx re-encode it; each of these
    pieces is replaced by its masked form, the longest first.

    The credentials of every other URL the text quotes are masked too: a
    peer's answer may name the same values again (a redirect's Location).

    Args:
        text: Text to clean, such as an error message.
        url: The URL as the caller gave it.

    Returns:
        The text with the URL's credentials masked as ``mask_url`` does.
    """
    for piece, masked in _url_pieces(url):
        text = text.replace(piece, masked)
    return mask_quoted_urls(text)


def _query_values(url: str | None) -> list[str]:
    """The values of a URL's query (a bare parameter whole), as written and decoded."""
    if url is None:
        return []
    values = []
    for part in url.partition("#")[0].partition("?")[2].split("&"):
        _, equals, value = part.partition("=")
        written = value if equals else part
        values += (written, unquote_plus(written))
    return values


def mask_quoted_urls(text: str) -> str:
    """Mask the user information and query values of every URL ``text`` quotes.

    URLs are recognised by their "scheme://" and "?" alone, so a relative
    one ("?token=..." of a Location) is masked as well; a "?" in plain prose
    costs at most the word after it.

    Args:
        text: Text to clean, such as an error message or a log line.

    Returns:
        The text with each "user:password@" after a "scheme://" replaced by
        ``REDACTED`` and "@", and each query's values as ``mask_url`` masks
        them, but for a value masked already, or of no letter or digit,
        which is the text after the query (see `_mask_query`).
    """
    text = _ANY_USERINFO.sub(lambda match: match.group(1) + REDACTED + "@", text)
    return _ANY_QUERY.sub(lambda match: "?" + _mask_query(match.group(1), quoted=True), text)


@functools.lru_cache(maxsize=256)
def _url_pieces(url: str) -> tuple[tuple[str, str], ...]:
    replacements = {url: mask_url(url)}
    userinfo = _USERINFO.match(url)
    if userinfo is not None:
        replacements[userinfo.group(2) + "@"] = REDACTED + "@"
    for query in _query_forms(without_user_info(url)[0]):
        replacements["?" + query] = "?" + _mask_query(query)
    return tuple(sorted(replacements.items(), key=lambda item: len(item[0]), reverse=True))


def _query_forms(url: str) -> set[str]:
    forms = {url.partition("#")[0].partition("?")[2]}
    try:
        forms.add(urlsplit(requests.utils.requote_uri(url)).query)
    except ValueError:  # requests refuses such a URL before it could quote it
        pass
    try:
        forms.add(httpx.URL(url).query.decode("ascii"))
    except (httpx.InvalidURL, TypeError, ValueError):  # so does httpx
        pass
    return {form for form in forms if form}


class _LibraryLogMask(logging.Filter):
    """Masks, in HTTP libraries' records, the credentials of the URLs of requests under way.

    While such a request runs, the credentials of every other URL a record
    quotes are masked as well, since a peer may quote the values again. A
    record made for a request, in its thread or task, is cleaned of all the
    request keeps secret first (see `_clean_request_record`).

    A URL is held only while a request to it runs, so that neither what is
    kept nor the work per record grows with every URL a process has sent to
    (signed URLs carry a new query in every request).
    """

    def __init__(self) -> None:
        super().__init__()
        self._lock = new_lock(LIBRARY_LOG_MASK_RANK)
        # URL to the number of its requests under way.
        self._urls: dict[str, int] = {}
        # What `filter` replaces, longest first; replaced whole under the lock,
        # never changed in place, so records are checked without it.
        self._pieces: tuple[tuple[str, str], ...] = ()

    def hold(self, url: str) -> None:
        """Mask ``url`` from now on, until as many ``release`` calls as ``hold`` calls."""
        with self._lock:
            held = self._urls.get(url, 0)
            self._urls[url] = held + 1
            if not held:
                self._collect_pieces()

    def release(self, url: str) -> None:
        """End one ``hold`` of ``url``."""
        with self._lock:
            held = self._urls.pop(url)
            if held > 1:
                self._urls[url] = held - 1
            else:
                self._collect_pieces()

    def _collect_pieces(self) -> None:
        pieces: dict[str, str] = {}
        for url in self._urls:
            pieces.update(_url_pieces(url))
        self._pieces = tuple(sorted(pieces.items(), key=lambda item: len(item[0]), reverse=True))

    def filter(self, record: logging.LogRecord) -> bool:
        request = _REQUEST.get()
        if request is not None:
            _clean_request_record(record, request)
        pieces = self._pieces
        if not pieces:
            return True
        try:
            message = record.getMessage()
        except Exception:  # a broken record is the logging module's to report
            return True
        # Every piece holds the "?" of a query or the "@" of user information.
        if "?" not in message and "@" not in message:
            return True
        masked = message
        for piece, replacement in pieces:
            masked = masked.replace(piece, replacement)
        # The URLs a peer names (httpcore's line of the response headers).
        masked = mask_quoted_urls(masked)
        if masked != message:
            record.msg, record.args = masked, ()
        return True


# What the request under way in this thread or task keeps secret; the
# libraries log a request's records where it runs.
_REQUEST: contextvars.ContextVar[RequestSecrets | None] = contextvars.ContextVar("pelk_request_secrets", default=None)
# The attributes every record has; any other is an extra a library gave it.
_RECORD_ATTRIBUTES = frozenset(vars(logging.LogRecord("", 0, "", 0, "", (), None))) | {"message", "asctime"}
_RESPONSE_HEADERS = "receive_response_headers.complete return_value="
# urllib3's warning of a response head it could not parse whole: its error
# lists the lines at fault (as the parser's defects) and the data after them,
# as the peer wrote them, and so does its traceback.
_UNPARSED_HEAD = "Failed to parse headers (url=%s): %s"
# httpx's line of each request, which shows the status with the peer's reason phrase.
_HTTPX_REQUEST_LINE = 'HTTP Request: %s %s "%s %d %s"'


def _clean_request_record(record: logging.LogRecord, request: RequestSecrets) -> None:
    """Clean every part of a library's record of a request that may quote a secret.

    The message is set as a finished text, and the exception is kept as its
    text: the arguments, the exception and its traceback's frames hold the
    request and the analysed text whatever their text shows, and a handler
    may read them (or format the record later, when the request has ended).
    """
    if record.name == "httpx" and record.msg == _HTTPX_REQUEST_LINE and _is_status_line(record.args):
        *line, status, _ = record.args
        record.args = (*line, status, standard_reason(status))
    try:
        message = record.getMessage()
    except Exception:  # a broken record is the logging module's to report
        return
    if record.name.startswith("httpcore") and message.startswith(_RESPONSE_HEADERS):
        message = _RESPONSE_HEADERS + _head_shown(message[len(_RESPONSE_HEADERS) :], request)
    if _quotes_unparsed_head(record):
        url, error = record.args
        message = _UNPARSED_HEAD % (url, f"{type(error).__name__} (the lines at fault left out)")
        record.exc_info, record.exc_text = None, _traceback_left_out(record.exc_info)
    record.msg, record.args = request.mask(message), ()
    if record.exc_info is not None and record.exc_info[0] is not None:
        shown = record.exc_text or "".join(traceback.format_exception(*record.exc_info)).rstrip("\n")
        record.exc_info, record.exc_text = None, request.mask(shown)
    elif record.exc_text:
        record.exc_text = request.mask(record.exc_text)
    if record.stack_info:
        record.stack_info = request.mask(record.stack_info)
    for name, value in list(vars(record).items()):
        if name not in _RECORD_ATTRIBUTES:
            shown = value if isinstance(value, str) else repr(value)
            masked = request.mask(shown)
            if masked != shown:
                setattr(record, name, masked)


def _quotes_unparsed_head(record: logging.LogRecord) -> bool:
    args = record.args
    return (
        record.msg == _UNPARSED_HEAD
        and isinstance(args, tuple)
        and len(args) == 2
        and isinstance(args[1], urllib3.exceptions.HeaderParsingError)
    )


def _traceback_left_out(exc_info: Any) -> str | None:
    """The frames of a logged exception, with its text left out."""
    if not exc_info or exc_info[0] is None:
        return None
    kind, _, frames = exc_info
    return (
        "Traceback (most recent call last):\n"
        + "".join(traceback.format_tb(frames))
        + f"{kind.__module__}.{kind.__qualname__} (left out)"
    )


def _is_status_line(args: Any) -> bool:
    return isinstance(args, tuple) and len(args) == 5 and isinstance(args[3], int) and not isinstance(args[3], bool)


def _head_shown(shown: str, request: RequestSecrets) -> str:
    """Show httpcore's status and response headers with what the peer wrote left out.

    The peer chooses its reason phrase and the header values, and may send
    back in them what it was sent: the status goes with its standard reason
    phrase, the headers by name only, each name with the request's secrets
    masked in any letter case (a name may be a query value or a key, in the
    case the peer chose).
    """
    try:
        value = ast.literal_eval(shown)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        return REDACTED
    return repr(_without_peer_text(value, request))


def _without_peer_text(value: object, request: RequestSecrets) -> object:
    if isinstance(value, list) and all(isinstance(item, tuple) and len(item) == 2 for item in value):
        # Shown as a text, so that a record cleaned twice reads the same.
        return [(_name_shown(name, request), REDACTED) for name, _ in value]
    if isinstance(value, tuple):
        if len(value) == 4 and isinstance(value[1], int) and isinstance(value[2], bytes):
            # (HTTP version, status, reason phrase, headers)
            value = (value[0], value[1], standard_reason(value[1]).encode("ascii"), value[3])
        return tuple(_without_peer_text(item, request) for item in value)
    return value


def _name_shown(name: object, request: RequestSecrets) -> object:
    """A header name as httpcore logged it (bytes), with the request's secrets masked in any letter case."""
    shown = name.decode("latin-1") if isinstance(name, bytes) else str(name)
    masked = request.mask_in_any_case(shown)
    if masked == shown:
        return name
    return masked.encode("latin-1") if isinstance(name, bytes) else masked


_LIBRARY_LOGGERS = ("httpx", "httpcore", "urllib3", "requests")
_LIBRARY_LOG_MASK = _LibraryLogMask()
# Number of loggers there were when the filter was last attached.
_loggers_seen = 0


@contextlib.contextmanager
def protect_in_library_logs(url: str, secrets: Iterable[str] = (), text: str | None = None) -> Iterator[None]:
    """Keep the secrets of a request out of the HTTP libraries' log records.

    A filter sits on the loggers of httpx, httpcore, urllib3 and requests (a
    filter of a parent logger does not see its children's records, so every
    one of them gets it, ahead of any filter of the caller's). The records
    made for the request, in the thread or task that runs it, are cleaned of
    its URL's credentials, header values and text (see
    `_clean_request_record`); in any other record the credentials of ``url``
    are masked while the request is under way. Nothing else of the loggers
    changes.

    Args:
        url: The URL a client sends to within the block.
        secrets: The request's header values, in the forms ``secret_forms`` lists.
        text: The analysed text; none when the request carries none.

    Yields:
        Nothing; the request's secrets are masked until the block ends.
    """
    _attach_to_library_loggers()
    token = _REQUEST.set(RequestSecrets(url, secrets, text))
    held = _USERINFO.match(url) is not None or "?" in url.partition("#")[0]
    if held:
        _LIBRARY_LOG_MASK.hold(url)
    try:
        yield
    finally:
        if held:
            _LIBRARY_LOG_MASK.release(url)
        _REQUEST.reset(token)


def _attach_to_library_loggers() -> None:
    global _loggers_seen
    manager = logging.Logger.manager
    # Counted before listing: a logger made meanwhile makes the next call look again.
    known = len(manager.loggerDict)
    if known == _loggers_seen:
        return
    names = set(_LIBRARY_LOGGERS) | {
        name for name in list(manager.loggerDict) if name.split(".", 1)[0] in _LIBRARY_LOGGERS
    }
    for name in names:
        library_logger = logging.getLogger(name)
        if _LIBRARY_LOG_MASK not in library_logger.filters:
            # First, so that the caller's filters see the cleaned record too. Two
            # threads may both add it; a record is then masked twice, which changes nothing more.
            library_logger.filters.insert(0, _LIBRARY_LOG_MASK)
    _loggers_seen = known


def _mask_query(query: str, *, quoted: bool = False) -> str:
    """Mask the values of a query (a bare parameter whole).

    Args:
        query: The query, without its "?".
        quoted: Whether it is a query found in a text, taken to run to the
            next white space or quote, so that it may have taken the text
            after it along ("?key=***): ..." of urllib3's warning, once the
            request's own URL is masked). Such text is kept: a value masked
            already, or one of no letter or digit, stays as it is.

    Returns:
        The query with each value replaced by ``REDACTED``.
    """
    parts = []
    for part in query.split("&"):
        name, equals, value = part.partition("=")
        if equals:
            parts.append(name + equals + (_masked_value(value, quoted) if value else ""))
        else:
            parts.append(_masked_value(part, quoted) if part else part)
    return "&".join(parts)


def _masked_value(value: str, quoted: bool) -> str:
    if quoted and not any(character.isalnum() for character in value.removeprefix(REDACTED)):
        return value
    return REDACTED
