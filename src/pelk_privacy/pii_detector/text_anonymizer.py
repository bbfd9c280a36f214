"""Anonymizer module to anonymize and deanonymize the text based on the analyzer results."""

import functools
import re
import threading
from bisect import bisect_right
from collections.abc import Callable, Iterable, Iterator
from itertools import pairwise, repeat
from typing import Any

from presidio_anonymizer import AnonymizerEngine, ConflictResolutionStrategy
from presidio_anonymizer.entities import InvalidParamError, OperatorConfig
from presidio_anonymizer.operators import Custom, Hash, Mask

from pelk_privacy._native import WordReplacer
from pelk_privacy.pii_detector.analyzer import BaseTextAnalyzer
from pelk_privacy.pii_detector.anonymizer import BaseTextAnonymizer
from pelk_privacy.pii_detector.constants import RecognizerResult
from pelk_privacy.pii_detector.text_analyzer import _checked_allow_list
from pelk_privacy.pii_detector.utils import _span_values
from pelk_privacy.pii_detector.utils._conflicts import (
    engine_pass_changes_nothing,
    merge_whitespace_separated,
    remove_conflicts,
)
from pelk_privacy.pii_detector.utils._fork_locks import ANONYMIZER_RANK, new_lock
from pelk_privacy.pii_detector.utils._span_values import _anonymizing_replacer, _deanonymizing_replacer
from pelk_privacy.pii_detector.utils._value_forms import WORD_RUN, FoldedTerms, fold
from pelk_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping, MappingDataType
from pelk_privacy.pii_detector.utils.pseudo_anonymizer_mapping import _fake_generators, _LentFaker


def _checked_text(text: Any, method: str) -> str:
    if not isinstance(text, str):
        raise TypeError(f"{method}() argument 'text' must be str, not {type(text).__name__}")
    # A str subclass (numpy.str_) stands for its plain value, whatever its own __str__ says.
    return text if type(text) is str else str.__str__(text)


def _checked_conflict_resolution(conflict_resolution: Any) -> ConflictResolutionStrategy | None:
    # The library compares the strategy with one member; anything else would
    # silently run the default strategy. A member's value names it too.
    if conflict_resolution is None or isinstance(conflict_resolution, ConflictResolutionStrategy):
        return conflict_resolution
    if not isinstance(conflict_resolution, str):
        raise TypeError(
            "conflict_resolution must be a ConflictResolutionStrategy or None, "
            f"not {type(conflict_resolution).__name__}"
        )
    try:
        return ConflictResolutionStrategy(str.__str__(conflict_resolution))
    except ValueError:
        names = ", ".join(repr(strategy.value) for strategy in ConflictResolutionStrategy)
        raise ValueError(
            f"conflict_resolution must be one of {names} or None, got {str.__str__(conflict_resolution)!r}"
        ) from None


def _checked_analyzer(text_analyzer: Any) -> BaseTextAnalyzer:
    # Only `analyze` is used: any object that has one serves. A class has
    # one too, which fails only at the first call, for want of `self`.
    if isinstance(text_analyzer, type):
        raise TypeError(
            f"text_analyzer must be an analyzer instance, not the class {text_analyzer.__name__}: "
            f"pass {text_analyzer.__name__}(...)"
        )
    if not callable(getattr(text_analyzer, "analyze", None)):
        raise TypeError(
            "text_analyzer must be a BaseTextAnalyzer (an object with an analyze method), "
            f"not {type(text_analyzer).__name__}"
        )
    return text_analyzer


def _checked_record(deanonymizer_mapping: Any) -> DeanonymizerMapping | None:
    if deanonymizer_mapping is None or isinstance(deanonymizer_mapping, DeanonymizerMapping):
        return deanonymizer_mapping
    raise TypeError(
        f"deanonymizer_mapping must be a DeanonymizerMapping or None, not {type(deanonymizer_mapping).__name__}; "
        "to use a plain mapping of entity type to {anonymized value: original value} (one loaded from JSON, say), "
        "wrap it in a record: deanonymizer_mapping=DeanonymizerMapping(mapping=data), after "
        "`from pelk_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping`"
    )


def _check_mask(entity_type: str, params: dict[str, Any]) -> None:
    # The library accepts a mask that leaves the value in clear: no character
    # to mask, or an empty masking character, which cuts instead of masking.
    count = params.get(Mask.CHARS_TO_MASK)
    if isinstance(count, bool) or not isinstance(count, int) or count <= 0:
        raise ValueError(
            f"operators[{entity_type!r}]: a mask's {Mask.CHARS_TO_MASK} must be a positive int, "
            f"or it masks nothing and leaves the value in clear (got {count!r})"
        )
    if params.get(Mask.MASKING_CHAR) == "":
        raise ValueError(
            f"operators[{entity_type!r}]: a mask's {Mask.MASKING_CHAR} must be one character; an empty one "
            "masks nothing (use the 'redact' operator to remove values)"
        )


# Bytes, as the library's hash operator counts a salt (a str as UTF-8).
_SHORTEST_SALT = 16
# Constants of the library's operators that name a value of a parameter, not
# a parameter: the hash operator's algorithms ("hash_type": "sha256").
_VALUE_CONSTANTS = frozenset({(Hash, "SHA256"), (Hash, "SHA512")})


