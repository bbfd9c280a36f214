"""Conflict resolution and whitespace merge of recognizer results in O(n log n).

The anonymizer library resolves conflicts with pairwise loops and list
removals, quadratic in the number of results. These functions give exactly the
library's results, including the changes it makes to the start, end and score
of the result objects handed in, for results sorted by (start, end) with
0 <= start <= end; other input goes to the library's own functions.
"""

from __future__ import annotations

import heapq
import math
import re
from bisect import bisect_left
from collections.abc import Sequence
from numbers import Real
from typing import Any

from presidio_anonymizer import AnonymizerEngine, ConflictResolutionStrategy

# The library tests each gap with re.search(r"^( )+$", gap); "$" also matches
# before a final line break.
_SPACE_GAP = re.compile(" +\n?")


def _merges_with(text: str, previous: Any, result: Any) -> bool:
    # The library merges a result into the one before it when both have one
    # type and only spaces lie between them.
    return (
        previous.entity_type == result.entity_type
        and result.start - previous.end >= 1
        and _SPACE_GAP.fullmatch(text, previous.end, result.start) is not None
    )


def _fast_path_applies(results: Sequence[Any], *, sorted_by_span: bool) -> bool:
    previous = None
    seen: set[int] = set()
    for result in results:
        start, end, score = result.start, result.end, result.score
        if type(start) is not int or type(end) is not int or not 0 <= start <= end:
            return False
        if not isinstance(score, Real) or (isinstance(score, float) and math.isnan(score)):
            return False
        if sorted_by_span and previous is not None and (start, end) < previous:
            return False
        if id(result) in seen:
            return False
        seen.add(id(result))
        previous = (start, end)
    return True


class _Containment:
    """Results inserted so far; answers whether one of them conflicts with a result.

    A result conflicts with another that has its span and at least its score,
    or whose span strictly contains its own (equal bounds on one side allowed).
    """

    def __init__(self, starts: list[int]) -> None:
        self._starts = starts  # sorted, distinct
        self._tree = [-1] * (len(starts) + 1)  # prefix maximum of ends, by start rank
        self._end_at_start: dict[int, int] = {}
        self._score_at_span: dict[tuple[int, int], Any] = {}

    def insert(self, start: int, end: int, score: Any) -> None:
        position = bisect_left(self._starts, start) + 1
        while position < len(self._tree):
            if self._tree[position] < end:
                self._tree[position] = end
            position += position & -position
        if self._end_at_start.get(start, -1) < end:
            self._end_at_start[start] = end
        best = self._score_at_span.get((start, end))
        if best is None or best < score:
            self._score_at_span[(start, end)] = score

    def conflicts(self, start: int, end: int, score: Any) -> bool:
        best = self._score_at_span.get((start, end))
        if best is not None and score <= best:
            return True
        if self._end_at_start.get(start, -1) > end:
            return True
        position = bisect_left(self._starts, start)  # ranks of starts strictly before
        widest = -1
        while position > 0:
            widest = max(widest, self._tree[position])
            position -= position & -position
        return widest >= end


def _merge_same_type(results: Sequence[Any]) -> list[Any]:
    # In text order, a result overlapping the next non-empty result of its type
    # grows that one and is dropped; nothing else of its type can overlap it.
    pending: dict[Any, Any] = {}
    dropped: set[int] = set()
    for result in results:
        if result.start == result.end:
            continue
        previous = pending.get(result.entity_type)
        if previous is not None and result.start < previous.end:
            result.start = min(previous.start, result.start)
            result.end = max(previous.end, result.end)
            result.score = max(previous.score, result.score)
            dropped.add(id(previous))
        pending[result.entity_type] = result
    return [result for result in results if id(result) not in dropped]


def _drop_contained_in_span_order(results: list[Any]) -> list[Any]:
    # Results in (start, end) order: a later result contains an earlier one only
    # with the same start, and an earlier kept one contains a later one when it
    # reaches at least as far.
    conflicted_later = [False] * len(results)
    run_start = run_end = -1
    best_at_span: Any = None
    for index in range(len(results) - 1, -1, -1):
        result = results[index]
        start, end, score = result.start, result.end, result.score
        if start != run_start:
            run_start, run_end, best_at_span = start, end, score
            continue
        if end != run_end:
            conflicted_later[index] = True  # the run reaches further
            continue
        conflicted_later[index] = score <= best_at_span
        if best_at_span < score:
            best_at_span = score
    kept = []
    farthest = -1
    farthest_start = -1
    kept_span: tuple[int, int] | None = None
    kept_best: Any = None
    for index, result in enumerate(results):
        if conflicted_later[index]:
            continue
        start, end, score = result.start, result.end, result.score
        if farthest > end or (farthest == end and farthest_start < start):
            continue
        if kept_span == (start, end) and score <= kept_best:
            continue
        if end > farthest:
            farthest, farthest_start = end, start
        if kept_span == (start, end):
            kept_best = max(kept_best, score)
        else:
            kept_span, kept_best = (start, end), score
        kept.append(result)
    return kept


def _drop_contained(results: list[Any]) -> list[Any]:
    if all((a.start, a.end) <= (b.start, b.end) for a, b in zip(results, results[1:])):
        return _drop_contained_in_span_order(results)
    return _drop_contained_in_any_order(results)


