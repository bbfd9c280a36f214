"""The native one-pass replacer against sequential regular-expression passes,
and against its selection rule spelt out over every occurrence."""

from __future__ import annotations

import re
import sys
from concurrent.futures import ThreadPoolExecutor

import _sre
import pytest
from hypothesis import assume, example, given
from hypothesis import strategies as st

from pelk_privacy._native import WordReplacer
from pelk_privacy.pii_detector.utils._value_forms import case_classes


def _is_word(ch: str) -> bool:
    return ch.isalnum() or ch == "_"


def _fold(code: int) -> int:
    # The code point that re.IGNORECASE compares: uncased ones stay, cased ones
    # go to their simple lower case and then to their class's canonical member.
    if not _sre.unicode_iscased(code):
        return code
    lower = _sre.unicode_tolower(code)
    return case_classes().get(lower, lower)


def fold(value: str) -> str:
    return "".join(chr(_fold(ord(ch))) for ch in value)


def bracketed(term: str) -> bool:
    """Both edges non-word characters with a word character between, judged on the folded term."""
    folded = [chr(_fold(ord(ch))) for ch in term]
    return not _is_word(folded[0]) and not _is_word(folded[-1]) and any(map(_is_word, folded))


# Sentence punctuation, brackets and quotes: besides white space, what ends a
# run of a term's non-word edge character.
SEPARATORS_OF_SYMBOLS = ",.;:!?'\"()[]{}\u00ab\u00bb\u2018\u2019\u201c\u201d"
# What may stand beside a term made of non-word characters alone, besides
# white space: the separators and the marks that join parts of a field.
BESIDE_SYMBOLS = SEPARATORS_OF_SYMBOLS + "/|-"


def kind(term: str, glue_bracketed: bool) -> str:
    """"whole", "bracketed" or "symbols": which edges the term needs, judged on the folded term."""
    if not glue_bracketed:
        return "whole"
    if not any(_is_word(chr(_fold(ord(ch)))) for ch in term):
        return "symbols"
    return "bracketed" if bracketed(term) else "whole"


def separates(ch: str) -> bool:
    return ch.isspace() or ch in SEPARATORS_OF_SYMBOLS


CLOSED, OPEN, ENCLOSED = 0, 1, 2


def start_edge(term_kind: str, before: str | None, first: str, glue_bracketed: bool, at_start: bool = True) -> int:
    """Whether a term of `term_kind` beginning with `first` may start after `before` (None: the text's edge):
    CLOSED, OPEN, or ENCLOSED (only inside a pair of angle brackets).

    Where the term's own edge is a non-word character but no separator,
    `glue_bracketed` keeps it from continuing a run of that character. A term
    of symbols alone may also follow a ">", and end (mirrored, `at_start`
    false) before a "<": the outer edges of placeholders; and it may stand
    between "<" and ">"."""
    if before is None:
        return OPEN
    if term_kind == "whole":
        run = glue_bracketed and not _is_word(first) and not separates(first) and _fold(ord(before)) == _fold(ord(first))
        return OPEN if not _is_word(before) and not run else CLOSED
    if term_kind == "bracketed":
        return OPEN if not _is_word(before) or not _is_word(first) else CLOSED
    if _fold(ord(before)) == _fold(ord(first)):
        return CLOSED
    if before.isspace() or before in BESIDE_SYMBOLS or before == (">" if at_start else "<"):
        return OPEN
    return ENCLOSED if before == ("<" if at_start else ">") else CLOSED


def end_edge(term_kind: str, last: str, after: str | None, glue_bracketed: bool) -> int:
    return start_edge(term_kind, after, last, glue_bracketed, at_start=False)


def stands(term_kind: str, text: str, start: int, end: int, glue_bracketed: bool,
           before: str | None = None, after: str | None = None, at_edges: bool = False) -> bool:
    """Whether an occurrence text[start:end] may stand there; `at_edges` judges it on `before` and `after` instead."""
    if not at_edges:
        before = text[start - 1] if start else None
        after = text[end] if end < len(text) else None
    opening = start_edge(term_kind, before, text[start], glue_bracketed)
    closing = end_edge(term_kind, text[end - 1], after, glue_bracketed)
    return opening != CLOSED and closing != CLOSED and (opening == ENCLOSED) == (closing == ENCLOSED)


