"""Recognizer that finds named entities through Prosa's NER API.

Each analysed text is posted once as ``{"version": "v2", "text": ...}``; the
answer lists typed spans (``begin_offset``, ``length``, ``type``) that are
mapped to the package's entity types. Request failures, and answers that
are too large, in a content coding the client does not decode, not JSON or
of another structure, are logged and give no
results, so an outage or a fault of the service does not stop an analysis;
so is a URL, key or time-out that cannot be used as given, and the request
is then not sent.

The time-out bounds the whole request (reading and converting the answer
included), not only each wait for data, and an answer is read as a stream
that ends beyond ``max_answer_bytes``; an answer that lists more distinct
entities than the text can hold is refused, and an entity repeated byte for
byte within a list gives one result. Log lines, the HTTP libraries' records
of a request included, carry neither the API key, another header value a
caller set, the URL's credentials (user information and query values are
masked) nor the analysed text.
"""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import Any

import requests

try:
    from pelk_core.logging import LoggerManager
except ImportError:
    from pelk_core.utils import LoggerManager

from presidio_analyzer import RemoteRecognizer
from presidio_analyzer.nlp_engine import NlpArtifacts

from pelk_privacy.pii_detector.constants import (
    DEFAULT_PROSA_SUPPORTED_PII_ENTITIES,
    PROSA_ENTITY_MAP,
    ProsaNERConstant,
    RecognizerResult,
)
from pelk_privacy.pii_detector.recognizer._remote._answer_decoding import AnswerShape, decode_answer
from pelk_privacy.pii_detector.recognizer._remote._bounded_post import answer_unreadable, post_json
from pelk_privacy.pii_detector.recognizer._remote._redaction import (
    header_secrets,
    mask_url,
    redact_url,
    secret_forms,
)
from pelk_privacy.pii_detector.recognizer._remote._remote_answer import (
    DEFAULT_MAX_ANSWER_BYTES,
    Deadline,
    MalformedAnswerError,
    SkippedEntities,
    checked_answer_limit,
    entity_list,
    is_integer,
    is_valid_span,
    json_type,
    raise_for_status,
    require_object,
)
from pelk_privacy.pii_detector.recognizer._remote._remote_settings import check_endpoint_and_headers, check_timeout

manager = LoggerManager()
logger = manager.get_logger(__name__)

_ANSWER = "the Prosa API answer"
_SHAPE = AnswerShape(
    what=_ANSWER,
    lists_member=None,
    read_members=frozenset(
        {ProsaNERConstant.START_IDX_KEY, ProsaNERConstant.LENGTH_KEY, ProsaNERConstant.ENTITY_KEY}
    ),
    list_name="member {member} of {what}",
    entity_name="entity {entity} of member {member} of {what}",
)


