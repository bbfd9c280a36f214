"""Recognizer of the maker's project and product names."""

from __future__ import annotations

import re
from bisect import bisect_right
from typing import TYPE_CHECKING

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy._native import url_spans
from pelk_privacy.pii_detector.constants import Entities

if TYPE_CHECKING:
    from presidio_analyzer import RecognizerResult
    from presidio_analyzer.nlp_engine import NlpArtifacts

# One character that may end a web address: closing brackets, quotation marks
# and sentence punctuation right after an address stay outside it.
_TRAILING_SAFE = r"[^\s)\]}>\"',.;:!?]"

_HOST_LABEL = r"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?"

# Web addresses with a scheme or "www." prefix, and bare host names with an
# optional port and path. Kept as the documented definition of what counts as
# an address: `re` backtracks quadratically on it over long dotted runs, so the
# recognizer finds the same spans with the linear native scanner `url_spans`.
URL_PATTERN = re.compile(
    r"(?:https?://|www\.)\S*"
    + _TRAILING_SAFE
    + r"|"
    + r"\b"
    + _HOST_LABEL
    + r"(?:\."
    + _HOST_LABEL
    + r")*"
    + r"\.[a-z]{2,24}"
    + r"(?::\d{2,5})?"
    + r"(?:/\S*"
    + _TRAILING_SAFE
    + r")?",
    re.IGNORECASE,
)


def _overlaps_any(start: int, end: int, spans: list[tuple[int, int]]) -> bool:
    # The spans are disjoint and in text order, so their ends increase too:
    # only the first span ending after `start` can begin before `end`.
    index = bisect_right(spans, start, key=lambda span: span[1])
    return index < len(spans) and spans[index][0] < end


class ProjectNameRecognizer(PatternRecognizer):
    """Recognize the maker's project and product names, and "Project" followed by a name.

    Names that stand inside a web address or a host name (a file name such as
    "Brimso.pdf" included) are not reported.
    """

    _default_project_names = [
        "Norvane",
        "Brimso",
        "BRIMSO",
        "TESSIL",
        "DORVIK",
        "Project Quarn",
        "VELTO",
        "PLOMB",
    ]
    _context = ["Project", "project", "proyek"]
    _deny_list = _default_project_names

    def __init__(
        self,
        supported_language: str = "id",
        additional_project_names: list[str] | None = None,
    ) -> None:
        """Build the recognizer.

        Args:
            supported_language: Language code of the texts the recognizer serves.
            additional_project_names: Further names to find, matched literally by
                the generated pattern (not by the deny list).

        Raises:
            TypeError: When `additional_project_names` is neither a list nor empty.
        """
        self.PATTERNS = self._generate_patterns(additional_project_names)
        super().__init__(
            supported_entity=Entities.PROJECT,
            patterns=self.PATTERNS,
            supported_language=supported_language,
            context=self._context,
            deny_list=self._deny_list,
        )

    def _generate_patterns(self, additional_project_names: list[str] | None = None) -> list[Pattern]:
        """Build the pattern of the default names and the additional names.

        Args:
            additional_project_names: Further names, appended after the default names.

        Returns:
            A list holding the one generated `Pattern`, scored 0.5.

        Raises:
            TypeError: When `additional_project_names` is neither a list nor empty.
        """
        # List concatenation, as with the default names: a tuple or a bare string is a TypeError.
        added = [] + additional_project_names if additional_project_names else []
        # A caller's name is text, not a pattern: "C++" must not break every later
        # analysis, nor "Mr.X" match "Mr X". The default names are plain words.
        names = [*self._default_project_names, *(re.escape(f"{name}") for name in added)]
        regex = r"\b(Project\s(?:Quarn|[A-Z][a-z]+)" + "|" + "|".join(names) + r")\b"
        return [Pattern("Project (medium)", regex, 0.5)]

    def analyze(
        self,
        text: str,
        entities: list[str],
        nlp_artifacts: NlpArtifacts | None = None,
        regex_flags: int | None = None,
    ) -> list[RecognizerResult]:
        """Find project names, leaving out those inside web addresses and host names.

        Args:
            text: The text to analyze.
            entities: The entity types to look for.
            nlp_artifacts: The NLP engine's output for the text.
            regex_flags: Regex flags for the patterns; the library's defaults when none.

        Returns:
            The results of the base analysis, in its order, without those that
            overlap a web address or a host name.
        """
        results = super().analyze(text=text, entities=entities, nlp_artifacts=nlp_artifacts, regex_flags=regex_flags)
        if not results:
            return []
        spans = url_spans(text)
        return [result for result in results if not _overlaps_any(result.start, result.end, spans)]

    @staticmethod
    def _overlaps_url(start: int, end: int, text: str) -> bool:
        """Tell whether the span from `start` to `end` shares a character with a web address in `text`.

        Args:
            start: Start offset of the span.
            end: End offset of the span (exclusive).
            text: The text in which the addresses are found.

        Returns:
            True when some match of `URL_PATTERN` overlaps the span.
        """
        return _overlaps_any(start, end, url_spans(text))
