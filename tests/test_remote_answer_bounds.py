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
import os
import pickle
import subprocess
import sys
import traceback
import tracemalloc
import zlib

import httpx
import pytest
import requests
from _remote_costs import outcome, serving, start_call
from _servers import LocalServer, Reply

from pelk_privacy.pii_detector.recognizer._remote._remote_answer import (
    DEFAULT_MAX_ANSWER_BYTES,
    AnswerTooLargeError,
    Deadline,
    MalformedAnswerError,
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


LONG_INTEGER = b"1234567890" * 500
SKIPPED = {
    "ner": "Skipping entity with invalid offsets or score in the NER API answer",
    "prosa": "Skipping entity with invalid offsets in the Prosa API answer",
}


@pytest.mark.parametrize("digits", [21, 5_000])
@pytest.mark.parametrize("kind", NER_CLIENTS + ["prosa"])
def test_long_integers_cost_no_more_than_their_entity(server, kind, digits, caplog):
    # Where nothing reads them they are passed over; as an offset, length or score they skip their entity alone.
    number = LONG_INTEGER[:digits]
    if kind == "prosa":
        entities = [
            b'{"begin_offset": 0, "length": 4, "type": "PER", "id": ' + LONG_INTEGER + b"}",
            b'{"begin_offset": 0, "length": ' + number + b', "type": "PER"}',
            b'{"begin_offset": 0, "length": 4, "type": ' + number + b"}",  # no type code: skipped silently
        ]
    else:
        entities = [
            b'{"entity_type": "PERSON", "start": 0, "end": 12, "score": 0.9, "id": ' + LONG_INTEGER + b"}",
            b'{"entity_type": "PERSON", "start": ' + number + b', "end": 12, "score": 0.9}',
            b'{"entity_type": "PERSON", "start": 0, "end": 12, "score": ' + number + b"}",
        ]
    trace = b"" if kind == "prosa" else b'"trace": -' + LONG_INTEGER + b", "  # Prosa reads every member
    body = b"{" + trace + b'"entities": [' + b", ".join(entities) + b"]}"
    server.answer(Reply(body=body))
    with caplog.at_level(logging.DEBUG):
        results = prosa_analyze(server.url, caplog)[0] if kind == "prosa" else ner_analyze(kind, server.url)
    assert [(result.start, result.end) for result in results] == [(0, 4) if kind == "prosa" else (0, 12)]
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    skipped = SKIPPED["prosa" if kind == "prosa" else "ner"]
    assert warnings == [skipped] * (1 if kind == "prosa" else 2)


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


# --- the exchange: interim answers, statuses --------------------------------------

INTERIM = [
    pytest.param(b"HTTP/1.1 103 Early Hints\r\nLink: </hints.css>; rel=preload\r\n\r\n", id="103"),
    pytest.param(
        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n",
        id="100, 102 and 103",
    ),
]


@pytest.mark.parametrize("interim", INTERIM)
@pytest.mark.parametrize("kind", NER_CLIENTS + ["prosa"])
def test_interim_answers_are_passed_over_for_the_final_one(server, kind, interim, caplog):
    if kind == "prosa":
        server.answer(Reply(body=PROSA_ANSWER, interim=interim))
        results, errors = prosa_analyze(server.url, caplog)
        assert (len(results), errors) == (1, [])
    else:
        server.answer(Reply(body=NER_ANSWER, interim=interim))
        assert len(ner_analyze(kind, server.url)) == 1


@pytest.mark.parametrize("kind", ["sync", "prosa"])
def test_a_final_101_is_refused_as_a_status_naming_it(server, kind, caplog):
    # httpx refuses it too, as a protocol error: nothing was asked to switch.
    switching = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n"
    server.answer(Reply(body=NER_ANSWER, interim=switching))
    if kind == "prosa":
        assert prosa_analyze(server.url, caplog) == ([], ["Prosa API returned 101"])
        return
    with pytest.raises(requests.exceptions.HTTPError, match="^Response 101 carries no answer for url: ") as raised:
        ner_analyze(kind, server.url)
    assert raised.value.response.status_code == 101


ERROR_PAGE = b"<p>Internal error, please try again later</p>\n" * 100  # 4.6 KB
ERROR_PAGE_LIMIT = 1_000


def redirect_inflating_to_69_mb() -> Reply:
    body = gzip.compress(ERROR_PAGE * 15_000, 9)
    return Reply(status=302, body=body, headers={"Location": "/elsewhere", "Content-Encoding": "gzip"})


@pytest.mark.parametrize(
    "make_reply",
    [
        pytest.param(lambda: Reply(status=500, body=ERROR_PAGE), id="500 of a declared length"),
        pytest.param(lambda: Reply(status=404, chunks=[ERROR_PAGE[:700], ERROR_PAGE[700:]]), id="404 chunked"),
        pytest.param(
            lambda: Reply(status=503, body=gzip.compress(ERROR_PAGE * 1000), headers={"Content-Encoding": "gzip"}),
            id="503 inflating to 4.6 MB",
        ),
        pytest.param(redirect_inflating_to_69_mb, id="302 inflating to 69 MB"),
    ],
)
@pytest.mark.parametrize("kind", NER_CLIENTS + ["prosa"])
def test_a_failure_status_with_a_long_body_is_reported_as_that_status(server, kind, make_reply, caplog):
    reply = make_reply()
    server.answer(reply)
    tracemalloc.start()
    try:
        if kind == "prosa":
            outcome = prosa_analyze(server.url, caplog, max_answer_bytes=ERROR_PAGE_LIMIT)
        else:
            expected = requests.exceptions.HTTPError if kind == "sync" else httpx.HTTPStatusError
            with pytest.raises(expected) as raised:
                ner_analyze(kind, server.url, max_answer_bytes=ERROR_PAGE_LIMIT)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4 * 1024 * 1024  # the body is read no further than the limit
    if kind == "prosa":
        assert outcome == ([], [f"Prosa API returned {reply.status}"])
        return
    assert str(reply.status) in str(raised.value)
    assert raised.value.response.status_code == reply.status
    assert raised.value.response.content == ERROR_PAGE[:ERROR_PAGE_LIMIT]  # decoded, and cut


def test_async_connection_after_a_cut_error_page_is_not_reused_half_read(server):
    # The first request gets a page far longer than the limit, every later one the answer.
    first, later = Reply(status=500, body=ERROR_PAGE * 100), Reply(body=NER_ANSWER)
    server.responder = lambda request: first if len(server.requests) == 1 else later

    async def scenario():
        async with NorvaneNerApiRemoteRecognizerAsync(server.url, max_answer_bytes=ERROR_PAGE_LIMIT) as recognizer:
            with pytest.raises(httpx.HTTPStatusError):
                await recognizer.analyze(TEXT)
            return await recognizer.analyze(TEXT)

    assert len(asyncio.run(scenario())) == 1


# --- answers within the limit: bounded in time and memory all the same --------------------

COST_LIMIT = 16 * 1024 * 1024
COST_TIMEOUT = 3.0


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        # Millions of entities without a member, and one valid entity repeated: read once each.
        ("empty objects", {"sync": "0 results", "async": "0 results", "prosa": "0 results", "analyzer": "0 results"}),
        ("one NER entity repeated", {"sync": "1 results", "async": "1 results", "analyzer": "1 results"}),
        ("one Prosa entity repeated", {"prosa": "1 results"}),
    ],
)
def test_an_answer_within_the_limit_ends_in_time_with_bounded_memory(answer, expected, offline_spacy_model):
    # The server and each client run in processes of their own: the client's peak memory is its own.
    with serving(answer, COST_LIMIT) as url:
        calls = {kind: start_call(kind, url, COST_TIMEOUT, COST_LIMIT, offline_spacy_model) for kind in expected}
        outcomes = {kind: outcome(call) for kind, call in calls.items()}
    assert {kind: found["outcome"] for kind, found in outcomes.items()} == expected
    for found in outcomes.values():
        assert found["seconds"] < COST_TIMEOUT + 5
        assert found["growth"] < 4 * COST_LIMIT


