"""Conflict resolution and whitespace merge against the anonymizer library's own steps."""

from __future__ import annotations

import copy

import pytest
from hypothesis import given
from hypothesis import strategies as st
from presidio_analyzer import RecognizerResult
from presidio_anonymizer import AnonymizerEngine, ConflictResolutionStrategy

from pelk_privacy.pii_detector.utils import _conflicts
from pelk_privacy.pii_detector.utils._conflicts import (
    engine_pass_changes_nothing,
    merge_whitespace_separated,
    remove_conflicts,
)

ENGINE = AnonymizerEngine()
STRATEGIES = [None, ConflictResolutionStrategy.MERGE_SIMILAR_OR_CONTAINED, ConflictResolutionStrategy.REMOVE_INTERSECTIONS]

# Few positions, types and scores: equal spans, equal scores, nested, chained
# and adjacent results come up all the time; zero-length results too.
result_sets = st.lists(
    st.tuples(
        st.sampled_from(["PERSON", "LOCATION"]),
        st.integers(0, 14),
        st.integers(0, 6),
        st.sampled_from([0, 0.0, 0.3, 0.5, 0.85, 1.0]),
    ),
    max_size=12,
).map(lambda rows: sorted((RecognizerResult(t, s, s + n, score) for t, s, n, score in rows),
                          key=lambda r: (r.start, r.end)))
texts = st.text(alphabet=" \nab", min_size=0, max_size=24)


def state(results: list[RecognizerResult]) -> list[tuple]:
    return [(r.entity_type, r.start, r.end, r.score, type(r.score)) for r in results]


def positions(returned: list, given: list) -> list[int]:
    index = {id(result): i for i, result in enumerate(given)}
    return [index[id(result)] for result in returned]


@given(results=result_sets, strategy=st.sampled_from(STRATEGIES))
def test_conflict_step_agrees_with_the_library(results, strategy):
    ours = copy.deepcopy(results)
    theirs = copy.deepcopy(results)
    expected = ENGINE._remove_conflicts_and_get_text_manipulation_data(theirs, strategy)
    got = remove_conflicts(ENGINE, ours, strategy)
    assert positions(got, ours) == positions(expected, theirs)
    assert state(ours) == state(theirs)  # the same objects changed the same way


@given(results=result_sets)
def test_both_containment_passes_agree_on_results_in_span_order(results):
    in_order = _conflicts._drop_contained_in_span_order(results)
    assert positions(in_order, results) == positions(_conflicts._drop_contained_in_any_order(results), results)


@given(results=result_sets, strategy=st.sampled_from(STRATEGIES), text=texts)
def test_merge_step_agrees_with_the_library(results, strategy, text):
    # As anonymization runs it: on what the conflict step kept, also unsorted.
    kept = ENGINE._remove_conflicts_and_get_text_manipulation_data(results, strategy)
    for candidate in (kept, results):
        ours = copy.deepcopy(candidate)
        theirs = copy.deepcopy(candidate)
        expected = ENGINE._merge_entities_with_whitespace_between(text, theirs)
        got = merge_whitespace_separated(ENGINE, text, ours)
        assert positions(got, ours) == positions(expected, theirs)
        assert state(ours) == state(theirs)


@given(results=result_sets, strategy=st.sampled_from(STRATEGIES), text=texts)
def test_a_settled_result_set_passes_the_engine_unchanged(results, strategy, text):
    # As anonymization runs it: the engine resolves and merges copies once more.
    merged = ENGINE._merge_entities_with_whitespace_between(
        text, ENGINE._remove_conflicts_and_get_text_manipulation_data(results, strategy)
    )
    copies = sorted(ENGINE._copy_recognizer_results(merged), key=lambda r: (r.start, r.end))
    again = ENGINE._merge_entities_with_whitespace_between(
        text, ENGINE._remove_conflicts_and_get_text_manipulation_data(copies, None)
    )
    if engine_pass_changes_nothing(text, merged):
        assert state(again) == state(sorted(merged, key=lambda r: (r.start, r.end)))


@pytest.mark.parametrize(
    ("gap", "merged"),
    [(" ", True), ("   ", True), ("  \n", True), ("\n", False), (" \n\n", False), (" \t", False), ("", False)],
)
def test_merge_gap_is_spaces_with_at_most_a_final_line_break(gap, merged):
    text = "Budi" + gap + "Santoso"
    results = [RecognizerResult("PERSON", 0, 4, 0.9), RecognizerResult("PERSON", 4 + len(gap), len(text), 0.9)]
    got = merge_whitespace_separated(ENGINE, text, results)
    assert [(r.start, r.end) for r in got] == ([(0, len(text))] if merged else [(0, 4), (4 + len(gap), len(text))])


def test_equal_twin_is_removed_in_place_of_the_previous_result():
    # The library removes the first result equal to the previous one.
    twin = RecognizerResult("PERSON", 0, 4, 0.9)
    results = [RecognizerResult("PERSON", 0, 4, 0.9), RecognizerResult("LOCATION", 1, 2, 0.1), twin,
               RecognizerResult("PERSON", 5, 9, 0.9)]
    expected = ENGINE._merge_entities_with_whitespace_between("Budi Budi", copy.deepcopy(results))
    got = merge_whitespace_separated(ENGINE, "Budi Budi", results)
    assert state(got) == state(expected)


@pytest.mark.parametrize(
    "results",
    [
        [RecognizerResult("PERSON", 5, 9, 0.5), RecognizerResult("PERSON", 0, 4, 0.5)],  # not in text order
        [RecognizerResult("PERSON", 0, 4, float("nan"))],
    ],
)
def test_input_outside_the_fast_path_goes_to_the_library(results, monkeypatch):
    calls = []
    library = AnonymizerEngine._remove_conflicts_and_get_text_manipulation_data

    def spy(self, *args):
        calls.append(args)
        return library(self, *args)

    monkeypatch.setattr(ENGINE, "_remove_conflicts_and_get_text_manipulation_data", spy.__get__(ENGINE))
    remove_conflicts(ENGINE, results, None)
    assert len(calls) == 1


def test_fast_path_runs_for_sorted_valid_input(monkeypatch):
    monkeypatch.setattr(ENGINE, "_remove_conflicts_and_get_text_manipulation_data", None)
    results = [RecognizerResult("PERSON", 0, 4, 0.5), RecognizerResult("PERSON", 2, 9, 0.5)]
    assert [(r.start, r.end) for r in remove_conflicts(ENGINE, results, None)] == [(0, 9)]
    assert _conflicts._fast_path_applies(results, sorted_by_span=True)