def _check_salt(entity_type: str, params: dict[str, Any]) -> None:
    # The library checks a salt only when it hashes, at the first value, and
    # its error gives the salt's length.
    if Hash.SALT not in params:
        return
    salt = params[Hash.SALT]
    if isinstance(salt, str):
        try:
            salt = salt.encode()
        except UnicodeEncodeError:
            # Its text would quote the salt.
            raise ValueError(f"operators[{entity_type!r}]: a hash's salt must be encodable as UTF-8") from None
    if not isinstance(salt, (bytes, bytearray, memoryview)):
        raise TypeError(f"operators[{entity_type!r}]: a hash's salt must be str or bytes, not {type(salt).__name__}")
    if len(salt) < _SHORTEST_SALT:
        raise ValueError(
            f"operators[{entity_type!r}]: a hash's salt must be at least {_SHORTEST_SALT} bytes (128 bits); "
            "leave it out for a random salt per value"
        )


@functools.cache
def _declared_parameters(operator: type) -> frozenset[str] | None:
    """The parameters an operator class of the anonymizer library takes, or None for any other class.

    The library's operators name each parameter they read in a class
    constant ("NEW_VALUE" = "new_value"), beside a few constants of values
    ("SHA256"); the engine adds "entity_type" to every operator's parameters
    itself. An operator of another maker may
    read any parameter. Kept per class: the check runs before every call.
    """
    if operator.__module__.partition(".")[0] != "presidio_anonymizer":
        return None
    declared = {
        value
        for cls in operator.__mro__
        for name, value in vars(cls).items()
        if name.isupper() and isinstance(value, str) and (cls, name) not in _VALUE_CONSTANTS
    }
    return frozenset({*declared, "entity_type"})


def _check_parameter_names(entity_type: str, name: str, operator: type, params: dict[Any, Any]) -> None:
    # The library reads only the parameters it knows: a misspelt one
    # ("new_val") is ignored and the spans silently get another value.
    accepted = _declared_parameters(operator)
    if accepted is None:
        return
    for parameter in params:
        if parameter not in accepted:
            shown = repr(parameter) if isinstance(parameter, str) else f"of type {type(parameter).__name__}"
            raise ValueError(f"operators[{entity_type!r}] ({name}) takes no parameter {shown}")


def _check_operators(operators: Any, engine: AnonymizerEngine) -> None:
    """Refuse operators that the engine could not run or that would leave values in clear.

    The engine's own check of each operator's parameters runs here, except
    that of the "custom" operator, which calls the function: a fake-data
    generator would draw a value for it.

    Args:
        operators (Any): Entity type to `OperatorConfig`, as given.
        engine (AnonymizerEngine): The engine that will run them.

    Raises:
        TypeError: If `operators` is not a dict, a key is not a str, a
            value is not an `OperatorConfig` with a dict of parameters, or a
            hash's salt is neither str nor bytes.
        ValueError: If an operator is not one of the engine's anonymize
            operators, an operator of the anonymizer library is given a
            parameter it does not take, its parameters fail the engine's
            check, a "custom" operator has no callable "lambda", a mask
            masks nothing, or a hash's salt is shorter than the library
            takes (16 bytes).
    """
    if not isinstance(operators, dict):
        raise TypeError(f"operators must be a dict of entity type to OperatorConfig, not {type(operators).__name__}")
    anonymizers = engine.operators_factory.get_anonymizers()
    for entity_type, config in operators.items():
        if not isinstance(entity_type, str):
            raise TypeError(f"operators keys must be entity types (str), not {type(entity_type).__name__}")
        if not isinstance(config, OperatorConfig):
            raise TypeError(
                f"operators[{entity_type!r}] must be an OperatorConfig, not {type(config).__name__}: "
                "OperatorConfig(operator name, {parameter: value})"
            )
        if not isinstance(config.params, dict):
            raise TypeError(
                f"operators[{entity_type!r}] parameters must be a dict, not {type(config.params).__name__}"
            )
        name = config.operator_name
        operator = anonymizers.get(name) if isinstance(name, str) else None
        if operator is None:
            raise ValueError(
                f"operators[{entity_type!r}] names no anonymize operator of the engine: {name!r} "
                f"(known: {', '.join(sorted(anonymizers))})"
            )
        _check_parameter_names(entity_type, name, operator, config.params)
        if operator.validate is Custom.validate:
            if not callable(config.params.get(Custom.LAMBDA)):
                raise ValueError(f"operators[{entity_type!r}]: a custom operator's 'lambda' must be callable")
            continue
        # The engine's parameters at use: the config's, and the entity type.
        params = {**config.params, "entity_type": entity_type}
        try:
            operator().validate(params)
        except InvalidParamError as error:
            raise ValueError(f"operators[{entity_type!r}] ({name}): {error}") from error
        if issubclass(operator, Mask):
            _check_mask(entity_type, params)
        elif issubclass(operator, Hash):
            _check_salt(entity_type, params)


def _checked_results(results: Any) -> list[RecognizerResult]:
    # Checked before anything is recorded: a result the steps after the
    # analysis cannot hold would otherwise leave a broken pair in the mapping.
    if isinstance(results, (str, bytes, dict)) or not isinstance(results, Iterable):
        raise TypeError(f"the analyzer must answer with a list of RecognizerResult, not {type(results).__name__}")
    # Read once: an answer given as an iterator would be used up by the check.
    results = list(results)
    for result in results:
        if not isinstance(result, RecognizerResult):
            raise TypeError(f"analyzer results must be RecognizerResult, not {type(result).__name__}")
        if not isinstance(result.entity_type, str):
            raise TypeError(f"analyzer result entity_type must be str, not {type(result.entity_type).__name__}")
        for name in ("start", "end"):
            offset = getattr(result, name)
            if isinstance(offset, bool) or not isinstance(offset, int):
                raise TypeError(f"analyzer result {name} must be int, not {type(offset).__name__}")
    return results


