"""API keys, header values and URL credentials never reach a log line or a raised error text."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import json
import logging
import threading
import time
import traceback
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest
import requests
from _servers import LocalServer, RawPeer, Reply, free_port
from hypothesis import assume, given
from hypothesis import strategies as st

from pelk_privacy.pii_detector.recognizer._remote._redaction import (
    REDACTED,
    mask_quoted_urls,
    mask_url,
    redact,
    redacted_error,
    secret_forms,
)
from pelk_privacy.pii_detector.recognizer._remote._remote_answer import MalformedAnswerError
from pelk_privacy.pii_detector.recognizer.norvane_ner_api_remote_recognizer import (
    NorvaneNerApiRemoteRecognizer,
    NorvaneNerApiRemoteRecognizerAsync,
)
from pelk_privacy.pii_detector.recognizer.prosa_remote_recognizer import ProsaRemoteRecognizer

TEXT = "Budi Santoso tinggal di Jakarta"
KEY = "pk-live-7f3c9a1e55d04b2a"
PROSA_LOGGER = "pelk_privacy.pii_detector.recognizer.prosa_remote_recognizer"
def everything_logged(caplog) -> str:
    return "\n".join(f"{r.name} {r.levelname} {r.getMessage()}" for r in caplog.records)


def full_report(error: BaseException) -> str:
    return "".join(traceback.format_exception(error)) + repr(error.args)


@pytest.fixture
def server():
    with LocalServer() as local:
        local.answer(Reply(body={"entities": []}))
        yield local


def test_stale_client_close_failure_is_logged_without_header_values(server, caplog):
    # The key goes both as a header and in the query, beside a further query value.
    url = f"{server.url}?api_key={KEY}&token=t0kenV4lue"
    recognizer = NorvaneNerApiRemoteRecognizerAsync(url, api_headers={"X-Api-Key": KEY})
    loop = asyncio.new_event_loop()
    loop.run_until_complete(recognizer.analyze(TEXT))
    (stale,) = [entry.client for entry in recognizer._clients.values()]
    loop.run_until_complete(stale.aclose())  # on its own loop, where it can close
    loop.close()  # without shutting down: the recognizer still holds the client

    async def refuse():
        raise OSError(f"cannot close a client of {url} sending {KEY!r}")

    stale.aclose = refuse

    async def on_second_loop():
        async with recognizer:
            return await recognizer.analyze(TEXT)

    with caplog.at_level(logging.DEBUG):
        assert asyncio.run(on_second_loop()) == []
    assert (
        f"Failed to close stale async HTTP client: cannot close a client of {server.url}?api_key=***&token=*** "
        "sending '***'"
    ) in everything_logged(caplog)
    assert KEY not in everything_logged(caplog) and "t0kenV4lue" not in everything_logged(caplog)


# --- URL credentials in the Prosa recognizer's log lines --------------------------


@pytest.mark.parametrize(
    ("url", "masked"),
    [
        ("http://127.0.0.1:8080/ner", "http://127.0.0.1:8080/ner"),
        ("https://user:s3cret@prosa.example/ner", "https://***@prosa.example/ner"),
        ("https://us@r:p@ss@prosa.example/ner?x", "https://***@prosa.example/ner?***"),
        ("https://prosa.example/ner?key=s3cret&v=2#part", "https://prosa.example/ner?key=***&v=***#part"),
        ("https://prosa.example/ner?key=&token", "https://prosa.example/ner?key=&***"),
        ("https://prosa.example/a@b/ner", "https://prosa.example/a@b/ner"),
    ],
)
def test_mask_url(url, masked):
    assert mask_url(url) == masked


@pytest.mark.parametrize(
    ("text", "masked"),
    [
        ("see http://u:p@h/x and ftp://a@b", "see http://***@h/x and ftp://***@b"),
        ("1a2+b://u:p@h", "1a2+b://***@h"),
        ("123://u@h", "123://u@h"),
        ("x-https://u@h?k=v", "x-https://***@h?k=***"),
        # The text after a query, once its values are masked, or after an empty one.
        ("(url=http://h/ner?k=***&a=): Error", "(url=http://h/ner?k=***&a=): Error"),
        ("(url=http://h/ner?***): Error", "(url=http://h/ner?***): Error"),
        ("(url=http://h/ner?k=***x):", "(url=http://h/ner?k=***"),
    ],
)
def test_mask_quoted_urls(text, masked):
    assert mask_quoted_urls(text) == masked


def test_mask_quoted_urls_costs_the_same_for_one_long_word_as_for_many_short_ones():
    # A peer chooses what some library records quote (a header line it could not parse).
    def cost(text: str) -> float:
        start = time.perf_counter()
        assert mask_quoted_urls(text) == text
        return time.perf_counter() - start

    words = cost("ab " * 20_000)
    assert cost("ab" * 30_000) < 20 * words + 0.05


def prosa_lines(url: str, caplog) -> str:
    with caplog.at_level(logging.DEBUG, logger=PROSA_LOGGER):
        assert ProsaRemoteRecognizer(url, KEY).analyze(TEXT) == []
    lines = [r.getMessage() for r in caplog.records if r.name == PROSA_LOGGER]
    assert len(lines) == 1
    return lines[0]


def test_prosa_masks_url_credentials_when_it_cannot_connect(caplog):
    from _servers import free_port

    url = f"http://user:s3cret@127.0.0.1:{free_port()}/ner?key=t0ken"
    assert prosa_lines(url, caplog) == "Failed to connect to Prosa API at " + mask_url(url)


def test_prosa_masks_url_credentials_in_a_time_out_line(server, monkeypatch, caplog):
    from pelk_privacy.pii_detector.constants import ProsaNERConstant

    monkeypatch.setattr(ProsaNERConstant, "RESPONSE_TIMEOUT", 0.2)
    server.answer(Reply(delay=1.0))
    url = server.url.replace("http://", "http://user:s3cret@") + "?key=t0ken"
    line = prosa_lines(url, caplog)
    assert line == f"Request to Prosa API at {mask_url(url)} timed out"
    assert "s3cret" not in line and "t0ken" not in line


def test_prosa_masks_url_credentials_inside_a_quoted_error(monkeypatch, caplog):
    url = "http://user:s3cret@127.0.0.1:9/ner?key=t0ken"

    def send(self, request, **kwargs):
        raise requests.exceptions.RequestException(f"cannot send to {url} nor to {request.url}")

    monkeypatch.setattr(requests.adapters.HTTPAdapter, "send", send)
    line = prosa_lines(url, caplog)
    assert line == (
        "Failed to connect to Prosa API at http://***@127.0.0.1:9/ner?key=*** due to unexpected error: "
        "cannot send to http://***@127.0.0.1:9/ner?key=*** nor to http://127.0.0.1:9/ner?key=***"
    )


# --- the redaction helpers --------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "secrets", "expected"),
    [
        ("header value: 'pk-1\\n'", ["pk-1\n"], "header value: '***'"),
        ("value b' pk-1'", [" pk-1"], "value b'***'"),
        ("got ('X', 12345)", [12345], "got ('X', ***)"),
        ("got b'k\\xc3\\xa9y'", ["kéy"], "got b'***'"),
        ("host='127.0.0.1', port=41235, X=1", ["1"], "host='127.0.0.***', port=41235, X=***"),
        ("token abcdef and abc", ["abc", "abcdef"], "token *** and ***"),
        ("nothing here", ["   ", ""], "nothing here"),
    ],
)
def test_redact_covers_the_forms_libraries_quote(text, secrets, expected):
    assert redact(text, secret_forms(secrets)) == expected


QUOTED_TEXT = "Budi 'Santoso' S\u00e9latan\n"


@pytest.mark.parametrize(
    "shown",
    [
        f"text: {QUOTED_TEXT}",
        json.dumps({"text": QUOTED_TEXT}),  # a body sent back, as requests sends it
        repr(json.dumps({"text": QUOTED_TEXT}, ensure_ascii=False).encode()),  # as httpx sends it, in a header
        repr(RuntimeError(f"illegal header line: {bytearray(QUOTED_TEXT.strip().encode())!r}")),  # lost its end
        repr(QUOTED_TEXT.encode().decode("latin-1")),  # bytes a library read as Latin-1
    ],
)
def test_request_secrets_find_the_text_in_the_forms_libraries_show_it(shown):
    from pelk_privacy.pii_detector.recognizer._remote._redaction import RequestSecrets

    # The key on a line of its own: a quoted line a library could not read is left out to the end of the line.
    masked = RequestSecrets("http://127.0.0.1:9/ner", secret_forms([KEY]), QUOTED_TEXT).mask(f"{shown}\n{KEY}")
    assert "Santoso" not in masked and KEY not in masked and masked.endswith("\n***")


def _utf8(text: str) -> bytes:
    return text.encode("utf-8", "backslashreplace")  # a lone surrogate as sent, escaped


# How the libraries show a text a peer sent back: in a body as either client
# sends it, in a header's bytes, in an error quoting a header line, in bytes
# read as Latin-1.
LIBRARY_RENDERINGS = [
    pytest.param(lambda text: text, id="as-is"),
    pytest.param(repr, id="repr"),
    pytest.param(lambda text: json.dumps({"text": text}), id="sync-body"),
    pytest.param(
        lambda text: repr(_utf8(json.dumps({"text": text}, ensure_ascii=False, separators=(",", ":")))),
        id="async-body-in-a-header",
    ),
    pytest.param(
        lambda text: repr(RuntimeError(f"illegal header line: {bytearray(_utf8(text.strip()))!r}")),
        id="error-quoting-a-header-line",
    ),
    pytest.param(lambda text: repr(_utf8(text).decode("latin-1")), id="bytes-read-as-latin-1"),
]


# Quotes, escapes, white space, characters outside ASCII and lone surrogates, often.
_TRICKY = st.sampled_from("a '\"\\\n\t\u00e9\u20ac\ud800\U0001f600")


@pytest.mark.parametrize("render", LIBRARY_RENDERINGS)
@given(text=st.text(_TRICKY | st.characters(), min_size=1))
def test_request_secrets_find_any_text_however_a_library_shows_it(render, text):
    from pelk_privacy.pii_detector.recognizer._remote._redaction import RequestSecrets

    trimmed = text.strip()
    # A text the rendering would show without it, or that the mask itself writes, proves nothing;
    # nor does one made only of the quotes and brackets that frame a rendering, which may stand there too.
    assume(trimmed and trimmed not in render("") and trimmed not in REDACTED)
    assume(not set(trimmed) <= set("()'\"\\"))
    masked = RequestSecrets(None, (), text).mask(render(text))
    # All of the text is gone, and nothing else: the rendering of the mask
    # itself, but for the escapes and quotes the text made a library choose.
    assert shape(masked) == shape(render(REDACTED))


def shape(shown: str) -> str:
    return shown.replace("\\", "").replace('"', "'")


def test_request_secrets_work_out_the_forms_of_a_long_text_only_for_a_text_as_long():
    from pelk_privacy.pii_detector.recognizer._remote._redaction import RequestSecrets

    secrets = RequestSecrets(None, (), "Budi Santoso " * 100_000)
    assert secrets.mask("receive_response_headers.complete") == "receive_response_headers.complete"
    assert secrets._text_forms is None


# How urllib3 and h11 quote a line they cannot read, with what they write after it.
PEER_LINE_QUOTES = [
    lambda line: f"InvalidChunkLength(got length {line!r}, 0 bytes read) END",
    lambda line: f"illegal chunk header: {bytearray(line)!r} END",
    lambda line: f"illegal status line: {line!r} END",
]
# An error's repr, and a tuple or list of its arguments; beside a quote, the
# repr around a line is quoted in the other kind of quote than the line's.
QUOTED_AGAIN = [
    repr,
    lambda text: repr((text, text)),
    lambda text: repr([text]),
    lambda text: repr((text, "'")),
    lambda text: repr((text, '"')),
]
# Lines of the characters a repr escapes, or that end it.
PEER_LINES = st.lists(st.sampled_from([b"a", b"\\", b"'", b'"', b" ", b"\r\n", "\u00e9".encode()]), max_size=12).map(
    b"".join
)


@given(
    line=st.one_of(PEER_LINES, st.binary(max_size=30)),
    quote=st.sampled_from(PEER_LINE_QUOTES),
    quoted_again=st.lists(st.sampled_from(QUOTED_AGAIN), max_size=3),
    name_first=st.booleans(),
)
def test_a_peers_line_is_left_out_of_a_text_and_what_stands_around_it_kept(line, quote, quoted_again, name_first):
    from pelk_privacy.pii_detector.recognizer._remote._redaction import RequestSecrets

    assume(b"END" not in line)
    text = quote(b"Budi" + line if name_first else line + b"Budi")
    for again in quoted_again:
        text = again(text)
    masked = RequestSecrets(None).mask(text)
    assert "Budi" not in masked
    assert masked.count(REDACTED) == masked.count("END") == text.count("END")


def test_redacted_error_keeps_class_and_attributes_and_drops_the_chain():
    request = requests.Request("POST", "http://x/").prepare()
    try:
        try:
            raise ValueError(f"inner {KEY}")
        except ValueError as inner:
            raise requests.exceptions.InvalidHeader(f"bad {KEY!r}", request=request) from inner
    except requests.exceptions.InvalidHeader as error:
        original = error
    scrubbed = redacted_error(original, secret_forms([KEY]))
    assert type(scrubbed) is requests.exceptions.InvalidHeader and scrubbed.request is request
    assert str(scrubbed) == "bad '***'" and KEY not in full_report(scrubbed)
    untouched = requests.exceptions.ConnectionError("refused")
    assert redacted_error(untouched, secret_forms([KEY])) is untouched


class _Picky(ValueError):
    """Built from more than its message, as httpx's status error is."""

    def __init__(self, name: str, *, value: str) -> None:
        super().__init__(f"{name} refused {value!r}")