# Whole word: no word character on either side. Glued: an edge may not fall
# between two word characters, so the test applies only where the
# occurrence's own character at that edge is a word character; only bracketed
# terms are glued when `glue_bracketed` is set. Symbols: only white space or
# a separator other than the term's own edge character on either side.
WHOLE_WORD = (r"(?<!\w)", r"(?!\w)")
WORD_EDGE = (r"(?:(?<!\w)|(?!\w))", r"(?:(?<!\w)|(?!\w))")


def edges(term: str, glue_bracketed: bool) -> tuple[str, str]:
    term_kind = kind(term, glue_bracketed)
    if term_kind == "bracketed":
        return WORD_EDGE
    if not glue_bracketed:
        return WHOLE_WORD
    beside = r"[^\s" + re.escape(BESIDE_SYMBOLS) + "]"
    if term_kind == "symbols":
        return (
            rf"(?:(?<!{beside})|(?<=>))(?<!{re.escape(term[0])})",
            rf"(?:(?!{beside})|(?=<))(?!{re.escape(term[-1])})",
        )
    before = WHOLE_WORD[0] + ("" if _is_word(term[0]) or separates(term[0]) else rf"(?<!{re.escape(term[0])})")
    after = WHOLE_WORD[1] + ("" if _is_word(term[-1]) or separates(term[-1]) else rf"(?!{re.escape(term[-1])})")
    return before, after


def sequential(text: str, pairs: list[tuple[str, str]], glue_bracketed: bool = False) -> tuple[str, bool]:
    """One IGNORECASE whole-word pass per pair over the running text.

    Returns the text and whether the passes stayed clear of inserted values:
    no match reached into one, and every insertion kept the word/non-word
    nature of the characters at its edges, and their very characters where a
    term of symbols alone could stand beside them (so no later look-around
    changed).
    """
    inserted = [False] * len(text)
    clean = True
    for term, value in pairs:
        before, after = edges(term, glue_bracketed)
        body = before + re.escape(term) + after
        if kind(term, glue_bracketed) == "symbols":
            # Or inside a pair of angle brackets: "<****>".
            body = rf"(?:{body}|(?<=<)(?<!{re.escape(term[0])}){re.escape(term)}(?=>)(?!{re.escape(term[-1])}))"
        pattern = re.compile(body, re.IGNORECASE)
        pieces: list[str] = []
        mask: list[bool] = []
        cursor = 0
        for match in pattern.finditer(text):
            start, end = match.span()
            if any(inserted[start:end]):
                clean = False
            if not value or _is_word(value[0]) != _is_word(text[start]) or _is_word(value[-1]) != _is_word(text[end - 1]):
                clean = False
            elif glue_bracketed and not (
                _same_beside(value[0], text[start], text[start - 1] if start else None)
                and _same_beside(value[-1], text[end - 1], text[end] if end < len(text) else None)
            ):
                clean = False
            pieces.append(text[cursor:start])
            mask.extend(inserted[cursor:start])
            pieces.append(value)
            mask.extend([True] * len(value))
            cursor = end
        pieces.append(text[cursor:])
        mask.extend(inserted[cursor:])
        text, inserted = "".join(pieces), mask
    return text, clean


def _same_beside(put: str, replaced: str, neighbour: str | None) -> bool:
    # A term of symbols alone beside the insertion sees its very character.
    if neighbour is None or _is_word(neighbour) or (_is_word(put) and _is_word(replaced)):
        return True
    return _fold(ord(put)) == _fold(ord(replaced))


def native(
    text: str,
    pairs: list[tuple[str, str]],
    longest_first: bool,
    forced=(),
    glue_bracketed: bool = False,
    output_edges: bool = False,
) -> str:
    replacer = WordReplacer(longest_first, case_classes(), glue_bracketed=glue_bracketed, output_edges=output_edges)
    replacer.extend([(term, value, rank) for rank, (term, value) in enumerate(pairs)])
    return replacer.replace(text, list(forced))


LOWEST = 2**64 - 1


