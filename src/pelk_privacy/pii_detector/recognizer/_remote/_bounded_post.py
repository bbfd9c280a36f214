"""One JSON POST with requests whose time-out bounds the whole exchange.

requests applies its time-out to connecting and to each single wait for
data, so a peer that sends one byte now and then keeps a call waiting for
ever. Here the same number of seconds also bounds the exchange as a whole:
every send and every read on the socket gets at most the time that is left,
and an exchange that runs out of it fails as a read time-out does.

The connection classes of urllib3 are extended (through the pool classes of
a transport adapter used for this one call) so that they read responses
through a deadline-aware reader; the deadline travels in a context variable,
which keeps concurrent calls on other threads apart.
"""

from __future__ import annotations

import contextlib
import contextvars
import functools
import http.client
import io
import math
import time
import zlib
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any

import requests
import urllib3
from requests.adapters import HTTPAdapter

from pelk_privacy.pii_detector.recognizer._remote._redaction import (
    protect_in_library_logs,
    redacted_error,
    without_user_info,
)
from pelk_privacy.pii_detector.recognizer._remote._remote_answer import (
    READ_CHUNK_BYTES,
    AnswerBody,
    content_codings,
    inflated_here,
    is_answer_status,
)
from pelk_privacy.pii_detector.recognizer._remote._remote_settings import has_authorization


@dataclass
class _Exchange:
    """Deadline of the running call, and whether it has run out."""

    deadline: float
    expired: bool = False

    @contextlib.contextmanager
    def bounding(self, sock: Any) -> Iterator[None]:
        """Let one socket operation wait at most the time left.

        Args:
            sock: The socket about to be read from or written to.

        Raises:
            TimeoutError: When no time is left, or the operation timed out;
                the exchange is marked expired when the deadline, not the
                socket's own time-out, set the limit.
        """
        per_wait = sock.gettimeout()
        remaining = self.deadline - time.monotonic()
        if remaining <= 0:
            self.expired = True
            raise TimeoutError("the request ran out of its time-out")
        limit = remaining if per_wait is None else min(per_wait, remaining)
        sock.settimeout(limit)
        try:
            yield
        except TimeoutError:
            if per_wait is None or limit < per_wait:
                self.expired = True
            raise
        finally:
            with contextlib.suppress(OSError):  # the socket may have been closed meanwhile
                sock.settimeout(per_wait)


_EXCHANGE: contextvars.ContextVar[_Exchange | None] = contextvars.ContextVar("pelk_bounded_exchange", default=None)


class _BoundedSocketReader(io.RawIOBase):
    """Raw reader of a socket that gives every wait at most the time left."""

    def __init__(self, sock: Any, exchange: _Exchange) -> None:
        super().__init__()
        self._sock = sock
        self._raw = sock.makefile("rb", buffering=0)
        self._exchange = exchange

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int | None:
        with self._exchange.bounding(self._sock):
            return self._raw.readinto(buffer)

    def close(self) -> None:
        if not self.closed:
            self._raw.close()
        super().close()


class _CutAnswer(http.client.IncompleteRead):
    """An answer that ended before its length, worded as http.client words it, without the bytes read.

    Those bytes may be the analysed text, or a secret, that the peer sent back.
    """

    def __init__(self, read: int, expected: int | None) -> None:
        super().__init__(b"", expected)
        self.bytes_read = read

    def __repr__(self) -> str:
        more = "" if self.expected is None else f", {self.expected} more expected"
        return f"IncompleteRead({self.bytes_read} bytes read{more})"


_CutAnswer.__name__ = _CutAnswer.__qualname__ = "IncompleteRead"


def _without_bytes_read(method: Callable[..., Any]) -> Callable[..., Any]:
    """Make a reading method raise `_CutAnswer` in place of http.client's `IncompleteRead`."""

    @functools.wraps(method)
    def reading(self: http.client.HTTPResponse, *args: Any, **kwargs: Any) -> Any:
        failure = None
        try:
            return method(self, *args, **kwargs)
        except _CutAnswer:
            raise  # from a method this one called, with the count of bytes read there
        except http.client.IncompleteRead as error:
            partial = error.partial
            failure = _CutAnswer(len(partial) if isinstance(partial, (bytes, bytearray)) else 0, error.expected)
        # Raised outside the handler, so that the error holding the bytes is not its context.
        raise failure

    return reading


