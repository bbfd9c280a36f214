"""TokenAwareTextChunker: limits, sentence and word packing, counts on the chunk's own text."""

from __future__ import annotations

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from pelk_privacy.pii_detector.utils.text_chunker import TokenAwareTextChunker
from _chunker_reference import (
    character_cuts,
    reference_split_by_sentences,
    reference_split_by_words,
    reference_split_text,
    token_cuts,
)
from _tiny_xlmr import sentencepiece_tokenizer
from _tokenizers import SAMPLE_LINES, WordCountTokenizer, byte_level_bpe_tokenizer, wordpiece_tokenizer


@pytest.fixture(scope="module")
def bpe():
    return byte_level_bpe_tokenizer()


@pytest.fixture(scope="module")
def sentencepiece():
    return sentencepiece_tokenizer()


@pytest.fixture(scope="module")
def wordpiece(tmp_path_factory):
    return wordpiece_tokenizer(tmp_path_factory.mktemp("wordpiece"))


def count(tokenizer, text: str) -> int:
    return len(tokenizer.encode(text, add_special_tokens=True))


# --- chunk limit ------------------------------------------------------------


class _NoLength:
    def encode(self, text, add_special_tokens=False):  # pragma: no cover - never called
        raise AssertionError


@pytest.mark.parametrize(
    ("max_tokens", "model_max_length", "expected"),
    [
        (300, 512, 300),
        (300, None, 300),
        (-5, 512, -5),
        (0, 512, 460),
        (None, 512, 460),
        (None, 8192, 7372),
        (None, 8193, 460),
        (None, 10**12, 460),
        (None, 100, 90),
    ],
)
def test_chunk_limit(max_tokens, model_max_length, expected):
    tokenizer = WordCountTokenizer(model_max_length) if model_max_length else _NoLength()
    assert TokenAwareTextChunker(tokenizer, max_tokens=max_tokens).get_max_chunk_tokens() == expected


def test_limit_follows_a_later_change_of_the_tokenizer():
    tokenizer = WordCountTokenizer(512)
    chunker = TokenAwareTextChunker(tokenizer)
    tokenizer.model_max_length = 100
    assert chunker.get_max_chunk_tokens() == 90


def test_a_length_that_is_not_a_number_reaches_the_caller():
    tokenizer = WordCountTokenizer()
    tokenizer.model_max_length = "512"
    with pytest.raises(TypeError):
        TokenAwareTextChunker(tokenizer).split_text("a b")


# --- blank texts and the split decision ---------------------------------------


@pytest.mark.parametrize("text", ["", " ", " \t\n\u00a0\u2028\x1c "])
def test_blank_texts_are_never_tokenized(text):
    tokenizer = WordCountTokenizer()
    chunker = TokenAwareTextChunker(tokenizer, max_tokens=1)
    assert chunker.should_chunk(text) is False
    assert chunker.split_text(text) == []
    assert chunker.split_by_sentences(text, 1) == []
    assert chunker.split_by_words(text, 1) == []
    assert tokenizer.calls == []


def test_a_text_at_the_limit_is_not_split():
    text = "satu dua tiga"  # 3 words + 2 special tokens
    assert TokenAwareTextChunker(WordCountTokenizer(), max_tokens=5).should_chunk(text) is False
    assert TokenAwareTextChunker(WordCountTokenizer(), max_tokens=4).should_chunk(text) is True
    assert TokenAwareTextChunker(WordCountTokenizer(), max_tokens=5).split_text(text) == [(0, 13)]


# --- packing by sentences -----------------------------------------------------


@pytest.mark.parametrize(
    ("text", "max_tokens", "expected"),
    [
        # 12-character sentence, one space, 11-character sentence
        ("Hello there. See you now", 7, [(0, 24)]),
        ("Hello there. See you now", 5, [(0, 12), (13, 24)]),
        # longer separators lie between the spans
        ("Abc.\n\nDefg!  Hi?", 3, [(0, 4), (6, 11), (13, 16)]),
        # the only sentence mark is followed by trailing whitespace: two pieces
        ("Satu dua. ", 9, [(0, 10)]),
        ("Satu dua tiga. Empat.  ", 9, [(0, 23)]),
    ],
)
def test_sentence_packing(text, max_tokens, expected):
    assert TokenAwareTextChunker(WordCountTokenizer(), max_tokens=max_tokens).split_text(text) == expected


