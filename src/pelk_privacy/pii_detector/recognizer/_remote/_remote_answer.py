"""Checks shared by the remote recognizers on what a remote service answers.

Offsets and scores come from outside the process: a result built from a
negative, reversed or out-of-range span would later be used to slice and
replace the caller's text, so such entities are dropped instead. An answer
whose structure is wrong (an array where an object belongs, a string where a
list of entities belongs) is reported as `MalformedAnswerError`, naming what
is wrong without quoting the answer, which may echo the analysed text.

The answer itself is bounded before it is trusted: its size while it is read
(`AnswerBody`, which also undoes compression a bounded piece at a time), and
its nesting depth, the number of its entities (`entity_limit`) and the time
taken (`Deadline`) while it is decoded and converted (a long integer is read
in time proportional to its length), so that a broken or hostile service can
neither exhaust memory nor hold a call past its time-out.
"""

from __future__ import annotations

import logging
import numbers
import time
import zlib
from collections.abc import Collection, Iterator, Mapping
from typing import Any

import requests

from pelk_privacy.pii_detector.recognizer._remote._redaction import redacted_error, standard_reason


# Sized for the answer to the largest text an analysis accepts (1,000,000
# characters): about 67 bytes per character, room for an entity object of an
# NER API answer (some 80 bytes) on nearly every character, or for an answer
# that also echoes the text.
DEFAULT_MAX_ANSWER_BYTES = 64 * 1024 * 1024
# Far deeper than any answer format nests (an object of lists of objects),
# far shallower than the interpreter's recursion limit.
MAX_ANSWER_DEPTH = 32
# Offsets and lengths have a handful of digits; 64-bit integers have 20. A
# longer integer is read as a float, which is no offset.
MAX_INTEGER_DIGITS = 20
# Skipped entities of one answer logged one by one; the rest are counted.
MAX_LOGGED_ENTITIES = 10
READ_CHUNK_BYTES = 64 * 1024
# Distinct entities an answer may list: so many per character of the text,
# and a few more, so that a short text's answer is not refused for a handful.
ENTITIES_PER_CHARACTER = 4
ENTITY_ALLOWANCE = 64
# Steps of decoding or conversion between two readings of the clock (a
# step takes a microsecond or so).
STEPS_PER_CLOCK_READ = 1024


class MalformedAnswerError(ValueError):
    """A remote service answered with JSON of another structure than its format."""


class AnswerTooLargeError(MalformedAnswerError):
    """A remote service's answer was longer than the recognizer's ``max_answer_bytes``."""


def checked_answer_limit(value: Any) -> int:
    """Check a ``max_answer_bytes`` setting.

    Args:
        value: The setting as the caller gave it.

    Returns:
        The setting as an int.

    Raises:
        TypeError: When it is not an integer (booleans included).
        ValueError: When it is not positive.
    """
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"max_answer_bytes must be a positive int, not {type(value).__name__}")
    if value <= 0:
        raise ValueError(f"max_answer_bytes must be a positive int, got {int(value)}")
    return int(value)


def declared_length(headers: Mapping[str, str]) -> int | None:
    """Read the body length an answer declares, if it declares a sound one.

    Args:
        headers: The answer's headers (case-insensitive mapping).

    Returns:
        The "Content-Length" value, or None when it is absent or not a number.
    """
    value = headers.get("Content-Length")
    if value is None or not value.strip().isdigit():
        return None
    return int(value)