class _BoundedResponse(http.client.HTTPResponse):
    """Response that reads its status line, headers and body within the call's deadline.

    An answer cut short fails without the bytes read so far: http.client's
    error keeps them, and urllib3 and requests carry it in the chain of theirs.
    Every method that raises it with bytes, or lets it through from one that
    does, hands on the error without them; urllib3 calls `_safe_read` itself.
    """

    read = _without_bytes_read(http.client.HTTPResponse.read)
    read1 = _without_bytes_read(http.client.HTTPResponse.read1)
    readinto = _without_bytes_read(http.client.HTTPResponse.readinto)
    readline = _without_bytes_read(http.client.HTTPResponse.readline)
    _safe_read = _without_bytes_read(http.client.HTTPResponse._safe_read)
    _safe_readinto = _without_bytes_read(http.client.HTTPResponse._safe_readinto)

    def __init__(self, sock: Any, *args: Any, **kwargs: Any) -> None:
        super().__init__(sock, *args, **kwargs)
        exchange = _EXCHANGE.get()
        if exchange is not None:
            # Drop the plain reader before anything was read through it.
            self.fp.close()
            self.fp = io.BufferedReader(_BoundedSocketReader(sock, exchange))

    def begin(self) -> None:
        failure = None
        try:
            super().begin()
            return
        except http.client.UnknownProtocol:
            # Its text is the version the peer wrote into its status line,
            # which may hold what the peer was sent, in any form.
            failure = http.client.UnknownProtocol(
                "the status line names an HTTP version this client does not read (left out)"
            )
        # Raised outside the handler, so that the error quoting the version is not its context.
        raise failure

    def _read_status(self) -> tuple[str, int, str]:
        # http.client passes over "100 Continue" only, and would take any other
        # interim answer ("102 Processing", "103 Early Hints") for the final one,
        # with an empty body. "101 Switching Protocols" is final: it carries no
        # answer, and is refused as such.
        while True:
            version, status, reason = self._read_status_line()
            if not 100 <= status < 200 or status == 101:
                return version, status, reason
            http.client.parse_headers(self.fp)

    def _read_status_line(self) -> tuple[str, int, str]:
        failure = None
        try:
            return super()._read_status()
        except http.client.RemoteDisconnected:
            raise
        except http.client.BadStatusLine:
            # Its text is the peer's line, which may hold what the peer was sent.
            failure = http.client.BadStatusLine("the status line is not HTTP (left out)")
        # Raised outside the handler, so that the error quoting the line is not its context.
        raise failure


class _BoundedConnection:
    """Mixed into a urllib3 connection class: bounded sends, bounded responses."""

    response_class = _BoundedResponse

    def send(self, data: Any) -> None:
        exchange = _EXCHANGE.get()
        sock = getattr(self, "sock", None)
        if exchange is None or sock is None:
            super().send(data)  # type: ignore[misc]
            return
        with exchange.bounding(sock):
            super().send(data)  # type: ignore[misc]


@functools.cache
def _bounded_pool_class(pool_class: type) -> type:
    # Named as the classes they extend: urllib3's error texts name the pool
    # and the connection by their class, and should read as they always do.
    connection_class = _named_as(
        pool_class.ConnectionCls, type("", (_BoundedConnection, pool_class.ConnectionCls), {})
    )
    return _named_as(pool_class, type("", (pool_class,), {"ConnectionCls": connection_class}))


def _named_as(original: type, extension: type) -> type:
    extension.__name__ = original.__name__
    extension.__qualname__ = original.__qualname__
    return extension


def _bound(manager: Any) -> Any:
    manager.pool_classes_by_scheme = {
        scheme: pool_class if issubclass(pool_class.ConnectionCls, _BoundedConnection) else _bounded_pool_class(pool_class)
        for scheme, pool_class in manager.pool_classes_by_scheme.items()
    }
    return manager


class _BoundedAdapter(HTTPAdapter):
    """Transport adapter whose pools (proxied ones too) make bounded connections."""

    def init_poolmanager(self, *args: Any, **kwargs: Any) -> None:
        super().init_poolmanager(*args, **kwargs)
        _bound(self.poolmanager)

    def proxy_manager_for(self, proxy: str, **proxy_kwargs: Any) -> Any:
        return _bound(super().proxy_manager_for(proxy, **proxy_kwargs))


