"""Settings of the remote recognizers are checked before anything is sent.

Endpoint, headers (the Prosa key among them) and time-outs are checked when a
NER API recognizer is built and again before each request, since callers may
change them in between; the Prosa recognizer logs a setting it cannot use as
one of its failures and gives no results. No error or log line quotes a
header value or any part of a URL's user information.
"""

from __future__ import annotations

import asyncio
import logging
import traceback
from fractions import Fraction

import pytest
from _servers import LocalServer, Reply

from pelk_privacy.pii_detector.constants import ProsaNERConstant
from pelk_privacy.pii_detector.recognizer.norvane_ner_api_remote_recognizer import (
    NorvaneNerApiRemoteRecognizer,
    NorvaneNerApiRemoteRecognizerAsync,
)
from pelk_privacy.pii_detector.recognizer.prosa_remote_recognizer import ProsaRemoteRecognizer

TEXT = "Budi Santoso tinggal di Jakarta"
KEY = "pk-live-7f3c9a1e55d04b2a"
PROSA_LOGGER = "pelk_privacy.pii_detector.recognizer.prosa_remote_recognizer"
NER_CLIENTS = [NorvaneNerApiRemoteRecognizer, NorvaneNerApiRemoteRecognizerAsync]


def full_report(error: BaseException) -> str:
    """Everything an error shows: its traceback with the chain, and its arguments."""
    return "".join(traceback.format_exception(error)) + repr(error.args) + repr(vars(error))


def analyze(recognizer):
    if isinstance(recognizer, NorvaneNerApiRemoteRecognizerAsync):

        async def scenario():
            async with recognizer:
                return await recognizer.analyze(TEXT)

        return asyncio.run(scenario())
    return recognizer.analyze(TEXT)


def prosa_line(recognizer: ProsaRemoteRecognizer, caplog) -> str:
    with caplog.at_level(logging.DEBUG):  # every logger, every level
        assert recognizer.analyze(TEXT) == []
    (line,) = [r.getMessage() for r in caplog.records if r.name == PROSA_LOGGER]
    assert line.startswith("Prosa API request not sent: ")
    return caplog.text + line


@pytest.fixture
def server():
    with LocalServer() as local:
        local.answer(Reply(body={"entities": []}))
        yield local


# --- header values and the Prosa key ------------------------------------------------

# Values no HTTP library sends as given, or sends other than the peer reads
# them: a key read from a file with its line break, surrounding white space, a
# typographic quote pasted with the key (outside Latin-1), a letter outside
# ASCII (inside Latin-1), NUL.
REFUSED = [KEY + "\n", " " + KEY, KEY + "\r\n", "\t" + KEY + " ", KEY + "\u2019", "k\u00e9y-" + KEY, KEY + "\x00"]


@pytest.mark.parametrize("key", REFUSED)
@pytest.mark.parametrize("cls", NER_CLIENTS)
def test_ner_clients_refuse_a_header_that_cannot_be_sent_naming_it_not_its_value(server, cls, key, caplog):
    with pytest.raises(ValueError) as built:
        cls(server.url, api_headers={"Accept": "*/*", "X-Api-Key": key})
    recognizer = cls(server.url, api_headers={"Accept": "*/*"})
    recognizer.api_headers["X-Api-Key"] = key  # held by reference: a later change counts
    with caplog.at_level(logging.DEBUG), pytest.raises(ValueError) as sent:
        analyze(recognizer)
    for raised in (built, sent):
        assert type(raised.value) is ValueError
        assert str(raised.value).startswith("The value of header 'X-Api-Key' of 'api_headers' cannot be sent: use printable ASCII")
        assert KEY not in full_report(raised.value)
    assert KEY not in caplog.text and server.requests == []


