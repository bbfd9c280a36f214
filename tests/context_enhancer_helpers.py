"""Small builders shared by the context-enhancer tests."""

from __future__ import annotations

import logging
from collections.abc import Iterator, Sequence
from contextlib import contextmanager

from presidio_analyzer import AnalysisExplanation, PatternRecognizer, RecognizerResult
from presidio_analyzer.nlp_engine import NlpArtifacts

ENHANCER_LOGGER = "pelk_privacy.pii_detector.custom_lemma_context_aware_enhancer"


def make_artifacts(
    tokens: Sequence[str],
    keywords: Sequence[str],
    lemmas: Sequence[str] | None = None,
    starts: Sequence[int] | None = None,
) -> NlpArtifacts:
    """Artifacts of tokens separated by one space, lemmas defaulting to the tokens."""
    if starts is None:
        starts, offset = [], 0
        for token in tokens:
            starts.append(offset)
            offset += len(token) + 1
    artifacts = NlpArtifacts(
        entities=[],
        tokens=list(tokens),
        tokens_indices=list(starts),
        lemmas=list(tokens if lemmas is None else lemmas),
        nlp_engine=None,
        language="id",
    )
    artifacts.keywords = list(keywords)
    return artifacts


def make_recognizer(context: list[str] | None, name: str = "ContextRecognizer") -> PatternRecognizer:
    return PatternRecognizer(supported_entity="BANK_ACCOUNT", deny_list=["-"], context=context, name=name)


def make_result(
    recognizer: PatternRecognizer | None,
    start: int,
    end: int,
    score: float = 0.01,
    boosted: bool = False,
) -> RecognizerResult:
    metadata = {}
    if recognizer is not None:
        metadata[RecognizerResult.RECOGNIZER_IDENTIFIER_KEY] = recognizer.id
    if boosted:
        metadata[RecognizerResult.IS_SCORE_ENHANCED_BY_CONTEXT_KEY] = True
    explanation = AnalysisExplanation(recognizer="test", original_score=score)
    return RecognizerResult("BANK_ACCOUNT", start, end, score, explanation, metadata)


def outcome(results: list[RecognizerResult]) -> list[tuple]:
    """What the enhancer may change on a result, for comparison."""
    return [
        (
            result.start,
            result.end,
            result.score,
            result.analysis_explanation.supportive_context_word,
            result.analysis_explanation.score,
        )
        for result in results
    ]


class _ListHandler(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


@contextmanager
def captured_enhancer_logs() -> Iterator[list[logging.LogRecord]]:
    """Records of the enhancer's logger at every level, without pytest's function-scoped caplog."""
    logger = logging.getLogger(ENHANCER_LOGGER)
    handler = _ListHandler()
    previous = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield handler.records
    finally:
        logger.removeHandler(handler)
        logger.setLevel(previous)