class ProsaRemoteRecognizer(RemoteRecognizer):
    """Indonesian named-entity recognizer backed by Prosa's NER API."""

    def __init__(
        self,
        prosa_api_url: str,
        prosa_api_key: str,
        supported_entities_list: list[str] = DEFAULT_PROSA_SUPPORTED_PII_ENTITIES,
        max_answer_bytes: int = DEFAULT_MAX_ANSWER_BYTES,
    ) -> None:
        """Build the recognizer; nothing is contacted here.

        Args:
            prosa_api_url: Full URL of the Prosa NER endpoint.
            prosa_api_key: API key, sent as the "x-api-key" header.
            supported_entities_list: Entity types kept when ``analyze`` gets no
                entity list; held by reference.
            max_answer_bytes: Most bytes of an answer read; a longer answer
                ends the request, which is logged and gives no results.

        Raises:
            TypeError: When ``max_answer_bytes`` is not an int.
            ValueError: When ``max_answer_bytes`` is not positive.
        """
        self.max_answer_bytes = checked_answer_limit(max_answer_bytes)
        self.prosa_api_url = prosa_api_url
        self.prosa_api_key = prosa_api_key
        self.supported_entities_list = supported_entities_list
        self.headers = {
            ProsaNERConstant.HEADER_CONTENT_TYPE_KEY: ProsaNERConstant.HEADER_CONTENT_TYPE_VAL,
            ProsaNERConstant.HEADER_USER_AGENT: ProsaNERConstant.HEADER_USER_AGENT_VAL,
            ProsaNERConstant.HEADER_X_API_KEY_KEY: self.prosa_api_key,
        }
        self.__post_processing_fn: list[
            Callable[[list[RecognizerResult], list[str] | None], list[RecognizerResult]]
        ] = [self._filter_supported_entities]
        super().__init__(
            supported_entities=self.supported_entities_list,
            name=None,
            supported_language=ProsaNERConstant.ID_LANGUAGE,
            version=ProsaNERConstant.VERSION_CUSTOM_NER,
        )

    def analyze(
        self,
        text: str,
        entities: list[str] | None = None,
        nlp_artifacts: NlpArtifacts | None = None,
    ) -> list[RecognizerResult]:
        """Post the text to Prosa's NER API and convert its answer.

        Args:
            text: The text to analyse, sent whole and unchanged.
            entities: Entity types to keep; the supported entity list when none.
            nlp_artifacts: Not used.

        Returns:
            The results of the answer of the kept types, or an empty list when
            the request failed or was not sent (a URL, header or time-out that
            cannot be used as given), or the answer is too large, in a
            content coding the client does not decode, not JSON, of another
            structure or listing more entities than the text can hold, or
            when reading and converting it outlasts the time-out.

        Raises:
            TypeError: When ``max_answer_bytes`` was set to something other than an int.
            ValueError: When ``max_answer_bytes`` was set to a number that is not positive.
        """
        try:
            self._check_request_settings()
        except (TypeError, ValueError) as error:
            # The message names the setting and what is wrong, never its value.
            logger.error("Prosa API request not sent: %s", error)
            return []
        limit = checked_answer_limit(self.max_answer_bytes)
        payload = {
            ProsaNERConstant.PAYLOAD_VERSION_KEY: ProsaNERConstant.PAYLOAD_VERSION_VAL,
            ProsaNERConstant.PAYLOAD_TEXT_KEY: text,
        }
        deadline = Deadline(ProsaNERConstant.RESPONSE_TIMEOUT)
        try:
            secrets = self._header_secrets()
            response = post_json(
                self.prosa_api_url,
                payload,
                self.headers,
                ProsaNERConstant.RESPONSE_TIMEOUT,
                secrets=secrets,
                max_answer_bytes=limit,
                text=text,
            )
            raise_for_status(response, self.prosa_api_url, secrets, text)
        except MalformedAnswerError as error:
            # Too large, or in a content coding the client does not decode.
            logger.error("Prosa API answer was not read: %s", error)
            return []
        except requests.exceptions.HTTPError as error:
            status = error.response.status_code if error.response is not None else None
            logger.error("Prosa API returned %s", status)
            return []
        except requests.exceptions.RequestException as error:
            self._log_failure(error)
            return []
        try:
            detection_result = decode_answer(response.content, _SHAPE, text, deadline)
            recognizer_results = self._convert_response_to_recognizer_result(
                detection_result, text=text, deadline=deadline
            )
        except MalformedAnswerError as error:
            logger.error("Prosa API answer has an unexpected structure: %s", error)
            return []
        except TimeoutError:
            logger.error("Request to Prosa API at %s timed out", mask_url(self.prosa_api_url))
            return []
        return self._post_process(recognizer_results, entities)

    def _log_failure(self, error: requests.exceptions.RequestException) -> None:
        """Log a request that failed with no status to report, saying what failed.

        Args:
            error: The error `post_json` raised, with the key and the text
                already redacted.
        """
        url = mask_url(self.prosa_api_url)
        if answer_unreadable(error):
            # The connection worked: the answer's head or body was broken.
            logger.error("Prosa API answer was not read: %s", redact_url(str(error), self.prosa_api_url))
        elif isinstance(error, requests.exceptions.ConnectionError):
            logger.error("Failed to connect to Prosa API at %s", url)
        elif isinstance(error, requests.exceptions.Timeout):
            logger.error("Request to Prosa API at %s timed out", url)
        else:
            logger.error(
                "Failed to connect to Prosa API at %s due to unexpected error: %s",
                url,
                redact_url(str(error), self.prosa_api_url),
            )

    def _check_request_settings(self) -> None:
        """Check the URL, headers and time-out a request is sent with; callers may change them.

        Raises:
            TypeError: For a setting of the wrong type.
            ValueError: For a URL that is not an http or https URL with a host,
                a port from 1 to 65535 and no fragment, a header (the API key
                included) that is not printable ASCII, user information in the
                URL together with an "Authorization" header, or a time-out
                that is not a positive finite number of at most
                ``MAX_TIMEOUT_SECONDS``. No message quotes the value.
        """
        check_endpoint_and_headers(self.prosa_api_url, self.headers, "prosa_api_url", "headers")
        check_timeout(ProsaNERConstant.RESPONSE_TIMEOUT, "ProsaNERConstant.RESPONSE_TIMEOUT")

    def _header_secrets(self) -> list[str]:
        """List the key and every header value a caller may have set, as ``header_secrets`` does.

        Read at every request: callers may change the key and the headers.
        The content type and user agent the recognizer sends itself are no
        secret, and masking them would only blank out words of log lines.
        """
        own = (ProsaNERConstant.HEADER_CONTENT_TYPE_VAL, ProsaNERConstant.HEADER_USER_AGENT_VAL)
        forms = {*secret_forms([self.prosa_api_key]), *header_secrets(self.headers, own)}
        return sorted(forms, key=len, reverse=True)

    def get_supported_entities(self) -> list[str]:
        """Return the supported entity list given at construction.

        Returns:
            The very list the recognizer filters with by default.
        """
        return self.supported_entities_list

    def _post_process(
        self,
        recognizer_results: list[RecognizerResult],
        entities: list[str] | None,
    ) -> list[RecognizerResult]:
        """Run the post-processing steps over the converted results.

        Args:
            recognizer_results: The converted results.
            entities: The caller's entity list, handed to every step.

        Returns:
            The results after the last step.
        """
        for post_processing_fn in self.__post_processing_fn:
            recognizer_results = post_processing_fn(recognizer_results, entities)
        return recognizer_results

    @staticmethod
    def _convert_response_to_recognizer_result(
        detection_result: dict[str, list[dict[str, Any]]],
        text: str | None = None,
        deadline: Deadline | None = None,
    ) -> list[RecognizerResult]:
        """Convert a decoded Prosa answer into results of the package's entity types.

        Entities with a null offset or length, or an unknown type code, are
        skipped; entities whose span is empty, negative or (when the text is
        given) beyond its end are skipped with a warning (only the first few
        of an answer get a line each, the rest one line with their count). An
        answer of another structure fails the whole conversion.

        Args:
            detection_result: The decoded answer: lists of entities under any member names.
            text: The analysed text, used to bound the offsets; only the order
                and the lower bound are checked when None.
            deadline: The request's deadline, if the conversion is part of one.

        Returns:
            One result per kept entity, member by member and in list order.

        Raises:
            MalformedAnswerError: When the answer is not a JSON object, a member
                is neither a list nor empty, an entity is not an object, a
                "type" is an array or object, or an entity lacks "begin_offset",
                a non-null one "length", or one with both offsets "type".
            TimeoutError: When the deadline passes during the conversion.
        """
        text_length = None if text is None else len(text)
        results: list[RecognizerResult] = []
        skipped = SkippedEntities(logger, _ANSWER)
        members = require_object(detection_result, _ANSWER).values()
        for member_index, member in enumerate(members):
            detected_entities = entity_list(member, f"member {member_index} of {_ANSWER}")
            for entity_index, entity in enumerate(detected_entities):
                if deadline is not None:
                    deadline.step()
                where = f"entity {entity_index} of member {member_index} of {_ANSWER}"
                require_object(entity, where)
                begin_offset = _member(entity, ProsaNERConstant.START_IDX_KEY, where)
                if begin_offset is None:
                    continue
                length = _member(entity, ProsaNERConstant.LENGTH_KEY, where)
                if length is None:
                    continue
                code = _member(entity, ProsaNERConstant.ENTITY_KEY, where)
                if isinstance(code, (list, dict)):
                    raise MalformedAnswerError(f'"type" of {where} is a JSON {json_type(code)}, not a string')
                if code not in PROSA_ENTITY_MAP:
                    continue
                end = begin_offset + length if is_integer(begin_offset) and is_integer(length) else None
                if end is None or not is_valid_span(begin_offset, end, text_length):
                    skipped.skip(logging.WARNING, "Skipping entity with invalid offsets in the Prosa API answer")
                    continue
                entity_type = PROSA_ENTITY_MAP[code]
                record = {
                    ProsaNERConstant.ENTITY_TYPE_KEY: entity_type,
                    ProsaNERConstant.START_KEY: begin_offset,
                    ProsaNERConstant.END_KEY: end,
                    ProsaNERConstant.SCORE_KEY: ProsaNERConstant.DEFAULT_SCORE,
                    ProsaNERConstant.RECOGNITION_METADATA_KEY: {ProsaNERConstant.NAME_KEY: entity_type},
                }
                results.append(RecognizerResult(**record))
        skipped.report()
        return results

    def _filter_supported_entities(
        self,
        recognizer_results: list[RecognizerResult],
        entities: list[str] | None = None,
    ) -> list[RecognizerResult]:
        """Keep the results of the asked entity types.

        Args:
            recognizer_results: The results to filter.
            entities: Entity types to keep (an empty list keeps nothing); the
                supported entity list when none.

        Returns:
            A new list of the kept results, in input order.
        """
        reference = entities if entities is not None else self.supported_entities_list
        return [result for result in recognizer_results if result.entity_type in reference]


def _member(entity: dict[str, Any], key: str, where: str) -> Any:
    """Read a member an entity must have, naming the entity when it is missing."""
    if key not in entity:
        raise MalformedAnswerError(f'{where} has no "{key}" member')
    return entity[key]