@pytest.mark.parametrize(
    ("headers", "error", "message"),
    [
        ({"X-Api-Key": 12345}, TypeError, "The value of header 'X-Api-Key' of 'api_headers' must be a str or bytes, not int."),
        ({"X-Api-Key": b"k\xe9y"}, ValueError, "The value of header 'X-Api-Key' of 'api_headers' cannot be sent"),
        # A whole header line given as its name: the name is not quoted either.
        ({f"X-Api-Key: {KEY}": ""}, ValueError, "Header name 0 of 'api_headers' is not a valid HTTP header name"),
        ({"Accept": "*/*", 5: KEY}, TypeError, "Header name 1 of 'api_headers' must be a str or bytes, not int."),
        ([("X-Api-Key", KEY)], TypeError, "'api_headers' must be a mapping of header names to values, not list."),
    ],
)
@pytest.mark.parametrize("cls", NER_CLIENTS)
def test_ner_clients_refuse_headers_of_the_wrong_kind(cls, headers, error, message):
    with pytest.raises(error) as raised:
        cls("http://127.0.0.1:9/ner", api_headers=headers)
    assert str(raised.value).startswith(message) and KEY not in full_report(raised.value)


@pytest.mark.parametrize("key", REFUSED)
def test_prosa_logs_a_key_that_cannot_be_sent_and_gives_no_results(server, key, caplog):
    logged = prosa_line(ProsaRemoteRecognizer(server.url, key), caplog)
    assert "The value of header 'x-api-key' of 'headers' cannot be sent" in logged
    assert KEY not in logged and server.requests == []


def test_prosa_checks_the_headers_as_they_are_when_it_sends(server, caplog):
    recognizer = ProsaRemoteRecognizer(server.url, KEY)
    recognizer.headers["x-api-key"] = KEY + "\u2019"
    assert KEY not in prosa_line(recognizer, caplog) and server.requests == []
    recognizer.headers["x-api-key"] = KEY
    assert recognizer.analyze(TEXT) == [] and server.requests[0].headers["x-api-key"] == KEY


# --- endpoints ------------------------------------------------------------------

# User information that a parser reads as host, port, path, query or
# fragment; URLs without a scheme, host or usable port. None of the pieces in
# URL_SECRETS may show up anywhere.
URL_SECRETS = ("svcUser", "Pw1", "Pw2", "4711")
BAD_URLS = [
    ("http://svcUser:Pw1#Pw2@127.0.0.1:9/ner", "it holds a '#'"),
    ("http://svcUser:Pw1?Pw2@127.0.0.1:9/ner", "its port is not a number from 1 to 65535"),
    ("http://svcUser:Pw1/Pw2@127.0.0.1:9/ner", "its port is not a number from 1 to 65535"),
    ("http://svcUser:4711/Pw2@127.0.0.1:9/ner", "it holds an '@' after the host"),
    ("http://svcUser:4711?Pw2@127.0.0.1:9/ner", "it holds an '@' after the host"),
    ("svcUser:Pw1@127.0.0.1/ner", "it does not start with http:// or https://"),
    ("ftp://svcUser:Pw1@127.0.0.1/ner", "it does not start with http:// or https://"),
    ("http://svcUser:Pw1@/ner", "it has no host"),
    ("http://svcUser:Pw1@127.0.0.1:99999/ner", "its port is not a number from 1 to 65535"),
    ("http://svcUser:Pw1@127.0.0.1:0/ner", "its port is not a number from 1 to 65535"),
    ("http://svcUser:Pw1@[::1/ner", "it cannot be read as a URL"),
    ("http://svcUser:Pw1@127.0.0.1:9/ner\n", "it holds a control character"),
]


def assert_no_url_secret(text: str) -> None:
    assert [secret for secret in URL_SECRETS if secret in text] == []


@pytest.mark.parametrize(("url", "problem"), BAD_URLS)
@pytest.mark.parametrize("cls", NER_CLIENTS)
def test_ner_clients_refuse_an_endpoint_they_cannot_read_quoting_no_part_of_it(server, cls, url, problem, caplog):
    with pytest.raises(ValueError) as built:
        cls(url)
    recognizer = cls(server.url)
    recognizer.api_endpoint = url
    with caplog.at_level(logging.DEBUG), pytest.raises(ValueError) as sent:
        analyze(recognizer)
    assert str(built.value).startswith(f"'api_url' is not a usable URL: {problem}")
    assert str(sent.value).startswith(f"'api_endpoint' is not a usable URL: {problem}")
    for raised in (built, sent):
        assert type(raised.value) is ValueError and "percent-encode" in str(raised.value)
        assert_no_url_secret(full_report(raised.value))
    assert_no_url_secret(caplog.text)


