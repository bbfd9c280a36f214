"""Where words start and end in a text, for the local NER models' findings and chunk cuts.

A position is a word edge where the model's tokenizer ends or starts a word,
or where a character beside it is neither a letter nor a digit. Either alone
fails someone: SentencePiece tokenizers split words only at spaces, so
"Budi," is one of their words, and BERT-style tokenizers keep a name glued to a
symbol piece ("Budi🙏") in one word; the characters alone would miss a name
glued to CJK prose, which BERT splits around every ideograph. The clean-up of
predictions and the chunker ask the same question here, so that a chunk cut
never falls where a finding would be judged to go on.

An emoji is no word character in any of its parts: its symbols, skin tones,
joiners and tags are no letters, "ℹ" is taken for the emoji it is though
Python calls it a letter, and its presentation selector ("❤️") or enclosing
keycap ("1️⃣") is a combining mark that makes a symbol of the character
before it, even of a digit or a letter. Any other combining mark belongs to
the character it rides on: it goes on a word after a letter or digit, the
tokenizer's split or an uncased tokenizer's deleting it notwithstanding, so
that a finding ending in a decomposed "é" keeps its accent; after anything
else (a space, an emoji) it goes on no word, so that a variation selector or
a combining grapheme joiner left before a name does not glue the name to it.
"""

from __future__ import annotations

import unicodedata
from collections.abc import Iterable
from typing import Any


# The emoji and text presentation selectors.
_PRESENTATION_SELECTORS = frozenset("\ufe0e\ufe0f")

# The one emoji that Python counts as a letter.
_LETTER_EMOJI = "\u2139"

# How far back a combining mark looks for the character it rides on, which
# keeps the cost linear in the text: no more than 30 marks follow one
# character in stream-safe Unicode, and a longer run is taken to ride on one.
_LONGEST_MARK_RUN = 30

# Where BERT's pre-tokenizer leaves a word going on and the word-edge rule does
# not (symbols, unassigned code points, a character made a symbol by the marks
# after it, combining marks on no letter or digit), in the tokenizers
# library's pattern syntax: the recognizer's WordPiece tokenizer splits them
# off as words of their own. An uncased tokenizer strips the selectors before
# the split runs, so "ℹ", the one emoji that is a letter, is split off even
# without its selector.
WORDPIECE_SYMBOL_PATTERN = (
    r"[\p{L}\p{N}\p{S}]?[\x{FE0E}\x{FE0F}\p{Me}]+"
    r"|(?<![[\p{L}\p{N}\p{Mn}\p{Mc}]&&[^\x{2139}\x{FE0E}\x{FE0F}]])\p{M}+"
    r"|\x{2139}|\p{S}|\p{Cn}"
)


def _makes_a_symbol(char: str) -> bool:
    """Whether a combining character turns the one before it into an emoji or a symbol."""
    # U+0488 is the first enclosing mark: most text is judged without a look-up.
    return char >= "\u0488" and (char in _PRESENTATION_SELECTORS or unicodedata.category(char) == "Me")


def _is_mark(char: str) -> bool:
    """Whether a character is a combining mark."""
    return unicodedata.category(char)[0] == "M"


def _rides_on_a_word_character(text: str, index: int) -> bool:
    """Whether the combining mark at ``index`` follows a letter or a digit, maybe across other marks."""
    for before in range(index - 1, max(-1, index - 1 - _LONGEST_MARK_RUN), -1):
        char = text[before]
        if char.isalnum():
            return char != _LETTER_EMOJI
        if not _is_mark(char) or _makes_a_symbol(char):
            return False
    return index > _LONGEST_MARK_RUN