def greedy(
    text: str, entries, longest_first: bool, forced=(), glue_bracketed: bool = False, output_edges: bool = False,
    spans: bool = False,
) -> str | list[tuple[int, int]]:
    """The selection rule spelt out: list every occurrence of every term, take
    them in priority order (longer first when `longest_first`, then lower
    priority, then further left, a forced span before an equal occurrence) and
    keep each that overlaps none kept before and whose edges are allowed;
    equal keys keep the order in which the terms were added. An occurrence
    that is not forced may not start or end strictly inside a forced span.
    With `output_edges`, an occurrence right beside a kept one is judged on
    the character that the kept one's value puts there (an empty value puts
    the one beyond it, and beyond any forced spans emptied after it). Of the
    forced spans that start (end) at one place, the output holds there the
    one that this order takes first."""
    inside = [0] * (len(text) + 1)
    for start, end, _ in forced:
        for i in range(start + 1, end):
            inside[i] += 1
    # The last field breaks ties: the term added first, then the caller's earlier fallback.
    candidates = []
    for index, (term, value, priority) in enumerate(entries):
        pattern = re.compile(re.escape(term), re.IGNORECASE)
        for start in range(len(text)):
            match = pattern.match(text, start)
            if match and not inside[start] and not inside[match.end()]:
                candidates.append((start, match.end(), priority, False, value, kind(term, glue_bracketed), (0, index)))
    for number, (start, end, fallback) in enumerate(forced):
        if start < end:
            same = [(p, (0, i), v) for i, (t, v, p) in enumerate(entries)
                    if re.fullmatch(re.escape(t), text[start:end], re.IGNORECASE)]
            priority, order, value = min(same, key=lambda c: c[0]) if same else (LOWEST, (1, number), fallback)
            candidates.append((start, end, priority, True, value, None, order))
    candidates.sort(key=lambda c: (c[0] - c[1] if longest_first else 0, c[2], c[0], not c[3], c[6]))
    starting: dict[int, tuple] = {}  # start -> the forced span taken first of those starting there
    ending: dict[int, tuple] = {}
    for candidate in candidates:
        if candidate[3]:
            starting.setdefault(candidate[0], candidate)
            ending.setdefault(candidate[1], candidate)

    def at(i: int) -> str | None:
        return text[i] if 0 <= i < len(text) else None

    def allowed(candidate, left, right, before, after) -> bool:
        start, end, _, is_forced, _, term_kind, _ = candidate
        if is_forced:
            return True
        before = before if output_edges and start == left else at(start - 1)
        after = after if output_edges and end == right else at(end)
        return stands(term_kind, text, start, end, glue_bracketed, before, after, at_edges=True)

    def put_after(position: int, right: int, after: str | None) -> str | None:
        # What the output holds from `position` on, through forced spans emptied there.
        while position < right and position in starting:
            value = starting[position][4]
            if value:
                return value[0]
            position = starting[position][1]
        return after if position >= right else at(position)

    def put_before(position: int, left: int, before: str | None) -> str | None:
        while position > left and position in ending:
            value = ending[position][4]
            if value:
                return value[-1]
            position = ending[position][0]
        return before if position <= left else at(position - 1)

    chosen = []
    windows = [(0, len(text), None, None)]
    while windows:
        left, right, before, after = windows.pop()
        fits = [c for c in candidates if left <= c[0] and c[1] <= right and allowed(c, left, right, before, after)]
        if not fits:
            continue
        start, end, _, _, value, _, _ = fits[0]
        chosen.append((start, end, value))
        first = value[0] if value else put_after(end, right, after)
        last = value[-1] if value else put_before(start, left, before)
        windows += [(left, start, before, first), (end, right, last, after)]
    if spans:
        forced_spans = {(start, end) for start, end, _ in forced}
        return sorted((start, end, value, (start, end) in forced_spans) for start, end, value in chosen)
    pieces, cursor = [], 0
    for start, end, value in sorted(chosen):
        pieces += [text[cursor:start], value]
        cursor = end
    return "".join(pieces) + text[cursor:]


def application_order(pairs: list[tuple[str, str]], longest_first: bool) -> list[tuple[str, str]]:
    return sorted(pairs, key=lambda pair: -len(pair[0])) if longest_first else list(pairs)


# Letters that re.IGNORECASE folds together in unusual ways, word characters of
# other scripts, and the separators that decide where words end.
TERM_ALPHABET = "aAiIıİsSſkKKµμßẞσςΣ1٣_ .-+é\u0301"
SEPARATORS = st.sampled_from([" ", "  ", ", ", "-", "_", "x", "\n", "", ".", "\u0301"])

terms = st.text(alphabet=TERM_ALPHABET, min_size=1, max_size=5)


