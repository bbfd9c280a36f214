"""Custom Lemma Context Aware Enhancer.

A custom lemma-based context enhancer: it raises the score of a match when a
context word or phrase of its recognizer stands near the match, and handles
phrases as well as single words in the context of the matched entity.
"""

from __future__ import annotations

import copy
import operator
from typing import Sequence

try:
    from pelk_core.logging import LoggerManager
except ImportError:
    from pelk_core.utils import LoggerManager
from presidio_analyzer import EntityRecognizer, RecognizerResult
from presidio_analyzer.context_aware_enhancers import ContextAwareEnhancer
from presidio_analyzer.nlp_engine import NlpArtifacts

from pelk_privacy._native import ContextSearch
from pelk_privacy.pii_detector.utils._analysis_scope import lowest_kept_score

manager = LoggerManager()
logger = manager.get_logger(__name__)


class CustomLemmaContextAwareEnhancer(ContextAwareEnhancer):
    """A class representing a lemma based context aware enhancer logic.

    Context words and phrases of a recognizer that stand near a match, as
    lemmas of the analysed text or among the caller's context words, raise the
    score of the match.
    """

    def __init__(
        self,
        context_similarity_factor: float = 0.35,
        min_score_with_context_similarity: float = 0.4,
        context_prefix_count: int = 5,
        context_suffix_count: int = 0,
        max_phrase_words: int = 3,
    ) -> None:
        """Initialize the LemmaContextAwareEnhancer.

        Args:
            context_similarity_factor: Amount added to the score of a match
                when a supportive context word is found.
            min_score_with_context_similarity: Lowest score of a match after
                the addition.
            context_prefix_count: How many keyword lemmas before the match are
                looked at.
            context_suffix_count: How many keyword lemmas after the match are
                looked at.
            max_phrase_words: Longest context phrase, in words.
        """
        super().__init__(
            context_similarity_factor=context_similarity_factor,
            min_score_with_context_similarity=min_score_with_context_similarity,
            context_prefix_count=context_prefix_count,
            context_suffix_count=context_suffix_count,
        )
        self.max_phrase_words = max_phrase_words

    def enhance_using_context(
        self,
        text: str,
        raw_results: list[RecognizerResult],
        nlp_artifacts: NlpArtifacts,
        recognizers: Sequence[EntityRecognizer],
        context: list[str] | None = None,
    ) -> list[RecognizerResult]:
        """Raise the scores of results whose recognizer's context words stand near the match.

        Args:
            text: The analysed text.
            raw_results: Results of the recognizers before context; not modified.
            nlp_artifacts: NLP artifacts of the analysed text.
            recognizers: The recognizers of the analysis.
            context: Extra context words from the caller of the analysis.

        Returns:
            Copies of ``raw_results``, in the same order, with raised scores
            where a supportive context word was found. Within the analyses of
            a ``TextAnalyzer``, whose engine drops ``raw_results`` after this
            call and changes only the results it hands back, only the raised
            results and those scored at or above the analysis' threshold are
            copies, and the others are the given objects.

        Raises:
            ValueError: A result starts at or after the end of the last token;
                the message names its recognizer and offsets.
        """
        return _score_results(self, text, raw_results, nlp_artifacts, recognizers, context, use_kernel=True)

    @staticmethod
    def _find_index_of_match_token(
        word: str,
        start: int,
        tokens: Sequence,
        tokens_indices: list[int],
    ) -> int:
        """Find the position of the token where a match begins.

        Args:
            word: The matched text; never quoted, not even in the error.
            start: Character offset of the start of the match.
            tokens: The tokens of the text.
            tokens_indices: Character offset of the start of each token.

        Returns:
            The position of the first token that starts at ``start`` or ends
            after it.

        Raises:
            ValueError: No token ends after ``start``; the message gives the
                offset.
        """
        for i, token in enumerate(tokens):
            if tokens_indices[i] == start or start < tokens_indices[i] + len(token):
                return i
        raise _NoTokenAtMatch(start)

    @staticmethod
    def _add_n_words(
        index: int,
        n_words: int,
        lemmas: list[str],
        lemmatized_filtered_keywords: list[str],
        is_backward: bool,
    ) -> list[str]:
        """Collect up to ``n_words`` + 1 keyword lemmas, starting at the match token.

        Args:
            index: Position of the match token.
            n_words: How many keyword lemmas to collect besides one more.
            lemmas: The lemmas of the text.
            lemmatized_filtered_keywords: The keywords of the text.
            is_backward: Walk towards the start of the text instead of its end.

        Returns:
            The lower-cased keyword lemmas, nearest first.
        """
        words: list[str] = []
        remaining = n_words + 1
        position = index
        while 0 <= position < len(lemmas) and remaining > 0:
            lower_lemma = lemmas[position].lower()
            if lower_lemma in lemmatized_filtered_keywords:
                words.append(lower_lemma)
                remaining -= 1
            position = position - 1 if is_backward else position + 1
        return words

    def _add_n_words_forward(
        self,
        index: int,
        n_words: int,
        lemmas: list[str],
        lemmatized_filtered_keywords: list[str],
    ) -> list[str]:
        """Collect keyword lemmas from the match token towards the end of the text.

        Args:
            index: Position of the match token.
            n_words: How many keyword lemmas to collect besides one more.
            lemmas: The lemmas of the text.
            lemmatized_filtered_keywords: The keywords of the text.

        Returns:
            The lower-cased keyword lemmas, nearest first.
        """
        return self._add_n_words(index, n_words, lemmas, lemmatized_filtered_keywords, False)

    def _add_n_words_backward(
        self,
        index: int,
        n_words: int,
        lemmas: list[str],
        lemmatized_filtered_keywords: list[str],
    ) -> list[str]:
        """Collect keyword lemmas from the match token towards the start of the text.

        Args:
            index: Position of the match token.
            n_words: How many keyword lemmas to collect besides one more.
            lemmas: The lemmas of the text.
            lemmatized_filtered_keywords: The keywords of the text.

        Returns:
            The lower-cased keyword lemmas, nearest first.
        """
        return self._add_n_words(index, n_words, lemmas, lemmatized_filtered_keywords, True)

    def _extract_surrounding_words(self, nlp_artifacts: NlpArtifacts, word: str, start: int) -> list[str]:
        """Collect the keyword lemmas and lemma phrases around a match.

        Args:
            nlp_artifacts: NLP artifacts of the analysed text.
            word: The matched text; never quoted, not even in the error.
            start: Character offset of the start of the match.

        Returns:
            The distinct context words and phrases, in no defined order; a list
            holding one empty string when the artifacts have no tokens.

        Raises:
            ValueError: No token ends after ``start``; the message gives the
                offset.
        """
        if not nlp_artifacts.tokens:
            logger.info("Skipping context extraction due to lack of NLP artifacts")
            return [""]

        lemmatized_keywords = nlp_artifacts.keywords
        lemmas = nlp_artifacts.lemmas
        index = self._find_index_of_match_token(word, start, nlp_artifacts.tokens, nlp_artifacts.tokens_indices)

        backward_words = self._add_n_words_backward(index, self.context_prefix_count, lemmas, lemmatized_keywords)
        forward_words = self._add_n_words_forward(index, self.context_suffix_count, lemmas, lemmatized_keywords)
        backward_phrases = self._extract_phrases_backward(
            index, self.context_prefix_count, lemmas, lemmatized_keywords
        )
        forward_phrases = self._extract_phrases_forward(index, self.context_suffix_count, lemmas, lemmatized_keywords)

        context_list = list(set(backward_words + forward_words + backward_phrases + forward_phrases))
        # The entries are the text's own words: log how many, never which.
        logger.debug("Context list is: %s", len(context_list))
        return context_list

    def _extract_phrases_forward(
        self,
        index: int,
        n_words: int,
        lemmas: list[str],
        lemmatized_filtered_keywords: list[str],
    ) -> list[str]:
        """Build keyword phrases that begin at the match token or after it.

        Args:
            index: Position of the match token.
            n_words: Size of the window of phrase anchors.
            lemmas: The lemmas of the text.
            lemmatized_filtered_keywords: The keywords of the text.

        Returns:
            The phrases, by anchor and then by length.
        """
        return self._extract_phrases(index, n_words, lemmas, lemmatized_filtered_keywords, False)

    def _extract_phrases_backward(
        self,
        index: int,
        n_words: int,
        lemmas: list[str],
        lemmatized_filtered_keywords: list[str],
    ) -> list[str]:
        """Build keyword phrases that end at the match token or before it.

        Args:
            index: Position of the match token.
            n_words: Size of the window of phrase anchors.
            lemmas: The lemmas of the text.
            lemmatized_filtered_keywords: The keywords of the text.

        Returns:
            The phrases, by anchor and then by length.
        """
        return self._extract_phrases(index, n_words, lemmas, lemmatized_filtered_keywords, True)

    def _extract_phrases(
        self,
        index: int,
        n_words: int,
        lemmas: list[str],
        lemmatized_filtered_keywords: list[str],
        is_backward: bool,
    ) -> list[str]:
        """Build phrases of two or more consecutive keyword lemmas near the match token.

        Args:
            index: Position of the match token.
            n_words: Size of the window of phrase anchors.
            lemmas: The lemmas of the text.
            lemmatized_filtered_keywords: The keywords of the text.
            is_backward: Phrases end at their anchor and the anchors lie before
                the match token, instead of beginning there and lying after it.

        Returns:
            The lower-cased lemmas of each phrase joined by one space, by
            anchor and then by length.
        """
        phrases: list[str] = []
        remaining_words = n_words + 1
        if is_backward:
            anchors = range(max(0, index - remaining_words), index + 1)
        else:
            anchors = range(index, min(len(lemmas), index + remaining_words))
        lengths = range(2, min(self.max_phrase_words, remaining_words) + 1)
        for start_pos in anchors:
            for phrase_length in lengths:
                if is_backward:
                    phrase_start = max(0, start_pos - phrase_length + 1)
                    phrase_end = start_pos + 1
                else:
                    phrase_start = start_pos
                    phrase_end = min(len(lemmas), start_pos + phrase_length)
                if phrase_end - phrase_start < phrase_length:
                    continue
                phrase_words = [lemma.lower() for lemma in lemmas[phrase_start:phrase_end]]
                if all(phrase_word in lemmatized_filtered_keywords for phrase_word in phrase_words):
                    phrases.append(" ".join(phrase_words))
        return phrases

    @staticmethod
    def _find_supportive_word_in_context(
        context_list: list[str] | None,
        recognizer_context_list: list[str] | None,
    ) -> str:
        """Find words or phrases in the text which are relevant for context evaluation.

        A term of the recognizer supports the match when it equals a context
        entry or, failing that for every term, when each of its words is
        contained in one entry.

        Args:
            context_list: The words and phrases around the match, followed by
                the caller's context words.
            recognizer_context_list: The context words and phrases of the
                recognizer.

        Returns:
            The supportive term of the recognizer, lower-cased, or "" when
            there is none.
        """
        if context_list is None or recognizer_context_list is None:
            return ""
        entries = [entry.lower() for entry in context_list]
        terms = [term.lower() for term in recognizer_context_list]
        for term in terms:
            if term in entries:
                logger.debug("Found exact context match '%s'", term)
                return term
        for term in terms:
            term_words = term.split()
            for entry in entries:
                if all(term_word in entry for term_word in term_words):
                    # The entry is the text's own words: only the term is logged.
                    logger.debug("Found partial context match '%s'", term)
                    return term
        return ""


