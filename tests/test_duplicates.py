"""Duplicate removal in O(n log n) against the analyzer library's own, and where it is used."""

from __future__ import annotations

import threading
from unittest import mock

import pytest
from hypothesis import given
from hypothesis import strategies as st
from presidio_analyzer import EntityRecognizer, PatternRecognizer, RecognizerResult, entity_recognizer
from presidio_analyzer.pattern import Pattern

from pelk_privacy.pii_detector.constants import Entities
from pelk_privacy.pii_detector.utils import _duplicates
from pelk_privacy.pii_detector.utils._analysis_scope import our_analysis
from pelk_privacy.pii_detector.utils._duplicates import install_linear_duplicate_removal, remove_duplicates

# Captured before any hook can be installed by this session's analyzers.
LIBRARY = EntityRecognizer.__dict__["remove_duplicates"].__func__
if LIBRARY is _duplicates._remove_duplicates_hook:
    LIBRARY = _duplicates._delegate


def _identities(results: list[RecognizerResult]) -> list[int]:
    return [id(result) for result in results]


def _library_in_given_order(results: list[RecognizerResult]) -> list[RecognizerResult]:
    """The library's function with its set keeping the order it is given.

    The set's own order, which decides ties, changes from process to process
    with string hashing.
    """
    with mock.patch.object(entity_recognizer, "set", dict.fromkeys, create=True):
        return LIBRARY(results)


# Small coordinates and few values make equal spans, equal scores, nesting,
# chains of overlaps and adjacent results frequent; 1 and 1.0 are equal scores
# that the library's hash tells apart.
_results = st.builds(
    lambda entity_type, start, length, score: RecognizerResult(entity_type, start, start + length, score),
    st.sampled_from(["A", "B", Entities.KTP, "ID_KTP"]),
    st.integers(0, 12),
    st.integers(0, 6),
    st.sampled_from([0, 0.0, 0.01, 0.5, 0.5000001, 1, 1.0, 0.85]),
)


@st.composite
def _result_lists(draw) -> list[RecognizerResult]:
    results = draw(st.lists(_results, max_size=40))
    if results:
        # The very same objects again, as the engine sees them when two
        # recognizers share results.
        results += draw(st.lists(st.sampled_from(results), max_size=10))
    return draw(st.permutations(results))


@given(_result_lists())
def test_same_results_in_the_same_order_as_the_library(results):
    before = list(results)
    assert _identities(remove_duplicates(results)) == _identities(_library_in_given_order(results))
    assert results == before and _identities(results) == _identities(before)


@pytest.mark.parametrize(
    ("spans", "kept"),
    [
        # (entity type, start, end, score)
        ([("A", 0, 10, 0.5), ("A", 2, 5, 0.9)], [("A", 2, 5, 0.9), ("A", 0, 10, 0.5)]),
        ([("A", 0, 10, 0.9), ("A", 2, 5, 0.5)], [("A", 0, 10, 0.9)]),
        ([("A", 0, 10, 0.9), ("B", 2, 5, 0.5)], [("A", 0, 10, 0.9), ("B", 2, 5, 0.5)]),
        ([("A", 0, 5, 0.9), ("A", 5, 9, 0.9)], [("A", 0, 5, 0.9), ("A", 5, 9, 0.9)]),
        ([("A", 0, 5, 0.9), ("A", 3, 9, 0.9), ("A", 4, 8, 0.5)], [("A", 0, 5, 0.9), ("A", 3, 9, 0.9)]),
        ([("A", 0, 5, 0), ("A", 1, 2, 0.01)], [("A", 1, 2, 0.01)]),
        ([("A", 0, 5, 1), ("A", 0, 5, 1.0)], [("A", 0, 5, 1)]),
    ],
    ids=["nested-higher-inside", "nested-lower-inside", "other-type", "adjacent", "chain", "zero", "int-float"],
)
def test_worked_cases(spans, kept):
    results = [RecognizerResult(*span) for span in spans]
    found = remove_duplicates(results)
    assert [(r.entity_type, r.start, r.end, r.score) for r in found] == kept
    assert _identities(found) == _identities(_library_in_given_order(results))


class _OwnResult(RecognizerResult):
    def __eq__(self, other):
        return self.start == other.start


_OwnResult.__hash__ = RecognizerResult.__hash__


@pytest.mark.parametrize(
    "results",
    [
        [RecognizerResult("A", 0.5, 3, 0.5), RecognizerResult("A", 1, 2, 0.4)],
        [_OwnResult("A", 0, 3, 0.5), _OwnResult("A", 1, 2, 0.4)],
        [RecognizerResult(("A",), 0, 3, 0.5)],
    ],
    ids=["float-offset", "result-subclass", "non-text-type"],
)
def test_anything_but_plain_results_goes_to_the_library(results, monkeypatch):
    calls = []
    monkeypatch.setattr(_duplicates, "_delegate", lambda r: calls.append(r) or LIBRARY(r))
    assert _identities(remove_duplicates(results)) == _identities(LIBRARY(results))
    assert calls == [results]


def test_hook_is_linear_only_inside_our_analyses(monkeypatch):
    install_linear_duplicate_removal()
    install_linear_duplicate_removal()  # a second install changes nothing
    assert EntityRecognizer.remove_duplicates is _duplicates._remove_duplicates_hook
    assert _duplicates._delegate is LIBRARY

    ran = []
    monkeypatch.setattr(_duplicates, "remove_duplicates", lambda r: ran.append("linear") or [])
    monkeypatch.setattr(_duplicates, "_delegate", lambda r: ran.append("library") or [])
    recognizer = PatternRecognizer("A", patterns=[Pattern("digits", r"\d+", 0.5)], supported_language="id")

    recognizer.analyze("12 34", ["A"])
    with our_analysis(0.46):
        recognizer.analyze("12 34", ["A"])
        other_thread = threading.Thread(target=recognizer.analyze, args=("12 34", ["A"]))
        other_thread.start()
        other_thread.join()
    recognizer.analyze("12 34", ["A"])
    assert ran == ["library", "linear", "library", "library"]


def test_text_analyzer_removes_duplicates_the_linear_way(offline_nlp_configuration, monkeypatch):
    from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

    analyzer = TextAnalyzer(nlp_configuration=offline_nlp_configuration)
    calls = []
    real = _duplicates.remove_duplicates
    monkeypatch.setattr(_duplicates, "remove_duplicates", lambda r: calls.append(len(r)) or real(r))
    monkeypatch.setattr(_duplicates, "_delegate", pytest.fail)

    text = "NIK 3171015508900001, rekening 1234567890, surel budi@contoh.co.id"
    results = analyzer.analyze(text)
    assert {(r.entity_type, text[r.start : r.end]) for r in results} >= {
        ("ID_KTP", "3171015508900001"),
        ("EMAIL_ADDRESS", "budi@contoh.co.id"),
    }
    # Every pattern recognizer, the phone recognizer and the engine.
    from presidio_analyzer.predefined_recognizers import PhoneRecognizer

    callers = [
        r
        for r in analyzer._registry.get_recognizers("id", all_fields=True)
        if isinstance(r, (PatternRecognizer, PhoneRecognizer))
    ]
    assert len(calls) == len(callers) + 1
