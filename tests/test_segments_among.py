"""The native scan of NUL-joined folds agrees with splitting them and looking each up."""

from __future__ import annotations

import pytest
from hypothesis import given
from hypothesis import strategies as st

from pelk_privacy._native import found_among, segments_among
from pelk_privacy.pii_detector.utils._value_forms import FoldedTerms, fold

# ASCII, Latin-1, wider code points, an astral one and a lone surrogate: the
# scan reads ASCII where Python keeps it and any other text as bytes of its own.
CHARACTER = st.sampled_from(["a", "b", "A", " ", "<", "_", "1", "é", "É", "ß", "ı", "İ", "Σ", "ς", "中", "😀", "\ud800"])
SEGMENT = st.lists(CHARACTER, max_size=4).map("".join)


def reference(joined: str, values, start: int) -> list[int]:
    wanted = set(values)
    return [number for number, segment in enumerate(joined.split("\0")) if number >= start and segment in wanted]


@given(st.lists(SEGMENT, min_size=1, max_size=12), st.lists(SEGMENT, max_size=6), st.integers(0, 13))
def test_agrees_with_splitting_and_looking_up(segments, values, start):
    joined = "\0".join(segments)
    # Values that stand in the joined string, and some that do not.
    values = values + segments[::3]
    assert segments_among(joined, len(segments), values, start) == reference(joined, values, start)


@given(st.lists(SEGMENT, min_size=1, max_size=12), st.lists(SEGMENT, max_size=6))
def test_tells_for_each_value_whether_a_segment_equals_it(segments, values):
    values = values + segments[::3] + values[:1]
    assert found_among("\0".join(segments), len(segments), values) == [value in segments for value in values]


@given(st.lists(SEGMENT, max_size=10), st.lists(SEGMENT, max_size=5), st.lists(SEGMENT, max_size=6), st.integers(0, 16))
def test_folded_terms_find_the_terms_whose_folds_are_pieces(terms, later, pieces, start):
    folded = FoldedTerms(terms)
    for term in later:
        folded.append(term)
    pieces = {fold(piece) for piece in pieces + terms[::2] + later[::2]}
    every = terms + later
    assert folded.among(pieces, start) == [at for at in range(start, len(every)) if fold(every[at]) in pieces]
    assert len(folded) == len(every)


def test_a_term_holding_a_nul_is_folded_on_its_own():
    folded = FoldedTerms(["a\0b", "A"])
    assert folded.among({"a\0b"}) == [0] and folded.among({"a", "b"}) == [1]


@pytest.mark.parametrize(
    ("call", "error"),
    [
        pytest.param(lambda: segments_among("a\0b", 3, ["a"]), ValueError, id="fewer-segments-than-counted"),
        pytest.param(lambda: segments_among("a\0b", 1, ["a"]), ValueError, id="more-segments-than-counted"),
        pytest.param(lambda: segments_among("a\0b", 2, ["a", 1]), TypeError, id="a-value-not-str"),
        pytest.param(lambda: found_among("a\0b", 3, ["a"]), ValueError, id="found-among-miscounted"),
    ],
)
def test_refuses_what_it_cannot_read(call, error):
    with pytest.raises(error):
        call()
