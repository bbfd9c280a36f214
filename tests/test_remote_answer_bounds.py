"""Answers of remote services are untrusted: bounded in size, depth and numbers, never quoted.

Every client is tried against a real server on 127.0.0.1 (see ``_servers``):
the synchronous and asynchronous NER API clients raise the library's
malformed-answer error, a ValueError; the Prosa recognizer logs the failure
and gives no results.
"""

from __future__ import annotations

import asyncio
import gzip
import itertools
import json
import logging
import pickle
import traceback
import tracemalloc
import zlib

import httpx
import pytest
import requests
from _servers import LocalServer, Reply
from hypothesis import given
from hypothesis import strategies as st

from pelk_privacy.pii_detector.recognizer._remote_answer import (
    DEFAULT_MAX_ANSWER_BYTES,
    AnswerTooLargeError,
    MalformedAnswerError,
    _nesting_depth,
)
from pelk_privacy.pii_detector.recognizer.norvane_ner_api_remote_recognizer import (
    NorvaneNerApiRemoteRecognizer,
    NorvaneNerApiRemoteRecognizerAsync,
)
from pelk_privacy.pii_detector.recognizer.prosa_remote_recognizer import ProsaRemoteRecognizer
from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

TEXT = "Budi Santoso tinggal di Jakarta"
ECHO = "Budi Santoso echoed back"  # what a service may put into a broken answer
PROSA_LOGGER = "pelk_privacy.pii_detector.recognizer.prosa_remote_recognizer"
NER_ANSWER = {"entities": [{"entity_type": "PERSON", "start": 0, "end": 12, "score": 0.9}]}
PROSA_ANSWER = {"entities": [{"begin_offset": 0, "length": 4, "type": "PER"}]}
NER_CLIENTS = ["sync", "async", "async via the analyzer's loop"]


def ner_analyze(kind: str, url: str, **settings) -> list:
    if kind == "sync":
        return NorvaneNerApiRemoteRecognizer(url, **settings).analyze(TEXT)
    recognizer = NorvaneNerApiRemoteRecognizerAsync(url, **settings)
    if kind == "async":

        async def scenario():
            async with recognizer:
                return await recognizer.analyze(TEXT)

        return asyncio.run(scenario())
    try:
        return TextAnalyzer._resolve_awaitable(recognizer.analyze(TEXT))
    finally:
        TextAnalyzer._resolve_awaitable(recognizer.close())


def prosa_analyze(url: str, caplog, **settings) -> tuple[list, list[str]]:
    with caplog.at_level(logging.DEBUG, logger=PROSA_LOGGER):
        results = ProsaRemoteRecognizer(url, "key", **settings).analyze(TEXT)
    return results, [r.getMessage() for r in caplog.records if r.name == PROSA_LOGGER and r.levelno >= logging.ERROR]


@pytest.fixture
def server():
    with LocalServer() as local:
        yield local


# --- answers that are not JSON, or that the decoder cannot take ---------------------


def deep(levels: int) -> bytes:
    return b'{"entities": ' + b"[" * levels + b"]" * levels + b"}"


def with_integer(digits: int) -> bytes:
    return b'{"entities": [{"entity_type": "PERSON", "start": ' + b"9" * digits + b', "end": 12, "score": 0.9}]}'


BROKEN = [
    pytest.param(
        f"<html><p>{ECHO}</p></html>".encode(), "is not valid JSON (Expecting value: line 1 column 1)", id="html"
    ),
    pytest.param(f'{{"entities": [], "echo": "{ECHO}"'.encode(), "is not valid JSON", id="cut short"),
    pytest.param(b"\xff\xfe{" + ECHO.encode(), "is not valid JSON", id="not text in its encoding"),
    pytest.param(deep(100_000), "nests deeper than 32 levels", id="arrays 100000 deep"),
    pytest.param(b"{" + b'"a": {' * 5_000 + b"}" * 5_001, "nests deeper than 32 levels", id="objects 5000 deep"),
    pytest.param(with_integer(5_000), "holds an integer of more than 20 digits", id="5000 digits"),
    pytest.param(with_integer(21), "holds an integer of more than 20 digits", id="21 digits"),
]


