"""What the linear-time stand-ins for the analyzer library's pattern recognizers share.

A stand-in finds the spans of the library's patterns by other means than the
library's search; scores, validation, explanations, metadata and duplicate
removal stay the library's. Under flags that change what the patterns mean,
the library's own search serves.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING

import regex
from presidio_analyzer import EntityRecognizer, Pattern, PatternRecognizer, RecognizerResult

if TYPE_CHECKING:
    from presidio_analyzer.nlp_engine import NlpArtifacts

# Flags that leave what the library's patterns mean as the stand-ins work it
# out. The others change it (searching backwards, leftmost-longest or full
# case folding, fuzzy matching), and the library's own search then serves
# them. (Python's re.ASCII is the regex module's VERSION1, which brings full
# case folding.)
PLAIN_FLAGS = (
    regex.IGNORECASE
    | regex.MULTILINE
    | regex.DOTALL
    | regex.ASCII
    | regex.UNICODE
    | regex.VERBOSE
    | regex.VERSION0
)


class LinearMatcher:
    """Mixin placed before a library pattern recognizer's class: its analysis in linear time.

    A subclass finds the spans of each of the library's patterns, and names
    the flags it works them out under where they are more than the plain ones.
    """

    linear_flags = PLAIN_FLAGS

    def analyze(
        self,
        text: str,
        entities: list[str],
        nlp_artifacts: NlpArtifacts | None = None,
        regex_flags: int | None = None,
    ) -> list[RecognizerResult]:
        """Find what the library's recognizer finds.

        Args:
            text: The text to analyze.
            entities: The entity types to look for.
            nlp_artifacts: The NLP engine's output for the text.
            regex_flags: Regex flags for the patterns; the library's defaults when none.

        Returns:
            The library's results, duplicates removed as the library removes them.
        """
        flags = regex_flags if regex_flags else self.global_regex_flags
        if flags & ~self.linear_flags:
            return super().analyze(text=text, entities=entities, nlp_artifacts=nlp_artifacts, regex_flags=regex_flags)
        results = []
        for pattern, spans in zip(self.patterns, self._spans_by_pattern(text, flags)):
            results.extend(_library_results(self, text, pattern, spans, flags))
        return EntityRecognizer.remove_duplicates(results)

    def _spans_by_pattern(self, text: str, flags: int) -> Sequence[Iterable[tuple[int, int]]]:
        """Find the spans of each of the library's patterns.

        Args:
            text: The text to search.
            flags: The flags the patterns are matched with, among ``linear_flags``.

        Returns:
            Per pattern, in the recognizer's order, its non-empty spans in
            ``finditer`` order.
        """
        raise NotImplementedError


def _library_results(
    recognizer: PatternRecognizer, text: str, pattern: Pattern, spans: Iterable[tuple[int, int]], flags: int
) -> Iterator[RecognizerResult]:
    """Make the results of one pattern's spans as the library makes them.

    Args:
        recognizer: The recognizer whose pattern matched; its validation and
            invalidation decide the scores.
        text: The analyzed text.
        pattern: The library's pattern.
        spans: Its non-empty spans in the text, in ``finditer`` order.
        flags: The flags the pattern was matched with.

    Yields:
        The results that keep a score above the minimum.
    """
    for start, end in spans:
        matched = text[start:end]
        validation = recognizer.validate_result(matched)
        explanation = recognizer.build_regex_explanation(
            recognizer.name, pattern.name, pattern.regex, pattern.score, validation, flags
        )
        result = RecognizerResult(
            entity_type=recognizer.supported_entities[0],
            start=start,
            end=end,
            score=pattern.score,
            analysis_explanation=explanation,
            recognition_metadata={
                RecognizerResult.RECOGNIZER_NAME_KEY: recognizer.name,
                RecognizerResult.RECOGNIZER_IDENTIFIER_KEY: recognizer.id,
            },
        )
        if validation is not None:
            result.score = EntityRecognizer.MAX_SCORE if validation else EntityRecognizer.MIN_SCORE
        if recognizer.invalidate_result(matched):
            result.score = EntityRecognizer.MIN_SCORE
        explanation.score = result.score
        if result.score > EntityRecognizer.MIN_SCORE:
            yield result