@st.composite
def texts_and_pairs(draw, value_alphabet=None):
    originals = draw(st.lists(terms, min_size=1, max_size=6))
    pairs = []
    for index, term in enumerate(originals):
        if value_alphabet is None:
            # Values that never hold a term character and keep the word nature
            # of the term's edges: no pass can tell them from the original.
            head = "Ж" if _is_word(term[0]) else "#"
            tail = "Ж" if _is_word(term[-1]) else "#"
            value = head + "Ж" * (index % 3) + tail if len(term) > 1 or index % 2 else head
        else:
            value = draw(st.text(alphabet=value_alphabet, min_size=1, max_size=4))
        pairs.append((term, value))
    pieces = draw(st.lists(st.one_of(st.sampled_from(originals), terms), max_size=8))
    seps = draw(st.lists(SEPARATORS, min_size=len(pieces) + 1, max_size=len(pieces) + 1))
    text = seps[0] + "".join(piece + sep for piece, sep in zip(pieces, seps[1:]))
    swap = draw(st.booleans())
    return (text.swapcase() if swap else text), pairs


MODES = pytest.mark.parametrize(
    ("longest_first", "glue_bracketed"),
    [(True, False), (True, True), (False, False), (False, True)],
    ids=["anonymize", "deanonymize", "mapping-order", "mapping-order-glued"],
)


@MODES
@given(case=texts_and_pairs())
def test_agrees_with_sequential_passes(longest_first, glue_bracketed, case):
    text, pairs = case
    expected, clean = sequential(text, application_order(pairs, longest_first), glue_bracketed)
    # A term of symbols alone may see the very character an insertion changed.
    assert clean or glue_bracketed
    assume(clean)
    assert native(text, pairs, longest_first, glue_bracketed=glue_bracketed) == expected


@MODES
@given(case=texts_and_pairs(value_alphabet=TERM_ALPHABET))
def test_agrees_wherever_no_pass_touches_inserted_values(longest_first, glue_bracketed, case):
    text, pairs = case
    expected, clean = sequential(text, application_order(pairs, longest_first), glue_bracketed)
    assume(clean)
    assert native(text, pairs, longest_first, glue_bracketed=glue_bracketed) == expected


# Few letters, so that terms nest, overlap themselves and each other, fold
# alike ("s", "S", "ſ"; "ι" and the combining mark "\u0345", which is no word
# character) and meet word and non-word edges.
HARD_ALPHABET = "aAsſι\u0345_<> -"
hard_terms = st.text(alphabet=HARD_ALPHABET, min_size=1, max_size=5)


@st.composite
def hard_cases(draw):
    terms = draw(st.lists(hard_terms, min_size=1, max_size=5))
    for term in list(terms):
        # Prefixes, suffixes and repetitions of terms.
        cut = draw(st.integers(1, len(term)))
        terms += draw(st.sampled_from([[term[:cut]], [term[-cut:]], [term + term], [term + " " + term], []]))
    # Values whose edges are and are not word characters, and empty ones: what
    # they put beside their neighbours decides where those may stand.
    values = [draw(st.sampled_from([f"<V{i}>", f"v{i}", f"-{i}", ""])) for i in range(len(terms))]
    entries = [(term, value, draw(st.integers(0, 3))) for term, value in zip(terms, values)]
    pieces = draw(st.lists(st.one_of(st.sampled_from(terms), hard_terms), max_size=10))
    text = "".join(draw(st.sampled_from(["", " ", "s", "<", "_"])) + piece for piece in pieces)
    spans = draw(st.lists(st.tuples(st.integers(0, len(text)), st.integers(0, 6)), max_size=3))
    forced = [(start, min(start + width, len(text)), f"<F{i}>") for i, (start, width) in enumerate(spans)]
    return text, entries, forced


OUTPUT_EDGES = pytest.mark.parametrize("output_edges", [False, True], ids=["input-edges", "output-edges"])


@MODES
@OUTPUT_EDGES
@given(case=hard_cases(), cuts=st.lists(st.integers(0, 10), max_size=8))
# An emptied occurrence between a found span and a term: the term sees the span's value.
@example(
    case=(
        "<<<<<<<<<<><<><<<<<<",
        [("<<<<<", "", 0), ("><", "<V1>", 0), ("<", "<V2>", 0), ("<", "<V3>", 0), (">", "v4", 0)],
        [(13, 14, "<F0>")],
    ),
    cuts=[],
)
def test_agrees_with_the_selection_rule(longest_first, glue_bracketed, output_edges, case, cuts):
    text, entries, forced = case
    replacer = WordReplacer(longest_first, case_classes(), glue_bracketed=glue_bracketed, output_edges=output_edges)
    # Terms added in batches between searches: each search builds the batch
    # into its own automaton or merges it with earlier ones, and a term may
    # fold like one in another automaton.
    done = 0
    for cut in sorted(cuts) + [len(entries)]:
        if cut > done:
            replacer.extend(entries[done:cut])
            done = cut
            assert replacer.replace(text, forced) == greedy(
                text, entries[:done], longest_first, forced, glue_bracketed, output_edges
            )
    assert replacer.chosen(text, forced) == greedy(
        text, entries, longest_first, forced, glue_bracketed, output_edges, spans=True
    )