class AnswerBody:
    """Collects an answer's body up to a size limit, undoing its compression on the way.

    Compressed data is inflated a bounded piece at a time, so that a small
    answer that inflates to gigabytes (compression applied twice multiplies
    the ratio) fails at the limit instead of first filling memory. The codings
    undone here are "gzip" (or "x-gzip"; every member of the body) and
    "deflate" (zlib-wrapped or raw), those of `ADVERTISED_CODINGS`.

    Attributes:
        full: Whether a body that is cut has reached the limit, and the rest
            need not be read.
    """

    def __init__(
        self,
        limit: int,
        headers: Mapping[str, str],
        decoded_by_library: Collection[str] | None,
        *,
        cut: bool = False,
    ) -> None:
        """Start an empty body.

        Args:
            limit: Most bytes of the decoded body, the recognizer's ``max_answer_bytes``.
            headers: The answer's headers (case-insensitive mapping).
            decoded_by_library: The content codings the HTTP library undoes
                itself before the body gets here; None when it undoes none,
                and the codings of `ADVERTISED_CODINGS` are undone here.
            cut: Keep the first ``limit`` bytes of a longer body instead of
                failing, as for the body of an error status, which is kept
                for its error only.

        Raises:
            AnswerTooLargeError: When the answer declares a longer body than the limit.
            MalformedAnswerError: When its "Content-Encoding" names a coding
                that is undone neither by the library nor here; the message
                names the coding.
        """
        codings = content_codings(headers)
        check_codings(codings, _INFLATED_CODINGS if decoded_by_library is None else decoded_by_library)
        if not cut:
            check_answer_size(declared_length(headers), limit)
        self._limit = limit
        self._cut = cut
        self.full = False
        self._content = bytearray()
        # Undone in the reverse of the order in which they were applied.
        inflated = [] if decoded_by_library is not None else reversed(codings)
        self._inflaters = [_Inflater(coding) for coding in inflated]

    def add(self, data: bytes) -> None:
        """Add the next piece of the body as it came over the wire.

        Raises:
            AnswerTooLargeError: When the decoded body grows beyond the limit.
            zlib.error: When the compressed data is broken.
        """
        for piece in self._inflated(data, 0):
            self._grow(piece)
            if self.full:
                return

    def finish(self) -> bytes:
        """Return the whole decoded body, once every piece was added.

        Raises:
            AnswerTooLargeError: When what compression still held grows the
                body beyond the limit.
            zlib.error: When the compressed data is broken.
        """
        for index, inflater in enumerate(self._inflaters if not self.full else []):
            for piece in self._inflated(inflater.flush(), index + 1):
                self._grow(piece)
        return bytes(self._content)

    def _grow(self, piece: bytes) -> None:
        self._content += piece[: self._limit - len(self._content)] if self._cut else piece
        self.full = self._cut and len(self._content) >= self._limit
        check_answer_size(len(self._content), self._limit)

    def _inflated(self, data: bytes, stage: int) -> Iterator[bytes]:
        if stage == len(self._inflaters):
            yield data
            return
        inflater = self._inflaters[stage]
        while data:
            piece, data = inflater.inflate(data)
            yield from self._inflated(piece, stage + 1)


_GZIP_WBITS = zlib.MAX_WBITS | 16
_INFLATED_CODINGS = {"gzip": _GZIP_WBITS, "x-gzip": _GZIP_WBITS, "deflate": zlib.MAX_WBITS}
# What a client that undoes compression through `AnswerBody` asks for.
ADVERTISED_CODINGS = "gzip, deflate"


def inflated_here(codings: Collection[str]) -> bool:
    """Tell whether `AnswerBody` undoes every one of these content codings itself.

    Args:
        codings: An answer's codings, as `content_codings` lists them.

    Returns:
        True when each is one of those of `ADVERTISED_CODINGS` (or none is given).
    """
    return all(coding in _INFLATED_CODINGS for coding in codings)


# The codings registered for HTTP, which an error names; any other is the
# peer's own word, which may be a secret or a piece of the text sent back.
_KNOWN_CODINGS = frozenset(
    "aes128gcm br compress dcb dcz deflate exi gzip identity pack200-gzip x-compress x-gzip zstd".split()
)


def content_codings(headers: Mapping[str, str]) -> list[str]:
    """List the content codings of an answer in the order they were applied.

    Args:
        headers: The answer's headers (case-insensitive mapping; several
            "Content-Encoding" lines come joined by commas).

    Returns:
        The codings in lower case, "identity" and empty items left out.
    """
    codings = (coding.strip().lower() for coding in headers.get("Content-Encoding", "").split(","))
    return [coding for coding in codings if coding and coding != "identity"]


