"""Duplicate removal of analyzer results in O(n log n).

The analyzer library removes duplicate results at the end of every pattern
recognizer and of the engine's analysis by comparing each candidate with every
result kept so far. Large documents give tens of thousands of candidates (most
of them low-scored bare numbers), which makes that step quadratic. The
function here gives the library's output, in the library's order, for every
list of plain results; the hook sends the library's calls to it only while one
of our analyses runs on the current thread or task, so other code in the
process keeps the library's own function.
"""

from __future__ import annotations

from bisect import bisect_right
from collections.abc import Callable

from presidio_analyzer import EntityRecognizer, RecognizerResult

from pelk_privacy.pii_detector.utils._analysis_scope import in_our_analysis

_RemoveDuplicates = Callable[[list[RecognizerResult]], list[RecognizerResult]]

_NOTHING_KEPT = float("-inf")


def remove_duplicates(results: list[RecognizerResult]) -> list[RecognizerResult]:
    """Remove duplicate results as the analyzer library does, in O(n log n).

    Equal results are merged as a set merges them (the first one stays), the
    rest are sorted by descending score, then start, then descending length;
    results scored 0
    are dropped, and so is every result that lies within a result of the same
    entity type kept before it. A result equal to a kept one lies within it,
    so containment covers the library's equality test too. Per entity type, a
    Fenwick tree over the distinct starts holds the largest end of the kept
    results, which answers "does a kept result contain this one" in O(log n).

    Results that tie in that order keep the order they were given in, where
    the library's set leaves them in an order that changes from process to
    process with string hashing. Keeping it also lets the sort take a list
    already in order, as one pattern's matches come, in linear time.

    Lists that hold anything but plain results with integer offsets and text
    entity types are handed to the library's own function.

    Args:
        results (list[RecognizerResult]): The results; not changed.

    Returns:
        list[RecognizerResult]: The kept results, in the library's order.
    """
    if not _are_plain(results):
        return _delegate(results)
    results = list(dict.fromkeys(results))
    results = sorted(results, key=lambda x: (-x.score, x.start, -(x.end - x.start)))

    starts_by_type: dict[str, list[int]] = {}
    for result in results:
        starts_by_type.setdefault(str.__str__(result.entity_type), []).append(result.start)
    trees: dict[str, tuple[list[int], list[float]]] = {}
    for entity_type, starts in starts_by_type.items():
        distinct = sorted(set(starts))
        trees[entity_type] = (distinct, [_NOTHING_KEPT] * (len(distinct) + 1))

    kept = []
    for result in results:
        if result.score == 0:
            continue
        starts, tree = trees[str.__str__(result.entity_type)]
        end = result.end
        # Largest end among kept results that start at or before this one.
        position = bisect_right(starts, result.start)
        index, largest_end = position, _NOTHING_KEPT
        while index:
            if tree[index] > largest_end:
                largest_end = tree[index]
            index &= index - 1
        if largest_end >= end:
            continue
        kept.append(result)
        index, size = position, len(tree)
        while index < size:
            if tree[index] < end:
                tree[index] = end
            index += index & -index
    return kept


def _are_plain(results: list[RecognizerResult]) -> bool:
    """Tell whether the fast path gives exactly the library's answer for these.

    Args:
        results (list[RecognizerResult]): The results.

    Returns:
        bool: True when every result is a `RecognizerResult` itself (not a
        subclass with comparisons of its own), with integer offsets and an
        entity type compared as plain text (text enumerations included).
    """
    checked_types: set[type] = set()
    for result in results:
        if type(result) is not RecognizerResult:
            return False
        if not (isinstance(result.start, int) and isinstance(result.end, int)):
            return False
        type_class = type(result.entity_type)
        if type_class not in checked_types:
            if not (issubclass(type_class, str) and type_class.__eq__ is str.__eq__):
                return False
            checked_types.add(type_class)
    return True


# The library's function, or whatever stood in its place when the hook went in.
_delegate: _RemoveDuplicates = EntityRecognizer.remove_duplicates


def _remove_duplicates_hook(results: list[RecognizerResult]) -> list[RecognizerResult]:
    """Stand in for the library's duplicate removal; linear only inside our analyses.

    Args:
        results (list[RecognizerResult]): The results.

    Returns:
        list[RecognizerResult]: The kept results.
    """
    if in_our_analysis():
        return remove_duplicates(results)
    return _delegate(results)


def install_linear_duplicate_removal() -> None:
    """Route the library's duplicate removal through the hook, once per process.

    Whatever function the library's class holds when this first runs keeps
    serving every call made outside our analyses. Two threads installing at
    once both find that function and store the same two values.
    """
    global _delegate
    current = EntityRecognizer.remove_duplicates
    if current is _remove_duplicates_hook:
        return
    _delegate = current
    EntityRecognizer.remove_duplicates = staticmethod(_remove_duplicates_hook)