def _priority(entity_position: int, index: int) -> int:
    # Mapping order: entity types in recording order, then pairs in recording order.
    return (entity_position << 32) | index


def _boundaries(text: str) -> list[int]:
    # Every position of `text` but those inside a run of word characters:
    # the replacers start and end a term at no other place.
    inside = [False] * (len(text) + 1)
    for run in WORD_RUN.finditer(text):
        inside[run.start() + 1 : run.end()] = [True] * (run.end() - run.start() - 1)
    return [position for position, within in enumerate(inside) if not within]


def _pieces(
    text: str, spans: list[tuple[int, int]], longest: int, budget: float, apart: str = ""
) -> set[str] | None:
    """The folded pieces of `text` that a term could be, as the replacers place terms.

    Every piece that starts and ends where a term may (at a span's edge, or
    not inside a run of word characters), is no longer than `longest` and
    holds no character of `apart`, which no term holds; and every span.

    Returns:
        set[str] | None: The pieces; None once they reach `budget`.
    """
    folded = fold(text)
    starts = _boundaries(text)
    ends = sorted({*starts, *(start for start, _ in spans)})
    starts = sorted({*starts, *(end for _, end in spans)})
    pieces = {folded[start:end] for start, end in spans}
    # Where the characters of `apart` stand: a piece ends by the next one.
    cuts = [at for at, character in enumerate(text) if character in apart] if apart else []
    cuts.append(len(text))
    cursor = cut = 0
    for start in starts:
        while cursor < len(ends) and ends[cursor] <= start:
            cursor += 1
        while cuts[cut] < start:
            cut += 1
        stop = bisect_right(ends, min(start + longest, cuts[cut]), cursor)
        pieces.update(map(folded.__getitem__, map(slice, repeat(start), ends[cursor:stop])))
        if len(pieces) >= budget:
            return None
    return pieces


def _held_once(entries: list[tuple[str, str, int]]) -> list[tuple[str, str, int]]:
    """The anonymizing entries with each original once per entity type.

    An original held by several keys is replaced by the last of them,
    ranked where the first stands.

    Args:
        entries (list[tuple[str, str, int]]): (original, key, priority), in rank order.

    Returns:
        list[tuple[str, str, int]]: The entries kept, in their order.
    """
    kept: dict[tuple[int, str], list] = {}
    for term, value, priority in entries:
        # Keyed by the entity type's place, the high bits of `_priority`.
        held = kept.setdefault((priority >> 32, term), [term, value, priority])
        held[1] = value
    return [(term, value, priority) for term, value, priority in kept.values()]


def _overlap_as_long(judge: WordReplacer, text: str, keys: list[str], most: float) -> bool:
    """Whether two of `keys` that fold apart stand over one another in `text`, as long as each other.

    Of overlapping occurrences the replacer keeps the longer; of two as long,
    the better ranked: only there does the rank of keys choose.

    Args:
        judge (WordReplacer): A deanonymizing replacer, for its rules of where a term stands.
        text (str): The text.
        keys (list[str]): The keys.
        most (float): The most occurrences worth weighing: past it, ranking
            the keys as the whole replacer does costs less.

    Returns:
        bool: True where two such occurrences of different keys overlap, or
        the keys occur more than `most` times.
    """
    folded = fold(text)
    spans = []
    for key in {fold(key) for key in keys}:
        at = folded.find(key)
        while at >= 0:
            if len(spans) >= most:
                return True
            spans.append((at, at + len(key), key))
            at = folded.find(key, at + 1)
    stands = judge.stands(text, [(start, end) for start, end, _ in spans])
    by_length: dict[int, list[tuple[int, str]]] = {}
    for (start, end, key), standing in zip(spans, stands):
        if standing:
            by_length.setdefault(end - start, []).append((start, key))
    # Occurrences as long, by start: two that overlap have overlapping
    # neighbours between them, so neighbours alone tell.
    return any(
        later - start < length and key != other
        for length, occurrences in by_length.items()
        for (start, key), (later, other) in pairwise(sorted(occurrences))
    )


def _piece_limit(text: str, terms: int, longest: Callable[[], int]) -> int:
    """The length past which no piece of `text` need be looked up among `terms` terms.

    No piece longer than every term is one. A text with fewer pieces than
    there are terms is bounded by its own length instead, which spares a
    pass over every term to find the longest.

    Args:
        text (str): The text.
        terms (int): How many terms there are.
        longest (Callable[[], int]): Gives the length of the longest term.

    Returns:
        int: The longest piece to look up.
    """
    if len(text) * (len(text) + 1) // 2 <= terms:
        return len(text)
    return longest()


# How many scans of the folded terms for a short text cost as much as compiling them.
_SCANS_PER_COMPILE = 10
# White space and marks that the keys of most records lack (masks,
# placeholders) and that a model's answer puts around values (quotes, bold,
# sentence marks): where no key holds one, a text is read in the pieces between.
_APART = " \t\n\r\"'`*:;,.!?()"


