"""Prosa recognizer: request, the four logged failure kinds, filtering and answer conversion."""

from __future__ import annotations

import logging

import pytest
import requests
from _servers import LocalServer, Reply, free_port

from pelk_privacy.pii_detector.constants import DEFAULT_PROSA_SUPPORTED_PII_ENTITIES, Entities, ProsaNERConstant
from pelk_privacy.pii_detector.recognizer._remote._remote_answer import MalformedAnswerError
from pelk_privacy.pii_detector.recognizer.prosa_remote_recognizer import ProsaRemoteRecognizer

LOGGER = "pelk_privacy.pii_detector.recognizer.prosa_remote_recognizer"
TEXT = "Budi bertemu Siti di Jakarta pada 3 Mei"  # Budi 0-4, Siti 13-17, Jakarta 21-28, 3 Mei 34-39
API_KEY = "prosa-secret-key"
convert = ProsaRemoteRecognizer._convert_response_to_recognizer_result


def entity(code: str, begin, length) -> dict:
    return {"begin_offset": begin, "length": length, "type": code, "name": "ignored"}


ANSWER = {
    "entities": [entity("PER", 0, 4), entity("PER", 13, 4), entity("LOC", 21, 7)],
    "dates": [entity("DTE", 34, 5)],
}


def spans(results) -> list[tuple]:
    return [(r.entity_type, r.start, r.end, r.score) for r in results]


