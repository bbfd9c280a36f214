"""Custom Presidio recognizer that softens credit-card matches to avoid false positives."""

import copy
from typing import Any, List, Optional

from presidio_analyzer import RecognizerResult
from presidio_analyzer.nlp_engine import NlpArtifacts
from presidio_analyzer.predefined_recognizers import CreditCardRecognizer as BaseCreditCardRecognizer

CREDIT_CARD_BASE_SCORE = 0.2


class CreditCardRecognizer(BaseCreditCardRecognizer):
    """Credit card recognizer that normalizes context terms and caps base scores."""

    DEFAULT_CONTEXT: List[str] = [
        "kartu kredit",
        "credit card",
        "cc",
        "visa",
        "mastercard",
        "amex",
        "cvv",
        "expiry",
        "exp",
        "valid thru",
        "nomor kartu",
        "card number",
        "debit card",
    ]

    def __init__(self, supported_language: str = "id", **kwargs: Any) -> None:
        """Initialize recognizer with merged context and softened base scores.

        Args:
            supported_language: Language code the recognizer serves.
            **kwargs: Forwarded to the base recognizer for compatibility with the
                library's recognizer loader (``context`` among them).
        """
        super().__init__(supported_language=supported_language, **kwargs)

        # Insertion order keeps the merged list, and with it the supportive word the
        # enhancer reports, the same from one process to the next. Blank terms are
        # dropped: the enhancer stops its search at one, so the terms after it would
        # never count.
        merged = dict.fromkeys(
            self._normalize_context_term(term) for term in [*(self.context or []), *self.DEFAULT_CONTEXT]
        )
        merged.pop("", None)
        self.context = list(merged)

        # The base hands over the library's class-level pattern records, which every
        # other credit-card recognizer in the process shares; cap private copies so
        # that only this instance is softened.
        capped = []
        for pattern in self.patterns:
            own = copy.copy(pattern)
            own.score = min(own.score, CREDIT_CARD_BASE_SCORE)
            capped.append(own)
        self.patterns = capped

    @staticmethod
    def _normalize_context_term(term: str) -> str:
        """Normalize context terms for consistent matching.

        Args:
            term: A context word or phrase.

        Returns:
            The term without surrounding whitespace, in lower case.
        """
        return term.strip().lower()

    def analyze(
        self,
        text: str,
        entities: List[str],
        nlp_artifacts: Optional[NlpArtifacts] = None,
        regex_flags: Optional[int] = None,
    ) -> List[RecognizerResult]:
        """Run base analysis then cap raw scores; context boosting is handled by Presidio.

        A checksum-valid number is scored at the library's maximum by the base, so
        the cap is applied to the results as well as to the patterns.

        Args:
            text: The text to analyze.
            entities: The entity types to look for.
            nlp_artifacts: NLP output for the text, if any.
            regex_flags: Regex flags to match with; the recognizer's own when None.

        Returns:
            The base's results, each scored at most ``CREDIT_CARD_BASE_SCORE``.
        """
        results = super().analyze(
            text=text, entities=entities, nlp_artifacts=nlp_artifacts, regex_flags=regex_flags
        )
        for result in results:
            result.score = min(result.score, CREDIT_CARD_BASE_SCORE)
        return results