def test_trailing_whitespace_that_does_not_fit_stays_outside_every_span(bpe):
    text = "Satu dua. Tiga." + "\n" * 40
    limit = count(bpe, "Satu dua. Tiga.")
    assert count(bpe, text) > limit
    chunker = TokenAwareTextChunker(bpe, max_tokens=limit)
    assert chunker.split_by_sentences(text, limit) == [(0, 15)]


def test_a_text_without_sentence_ends_is_packed_by_words():
    text = "a.b c!d e? f"
    chunker = TokenAwareTextChunker(WordCountTokenizer(), max_tokens=3)
    assert chunker.split_by_sentences(text, 3) == []
    assert chunker.split_text(text) == [(0, 3), (4, 7), (8, 10), (11, 12)]


def test_one_sentence_over_the_limit_packs_the_whole_text_by_words():
    text = "Satu. Dua tiga empat lima. Enam."
    chunker = TokenAwareTextChunker(WordCountTokenizer(), max_tokens=4)
    assert chunker.split_by_sentences(text, 4) == []
    assert chunker.split_text(text) == [(0, 9), (10, 20), (21, 32)]


# --- packing by words ---------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "max_tokens", "expected"),
    [
        ("  hello word", 3, [(0, 7), (8, 12)]),
        ("satu dua tiga  ", 4, [(0, 8), (9, 15)]),
        ("satu dua\n\ttiga", 10, [(0, 14)]),
        # a limit below every word's own count: one span per word
        (" a b  c ", -1, [(0, 2), (3, 4), (6, 8)]),
    ],
)
def test_word_packing(text, max_tokens, expected):
    assert TokenAwareTextChunker(WordCountTokenizer()).split_by_words(text, max_tokens) == expected


def test_a_word_over_the_limit_is_cut_and_its_neighbours_keep_their_spans(wordpiece):
    long_word = "x" * 30  # one word of 30 pieces: x ##x ##x ...
    text = f"saya tinggal {long_word} di jakarta"
    limit = count(wordpiece, "saya tinggal")
    assert count(wordpiece, long_word) > limit
    spans = TokenAwareTextChunker(wordpiece).split_by_words(text, limit)
    assert spans[0] == (0, 12) and spans[-1] == (44, 54)
    pieces = spans[1:-1]
    assert pieces[0][0] == 13 and pieces[-1][1] == 43 and len(pieces) > 1
    assert all(end == next_start for (_, end), (next_start, _) in zip(pieces, pieces[1:]))
    assert all(count(wordpiece, text[start:end]) <= limit for start, end in spans)


_NAMES = ("budi", "jakarta", "siti")
_RUNS = {
    "json": ",".join(f'{{"nama":"{name}","kota":"jakarta","no":"0812"}}' for name in _NAMES * 12),
    "cjk": "".join(f"{name}住在中文，文字。" for name in _NAMES * 12),
    "url": "https://bank.example/saya?" + "&".join(f"nama={name}&kota=jakarta" for name in _NAMES * 12),
}


@pytest.mark.parametrize("run", list(_RUNS), ids=list(_RUNS))
@pytest.mark.parametrize("tokenizer_name", ["wordpiece", "bpe"])
def test_a_run_without_spaces_is_cut_where_the_tokenizer_words_end(request, tokenizer_name, run):
    tokenizer = request.getfixturevalue(tokenizer_name)
    limit = 24
    text = f"saya {_RUNS[run]} dan bank"
    assert count(tokenizer, _RUNS[run]) > 3 * limit
    spans = TokenAwareTextChunker(tokenizer, max_tokens=limit).split_text(text)

    assert spans[0][0] == 0 and spans[-1][1] == len(text)
    assert all(count(tokenizer, text[start:end]) <= limit for start, end in spans)
    assert all(not text[end:next_start].strip() for (_, end), (next_start, _) in zip(spans, spans[1:]))
    # No name is cut: each lies inside one span.
    for match in re.finditer("|".join(_NAMES), text):
        assert any(start <= match.start() and match.end() <= end for start, end in spans), match.group()