def test_reading_an_answer_past_the_deadline_fails_as_a_time_out(server, monkeypatch, caplog):
    # Whatever step of reading or converting the clock runs out at, each client reports its time-out.
    def out_of_time(self):
        raise TimeoutError("the request ran out of its time-out")

    monkeypatch.setattr(Deadline, "step", out_of_time)
    server.answer(Reply(body=NER_ANSWER))
    for kind, expected in (("sync", requests.exceptions.ReadTimeout), ("async", httpx.ReadTimeout)):
        with pytest.raises(expected, match=r"did not complete within its time-out of 60.0 seconds"):
            ner_analyze(kind, server.url)
    server.answer(Reply(body=PROSA_ANSWER))
    results, errors = prosa_analyze(server.url, caplog)
    assert results == [] and errors == [f"Request to Prosa API at {server.url} timed out"]


@pytest.mark.parametrize(
    ("convert", "answer"),
    [
        (
            lambda answer, deadline: NorvaneNerApiRemoteRecognizer("http://127.0.0.1:1/ner")
            ._convert_response_to_recognizer_result(None, answer, text=TEXT, deadline=deadline),
            NER_ANSWER,
        ),
        (
            lambda answer, deadline: ProsaRemoteRecognizer._convert_response_to_recognizer_result(
                answer, text=TEXT, deadline=deadline
            ),
            PROSA_ANSWER,
        ),
    ],
)
def test_conversion_stops_at_the_deadline(convert, answer):
    (entity,) = answer["entities"]
    many = {"entities": [entity] * 5_000}
    assert len(convert(many, Deadline(60))) == 5_000
    with pytest.raises(TimeoutError):
        convert(many, Deadline(0))