class _Ranks:
    """The priorities of a direction's entries, as runs of consecutive ones.

    A record loaded for one request reads the priorities of the few entries
    that could stand in its text: an int object per entry, each a new one
    past the small ints, would cost more than the rest of building the entries.
    """

    __slots__ = ("_starts", "_bases", "_length")

    def __init__(self) -> None:
        # Run i ranks entries `_starts[i]` up to the next run's start from `_bases[i]` on.
        self._starts: list[int] = []
        self._bases: list[int] = []
        self._length = 0

    def __len__(self) -> int:
        return self._length

    def extend(self, first: int, count: int) -> None:
        """Rank `count` more entries from priority `first` on."""
        if not count:
            return
        # Pairs recorded one by one mostly go on from the last run.
        if not self._starts or self._bases[-1] + self._length - self._starts[-1] != first:
            self._starts.append(self._length)
            self._bases.append(first)
        self._length += count

    def append(self, priority: int) -> None:
        self.extend(priority, 1)

    def __getitem__(self, index: int) -> int:
        run = bisect_right(self._starts, index) - 1
        return self._bases[run] + index - self._starts[run]

    def __delitem__(self, index: int) -> None:
        # The run holding it keeps the entries before it and after it, as two
        # runs where both are left; every later run moves down one.
        run = bisect_right(self._starts, index) - 1
        start, base = self._starts[run], self._bases[run]
        end = self._starts[run + 1] if run + 1 < len(self._starts) else self._length
        parts = []
        if index > start:
            parts.append((start, base))
        if index < end - 1:
            parts.append((index, base + index - start + 1))
        self._starts[run : run + 1] = [at for at, _ in parts]
        self._bases[run : run + 1] = [rank for _, rank in parts]
        for later in range(run + len(parts), len(self._starts)):
            self._starts[later] -= 1
        self._length -= 1

    def __iter__(self) -> Iterator[int]:
        ends = [*self._starts[1:], self._length]
        for start, end, base in zip(self._starts, ends, self._bases):
            yield from range(base, base + end - start)