class _CharacterTokenizer:
    """One token per character plus two special tokens, without offsets (a slow tokenizer)."""

    def encode(self, text, add_special_tokens=False):
        return [0] * (len(text) + 2)


@pytest.mark.parametrize(
    ("text", "max_tokens", "expected"),
    [
        ("ab abcdefgh c", 5, [(0, 2), (3, 6), (6, 9), (9, 11), (12, 13)]),
        # no room for a token beside the two special ones: the word stays whole
        ("ab abcdefgh c", 2, [(0, 2), (3, 11), (12, 13)]),
    ],
)
def test_a_tokenizer_without_offsets_cuts_between_characters(text, max_tokens, expected):
    assert TokenAwareTextChunker(_CharacterTokenizer()).split_by_words(text, max_tokens) == expected


# --- counts on the text a chunk really holds -----------------------------------


_SPACED_WORDS = "\n\n".join(f"Saya   tinggal\tdi Jakarta {i}\n\n  nomor  kantor" for i in range(40))
_SPACED_SENTENCES = "\n\n".join(f"Saya tinggal di\n\n\n Jakarta {i}.\n\n   Nomor  kantor\tkami!" for i in range(40))


@pytest.mark.parametrize("text", [_SPACED_WORDS, _SPACED_SENTENCES], ids=["words", "sentences"])
def test_every_chunk_fits_when_whitespace_is_made_of_tokens(bpe, text):
    # Byte-level BPE turns newlines and runs of spaces into tokens.
    limit = 40
    chunker = TokenAwareTextChunker(bpe, max_tokens=limit)
    spans = chunker.split_text(text)
    assert spans[0][0] == 0 and spans[-1][1] == len(text)
    assert len(spans) > 1
    assert (chunker.split_by_sentences(text, limit) == spans) is (text is _SPACED_SENTENCES)
    for start, end in spans:
        assert count(bpe, text[start:end]) <= limit


def test_counting_words_joined_by_single_spaces_lets_chunks_over_the_limit(bpe):
    spans = reference_split_by_words(lambda piece: count(bpe, " ".join(piece.split())), _SPACED_WORDS, 40)
    assert max(count(bpe, _SPACED_WORDS[start:end]) for start, end in spans) > 40


# --- the packing against a plain reference --------------------------------------
#
# The reference adds unit after unit and counts every candidate; the chunker
# searches for its cuts instead and must give the same spans for every
# tokenizer whose count does not fall when words are added.

# Pieces of the generated texts: words the WordPiece vocabulary knows whole or in
# pieces, words it does not know, words longer than most limits, sentence marks
# with and without whitespace after them, and every kind of whitespace.
_TEXT_PIECES = [
    "saya", "tinggal", "Jakarta", "dokter", "kantornya", "0812", "bekerja.", "kerja!", "bank?",
    "menghubungi", "x" * 40, "ab" * 15 + ".", "qzvw", "naïve", "café", "жук", "中文", "😀", "☕",
    "\x00", "\u200b", ".", "!", "?", "...", ",", "-",
    # Names with clitics and beside punctuation, one word for a SentencePiece tokenizer.
    "Budilah", "(Siti)", "Budi,", '"Jakartanya"', "e\u0301",
    # Marks that ride on whatever is before them, and the letter emoji.
    "\u0301", "\u034f", "\ufe00", "ℹ",
    # Emoji sequences glued to words: a selector, a keycap, a skin tone.
    "❤️", "1️⃣", "Budi1️⃣", "👍🏽",
    " ", " ", " ", "  ", "\n", "\n\n", "\t", "\r\n", "\u00a0", "\u2028", "\u3000", "\x85", "\x1c", "\x0b",
]

_texts = st.lists(st.sampled_from(_TEXT_PIECES), max_size=60).map("".join)
_limits = st.integers(min_value=-1, max_value=40)