@pytest.mark.parametrize("kind", NER_CLIENTS)
@pytest.mark.parametrize(("body", "problem"), BROKEN)
def test_ner_clients_raise_a_malformed_answer_error_quoting_nothing(server, kind, body, problem):
    server.answer(Reply(body=body))
    with pytest.raises(MalformedAnswerError) as raised:
        ner_analyze(kind, server.url)
    error = raised.value
    assert isinstance(error, ValueError) and problem in str(error) and "the NER API answer" in str(error)
    # Nothing of the answer on any path a caller or a log handler may follow.
    assert error.__cause__ is None and error.__context__ is None
    assert vars(error) == {} and error.args == (str(error),)
    kept = "".join(traceback.format_exception(error)) + repr(error.args)
    assert "Budi" not in kept and b"Budi" not in pickle.dumps(error) and len(pickle.dumps(error)) < 500


@pytest.mark.parametrize(("body", "problem"), BROKEN)
def test_prosa_logs_an_answer_the_decoder_cannot_take(server, body, problem, caplog):
    server.answer(Reply(body=body))
    results, errors = prosa_analyze(server.url, caplog)
    assert results == [] and len(errors) == 1
    assert errors[0].startswith("Prosa API answer has an unexpected structure: the Prosa API answer ")
    assert problem in errors[0] and "Budi" not in caplog.text


@pytest.mark.parametrize("kind", NER_CLIENTS)
def test_largest_integer_and_deepest_nesting_allowed_still_decode(server, kind):
    extra: list = []
    for _ in range(30):
        extra = [extra]
    server.answer(Reply(body={**NER_ANSWER, "extra": extra}))  # 32 levels with the answer object
    assert len(ner_analyze(kind, server.url)) == 1
    # Brackets inside strings do not count.
    answer = with_integer(20).replace(b'"PERSON"', b'"PER' + b"[{" * 40 + b'SON"')
    server.answer(Reply(body=answer))
    assert ner_analyze(kind, server.url) == []  # decoded; the huge offset is then dropped


def depth(value) -> int:
    if isinstance(value, (list, dict)):
        return 1 + max(map(depth, value.values() if isinstance(value, dict) else value), default=0)
    return 0


# Strings full of what could be mistaken for structure: brackets, quotes, backslashes.
tricky_text = st.text(st.sampled_from('[]{}"\\ab\n'), max_size=8)
json_values = st.recursive(
    st.none() | st.integers() | tricky_text,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(tricky_text, inner, max_size=3),
    max_leaves=20,
)


@given(json_values, st.booleans())
def test_nesting_depth_is_measured_as_the_decoder_nests(value, ascii_only):
    assert _nesting_depth(json.dumps(value, ensure_ascii=ascii_only)) == depth(value)


# --- answer size ---------------------------------------------------------------------


def endless_chunks():
    return itertools.repeat(b'{"entities": [' + b" " * 65_522, 100_000)  # some 6.5 GB


def compressed_twice() -> Reply:
    # 64 MB that travel as some 200 bytes: one compressed piece inflates far beyond the limit.
    body = gzip.compress(gzip.compress(b'{"entities": [' + b" " * 64 * 1024 * 1024, 9), 9)
    return Reply(body=body, headers={"Content-Encoding": "gzip, gzip"})


@pytest.mark.parametrize(
    "make_reply",
    [
        pytest.param(lambda: Reply(chunks=endless_chunks()), id="endless chunked body"),
        pytest.param(lambda: Reply(body=b" " * 3_000_000 + b"{}"), id="declared length beyond the limit"),
        pytest.param(compressed_twice, id="compressed twice"),
    ],
)
@pytest.mark.parametrize("kind", NER_CLIENTS + ["prosa"])
def test_answer_beyond_the_limit_ends_the_request_with_bounded_memory(kind, make_reply, caplog):
    limit = 256 * 1024
    with LocalServer() as server:
        server.answer(make_reply())
        tracemalloc.start()
        try:
            if kind == "prosa":
                results, errors = prosa_analyze(server.url, caplog, max_answer_bytes=limit)
            else:
                with pytest.raises(AnswerTooLargeError) as raised:
                    ner_analyze(kind, server.url, api_timeout=30.0, max_answer_bytes=limit)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert peak < 16 * limit
    message = f"The answer is larger than max_answer_bytes ({limit} bytes); the request was ended."
    if kind == "prosa":
        assert results == [] and len(errors) == 1
        assert errors[0].startswith(f"Prosa API answer was not read: {message}")
    else:
        assert str(raised.value).startswith(message) and isinstance(raised.value, ValueError)