class _NoTokenAtMatch(ValueError):
    """No token ends after the start of a match.

    The message gives the offset alone: the matched text, even a blank, is the
    caller's data.
    """

    def __init__(self, start: int) -> None:
        super().__init__(
            f"Did not find a token that ends after offset {start} in the list of tokens "
            "although it is expected to be found"
        )


def _no_token_for_result(recognizer: EntityRecognizer, result: RecognizerResult) -> ValueError:
    # A caller's recognizer reaches this with a span that starts in trailing
    # white space: name it and the span, so it can be found without the text.
    return ValueError(
        f"Did not find a token for the result at offsets {result.start} to {result.end} of recognizer "
        f"{recognizer.name!r} in the list of tokens although it is expected to be found"
    )


def _score_results(
    enhancer: CustomLemmaContextAwareEnhancer,
    text: str,
    raw_results: list[RecognizerResult],
    nlp_artifacts: NlpArtifacts,
    recognizers: Sequence[EntityRecognizer],
    context: list[str] | None,
    use_kernel: bool,
) -> list[RecognizerResult]:
    """Run the scoring pass, collecting context natively or with the Python methods.

    Both ways give the same scores, supportive words and log lines; the Python
    one rescans the tokens for every result and serves as the reference.

    Args:
        enhancer: The enhancer whose settings apply.
        text: The analysed text.
        raw_results: Results of the recognizers before context; not modified.
        nlp_artifacts: NLP artifacts of the analysed text.
        recognizers: The recognizers of the analysis.
        context: Extra context words from the caller of the analysis.
        use_kernel: Collect the context with the native index where the
            artifacts allow it.

    Returns:
        ``raw_results`` in order, with raised scores where supported: each one
        a copy, or within our analyses only the raised ones and those that
        reach the caller.

    Raises:
        ValueError: A result starts at or after the end of the last token;
            the message names its recognizer and offsets.
    """
    # Tens of thousands of low-scored candidates are common, and copies of
    # them all would be most of the live objects the garbage collector
    # passes over again and again. Those below the threshold are dropped
    # unchanged, so they may stay the recognizers' own objects; the others
    # may reach the caller, and the engine changes those in place first.
    kept_from = lowest_kept_score()
    if kept_from is None:
        results = [_copied(result) for result in raw_results]
    else:
        results = [_copied(result) if result.score >= kept_from else result for result in raw_results]
    recognizers_by_id = {recognizer.id: recognizer for recognizer in recognizers}
    caller_context = [word.lower() for word in context] if context else []
    search: _NativeSearch | None = None
    checked_artifacts = not use_kernel

    for position, result in enumerate(results):
        recognizer = None
        metadata = result.recognition_metadata
        if metadata and RecognizerResult.RECOGNIZER_IDENTIFIER_KEY in metadata:
            recognizer = recognizers_by_id.get(metadata[RecognizerResult.RECOGNIZER_IDENTIFIER_KEY])
        if not recognizer:
            logger.debug("Recognizer name not found as part of the recognition_metadata dict in the RecognizerResult.")
            continue
        if not recognizer.context:
            logger.debug("recognizer '%s' does not support context enhancement", recognizer.name)
            continue
        if metadata.get(RecognizerResult.IS_SCORE_ENHANCED_BY_CONTEXT_KEY):
            logger.debug("result score already boosted, skipping")
            continue

        if not checked_artifacts:
            # Built on first need: a call without a result to examine must not
            # touch the artifacts at all.
            search = _NativeSearch.for_artifacts(enhancer, nlp_artifacts, caller_context)
            checked_artifacts = True
        try:
            if search is None:
                surrounding_words = enhancer._extract_surrounding_words(
                    nlp_artifacts=nlp_artifacts, word=text[result.start : result.end], start=result.start
                )
                surrounding_words.extend(caller_context)
                supportive_context_word = enhancer._find_supportive_word_in_context(
                    surrounding_words, recognizer.context
                )
            else:
                supportive_context_word = search.supportive_word(result.start, recognizer)
        except _NoTokenAtMatch:
            raise _no_token_for_result(recognizer, result) from None

        if supportive_context_word != "":
            if result is raw_results[position]:
                result = results[position] = _copied(result)
            result.score += enhancer.context_similarity_factor
            result.score = max(result.score, enhancer.min_score_with_context_similarity)
            result.score = min(result.score, ContextAwareEnhancer.MAX_SCORE)
            result.analysis_explanation.set_supportive_context_word(supportive_context_word)
            result.analysis_explanation.set_improved_score(result.score)
    return results