class _Direction:
    """The pairs of one direction of a record as ranked entries, and its replacer once built.

    The entries are what the replacer of the whole record holds, in the order
    it is given them; the anonymizing direction also finds, for a short text,
    the few entries that could stand in it, and serves that text with a
    replacer of those alone: a record loaded for one request is not compiled
    whole. Once such searches have cost as much as compiling the whole
    record, it is compiled and serves every text from then on.
    """

    def __init__(self, record: DeanonymizerMapping, anonymizing: bool) -> None:
        self._anonymizing = anonymizing
        self._positions: dict[str, int] = {}
        self._counts: dict[str, int] = {}
        # Where the pairs of each entity type stand among the entries, as taken at the start.
        self._raw: list[tuple[int, int]] = []
        # The entries as three parallel lists: no object per entry, which the
        # garbage collector would walk in large records.
        self.terms: list[str] = []
        self.values: list[str] = []
        self.priorities = _Ranks()
        for position, (entity_type, pairs) in enumerate(record.mapping.items()):
            self._positions[entity_type] = position
            redacted = record._redacted_originals(entity_type)
            if anonymizing:
                # Every pair as it stands: an original held by several keys is
                # left to `_held_once` where a replacer is made, which spares a
                # record loaded for one request a pass over every original.
                start = len(self.terms)
                self._extend(pairs.values(), pairs, position, 0, "" in pairs.values())
                self._raw.append((start, len(self.terms)))
                self._extend(redacted, [""] * len(redacted), position, len(pairs), False)
            else:
                self._extend(pairs, pairs.values(), position, 0, "" in pairs)
            # Pairs added later rank after every compiled one of their type,
            # in both directions: one counter past both sets of indices serves.
            self._counts[entity_type] = len(pairs) + len(redacted)
        self._whole: WordReplacer | None = None
        # The folded terms, in step with the entries until the whole replacer is made.
        self._folds: FoldedTerms | None = None
        # The length of the longest term, once a search needed it.
        self._longest: int | None = None
        self._searched = 0
        # The last text searched, its spans, the longest piece then, its
        # pieces, the entries found and how many folded terms were scanned: a
        # call asks for one text more than once, with pairs recorded in between.
        self._last: tuple[str, list[tuple[int, int]], int, set[str], list[int], int] | None = None

    def _extend(self, terms: Iterable[str], values: Iterable[str], position: int, first: int, empty: bool) -> None:
        # The pairs of one entity type in their order, ranked from `first` on;
        # the empty terms, which `empty` tells are among them, are left out:
        # nothing searches for them.
        start = len(self.terms)
        self.terms += terms
        self.values += values
        self.priorities.extend(_priority(position, first), len(self.terms) - start)
        while empty:
            at = self.terms.index("", start)
            for kept in (self.terms, self.values, self.priorities):
                del kept[at]
            empty = "" in self.terms[at:]

    def add(self, record: DeanonymizerMapping, appended: list[tuple[str, str, str]]) -> None:
        """Rank and take in the pairs stored since the last call.

        Args:
            record (DeanonymizerMapping): The record.
            appended (list[tuple[str, str, str]]): (entity type, key, value) of each new pair.
        """
        for entity_type, key, value in appended:
            position = self._positions.get(entity_type)
            if position is None:
                # Entity types keep their place in the mapping once created.
                position = self._positions[entity_type] = list(record.mapping).index(entity_type)
            index = self._counts.get(entity_type, 0)
            self._counts[entity_type] = index + 1
            term, replacement = (value, key) if self._anonymizing else (key, value)
            if not term:
                continue
            priority = _priority(position, index)
            self.terms.append(term)
            self.values.append(replacement)
            self.priorities.append(priority)
            if self._whole is not None:
                self._whole.add(term, replacement, priority)
            if self._folds is not None:
                self._folds.append(term)
                if self._longest is not None:
                    self._longest = max(self._longest, len(term))

    def _new_replacer(self) -> WordReplacer:
        return _anonymizing_replacer() if self._anonymizing else _deanonymizing_replacer()

    def whole(self) -> WordReplacer:
        """The replacer of every entry, compiled on first use."""
        if self._whole is None:
            self._whole = self._new_replacer()
            entries = list(zip(self.terms, self.values, self.priorities))
            if any(len(set(self.terms[start:stop])) < stop - start for start, stop in self._raw):
                entries = _held_once(entries)
            self._whole.extend(entries)
            self._folds = self._last = None
        return self._whole

    def for_text(self, text: str, spans: list[tuple[int, int]]) -> WordReplacer:
        """A replacer that acts as `whole()` on `text` and on the text of each span alone.

        Args:
            text (str): The text.
            spans (list[tuple[int, int]]): (start, end) of the found spans,
                which the replacer may be given as forced spans.

        Returns:
            WordReplacer: The whole replacer, or one of the entries that
            could stand in the text.
        """
        # The search of a text costs about its length and the pieces looked
        # up; compiling the whole record, about the number of entries.
        budget = len(self.terms) - self._searched - len(text)
        if self._whole is None and budget > 0:
            chosen = self._standing(text, spans, budget)
            if chosen is not None:
                # Each search also runs over the folded terms, though far
                # faster than compiling them.
                self._searched += len(text) + chosen[1] + len(self.terms) // _SCANS_PER_COMPILE
                replacer = self._new_replacer()
                terms, values, priorities = self.terms, self.values, self.priorities
                entries = [(terms[index], values[index], priorities[index]) for index in chosen[0]]
                replacer.extend(_held_once(entries) if self._anonymizing else entries)
                return replacer
        return self.whole()

    def _standing(self, text: str, spans: list[tuple[int, int]], budget: float) -> tuple[list[int], int] | None:
        """The entries whose terms could stand in `text`, as `for_text` takes them.

        Every piece of the text that starts and ends where a term may (at a
        span's edge, or not inside a run of word characters) and is no longer
        than the longest term is looked up by its fold, and so is every span.

        Args:
            text (str): The text.
            spans (list[tuple[int, int]]): (start, end) of the found spans.
            budget (float): The most pieces to look up.

        Returns:
            tuple[list[int], int] | None: The indices of the entries, in
            their order, and the number of pieces looked up; None past the budget.
        """
        if self._folds is None:
            self._folds = FoldedTerms(self.terms)
        limit = _piece_limit(text, len(self.terms), self._longest_term)
        # Pieces as long as a term recorded since are missing from the last ones.
        if self._last is not None and self._last[:3] == (text, spans, limit):
            pieces, chosen, scanned = self._last[3:]
        else:
            pieces = _pieces(text, spans, limit, budget)
            if pieces is None:
                return None
            chosen, scanned = [], 0
        # In the order of the whole replacer: it breaks ties between equal priorities.
        folds = self._folds
        chosen = chosen + folds.among(pieces, scanned)
        self._last = (text, spans, limit, pieces, chosen, len(folds))
        return chosen, len(pieces)

    def _longest_term(self) -> int:
        if self._longest is None:
            self._longest = max(map(len, self.terms), default=0)
        return self._longest