class _Session(requests.Session):
    """A session for requests whose redirects are not followed."""

    def get_redirect_target(self, resp: requests.Response) -> None:
        # requests otherwise reads a redirect's whole body, inflated and
        # unbounded, to prepare the request that would follow it.
        return None


def post_json(
    url: str,
    body: Any,
    headers: Mapping[str, Any],
    timeout: Any,
    secrets: Iterable[str] = (),
    *,
    max_answer_bytes: int,
    text: str | None = None,
) -> requests.Response:
    """POST ``body`` as JSON once, without following redirects, within ``timeout``.

    Like ``requests.post``, the call opens its own connection pool and closes
    it before returning; the response is read completely, as a stream that
    ends the request once it grows beyond ``max_answer_bytes``. User information
    in the URL is sent as basic authentication, and the URL handed to
    requests carries none; its query values, the header values and ``text``
    are masked in the libraries' log records and in raised errors. An
    "Authorization" header is sent as given; only a request without
    credentials takes those of a netrc entry for the host, as requests does.

    Args:
        url: Full URL of the request, as the caller gave it.
        body: JSON-able body.
        headers: Request headers, sent as given.
        timeout: Seconds for connecting, for each wait for data and, when it is
            a number, for the whole exchange; anything else requests accepts
            (a pair, None) is handed on and bounds the waits only.
        secrets: Texts that must not appear in a raised error (header values
            in the forms ``secret_forms`` lists); an error quoting one is
            raised as a copy with the text redacted.
        max_answer_bytes: Most bytes of the (decompressed) body read.
        text: The analysed text the body carries, which a peer may send
            back; none when the body carries none.

    Returns:
        The complete response, whatever its status.

    Raises:
        AnswerTooLargeError: When the body of a success status is, or
            declares to be, longer than ``max_answer_bytes``; that of any
            other status is cut there.
        MalformedAnswerError: When the body is in a content coding undone
            neither here nor by urllib3, whatever the status.
        requests.exceptions.ContentDecodingError: When its gzip or deflate
            compression is broken, or bytes follow the compressed data.
        requests.exceptions.ReadTimeout: When the exchange outlasts ``timeout``.
        requests.exceptions.InvalidHeader: For an answer header urllib3
            refuses (Content-Length values that differ), with urllib3's words
            and none of the values.
        requests.exceptions.RequestException: For other failures of requests.
    """
    target, credentials = without_user_info(url)
    auth: Any = credentials
    if auth is None and has_authorization(headers):
        # requests would put the credentials of a netrc entry for the host over it.
        auth = _as_set
    bounded = isinstance(timeout, (int, float)) and not isinstance(timeout, bool) and math.isfinite(timeout)
    exchange = _Exchange(time.monotonic() + timeout) if bounded else None
    token = _EXCHANGE.set(exchange)
    failure: BaseException | None = None
    try:
        with _Session() as session, protect_in_library_logs(url, secrets, text):
            adapter = _BoundedAdapter()
            session.mount("http://", adapter)
            session.mount("https://", adapter)
            response = session.post(
                target,
                json=body,
                headers=headers,
                timeout=timeout,
                allow_redirects=False,
                auth=auth,
                stream=True,
            )
            with response:
                _read_body(response, max_answer_bytes)
            return response
    except requests.exceptions.RequestException as error:
        if isinstance(error, requests.exceptions.ConnectionError) and _broke_off(error):
            # Kept on the error as an attribute, which its redacted copy keeps too.
            setattr(error, _ANSWER_UNREADABLE, True)
        if exchange is not None and exchange.expired:
            # A time-out in the body reaches us as a connection error; name it for what it is.
            failure = requests.exceptions.ReadTimeout(
                f"The request did not complete within its time-out of {timeout} seconds", request=error.request
            )
        elif (refused := _refused_answer_header(error)) is not None:
            failure = requests.exceptions.InvalidHeader(refused, request=error.request)
            setattr(failure, _ANSWER_UNREADABLE, True)
        else:
            failure = redacted_error(error, secrets, url=url, text=text)
            if failure is error:
                raise
    finally:
        _EXCHANGE.reset(token)
    # Raised outside the handler, so that the original error (which may quote
    # a secret) is not attached as the context.
    raise failure


