"""Token-aware splitting of long texts into chunks that fit a model's token limit."""

import re
from bisect import bisect_left, bisect_right
from collections.abc import Callable, Sequence
from typing import Any

from pelk_privacy.pii_detector.utils.word_edges import interiors_from_tokens, is_word_edge

DEFAULT_SAFE_MAX_LENGTH = 512
MAX_REASONABLE_LENGTH = 8192
CHUNK_SIZE_RATIO = 0.9
SENTENCE_SPLIT_PATTERN = re.compile(r"(?<=[.!?])\s+")

_WORD_PATTERN = re.compile(r"\S+")

# Token density guesses of the packing search, in tokens per character: the
# first guess (about four characters a token), a floor that keeps a guess
# finite over text that yields no tokens, and how far, in characters per
# token of the limit, a guess may reach past what is known to fit.
_INITIAL_DENSITY = 0.25
_MIN_DENSITY = 1e-3
_MAX_CHARS_PER_TOKEN = 16
# Guesses on the same side in a row after which the search bisects, or gallops
# while nothing was found over the limit.
_STREAK_LIMIT = 3

Span = tuple[int, int]


def _is_blank(text: str) -> bool:
    return not text or text.isspace()


class TokenAwareTextChunker:
    """Cut texts into character spans that fit a tokenizer's token limit.

    The chunker holds no state besides its two constructor arguments, so one
    instance may serve several threads at once; each token count is a single
    call of the tokenizer's ``encode``.

    Attributes:
        tokenizer (Any): The tokenizer whose ``encode`` counts tokens.
        _max_tokens_override (int | None): A fixed chunk limit that replaces
            the one derived from the tokenizer when set and non-zero.
    """

    def __init__(self, tokenizer: Any, max_tokens: int | None = None) -> None:
        """Store the tokenizer and the optional fixed chunk limit.

        Args:
            tokenizer (Any): Any object with ``encode(text, add_special_tokens=True)``.
            max_tokens (int | None): A fixed token limit per chunk; None or 0
                derives the limit from the tokenizer's ``model_max_length``.
        """
        self.tokenizer = tokenizer
        self._max_tokens_override = max_tokens

    def get_max_chunk_tokens(self) -> int:
        """Return the token limit of one chunk.

        Returns:
            int: The override when set and non-zero, unchanged; otherwise 90 %
            of the tokenizer's ``model_max_length`` (512 when it reports none
            or more than 8192), truncated to an integer.
        """
        if self._max_tokens_override is not None and self._max_tokens_override != 0:
            return self._max_tokens_override
        reported = getattr(self.tokenizer, "model_max_length", None)
        if reported is None or reported > MAX_REASONABLE_LENGTH:
            base = DEFAULT_SAFE_MAX_LENGTH
        else:
            base = reported
        return int(base * CHUNK_SIZE_RATIO)

    def _count_tokens(self, text: str) -> int:
        return len(self.tokenizer.encode(text, add_special_tokens=True))

    def should_chunk(self, text: str) -> bool:
        """Tell whether a text has more tokens than one chunk may hold.

        Args:
            text (str): The text to test.

        Returns:
            bool: True when the token count of the whole text, special tokens
            included, is greater than the chunk limit; False for an empty or
            whitespace-only text, without calling the tokenizer.
        """
        if _is_blank(text):
            return False
        return self._count_tokens(text) > self.get_max_chunk_tokens()

    def split_text(self, text: str) -> list[Span]:
        """Split a text into spans that fit the chunk limit.

        Sentence ends are preferred; when a single sentence is over the limit,
        the whole text is packed by words instead.

        Args:
            text (str): The text to split.

        Returns:
            list[tuple[int, int]]: (start, end) code-point offsets, end
            exclusive, in text order and never overlapping; empty for an empty
            or whitespace-only text.
        """
        if _is_blank(text):
            return []
        max_tokens = self.get_max_chunk_tokens()
        spans = self.split_by_sentences(text, max_tokens)
        if spans:
            return spans
        return self.split_by_words(text, max_tokens)

    def split_by_sentences(self, text: str, max_tokens: int) -> list[Span]:
        """Pack whole sentences into spans of at most ``max_tokens`` tokens.

        A sentence ends at ".", "!" or "?" followed by whitespace; that
        whitespace belongs to no span. Sentences join the current span while
        its text, its own whitespace included, stays within the limit.

        Args:
            text (str): The text to split.
            max_tokens (int): The token limit of one span.

        Returns:
            list[tuple[int, int]]: The spans, or an empty list when the text
            holds a single sentence or a sentence over the limit.
        """
        pieces = _sentence_pieces(text)
        if len(pieces) <= 1:
            return []
        starts = [start for start, _ in pieces]
        ends = [end for _, end in pieces]
        spans = self._pack(text, starts, ends, max_tokens, force_first=False)
        return spans if spans is not None else []

    def split_by_words(self, text: str, max_tokens: int) -> list[Span]:
        """Pack whole words into spans of at most ``max_tokens`` tokens.

        A word is a maximal run of non-whitespace characters. Words join the
        current span while its text, its own whitespace included, stays within
        the limit. The first span starts at 0 and the last ends at the text's
        end. A word that is over the limit on its own (minified JSON, a long
        URL, CJK prose) is cut where the tokenizer's own words end, and a
        tokenizer word still over the limit between its tokens (between
        characters for a tokenizer without offsets), so that no span exceeds
        the limit as long as one token fits beside the special tokens.

        Args:
            text (str): The text to split.
            max_tokens (int): The token limit of one span.

        Returns:
            list[tuple[int, int]]: The spans; empty when the text has no word.
        """
        words = [match.span() for match in _WORD_PATTERN.finditer(text)]
        if not words:
            return []
        # The first span takes in leading whitespace and the last one trailing
        # whitespace, so those belong to the first and last word's candidates.
        starts = [0, *(start for start, _ in words[1:])]
        ends = [*(end for _, end in words[:-1]), len(text)]
        cutter = _RunCutter(self, text, max_tokens)
        spans = self._pack(text, starts, ends, max_tokens, force_first=True, lone=cutter.cut)
        assert spans is not None
        return spans

    def _pack(
        self,
        text: str,
        starts: list[int],
        ends: list[int],
        max_tokens: int,
        force_first: bool,
        lone: Callable[[int, int], list[Span]] | None = None,
    ) -> list[Span] | None:
        """Pack units greedily into spans of at most ``max_tokens`` tokens.

        Unit ``j`` starts at ``starts[j]`` when it opens a span and ends at
        ``ends[j]``; a span opened by unit ``i`` and closed by unit ``j``
        covers ``text[starts[i]:ends[j]]``. Each span takes as many units as
        adding them one by one would, for any tokenizer whose count does not
        fall when a unit is added; only the closing unit is searched for.

        Args:
            text (str): The text.
            starts (list[int]): Start of each unit when it opens a span.
            ends (list[int]): End of each unit, strictly increasing.
            max_tokens (int): The token limit of one span.
            force_first (bool): Whether the unit that opens a span joins it
                even when it alone is over the limit; otherwise such a unit
                stops the packing.
            lone (Callable | None): With ``force_first``, gives the spans that
                replace a span holding a single unit (which was never counted).

        Returns:
            list[tuple[int, int]] | None: The spans, or None when a unit that
            opens a span is over the limit and ``force_first`` is false.
        """
        spans: list[Span] = []
        density = _INITIAL_DENSITY
        first = 0
        while first < len(ends):
            chunk_start = starts[first]
            last, density = self._closing_unit(text, chunk_start, ends, first, max_tokens, force_first, density)
            if last < first:
                return None
            if last == first and force_first and lone is not None:
                spans.extend(lone(chunk_start, ends[last]))
            elif ends[last] > chunk_start:
                spans.append((chunk_start, ends[last]))
            first = last + 1
        return spans

    def _closing_unit(
        self,
        text: str,
        chunk_start: int,
        ends: list[int],
        first: int,
        max_tokens: int,
        force_first: bool,
        density: float,
    ) -> tuple[int, float]:
        """Find the last unit of the span that opens at unit ``first``.

        The search keeps a bracket: the units up to ``fit`` are known to fit,
        ``over`` and beyond are known not to. It counts only candidates inside
        the bracket, guessed from the token density, by interpolation once
        both sides have been counted, and by bisection or galloping when the
        guesses keep landing on one side. Every span it closes was counted
        whole, unless it holds a single unit that ``force_first`` admits.

        Args:
            text (str): The text.
            chunk_start (int): Where the span starts.
            ends (list[int]): End of each unit, strictly increasing.
            first (int): The unit that opens the span.
            max_tokens (int): The token limit of one span.
            force_first (bool): Whether unit ``first`` fits whatever its count.
            density (float): Tokens per character seen last, for the first guess.

        Returns:
            tuple[int, float]: The closing unit (``first - 1`` when unit
            ``first`` alone is over the limit and not admitted) and the
            density seen last.
        """
        fit, fit_count = (first if force_first else first - 1), None
        over, over_count = len(ends), None
        # How far a guess may reach beyond what is known, in characters.
        reach = _MAX_CHARS_PER_TOKEN * max(max_tokens, 1)
        last_fitted: bool | None = None
        streak = 0
        while over - fit > 1:
            if streak >= _STREAK_LIMIT and over_count is not None:
                probe = (fit + over) // 2
            else:
                if fit_count is not None and over_count is not None:
                    target = ends[fit] + (max_tokens - fit_count) * (ends[over] - ends[fit]) / (over_count - fit_count)
                else:
                    known = ends[fit] - chunk_start if fit >= first else 0
                    target = chunk_start + min(max_tokens / density, max(reach, 2 * known))
                probe = bisect_right(ends, target) - 1
                if streak >= _STREAK_LIMIT:
                    # Guess after guess fitted: units that add next to no
                    # tokens; gallop so their number costs only its logarithm.
                    probe = max(probe, fit + (1 << (streak - _STREAK_LIMIT + 1)))
                probe = min(max(probe, fit + 1), over - 1)
            end = ends[probe]
            tokens = self._count_tokens(text[chunk_start:end])
            if end > chunk_start:
                density = max(tokens / (end - chunk_start), _MIN_DENSITY)
            fitted = tokens <= max_tokens
            if fitted:
                fit, fit_count = probe, tokens
            else:
                over, over_count = probe, tokens
            streak = streak + 1 if fitted is last_fitted else 1
            last_fitted = fitted
        return fit, density