class _CompiledMapping:
    """Both directions of one de-anonymizer mapping, each made when first used and kept in step with it.

    The record journals every insertion of a new pair; those are taken in as
    they come. Any other change to the record's dictionaries makes the owner
    compile the mapping afresh. The record keeps this form, which therefore
    holds no reference back to it: a dropped record is freed at once, not
    left to the garbage collector.
    """

    def __init__(self, record: DeanonymizerMapping) -> None:
        self._version = record._journal.version
        self._consumed = len(record._journal.appended)
        self._directions: dict[bool, _Direction] = {}
        # The characters of `_APART` that no key holds, once `reader` asked,
        # and what its reads have cost.
        self._apart: str | None = None
        self._read = 0

    def reader(self, record: DeanonymizerMapping, text: str) -> WordReplacer:
        """A replacer that reads `text` as `deanonymize` does, made from the keys that could stand in it.

        The keys come from the record's index of keys by fold, so a record
        loaded for one request builds no entry per key. Once such reads have
        cost about as much as compiling the whole direction, it is compiled
        and serves every text from then on.

        Args:
            record (DeanonymizerMapping): The record this form was compiled from.
            text (str): The text.

        Returns:
            WordReplacer: The whole deanonymizing replacer, or one of the keys
            that could stand in `text`, ranked as the whole one ranks them.
        """
        direction = self._directions.get(False)
        record._sync_keys()
        index = record._keys
        budget = len(index) - self._read - len(text)
        if (direction is not None and direction._whole is not None) or budget <= 0:
            return self.direction(record, False).whole()
        limit = _piece_limit(text, len(index), record._longest_key_fold)
        pieces = _pieces(text, [], limit, budget, self._apart_of(index))
        if pieces is None:
            return self.direction(record, False).whole()
        self._read += len(text) + len(pieces)
        # Per entity type, the keys found; keys that fold alike in the index's
        # order, which is their order in the type.
        found: dict[str, dict[str, None]] = {}
        for piece in index.keys() & pieces:
            held = index[piece]
            for key in (held,) if type(held) is str else held:
                for entity_type, pairs in record.mapping.items():
                    if key in pairs:
                        found.setdefault(entity_type, {})[key] = None
        replacer, entries = self._served(record, found, set())
        # The keys of a type are ranked in the order found: their place in the
        # type ranks them, as in the whole replacer, only where two of them
        # stand over one another in the text, as long as each other.
        keys_at = {priority: key for key, _, priority in entries}
        standing: dict[int, list[str]] = {}
        for priority in replacer.present(text):
            standing.setdefault(priority >> 32, []).append(keys_at[priority])
        types = list(record.mapping)
        # A run of marks holds every shorter mask at each of its places.
        most = budget - len(pieces)
        ranked = {
            types[position]
            for position, keys in standing.items()
            if len(keys) > 1 and _overlap_as_long(replacer, text, keys, most)
        }
        return self._served(record, found, ranked)[0] if ranked else replacer

    def _served(
        self, record: DeanonymizerMapping, found: dict[str, dict[str, None]], ranked: set[str]
    ) -> tuple[WordReplacer, list[tuple[str, str, int]]]:
        """A deanonymizing replacer of the keys found, and its entries.

        Args:
            record (DeanonymizerMapping): The record.
            found (dict[str, dict[str, None]]): Per entity type, the keys found.
            ranked (set[str]): The entity types whose keys are ranked by
                their place in the type rather than in the order found.

        Returns:
            tuple[WordReplacer, list[tuple[str, str, int]]]: The replacer, and
            its (key, original, priority) entries.
        """
        entries = []
        for position, (entity_type, pairs) in enumerate(record.mapping.items()):
            keys = found.get(entity_type)
            if not keys:
                continue
            if entity_type in ranked:
                self._read += len(pairs)
                keys = filter(keys.__contains__, pairs)
            entries += [(key, pairs[key], _priority(position, rank)) for rank, key in enumerate(keys)]
        replacer = _deanonymizing_replacer()
        replacer.extend(entries)
        return replacer, entries

    def _apart_of(self, index: dict[str, Any]) -> str:
        if self._apart is None:
            # White space folds as itself: the folded keys hold it as the keys do.
            joined = "\0".join(index)
            self._apart = "".join(character for character in _APART if character not in joined)
        return self._apart

    def direction(self, record: DeanonymizerMapping, anonymizing: bool) -> _Direction:
        """The direction that replaces originals (`anonymizing`) or values, made on first use.

        Args:
            record (DeanonymizerMapping): The record this form was compiled from.
            anonymizing (bool): True for originals to values.

        Returns:
            _Direction: The direction, in step with the record.
        """
        if anonymizing not in self._directions:
            self._directions[anonymizing] = _Direction(record, anonymizing)
        return self._directions[anonymizing]

    def catch_up(self, record: DeanonymizerMapping) -> bool:
        """Take in the pairs stored since the last call.

        Args:
            record (DeanonymizerMapping): The record this form was compiled from.

        Returns:
            bool: False when the mapping changed in a way that needs a fresh compile.
        """
        # Replacing the record's mapping object changes the version too.
        journal = record._journal
        if journal.version != self._version:
            return False
        appended = journal.appended[self._consumed :]
        if appended:
            for direction in self._directions.values():
                direction.add(record, appended)
            if self._apart:
                keys = "\0".join(key for _, key, _ in appended)
                self._apart = "".join(character for character in self._apart if character not in keys)
        self._consumed = len(journal.appended)
        return True


