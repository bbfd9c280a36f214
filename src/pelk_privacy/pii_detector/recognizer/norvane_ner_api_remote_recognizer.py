"""Recognizers that find named entities through the Norvane NER API.

The service is reached at a full URL given by the caller. It receives a JSON
object ``{"text": ...}`` and answers with ``{"entities": [{"entity_type",
"start", "end", "score"}, ...]}``. The synchronous recognizer posts with
requests; the asynchronous one keeps a pooled httpx client per event loop and
can present a client certificate (mutual TLS).

Each client's time-out also bounds a whole request, reading and converting
the answer included, so a peer that answers one byte at a time cannot hold
a call for ever; an answer is read as a stream, and the request ends once it
grows beyond ``max_answer_bytes`` or lists more entities than the text can
hold.
Header values and URL credentials are treated as secrets: an HTTP library
error that quotes one reaches the caller, or a log line, only with the value
redacted, and so does the analysed text where a peer sends it back; the HTTP
libraries' log records of a request carry none of them. User information in
the URL is sent as basic authentication, and is refused beside an
"Authorization" header, which it would replace.
Endpoint, headers and time-outs are checked when a recognizer is built and
again before each request (callers may change them in between), so that no
HTTP library is handed one it would refuse by quoting it.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import ssl
import zlib
from collections.abc import AsyncGenerator
from dataclasses import dataclass
from typing import Any

# httpx imports the rest of its stack at a request's first use, and httpcore
# looks for sniffio at every request, in the thread that sends it (a
# `TextAnalyzer`'s loop thread): a fork meanwhile gave the child a
# half-imported module, or an import lock that no thread of its own releases.
# They are imported with this module instead, and nothing on a request's way.
import anyio._backends._asyncio  # noqa: F401
import httpcore  # noqa: F401
import httpx
import requests
import sniffio  # noqa: F401

try:
    from pelk_core.logging import LoggerManager
except ImportError:
    from pelk_core.utils import LoggerManager

from presidio_analyzer import AnalysisExplanation, RemoteRecognizer
from presidio_analyzer.nlp_engine import NlpArtifacts

from pelk_privacy.pii_detector.constants import PELK_PRIVACY_ENTITIES, RecognizerResult
from pelk_privacy.pii_detector.recognizer._remote._answer_decoding import AnswerShape, decode_answer
from pelk_privacy.pii_detector.recognizer._remote._bounded_post import post_json
from pelk_privacy.pii_detector.recognizer._remote._redaction import (
    RequestSecrets,
    header_secrets,
    protect_in_library_logs,
    redacted_error,
    standard_reason,
    without_user_info,
)
from pelk_privacy.pii_detector.recognizer._remote._remote_answer import (
    ADVERTISED_CODINGS,
    DEFAULT_MAX_ANSWER_BYTES,
    AnswerBody,
    Deadline,
    SkippedEntities,
    checked_answer_limit,
    entity_list,
    is_answer_status,
    is_valid_score,
    is_valid_span,
    raise_for_status,
    require_object,
)
from pelk_privacy.pii_detector.recognizer._remote._remote_settings import check_endpoint_and_headers, check_timeout

manager = LoggerManager()
logger = manager.get_logger(__name__)

_ANSWER = "the NER API answer"
_SHAPE = AnswerShape(
    what=_ANSWER,
    lists_member="entities",
    read_members=frozenset({"entity_type", "start", "end", "score"}),
    list_name='"entities" of {what}',
    entity_name="entity {entity} of {what}",
)
_INVALID_ENTITY_MESSAGE = "Skipping entity with invalid offsets or score in the NER API answer"
_TIMED_OUT = "The request did not complete within its time-out of {} seconds"


@dataclass
class _LoopClient:
    """The HTTP client of one event loop, and the generator that closes it with the loop."""

    client: httpx.AsyncClient
    lifetime: AsyncGenerator[None, None]


class NorvaneNerApiRemoteRecognizerBase(RemoteRecognizer):
    """Shared part of the NER API recognizers: endpoint, headers and answer conversion."""

    DEFAULT_EXPLANATION = "Identified as {} by NorvaneNerApiRemoteRecognizer's Named Entity Recognition"

    def __init__(
        self,
        api_url: str,
        supported_entities: list[str] | None = None,
        api_headers: dict[str, str] | None = None,
        supported_language: str = "en",
    ) -> None:
        """Keep the endpoint and headers and register with the analyzer library.

        Args:
            api_url: Full URL of the NER API endpoint.
            supported_entities: Entity types the recognizer reports; all package
                entity types when none or empty.
            api_headers: Headers sent with every request, held by reference.
            supported_language: Language code the recognizer serves.

        Raises:
            TypeError: When ``api_url`` is not a str or ``api_headers`` not a
                mapping of str or bytes.
            ValueError: When ``api_url`` is not an http or https URL with a
                host, a header cannot be sent, or both carry credentials (see
                `_check_request_settings`).
        """
        check_endpoint_and_headers(api_url, api_headers, "api_url", "api_headers")
        self.api_endpoint = api_url
        self.api_headers = api_headers if api_headers else {}
        super().__init__(
            supported_entities=supported_entities if supported_entities else list(PELK_PRIVACY_ENTITIES),
            name=type(self).__name__,
            supported_language=supported_language,
            version="0.1.0",
        )

    def _check_request_settings(self) -> None:
        """Check the settings a request is sent with; callers may change them at any time.

        Raises:
            TypeError: For a setting of the wrong type.
            ValueError: For an endpoint that is not an http or https URL with
                a host, a port from 1 to 65535 and no fragment; for a header
                name that is not an HTTP token or a value that is not
                printable ASCII; for user information in the endpoint together
                with an "Authorization" header. No message quotes the value.
        """
        check_endpoint_and_headers(self.api_endpoint, self.api_headers, "api_endpoint", "api_headers")

    def get_supported_entities(self) -> list[str]:
        """Return the entity types this recognizer reports.

        Returns:
            The supported entity list given at construction, or all package entity types.
        """
        return self.supported_entities

    @staticmethod
    def convert_response_to_recognizer_result(
        entities: list[str] | None,
        ner_results: dict[str, Any],
        recognizer_name: str,
        default_explanation: str,
        text: str | None = None,
        deadline: Deadline | None = None,
    ) -> list[RecognizerResult]:
        """Convert one decoded NER API answer into recognizer results.

        Entities lacking a key are logged and skipped; entities whose offsets
        are not a non-empty span inside the text, or whose score is not a
        number from 0 to 1, are skipped with a warning. Only the first few
        skipped entities of an answer get a line each, the rest one line with
        their count. An answer of another structure fails the whole conversion.

        Args:
            entities: Entity types asked for; no filtering when none or empty.
            ner_results: The decoded JSON answer.
            recognizer_name: Name put into every explanation.
            default_explanation: Format string of the explanation, "{}" being the entity type.
            text: The analysed text, used to bound the offsets; only the order
                and the lower bound are checked when None.
            deadline: The request's deadline, if the conversion is part of one.

        Returns:
            One result per kept entity, in the order of the answer.

        Raises:
            ValueError: When the answer is not a JSON object, its "entities" is
                neither a list nor empty, or an entity is not an object (a
                `MalformedAnswerError` naming which).
            TimeoutError: When the deadline passes during the conversion.
        """
        text_length = None if text is None else len(text)
        answer = require_object(ner_results, _ANSWER)
        items = entity_list(answer.get("entities", []), f'"entities" of {_ANSWER}')
        results: list[RecognizerResult] = []
        skipped = SkippedEntities(logger, _ANSWER)
        for index, entity in enumerate(items):
            if deadline is not None:
                deadline.step()
            require_object(entity, f"entity {index} of {_ANSWER}")
            try:
                if entities and entity["entity_type"] not in entities:
                    continue
                entity_type = entity["entity_type"]
                start = entity["start"]
                end = entity["end"]
                score = entity["score"]
                if not (is_valid_span(start, end, text_length) and is_valid_score(score)):
                    skipped.skip(logging.WARNING, _INVALID_ENTITY_MESSAGE)
                    continue
                results.append(
                    RecognizerResult(
                        entity_type=entity_type,
                        start=start,
                        end=end,
                        score=score,
                        recognition_metadata={"name": entity_type},
                        analysis_explanation=NorvaneNerApiRemoteRecognizerBase.build_analysis_explanation(
                            recognizer_name=recognizer_name,
                            score=score,
                            explanation=default_explanation.format(entity_type),
                        ),
                    )
                )
            except KeyError as error:
                skipped.skip(logging.ERROR, "Error processing entity: %s", error)
        skipped.report()
        return results

    @staticmethod
    def build_analysis_explanation(recognizer_name: str, score: float, explanation: str) -> AnalysisExplanation:
        """Build the explanation record of one result.

        Args:
            recognizer_name: Name of the recognizer.
            score: Score given by the service.
            explanation: Textual explanation.

        Returns:
            The explanation record.
        """
        return AnalysisExplanation(
            recognizer=recognizer_name,
            original_score=score,
            textual_explanation=explanation,
        )

    def _convert_response_to_recognizer_result(
        self,
        entities: list[str] | None,
        ner_results: dict[str, Any],
        text: str | None = None,
        deadline: Deadline | None = None,
    ) -> list[RecognizerResult]:
        """Convert an answer with this recognizer's name and explanation text.

        Args:
            entities: Entity types asked for; no filtering when none or empty.
            ner_results: The decoded JSON answer.
            text: The analysed text, used to bound the offsets.
            deadline: The request's deadline, if the conversion is part of one.

        Returns:
            One result per kept entity, in the order of the answer.
        """
        return self.convert_response_to_recognizer_result(
            entities=entities,
            ner_results=ner_results,
            recognizer_name=type(self).__name__,
            default_explanation=self.DEFAULT_EXPLANATION,
            text=text,
            deadline=deadline,
        )

    def _answer_results(
        self, body: bytes, text: str, entities: list[str] | None, deadline: Deadline
    ) -> list[RecognizerResult]:
        """Decode an answer's body and convert it, both within the request's deadline.

        Args:
            body: The answer's body.
            text: The analysed text.
            entities: Entity types asked for; no filtering when none or empty.
            deadline: The request's deadline.

        Returns:
            One result per kept entity, in the order of the answer.

        Raises:
            MalformedAnswerError: As `decode_answer` and the conversion raise it.
            TimeoutError: When the deadline passes.
        """
        answer = decode_answer(body, _SHAPE, text, deadline)
        return self._convert_response_to_recognizer_result(entities, answer, text=text, deadline=deadline)

    def _build_analysis_explanation(self, score: float, explanation: str) -> AnalysisExplanation:
        """Build an explanation record naming this recognizer.

        Args:
            score: Score given by the service.
            explanation: Textual explanation.

        Returns:
            The explanation record.
        """
        return self.build_analysis_explanation(
            recognizer_name=type(self).__name__,
            score=score,
            explanation=explanation,
        )


class NorvaneNerApiRemoteRecognizer(NorvaneNerApiRemoteRecognizerBase):
    """Synchronous NER API recognizer: one blocking POST per analysed text."""

    def __init__(
        self,
        api_url: str,
        supported_entities: list[str] | None = None,
        api_headers: dict[str, str] | None = None,
        api_timeout: float = 60.0,
        supported_language: str = "en",
        max_answer_bytes: int = DEFAULT_MAX_ANSWER_BYTES,
    ) -> None:
        """Build the recognizer.

        Args:
            api_url: Full URL of the NER API endpoint.
            supported_entities: Entity types the recognizer reports; all package
                entity types when none or empty.
            api_headers: Headers sent with every request, held by reference.
            api_timeout: Time-out in seconds for connecting, for each wait for
                data and for the whole request.
            supported_language: Language code the recognizer serves.
            max_answer_bytes: Most bytes of an answer read; a longer answer
                ends the request with `AnswerTooLargeError`.

        Raises:
            TypeError: For an endpoint, headers, time-out or
                ``max_answer_bytes`` of the wrong type.
            ValueError: For an endpoint or header that cannot be sent as
                given, user information in the endpoint together with an
                "Authorization" header, a time-out that is not a positive
                finite number of at most ``MAX_TIMEOUT_SECONDS``, or a
                ``max_answer_bytes`` that is not positive.
        """
        check_timeout(api_timeout, "api_timeout")
        super().__init__(
            api_url=api_url,
            supported_entities=supported_entities,
            api_headers=api_headers,
            supported_language=supported_language,
        )
        self.api_timeout = api_timeout
        self.max_answer_bytes = checked_answer_limit(max_answer_bytes)

    def _check_request_settings(self) -> None:
        """Check the endpoint, headers and time-out a request is sent with.

        Raises:
            TypeError: For a setting of the wrong type.
            ValueError: For a setting that cannot be used as given.
        """
        super()._check_request_settings()
        check_timeout(self.api_timeout, "api_timeout")

    def analyze(
        self,
        text: str,
        entities: list[str] | None = None,
        nlp_artifacts: NlpArtifacts | None = None,
    ) -> list[RecognizerResult]:
        """Post the text to the NER API and convert its answer.

        Args:
            text: The text to analyse, sent unchanged.
            entities: Entity types asked for; no filtering when none or empty.
            nlp_artifacts: Not used.

        Returns:
            The results of the answer, in its order.

        Raises:
            requests.exceptions.HTTPError: For an error or redirect status.
            requests.exceptions.ReadTimeout: When the exchange, with the reading
                and conversion of the answer, outlasts ``api_timeout``.
            requests.exceptions.RequestException: For transport failures and time-outs.
            TypeError: For a setting of the wrong type; nothing is sent.
            ValueError: For an endpoint, header or time-out that cannot be used
                as given; nothing is sent.
            AnswerTooLargeError: When the answer is longer than ``max_answer_bytes``.
            MalformedAnswerError: For an answer in a content coding the client
                does not decode (named), or that is not JSON, nests too deep,
                lists more distinct entities than the text can hold
                (`entity_limit`; exact repeats within the list count, and give
                a result, once) or has another structure (see the conversion);
                both are ValueErrors that quote nothing of the answer.
        """
        self._check_request_settings()
        url = self.api_endpoint
        limit = checked_answer_limit(self.max_answer_bytes)
        secrets = header_secrets(self.api_headers)
        deadline = Deadline(self.api_timeout)
        response = post_json(
            url, {"text": text}, self.api_headers, self.api_timeout, secrets=secrets, max_answer_bytes=limit, text=text
        )
        raise_for_status(response, url, secrets, text)
        try:
            return self._answer_results(response.content, text, entities, deadline)
        except TimeoutError:
            failure = requests.exceptions.ReadTimeout(_TIMED_OUT.format(self.api_timeout), response=response)
        raise failure


class NorvaneNerApiRemoteRecognizerAsync(NorvaneNerApiRemoteRecognizerBase):
    """Asynchronous NER API recognizer with a pooled client per event loop and optional mutual TLS."""

    DEFAULT_EXPLANATION = "Identified as {} by NorvaneNerApiRemoteRecognizerAsync's Named Entity Recognition"

    def __init__(
        self,
        api_url: str,
        supported_entities: list[str] | None = None,
        api_headers: dict[str, str] | None = None,
        api_timeout: float = 60.0,
        api_connect_timeout: float = 10.0,
        max_connections: int = 10,
        max_keepalive_connections: int = 5,
        keepalive_expiry: float = 30.0,
        supported_language: str = "en",
        client_cert_path: str | None = None,
        client_key_path: str | None = None,
        ca_cert_path: str | None = None,
        max_answer_bytes: int = DEFAULT_MAX_ANSWER_BYTES,
    ) -> None:
        """Build the recognizer; an HTTP client is created at the first use on each event loop.

        Args:
            api_url: Full URL of the NER API endpoint.
            supported_entities: Entity types the recognizer reports; all package
                entity types when none or empty.
            api_headers: Headers sent with every request, held by reference.
            api_timeout: Read, write and pool time-out in seconds, which also
                bounds each whole request.
            api_connect_timeout: Connect time-out in seconds.
            max_connections: Most connections the pool holds at once.
            max_keepalive_connections: Most idle connections the pool keeps open.
            keepalive_expiry: Seconds an idle connection stays open.
            supported_language: Language code the recognizer serves.
            client_cert_path: Client certificate file for mutual TLS.
            client_key_path: Private key file of the client certificate.
            ca_cert_path: CA file against which the server is verified.
            max_answer_bytes: Most bytes of an answer read; a longer answer
                ends the request with `AnswerTooLargeError`.

        Raises:
            TypeError: For an endpoint, headers, time-out or
                ``max_answer_bytes`` of the wrong type.
            ValueError: For an endpoint or header that cannot be sent as given,
                user information in the endpoint together with an
                "Authorization" header, a time-out that is not a positive
                finite number of at most ``MAX_TIMEOUT_SECONDS``, a
                ``max_answer_bytes`` that is not positive, or when only one of
                the certificate and key paths is given (an empty path counts
                as not given).
        """
        check_timeout(api_timeout, "api_timeout")
        check_timeout(api_connect_timeout, "api_connect_timeout")
        super().__init__(
            api_url=api_url,
            supported_entities=supported_entities,
            api_headers=api_headers,
            supported_language=supported_language,
        )
        if bool(client_cert_path) != bool(client_key_path):
            raise ValueError(
                "Both 'client_cert_path' and 'client_key_path' must be provided together for mTLS authentication."
            )
        self.max_answer_bytes = checked_answer_limit(max_answer_bytes)
        self.api_timeout = api_timeout
        self.api_connect_timeout = api_connect_timeout
        self.max_connections = max_connections
        self.max_keepalive_connections = max_keepalive_connections
        self.keepalive_expiry = keepalive_expiry
        self._client_cert_path = client_cert_path
        self._client_key_path = client_key_path
        self._ca_cert_path = ca_cert_path
        self._clients: dict[asyncio.AbstractEventLoop, _LoopClient] = {}

    def _check_request_settings(self) -> None:
        """Check the endpoint, headers and time-outs a request is sent with.

        The time-outs are checked although a client made earlier keeps those
        it was made with: a bad value is reported where it was set, not only
        once a new client is made.

        Raises:
            TypeError: For a setting of the wrong type.
            ValueError: For a setting that cannot be used as given.
        """
        super()._check_request_settings()
        check_timeout(self.api_timeout, "api_timeout")
        check_timeout(self.api_connect_timeout, "api_connect_timeout")

    @property
    def _client(self) -> httpx.AsyncClient | None:
        """The HTTP client of the event loop running in this thread, if it has one."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            return None
        entry = self._clients.get(loop)
        return None if entry is None else entry.client

    async def _get_client(self) -> httpx.AsyncClient:
        """Return the HTTP client of the running event loop, creating it at its first use there.

        Every loop gets a client of its own: a client's connections belong to
        the loop that opened them, and one recognizer may serve a
        `TextAnalyzer`'s background loop and an application's loop at the
        same time. A client is closed with its loop, when the loop shuts its
        asynchronous generators down (``asyncio.run`` and the analyzer's
        loop do), or by ``close`` on its loop; the client of a loop that was
        closed without that is closed at the next first use on another loop.

        Returns:
            The client bound to the running loop.

        Raises:
            RuntimeError: When no event loop is running.
        """
        loop = asyncio.get_running_loop()
        entry = self._clients.get(loop)
        if entry is not None:
            return entry.client
        # No suspension point between the test above and the store below: the
        # tasks of one loop share a single client from their first use on.
        client = self._new_client()
        lifetime = self._close_with_loop(loop, client)
        self._clients[loop] = _LoopClient(client, lifetime)
        await anext(lifetime)  # registers the generator with the running loop; does not suspend
        await self._close_clients_of_closed_loops()
        return client

    def _new_client(self) -> httpx.AsyncClient:
        return httpx.AsyncClient(
            # httpx would ask for every coding it finds a module for ("br",
            # "zstd"), which it then decodes a whole piece at a time; answers
            # are inflated by `_read_body` instead. A caller's own header wins.
            headers={"Accept-Encoding": ADVERTISED_CODINGS},
            timeout=httpx.Timeout(
                connect=self.api_connect_timeout,
                read=self.api_timeout,
                write=self.api_timeout,
                pool=self.api_timeout,
            ),
            follow_redirects=False,
            limits=httpx.Limits(
                max_connections=self.max_connections,
                max_keepalive_connections=self.max_keepalive_connections,
                keepalive_expiry=self.keepalive_expiry,
            ),
            verify=self._ssl_verification(),
        )

    async def _close_with_loop(
        self, loop: asyncio.AbstractEventLoop, client: httpx.AsyncClient
    ) -> AsyncGenerator[None, None]:
        """Hold a loop's client open until the loop shuts its asynchronous generators down.

        The loop closes this generator after cancelling its remaining tasks,
        so no request of the loop is under way when the client closes.
        """
        try:
            yield
        finally:
            self._forget(loop, client)
            try:
                await client.aclose()
            except Exception as error:
                logger.warning(
                    "Failed to close stale async HTTP client: %s",
                    RequestSecrets(self.api_endpoint, header_secrets(self.api_headers)).mask(str(error)),
                )

    def _forget(self, loop: asyncio.AbstractEventLoop, client: httpx.AsyncClient) -> None:
        entry = self._clients.get(loop)
        if entry is not None and entry.client is client:
            self._clients.pop(loop, None)

    async def _close_clients_of_closed_loops(self) -> None:
        # Only a closed loop's client is closed from another loop: nothing can
        # be sending through it any more.
        for loop in [loop for loop in self._clients.copy() if loop.is_closed()]:
            stale = self._clients.pop(loop, None)
            if stale is not None:
                await stale.lifetime.aclose()

    def _ssl_verification(self) -> ssl.SSLContext | bool:
        verify: ssl.SSLContext | bool = (
            ssl.create_default_context(cafile=self._ca_cert_path) if self._ca_cert_path else True
        )
        if self._client_cert_path and self._client_key_path:
            # The certificate goes into the SSL context (the ``cert=`` keyword
            # of httpx is deprecated); the default context keeps httpx's own
            # trust store.
            context = verify if isinstance(verify, ssl.SSLContext) else httpx.create_ssl_context()
            context.load_cert_chain(self._client_cert_path, self._client_key_path)
            return context
        return verify

    async def close(self) -> None:
        """Close the HTTP client of the running event loop, if any, and forget it.

        The clients of other loops that are still open stay open (a request
        of theirs may be under way); those of loops closed meanwhile are
        closed too.

        Raises:
            Exception: Whatever closing the running loop's client raised; the
                client then stays.
        """
        loop = asyncio.get_running_loop()
        entry = self._clients.get(loop)
        if entry is not None:
            await entry.client.aclose()
            self._forget(loop, entry.client)
            await entry.lifetime.aclose()
        await self._close_clients_of_closed_loops()

    async def analyze(
        self,
        text: str,
        entities: list[str] | None = None,
        nlp_artifacts: NlpArtifacts | None = None,
    ) -> list[RecognizerResult]:
        """Post the text to the NER API and convert its answer.

        Args:
            text: The text to analyse, sent unchanged.
            entities: Entity types asked for; no filtering when none or empty.
            nlp_artifacts: Not used.

        Returns:
            The results of the answer, in its order.

        Raises:
            httpx.HTTPStatusError: For an error or redirect status.
            httpx.ReadTimeout: When the exchange, with the reading and
                conversion of the answer, outlasts the read time-out the
                client was made with.
            httpx.HTTPError: For transport failures and time-outs.
            TypeError: For a setting of the wrong type; nothing is sent.
            ValueError: For an endpoint, header or time-out that cannot be used
                as given; nothing is sent.
            AnswerTooLargeError: When the answer is longer than ``max_answer_bytes``.
            MalformedAnswerError: For an answer in a content coding the client
                does not decode (named), or that is not JSON, nests too deep,
                lists more distinct entities than the text can hold
                (`entity_limit`; exact repeats within the list count, and give
                a result, once) or has another structure (see the conversion);
                both are ValueErrors that quote nothing of the answer.
        """
        self._check_request_settings()
        limit = checked_answer_limit(self.max_answer_bytes)
        client = await self._get_client()
        deadline = Deadline(client.timeout.read)
        response = await self._post(client, text, limit)
        try:
            return self._answer_results(response.content, text, entities, deadline)
        except TimeoutError:
            failure = httpx.ReadTimeout(_TIMED_OUT.format(client.timeout.read), request=response.request)
        raise failure

    async def _post(self, client: httpx.AsyncClient, text: str, max_answer_bytes: int) -> httpx.Response:
        """Send the request, bounded as a whole by the client's read time-out.

        User information in the URL goes as basic authentication; the URL
        handed to httpx carries none. The answer is read as a stream, which
        ends once it grows beyond ``max_answer_bytes``.

        Args:
            client: The client of the running loop.
            text: The text to analyse.
            max_answer_bytes: Most bytes of the (decoded) body read.

        Returns:
            The complete response, of a success status.

        Raises:
            AnswerTooLargeError: When the body of a success status is, or
                declares to be, longer than ``max_answer_bytes``; that of any
                other status is cut there.
            MalformedAnswerError: When the body is in a content coding not
                undone here, whatever the status.
            httpx.HTTPStatusError: For an error or redirect status, with the
                URL's credentials masked (see `_status_error`).
            httpx.ReadTimeout: When the exchange outlasts the time-out.
            httpx.HTTPError: For other failures, with header values and URL
                credentials redacted.
        """
        url = self.api_endpoint
        target, credentials = without_user_info(url)
        auth: Any = httpx.BasicAuth(*credentials) if credentials is not None else httpx.USE_CLIENT_DEFAULT
        total = client.timeout.read
        secrets = header_secrets(self.api_headers)
        failure: BaseException | None = None
        try:
            request = client.build_request("POST", target, content=_json_body(text), headers=self.api_headers)
            # As httpx sets it for a JSON body: a caller's own header wins.
            request.headers.setdefault("Content-Type", "application/json")
            deadline = asyncio.timeout(total)
            try:
                with protect_in_library_logs(url, secrets, text):
                    async with deadline:
                        response = await _send(client, request, auth)
                        try:
                            await _read_body(response, max_answer_bytes)
                        finally:
                            await response.aclose()
            except TimeoutError:
                if not deadline.expired():
                    raise
                failure = httpx.ReadTimeout(
                    f"The request did not complete within its time-out of {total} seconds", request=request
                )
            else:
                if not response.is_success:
                    raise _status_error(response, RequestSecrets(url, secrets, text))
                return response
        except httpx.HTTPError as error:
            failure = redacted_error(error, secrets, url=url, text=text)
            if failure is error:
                raise
        # Raised outside the handlers, so that the original error (which may
        # quote a secret) is not attached as the context.
        raise failure

    async def __aenter__(self) -> NorvaneNerApiRemoteRecognizerAsync:
        """Enter the asynchronous context; no client is created here.

        Returns:
            The recognizer itself.
        """
        return self

    async def __aexit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> None:
        """Leave the asynchronous context by closing the HTTP client."""
        await self.close()