# --- conversion ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        ({}, []),
        ({"a": [], "b": []}, []),
        ({"x": ""}, []),
        (
            ANSWER,  # member by member, entity by entity
            [("PERSON", 0, 4, 0.5), ("PERSON", 13, 17, 0.5), ("LOCATION", 21, 28, 0.5), ("DATE_TIME", 34, 39, 0.5)],
        ),
        ({"e": [entity("ORG", 0, 4)]}, [("ORGANIZATION", 0, 4, 0.5)]),
        ({"e": [entity("PER", 0, 4), entity("PER", 0, 4)]}, [("PERSON", 0, 4, 0.5)] * 2),
        # Null offsets and unknown codes are skipped before anything else is read.
        ({"e": [{"begin_offset": None}, entity("PER", 3, None), entity("LOC", 21, 7)]}, [("LOCATION", 21, 28, 0.5)]),
        ({"e": [entity("per", 0, 4), entity("XYZ", 0, 4), entity(None, 0, 4)]}, []),
    ],
)
def test_conversion(answer, expected, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        results = convert(answer, text=TEXT)
    assert spans(results) == expected
    assert caplog.records == []


def test_converted_result_fields():
    (result,) = convert({"e": [entity("PER", 0, 4)]}, text=TEXT)
    assert result.entity_type is Entities.PERSON and result.recognition_metadata == {"name": "PERSON"}
    assert result.analysis_explanation is None and isinstance(result.score, float)


@pytest.mark.parametrize(
    "bad",
    [
        entity("PER", 0, 0),  # empty span
        entity("PER", -1, 4),
        entity("PER", 4, -2),
        entity("PER", 36, 5),  # beyond the text
        entity("PER", "0", "4"),  # would concatenate to "04"
        entity("PER", 0, 4.0),
        entity("PER", True, 3),
    ],
)
def test_untrusted_spans_are_skipped_with_a_warning(bad, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        results = convert({"e": [bad, entity("LOC", 21, 7)]}, text=TEXT)
    assert spans(results) == [("LOCATION", 21, 28, 0.5)]
    assert [r.levelno for r in caplog.records] == [logging.WARNING]
    assert "Budi" not in caplog.text


def test_many_invalid_spans_log_a_line_each_for_the_first_ten_then_their_count(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        results = convert({"a": [entity("PER", -1, 4)] * 8, "b": [entity("PER", 0, 0)] * 8}, text=TEXT)
    assert results == []
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, "Skipping entity with invalid offsets in the Prosa API answer")
    ] * 10 + [(logging.WARNING, "Skipped 6 more invalid entities of the Prosa API answer")]


MALFORMED = [
    ({"e": [{"begin_offset": 3}]}, 'entity 0 of member 0 of the Prosa API answer has no "length" member'),
    (
        {"e": [entity("PER", 0, 4), {"begin_offset": 3, "length": 2}]},
        'entity 1 of member 0 of the Prosa API answer has no "type" member',
    ),
    ({"a": [], "e": [{"type": "PER"}]}, 'entity 0 of member 1 of the Prosa API answer has no "begin_offset" member'),
    ([entity("PER", 0, 4)], "the Prosa API answer is a JSON array, not an object"),
    ({"e": None}, "member 0 of the Prosa API answer is a JSON null, not a list of entities"),
    ({"a": [], "e": "Budi"}, "member 1 of the Prosa API answer is a JSON string, not a list of entities"),
    ({"e": [entity("PER", 0, 4), "Budi"]}, "entity 1 of member 0 of the Prosa API answer is a JSON string, not an object"),
    (
        {"e": [entity(["PER"], 0, 4)]},
        '"type" of entity 0 of member 0 of the Prosa API answer is a JSON array, not a string',
    ),
]


@pytest.mark.parametrize(("answer", "message"), MALFORMED)
def test_conversion_of_answers_of_another_shape_names_the_problem(answer, message):
    with pytest.raises(MalformedAnswerError) as raised:
        convert(answer, text=TEXT)
    assert str(raised.value) == message


# --- requests against a local server ---------------------------------------------


@pytest.fixture
def server():
    with LocalServer() as local:
        local.answer(Reply(body=ANSWER))
        yield local


@pytest.mark.parametrize(
    ("entities", "expected"),
    [
        (None, [("PERSON", 0, 4, 0.5), ("PERSON", 13, 17, 0.5), ("LOCATION", 21, 28, 0.5)]),
        ([], []),
        (["DATE_TIME"], [("DATE_TIME", 34, 39, 0.5)]),
    ],
)
def test_analyze_posts_the_text_and_filters(server, entities, expected):
    recognizer = ProsaRemoteRecognizer(server.url, API_KEY)
    assert spans(recognizer.analyze(TEXT, entities, nlp_artifacts=object())) == expected
    (request,) = server.requests
    assert request.path == "/ner"
    assert list(request.json().items()) == [("version", "v2"), ("text", TEXT)]
    assert request.headers["Content-Type"] == "application/json"
    assert request.headers["User-Agent"] == "PELK-Privacy"
    assert request.headers["x-api-key"] == API_KEY


def test_a_lone_surrogate_is_sent_as_its_json_escape_as_by_the_ner_clients(server):
    server.answer(Reply(body={}))
    text = "Budi \udcc3 Santoso"  # a text read with "surrogateescape"
    assert ProsaRemoteRecognizer(server.url, API_KEY).analyze(text) == []
    (request,) = server.requests
    assert b'"Budi \\udcc3 Santoso"' in request.body and request.json()["text"] == text


def test_callers_entity_list_is_the_filter_and_the_supported_list(server):
    chosen = ["DATE_TIME"]
    recognizer = ProsaRemoteRecognizer(server.url, API_KEY, chosen)
    assert recognizer.get_supported_entities() is chosen and recognizer.supported_entities is chosen
    assert spans(recognizer.analyze(TEXT)) == [("DATE_TIME", 34, 39, 0.5)]


def test_construction_defaults():
    first, second = ProsaRemoteRecognizer("u", "k"), ProsaRemoteRecognizer("", "")
    assert first.get_supported_entities() is DEFAULT_PROSA_SUPPORTED_PII_ENTITIES
    assert second.get_supported_entities() is first.get_supported_entities()
    assert first.get_supported_entities() == ["PERSON", "ORGANIZATION", "LOCATION"]
    assert (first.name, first.supported_language, first.version) == ("ProsaRemoteRecognizer", "id", "1.0")
    assert list(first.headers) == ["Content-Type", "User-Agent", "x-api-key"]


def analyze_logged(recognizer: ProsaRemoteRecognizer, caplog) -> tuple[list, list[tuple[int, str]]]:
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        results = recognizer.analyze(TEXT)
    records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert API_KEY not in caplog.text and "Budi" not in caplog.text
    return results, records


@pytest.mark.parametrize("status", [401, 500, 302, 307])
def test_error_and_redirect_statuses_are_logged(server, status, caplog):
    with LocalServer() as elsewhere:
        server.answer(Reply(status=status, body=ANSWER, headers={"Location": elsewhere.url}))
        results, records = analyze_logged(ProsaRemoteRecognizer(server.url, API_KEY), caplog)
        assert elsewhere.requests == []  # the key and the text stay with the configured host
    assert results == [] and records == [(logging.ERROR, f"Prosa API returned {status}")]


def test_unreachable_host_is_logged(caplog):
    url = f"http://127.0.0.1:{free_port()}/ner"
    results, records = analyze_logged(ProsaRemoteRecognizer(url, API_KEY), caplog)
    assert results == [] and records == [(logging.ERROR, f"Failed to connect to Prosa API at {url}")]


@pytest.mark.parametrize(
    ("reply", "problem"),
    [
        (Reply(body=b"\x1f\x8b not gzip", headers={"Content-Encoding": "gzip"}), "compressed body is broken"),
        (Reply(headers={f"X-Header-{number}": "1" for number in range(101)}), "got more than 100 headers"),
        (Reply(headers={"X-Long": "x" * 65_537}), "got more than 65536 bytes when reading header line"),
        (Reply(interim=b"HTTP/1.1 2x0 OK\r\n\r\n"), "the status line is not HTTP"),
        (Reply(interim=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), "InvalidChunkLength"),
    ],
    ids=["broken-gzip", "101-headers", "header-line-over-64-kib", "status-line-not-http", "broken-chunk"],
)
def test_an_answer_that_cannot_be_read_is_logged_as_such(server, reply, problem, caplog):
    # The connection worked: what failed is the answer.
    server.answer(reply)
    results, records = analyze_logged(ProsaRemoteRecognizer(server.url, API_KEY), caplog)
    assert results == [] and len(records) == 1
    level, line = records[0]
    assert level == logging.ERROR and line.startswith("Prosa API answer was not read: ") and problem in line


def test_read_time_out_is_logged(server, monkeypatch, caplog):
    monkeypatch.setattr(ProsaNERConstant, "RESPONSE_TIMEOUT", 0.2)
    server.answer(Reply(body=ANSWER, delay=1.0))
    results, records = analyze_logged(ProsaRemoteRecognizer(server.url, API_KEY), caplog)
    assert results == [] and records == [(logging.ERROR, f"Request to Prosa API at {server.url} timed out")]


def test_connect_time_out_counts_as_connection_failure(monkeypatch, caplog):
    # A connect time-out cannot be provoked on loopback; raise it where requests would.
    def send(*args, **kwargs):
        raise requests.exceptions.ConnectTimeout("connect timed out")

    monkeypatch.setattr(requests.adapters.HTTPAdapter, "send", send)
    results, records = analyze_logged(ProsaRemoteRecognizer("http://prosa.invalid/ner", API_KEY), caplog)
    assert results == [] and records == [(logging.ERROR, "Failed to connect to Prosa API at http://prosa.invalid/ner")]


def test_other_request_errors_are_logged_with_their_message(monkeypatch, caplog):
    def send(*args, **kwargs):
        raise requests.exceptions.RequestException("cannot send the request")

    monkeypatch.setattr(requests.adapters.HTTPAdapter, "send", send)
    url = "http://prosa.invalid/ner"
    results, records = analyze_logged(ProsaRemoteRecognizer(url, API_KEY), caplog)
    assert results == []
    assert records == [
        (logging.ERROR, f"Failed to connect to Prosa API at {url} due to unexpected error: cannot send the request")
    ]


@pytest.mark.parametrize(("answer", "message"), MALFORMED)
def test_answer_of_another_shape_is_logged_and_gives_no_results(server, answer, message, caplog):
    server.answer(Reply(body=answer))
    results, records = analyze_logged(ProsaRemoteRecognizer(server.url, API_KEY), caplog)
    assert results == [] and records == [(logging.ERROR, f"Prosa API answer has an unexpected structure: {message}")]


def test_recognizer_stays_usable_after_a_failure(server, caplog):
    recognizer = ProsaRemoteRecognizer(server.url, API_KEY)
    server.answer(Reply(status=503))
    assert analyze_logged(recognizer, caplog)[0] == []
    server.answer(Reply(body=ANSWER))
    assert len(recognizer.analyze(TEXT)) == 3