class TextAnonymizer(BaseTextAnonymizer):
    """TextAnonymizer class to anonymize the text based on the analyzer results.

    One instance may be shared by threads and kept across forks: the analysis
    runs in parallel, while recording in the mapping and replacing run one call
    at a time, so concurrent calls give the results of some sequential order.
    """

    def __init__(
        self,
        text_analyzer: BaseTextAnalyzer,
        operators: dict[str, OperatorConfig] | None = None,
        add_default_faker_operators: bool = False,
        faker_seed: int | None = 42,
        anonymizer_engine: AnonymizerEngine | None = None,
        deanonymizer_mapping: DeanonymizerMapping | None = None,
        skip_format_duplicates: bool | None = False,
    ) -> None:
        """Initialize the TextAnonymizer class.

        Args:
            text_analyzer (BaseTextAnalyzer): The text analyzer used to find the
                PII entities.
            operators (dict[str, OperatorConfig] | None): The operators per entity
                type for the anonymizer engine. Default is None.
            add_default_faker_operators (bool): Replace the entities with fake
                data from the pseudo-anonymizer mapping. Default is False.
            faker_seed (int | None): The seed of the fake data. Default is 42.
            anonymizer_engine (AnonymizerEngine | None): The anonymizer engine.
                Default is None (a new engine).
            deanonymizer_mapping (DeanonymizerMapping | None): The deanonymizer
                mapping to extend. Default is None (a new mapping).
            skip_format_duplicates (bool | None): Record each anonymized
                value as the operator gave it for its first original ("<PERSON>",
                "[DIHAPUS]"); a value that already stands for another original
                is numbered all the same ("<PERSON_2>", "[DIHAPUS_2]"). When
                False, placeholders in angle brackets are numbered from 1
                ("<PERSON_1>") and other values lose any "<" and ">" and a
                final "_" and digits for their first original and are numbered
                for the next ones ("Kode_12" gives "Kode", then "Kode_2" and so
                on, and a later original may get "Kode_12" itself).
                Default is False; None sets it when `operators` is given.

        Raises:
            TypeError: If `text_analyzer` is a class or has no `analyze` method,
                `deanonymizer_mapping` is not a `DeanonymizerMapping` (a plain
                dictionary included) or None, or `operators`, when used, is
                not a dict of entity type to `OperatorConfig` (a hash's salt
                str or bytes).
            ValueError: If an operator is unknown to the engine, is given a
                parameter it does not take, its parameters fail the engine's
                check, a mask masks nothing, or a hash's salt is shorter than
                16 bytes.
        """
        text_analyzer = _checked_analyzer(text_analyzer)
        deanonymizer_mapping = _checked_record(deanonymizer_mapping)
        self.anonymizer = anonymizer_engine if anonymizer_engine else AnonymizerEngine()
        # Mistakes surface here, not deep inside the first call; the fake-data
        # operators are built below and replace these.
        if operators is not None and not add_default_faker_operators:
            _check_operators(operators, self.anonymizer)
        if skip_format_duplicates is None:
            skip_format_duplicates = operators is not None
        self.skip_format_duplicates = skip_format_duplicates
        self._deanonymizer_mapping = (
            deanonymizer_mapping
            if deanonymizer_mapping
            else DeanonymizerMapping(skip_format_duplicates=self.skip_format_duplicates)
        )
        self._analyzer = text_analyzer
        # The fake-data generator, while its draws still start where `faker_seed` puts them.
        self._unplaced_faker = None
        if add_default_faker_operators:
            faker = _LentFaker(faker_seed)
            self.operators = {
                entity_type: OperatorConfig(operator_name="custom", params={"lambda": generator})
                for entity_type, generator in _fake_generators(faker).items()
            }
            if faker_seed is not None:
                self._unplaced_faker = (faker, faker_seed)
        else:
            self.operators = operators
        self._lock = new_lock(ANONYMIZER_RANK)

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state.pop("_lock", None)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        # Copies and unpickled instances get a lock of their own.
        self._lock = new_lock(ANONYMIZER_RANK)

    def _guard(self) -> threading.RLock:
        return self._lock

    @property
    def deanonymizer_mapping(self) -> MappingDataType:
        """Return the deanonymizer mapping.

        Returns:
            MappingDataType: Entity type to {anonymized value: original value}, a new copy.
        """
        return self._deanonymizer_mapping.data

    @property
    def anonymizer_mapping(self) -> MappingDataType:
        """Return the anonymizer mapping.

        Returns:
            MappingDataType: Entity type to {original value: anonymized value}, a new copy.
        """
        return {
            entity_type: {original: anonymized for anonymized, original in values.items()}
            for entity_type, values in self.deanonymizer_mapping.items()
        }

    def anonymize(
        self,
        text: str,
        entities: list[str] | None = None,
        language: str = "id",
        conflict_resolution: ConflictResolutionStrategy | None = None,
        analyzer_score_threshold: float = 0.46,
        allow_list: list[str] | None = None,
        allow_list_match: str | None = "exact",
        regex_flags: int | None = re.DOTALL | re.MULTILINE | re.IGNORECASE,
        **kwargs: Any,
    ) -> str:
        """Anonymize the text based on the analyzer results.

        Every span found in this text is replaced, and so is every whole-word,
        case-insensitive occurrence of an original recorded by this or an
        earlier call, longer originals first; whole words are judged on the
        text being built, so an original glued to a found span counts as one
        where the span's value has a non-word edge. Values put in are never
        searched again. No value is given out that already stands in the text,
        and the output restores exactly: where a value would not be read back
        in its place, or the text holds a value given out before, that spot
        gets the entity type's numbered placeholder.

        Args:
            text (str): The text to be anonymized.
            entities (list[str] | None): The list of entities to be anonymized.
                Default is None.
            language (str): The language of the text to be analyzed. Default is "id".
            conflict_resolution (ConflictResolutionStrategy | None): The conflict
                resolution strategy, or its value ("remove_intersections").
                Default is None.
            analyzer_score_threshold (float): The score threshold for the
                analyzer, default is 0.46.
            allow_list (list[str] | None): Words to keep in the text. Default is None.
            allow_list_match (str | None): The matching strategy for the allow
                list. Default is "exact".
            regex_flags (int | None): The regex flags for the analysis. Default
                is DOTALL, MULTILINE and IGNORECASE.
            **kwargs: Further keyword arguments for the analyzer.

        Returns:
            str: The anonymized text.

        Raises:
            TypeError: If `text` is not a str, `conflict_resolution` is neither
                None, a strategy nor a strategy's value, or the analyzer answers
                with anything but `RecognizerResult`s whose entity type is a str
                and whose offsets are int; nothing is recorded then.
            ValueError: If `conflict_resolution` is a str that names no strategy.
            TypeError | ValueError: If the operators, changed since they were
                given, fail the constructor's check; nothing is recorded then.
        """
        text = _checked_text(text, "anonymize")
        conflict_resolution = _checked_conflict_resolution(conflict_resolution)
        analyzer_results = self._analyzer.analyze(
            text=text,
            entities=entities,
            language=language,
            score_threshold=analyzer_score_threshold,
            allow_list=_checked_allow_list(allow_list),
            allow_list_match=allow_list_match,
            regex_flags=regex_flags,
            **kwargs,
        )
        analyzer_results = _checked_results(analyzer_results)
        # Analyzers order their results by score; the conflict and merge steps
        # work in text order, as the engine's own `anonymize` has them.
        filtered_results = remove_conflicts(
            self.anonymizer,
            sorted(analyzer_results, key=lambda result: (result.start, result.end)),
            conflict_resolution,
        )
        merged_results = merge_whitespace_separated(self.anonymizer, text, filtered_results)
        # The engine's own `anonymize` resolves and merges once more, on copies in
        # text order; a merge above can put a result inside another, which only
        # that pass removes. Mostly it has nothing left to do.
        if engine_pass_changes_nothing(text, merged_results):
            engine_results = merged_results
        else:
            engine_results = self.anonymizer._copy_recognizer_results(merged_results)
            engine_results.sort(key=lambda result: (result.start, result.end))
            engine_results = remove_conflicts(
                self.anonymizer, engine_results, ConflictResolutionStrategy.MERGE_SIMILAR_OR_CONTAINED
            )
            engine_results = merge_whitespace_separated(self.anonymizer, text, engine_results)

        with self._guard(), self._deanonymizer_mapping._guard():
            record = self._deanonymizer_mapping
            # Callers may have changed them since they were given.
            if self.operators is not None:
                _check_operators(self.operators, self.anonymizer)
            if self._unplaced_faker is not None:
                self._place_fake_draws(record)
            decision = _span_values.decide(
                text, engine_results, record, self._replacers, self.anonymizer, self.operators,
                self.skip_format_duplicates,
            )
            record._retire(decision.literals)
            record._in_text = decision.standing
            try:
                record._update(decision.new_mapping, decision.redacted)
            finally:
                record._in_text = frozenset()
            output, put = _span_values.put_in(text, decision.found, record, self._replacers)
            # A value read with its neighbour is another reading of this
            # output: a later call must not give that reading to someone, or
            # the output restores as them.
            record._retire_readings(_span_values.joined_stretches(output, put))
            return output

    def _place_fake_draws(self, record: DeanonymizerMapping) -> None:
        """Move the fake draws of a new instance past those of earlier instances sharing the record.

        Instances made with one seed would otherwise draw the values that the
        first one recorded, all taken. Seeded from the seed and the state of
        the record, they draw anew; on a new record they keep the seed's own draws.
        """
        faker, seed = self._unplaced_faker
        self._unplaced_faker = None
        pairs = sum(len(values) for values in record.mapping.values())
        started = record._fake_draws_started
        record._fake_draws_started += 1
        if pairs or started:
            faker.seed_instance(f"{seed}/{pairs}/{started}")

    def deanonymize(self, text: str) -> str:
        """Deanonymize the text based on the anonymizer mapping.

        The text is read as given: decode it first (a JSON string, HTML
        entities, Markdown escapes), or a value beside an escape ("\\nAllen")
        or an escaped placeholder ("&lt;PERSON_1&gt;") stays as it is. Every
        run of a mask's character that stands apart reads as the mask of its
        length, Markdown bold and rules included.

        Args:
            text (str): The text to be deanonymized.

        Returns:
            str: The text with every recorded anonymized value that stands as a
            whole word replaced by its original, in the mapping's order.

        Raises:
            TypeError: If `text` is not a str.
        """
        text = _checked_text(text, "deanonymize")
        with self._guard(), self._deanonymizer_mapping._guard():
            record = self._deanonymizer_mapping
            if not record.mapping:
                return text
            # A short text on a record loaded for one request is served by the
            # keys that could stand in it, as the output of `anonymize` is checked.
            return self._replacers().reader(record, text).replace(text)

    def reset_deanonymizer_mapping(self) -> None:
        """Reset the deanonymizer mapping."""
        with self._guard():
            self._deanonymizer_mapping = DeanonymizerMapping(skip_format_duplicates=self.skip_format_duplicates)

    def add_operators(self, operators: dict[str, OperatorConfig]) -> None:
        """Add operators to the anonymizer.

        Args:
            operators (dict[str, OperatorConfig]): The operators per entity type.

        Raises:
            TypeError: If `operators` is not a dict of entity type to
                `OperatorConfig` (a hash's salt str or bytes).
            ValueError: If an operator is unknown to the engine, is given a
                parameter it does not take, its parameters fail the engine's
                check, a mask masks nothing, or a hash's salt is shorter than
                16 bytes; no operator is added then.
        """
        _check_operators(operators, self.anonymizer)
        with self._guard():
            if not self.operators:
                self.operators = operators
            else:
                self.operators.update(operators)

    def remove_all_operators(self) -> None:
        """Remove all operators from the anonymizer."""
        with self._guard():
            if self.operators:
                self.operators.clear()

    def _replacers(self) -> _CompiledMapping:
        # Called under the record's lock. The compiled form is kept on the
        # record, so that instances sharing it (one per request, say) compile
        # it once rather than each paying for the whole record.
        record = self._deanonymizer_mapping
        compiled = record._compiled
        if compiled is None or not compiled.catch_up(record):
            compiled = record._compiled = _CompiledMapping(record)
        return compiled