class _Worded(ValueError):
    """Words its text itself instead of showing its arguments."""

    def __str__(self) -> str:
        return f"refused {self.args[0]!r}"


@pytest.mark.parametrize(
    ("error", "kind", "text"),
    [
        (_Picky("X-Api-Key", value=KEY), _Picky, "X-Api-Key refused '***'"),
        # A class whose text cannot be set keeps its builtin family.
        (_Worded(KEY), ValueError, "refused '***'"),
    ],
)
def test_redacted_error_of_a_class_not_built_from_its_message(error, kind, text):
    error.detail = "kept"
    scrubbed = redacted_error(error, secret_forms([KEY]))
    assert type(scrubbed) is kind and str(scrubbed) == text
    assert kind is ValueError or scrubbed.detail == "kept"


# --- URL credentials in library log lines and in raised errors ---------------------

PASSWORD, TOKEN = "S3cretPassw0rd", "t0kenV4lue"
URL_SECRETS = ("svc-user", "svc%40corp", "svc@corp", PASSWORD, TOKEN, "p\u00e4ss")
# User information as given, percent-encoded in the URL, and as sent: every
# client sends the same bytes, UTF-8 outside ASCII, as basic authentication
# names its charset.
USERINFO = [
    ("svc-user:" + PASSWORD, b"svc-user:" + PASSWORD.encode()),
    ("svc%40corp:" + PASSWORD + "%3Ax", b"svc@corp:" + PASSWORD.encode() + b":x"),
    ("svc-user:p\u00e4ss" + PASSWORD, "svc-user:p\u00e4ss".encode() + PASSWORD.encode()),
    ("svc-user:p%C3%A4ss%E2%80%99" + PASSWORD, "svc-user:p\u00e4ss\u2019".encode() + PASSWORD.encode()),
    ("svc-user:p%E4ss" + PASSWORD, b"svc-user:p\xe4ss" + PASSWORD.encode()),  # escapes are bytes, UTF-8 or not
]