def _count_falls(count, text: str, cuts) -> bool:
    """Whether adding a word, a sentence or a piece of a word to some candidate lowers its count.

    WordPiece drops control characters that Python counts as whitespace, such
    as "\\x1c", and so may join two words into one that has fewer pieces; a
    piece of a word may be a vocabulary word of its own ("kerja" one token,
    "ker" two), so a longer piece can count less than a shorter one.
    """
    words = [match.span() for match in re.finditer(r"\S+", text)]
    sentences = [(0, 0), *(match.span() for match in re.finditer(r"(?<=[.!?])\s+", text)), (len(text), len(text))]
    word_starts = [0, *(start for start, _ in words[1:])]
    word_ends = [*(end for _, end in words[:-1]), len(text)]
    unit_lists = [
        (word_starts, word_ends),
        ([end for _, end in sentences[:-1]], [start for start, _ in sentences[1:]]),
    ]
    for start, end in zip(word_starts, word_ends):
        for positions in cuts(text, start, end):
            inside = [position for position in positions if start < position < end]
            unit_lists.append(([start, *inside], [*inside, end]))
    for starts, ends in unit_lists:
        for first, start in enumerate(starts):
            counts = [count(text[start:end]) for end in ends[first:]]
            if any(later < earlier for earlier, later in zip(counts, counts[1:])):
                return True
    return False


def _check_against_reference(tokenizer, text: str, max_tokens: int) -> None:
    def counted(piece: str) -> int:
        return count(tokenizer, piece)

    chunker = TokenAwareTextChunker(tokenizer, max_tokens=max_tokens)
    # max_tokens 0 means no override: split_text then takes the tokenizer's limit
    limit = chunker.get_max_chunk_tokens()
    got = (
        chunker.split_by_words(text, max_tokens),
        chunker.split_by_sentences(text, max_tokens),
        chunker.split_text(text),
    )
    cuts = token_cuts(tokenizer)
    expected = (
        reference_split_by_words(counted, text, max_tokens, cuts),
        reference_split_by_sentences(counted, text, max_tokens),
        reference_split_text(counted, text, limit, cuts),
    )
    assert got == expected or _count_falls(counted, text, cuts)


@settings(max_examples=400)
@given(text=_texts, max_tokens=_limits)
def test_wordpiece_spans_equal_the_reference(wordpiece, text, max_tokens):
    _check_against_reference(wordpiece, text, max_tokens)


@settings(max_examples=400)
@given(text=_texts, max_tokens=_limits)
def test_byte_level_bpe_spans_equal_the_reference(bpe, text, max_tokens):
    _check_against_reference(bpe, text, max_tokens)


@settings(max_examples=400)
@given(text=_texts, max_tokens=_limits)
def test_sentencepiece_spans_equal_the_reference(sentencepiece, text, max_tokens):
    _check_against_reference(sentencepiece, text, max_tokens)


class _CountingTokenizer:
    """Passes ``encode`` through and adds up the characters it was given."""

    def __init__(self, tokenizer) -> None:
        self.tokenizer = tokenizer
        self.characters = 0

    def encode(self, text: str, add_special_tokens: bool = False) -> list[int]:
        self.characters += len(text)
        return self.tokenizer.encode(text, add_special_tokens=add_special_tokens)


@pytest.mark.parametrize(
    ("sentence_marks", "max_tokens"), [(True, 400), (False, 150)], ids=["by sentences", "by words"]
)
def test_tokenizer_work_grows_with_the_text_not_with_text_times_chunk(wordpiece, sentence_marks, max_tokens):
    lines = [line if sentence_marks else re.sub(r"[.!?]", "", line) for line in SAMPLE_LINES]
    text = " ".join(lines * 40)
    tokenizer = _CountingTokenizer(wordpiece)
    spans = TokenAwareTextChunker(tokenizer, max_tokens=max_tokens).split_text(text)
    reference = _CountingTokenizer(wordpiece)
    assert spans == reference_split_text(lambda piece: count(reference, piece), text, max_tokens)
    # The search counts each chunk a few times over; counting every prefix
    # costs about as many times as a chunk has words or sentences.
    assert tokenizer.characters < 8 * len(text) < reference.characters