def raw_deflate(data: bytes) -> bytes:
    compressor = zlib.compressobj(wbits=-zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


def gzip_members(data: bytes) -> bytes:
    # As concatenated gzip files are: a member whose output ends inside a piece, an empty one, the rest.
    return gzip.compress(data[:70_000]) + gzip.compress(b"") + gzip.compress(data[70_000:])


@pytest.mark.parametrize(
    ("coding", "compress"),
    [
        ("gzip", gzip.compress),
        ("x-gzip", gzip.compress),
        ("deflate", zlib.compress),
        ("deflate", raw_deflate),  # sent without the zlib wrapper
        ("gzip, deflate", lambda data: zlib.compress(gzip.compress(data))),
        ("identity", lambda data: data),
        ("gzip", gzip_members),
        ("x-gzip", lambda data: gzip.compress(data[:10]) + gzip.compress(data[10:])),
        ("deflate, gzip", lambda data: gzip_members(zlib.compress(data))),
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


@pytest.mark.parametrize(
    ("coding", "compress", "after"),
    [
        pytest.param("gzip", gzip.compress, b"garbage", id="gzip and garbage"),
        pytest.param("gzip", gzip_members, b"\x00garbage", id="gzip members and garbage"),
        pytest.param("deflate", zlib.compress, b"\x00", id="deflate and more"),
        pytest.param("deflate", raw_deflate, b"{}", id="raw deflate and more"),
        # What cannot yet be told from the start of another member: refused once the answer ends there.
        pytest.param("gzip", gzip.compress, b"\n", id="gzip and a line break"),
        pytest.param("gzip", gzip.compress, b"X", id="gzip and one byte"),
        pytest.param("gzip", gzip_members, gzip.compress(b"")[:2], id="gzip and 2 bytes of a header"),
        pytest.param("x-gzip", gzip.compress, gzip.compress(b"")[:10], id="gzip and 10 bytes of a header"),
        pytest.param("gzip", lambda data: gzip.compress(data)[:-1], b"", id="gzip cut short"),
        pytest.param("deflate", lambda data: zlib.compress(data)[:-1], b"", id="deflate cut short"),
    ],
)
@pytest.mark.parametrize("kind", NER_CLIENTS + ["prosa"])
def test_data_after_the_compressed_body_fails_as_a_decoding_error(server, kind, coding, compress, after, caplog):
    (entity,) = (PROSA_ANSWER if kind == "prosa" else NER_ANSWER)["entities"]
    body = json.dumps({"entities": [{**entity, "note": "x" * 100_000}]}).encode()
    server.answer(Reply(body=compress(body) + after, headers={"Content-Encoding": coding}))
    broken = "The answer's compressed body is broken: "
    if kind == "prosa":
        results, errors = prosa_analyze(server.url, caplog)
        assert results == [] and len(errors) == 1
        assert errors[0].startswith("Prosa API answer was not read: " + broken)
        return
    expected = requests.exceptions.ContentDecodingError if kind == "sync" else httpx.DecodingError
    with pytest.raises(expected, match=broken):
        ner_analyze(kind, server.url)


# Codings that none of the HTTP libraries decodes, as peers send them; a
# coding is named only when it is one registered for HTTP.
UNDECODED = [
    ("snappy", "in an unknown content coding, which this client does not decode"),
    ("gzip, snappy", "in an unknown content coding, which this client does not decode"),
    ("GZIP,,Compress", "in the content coding 'compress', which this client does not decode"),
    ("x-gzip, EXI", "in the content coding 'exi', which this client does not decode"),
    (ECHO, "in an unknown content coding, which this client does not decode"),
]


@pytest.mark.parametrize(("coding", "problem"), UNDECODED)
@pytest.mark.parametrize("kind", NER_CLIENTS + ["prosa"])
def test_an_answer_in_a_coding_the_client_does_not_decode_fails_naming_the_coding(
    server, kind, coding, problem, caplog
):
    body = json.dumps(PROSA_ANSWER if kind == "prosa" else NER_ANSWER).encode()
    server.answer(Reply(body=gzip.compress(body), headers={"Content-Encoding": coding}))
    if kind == "prosa":
        results, errors = prosa_analyze(server.url, caplog)
        assert results == [] and len(errors) == 1
        assert errors[0].startswith(f"Prosa API answer was not read: The answer is {problem}; the request was ended.")
        assert "Budi" not in caplog.text
        return
    with pytest.raises(MalformedAnswerError) as raised:
        ner_analyze(kind, server.url)
    assert str(raised.value).startswith(f"The answer is {problem}; the request was ended. The client decodes ")
    assert "Budi" not in "".join(traceback.format_exception(raised.value))


@pytest.mark.parametrize("kind", NER_CLIENTS[1:])
def test_async_client_asks_for_the_codings_it_decodes_unless_the_caller_asks(server, kind):
    server.answer(Reply(body=NER_ANSWER))
    assert len(ner_analyze(kind, server.url)) == 1
    assert server.requests[-1].headers["Accept-Encoding"] == "gzip, deflate"
    # The caller's own choice is sent; an answer in a coding the client cannot undo names it.
    server.answer(Reply(body=b"\x8b\x0b", headers={"Content-Encoding": "br"}))
    with pytest.raises(MalformedAnswerError, match="in the content coding 'br'"):
        ner_analyze(kind, server.url, api_headers={"accept-encoding": "br"})
    assert server.requests[-1].headers.get_all("Accept-Encoding") == ["br"]


# Stand-ins for the optional compression modules that many packages pull in:
# with them importable, httpx asks for "br" and "zstd" by default, and urllib3
# decodes "br". The stand-in's "compression" turns every byte over.
_STAND_IN_BROTLI = """
class error(Exception):
    pass


def compress(data):
    return bytes(byte ^ 0x5A for byte in data)


class Decompressor:
    def __init__(self):
        self._pending = b""

    def process(self, data, output_buffer_limit=-1):
        self._pending += compress(data)
        cut = output_buffer_limit if output_buffer_limit and output_buffer_limit > 0 else len(self._pending)
        piece, self._pending = self._pending[:cut], self._pending[cut:]
        return piece

    def can_accept_more_data(self):
        return not self._pending

    def is_finished(self):
        return not self._pending
"""
_WITH_STAND_INS = """
import asyncio, gzip, json
import brotli
from _remote_costs import outcome, serving, start_call
from _servers import LocalServer, Reply
from pelk_privacy.pii_detector.recognizer.norvane_ner_api_remote_recognizer import (
    NorvaneNerApiRemoteRecognizer, NorvaneNerApiRemoteRecognizerAsync,
)

ANSWER = json.dumps({"entities": [{"entity_type": "PERSON", "start": 0, "end": 4, "score": 0.9}]}).encode()


def reply(request):
    # As a standard server does: the coding the client asked for first among those it knows.
    offered = [coding.strip() for coding in request.headers.get("Accept-Encoding", "").split(",")]
    if "br" in offered:
        return Reply(body=brotli.compress(ANSWER), headers={"Content-Encoding": "br"})
    return Reply(body=gzip.compress(ANSWER), headers={"Content-Encoding": "gzip"})


async def analyze_async(url):
    async with NorvaneNerApiRemoteRecognizerAsync(url) as recognizer:
        return await recognizer.analyze("Budi pergi")


with LocalServer() as server:
    server.responder = reply
    found = [len(NorvaneNerApiRemoteRecognizer(server.url).analyze("Budi pergi")), len(asyncio.run(analyze_async(server.url)))]
    print(json.dumps({"found": found, "offered": [r.headers["Accept-Encoding"] for r in server.requests]}))
"""


def test_clients_read_the_answer_to_what_they_ask_for_with_brotli_and_zstandard_importable(tmp_path):
    (tmp_path / "brotli.py").write_text(_STAND_IN_BROTLI)
    (tmp_path / "zstandard.py").write_text("class ZstdError(Exception):\n    pass\n")
    tests = os.path.dirname(os.path.abspath(__file__))
    completed = subprocess.run(
        [sys.executable, "-c", _WITH_STAND_INS],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(tmp_path), tests])},
    )
    assert completed.returncode == 0, completed.stderr[-2000:]
    outcome = json.loads(completed.stdout.splitlines()[-1])
    assert outcome["found"] == [1, 1]
    sync_offer, async_offer = outcome["offered"]
    assert "br" in sync_offer.split(", ")  # urllib3 decodes it, a bounded piece at a time
    assert async_offer == "gzip, deflate"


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
