"""The chunker's packing done the plain way: every candidate is counted, unit by unit.

Tokens are counted on the text a candidate chunk really covers, its own
whitespace included. ``count`` is any function from a string to its token count.
``cuts``, where given, tells where a word over the limit may be cut: a function
from (text, start, end) to lists of positions inside that stretch, coarsest
first (see ``token_cuts``); the word is then packed from those units the same
plain way, level after level.
"""

from __future__ import annotations

import unicodedata
from collections.abc import Callable, Sequence

Count = Callable[[str], int]
Cuts = Callable[[str, int, int], list[Sequence[int]]]


def reference_split_text(count: Count, text: str, max_tokens: int, cuts: Cuts | None = None) -> list[tuple[int, int]]:
    if not text or text.isspace():
        return []
    return reference_split_by_sentences(count, text, max_tokens) or reference_split_by_words(
        count, text, max_tokens, cuts
    )


def reference_split_by_sentences(count: Count, text: str, max_tokens: int) -> list[tuple[int, int]]:
    pieces, start, index = [], 0, 0
    while index < len(text):
        if text[index] in ".!?" and index + 1 < len(text) and text[index + 1].isspace():
            end = index + 1
            while end < len(text) and text[end].isspace():
                end += 1
            pieces.append((start, index + 1))
            start = index = end
        else:
            index += 1
    pieces.append((start, len(text)))
    if len(pieces) <= 1:
        return []
    spans, current = [], None  # current: (start, end) of the chunk's text
    for piece_start, piece_end in pieces:
        if current is None:
            candidate = (piece_start, piece_end)
        else:
            candidate = (current[0], piece_end)
        if count(text[slice(*candidate)]) <= max_tokens:
            current = candidate
            continue
        if current is not None and current[1] > current[0]:
            spans.append(current)
        if count(text[piece_start:piece_end]) > max_tokens:
            return []
        current = (piece_start, piece_end)
    if current is not None and current[1] > current[0]:
        spans.append(current)
    return spans


def reference_split_by_words(count: Count, text: str, max_tokens: int, cuts: Cuts | None = None) -> list[tuple[int, int]]:
    words, index = [], 0
    while index < len(text):
        if text[index].isspace():
            index += 1
            continue
        start = index
        while index < len(text) and not text[index].isspace():
            index += 1
        words.append((start, index))
    ends = [*(end for _, end in words[:-1]), len(text)] if words else []
    starts = [0, *(start for start, _ in words[1:])]

    def cut_word(start: int, end: int) -> list[tuple[int, int]]:
        if cuts is None:
            return [(start, end)]
        return _cut(count, text, start, end, max_tokens, cuts(text, start, end))

    return _pack_units(count, text, starts, ends, max_tokens, cut_word)


def _pack_units(count: Count, text: str, starts, ends, max_tokens: int, cut_lone) -> list[tuple[int, int]]:
    """Add unit after unit while the chunk's own text fits; a unit alone always makes a chunk."""
    spans, first = [], 0
    while first < len(ends):
        last = first
        while last + 1 < len(ends) and count(text[starts[first] : ends[last + 1]]) <= max_tokens:
            last += 1
        if last == first:
            spans.extend(cut_lone(starts[first], ends[first]))
        else:
            spans.append((starts[first], ends[last]))
        first = last + 1
    return spans


def _cut(count: Count, text: str, start: int, end: int, max_tokens: int, levels) -> list[tuple[int, int]]:
    """A unit over the limit, packed from the positions of the first level, the next level for what stays over."""
    if not levels or count(text[start:end]) <= max_tokens or count("") >= max_tokens:
        return [(start, end)]
    ends = [position for position in levels[0] if start < position < end] + [end]
    starts = [start, *ends[:-1]]
    return _pack_units(count, text, starts, ends, max_tokens, lambda s, e: _cut(count, text, s, e, max_tokens, levels[1:]))


def token_cuts(tokenizer) -> Cuts:
    """Where a fast tokenizer's words start or end or its tokens end beside a character that is no letter or digit, then where its tokens end, then every character."""

    def makes_a_symbol(char: str) -> bool:
        return char in "\ufe0e\ufe0f" or unicodedata.category(char) == "Me"

    def is_mark(char: str) -> bool:
        return unicodedata.category(char)[0] == "M"

    def goes_on(text: str, index: int) -> bool:
        """A letter or digit but "ℹ", or a combining mark after one, unless an emoji's selector or keycap mark, or the character before one."""
        char, after = text[index], text[index + 1 : index + 2]
        if makes_a_symbol(char) or (after and makes_a_symbol(after)) or char == "ℹ":
            return False
        if not is_mark(char):
            return char.isalnum()
        base = index
        while base > 0 and is_mark(text[base - 1]) and not makes_a_symbol(text[base - 1]):
            base -= 1
        return base > 0 and goes_on(text, base - 1)

    def cuts(text: str, start: int, end: int) -> list[Sequence[int]]:
        encoding = tokenizer(text[start:end], add_special_tokens=False, return_offsets_mapping=True)
        word_spans, token_ends = {}, set()
        for word, (token_start, token_end) in zip(encoding.word_ids(), encoding["offset_mapping"]):
            token_ends.add(start + token_end)
            if token_start < token_end:
                # The space a token carries before its word is no part of the word.
                while token_start < token_end and text[start + token_start].isspace():
                    token_start += 1
                low, high = word_spans.get(word, (start + token_start, start + token_end))
                word_spans[word] = (min(low, start + token_start), max(high, start + token_end))
        word_edges = {edge for span in word_spans.values() for edge in span}
        inside = [p for p in sorted(token_ends) if start < p < end]
        # The characters are judged within the range, as the chunker sees it.
        run = text[start:end]
        # A mark stays with the letter before it wherever the tokenizer splits.
        edges = [
            p
            for p in inside
            if (p in word_edges and not is_mark(run[p - start])) or not (goes_on(run, p - start - 1) and goes_on(run, p - start))
        ]
        return [edges, sorted(token_ends), range(start + 1, end)]

    return cuts


def character_cuts(text: str, start: int, end: int) -> list[Sequence[int]]:
    return [range(start + 1, end)]