_STATUS_KINDS = {1: "Informational response", 3: "Redirect response", 4: "Client error", 5: "Server error"}


def _status_error(response: httpx.Response, secrets: RequestSecrets) -> httpx.HTTPStatusError:
    """Make the error httpx raises for a status that is no success, showing nothing the peer wrote.

    Worded as httpx words it, but with the status's standard reason phrase
    and a redirect's target by its scheme, host and port alone: the peer's
    phrase (which httpx also cuts to its ASCII characters) and the rest of
    its Location may hold the analysed text or a secret, whole, in part or
    encoded. An http or https scheme is named as it is; in any other, and in
    the host, a secret is masked in any letter case, as httpx writes both in
    lower case.

    Args:
        response: The answer, of a status that is no success.
        secrets: What the request keeps secret.

    Returns:
        The error, carrying the request and the response.
    """
    status = response.status_code
    kind = _STATUS_KINDS.get(status // 100, "Invalid status code")
    lines = [f"{kind} '{status} {standard_reason(status)}' for url '{response.url}'"]
    # httpx works out where a redirect leads, relative Locations included, even when it does not follow it.
    target = response.next_request.url if response.next_request is not None else None
    if target is not None:
        scheme = target.scheme if target.scheme in ("http", "https") else secrets.mask_in_any_case(target.scheme)
        lines.append(f"Redirect location: '{scheme}://{secrets.mask_in_any_case(target.netloc.decode('ascii'))}'")
    lines.append(f"For more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/{status}")
    return httpx.HTTPStatusError("\n".join(lines), request=response.request, response=response)


# How httpx words its error for a redirect's Location it cannot read, which it
# follows with the part it could not read.
_BAD_LOCATION = "Invalid URL in location header"


async def _send(client: httpx.AsyncClient, request: httpx.Request, auth: Any) -> httpx.Response:
    """Send a request, its answer to be read as a stream.

    httpx reads a redirect's Location even when it does not follow it, and
    fails for one it cannot read with an error that quotes the part at
    fault, or (for a Location with a scheme but no host, such as "mailto:")
    with an `httpx.InvalidURL`, which is no `httpx.HTTPError`. Either is
    raised as the protocol error it is, quoting nothing of the Location.

    Raises:
        httpx.RemoteProtocolError: For a Location that cannot be read.
        httpx.HTTPError: For any other failure.
    """
    try:
        return await client.send(request, auth=auth, stream=True)
    except httpx.InvalidURL:
        pass
    except httpx.RemoteProtocolError as error:
        if not str(error).startswith(_BAD_LOCATION):
            raise
    # Raised outside the handler, so that the error quoting the Location is not its context.
    raise httpx.RemoteProtocolError(f"{_BAD_LOCATION} (left out)", request=request)


def _json_body(text: str) -> bytes:
    """Encode the request body as httpx encodes JSON, with any lone surrogate as its JSON escape.

    httpx would fail on such a text (one read with "surrogateescape") with an
    error that holds the whole body; requests, and so the synchronous client,
    sends the escape ("\\ud800"). A lone surrogate can only stand inside a JSON
    string, where the escape "backslashreplace" writes for it is JSON's own.
    """
    return json.dumps({"text": text}, ensure_ascii=False, separators=(",", ":")).encode("utf-8", "backslashreplace")


async def _read_body(response: httpx.Response, limit: int) -> None:
    """Read the whole body into ``response``, ending once it exceeds ``limit`` bytes.

    The body of a status that carries no answer is cut at ``limit`` instead.

    Raises:
        AnswerTooLargeError: When the (decompressed) answer is longer than ``limit``.
        MalformedAnswerError: When it is in a content coding not undone here.
        httpx.DecodingError: When its compression is broken.
    """
    # Inflated here, not by httpx, which inflates each piece that arrives whole.
    # The status of a failure is known before its body: an error page is cut, not refused.
    body = AnswerBody(limit, response.headers, decoded_by_library=None, cut=not is_answer_status(response.status_code))
    failure = None
    try:
        async with contextlib.aclosing(response.aiter_raw()) as chunks:
            async for chunk in chunks:
                body.add(chunk)
                if body.full:
                    break
        content = body.finish()
    except zlib.error as error:
        failure = httpx.DecodingError(f"The answer's compressed body is broken: {error}", request=response.request)
    if failure is not None:
        raise failure
    # Where httpx keeps a body read at once, so the response works as one read that way.
    response._content = content