def check_codings(codings: list[str], decodable: Collection[str]) -> None:
    """Fail for an answer in a content coding the client cannot undo.

    Such a body would otherwise reach the JSON decoder still encoded, and
    fail there as if the service had sent something else than JSON.

    Args:
        codings: The answer's codings, as `content_codings` lists them.
        decodable: The codings the client undoes.

    Raises:
        MalformedAnswerError: For the first coding that is not undone, named
            when it is one registered for HTTP.
    """
    unknown = next((coding for coding in codings if coding not in decodable), None)
    if unknown is None:
        return
    named = f"the content coding {unknown!r}" if unknown in _KNOWN_CODINGS else "an unknown content coding"
    raise MalformedAnswerError(
        f"The answer is in {named}, which this client does not decode; the request was ended. "
        f"The client decodes {', '.join(sorted(decodable)) or 'none'}."
    )


class _Inflater:
    """One content coding undone, at most ``READ_CHUNK_BYTES`` of output per step.

    A gzip body may hold several members one after another (as concatenated
    gzip files do); each is inflated in turn. Anything after the end of a
    deflate stream, or after a gzip member that does not start another, is
    broken compression, and so is a stream or member the body ends inside
    (a byte or two after a member cannot yet be told from another's header).
    """

    def __init__(self, coding: str) -> None:
        self._wbits = _INFLATED_CODINGS[coding]
        self._raw_deflate_possible = coding == "deflate"
        self._decompressor = zlib.decompressobj(self._wbits)
        self._started = False  # whether the current stream or member was given any data

    def inflate(self, data: bytes) -> tuple[bytes, bytes]:
        """Inflate the start of ``data``; return the output and the input still to inflate.

        Raises:
            zlib.error: When the compressed data is broken.
        """
        if self._decompressor.eof:
            if self._wbits != _GZIP_WBITS:
                raise zlib.error("data after the end of the compressed stream")
            self._decompressor = zlib.decompressobj(self._wbits)  # the next gzip member
        self._started = True
        try:
            piece = self._decompressor.decompress(data, READ_CHUNK_BYTES)
        except zlib.error:
            if not self._raw_deflate_possible:
                raise
            # "deflate" is sent without its zlib wrapper by some servers.
            self._raw_deflate_possible = False
            self._decompressor = zlib.decompressobj(-zlib.MAX_WBITS)
            return self.inflate(data)
        self._raw_deflate_possible = False
        if self._decompressor.eof:
            return piece, self._decompressor.unused_data
        return piece, self._decompressor.unconsumed_tail

    def flush(self) -> bytes:
        """Return what the decompressor still holds (a few hundred bytes at most), at the end of the body.

        Raises:
            zlib.error: When the body ends inside a stream or member.
        """
        # Flushing may yet reach the end of the data, when it was held back with output still to give.
        piece = self._decompressor.flush()
        if self._started and not self._decompressor.eof:
            raise zlib.error("the body ends inside the compressed data")
        return piece


def check_answer_size(size: int | None, limit: int) -> None:
    """Fail once an answer has grown, or declares to grow, beyond ``limit`` bytes.

    Args:
        size: Bytes of the body read so far, or declared; None when unknown.
        limit: The recognizer's ``max_answer_bytes``.

    Raises:
        AnswerTooLargeError: When ``size`` exceeds ``limit``.
    """
    if size is not None and size > limit:
        raise AnswerTooLargeError(
            f"The answer is larger than max_answer_bytes ({limit} bytes); the request was ended. "
            "Raise max_answer_bytes if the service's answers are that large."
        )


def entity_limit(text_length: int) -> int:
    """Return how many distinct entities an answer about a text may list.

    No text holds more distinct findings than a few per character (several
    entity types may cover one span); an answer that lists more is broken or
    hostile, and reading it would only cost time and memory.

    Args:
        text_length: Length of the analysed text in characters.

    Returns:
        ``ENTITIES_PER_CHARACTER`` per character, and ``ENTITY_ALLOWANCE`` more.
    """
    return ENTITIES_PER_CHARACTER * text_length + ENTITY_ALLOWANCE