def is_word_character(text: str, index: int) -> bool:
    """Whether the character at ``index`` goes on a word: a letter, a digit, or a combining mark riding on one.

    Args:
        text (str): The text.
        index (int): 0 to ``len(text) - 1``.

    Returns:
        bool: True for characters with ``str.isalnum`` but "ℹ", and for
        combining marks after one of them (a decomposed "é" is "e" and
        U+0301), except the marks that make a symbol (``_makes_a_symbol``)
        and a character followed by one (the "1" of a keycap "1️⃣").
    """
    char = text[index]
    if char.isalnum():
        if char == _LETTER_EMOJI:
            return False
    elif not _is_mark(char) or _makes_a_symbol(char) or not _rides_on_a_word_character(text, index):
        return False
    return index + 1 == len(text) or not _makes_a_symbol(text[index + 1])


def interiors_from_tokens(text: str, tokens: Iterable[tuple[int | None, tuple[int, int]]]) -> bytearray:
    """Where a text lies inside a word of its tokenizer, from the tokenizer's words and offsets.

    Args:
        text (str): The text the offsets point into.
        tokens (Iterable): (word id or None, (start, end)) of each token.

    Returns:
        bytearray: One flag per position 0 to ``len(text)``, set where one
        tokenizer word goes on on both sides.
    """
    words: dict[int, list[int]] = {}
    for word, (start, end) in tokens:
        if word is None or start >= end:
            continue
        span = words.setdefault(word, [start, end])
        span[0], span[1] = min(span[0], start), max(span[1], end)
    interiors = bytearray(len(text) + 1)
    for start, end in words.values():
        # Byte-level and SentencePiece tokens may carry the space before a word.
        while start < end and text[start].isspace():
            start += 1
        while end > start and text[end - 1].isspace():
            end -= 1
        if end - start > 1:
            interiors[start + 1 : end] = b"\x01" * (end - start - 1)
    return interiors


def tokenizer_interiors(tokenizer: Any, text: str) -> bytearray | None:
    """Where ``text`` lies inside a word as the model's tokenizer splits it.

    Args:
        tokenizer (Any): The model's tokenizer.
        text (str): The text.

    Returns:
        bytearray | None: See ``interiors_from_tokens``; None without a fast
        tokenizer, which gives no word offsets.
    """
    if tokenizer is None or not getattr(tokenizer, "is_fast", False):
        return None
    encoding = tokenizer(text, add_special_tokens=False, return_offsets_mapping=True)
    return interiors_from_tokens(text, zip(encoding.word_ids(), encoding["offset_mapping"], strict=True))


def is_word_edge(text: str, position: int, interiors: bytearray | None) -> bool:
    """Whether a position of ``text`` is a word edge.

    Args:
        text (str): The text.
        position (int): 0 to ``len(text)``; both ends of the text are edges.
        interiors (bytearray | None): The tokenizer's words
            (``tokenizer_interiors``); None when unknown, and then only the
            characters decide.

    Returns:
        bool: True where the tokenizer puts a word boundary or a character
        beside the position is not a word character; never before a
        combining mark on a word character, which the tokenizer may split
        off or delete.
    """
    if position <= 0 or position >= len(text):
        return True
    if interiors is not None and not interiors[position] and not _is_mark(text[position]):
        return True
    return not (is_word_character(text, position - 1) and is_word_character(text, position))


def word_end_from(text: str, position: int, interiors: bytearray | None) -> int:
    """The first word edge at or after ``position``: where the word that goes on there ends.

    Args:
        text (str): The text.
        position (int): 0 to ``len(text)``.
        interiors (bytearray | None): As for ``is_word_edge``.

    Returns:
        int: The end of the run of letters and digits of that tokenizer word.
    """
    while not is_word_edge(text, position, interiors):
        position += 1
    return position


def next_word_start(text: str, position: int, end: int, interiors: bytearray | None) -> int | None:
    """Where the first word after the one that goes on at ``position`` starts, before ``end``.

    Args:
        text (str): The text.
        position (int): 0 to ``len(text)``, inside a word or at its edge.
        end (int): Where the search stops.
        interiors (bytearray | None): As for ``is_word_edge``.

    Returns:
        int | None: The first letter or digit after that word's end (a word
        edge), or None when there is none before ``end``.
    """
    position = word_end_from(text, position, interiors)
    while position < end and not is_word_character(text, position):
        position += 1
    return position if position < end else None