def _sentence_pieces(text: str) -> list[Span]:
    pieces: list[Span] = []
    start = 0
    for match in SENTENCE_SPLIT_PATTERN.finditer(text):
        pieces.append((start, match.start()))
        start = match.end()
    pieces.append((start, len(text)))
    return pieces


class _RunCutter:
    """Cuts a word that is over the token limit on its own into spans within it.

    The cuts fall where the tokenizer's words end (punctuation, CJK characters
    and the like for most tokenizers), so that a name stays whole in one span;
    a tokenizer word over the limit is cut between its tokens, and a token over
    the limit between its characters. Each level is packed like words, every
    span counted on its own text. Offsets come from the tokenizer's own
    encoding (fast tokenizers); without them the cuts fall between characters.
    """

    def __init__(self, chunker: TokenAwareTextChunker, text: str, max_tokens: int) -> None:
        self.chunker = chunker
        self.text = text
        self.max_tokens = max_tokens
        self._one_token_fits: bool | None = None

    def cut(self, start: int, end: int) -> list[Span]:
        """The spans of ``text[start:end]``, a word that opened a span and closed it alone."""
        if not self._over_limit(start, end) or not self._cutting_helps():
            return [(start, end)]
        return self._pack_level(start, end, self._levels(start, end))

    def _over_limit(self, start: int, end: int) -> bool:
        return self.chunker._count_tokens(self.text[start:end]) > self.max_tokens

    def _cutting_helps(self) -> bool:
        # Below one token beside the special tokens every piece is over the
        # limit anyway: the word is left whole rather than shredded.
        if self._one_token_fits is None:
            self._one_token_fits = self.chunker._count_tokens("") < self.max_tokens
        return self._one_token_fits

    def _pack_level(self, start: int, end: int, levels: list[Sequence[int]]) -> list[Span]:
        cuts = levels[0]
        low, high = bisect_right(cuts, start), bisect_left(cuts, end)
        ends = [*cuts[low:high], end]
        starts = [start, *ends[:-1]]

        def lone(piece_start: int, piece_end: int) -> list[Span]:
            if len(levels) == 1 or not self._over_limit(piece_start, piece_end):
                return [(piece_start, piece_end)]
            return self._pack_level(piece_start, piece_end, levels[1:])

        spans = self.chunker._pack(self.text, starts, ends, self.max_tokens, force_first=True, lone=lone)
        assert spans is not None
        return spans

    def _levels(self, start: int, end: int) -> list[Sequence[int]]:
        """Cut positions inside ``text[start:end]``, coarsest first: word edges, token ends, characters.

        Word edges are the token ends that the clean-up of predictions takes
        for word boundaries too (``is_word_edge``), so a cut never falls where
        a finding would be widened across it.
        """
        characters = range(start + 1, end)
        tokenizer = self.chunker.tokenizer
        if not getattr(tokenizer, "is_fast", False):
            return [characters]
        run = self.text[start:end]
        encoding = tokenizer(run, add_special_tokens=False, return_offsets_mapping=True)
        tokens = list(zip(encoding.word_ids(), encoding["offset_mapping"], strict=True))
        token_ends = sorted({token_end for _, (_, token_end) in tokens if 0 < token_end < len(run)})
        interiors = interiors_from_tokens(run, tokens)
        edges = [start + position for position in token_ends if is_word_edge(run, position, interiors)]
        return [edges, [start + position for position in token_ends], characters]