class Deadline:
    """The time by which a request has to be done, checked every few steps of work.

    Not shared between threads: each request makes its own.
    """

    def __init__(self, seconds: float) -> None:
        """Start the clock.

        Args:
            seconds: The request's time-out.
        """
        self._at = time.monotonic() + seconds
        self._steps = 0

    def step(self) -> None:
        """Count one step of work; read the clock every ``STEPS_PER_CLOCK_READ`` steps.

        Raises:
            TimeoutError: When the deadline has passed.
        """
        self._steps += 1
        if self._steps % STEPS_PER_CLOCK_READ == 0 and time.monotonic() > self._at:
            raise TimeoutError("the request ran out of its time-out")


class SkippedEntities:
    """Logs the entities skipped in one answer: each of the first few, then how many more.

    A broken service can send thousands of bad entities; a line for each
    would flood the log with identical lines.
    """

    def __init__(self, logger: logging.Logger, what: str) -> None:
        """Start the count for one answer.

        Args:
            logger: Where the lines go.
            what: How the summary line names the answer, such as "the NER API answer".
        """
        self._logger = logger
        self._what = what
        self._count = 0

    def skip(self, level: int, message: str, *args: Any) -> None:
        """Count one skipped entity, and log ``message`` while few were skipped.

        Args:
            level: Logging level of the line.
            message: Format string of the line; never put a value of the answer into it.
            *args: Its arguments.
        """
        self._count += 1
        if self._count <= MAX_LOGGED_ENTITIES:
            self._logger.log(level, message, *args, stacklevel=2)

    def report(self) -> None:
        """Log how many skipped entities had no line of their own, if any."""
        rest = self._count - MAX_LOGGED_ENTITIES
        if rest > 0:
            self._logger.warning("Skipped %d more invalid entities of %s", rest, self._what)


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
    """Tell whether ``score`` is a number from 0 to 1 (booleans excluded).

    Args:
        score: Score as decoded from the answer.

    Returns:
        True for an int or float that is not a boolean, is finite and lies
        in [0, 1].
    """
    if not isinstance(score, (int, float)) or isinstance(score, bool):
        return False
    # NaN and the infinities fail the comparison; an int is never turned into a float.
    return 0 <= score <= 1


def is_answer_status(status: int) -> bool:
    """Tell whether an answer of this final status carries results.

    Only a success (2xx) does; every other status fails the request with the
    HTTP library's status error, and its body is kept for that error only.

    Args:
        status: The final status code of the answer.

    Returns:
        True for 200 to 299.
    """
    return 200 <= status < 300


def raise_for_status(
    response: requests.Response, url: str, secrets: Collection[str] = (), text: str | None = None
) -> None:
    """Treat an answer of any status but a success as a failed request.

    Redirects are not followed: following one would resend the caller's
    headers (API keys included) and the analysed text to whatever host the
    answer names. The error's text quotes the request's URL, whose
    credentials are masked, and the status with its standard reason phrase:
    the peer's may hold the analysed text or a secret, whole or in part.

    Args:
        response: The answer of a request sent without following redirects.
        url: The URL as the caller gave it.
        secrets: Forms of the request's secrets, as ``secret_forms`` lists them.
        text: The analysed text; none when not given.

    Raises:
        requests.exceptions.HTTPError: When the status is an error (400 to
            599), a 3xx redirect status or any other that is not a success
            (a final 101, for one), named in the text; it carries the response.
    """
    failure: requests.exceptions.HTTPError | None = None
    try:
        status = response.status_code
        if 400 <= status < 600:
            # Worded as requests words it, with the standard reason.
            kind = "Client" if status < 500 else "Server"
            raise requests.exceptions.HTTPError(
                f"{status} {kind} Error: {standard_reason(status)} for url: {response.url}", response=response
            )
        if 300 <= status < 400:
            raise requests.exceptions.HTTPError(
                f"Redirect response {status} is not followed for url: {response.url}", response=response
            )
        if not is_answer_status(status):
            raise requests.exceptions.HTTPError(
                f"Response {status} carries no answer for url: {response.url}", response=response
            )
    except requests.exceptions.HTTPError as error:
        failure = redacted_error(error, secrets, url=url, text=text)
    if failure is not None:
        # Raised outside the handler, so that the original text is not attached as the context.
        raise failure