@pytest.mark.parametrize("cls", [*NER_CLIENTS, ProsaRemoteRecognizer])
def test_an_at_sign_after_the_host_is_refused_saying_how_to_write_it(server, cls, monkeypatch, caplog):
    base = server.url.removesuffix("/ner")
    for url in (base + "/v1/users/@me/ner", base + "/ner?tenant=ops@corp.example"):
        if cls is ProsaRemoteRecognizer:
            logged = prosa_line(ProsaRemoteRecognizer(url, KEY), caplog)
            caplog.clear()
        else:
            with pytest.raises(ValueError) as raised:
                cls(url)
            logged = str(raised.value)
        assert "it holds an '@' after the host" in logged
        assert "write an '@' in the path or query as %40 too" in logged
    # Written so, it reaches the service as given.
    url = base + "/v1/users/%40me/ner?tenant=ops%40corp.example"
    analyze(ProsaRemoteRecognizer(url, KEY) if cls is ProsaRemoteRecognizer else cls(url))
    assert [request.path for request in server.requests] == ["/v1/users/%40me/ner?tenant=ops%40corp.example"]


@pytest.mark.parametrize(("url", "problem"), BAD_URLS)
def test_prosa_logs_an_endpoint_it_cannot_read_quoting_no_part_of_it(url, problem, caplog):
    logged = prosa_line(ProsaRemoteRecognizer(url, KEY), caplog)
    assert f"'prosa_api_url' is not a usable URL: {problem}" in logged
    assert_no_url_secret(logged)


@pytest.mark.parametrize("cls", [*NER_CLIENTS, ProsaRemoteRecognizer])
def test_an_endpoint_that_is_not_text_is_refused(cls, caplog):
    if cls is ProsaRemoteRecognizer:
        assert "'prosa_api_url' must be a str holding an http or https URL, not bytes." in prosa_line(
            cls(b"http://127.0.0.1:9/ner", KEY), caplog
        )
    else:
        with pytest.raises(TypeError, match="'api_url' must be a str holding an http or https URL, not bytes"):
            cls(b"http://127.0.0.1:9/ner")


# --- credentials given twice --------------------------------------------------

TOKEN = "Bearer sk-abc123"


@pytest.mark.parametrize("name", ["Authorization", "authorization", b"AUTHORIZATION"])
@pytest.mark.parametrize("cls", NER_CLIENTS)
def test_ner_clients_refuse_url_credentials_with_an_authorization_header(server, cls, name, caplog):
    url = server.url.replace("http://", "http://svcUser:Pw1@")
    message = (
        "'{}' holds user information, sent as basic authentication, and 'api_headers' an 'Authorization' "
        "header, which it would replace: give the credentials one way, in the URL or in the header."
    )
    with pytest.raises(ValueError) as built:
        cls(url, api_headers={"Accept": "*/*", name: TOKEN})
    assert str(built.value) == message.format("api_url")
    # Either one alone is sent; the combination made later is refused before sending.
    recognizer = cls(url, api_headers={"Accept": "*/*"})
    assert analyze(recognizer) == [] and server.requests[0].headers["Authorization"].startswith("Basic ")
    recognizer.api_headers[name] = TOKEN
    with caplog.at_level(logging.DEBUG), pytest.raises(ValueError) as sent:
        analyze(recognizer)
    assert str(sent.value) == message.format("api_endpoint")
    recognizer.api_endpoint = server.url
    assert analyze(recognizer) == []
    assert [request.headers["Authorization"] for request in server.requests[1:]] == [TOKEN]
    for raised in (built, sent):
        assert_no_url_secret(full_report(raised.value))
        assert "sk-abc123" not in full_report(raised.value)
    assert_no_url_secret(caplog.text)