_ANSWER_UNREADABLE = "_pelk_answer_unreadable"
# How urllib3 words an answer's Content-Length of several values that
# differ, before the values it quotes: the peer chose them (a number of the
# text, a numeric secret).
_SEVERAL_LENGTHS = "Content-Length contained multiple unmatching values"


def _refused_answer_header(error: requests.exceptions.RequestException) -> str | None:
    """urllib3's words for an answer header it refused, without the values it quotes; None for any other error."""
    # requests' own error of this class, for a request header, wraps no urllib3 error.
    refused = [argument for argument in error.args if isinstance(argument, urllib3.exceptions.InvalidHeader)]
    if not isinstance(error, requests.exceptions.InvalidHeader) or not refused:
        return None
    several_lengths = str(refused[0]).startswith(_SEVERAL_LENGTHS)
    return f"{_SEVERAL_LENGTHS if several_lengths else 'The answer has a header this client cannot read'} (left out)"


def _broke_off(error: requests.exceptions.ConnectionError) -> bool:
    # requests wraps urllib3's protocol error, which urllib3 raises once a
    # connection was made: for a broken status line or head, or a peer that
    # closed it instead of answering. A connection never made is a retry error.
    return any(isinstance(argument, urllib3.exceptions.ProtocolError) for argument in error.args)


def answer_unreadable(error: BaseException) -> bool:
    """Tell whether a `post_json` that failed reached its peer, and what came back could not be read.

    That is an answer whose head is broken (a status line that is not HTTP,
    too many header lines, one too long, a Content-Length of values that
    differ), whose body or its compression is broken, or a connection the
    peer closed instead of answering; requests reports most of these as a
    connection error.

    Args:
        error: An error raised by `post_json`.

    Returns:
        True for such a failure, False for any other (a connection that
        could not be made, a time-out).
    """
    decoding = (requests.exceptions.ContentDecodingError, requests.exceptions.ChunkedEncodingError)
    return isinstance(error, decoding) or getattr(error, _ANSWER_UNREADABLE, False)


def _as_set(request: requests.PreparedRequest) -> requests.PreparedRequest:
    """Authenticate a request by the headers it already has, leaving it as it is."""
    return request


def _read_body(response: requests.Response, limit: int) -> None:
    """Read the whole body into ``response``, ending once it exceeds ``limit`` bytes.

    The body of a status that carries no answer is cut at ``limit`` instead.

    Raises:
        AnswerTooLargeError: When the (decompressed) answer is longer than ``limit``.
        MalformedAnswerError: When it is in a content coding not undone here or by urllib3.
        requests.exceptions.ContentDecodingError: When its compression is broken.
    """
    # gzip and deflate are inflated by `AnswerBody`, as for the async client, so
    # that all clients read them alike (urllib3 passes over bytes after their
    # end). An answer in another coding ("br", "zstd") is left to urllib3,
    # which decodes it a bounded piece at a time, where its module is installed.
    by_library = not inflated_here(content_codings(response.headers))
    body = AnswerBody(
        limit,
        response.headers,
        decoded_by_library=response.raw.CONTENT_DECODERS if by_library else None,
        # The status of a failure is known before its body: an error page is cut, not refused.
        cut=not is_answer_status(response.status_code),
    )
    pieces = response.iter_content(READ_CHUNK_BYTES) if by_library else _as_sent(response)
    failure = None
    try:
        for piece in pieces:
            body.add(piece)
            if body.full:
                break
        content = body.finish()
    except zlib.error as error:
        failure = requests.exceptions.ContentDecodingError(
            f"The answer's compressed body is broken: {error}", request=response.request, response=response
        )
    if failure is not None:
        raise failure
    # Where requests keeps a body read at once, so the response works as one read that way.
    response._content = content


def _as_sent(response: requests.Response) -> Iterator[bytes]:
    """Yield the body as it came over the wire, with urllib3's errors as requests words them."""
    try:
        yield from response.raw.stream(READ_CHUNK_BYTES, decode_content=False)
    except urllib3.exceptions.ProtocolError as error:
        raise requests.exceptions.ChunkedEncodingError(error) from error
    except urllib3.exceptions.ReadTimeoutError as error:
        raise requests.exceptions.ConnectionError(error) from error
    except urllib3.exceptions.SSLError as error:
        raise requests.exceptions.SSLError(error) from error
