"""Token-aware splitting of long texts into chunks that fit a model's token limit."""

import re
from typing import Any

DEFAULT_SAFE_MAX_LENGTH = 512
MAX_REASONABLE_LENGTH = 8192
CHUNK_SIZE_RATIO = 0.9
SENTENCE_SPLIT_PATTERN = re.compile(r"(?<=[.!?])\s+")

_WORD_PATTERN = re.compile(r"\S+")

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
        whitespace belongs to no span. Tokens are counted on the text a span
        really covers, its own whitespace included.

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
        spans: list[Span] = []
        chunk_start = 0
        chunk_end: int | None = None
        for piece_start, piece_end in pieces:
            start = piece_start if chunk_end is None else chunk_start
            if self._count_tokens(text[start:piece_end]) <= max_tokens:
                chunk_start, chunk_end = start, piece_end
                continue
            if chunk_end is not None:
                spans.append((chunk_start, chunk_end))
            if self._count_tokens(text[piece_start:piece_end]) > max_tokens:
                return []
            chunk_start, chunk_end = piece_start, piece_end
        if chunk_end is not None and chunk_end > chunk_start:
            spans.append((chunk_start, chunk_end))
        return spans

    def split_by_words(self, text: str, max_tokens: int) -> list[Span]:
        """Pack whole words into spans of at most ``max_tokens`` tokens.

        A word is a maximal run of non-whitespace characters and is never cut:
        a word over the limit forms a span of its own. The first span starts
        at 0 and the last ends at the text's end. Tokens are counted on the
        text a span really covers, its own whitespace included.

        Args:
            text (str): The text to split.
            max_tokens (int): The token limit of one span.

        Returns:
            list[tuple[int, int]]: The spans; empty when the text has no word.
        """
        words = [match.span() for match in _WORD_PATTERN.finditer(text)]
        if not words:
            return []
        spans: list[Span] = []
        chunk_start = 0
        chunk_end: int | None = None
        last = len(words) - 1
        for index, (word_start, word_end) in enumerate(words):
            # The last span reaches the end of the text, so the last word's
            # candidate holds the trailing whitespace too.
            end = len(text) if index == last else word_end
            if chunk_end is not None and self._count_tokens(text[chunk_start:end]) <= max_tokens:
                chunk_end = word_end
                continue
            if chunk_end is not None:
                spans.append((chunk_start, chunk_end))
                chunk_start = word_start
            chunk_end = word_end
        spans.append((chunk_start, len(text)))
        return spans


def _sentence_pieces(text: str) -> list[Span]:
    pieces: list[Span] = []
    start = 0
    for match in SENTENCE_SPLIT_PATTERN.finditer(text):
        pieces.append((start, match.start()))
        start = match.end()
    pieces.append((start, len(text)))
    return pieces