def with_credentials(url: str, userinfo: str = USERINFO[0][0]) -> str:
    return url.replace("http://", f"http://{userinfo}@") + f"?api_key={TOKEN}&v=2"


def run_client(kind: str, url: str):
    if kind == "sync":
        return NorvaneNerApiRemoteRecognizer(url).analyze(TEXT)
    if kind == "async":

        async def scenario():
            async with NorvaneNerApiRemoteRecognizerAsync(url) as recognizer:
                return await recognizer.analyze(TEXT)

        return asyncio.run(scenario())
    return ProsaRemoteRecognizer(url, KEY).analyze(TEXT)


def assert_no_url_secret(text: str) -> None:
    assert not [secret for secret in URL_SECRETS if secret in text]


@pytest.mark.parametrize(("userinfo", "sent"), USERINFO)
@pytest.mark.parametrize("kind", ["sync", "async", "prosa"])
def test_url_credentials_go_as_basic_authentication_and_stay_out_of_library_logs(
    server, kind, userinfo, sent, caplog
):
    with caplog.at_level(logging.DEBUG):  # every logger, every level
        assert run_client(kind, with_credentials(server.url, userinfo)) == []
    logged = everything_logged(caplog)
    assert_no_url_secret(logged)
    # The libraries' request lines are still there, with the query values masked.
    library_lines = [r for r in caplog.records if r.name.split(".")[0] in ("httpx", "urllib3")]
    assert any("/ner?api_key=***&v=***" in r.getMessage() for r in library_lines)
    (request,) = server.requests
    assert request.path == f"/ner?api_key={TOKEN}&v=2"
    assert request.headers["Authorization"] == "Basic " + base64.b64encode(sent).decode()


NETRC_BASIC = "Basic " + base64.b64encode(b"netrc-user:netrc-Passw0rd").decode()


@pytest.fixture
def netrc_home(tmp_path, monkeypatch):
    """A home whose ~/.netrc holds a personal login for 127.0.0.1, the host of every local server."""
    netrc = tmp_path / ".netrc"
    netrc.write_text("machine 127.0.0.1 login netrc-user password netrc-Passw0rd\n")
    netrc.chmod(0o600)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("NETRC", raising=False)


def run_with_headers(kind: str, url: str, headers: dict | None):
    if kind == "sync":
        return NorvaneNerApiRemoteRecognizer(url, api_headers=headers).analyze(TEXT)
    if kind == "async":
        return asyncio.run(NorvaneNerApiRemoteRecognizerAsync(url, api_headers=headers).analyze(TEXT))
    recognizer = ProsaRemoteRecognizer(url, KEY)
    recognizer.headers.update(headers or {})
    return recognizer.analyze(TEXT)


@pytest.mark.parametrize(
    ("kind", "headers", "sent"),
    [
        ("sync", {"Authorization": "Bearer t0k"}, "Bearer t0k"),
        ("sync", {b"authorization": b"Bearer t0k"}, "Bearer t0k"),
        ("async", {"Authorization": "Bearer t0k"}, "Bearer t0k"),
        ("prosa", {"Authorization": "Bearer t0k"}, "Bearer t0k"),
        # No credentials given: the netrc entry serves, as requests does; httpx never reads netrc.
        ("sync", None, NETRC_BASIC),
        ("async", None, None),
        ("prosa", None, NETRC_BASIC),
    ],
)
def test_a_callers_authorization_header_is_sent_as_set_over_a_netrc_entry(server, netrc_home, kind, headers, sent):
    assert run_with_headers(kind, server.url, headers) == []
    (request,) = server.requests
    assert request.headers.get_all("Authorization", []) == ([sent] if sent else [])
    if kind == "prosa":
        assert request.headers["x-api-key"] == KEY