@pytest.mark.parametrize("glue_bracketed", [False, True], ids=["whole-words", "deanonymize"])
@given(case=hard_cases())
def test_stands_judges_a_span_as_replace_judges_a_term(glue_bracketed, case):
    text, _, forced = case
    spans = sorted({(start, end) for start, end, _ in forced if start < end})
    replacer = WordReplacer(True, case_classes(), glue_bracketed=glue_bracketed)
    expected = [stands(kind(text[start:end], glue_bracketed), text, start, end, glue_bracketed) for start, end in spans]
    assert replacer.stands(text, spans) == expected


@pytest.mark.parametrize("glue_bracketed", [False, True], ids=["whole-words", "deanonymize"])
@given(case=hard_cases())
def test_present_terms_agree_with_a_search_per_term(glue_bracketed, case):
    text, entries, forced = case
    skipped = [(start, end) for start, end, _ in forced]
    entries = [(term, value, rank) for rank, (term, value, _) in enumerate(entries)]
    replacer = WordReplacer(True, case_classes(), glue_bracketed=glue_bracketed)
    replacer.extend(entries)
    # Terms that fold alike share one place, held by the first added.
    held: dict[str, int] = {}
    for term, _, rank in entries:
        held.setdefault(fold(term), rank)
    expected = set()
    for term, _, _ in entries:
        pattern = re.compile(re.escape(term), re.IGNORECASE)
        term_kind = kind(term, glue_bracketed)
        # Every start, so that overlapping occurrences are all seen; the edges
        # are judged on the text's own characters, as the replacer's are.
        for start in range(len(text)):
            match = pattern.match(text, start)
            if not match or match.span() in skipped:
                continue
            if stands(term_kind, text, start, match.end(), glue_bracketed):
                expected.add(held[fold(term)])
    assert sorted(replacer.present(text, skipped)) == sorted(expected)


@MODES
def test_terms_added_one_per_search(longest_first, glue_bracketed):
    # Nested terms, each later followed by a spelling that folds alike: with a
    # better priority it must displace the one in an older automaton, with a
    # worse one it must change nothing.
    entries = []
    for k in range(1, 25):
        entries.append((" ".join(["sa"] * k), f"<S{k}>", (k * 7) % 11 + 10))
        if k > 3:
            earlier = k - 3
            priority = (earlier * 7) % 11 + (5 if k % 2 else 15)
            entries.append((" ".join(["ſA"] * earlier), f"<F{earlier}>", priority))
    text = " ".join(["sa"] * 30) + " ſa, SA xsa sa"
    # The second span is glued to a word: only its term's value can go there.
    forced = [(6, 11, "<X>"), (len(text) - 5, len(text), "<Y>")]
    replacer = WordReplacer(longest_first, case_classes(), glue_bracketed=glue_bracketed)
    for count, entry in enumerate(entries, 1):
        replacer.add(*entry)
        assert replacer.replace(text, forced) == greedy(text, entries[:count], longest_first, forced, glue_bracketed)
    assert len(replacer) == 24