def test_prosa_logs_url_credentials_with_an_authorization_header(server, caplog):
    recognizer = ProsaRemoteRecognizer(server.url.replace("http://", "http://svcUser:Pw1@"), KEY)
    recognizer.headers["Authorization"] = TOKEN
    logged = prosa_line(recognizer, caplog)
    assert "'prosa_api_url' holds user information, sent as basic authentication, and 'headers'" in logged
    assert_no_url_secret(logged)
    assert "sk-abc123" not in logged and server.requests == []


# --- time-outs ------------------------------------------------------------------

BAD_TIME_OUTS = [
    (float("nan"), ValueError),
    (float("inf"), ValueError),
    (0, ValueError),
    (-1.5, ValueError),
    ("2", TypeError),
    ((1, 2), TypeError),
    (True, TypeError),
    (None, TypeError),
    (Fraction(3, 2), TypeError),  # the socket layer cannot use it
    (1_000_000.001, ValueError),  # beyond the longest time-out
    (10**12, ValueError),  # the socket layer overflows
    (1e300, ValueError),
]
TIME_OUT_SETTINGS = [
    (NorvaneNerApiRemoteRecognizer, "api_timeout"),
    (NorvaneNerApiRemoteRecognizerAsync, "api_timeout"),
    (NorvaneNerApiRemoteRecognizerAsync, "api_connect_timeout"),
]


@pytest.mark.parametrize(("value", "error"), BAD_TIME_OUTS)
@pytest.mark.parametrize(("cls", "argument"), TIME_OUT_SETTINGS)
def test_ner_clients_refuse_a_time_out_that_is_not_a_positive_finite_number(server, cls, argument, value, error):
    with pytest.raises(error, match=f"^'{argument}' must be a "):
        cls(server.url, **{argument: value})
    recognizer = cls(server.url)
    setattr(recognizer, argument, value)
    with pytest.raises(error, match=f"^'{argument}' must be a "):
        analyze(recognizer)
    assert server.requests == []


@pytest.mark.parametrize(("value", "error"), BAD_TIME_OUTS)
def test_prosa_logs_a_time_out_it_cannot_use(server, value, error, monkeypatch, caplog):
    monkeypatch.setattr(ProsaNERConstant, "RESPONSE_TIMEOUT", value)
    assert "'ProsaNERConstant.RESPONSE_TIMEOUT' must be a " in prosa_line(ProsaRemoteRecognizer(server.url, KEY), caplog)
    assert server.requests == []


# --- what is still accepted -------------------------------------------------------


@pytest.mark.parametrize(
    ("url", "headers", "time_out"),
    [
        ("HTTP://svc%40corp:p%23ss%2Fw%3Fd@127.0.0.1:{port}/ner?v=1&email=a%40b", {"X-Key": b"k-1"}, 1),
        ("http://127.0.0.1:{port}/ner", {"X-Empty": "", "X-Inner": "two words", "Accept": "*/*"}, 1.5),
        ("http://user:p@ss@127.0.0.1:{port}/ner", None, 0.5),  # an "@" in the password is read as meant
        ("http://127.0.0.1:{port}/ner", {"Authorization": "Bearer t"}, 1_000_000),  # the longest time-out
    ],
)
@pytest.mark.parametrize("cls", [*NER_CLIENTS, ProsaRemoteRecognizer])
def test_settings_every_library_reads_as_given_are_sent(server, cls, url, headers, time_out, monkeypatch):
    url = url.format(port=server.url.split(":")[2].split("/")[0])
    if cls is ProsaRemoteRecognizer:
        monkeypatch.setattr(ProsaNERConstant, "RESPONSE_TIMEOUT", time_out)
        recognizer = cls(url, KEY)
        recognizer.headers.update(headers or {})
    else:
        recognizer = cls(url, api_headers=headers, api_timeout=time_out)
    assert analyze(recognizer) == []
    (request,) = server.requests
    assert request.path.startswith("/ner")