def _copied(result: RecognizerResult) -> RecognizerResult:
    """Copy a result with its own metadata dictionary and explanation record.

    The values inside them are shared: the library's and this package's
    results hold only strings, numbers and flags there, and the pass replaces
    values rather than changing them. A deep copy of every result was a large
    share of the analysis of a text with tens of thousands of matches.

    Args:
        result: A result before context.

    Returns:
        The copy.
    """
    copied = copy.copy(result)
    if result.recognition_metadata is not None:
        copied.recognition_metadata = copy.copy(result.recognition_metadata)
    if result.analysis_explanation is not None:
        copied.analysis_explanation = copy.copy(result.analysis_explanation)
    return copied


class _NativeSearch:
    """The native context index of one text, with the lowered terms of each recognizer met so far."""

    def __init__(self, kernel: ContextSearch) -> None:
        self._kernel = kernel
        self._term_slots: dict[int, tuple[int, list[str]]] = {}

    @classmethod
    def for_artifacts(
        cls,
        enhancer: CustomLemmaContextAwareEnhancer,
        nlp_artifacts: NlpArtifacts,
        caller_context: list[str],
    ) -> _NativeSearch | None:
        """Index the artifacts natively.

        Args:
            enhancer: The enhancer whose window settings apply.
            nlp_artifacts: NLP artifacts of the analysed text.
            caller_context: The caller's context words, lower-cased.

        Returns:
            The index, or None when the artifacts have no tokens or their
            token, offset and lemma lists differ in length; the Python methods
            then handle them exactly as they always do.
        """
        tokens = nlp_artifacts.tokens
        if not tokens:
            return None
        starts = nlp_artifacts.tokens_indices
        lemmas = nlp_artifacts.lemmas
        if not len(tokens) == len(starts) == len(lemmas):
            return None
        # The windows never reach past the text, so clamping keeps every result
        # while the counts fit the kernel's integers.
        limit = len(lemmas) + 1
        prefix_count, suffix_count, max_phrase_words = (
            max(-1, min(operator.index(count), limit))
            for count in (enhancer.context_prefix_count, enhancer.context_suffix_count, enhancer.max_phrase_words)
        )
        kernel = ContextSearch(
            starts=starts,
            lengths=[len(token) for token in tokens],
            lowered_lemmas=[lemma.lower() for lemma in lemmas],
            keywords=nlp_artifacts.keywords,
            prefix_count=prefix_count,
            suffix_count=suffix_count,
            max_phrase_words=max_phrase_words,
            caller_context=caller_context,
        )
        return cls(kernel)

    def supportive_word(self, start: int, recognizer: EntityRecognizer) -> str:
        """Find the supportive context term of a recognizer for one match.

        Args:
            start: Character offset of the start of the match.
            recognizer: The recognizer of the match; its context is not empty.

        Returns:
            The supportive term, lower-cased, or "" when there is none.

        Raises:
            ValueError: No token ends after ``start``.
        """
        slot = self._term_slots.get(id(recognizer))
        if slot is None:
            terms = [term.lower() for term in recognizer.context]
            slot = (self._kernel.add_terms(terms, [term.split() for term in terms]), terms)
            self._term_slots[id(recognizer)] = slot
        slot_index, terms = slot
        found = self._kernel.search(start, slot_index)
        if found is None:
            raise _NoTokenAtMatch(start)
        term_index, exact, entry_count = found
        logger.debug("Context list is: %s", entry_count)
        if term_index < 0:
            return ""
        term = terms[term_index]
        if exact:
            logger.debug("Found exact context match '%s'", term)
        else:
            logger.debug("Found partial context match '%s'", term)
        return term
