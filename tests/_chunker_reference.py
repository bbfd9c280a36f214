"""The chunker's packing done the plain way: every candidate is counted, unit by unit.

Tokens are counted on the text a candidate chunk really covers, its own
whitespace included. ``count`` is any function from a string to its token count.
"""

from __future__ import annotations

from collections.abc import Callable

Count = Callable[[str], int]


def reference_split_text(count: Count, text: str, max_tokens: int) -> list[tuple[int, int]]:
    if not text or text.isspace():
        return []
    return reference_split_by_sentences(count, text, max_tokens) or reference_split_by_words(count, text, max_tokens)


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


def reference_split_by_words(count: Count, text: str, max_tokens: int) -> list[tuple[int, int]]:
    words, index = [], 0
    while index < len(text):
        if text[index].isspace():
            index += 1
            continue
        start = index
        while index < len(text) and not text[index].isspace():
            index += 1
        words.append((start, index))
    spans, chunk_start, chunk_end = [], 0, None
    for number, (word_start, word_end) in enumerate(words):
        end = len(text) if number == len(words) - 1 else word_end
        if chunk_end is not None and count(text[chunk_start:end]) <= max_tokens:
            chunk_end = word_end
            continue
        if chunk_end is not None:
            spans.append((chunk_start, chunk_end))
            chunk_start = word_start
        chunk_end = word_end
    if chunk_end is not None:
        spans.append((chunk_start, len(text)))
    return spans