def _drop_contained_in_any_order(results: list[Any]) -> list[Any]:
    starts = sorted({result.start for result in results})
    later = _Containment(starts)
    conflicted_later = [False] * len(results)
    for index in range(len(results) - 1, -1, -1):
        result = results[index]
        conflicted_later[index] = later.conflicts(result.start, result.end, result.score)
        later.insert(result.start, result.end, result.score)
    kept_so_far = _Containment(starts)
    kept = []
    for index, result in enumerate(results):
        if conflicted_later[index] or kept_so_far.conflicts(result.start, result.end, result.score):
            continue
        kept_so_far.insert(result.start, result.end, result.score)
        kept.append(result)
    return kept


def _remove_intersections(results: list[Any]) -> list[Any]:
    # The library walks the list sorted by start, moving the start of the next
    # result to the end of the current one (or cutting the current one short)
    # and sorting again. Only the moved result changes place: it goes before
    # every result that already had its new start, which the falling tie-break
    # reproduces.
    ordered = sorted(results, key=lambda result: result.start)
    if len(ordered) < 2:
        return [result for result in ordered if result.start <= result.end]
    current = ordered[0]
    walked = [current]
    tail = [(result.start, rank, result) for rank, result in enumerate(ordered[1:], 1)]
    moved_rank = -1
    while tail:
        following = tail[0][2]
        if current.end <= following.start:
            heapq.heappop(tail)
            current = following
            walked.append(current)
        elif current.score >= following.score:
            following.start = current.end
            heapq.heapreplace(tail, (following.start, moved_rank, following))
            moved_rank -= 1
        else:
            current.end = following.start
    return [result for result in walked if result.start <= result.end]


def remove_conflicts(
    engine: AnonymizerEngine,
    results: list[Any],
    conflict_resolution: ConflictResolutionStrategy | None,
) -> list[Any]:
    """Resolve conflicts among results as the anonymizer library does.

    Args:
        engine (AnonymizerEngine): The engine whose own step serves input that
            is not sorted by (start, end) or has invalid spans or scores.
        results (list[Any]): Recognizer results; changed in place where the
            library changes them.
        conflict_resolution (ConflictResolutionStrategy | None): The strategy;
            only REMOVE_INTERSECTIONS adds a step.

    Returns:
        list[Any]: The kept results, in the library's order.
    """
    if not _fast_path_applies(results, sorted_by_span=True):
        return engine._remove_conflicts_and_get_text_manipulation_data(results, conflict_resolution)
    kept = _drop_contained(_merge_same_type(results))
    if conflict_resolution == ConflictResolutionStrategy.REMOVE_INTERSECTIONS:
        kept = _remove_intersections(kept)
    return kept


def merge_whitespace_separated(engine: AnonymizerEngine, text: str, results: list[Any]) -> list[Any]:
    """Merge neighbouring results of one type separated only by spaces, as the library does.

    Args:
        engine (AnonymizerEngine): The engine whose own step serves input with
            invalid spans or scores.
        text (str): The analysed text.
        results (list[Any]): Recognizer results in the order to merge; a merged
            result takes the start of the one before it.

    Returns:
        list[Any]: The merged results.
    """
    if not _fast_path_applies(results, sorted_by_span=False):
        return engine._merge_entities_with_whitespace_between(text, results)
    merged: list[Any] = []
    alive: list[bool] = []
    # The library removes the first result equal to the previous one (same
    # span, type and score), which is not always the previous one itself:
    # the first alive position per value, and the later ones in order.
    first: dict[tuple[int, int, Any, Any], int] = {}
    later: dict[tuple[int, int, Any, Any], list[int]] = {}
    previous = None
    for result in results:
        if previous is not None and _merges_with(text, previous, result):
            key = (previous.start, previous.end, previous.entity_type, previous.score)
            alive[first[key]] = False
            if later.get(key):
                first[key] = later[key].pop(0)
            else:
                del first[key]
            result.start = previous.start
        key = (result.start, result.end, result.entity_type, result.score)
        if key in first:
            later.setdefault(key, []).append(len(merged))
        else:
            first[key] = len(merged)
        merged.append(result)
        alive.append(True)
        previous = result
    return [result for result, keep in zip(merged, alive) if keep]


def engine_pass_changes_nothing(text: str, results: list[Any]) -> bool:
    """Tell whether resolving and merging once more would leave the results as they are.

    True when, in text order, every result starts and ends after the one
    before it (no result holds another), no two results of one type overlap,
    and no two neighbours of one type are separated by spaces only.

    Args:
        text (str): The analysed text.
        results (list[Any]): Resolved and merged results.

    Returns:
        bool: True when a further conflict step and merge change nothing.
    """
    ordered = sorted(results, key=lambda result: (result.start, result.end))
    if not _fast_path_applies(ordered, sorted_by_span=True):
        return False
    previous = None
    last_of_type: dict[Any, Any] = {}
    for result in ordered:
        if not result.entity_type or result.start == result.end:
            return False
        if previous is not None:
            if result.start <= previous.start or result.end <= previous.end:
                return False
            if _merges_with(text, previous, result):
                return False
        same_type = last_of_type.get(result.entity_type)
        if same_type is not None and result.start < same_type.end:
            return False
        last_of_type[result.entity_type] = result
        previous = result
    return True
