"""NER API recognizers: answer conversion, the requests client and the pooled httpx client.

Every client test talks to a real server on 127.0.0.1 (see ``_servers``).
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import gc
import logging
import ssl
import time
import warnings
from dataclasses import dataclass
from pathlib import Path

import httpx
import pytest
import requests
import trustme
from _servers import LocalServer, Reply, free_port
from presidio_analyzer import AnalysisExplanation

from pelk_privacy.pii_detector.constants import PELK_PRIVACY_ENTITIES
from pelk_privacy.pii_detector.recognizer.norvane_ner_api_remote_recognizer import (
    NorvaneNerApiRemoteRecognizer,
    NorvaneNerApiRemoteRecognizerAsync,
    NorvaneNerApiRemoteRecognizerBase,
)

LOGGER = "pelk_privacy.pii_detector.recognizer.norvane_ner_api_remote_recognizer"
TEXT = "Budi Santoso tinggal di Jakarta"  # PERSON 0-12, LOCATION 24-31
convert = NorvaneNerApiRemoteRecognizerBase.convert_response_to_recognizer_result
EXPLANATION = NorvaneNerApiRemoteRecognizer.DEFAULT_EXPLANATION


def item(entity_type: str = "PERSON", start=0, end=12, score=0.9, **extra) -> dict:
    return {"entity_type": entity_type, "start": start, "end": end, "score": score, **extra}


def without(entity: dict, *keys: str) -> dict:
    return {k: v for k, v in entity.items() if k not in keys}


def spans(results) -> list[tuple]:
    return [(r.entity_type, r.start, r.end, r.score) for r in results]


ANSWER = {"entities": [item(), item("LOCATION", 24, 31, 0.8)], "model": "ignored"}


# --- conversion ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("answer", "entities", "expected"),
    [
        ({}, None, []),
        ({"entities": []}, None, []),
        ({"entities": {}}, None, []),
        ({"entities": ""}, None, []),
        (ANSWER, None, [("PERSON", 0, 12, 0.9), ("LOCATION", 24, 31, 0.8)]),
        (ANSWER, [], [("PERSON", 0, 12, 0.9), ("LOCATION", 24, 31, 0.8)]),
        (ANSWER, ["LOCATION"], [("LOCATION", 24, 31, 0.8)]),
        (ANSWER, ["location"], []),
        # Types outside the vocabulary come through unchanged, and so do the bounds of the score range.
        ({"entities": [item("SPACESHIP", score=1)]}, None, [("SPACESHIP", 0, 12, 1)]),
        ({"entities": [item(score=0.0)]}, None, [("PERSON", 0, 12, 0.0)]),
        # Duplicates are not merged.
        ({"entities": [item(), item()]}, None, [("PERSON", 0, 12, 0.9)] * 2),
    ],
)
def test_conversion_filters_and_keeps_order(answer, entities, expected, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert spans(convert(entities, answer, "R", EXPLANATION, TEXT)) == expected
    assert caplog.records == []


@pytest.mark.parametrize(
    ("bad_item", "entities", "logged_key"),
    [
        (without(item(), "score"), None, "'score'"),
        (without(item(), "start", "score"), None, "'start'"),
        (without(item(), "entity_type"), None, "'entity_type'"),
        (without(item(), "entity_type"), ["PERSON"], "'entity_type'"),
    ],
)
def test_item_missing_a_key_is_logged_and_skipped(bad_item, entities, logged_key, caplog):
    answer = {"entities": [item(), bad_item, item("LOCATION", 24, 31, 0.8)]}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        results = convert(entities, answer, "R", EXPLANATION, TEXT)
    expected = [("PERSON", 0, 12, 0.9), ("LOCATION", 24, 31, 0.8)]
    assert spans(results) == [e for e in expected if not entities or e[0] in entities]
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.ERROR, f"Error processing entity: {logged_key}")
    ]


@pytest.mark.parametrize(
    "bad_item",
    [
        item(start=5, end=3),  # reversed
        item(start=4, end=4),  # empty
        item(start=-1),
        item(end=len(TEXT) + 1),  # beyond the text
        item(start="0"),  # offsets as JSON strings
        item(end=12.0),
        item(start=False),
        item(score="0.9"),
        item(score=None),
        item(score=True),
        item(score=float("nan")),
        item(score=float("inf")),
        item(score=float("-inf")),
        item(score=1.5),
        item(score=7),
        item(score=-0.1),
        item(score=10**400),  # too large for a float
    ],
)
def test_untrusted_offsets_and_scores_are_skipped_with_a_warning(bad_item, caplog):
    answer = {"entities": [bad_item, item("LOCATION", 24, 31, 0.8)]}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        results = convert(None, answer, "R", EXPLANATION, TEXT)
    assert spans(results) == [("LOCATION", 24, 31, 0.8)]
    assert [r.levelno for r in caplog.records] == [logging.WARNING]
    assert "Budi" not in caplog.text and "PERSON" not in caplog.text


def test_span_at_the_very_end_of_the_text_is_kept():
    results = convert(None, {"entities": [item(start=0, end=len(TEXT))]}, "R", EXPLANATION, TEXT)
    assert spans(results) == [("PERSON", 0, len(TEXT), 0.9)]


@pytest.mark.parametrize(
    ("answer", "message"),
    [
        ({"entities": None}, '"entities" of the NER API answer is a JSON null, not a list of entities'),
        ({"entities": 3}, '"entities" of the NER API answer is a JSON number, not a list of entities'),
        ({"entities": "Budi"}, '"entities" of the NER API answer is a JSON string, not a list of entities'),
        ({"entities": {"e": item()}}, '"entities" of the NER API answer is a JSON object, not a list of entities'),
        ({"entities": [item(), "Budi"]}, "entity 1 of the NER API answer is a JSON string, not an object"),
        ({"entities": [[item()]]}, "entity 0 of the NER API answer is a JSON array, not an object"),
        ({"entities": [None]}, "entity 0 of the NER API answer is a JSON null, not an object"),
        (["Budi", item()], "the NER API answer is a JSON array, not an object"),
    ],
)
def test_answers_of_another_shape_fail_the_call_naming_the_problem(answer, message, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(ValueError) as raised:
        convert(None, answer, "R", EXPLANATION, TEXT)
    assert str(raised.value) == message  # names the place, never quotes the answer
    assert caplog.records == []


@pytest.mark.parametrize("cls", [NorvaneNerApiRemoteRecognizer, NorvaneNerApiRemoteRecognizerAsync])
def test_clients_raise_for_an_answer_of_another_shape(server, cls):
    server.answer(Reply(body=[item()]))
    recognizer = cls(server.url)
    with pytest.raises(ValueError, match="not an object"):
        analyze_once(recognizer) if cls is NorvaneNerApiRemoteRecognizerAsync else recognizer.analyze(TEXT)


def test_explanation_with_a_second_placeholder_fails():
    with pytest.raises(IndexError):
        convert(None, ANSWER, "R", "{} {}", TEXT)


@pytest.mark.parametrize(
    ("cls", "name"),
    [
        (NorvaneNerApiRemoteRecognizer, "NorvaneNerApiRemoteRecognizer"),
        (NorvaneNerApiRemoteRecognizerAsync, "NorvaneNerApiRemoteRecognizerAsync"),
    ],
)
def test_result_fields_name_the_instance_class(cls, name):
    class Custom(cls):
        @staticmethod
        def build_analysis_explanation(recognizer_name, score, explanation):
            raise AssertionError("the conversion uses the base's builder")

    for recognizer, expected_name in ((cls("http://127.0.0.1:1/"), name), (Custom("http://127.0.0.1:1/"), "Custom")):
        assert recognizer.name == expected_name
        (result,) = recognizer._convert_response_to_recognizer_result(None, {"entities": [item()]})
        assert result.recognition_metadata == {"name": "PERSON"}
        explanation = result.analysis_explanation
        assert explanation.recognizer == expected_name and explanation.original_score == 0.9
        assert explanation.textual_explanation == f"Identified as PERSON by {name}'s Named Entity Recognition"


def test_explanation_builders():
    explanation = NorvaneNerApiRemoteRecognizerBase.build_analysis_explanation("R", 0.4, "why")
    assert isinstance(explanation, AnalysisExplanation)
    assert (explanation.recognizer, explanation.original_score, explanation.textual_explanation) == ("R", 0.4, "why")
    own = NorvaneNerApiRemoteRecognizerAsync("http://127.0.0.1:1/")._build_analysis_explanation(0.3, "x")
    assert own.recognizer == "NorvaneNerApiRemoteRecognizerAsync"


# --- construction ---------------------------------------------------------------


@pytest.mark.parametrize("cls", [NorvaneNerApiRemoteRecognizer, NorvaneNerApiRemoteRecognizerAsync])
@pytest.mark.parametrize("empty", [None, [], {}])
def test_construction_defaults(cls, empty):
    first = cls("http://x/ner", supported_entities=empty or None, api_headers=empty or None)
    second = cls("http://x/ner", [], {})
    assert first.get_supported_entities() == list(PELK_PRIVACY_ENTITIES)
    assert first.get_supported_entities() is not second.get_supported_entities()
    assert first.api_headers == {} and first.api_headers is not second.api_headers
    assert (first.api_endpoint, first.version, first.supported_language) == ("http://x/ner", "0.1.0", "en")


def test_construction_keeps_the_callers_objects():
    entities, headers = ["PERSON"], {"Authorization": "Bearer t"}
    recognizer = NorvaneNerApiRemoteRecognizer("http://x/ner", entities, headers, 30)
    assert recognizer.get_supported_entities() is entities and recognizer.api_headers is headers
    assert (recognizer.api_timeout, recognizer.supported_language) == (30, "en")
    assert NorvaneNerApiRemoteRecognizerAsync("http://x/ner", supported_language="id").supported_language == "id"


@pytest.mark.parametrize(
    ("cert", "key", "error"),
    [
        ("c.pem", None, True),
        (None, "k.pem", True),
        ("c.pem", "", True),  # an empty key path would silently send no certificate
        ("", None, False),
        ("", "", False),
        (None, None, False),
        ("c.pem", "k.pem", False),
    ],
)
def test_client_certificate_and_key_come_together(cert, key, error):
    message = "Both 'client_cert_path' and 'client_key_path' must be provided together for mTLS authentication."
    if error:
        with pytest.raises(ValueError) as raised:
            NorvaneNerApiRemoteRecognizerAsync("http://x/ner", client_cert_path=cert, client_key_path=key)
        assert str(raised.value) == message
    else:
        recognizer = NorvaneNerApiRemoteRecognizerAsync("http://x/ner", client_cert_path=cert, client_key_path=key)
        assert recognizer._clients == {}


# --- synchronous client -----------------------------------------------------------


@pytest.fixture
def server():
    with LocalServer() as local:
        local.answer(Reply(body=ANSWER))
        yield local


def test_sync_request_and_results(server):
    recognizer = NorvaneNerApiRemoteRecognizer(server.url + "?v=1", api_headers={"X-Token": "t0k"})
    assert spans(recognizer.analyze(TEXT, ["PERSON"], nlp_artifacts=object())) == [("PERSON", 0, 12, 0.9)]
    (request,) = server.requests
    assert request.path == "/ner?v=1"
    assert request.json() == {"text": TEXT}
    assert request.headers["X-Token"] == "t0k" and request.headers["Content-Type"] == "application/json"


def test_sync_sends_empty_text_and_callers_content_type(server):
    server.answer(Reply(body={}))
    recognizer = NorvaneNerApiRemoteRecognizer(server.url, api_headers={"Content-Type": "application/x-ner"})
    assert recognizer.analyze("") == []
    assert server.requests[0].json() == {"text": ""}
    assert server.requests[0].headers.get_all("Content-Type") == ["application/x-ner"]


def run(recognizer, text: str):
    result = recognizer.analyze(text)
    return asyncio.run(result) if asyncio.iscoroutine(result) else result


@pytest.mark.parametrize("client", [NorvaneNerApiRemoteRecognizer, NorvaneNerApiRemoteRecognizerAsync])
@pytest.mark.parametrize(
    ("text", "sent"),
    [
        # Lone surrogates (a text read with "surrogateescape") go as their JSON escapes.
        ("Budi \udcc3 Santoso", b"Budi \\udcc3 Santoso"),
        ("\ud800", b"\\ud800"),
        ("Jakarta S\u00e9latan \ud83d", None),
        ("", b""),
    ],
)
@pytest.mark.parametrize("content_type", [None, "application/x-ner"])
def test_both_clients_send_any_text_as_json(server, client, text, sent, content_type):
    server.answer(Reply(body={}))
    headers = {"Content-Type": content_type} if content_type else None
    assert run(client(server.url, api_headers=headers), text) == []
    (request,) = server.requests
    assert request.json() == {"text": text}
    assert sent is None or sent in request.body
    assert request.headers.get_all("Content-Type") == [content_type or "application/json"]


def test_sync_attribute_changes_apply_to_the_next_call(server):
    recognizer = NorvaneNerApiRemoteRecognizer("http://127.0.0.1:1/unused")
    recognizer.api_endpoint = server.url
    recognizer.api_headers = {"X-Late": "1"}
    recognizer.analyze(TEXT)
    assert server.requests[0].headers["X-Late"] == "1"


@pytest.mark.parametrize("status", [404, 500, 302, 307])
def test_sync_error_and_redirect_statuses_raise(server, status):
    with LocalServer() as elsewhere:
        server.answer(Reply(status=status, body={"entities": [item()]}, headers={"Location": elsewhere.url}))
        recognizer = NorvaneNerApiRemoteRecognizer(server.url, api_headers={"X-Token": "secret"})
        with pytest.raises(requests.exceptions.HTTPError, match=str(status)):
            recognizer.analyze(TEXT)
        assert elsewhere.requests == []  # neither the text nor the token left for the redirect target


def test_sync_time_out_and_connection_failures(server):
    server.answer(Reply(body=ANSWER, delay=1.0))
    with pytest.raises(requests.exceptions.Timeout):
        NorvaneNerApiRemoteRecognizer(server.url, api_timeout=0.2).analyze(TEXT)
    with pytest.raises(requests.exceptions.ConnectionError):
        NorvaneNerApiRemoteRecognizer(f"http://127.0.0.1:{free_port()}/ner").analyze(TEXT)


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_sync_errors_read_as_the_http_library_words_them(scheme):
    # The pool and connection classes the error names are the library's, not internal ones.
    url = f"{scheme}://127.0.0.1:{free_port()}/ner"
    with pytest.raises(requests.exceptions.ConnectionError) as ours:
        NorvaneNerApiRemoteRecognizer(url).analyze(TEXT)
    with pytest.raises(requests.exceptions.ConnectionError) as plain:
        requests.post(url, json={"text": TEXT}, timeout=5)
    assert str(ours.value) == str(plain.value)
    assert str(ours.value).startswith(f"{scheme.upper()}ConnectionPool(host='127.0.0.1'")


def test_many_invalid_entities_log_a_line_each_for_the_first_ten_then_their_count(caplog):
    bad = [item(score=2.0)] * 20 + [without(item(), "score")] * 5
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        results = convert(None, {"entities": [*bad, item("LOCATION", 24, 31, 0.8)]}, "R", EXPLANATION, TEXT)
    assert spans(results) == [("LOCATION", 24, 31, 0.8)]
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, "Skipping entity with invalid offsets or score in the NER API answer")
    ] * 10 + [(logging.WARNING, "Skipped 15 more invalid entities of the NER API answer")]


def test_sync_offsets_are_checked_against_the_posted_text(server):
    server.answer(Reply(body={"entities": [item(end=40), item("LOCATION", 24, 31, 0.8)]}))
    assert spans(NorvaneNerApiRemoteRecognizer(server.url).analyze(TEXT)) == [("LOCATION", 24, 31, 0.8)]


# --- asynchronous client ----------------------------------------------------------


def test_async_reuses_one_client_and_connection_per_loop(server):
    recognizer = NorvaneNerApiRemoteRecognizerAsync(server.url, api_headers={"X-Token": "t0k"})

    async def scenario():
        assert recognizer._client is None
        first = await recognizer.analyze(TEXT, ["LOCATION"])
        client = recognizer._client
        second = await recognizer.analyze(TEXT)
        assert recognizer._client is client and list(recognizer._clients) == [asyncio.get_running_loop()]
        await recognizer.close()
        return first, second

    first, second = asyncio.run(scenario())
    assert spans(first) == [("LOCATION", 24, 31, 0.8)] and len(second) == 2
    assert second[0].analysis_explanation.recognizer == "NorvaneNerApiRemoteRecognizerAsync"
    assert [r.client_port for r in server.requests] == [server.requests[0].client_port] * 2
    assert server.requests[0].json() == {"text": TEXT} and server.requests[0].headers["X-Token"] == "t0k"
    assert recognizer._clients == {}


def test_async_concurrent_first_use_shares_one_client(server):
    recognizer = NorvaneNerApiRemoteRecognizerAsync(server.url)
    clients = []
    original = recognizer._get_client

    async def spy():
        clients.append(await original())
        return clients[-1]

    recognizer._get_client = spy

    async def scenario():
        async with recognizer:
            return await asyncio.gather(*(recognizer.analyze(TEXT) for _ in range(5)))

    assert all(len(results) == 2 for results in asyncio.run(scenario()))
    assert len({id(client) for client in clients}) == 1


def test_async_keeps_a_client_per_loop_and_closes_it_with_its_loop(server, caplog):
    recognizer = NorvaneNerApiRemoteRecognizerAsync(server.url)
    first_loop = asyncio.new_event_loop()
    try:
        first_loop.run_until_complete(recognizer.analyze(TEXT))
        (first,) = [entry.client for entry in recognizer._clients.values()]

        async def on_second_loop():
            results = await recognizer.analyze(TEXT)
            assert recognizer._client is not first and len(recognizer._clients) == 2
            return recognizer._client, results

        with caplog.at_level(logging.WARNING, logger=LOGGER):
            second, results = asyncio.run(on_second_loop())  # no close: the loop's shutdown closes it
        assert len(results) == 2 and second.is_closed and caplog.records == []
        assert not first.is_closed and list(recognizer._clients) == [first_loop]
        first_loop.run_until_complete(recognizer.analyze(TEXT))  # the first loop's connection again
        ports = [r.client_port for r in server.requests]
        assert ports[0] == ports[2] != ports[1]
    finally:
        first_loop.run_until_complete(first_loop.shutdown_asyncgens())
        first_loop.close()
    assert first.is_closed and recognizer._clients == {}


def test_async_failing_close_of_a_stale_client_is_logged(server, caplog):
    recognizer = NorvaneNerApiRemoteRecognizerAsync(server.url)
    loop = asyncio.new_event_loop()
    loop.run_until_complete(recognizer.analyze(TEXT))
    loop.close()  # without shutting down: the client stays, bound to a closed loop

    async def on_new_loop():
        results = await recognizer.analyze(TEXT)
        await recognizer.close()
        return results

    with warnings.catch_warnings():
        # The stale connections belong to the closed loop and can only be dropped.
        warnings.simplefilter("ignore", ResourceWarning)
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            assert len(asyncio.run(on_new_loop())) == 2
        gc.collect()
    messages = [r.getMessage() for r in caplog.records]
    assert messages == ["Failed to close stale async HTTP client: Event loop is closed"]
    assert recognizer._clients == {}


def test_async_recognizer_serves_two_loops_at_once(server):
    """A TextAnalyzer's background loop and the application's loop share one recognizer."""
    from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

    recognizer = NorvaneNerApiRemoteRecognizerAsync(server.url, api_timeout=5.0)
    # The first request, sent from the background loop, is still waiting for
    # its answer while the application's loop sends its own.
    server.responder = lambda request: Reply(body=ANSWER, delay=0.5 if len(server.requests) == 1 else 0.0)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        slow = pool.submit(TextAnalyzer._resolve_awaitable, recognizer.analyze(TEXT))
        deadline = time.monotonic() + 5
        while not server.requests and time.monotonic() < deadline:
            time.sleep(0.01)

        async def application():
            return [len(await recognizer.analyze(TEXT)) for _ in range(3)]

        assert asyncio.run(application()) == [2, 2, 2]
        assert len(slow.result()) == 2
    background = TextAnalyzer._resolve_awaitable(recognizer._get_client())
    assert not background.is_closed and len(recognizer._clients) == 1
    TextAnalyzer._close_async_awaitable_runner()  # the background loop shuts down
    assert background.is_closed and recognizer._clients == {}


def test_async_close_and_context_manager_states(server):
    recognizer = NorvaneNerApiRemoteRecognizerAsync(server.url)

    async def scenario():
        await recognizer.close()  # nothing to close
        with pytest.raises(KeyError):
            async with recognizer as entered:
                assert entered is recognizer and recognizer._client is None
                await recognizer.analyze(TEXT)
                raise KeyError("inside")
        assert recognizer._clients == {}
        await recognizer.close()
        assert len(await recognizer.analyze(TEXT)) == 2  # usable after close
        client = recognizer._client

        async def broken_close():
            raise OSError("cannot close")

        real_close, client.aclose = client.aclose, broken_close
        with pytest.raises(OSError):
            await recognizer.close()
        assert recognizer._client is client
        client.aclose = real_close
        await recognizer.close()

    asyncio.run(scenario())


def test_async_time_outs_are_fixed_when_the_client_is_made(server):
    recognizer = NorvaneNerApiRemoteRecognizerAsync(server.url, api_timeout=5.0)

    async def scenario():
        await recognizer.analyze(TEXT)
        recognizer.api_timeout = 0.2
        server.answer(Reply(body=ANSWER, delay=0.6))
        assert len(await recognizer.analyze(TEXT)) == 2  # old client, old time-out
        await recognizer.close()
        with pytest.raises(httpx.ReadTimeout):
            await recognizer.analyze(TEXT)
        assert recognizer._client is not None  # the client stays after a failed call
        await recognizer.close()

    asyncio.run(scenario())


@pytest.mark.parametrize("status", [404, 500, 302])
def test_async_error_and_redirect_statuses_raise(server, status):
    with LocalServer() as elsewhere:
        server.answer(Reply(status=status, body=ANSWER, headers={"Location": elsewhere.url}))

        async def scenario():
            async with NorvaneNerApiRemoteRecognizerAsync(server.url, api_headers={"X-Token": "s"}) as recognizer:
                await recognizer.analyze(TEXT)

        with pytest.raises(httpx.HTTPStatusError, match=str(status)):
            asyncio.run(scenario())
        assert elsewhere.requests == []


def test_async_without_a_running_loop_raises():
    coroutine = NorvaneNerApiRemoteRecognizerAsync("http://127.0.0.1:1/")._get_client()
    with pytest.raises(RuntimeError):
        coroutine.send(None)


# --- TLS -------------------------------------------------------------------------


@dataclass
class Pki:
    ca: str
    other_ca: str
    client_cert: str
    client_key: str
    server_context: ssl.SSLContext
    mtls_server_context: ssl.SSLContext


@pytest.fixture(scope="module")
def pki(tmp_path_factory) -> Pki:
    folder: Path = tmp_path_factory.mktemp("pki")
    ca, other_ca = trustme.CA(), trustme.CA()
    client = ca.issue_cert("client.example")
    ca.cert_pem.write_to_path(folder / "ca.pem")
    other_ca.cert_pem.write_to_path(folder / "other.pem")
    client.cert_chain_pems[0].write_to_path(folder / "client.pem")
    client.private_key_pem.write_to_path(folder / "client.key")
    contexts = []
    for demand_client_cert in (False, True):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert("127.0.0.1").configure_cert(context)
        if demand_client_cert:
            ca.configure_trust(context)
            context.verify_mode = ssl.CERT_REQUIRED
        contexts.append(context)
    return Pki(
        str(folder / "ca.pem"), str(folder / "other.pem"), str(folder / "client.pem"),
        str(folder / "client.key"), *contexts,
    )


def analyze_once(recognizer: NorvaneNerApiRemoteRecognizerAsync):
    async def scenario():
        async with recognizer:
            return await recognizer.analyze(TEXT)

    return asyncio.run(scenario())


def test_https_with_the_given_ca_file(pki):
    with LocalServer(pki.server_context) as tls_server:
        tls_server.answer(Reply(body=ANSWER))
        assert len(analyze_once(NorvaneNerApiRemoteRecognizerAsync(tls_server.url, ca_cert_path=pki.ca))) == 2
        with pytest.raises(httpx.ConnectError, match="CERTIFICATE_VERIFY_FAILED"):
            analyze_once(NorvaneNerApiRemoteRecognizerAsync(tls_server.url, ca_cert_path=pki.other_ca))
        with pytest.raises(httpx.ConnectError, match="CERTIFICATE_VERIFY_FAILED"):
            analyze_once(NorvaneNerApiRemoteRecognizerAsync(tls_server.url, ca_cert_path=""))  # default trust store
        assert len(tls_server.requests) == 1


def test_mutual_tls(pki):
    with LocalServer(pki.mtls_server_context) as tls_server:
        tls_server.answer(Reply(body=ANSWER))
        with_cert = NorvaneNerApiRemoteRecognizerAsync(
            tls_server.url, ca_cert_path=pki.ca, client_cert_path=pki.client_cert, client_key_path=pki.client_key
        )
        assert len(analyze_once(with_cert)) == 2
        assert tls_server.handshake_errors == []
        # Under TLS 1.3 the refusal arrives with the first read, which httpx
        # reports either as its own transport error or as the raw SSL alert.
        with pytest.raises((httpx.TransportError, ssl.SSLError)):
            analyze_once(NorvaneNerApiRemoteRecognizerAsync(tls_server.url, ca_cert_path=pki.ca))
        # The server sends its alert before its own thread records the failed
        # handshake, so the client can see the refusal first.
        deadline = time.monotonic() + 5
        while not tls_server.handshake_errors and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(tls_server.requests) == 1 and len(tls_server.handshake_errors) == 1


def test_client_that_cannot_be_built_leaves_no_client(tmp_path):
    recognizer = NorvaneNerApiRemoteRecognizerAsync("https://127.0.0.1:1/", ca_cert_path=str(tmp_path / "missing.pem"))
    with pytest.raises(OSError):
        analyze_once(recognizer)
    assert recognizer._clients == {}