@MODES
@pytest.mark.parametrize("batches", [1, 3], ids=["one-batch", "merged"])
def test_wide_and_deep_tries(longest_first, glue_bracketed, batches):
    # Nodes with many children, shared prefixes many code points long, letters
    # of several planes and terms that fold alike, built at once or merged
    # from automata built between searches.
    letters = "abcdefghijklmnopqrstuvwxyzéß\u0430\u0431\U0001d51e\U0001d51f"
    entries = []
    for i, first in enumerate(letters):
        for j, second in enumerate(letters[::3]):
            term = "pelanggan " * (i % 3) + first + second + "x" * (j % 4)
            entries.append((term, f"<T{len(entries)}>", (i * 31 + j) % 17))
    entries += [(term.upper(), "<U>", 5) for term, _, _ in entries[::7]]
    pieces = [term.upper() if k % 2 else term for k, (term, _, _) in enumerate(entries[::4])]
    text = " ".join(pieces) + " ab abx pelanggan zzz \U0001d51e"
    replacer = WordReplacer(longest_first, case_classes(), glue_bracketed=glue_bracketed)
    size = -(-len(entries) // batches)
    for first in range(0, len(entries), size):
        replacer.extend(entries[first : first + size])
        assert replacer.replace(text, []) == greedy(text, entries[: first + size], longest_first, (), glue_bracketed)


@pytest.mark.parametrize("longest_first", [True, False], ids=["anonymize", "deanonymize"])
def test_many_nested_terms_end_everywhere(longest_first):
    # Every end position has dozens of terms ending there; the selection
    # must still agree with the rule (and stay quick, see the benchmark).
    entries = [(" ".join(["a"] * k), f"<{k}>", (k * 7919) % 97) for k in range(1, 60)]
    text = " ".join(["a"] * 400) + " b " + " ".join(["a"] * 77)
    replacer = WordReplacer(longest_first, case_classes())
    replacer.extend(entries)
    forced = [(5, 9, "<F>"), (200, 230, "<G>")]
    assert replacer.replace(text, forced) == greedy(text, entries, longest_first, forced)


def test_no_non_word_character_folds_to_a_word_character():
    # The replacer decides where a word may start from folded characters.

    offenders = [
        hex(code)
        for code in range(sys.maxunicode + 1)
        if _sre.unicode_iscased(code) and not _is_word(chr(code)) and _is_word(chr(_fold(code)))
    ]
    assert offenders == []


@pytest.mark.parametrize(
    ("text", "pairs", "expected"),
    [
        # Terms that begin or end with a non-word character: the look-arounds
        # test the characters outside the term, as the pattern does.
        ("Hubungi +62 812 segera", [("+62 812", "<P>")], "Hubungi <P> segera"),
        ("Hubungi x+62 812 segera", [("+62 812", "<P>")], "Hubungi x+62 812 segera"),
        ("Bayar Rp. sekarang", [("Rp.", "<M>")], "Bayar <M> sekarang"),
        ("Bayar Rp.5", [("Rp.", "<M>")], "Bayar Rp.5"),
        ("ke (Budi) dan", [("(Budi)", "<P>")], "ke <P> dan"),
        # Underscore and digits of any script are word characters.
        ("budi_santoso budi", [("budi", "<P>")], "budi_santoso <P>"),
        ("budi٣ budi", [("budi", "<P>")], "budi٣ <P>"),
        # A combining mark is not a word character for `\w`.
        ("Rene\u0301 Rene", [("Rene", "<P>")], "<P>\u0301 <P>"),
        # Case folding of re.IGNORECASE, including its special classes.
        ("STRASSE ſtraße", [("strasse", "<L>")], "<L> ſtraße"),
        ("ſusi SUSI", [("susi", "<P>")], "<P> <P>"),
        ("KAI kai", [("kai", "<P>")], "<P> <P>"),
        ("İNDAH ıNDAH", [("indah", "<P>")], "<P> <P>"),
        ("ΣΟΦΙΑΣ σοφιασ", [("σοφια\u03c2", "<P>")], "<P> <P>"),
        ("µ μ", [("μ", "<G>")], "<G> <G>"),
    ],
)
def test_whole_word_and_case_rules(text, pairs, expected):
    assert sequential(text, application_order(pairs, True))[0] == expected
    assert native(text, pairs, longest_first=True) == expected


@pytest.mark.parametrize(
    ("text", "pairs", "expected"),
    [
        # A placeholder glued to letters is restored: its "<" and ">" need no boundary.
        ("NIK<ID_KTP_1> dan <id_ktp_1>x", [("<ID_KTP_1>", "3174")], "NIK3174 dan 3174x"),
        ("NIK[NAMA], [nama]_x", [("[NAMA]", "Budi")], "NIKBudi, Budi_x"),
        # A term edge that is a word character still needs one.
        ("Budiman xBudi Budi_ Budi.", [("Budi", "<P>")], "Budiman xBudi Budi_ <P>."),
        ("(Budi)x x(Budi) (Budiman (Budi", [("(Budi", "<P>")], "<P>)x x(Budi) (Budiman <P>"),
        ("[NAMA]_2 x[NAMA]_2", [("[NAMA]_2", "Ani")], "Ani x[NAMA]_2"),
        # A term of non-word characters alone could be any punctuation: it
        # stands apart from words and from whatever could continue it.
        ("anak-anak - x", [("-", "Budi")], "anak-anak Budi x"),
        ("A*** *** dst... ...", [("***", "Budi"), ("...", "Ani")], "A*** Budi dst... Ani"),
        ("A**** **** *** (***), ***.", [("***", "Budi")], "A**** **** Budi (Budi), Budi."),
        ("a -> b, a -- b, a - b, x-y, <-", [("-", "Ani")], "a -> b, a -- b, a Ani b, x-y, <-"),
        # Placeholders' outer edges may touch it: their own sides cannot continue it.
        ("***<X_1> <X_1>*** <***>", [("***", "Budi")], "Budi<X_1> <X_1>Budi <Budi>"),
        # Angle brackets count as brackets in pairs only: an arrow holds none.
        ("From: **** <**************> -> <- <-x x/-/y", [("**************", "a@b.id"), ("****", "Andi"), ("-", "Ani")],
         "From: Andi <a@b.id> -> <- <-x x/Ani/y"),
        # Marks that join the parts of a field set it apart too, but for its own character.
        ("NIK/**** ****-******* a | *** a--b", [("*******", "B"), ("****", "A"), ("***", "C")],
         "NIK/A A-B a | C a--b"),
        ("....  ...\n", [("...", "Ani")], "....  Ani\n"),
        # An edge of non-word characters of a longer term continues no run of
        # its character, unless it is a separator.
        ("*****_2 ***_2 ANON.. ANON.<X> -_2-", [("***_2", "Budi"), ("ANON.", "Ani"), ("-_2", "Eka")],
         "*****_2 Budi Ani. Ani<X> Eka-"),
    ],
)
def test_only_bracketed_terms_touch_words(text, pairs, expected):
    assert sequential(text, pairs, glue_bracketed=True)[0] == expected
    for longest_first in (True, False):
        assert native(text, pairs, longest_first=longest_first, glue_bracketed=True) == expected
    # Without the flag every term stays a whole word.
    assert native(text, pairs, longest_first=True) == sequential(text, pairs)[0]


@pytest.mark.parametrize(
    ("text", "pairs", "forced", "expected"),
    [
        # A term glued to a found span stands alone once the span's value is in.
        ("hubungi Budi081234567890", [("Budi", "<P1>")], [(12, 24, "<PH>")], "hubungi <P1><PH>"),
        ("hubungi 081234567890Budi.", [("Budi", "<P1>")], [(8, 20, "<PH>")], "hubungi <PH><P1>."),
        # ... and through a chain of replaced terms.
        ("Rp.Budi", [("Budi", "<P1>"), ("Rp.", "<M1>")], [], "<M1><P1>"),
        # A value of word characters glues its neighbour to it instead.
        ("Budi+62812", [("Budi", "<P1>")], [(4, 10, "x62")], "Budix62"),
        # An empty value leaves the neighbours side by side.
        ("BudiSiti Ani", [("Siti", "<P2>")], [(0, 4, "")], "<P2> Ani"),
        # ... through any number of them.
        ("BudiBudiBudi/Budi", [("Budi", "")], [(4, 8, ""), (8, 12, "")], "/"),
        ("Budi/BudiBudiBudi", [("Budi", "")], [(5, 9, ""), (9, 13, "")], "/"),
        ("BudiAniAniBudi", [("Budi", "<P>")], [(4, 7, ""), (7, 10, "")], "BudiBudi"),
        # ... and onto the value of a found span beyond them.
        ("Budi0812Bambang", [("Budi", "")], [(4, 8, ""), (8, 15, "<L>")], "<L>"),
        # ... or beyond an emptied term, though no found span is emptied.
        ("(Ani)[Siti Rahayu](021)", [("[Siti Rahayu]", ""), ("(Ani)", "<P>")], [(18, 23, "021")], "(Ani)021"),
        ("(021)[Siti Rahayu](Ani)", [("[Siti Rahayu]", ""), ("(Ani)", "<P>")], [(0, 5, "021")], "021(Ani)"),
        # Of found spans that start or end together, the output holds the longer, or the earlier as long.
        ("(Ani)[Siti Rahayu](021)", [("[Siti Rahayu]", ""), ("(Ani)", "<P>")], [(18, 23, "021"), (18, 19, "-")],
         "(Ani)021"),
        ("(Ani)[Siti Rahayu](021)", [("[Siti Rahayu]", ""), ("(Ani)", "<P>")], [(18, 23, "021"), (18, 23, "-21")],
         "(Ani)021"),
        ("(021)[Siti Rahayu](Ani)", [("[Siti Rahayu]", ""), ("(Ani)", "<P>")], [(0, 5, "021"), (4, 5, "-")],
         "021(Ani)"),
    ],
)
def test_output_edges(text, pairs, forced, expected):
    assert native(text, pairs, longest_first=True, forced=forced, output_edges=True) == expected
    assert greedy(text, [(t, v, p) for p, (t, v) in enumerate(pairs)], True, forced, output_edges=True) == expected


def test_values_go_in_verbatim_and_are_never_searched_again():
    pairs = [("Budi", r"\1 Ani"), ("Ani", "<P>")]
    # The sequential passes rewrite the "Ani" that the first pass put in.
    assert sequential("Budi dan Ani", pairs)[0] == r"\1 <P> dan <P>"
    assert native("Budi dan Ani", pairs, longest_first=True) == r"\1 Ani dan <P>"


def test_longest_first_and_equal_length_by_priority():
    pairs = [("Budi", "<P1>"), ("Budi Santoso", "<P2>"), ("ANI", "<P3>"), ("ani", "<P4>")]
    text = "Budi Santoso, budi, ani"
    assert native(text, pairs, longest_first=True) == "<P2>, <P1>, <P3>"
    # Without the length order the first recorded term wins the overlap.
    assert native(text, pairs, longest_first=False) == "<P1> Santoso, <P1>, <P3>"


@pytest.mark.parametrize(
    ("text", "pairs", "forced", "expected"),
    [
        # A found span glued to other word characters is replaced with the value of its term.
        ("NIK3201234 dan 3201234", [("3201234", "<K>")], [(3, 10, "<E>")], "NIK<K> dan <K>"),
        # Without a term for it, the fallback value goes in.
        ("abc123 x", [], [(3, 6, "<N>")], "abc<N> x"),
        ("abc123 x", [], [(3, 6, "")], "abc x"),
        # A longer occurrence that covers the found span whole still wins.
        ("Budi Santoso pergi", [("Budi Santoso", "<P2>"), ("Budi", "<P1>")], [(0, 4, "<P>")], "<P2> pergi"),
        # An occurrence that would cut a found span gives way to it.
        (
            "Jalan Mawar Raya",
            [("Jalan Mawar", "<L1>"), ("Mawar Raya", "<L2>")],
            [(6, 16, "<L>")],
            "Jalan <L2>",
        ),
        ("tanpa apa", [], [(2, 2, "<X>")], "tanpa apa"),
    ],
)
def test_forced_spans(text, pairs, forced, expected):
    assert native(text, pairs, longest_first=True, forced=forced) == expected


def test_terms_added_later_join_the_same_scan():
    replacer = WordReplacer(True, case_classes())
    replacer.add("Budi", "<P1>", 0)
    assert replacer.replace("Budi di Medan", []) == "<P1> di Medan"
    replacer.extend([("Medan", "<L1>", 1 << 32), ("budi", "<ignored>", 5)])
    assert replacer.replace("Budi di Medan", []) == "<P1> di <L1>"
    assert len(replacer) == 2


def test_threads_share_one_replacer_after_additions():
    # The first search after additions links the automaton; searches racing
    # for it must all see it whole.
    entries = [(" ".join(["a"] * k), f"<{k}>", k) for k in range(1, 40)]
    replacer = WordReplacer(True, case_classes())
    text = " ".join(["a"] * 500)
    for entry in entries[:20]:
        replacer.add(*entry)
        replacer.replace("a", [])
    # The racing searches also merge these with the automata built so far.
    replacer.extend(entries[20:])
    expected = greedy(text, entries, True)
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: replacer.replace(text, []), range(16)))
    assert results == [expected] * 16


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda r: r.add("", "<X>", 0), ValueError),
        (lambda r: r.replace("abc", [(1, 9, "<X>")]), ValueError),
        (lambda r: r.replace("abc", [(2, 1, "<X>")]), ValueError),
        (lambda r: r.replace(b"abc", []), TypeError),
    ],
)
def test_bad_input(call, error):
    with pytest.raises(error):
        call(WordReplacer(True, case_classes()))