@pytest.mark.parametrize("kind", ["sync", "prosa"])
def test_a_proxy_from_the_environment_still_carries_the_callers_authorization_header(
    server, netrc_home, kind, monkeypatch
):
    # The local server stands in for the proxy, and answers itself.
    for name in ("http_proxy", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTP_PROXY", server.url.removesuffix("/ner"))
    target = f"http://127.0.0.1:{free_port()}/ner"
    assert run_with_headers(kind, target, {"Authorization": "Bearer t0k"}) == []
    (request,) = server.requests
    assert request.path == target
    assert request.headers.get_all("Authorization") == ["Bearer t0k"]


@pytest.mark.parametrize("kind", ["sync", "async", "prosa"])
def test_library_log_mask_keeps_only_the_urls_of_requests_under_way(server, kind, caplog):
    from pelk_privacy.pii_detector.recognizer._remote import _redaction

    # Signed URLs: a new query for every request.
    with caplog.at_level(logging.DEBUG):
        for number in range(3):
            run_client(kind, f"{server.url}?signature={TOKEN}{number}")
    assert_no_url_secret(everything_logged(caplog))
    assert "/ner?signature=***" in everything_logged(caplog)
    assert not _redaction._LIBRARY_LOG_MASK._urls  # nothing piles up, for records to be checked against


def test_library_log_mask_across_threads(server, caplog):
    # Requests overlap; two URLs, each sent by four threads at once, end one
    # request while the others to it are still under way.
    server.answer(Reply(body={"entities": []}, delay=0.02))

    def send(worker: int) -> None:
        for _ in range(5):
            run_client("sync", f"{server.url}?signature={TOKEN}{worker % 2}")

    with caplog.at_level(logging.DEBUG), ThreadPoolExecutor(8) as pool:
        list(pool.map(send, range(8)))
    request_lines = [r.getMessage() for r in caplog.records if "POST /ner?" in r.getMessage()]
    assert len(request_lines) == 40 and all("/ner?signature=*** " in line for line in request_lines)
    assert_no_url_secret(everything_logged(caplog))


def test_library_log_mask_in_children_forked_while_another_thread_held_it(server):
    from test_anonymizer_threads import in_forked_child

    from pelk_privacy.pii_detector.recognizer._remote import _redaction

    def fork_while_held_then_send(generations: int) -> list:
        held = threading.Event()

        def hold_briefly():
            with _redaction._LIBRARY_LOG_MASK._lock:
                held.set()
                time.sleep(0.3)

        holder = threading.Thread(target=hold_briefly)
        holder.start()
        held.wait()
        try:
            if generations == 1:
                return in_forked_child(lambda: run_client("sync", f"{server.url}?signature={TOKEN}"))
            # The child forks in turn, with the lock it was given.
            return in_forked_child(lambda: fork_while_held_then_send(generations - 1))
        finally:
            holder.join()

    assert fork_while_held_then_send(2) == []


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("reply", [500, 503, 302, "refused"])
def test_ner_client_errors_carry_no_url_credentials(server, kind, reply):
    if reply == "refused":
        url = with_credentials(f"http://127.0.0.1:{free_port()}/ner")
    else:
        server.answer(Reply(status=reply, headers={"Location": "http://127.0.0.1:9/elsewhere"}))
        url = with_credentials(server.url)
    expected = {
        ("sync", "refused"): requests.exceptions.ConnectionError,
        ("async", "refused"): httpx.ConnectError,
    }.get((kind, reply), requests.exceptions.HTTPError if kind == "sync" else httpx.HTTPStatusError)
    with pytest.raises(expected) as raised:
        run_client(kind, url)
    assert_no_url_secret(full_report(raised.value))
    if reply != "refused":
        assert type(raised.value) is expected and raised.value.response.status_code == reply
        assert str(reply) in str(raised.value) and "/ner?api_key=***&v=***" in str(raised.value)


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize(
    "location",
    [
        "http://127.0.0.1:9/elsewhere?v=2&api_key={token}",  # the query values in another order
        "http://127.0.0.1:9/elsewhere?api_key={token}",  # a subset of them
        "?api_key={token}",  # a relative Location
        "http://svc-user:{password}@127.0.0.1:9/elsewhere",  # user information
    ],
)
def test_a_redirect_naming_the_url_credentials_again_shows_them_nowhere(server, kind, location, caplog):
    server.answer(Reply(status=302, headers={"Location": location.format(token=TOKEN, password=PASSWORD)}))
    expected = requests.exceptions.HTTPError if kind == "sync" else httpx.HTTPStatusError
    with caplog.at_level(logging.DEBUG), pytest.raises(expected) as raised:  # every logger, every level
        run_client(kind, with_credentials(server.url))
    assert_no_url_secret(full_report(raised.value))
    assert_no_url_secret(everything_logged(caplog))
    assert "302" in str(raised.value) and raised.value.response.status_code == 302


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("reply", [500, "refused"])
@pytest.mark.parametrize(
    "header",
    [
        TOKEN,  # the key sent both as a header and in the query
        "2",  # a short value that is also one of the query's values, and a digit of the host
    ],
)
def test_url_credentials_are_masked_also_where_a_header_value_is_part_of_the_url(server, kind, reply, header):
    if reply == "refused":
        url = with_credentials(f"http://127.0.0.1:{free_port()}/ner")
    else:
        server.answer(Reply(status=reply))
        url = with_credentials(server.url)
    url = url.replace("&v=2", "&v=2&token=" + PASSWORD)
    client = NorvaneNerApiRemoteRecognizer if kind == "sync" else NorvaneNerApiRemoteRecognizerAsync
    recognizer = client(url, api_headers={"X-Api-Key": header})
    with pytest.raises((requests.exceptions.RequestException, httpx.HTTPError)) as raised:
        if kind == "sync":
            recognizer.analyze(TEXT)
        else:
            asyncio.run(recognizer.analyze(TEXT))
    assert_no_url_secret(full_report(raised.value))
    if (kind, reply) != ("async", "refused"):  # httpx's connection error quotes no URL
        assert "/ner?api_key=***&v=***&token=***" in str(raised.value)


def test_text_analyzer_passes_on_the_redacted_error(server, offline_nlp_configuration):
    from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

    server.answer(Reply(status=500))
    recognizer = NorvaneNerApiRemoteRecognizerAsync(with_credentials(server.url), supported_language="id")
    analyzer = TextAnalyzer(additional_recognizers=[recognizer], nlp_configuration=offline_nlp_configuration)
    try:
        with pytest.raises(httpx.HTTPStatusError) as raised:
            analyzer.analyze(TEXT)
    finally:
        TextAnalyzer._resolve_awaitable(recognizer.close())  # its client lives on the background loop
    assert_no_url_secret(full_report(raised.value))
    assert raised.value.response.status_code == 500 and raised.value.request.method == "POST"


# --- a peer that reflects the request -----------------------------------------------

# Quotes, a backslash and a character outside ASCII: every form the text takes on
# its way (JSON, either encoding of the body, a library's repr) differs from it.
REFLECTED_TEXT = 'Budi "Santoso" \\ tinggal di Jakarta Sélatan'
LIBRARY_LOGGERS = ("httpx", "httpcore", "urllib3", "requests", None)
_PLAIN_RECORD = set(vars(logging.LogRecord("", 0, "", 0, "", (), None))) | {"message", "asctime"}


def record_report(record: logging.LogRecord) -> str:
    """Everything of a record a handler may show: message, arguments, exception, extra attributes."""
    parts = [record.getMessage(), repr(record.args), record.exc_text or "", record.stack_info or ""]
    if record.exc_info:
        parts += traceback.format_exception(*record.exc_info)
        parts += [repr(vars(record.exc_info[1])), repr(record.exc_info[1].args)]
    parts += [f"{name}={value!r}" for name, value in vars(record).items() if name not in _PLAIN_RECORD]
    return "\n".join(parts)


def text_forms(text: str) -> set[str]:
    """The text as it goes in a body, and as a reflected header or an error quoting it shows it."""
    forms = {text, json.dumps(text)[1:-1], json.dumps(text, ensure_ascii=False)[1:-1]}
    forms |= {repr(form.encode())[2:-1] for form in forms} | {repr(form)[1:-1] for form in forms}
    return forms | {repr(form)[1:-1] for form in forms}


AUTHORIZATION = "Bearer " + TOKEN
# Prosa's key goes as "x-api-key"; a caller may add its own credentials to either client's headers.
REFLECTED_HEADERS = {"X-Api-Key": KEY, "Authorization": AUTHORIZATION}


def leaked(records, text: str) -> list[str]:
    secrets = {KEY, TOKEN} | text_forms(text)
    return [report for report in map(record_report, records) if any(secret in report for secret in secrets)]


@contextlib.contextmanager
def every_library_logger_at_debug(caplog):
    with contextlib.ExitStack() as stack:
        for name in LIBRARY_LOGGERS:
            stack.enter_context(caplog.at_level(logging.DEBUG, logger=name))
        yield


def echoed_headers(request) -> dict[str, str]:
    return {f"X-Echo-{name}": request.headers[name] for name in REFLECTED_HEADERS}


def reflect_headers_and_body(request) -> Reply:
    """An echo service: the key, the caller's credentials and the whole body come back as response headers."""
    body = request.body.decode("latin-1")  # the bytes as sent, whatever their encoding
    return Reply(body={"entities": []}, headers={**echoed_headers(request), "X-Echo-Body": body})


def reflect_text_as_a_broken_header_line(request) -> Reply:
    """A debug service that sends the text back as a header line of its own, which libraries cannot parse.

    urllib3 then logs the rest of the head as data it could not parse: the text and the echoed headers.
    """
    text = request.json()["text"].encode().decode("latin-1")
    headers = {"Content-Length": "16", "X-Echo": "1\r\n" + text, **echoed_headers(request)}
    return Reply(body={"entities": []}, headers=headers)


@pytest.mark.parametrize("reflect", [reflect_headers_and_body, reflect_text_as_a_broken_header_line])
@pytest.mark.parametrize("kind", ["sync", "async", "prosa"])
def test_a_peer_reflecting_the_key_and_the_text_shows_them_in_no_log_record(server, kind, reflect, caplog):
    server.responder = reflect
    broken = reflect is reflect_text_as_a_broken_header_line
    with every_library_logger_at_debug(caplog):
        if kind == "prosa":
            recognizer = ProsaRemoteRecognizer(server.url, KEY)
            recognizer.headers["Authorization"] = AUTHORIZATION
            assert recognizer.analyze(REFLECTED_TEXT) == []
        elif kind == "sync":
            recognizer = NorvaneNerApiRemoteRecognizer(server.url, api_headers=REFLECTED_HEADERS)
            assert recognizer.analyze(REFLECTED_TEXT) == []
        else:
            recognizer = NorvaneNerApiRemoteRecognizerAsync(server.url, api_headers=REFLECTED_HEADERS)
            if broken:  # httpx refuses the header line, and its error quotes it
                with pytest.raises(httpx.RemoteProtocolError) as raised:
                    asyncio.run(recognizer.analyze(REFLECTED_TEXT))
                assert not [form for form in text_forms(REFLECTED_TEXT) if form in full_report(raised.value)]
            else:
                assert asyncio.run(recognizer.analyze(REFLECTED_TEXT)) == []
    (request,) = server.requests
    assert request.json()["text"] == REFLECTED_TEXT  # reflected, not lost
    assert caplog.records and leaked(caplog.records, REFLECTED_TEXT) == []
    logged = [record.getMessage() for record in caplog.records]
    if broken and kind != "async":  # urllib3 warns of the lines it could not parse, which are left out
        assert any(line.endswith("): HeaderParsingError (the lines at fault left out)") for line in logged)
    if kind == "async" and not broken:  # httpcore logs the response headers by name
        assert any("(b'X-Echo-X-Api-Key', '***'), (b'X-Echo-Authorization', '***')" in line for line in logged)


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_status_error_quotes_no_secret_or_text_a_peer_sends_back_as_its_reason(server, kind):
    def reflect_as_reason(request) -> Reply:
        reason = " ".join([*echoed_headers(request).values(), request.json()["text"]])
        return Reply(status=500, reason=reason.encode().decode("latin-1"))

    server.responder = reflect_as_reason
    expected = requests.exceptions.HTTPError if kind == "sync" else httpx.HTTPStatusError
    with pytest.raises(expected) as raised:
        if kind == "sync":
            NorvaneNerApiRemoteRecognizer(server.url, api_headers=REFLECTED_HEADERS).analyze(REFLECTED_TEXT)
        else:
            recognizer = NorvaneNerApiRemoteRecognizerAsync(server.url, api_headers=REFLECTED_HEADERS)
            asyncio.run(recognizer.analyze(REFLECTED_TEXT))
    report = full_report(raised.value)
    assert "500" in report and raised.value.response.status_code == 500
    assert not [secret for secret in {KEY, TOKEN} | text_forms(REFLECTED_TEXT) if secret in report]


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_status_errors_response_and_request_are_the_librarys_own_raw_objects(server, kind):
    # Only the error's text is cleaned, as the README tells callers.
    server.answer(Reply(status=422, reason="Echo " + TOKEN, body={"detail": TEXT}, headers={"X-Echo": KEY}))
    with pytest.raises((requests.exceptions.HTTPError, httpx.HTTPStatusError)) as raised:
        run_with_headers(kind, f"{server.url}?api_key={TOKEN}", {"X-Api-Key": KEY})
    assert not [secret for secret in (KEY, TOKEN, TEXT) if secret in full_report(raised.value)]
    response = raised.value.response
    reason = response.reason if kind == "sync" else response.reason_phrase
    assert (reason, response.json(), response.headers["X-Echo"]) == ("Echo " + TOKEN, {"detail": TEXT}, KEY)
    assert str(response.url).endswith("?api_key=" + TOKEN) and raised.value.request.headers["X-Api-Key"] == KEY


def _basic(userinfo: bytes) -> str:
    return base64.b64encode(userinfo).decode()


BASIC_VALUE = _basic(b"svc-user:p#ss-" + PASSWORD.encode())
# Each way a request carries credentials, and what of them a peer may send
# back: URL credentials go as a Basic value, which comes back whole, alone,
# or decoded into the user name and password as sent (not as the URL writes
# them); a token comes back without its scheme word.
CREDENTIALS_SENT_BACK = [
    pytest.param(
        f"svc-user:p%23ss-{PASSWORD}",
        None,
        ["Basic " + BASIC_VALUE, BASIC_VALUE, f"p#ss-{PASSWORD}", "svc-user"],
        id="url-credentials",
    ),
    pytest.param(None, {"Authorization": AUTHORIZATION}, [TOKEN], id="bearer-token"),
    pytest.param(
        None,
        {b"authorization": b"Basic " + _basic(b"hdr-user:" + PASSWORD.encode()).encode()},
        [PASSWORD, "hdr-user"],
        id="basic-header",
    ),
]


def shown_by_request(kind: str, url: str, headers: dict | None, caplog) -> str:
    """Everything a request shows: its error, if any, and every part of every record made meanwhile."""
    report = ""
    with every_library_logger_at_debug(caplog):
        try:
            run_with_headers(kind, url, headers)
        except (requests.exceptions.RequestException, httpx.HTTPError) as error:
            report = full_report(error)
    return "\n".join([report, *map(record_report, caplog.records)])


@pytest.mark.parametrize("channel", ["reason", "header line"])
@pytest.mark.parametrize(("userinfo", "headers", "sent_back"), CREDENTIALS_SENT_BACK)
@pytest.mark.parametrize("kind", ["sync", "async", "prosa"])
def test_credentials_a_peer_sends_back_as_they_were_sent_show_nowhere(
    server, kind, userinfo, headers, sent_back, channel, caplog
):
    echoed = " ".join(sent_back)
    if channel == "reason":
        server.answer(Reply(status=401, reason=echoed))
    else:  # a header line the libraries cannot parse, and quote; the length comes before it
        server.answer(Reply(body={"entities": []}, headers={"Content-Length": "16", "X-Echo": "1\r\n" + echoed}))
    url = server.url if userinfo is None else server.url.replace("http://", f"http://{userinfo}@")
    shown = shown_by_request(kind, url, headers, caplog)
    assert len(server.requests) == 1
    assert not [form for form in sent_back if form in shown]


# A name, a street outside ASCII and a phone number.
PEER_TEXT = "Budi Santoso, Jalan K\u00e9mang 12, 0812-3456-7890"
PEER_TEXT_WORDS = ("Budi", "Santoso", "Jalan", "mang", "0812", "3456", "7890")


def _wire(text: str) -> str:
    """The text as the local server writes it: its UTF-8 bytes, one character each."""
    return text.encode().decode("latin-1")


# What a peer writes into its status line, a redirect's Location or a line
# the libraries cannot read (quoted in their errors and log lines), the
# status the clients report for it, and where the async client says the
# redirect leads ("{server}" being the server's own scheme, host and port).
STATUS_LINES = [
    pytest.param(Reply(status=401, reason=_wire(PEER_TEXT)), "401 Unauthorized", None, id="reason-outside-ascii"),
    pytest.param(
        Reply(status=500, reason=_wire(PEER_TEXT[:-1])), "500 Internal Server Error", None, id="reason-but-last"
    ),
    pytest.param(
        Reply(status=503, reason=_wire(PEER_TEXT[5:])), "503 Service Unavailable", None, id="reason-from-sixth"
    ),
    pytest.param(Reply(status=599, reason=_wire(PEER_TEXT)), "599 ", None, id="reason-of-an-unknown-status"),
    pytest.param(
        Reply(status=302, headers={"Location": "http://127.0.0.1:9/" + urllib.parse.quote(PEER_TEXT)}),
        "302 Found",
        "http://127.0.0.1:9",
        id="location-percent-encoded",
    ),
    pytest.param(
        Reply(status=307, headers={"Location": "/" + _wire(PEER_TEXT.replace(" ", "-"))}),
        "307 Temporary Redirect",
        "{server}",
        id="location-dashes-relative",
    ),
    pytest.param(
        Reply(status=308, headers={"Location": "mailto:" + urllib.parse.quote(PEER_TEXT)}),
        None,
        None,
        id="location-without-a-host",
    ),
    # httpx refuses it, quoting the part it cannot read.
    pytest.param(
        Reply(status=308, headers={"Location": "http://127.0.0.1:" + PEER_TEXT.replace(" ", "-")}),
        None,
        None,
        id="location-not-a-url",
    ),
    pytest.param(
        Reply(interim=f"HTTP/1.1 5x0 {PEER_TEXT[5:]}\r\n\r\n".encode()), None, None, id="status-line-not-http"
    ),
    pytest.param(
        Reply(interim=f"HTTP/1.1 200 OK\r\nX-Echo {PEER_TEXT[5:]}\r\n\r\n".encode()),
        None,
        None,
        id="header-line-without-colon",
    ),
    pytest.param(
        Reply(interim=f"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{PEER_TEXT[5:]}\r\n".encode()),
        None,
        None,
        id="chunk-size-line-not-a-size",
    ),
]


@pytest.mark.parametrize(("reply", "status", "origin"), STATUS_LINES)
@pytest.mark.parametrize("kind", ["sync", "async", "prosa"])
def test_a_peers_status_line_and_location_show_nothing_of_the_text(server, kind, reply, status, origin, caplog):
    server.answer(reply)
    report = ""
    with every_library_logger_at_debug(caplog):
        if kind == "prosa":
            recognizer = ProsaRemoteRecognizer(server.url, KEY)
            assert recognizer.analyze(PEER_TEXT) == []
        else:
            client = NorvaneNerApiRemoteRecognizer if kind == "sync" else NorvaneNerApiRemoteRecognizerAsync
            recognizer = client(server.url, api_headers={"X-Api-Key": KEY})
            # requests takes a header line without a colon for the start of the body.
            with pytest.raises((requests.exceptions.RequestException, httpx.HTTPError, MalformedAnswerError)) as raised:
                result = recognizer.analyze(PEER_TEXT)
                if kind == "async":
                    asyncio.run(result)
            report = full_report(raised.value)
    shown = "\n".join([report, *map(record_report, caplog.records)])
    assert not [word for word in PEER_TEXT_WORDS if word in shown]
    if status is None or kind == "prosa":
        return
    # The status is still told, with its standard reason, and a redirect's target by its origin.
    code, phrase = status.split(" ", 1)
    assert code in str(raised.value)
    if kind == "async" or not code.startswith("3"):  # the sync client names a redirect by its code
        assert phrase in str(raised.value)
    if kind == "async":
        assert f'"HTTP/1.1 {status}"' in caplog.text  # httpx's line of the request
        if origin is not None:
            where = origin.format(server=server.url.removesuffix("/ner"))
            assert f"Redirect location: '{where}'" in str(raised.value)


# A key with capitals, which a library may show lower-cased, and a pasted
# letter whose indented second line a peer may send back raw.
CASED_KEY = "Pk-Live-7F3C9A1E55D04B2A"
PASTED_TEXT = "Kepada Budi Santoso,\n  Alamat: Jl. Melati No. 5, NIK 3171015508900001"
PASTED_SECRETS = (
    CASED_KEY,
    base64.b64encode(CASED_KEY.encode()).decode(),
    TOKEN,
    "Alamat",
    "Melati",
    "3171015508900001",
)


def _whole_answer(*head: str) -> Reply:
    """An answer written as it stands, its status line and header lines as given, with an empty entity list."""
    lines = "\r\n".join([*head, "Content-Length: 16", "", '{"entities": []}'])
    return Reply(interim=lines.encode("latin-1"))


# What a peer sends back transformed where a library quotes it: header lines
# urllib3 cannot parse (its warning lists them as defects), a content coding,
# a status line's version, and a redirect's host, which httpx lower-cases.
# Each with the clients it reaches and what they still tell.
TRANSFORMED_ECHOES = [
    pytest.param(kind, reply, told, id=f"{name}-{kind}")
    for name, kinds, reply, told in [
        (
            "text-line-indented-first",
            ("sync", "prosa"),
            _whole_answer("HTTP/1.1 200 OK", PASTED_TEXT.split("\n")[1]),
            "\nurllib3.exceptions.HeaderParsingError (left out)\n",  # its traceback
        ),
        (
            "key-upper-cased-after-from",
            ("sync", "prosa"),
            _whole_answer("HTTP/1.1 200 OK", "X-Kind: echo", "From " + CASED_KEY.upper()),
            "HeaderParsingError (the lines at fault left out)",
        ),
        (
            "query-value-indented-first",
            ("sync", "prosa"),
            _whole_answer("HTTP/1.1 200 OK", "  " + TOKEN),
            "HeaderParsingError (the lines at fault left out)",
        ),
        (
            "key-as-content-coding",
            ("sync", "async", "prosa"),
            Reply(headers={"Content-Encoding": "gzip, " + CASED_KEY}),
            "The answer is in an unknown content coding",
        ),
        (
            "query-value-as-content-coding",
            ("sync", "async", "prosa"),
            Reply(headers={"Content-Encoding": TOKEN}),
            "The answer is in an unknown content coding",
        ),
        (
            "key-upper-cased-as-version",
            ("sync", "prosa"),
            _whole_answer(f"HTTP/{CASED_KEY.upper()} 200 OK"),
            "UnknownProtocol('the status line names an HTTP version this client does not read (left out)')",
        ),
        (
            "key-in-base64-as-version",
            ("sync", "prosa"),
            _whole_answer(f"HTTP/{base64.b64encode(CASED_KEY.encode()).decode()} 200 OK"),
            "UnknownProtocol('the status line names an HTTP version this client does not read (left out)')",
        ),
        (
            "key-as-redirect-host",
            ("async",),
            Reply(status=302, headers={"Location": f"http://{CASED_KEY}.example/ner"}),
            "Redirect location: 'http://***.example'",
        ),
        (
            "query-value-as-redirect-host-label",
            ("async",),
            Reply(status=307, headers={"Location": f"https://ner.{TOKEN}.example:8443/"}),
            "Redirect location: 'https://ner.***.example:8443'",
        ),
        (
            "key-as-redirect-scheme",
            ("async",),
            _whole_answer("HTTP/1.1 302 Found", f"Location: {CASED_KEY}://h.example/ner"),
            "Redirect location: '***://h.example'",
        ),
        (
            "query-value-upper-cased-as-redirect-scheme",
            ("async",),
            _whole_answer("HTTP/1.1 307 Temporary Redirect", f"Location: {TOKEN.upper()}://h.example/"),
            "Redirect location: '***://h.example'",
        ),
        (
            "query-value-upper-cased-as-header-name",
            ("async",),
            _whole_answer("HTTP/1.1 200 OK", f"{TOKEN.upper()}: 1"),
            "(b'***', '***')",  # httpcore's line of the response headers
        ),
        (
            "key-upper-cased-as-header-name",
            ("async",),
            _whole_answer("HTTP/1.1 200 OK", f"X-{CASED_KEY.upper()}: 1"),
            "(b'X-***', '***')",
        ),
    ]
    for kind in kinds
]


@pytest.mark.parametrize(("kind", "reply", "told"), TRANSFORMED_ECHOES)
def test_what_a_peer_sends_back_transformed_where_a_library_quotes_it_shows_in_no_case(
    server, kind, reply, told, caplog
):
    server.answer(reply)
    url = f"{server.url}?api_key={TOKEN}"
    report = ""
    with every_library_logger_at_debug(caplog):
        try:
            if kind == "prosa":
                assert ProsaRemoteRecognizer(url, CASED_KEY).analyze(PASTED_TEXT) == []
            elif kind == "sync":
                NorvaneNerApiRemoteRecognizer(url, api_headers={"X-Api-Key": CASED_KEY}).analyze(PASTED_TEXT)
            else:
                recognizer = NorvaneNerApiRemoteRecognizerAsync(url, api_headers={"X-Api-Key": CASED_KEY})
                asyncio.run(recognizer.analyze(PASTED_TEXT))
        except (requests.exceptions.RequestException, httpx.HTTPError, MalformedAnswerError) as error:
            report = full_report(error)
    shown = "\n".join([report, *map(record_report, caplog.records)])
    assert len(server.requests) == 1
    assert not [secret for secret in PASTED_SECRETS if secret.lower() in shown.lower()]
    assert told in shown


class _Keeping(logging.Filter):
    """A caller's filter that keeps what it sees, as a log shipper may."""

    def __init__(self) -> None:
        super().__init__()
        self.seen: list[str] = []

    def filter(self, record: logging.LogRecord) -> bool:
        self.seen.append(record_report(record))
        return True


def test_every_part_of_a_library_record_made_during_a_request_is_cleaned(caplog):
    from logging.handlers import MemoryHandler

    from pelk_privacy.pii_detector.recognizer._remote._redaction import protect_in_library_logs

    library = logging.getLogger("urllib3.connectionpool")
    callers_filter, buffered = _Keeping(), MemoryHandler(capacity=100, flushLevel=logging.CRITICAL + 1)
    library.addFilter(callers_filter)
    library.addHandler(buffered)
    body = json.dumps({"text": REFLECTED_TEXT}).encode()
    try:
        with every_library_logger_at_debug(caplog):
            with protect_in_library_logs("http://127.0.0.1:9/ner?token=" + TOKEN, secret_forms([KEY]), REFLECTED_TEXT):
                try:
                    raise ValueError(f"peer sent {body!r} back with {KEY}")
                except ValueError as error:
                    library.warning(
                        "Failed to parse headers (url=%s): %s",
                        f"http://127.0.0.1:9/ner?token={TOKEN}",
                        error,
                        exc_info=True,
                        stack_info=True,
                        extra={"echo": {"header": KEY, "body": body}},
                    )
            library.warning("after the request: %s", "kept as logged")
        # Formatted only now, when the request has ended.
        formatted = [logging.Formatter().format(record) for record in buffered.buffer]
    finally:
        library.removeFilter(callers_filter)
        library.removeHandler(buffered)
    during, after = caplog.records
    assert leaked([during], REFLECTED_TEXT) == [] and TOKEN not in record_report(during)
    assert during.getMessage().startswith("Failed to parse headers (url=http://127.0.0.1:9/ner?token=***")
    assert during.getMessage().endswith("peer sent b'{\"text\": \"***\"}' back with ***")
    assert "ValueError: peer sent b'{\"text\": \"***\"}' back with ***" in during.exc_text
    assert during.exc_info is None and during.echo == "{'header': '***', 'body': b'{\"text\": \"***\"}'}"
    secrets = {KEY, TOKEN} | text_forms(REFLECTED_TEXT)
    assert not [part for part in callers_filter.seen + formatted if any(secret in part for secret in secrets)]
    assert (after.msg, after.args) == ("after the request: %s", ("kept as logged",))


# --- answers a raw peer makes, which no server library would write ----------------------


def everything_in_the_chain(error: BaseException) -> str:
    """All an error reporter may record: each error of the chain, its arguments and attributes (`partial`), recursively.

    Only the `request` and `response` an error carries are passed over: the
    README states they are the libraries' own objects, raw.
    """
    shown, seen, waiting = [], set(), [error]
    while waiting:
        item = waiting.pop()
        if id(item) in seen or item is None:
            continue
        seen.add(id(item))
        if isinstance(item, BaseException):
            shown.append(f"{type(item).__qualname__}: {item} {item!r}")
            attributes = {name: value for name, value in vars(item).items() if name not in ("request", "response")}
            waiting += [item.__cause__, item.__context__, *item.args, *attributes.values()]
        elif isinstance(item, (tuple, list, set, frozenset)):
            waiting += list(item)
        elif isinstance(item, dict):
            waiting += [*item.keys(), *item.values()]
        else:
            shown.append(item.decode("latin-1") if isinstance(item, (bytes, bytearray)) else repr(item))
    return "\n".join(shown)


CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"


# The peer echoes the request's body (the text) and the key it was sent, then drops the connection.
CUT_ANSWERS = [
    pytest.param(lambda echo: CHUNKED_HEAD + b"%x\r\n" % (len(echo) + 200) + echo, id="inside-the-first-chunk"),
    pytest.param(
        lambda echo: CHUNKED_HEAD + b"e\r\n{\"entities\": [\r\n" + b"%x\r\n" % (len(echo) + 200) + echo,
        id="inside-a-later-chunk",
    ),
]


@pytest.mark.parametrize("answer", CUT_ANSWERS)
def test_an_answer_cut_inside_a_chunk_keeps_nothing_it_read_in_the_error_chain(answer):
    with RawPeer(lambda body: answer(body + b" echoed key: " + KEY.encode())) as peer:
        with pytest.raises(requests.exceptions.ChunkedEncodingError) as raised:
            NorvaneNerApiRemoteRecognizer(peer.url, api_headers={"X-Api-Key": KEY}).analyze(PASTED_TEXT)
    assert json.loads(peer.bodies[0])["text"] == PASTED_TEXT  # it was sent, and echoed
    held = everything_in_the_chain(raised.value) + full_report(raised.value)
    assert not [secret for secret in (KEY, "Melati", "3171015508900001", "Kepada") if secret in held]
    # What failed is still told, as http.client tells it.
    echoed = len(peer.bodies[0] + b" echoed key: " + KEY.encode())
    assert f"IncompleteRead({echoed} bytes read, 200 more expected)" in str(raised.value)


@given(partial=st.binary(max_size=64), expected=st.none() | st.integers(min_value=0, max_value=10**6))
def test_a_cut_answers_error_reads_as_http_clients_own(partial, expected):
    import http.client

    from pelk_privacy.pii_detector.recognizer._remote._bounded_post import _CutAnswer

    shown = _CutAnswer(len(partial), expected)
    assert repr(shown) == repr(http.client.IncompleteRead(partial, expected))
    assert (shown.partial, shown.args, shown.expected) == (b"", (b"",), expected)


@pytest.mark.parametrize(
    "lengths",
    [(b"Content-Length: 16", b"Content-Length: 3171015508900001"), (b"Content-Length: 16, 3171015508900001",)],
    ids=["two-lines", "one-line"],
)
@pytest.mark.parametrize("kind", ["sync", "prosa"])
def test_a_content_length_of_several_values_quotes_none_of_them(kind, lengths, caplog):
    # The second value is the NIK of the text the peer was sent.
    head = b"\r\n".join([b"HTTP/1.1 200 OK", b"Content-Type: application/json", *lengths, b"", b""])
    with RawPeer(lambda body: head + b'{"entities": []}') as peer:
        if kind == "prosa":
            with caplog.at_level(logging.ERROR, logger=PROSA_LOGGER):
                assert ProsaRemoteRecognizer(peer.url, KEY).analyze(PASTED_TEXT) == []
            (line,) = [record.getMessage() for record in caplog.records if record.name == PROSA_LOGGER]
            shown = line
        else:
            with pytest.raises(requests.exceptions.InvalidHeader) as raised:
                NorvaneNerApiRemoteRecognizer(peer.url).analyze(PASTED_TEXT)
            line, shown = str(raised.value), everything_in_the_chain(raised.value) + full_report(raised.value)
    told = "Content-Length contained multiple unmatching values (left out)"
    assert line == (told if kind == "sync" else "Prosa API answer was not read: " + told)
    assert "3171015508900001" not in shown


CHUNK_SIZE_NOT_A_SIZE = "InvalidChunkLength(got length b'***', 0 bytes read)"


@pytest.mark.parametrize(
    ("reply", "told"),
    [
        pytest.param(
            Reply(body={"entities": []}, headers={"Content-Length": "16", "X-Echo": "1\r\n" + TEXT}),
            "Failed to parse headers (url={url}?api_key=***): HeaderParsingError (the lines at fault left out)",
            id="header-line-not-parsed",
        ),
        pytest.param(
            Reply(interim=f"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{TEXT}\r\n".encode()),
            f'("Connection broken: {CHUNK_SIZE_NOT_A_SIZE}", {CHUNK_SIZE_NOT_A_SIZE})',
            id="chunk-size-not-a-size",
        ),
    ],
)
@pytest.mark.parametrize("kind", ["sync", "prosa"])
def test_the_text_around_a_masked_query_value_or_a_left_out_line_is_kept(server, kind, reply, told, caplog):
    server.answer(reply)
    shown = []
    with every_library_logger_at_debug(caplog):
        try:
            run_with_headers(kind, f"{server.url}?api_key={TOKEN}", None)
        except requests.exceptions.RequestException as error:
            shown.append(str(error))
    shown += [record.getMessage().removeprefix("Prosa API answer was not read: ") for record in caplog.records]
    assert told.format(url=server.url) in shown
    assert not [line for line in shown if TOKEN in line or "Budi" in line]