@pytest.mark.parametrize("kind", NER_CLIENTS + ["prosa"])
def test_answer_of_exactly_the_limit_is_read(server, kind, caplog):
    body = json.dumps(PROSA_ANSWER if kind == "prosa" else NER_ANSWER).encode()
    for limit, readable in ((len(body), True), (len(body) - 1, False)):
        server.answer(Reply(chunks=[body[:10], body[10:]]))  # no declared length: counted while read
        if kind == "prosa":
            results, _ = prosa_analyze(server.url, caplog, max_answer_bytes=limit)
            assert len(results) == int(readable)
        elif readable:
            assert len(ner_analyze(kind, server.url, max_answer_bytes=limit)) == 1
        else:
            with pytest.raises(AnswerTooLargeError):
                ner_analyze(kind, server.url, max_answer_bytes=limit)


def raw_deflate(data: bytes) -> bytes:
    compressor = zlib.compressobj(wbits=-zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


@pytest.mark.parametrize(
    ("coding", "compress"),
    [
        ("gzip", gzip.compress),
        ("x-gzip", gzip.compress),
        ("deflate", zlib.compress),
        ("deflate", raw_deflate),  # sent without the zlib wrapper
        ("gzip, deflate", lambda data: zlib.compress(gzip.compress(data))),
        ("identity", lambda data: data),
    ],
)
@pytest.mark.parametrize("kind", NER_CLIENTS + ["prosa"])
def test_compressed_answers_are_read(server, kind, coding, compress, caplog):
    (entity,) = (PROSA_ANSWER if kind == "prosa" else NER_ANSWER)["entities"]
    # Long enough to inflate over several pieces.
    body = json.dumps({"entities": [{**entity, "note": "x" * 300_000}]}).encode()
    server.answer(Reply(body=compress(body), headers={"Content-Encoding": coding}))
    results = prosa_analyze(server.url, caplog)[0] if kind == "prosa" else ner_analyze(kind, server.url)
    assert len(results) == 1


@pytest.mark.parametrize("kind", NER_CLIENTS)
def test_broken_compression_fails_as_a_decoding_error(server, kind):
    server.answer(Reply(body=gzip.compress(ECHO.encode())[:-12] + b"\x00" * 12, headers={"Content-Encoding": "gzip"}))
    expected = requests.exceptions.ContentDecodingError if kind == "sync" else httpx.DecodingError
    with pytest.raises(expected) as raised:
        ner_analyze(kind, server.url)
    assert "Budi" not in "".join(traceback.format_exception(raised.value))


RECOGNIZERS = {
    "sync": lambda **kw: NorvaneNerApiRemoteRecognizer("http://127.0.0.1:1/ner", **kw),
    "async": lambda **kw: NorvaneNerApiRemoteRecognizerAsync("http://127.0.0.1:1/ner", **kw),
    "prosa": lambda **kw: ProsaRemoteRecognizer("http://127.0.0.1:1/ner", "key", **kw),
}


@pytest.mark.parametrize("kind", list(RECOGNIZERS))
@pytest.mark.parametrize(
    ("value", "error"),
    [(0, ValueError), (-1, ValueError), (True, TypeError), (1.5, TypeError), ("1000", TypeError), (None, TypeError)],
)
def test_answer_limit_is_checked_when_given_and_before_each_request(kind, value, error):
    with pytest.raises(error, match="max_answer_bytes must be a positive int"):
        RECOGNIZERS[kind](max_answer_bytes=value)
    recognizer = RECOGNIZERS[kind]()
    assert recognizer.max_answer_bytes == DEFAULT_MAX_ANSWER_BYTES == 64 * 1024 * 1024
    recognizer.max_answer_bytes = value
    with pytest.raises(error, match="max_answer_bytes must be a positive int"):
        if kind == "async":
            asyncio.run(recognizer.analyze(TEXT))
        else:
            recognizer.analyze(TEXT)
