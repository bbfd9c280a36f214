"""Deanonymizer mapping utilities."""

import hashlib
import sys
import threading
from array import array
from bisect import bisect_left
from collections import Counter, defaultdict
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from itertools import chain
from typing import Any

from presidio_analyzer import RecognizerResult
from presidio_anonymizer.entities import EngineResult

from pelk_privacy._native import found_among
from pelk_privacy.pii_detector.utils._fork_locks import RECORD_RANK, new_lock
from pelk_privacy.pii_detector.utils._value_forms import (
    count_of,
    fold,
    fold_all,
    format_duplicated_operator,  # noqa: F401  (one of this module's public names)
    formatted,
    is_placeholder,
    joined_folds,
    numbered,
    numbered_base,
    unnumbered,
)

MappingDataType = dict[str, dict[str, str]]


def _free_key(stored: dict[str, str], name: str, number: int, next_free: dict[Any, int], slot: Any) -> str:
    # The first key `name` numbered from `number` on that `stored` lacks.
    # `next_free` keeps, per slot, the number after the key given out last:
    # the ones below it were taken, and stay taken while no key is removed.
    number = max(number, next_free.get(slot, number))
    while (key := numbered(name, number)) in stored:
        number += 1
    next_free[slot] = number + 1
    return key


# Said in every refusal of a misshapen mapping. No key of it is quoted: a
# mapping given the wrong way round has originals there.
_SHAPE = 'the expected shape is entity type -> {anonymized value: original value}, e.g. {"PERSON": {"<PERSON_1>": "Budi"}}'


def _check_pair(key: Any, value: Any) -> None:
    # A pair that is not two strings would break every later search of the record.
    for role, item in (("key", key), ("value", value)):
        if not isinstance(item, str):
            raise TypeError(f"de-anonymizer mapping {role}s must be str, not {type(item).__name__}; {_SHAPE}")


def _plain_strings(items: Iterable[Any]) -> bool:
    # Plain strings, nearly always all there is, are told apart by their
    # types alone, without a call per item.
    return set(map(type, items)) <= {str}


def _check_pairs(pairs: dict) -> None:
    # `_check_pair` for every pair.
    if _plain_strings(pairs) and _plain_strings(pairs.values()):
        return
    for key, value in pairs.items():
        _check_pair(key, value)


def _check_strings(items: Iterable[Any], what: str) -> None:
    if not _plain_strings(items) and not all(isinstance(item, str) for item in items):
        raise TypeError(f"de-anonymizer mapping state: {what} must be str")


def _check_entity_type(entity_type: Any) -> None:
    if not isinstance(entity_type, str):
        raise TypeError(
            f"de-anonymizer mapping entity types must be str, not {type(entity_type).__name__}; {_SHAPE}"
        )


def _check_mapping(mapping: Any) -> None:
    """Refuse anything but entity type to {anonymized value: original value}, before anything changes.

    Args:
        mapping (Any): The mapping given.

    Raises:
        TypeError: If `mapping`, or the dictionary of one of its entity types,
            is not a mapping, or a key or value is not a str.
    """
    # A list of pairs or triples, or a saved form around the mapping, would
    # otherwise fail deep inside or be half taken.
    if not isinstance(mapping, Mapping):
        raise TypeError(f"a de-anonymizer mapping must be a dict, not {type(mapping).__name__}; {_SHAPE}")
    for entity_type, values in mapping.items():
        _EntityDict._check(entity_type, values)


# Readings retired since the last merge kept in a set, at least this many.
_READINGS_APART = 4096


def _reading_digest(folded: str) -> int:
    # Eight bytes stand for a reading: a record keeps a few per value it puts
    # in an output, and a record loaded per request reads them all at once.
    encoded = folded.encode("utf-8", "surrogatepass")
    return int.from_bytes(hashlib.blake2b(encoded, digest_size=8).digest(), "little")


def _creates_missing(mapping: Any) -> bool:
    if isinstance(mapping, (_PairDict, _EntityDict)):
        return mapping._creates_missing
    return isinstance(mapping, defaultdict)


class _Journal:
    """Changes to one record's dictionaries, for readers that keep a derived form.

    `version` grows at every change that is not the insertion of a new key
    with a value new to its entity type; `appended` lists those insertions,
    as (entity type, key, value), since the last such change. `given` lists
    every key stored since the record last looked, whatever became of it
    since. `redacted` holds, per entity type, the originals recorded with an
    empty value besides the one stored under the empty key: nothing restores
    them, but they are replaced in later texts like every recorded original.
    """

    __slots__ = ("version", "appended", "given", "redacted")

    def __init__(self) -> None:
        self.version = 0
        self.appended: list[tuple[str, str, str]] = []
        self.given: list[str] = []
        self.redacted: dict[str, dict[str, None]] = {}

    def changed(self) -> None:
        self.version += 1
        self.appended = []

    def drop(self, entity_type: str) -> None:
        # An entity type's dictionary emptied or removed as a whole takes its
        # redacted originals with it.
        self.redacted.pop(entity_type, None)
        self.changed()


# How many searches of one entity type's joined originals cost about as much
# as a set of them: past that, the set is made.
_SEARCHES_PER_SET = 16


def _count_keys(mapping: MappingDataType) -> int:
    # The keys that the index of keys holds: all but empty ones.
    return sum(len(pairs) - ("" in pairs) for pairs in mapping.values())


class _JoinedFolds:
    """The folded originals of one entity type, joined by NUL, until searching them has cost a set of them.

    A record loaded for one request asks about a few originals of a type; a
    search of the joined text makes no object per original, as a set does.
    The originals of one call are looked up together, in one read.

    Attributes:
        text (str | None): NUL, then each folded original followed by NUL;
            None once the set is made.
        folds (set[str] | None): The folded originals, once made.
    """

    __slots__ = ("text", "folds", "_spent", "_segments", "_known")

    def __init__(self, originals: list[str]) -> None:
        self.text: str | None = None
        self.folds: set[str] | None = None
        self._spent = 0
        # Folds looked up together, and whether they are among the originals.
        self._known: dict[str, bool] = {}
        # A NUL inside an original would let a search span two of them.
        folded = joined_folds(originals)
        if folded is None:
            self._make_set(fold_all(originals))
            return
        self.text = "\0" + folded + "\0"
        # The NUL-separated segments of the text: the originals and an empty one at each end.
        self._segments = len(originals) + 2

    def _make_set(self, folds: Iterable[str]) -> None:
        self.folds = set(folds)
        self.folds.discard("")
        self.text = None
        self._known = {}

    def add(self, original: str) -> None:
        folded = fold(original)
        if folded in self._known:
            self._known[folded] = True
        if self.text is not None and "\0" not in folded:
            self.text += folded + "\0"
            self._segments += 1
            self._spend()
        else:
            self._to_set()
            self.folds.add(folded)
            self.folds.discard("")

    def learn(self, folds: Iterable[str]) -> None:
        """Look `folds` up in one read of the joined text, for the searches that follow."""
        if self.text is None:
            return
        wanted = list({folded for folded in folds if folded and "\0" not in folded} - self._known.keys())
        if wanted:
            self._known.update(zip(wanted, found_among(self.text, self._segments, wanted)))
            self._spend()

    def __contains__(self, folded: str) -> bool:
        if not folded:
            return False
        if self.text is not None and "\0" not in folded:
            known = self._known.get(folded)
            if known is not None:
                return known
            found = f"\0{folded}\0" in self.text
            self._spend()
            return found
        self._to_set()
        return folded in self.folds

    def _spend(self) -> None:
        # Each search or addition reads or copies the joined text once.
        self._spent += 1
        if self._spent >= _SEARCHES_PER_SET:
            self._to_set()

    def _to_set(self) -> None:
        if self.text is not None:
            self._make_set(self.text[1:-1].split("\0"))


class _TrackedDict(dict):
    """A dictionary whose changes all pass through `__setitem__` and `__delitem__` or report themselves."""

    __slots__ = ()
    _journal: _Journal | None
    _NOTHING = object()

    def _changed(self) -> None:
        if self._journal is not None:
            self._journal.changed()

    @staticmethod
    def _check(key: Any, value: Any) -> None:
        """Raise TypeError for an item that this dictionary cannot hold."""

    def pop(self, key: str, default: Any = _NOTHING) -> Any:
        if key in self:
            value = dict.get(self, key)
            del self[key]
            return value
        if default is _TrackedDict._NOTHING:
            raise KeyError(key)
        return default

    def update(self, *args: Any, **kwargs: Any) -> None:
        items = dict(*args, **kwargs)
        for key, value in items.items():
            self._check(key, value)  # all or nothing
        for key, value in items.items():
            self[key] = value

    def __ior__(self, other: Any) -> "_TrackedDict":
        self.update(other)
        return self


class _PairDict(_TrackedDict):
    """The {key: value} dictionary of one entity type; reports its changes to the record."""

    __slots__ = ("_journal", "_entity_type", "_creates_missing", "_value_counts")

    def __init__(self, pairs: Any = (), journal: _Journal | None = None, entity_type: str = "",
                 creates_missing: bool = False, checked: bool = False) -> None:
        if type(pairs) is not dict:
            pairs = dict(pairs)
        if not checked:
            _check_pairs(pairs)
        super().__init__(pairs)
        self._journal = journal
        self._entity_type = entity_type
        self._creates_missing = creates_missing
        # How many keys hold each value, counted when first asked: a record
        # loaded for one request seldom asks.
        self._value_counts: Counter[str] | None = None
        if journal is not None:
            journal.given.extend(self)

    def _counts(self) -> Counter[str]:
        if self._value_counts is None:
            self._value_counts = Counter(dict.values(self))
        return self._value_counts

    def has_value(self, value: str) -> bool:
        return self._counts()[value] > 0

    def _forget(self, value: str) -> None:
        counts = self._value_counts
        if counts is not None:
            counts[value] -= 1
            if counts[value] <= 0:
                del counts[value]

    def _add_new(self, key: str, value: str) -> None:
        """Store a pair whose `value` the caller knows no key of this type to hold, without counting the values."""
        if key in self or not key or not value or self._journal is None:
            self[key] = value
            return
        _check_pair(key, value)
        self._journal.given.append(key)
        self._journal.appended.append((self._entity_type, key, value))
        if self._value_counts is not None:
            self._value_counts[value] += 1
        super().__setitem__(key, value)

    def __missing__(self, key: str) -> str:
        if not self._creates_missing:
            raise KeyError(key)
        self[key] = ""
        return ""

    _check = staticmethod(_check_pair)

    def __setitem__(self, key: str, value: str) -> None:
        _check_pair(key, value)
        if self._journal is not None:
            if key:
                self._journal.given.append(key)
            elif originals := self._journal.redacted.get(self._entity_type):
                originals.pop(value, None)  # shown now under the empty key
        if key in self:
            old = dict.__getitem__(self, key)
            if old == value and type(old) is type(value):
                return
            self._forget(old)
            self._changed()
        elif self._journal is not None:
            if self.has_value(value):
                self._changed()  # a repeated value changes which key the inverse keeps
            else:
                self._journal.appended.append((self._entity_type, key, value))
        if self._value_counts is not None:
            self._value_counts[value] += 1
        super().__setitem__(key, value)

    def __delitem__(self, key: str) -> None:
        if key not in self:
            raise KeyError(key)
        value = dict.get(self, key)
        super().__delitem__(key)
        self._forget(value)
        self._changed()
        self._removed(key)

    def popitem(self) -> tuple[str, str]:
        key, value = super().popitem()
        self._forget(value)
        self._changed()
        self._removed(key)
        return key, value

    def _removed(self, key: str) -> None:
        # The empty key shows one redacted original; erased, that one is
        # forgotten and the next one kept takes its place.
        if key or self._journal is None:
            return
        originals = self._journal.redacted.get(self._entity_type)
        if originals:
            self[""] = next(iter(originals))

    def clear(self) -> None:
        if self:
            super().clear()
            self._value_counts = None
            if self._journal is not None:
                self._journal.drop(self._entity_type)

    def setdefault(self, key: str, default: str = None) -> str:  # type: ignore[assignment]
        if key not in self:
            self[key] = default
        return dict.__getitem__(self, key)

    def __reduce__(self) -> tuple:
        # Copies and pickles are detached plain-content dictionaries.
        # Their pairs were checked as they came in.
        return (_PairDict, (dict(self), None, self._entity_type, self._creates_missing, True))


class _EntityDict(_TrackedDict):
    """Entity type to `_PairDict`; every dictionary stored in it is one of its own."""

    __slots__ = ("_journal", "_creates_missing")

    def __init__(self, mapping: Any = (), journal: _Journal | None = None, creates_missing: bool = True,
                 checked: bool = False) -> None:
        super().__init__()
        self._journal = journal
        self._creates_missing = creates_missing
        for entity_type, values in dict(mapping).items():
            _check_entity_type(entity_type)
            super().__setitem__(entity_type, self._adopt(entity_type, values, checked))

    def _adopt(self, entity_type: str, values: Any, checked: bool = False) -> _PairDict:
        if isinstance(values, _PairDict) and values._journal is None and values._entity_type == entity_type:
            values._journal = self._journal
            if self._journal is not None:
                self._journal.given.extend(values)
            return values
        creates_missing = _creates_missing(values) or self._creates_missing
        return _PairDict(values, self._journal, entity_type, creates_missing, checked)

    def detach(self) -> None:
        for entity_type, values in dict.items(self):
            values._journal = None
            if self._journal is not None:
                self._journal.redacted.pop(entity_type, None)
        self._journal = None

    def _drop(self, entity_type: str, values: _PairDict) -> None:
        # The entity type's dictionary goes as a whole, with all it held.
        values._journal = None
        if self._journal is not None:
            self._journal.drop(entity_type)

    def __missing__(self, entity_type: str) -> _PairDict:
        if not self._creates_missing:
            raise KeyError(entity_type)
        values = _PairDict((), self._journal, entity_type, True)
        super().__setitem__(entity_type, values)
        return values

    @staticmethod
    def _check(entity_type: Any, values: Any) -> None:
        _check_entity_type(entity_type)
        if isinstance(values, _PairDict):  # checked when it was made
            return
        if not isinstance(values, Mapping):
            raise TypeError(
                f"each entity type of a de-anonymizer mapping must map to a dict, not {type(values).__name__}; "
                f"{_SHAPE}"
            )
        _check_pairs(dict(values))

    def __setitem__(self, entity_type: str, values: Any) -> None:
        if entity_type in self:
            old = dict.__getitem__(self, entity_type)
            if old is values:
                return
            self._check(entity_type, values)
            adopted = self._adopt(entity_type, values)
            super().__setitem__(entity_type, adopted)
            self._drop(entity_type, old)
            return
        self._check(entity_type, values)
        creates_missing = _creates_missing(values) or self._creates_missing
        pairs = dict(values)
        # A new entity type comes last: its pairs are insertions like any other.
        adopted = _PairDict((), self._journal, entity_type, creates_missing)
        super().__setitem__(entity_type, adopted)
        adopted.update(pairs)

    def __delitem__(self, entity_type: str) -> None:
        if entity_type not in self:
            raise KeyError(entity_type)
        values = dict.get(self, entity_type)
        super().__delitem__(entity_type)
        self._drop(entity_type, values)

    def popitem(self) -> tuple[str, dict[str, str]]:
        entity_type, values = super().popitem()
        self._drop(entity_type, values)
        return entity_type, values

    def clear(self) -> None:
        if self:
            dropped = list(dict.items(self))
            super().clear()
            for entity_type, values in dropped:
                self._drop(entity_type, values)

    def setdefault(self, entity_type: str, default: Any = None) -> Any:
        if entity_type not in self:
            self[entity_type] = {} if default is None else default
        return dict.__getitem__(self, entity_type)

    def __reduce__(self) -> tuple:
        return (_EntityDict, ({k: dict(v) for k, v in self.items()}, None, self._creates_missing, True))


def _new_mapping() -> MappingDataType:
    return _EntityDict()


@dataclass
class DeanonymizerMapping:
    """Class to store the deanonymizer mapping.

    `mapping` is a dictionary of dictionaries that callers may read and edit in
    place; dictionaries stored into it are taken over as copies, so that every
    change reaches the readers that keep a compiled form of the record. A
    mapping of another shape than entity type to {anonymized value: original
    value} raises TypeError, and the record stays as it was.
    `update`, and the anonymizers that share the record, take the record's
    lock; a caller's own edits of the dictionaries must not run while another
    thread uses the record. Every key ever stored stays given out for the
    record's life, also once erased, and so does every reading of an
    anonymizer's output that joins a value to its neighbour ("**di Santoso"
    for "Kepada **di Santoso"): copies and pickles keep that, the JSON form
    of `mapping` does not.

    Originals replaced by an empty value (redacted) are never restored, but
    later texts replace them all: the first of each entity type stands in
    `mapping` under the empty key, in clear, and the record keeps the others
    beside it. Copies and pickles hold them all; `data` and the JSON form of
    `mapping` hold only the first, and a record rebuilt from that JSON
    replaces only that one.

    Attributes:
        mapping (MappingDataType): Entity type to {anonymized value: original value}.
        skip_format_duplicates (bool): Store each key as given, numbering only
            one that already stands for another original ("[DIHAPUS]", then
            "[DIHAPUS_2]"). Unset, placeholders in angle brackets are numbered
            from 1 ("<PERSON_1>") and other keys lose any "<" and ">" and a
            final "_" and digits. Default is False.
    """

    mapping: MappingDataType = field(default_factory=_new_mapping)
    skip_format_duplicates: bool = False

    def __setattr__(self, name: str, value: Any) -> None:
        if name == "mapping":
            journal = self.__dict__.get("_journal")
            if journal is None:
                journal = _Journal()
                object.__setattr__(self, "_journal", journal)
            if isinstance(value, _EntityDict) and value._journal is journal:
                return
            _check_mapping(value)  # before the old mapping lets go
            old = self.__dict__.get("mapping")
            if isinstance(old, _EntityDict):
                old.detach()
            value = _EntityDict(value, journal, creates_missing=_creates_missing(value), checked=True)
            journal.changed()
        object.__setattr__(self, name, value)

    def __post_init__(self) -> None:
        self._lock = new_lock(RECORD_RANK)
        # Every key by its fold, kept in step with the journal: the key, or
        # a tuple of the keys where several fold alike. No container per key:
        # the garbage collector would walk them all in its full passes, and
        # large records make many of them.
        self._keys: dict[str, str | tuple[str, ...]] = {}
        # The length of the longest fold in `_keys`, once asked for; a pickle keeps it.
        self._longest_fold: int | None = None
        # The folded originals of each entity type, redacted ones included,
        # made for a type when first asked about and then kept in step with
        # the journal: a loaded record pays nothing for types no call asks about.
        self._originals: dict[str, _JoinedFolds] = {}
        self._originals_version = -1
        self._originals_seen = 0
        self._keys_version = -1
        self._keys_seen = 0
        # Every value this record gave out, folded: never given to another
        # original, also once erased. The values alone, not their originals,
        # so that an erased original is gone from the record.
        self._retired: dict[str, None] = {}
        # The highest number given out per numbered value (its fold without the number).
        self._highest: dict[str, int] = {}
        # The readings of outputs that join a value to its neighbour, as
        # digests of their folds (`_retire_readings`): sorted as loaded, and
        # those retired since.
        self._readings_loaded = array("Q")
        self._readings: set[int] = set()
        # The values that stand in the text an anonymizer is recording for,
        # folded: taken while it records.
        self._in_text: frozenset[str] = frozenset()
        # Seeded fake-data generators that started drawing for this record.
        self._fake_draws_started = 0
        # The text anonymizers' replacers for this record, shared by every
        # instance that uses it; neither copied nor pickled.
        self._compiled: Any = None

    def _guard(self) -> threading.RLock:
        # Held by `update` and by anonymizers sharing the record.
        return self._lock

    @property
    def _redacted(self) -> dict[str, dict[str, None]]:
        return self._journal.redacted

    def __getstate__(self) -> dict[str, Any]:
        with self._guard():
            self._sync_keys()
            keys = self._keys
            return {
                "mapping": self.mapping,
                "skip_format_duplicates": self.skip_format_duplicates,
                "redacted": self._redacted,
                # The keys of the mapping count as given out by being there.
                "retired": [folded for folded in self._retired if folded not in keys],
                "highest": self._highest,
                "readings": self._readings_bytes(),
                "fake_draws_started": self._fake_draws_started,
                # A record loaded per request reads its index of keys rather
                # than folding every key again. Only an index of one key per
                # fold is kept: where keys fold alike, the order of a rebuilt
                # index (by entity type) is the one a copy must have.
                "index": dict(keys) if len(keys) == _count_keys(self.mapping) else None,
                "longest_fold": self._longest_key_fold(),
            }

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Copies and pickles come this way. Their dictionaries hold pairs
        # checked as they came in; any other mapping is checked as it is
        # taken over. What the record derives from them (the replacers, the
        # counts of values) is built when first needed.
        self.skip_format_duplicates = state["skip_format_duplicates"]
        redacted = {
            entity_type: dict.fromkeys(originals) for entity_type, originals in state.get("redacted", {}).items()
        }
        for entity_type, originals in redacted.items():
            _check_entity_type(entity_type)
            _check_strings(originals, "redacted originals")
        highest = dict(state.get("highest", {}))
        for base, number in highest.items():
            if not isinstance(base, str) or isinstance(number, bool) or not isinstance(number, int):
                raise TypeError("de-anonymizer mapping state: numbers given out must map str to int")
        retired = state.get("retired")
        if retired is not None:
            retired = dict.fromkeys(retired)
            _check_strings(retired, "values given out")
        index = state.get("index")
        if index is not None and not isinstance(index, dict):
            raise TypeError("de-anonymizer mapping state: the index of keys must be a dict")
        readings = state.get("readings", b"")
        if not isinstance(readings, bytes) or len(readings) % 8:
            raise TypeError("de-anonymizer mapping state: the readings must be bytes of 8-byte digests")
        self.mapping = state["mapping"]
        self.__post_init__()
        if index is not None and len(index) == _count_keys(self.mapping):
            self._keys = index
            self._keys_version = self._journal.version
            self._keys_seen = len(self._journal.appended)
            longest = state.get("longest_fold")
            if type(longest) is int:
                self._longest_fold = longest
        self._redacted.update(redacted)
        if retired is not None:
            # The keys of the mapping count as given out by standing in the
            # index, which keeps them so once they are erased: retiring them
            # one by one would only cost time.
            self._journal.given = []
            self._retired = retired
        self._highest = highest
        self._readings_loaded.frombytes(readings)
        if sys.byteorder != "little":
            self._readings_loaded.byteswap()
        self._fake_draws_started = state.get("fake_draws_started", 0)
        self._sync_keys()

    @property
    def data(self) -> MappingDataType:
        """Return the deanonymizer mapping.

        Returns:
            MappingDataType: A plain copy of the mapping; changing it leaves
            the record unchanged.
        """
        with self._guard():
            return {entity_type: dict(values) for entity_type, values in self.mapping.items()}

    def _retire(self, values: Iterable[str]) -> None:
        """Count `values` as given out by this record, for the rest of its life.

        A retired value is never given to an original that does not hold it
        at that moment: not after an erasure, nor in a copy, a deep copy or a
        pickle of the record (a record restored from the JSON form of
        `mapping` knows only the keys in it). The record keeps the values
        folded, as `deanonymize` compares them, and not their originals.
        Every key stored into `mapping` is retired; an anonymizer retires
        further values that its texts must keep to themselves.

        Args:
            values (Iterable[str]): The values; empty ones are skipped.
        """
        with self._guard():
            retired, highest = self._retired, self._highest
            for value in values:
                if not value:
                    continue
                folded = fold(value)
                if folded in retired:
                    continue
                retired[folded] = None
                if (counted := count_of(folded)) is not None and highest.get(counted[0], 0) < counted[1]:
                    highest[counted[0]] = counted[1]

    def _retire_readings(self, readings: Iterable[str]) -> None:
        """Keep `readings` of an output from being given out, for the rest of the record's life.

        A reading is a stretch of an output that joins a value to its
        neighbour or to the marks glued to them ("**di Santoso", "**di S."):
        given to a later original, it would make `deanonymize` restore that
        output as them. Kept as digests of their folds, which copies and
        pickles hold too; a value whose digest is one of them is taken.

        Args:
            readings (Iterable[str]): The stretches; empty ones are skipped.
        """
        with self._guard():
            self._readings.update(_reading_digest(fold(reading)) for reading in readings if reading)
            # A digest costs 8 bytes in the sorted run, some 70 in the set:
            # merged once the set holds a quarter as many, which costs each a few passes.
            if len(self._readings) > max(_READINGS_APART, len(self._readings_loaded) // 4):
                self._merge_readings()

    def _read_in_output(self, folded: str) -> bool:
        # Whether a folded value is a reading retired by `_retire_readings`.
        if not self._readings and not self._readings_loaded:
            return False
        digest = _reading_digest(folded)
        if digest in self._readings:
            return True
        loaded = self._readings_loaded
        at = bisect_left(loaded, digest)
        return at < len(loaded) and loaded[at] == digest

    def _merge_readings(self) -> None:
        # Two sorted runs: the sort merges them in one pass.
        if self._readings:
            self._readings_loaded = array("Q", sorted(chain(self._readings_loaded, sorted(self._readings))))
            self._readings = set()

    def _readings_bytes(self) -> bytes:
        # The readings in one sorted run, little-endian, as a pickle holds them.
        self._merge_readings()
        if sys.byteorder == "little":
            return self._readings_loaded.tobytes()
        swapped = array("Q", self._readings_loaded)
        swapped.byteswap()
        return swapped.tobytes()

    def _is_retired(self, value: str) -> bool:
        """Whether this record gave out `value`, in the replacers' letter-case rules.

        Args:
            value (str): The value.

        Returns:
            bool: True when `value` or a value equal to it was retired.
        """
        with self._guard():
            self._sync_keys()
            folded = fold(value)
            return folded in self._retired or folded in self._keys

    def _retire_given(self) -> None:
        # Keys stored since the last look, whatever became of them since.
        journal = self._journal
        if journal.given:
            given, journal.given = journal.given, []
            self._retire(given)

    def _sync_keys(self) -> None:
        # Pairs inserted since the last look are indexed as they come; any
        # other change to the dictionaries rebuilds the index.
        self._retire_given()
        journal = self._journal
        if self._keys_version != journal.version:
            self._index_keys()
            self._keys_version = journal.version
        else:
            for _, key, _ in journal.appended[self._keys_seen :]:
                self._index_key(key)
        self._keys_seen = len(journal.appended)

    def _index_keys(self) -> None:
        # The whole index afresh, in one batch where no fold repeats (nearly
        # always): no call per key. A key that is gone stays given out.
        indexed = self._keys
        self._longest_fold = None
        stored = list(chain.from_iterable(self.mapping.values()))
        for _ in range(sum("" in values for values in self.mapping.values())):
            stored.remove("")
        self._keys = dict(zip(fold_all(stored), stored))
        if len(self._keys) < len(stored):
            self._keys = {}
            for key in stored:
                self._index_key(key)
        if indexed:
            self._retired.update(dict.fromkeys(folded for folded in indexed if folded not in self._keys))

    def _index_key(self, key: str) -> None:
        if not key:
            return
        folded = fold(key)
        if self._longest_fold is not None and len(folded) > self._longest_fold:
            self._longest_fold = len(folded)
        held = self._keys.get(folded)
        if held is None:
            self._keys[folded] = key
        elif type(held) is str:
            if held != key:
                self._keys[folded] = (held, key)
        elif key not in held:
            self._keys[folded] = (*held, key)

    def _longest_key_fold(self) -> int:
        """The length of the longest key, kept with the index of keys: 0 without keys."""
        self._sync_keys()
        if self._longest_fold is None:
            self._longest_fold = max(map(len, self._keys), default=0)
        return self._longest_fold

    def _recorded(self, entity_type: str, original: str) -> bool:
        """Whether `original`, in any letter case the replacers take for it, is recorded under `entity_type`."""
        return fold(original) in self._recorded_folds(entity_type)

    def _learn_recorded(self, entity_type: str, originals: Iterable[str]) -> None:
        """Look up whether each of `originals` is recorded under `entity_type` at once, for `_recorded` to answer."""
        self._recorded_folds(entity_type).learn(map(fold, originals))

    def _recorded_folds(self, entity_type: str) -> _JoinedFolds:
        # The folded originals of the type, kept in step with the journal.
        journal = self._journal
        if self._originals_version != journal.version:
            self._originals = {}
            self._originals_version = journal.version
        else:
            for appended_type, _, value in journal.appended[self._originals_seen :]:
                if value and (folds := self._originals.get(appended_type)) is not None:
                    folds.add(value)
        self._originals_seen = len(journal.appended)
        folds = self._originals.get(entity_type)
        if folds is None:
            values = list(dict.values(self.mapping[entity_type])) if entity_type in self.mapping else []
            folds = self._originals[entity_type] = _JoinedFolds(values + self._redacted_originals(entity_type))
        return folds

    def _restored_as(self, value: str) -> tuple[str, str] | None:
        """The entity type and original that `deanonymize` restores `value` as, or None.

        Of keys that fold alike, the one indexed first; of entity types
        holding it, the first in the mapping, which the replacer ranks first.
        """
        self._sync_keys()
        held = self._keys.get(fold(value))
        if held is None:
            return None
        for key in (held,) if type(held) is str else held:
            for entity_type, values in self.mapping.items():
                if key in values:
                    return entity_type, dict.__getitem__(values, key)
        return None

    def _recorded_anywhere(self, original: str) -> bool:
        """Whether `original`, in any letter case the replacers take for it, is recorded under any entity type."""
        return any(self._recorded(entity_type, original) for entity_type in self.mapping)

    def _taken(self, value: str, original: str) -> bool:
        """Whether `value` may not be given to `original`.

        It may not where `deanonymize` would restore it as another original:
        wherever a key of any entity type equals `value` in the replacers'
        letter-case rules and holds another original; nor, where no key holds
        it, when the record gave it out before or an output read it as a value
        with its neighbour; nor where it stands in the text being recorded
        for, which would be restored as `original` too.
        """
        self._sync_keys()
        folded = fold(value)
        if folded in self._in_text:
            return True
        held = self._keys.get(folded)
        if held is None:
            return folded in self._retired or self._read_in_output(folded)
        # Entity types are few; a key may stand in several of them.
        for key in (held,) if type(held) is str else held:
            for values in self.mapping.values():
                if dict.get(values, key, original) != original:
                    return True
        return False

    def _number(self, name: str, original: str, first: int) -> str:
        """`name` numbered from `first` on, past every number this record gave out for it, free for `original`."""
        self._sync_keys()
        base = numbered_base(name)
        number = max(first, self._highest.get(base, 0) + 1)
        while self._taken(key := numbered(name, number), original):
            number += 1
        self._highest[base] = number
        return key

    def _add_placeholder(self, entity_type: str, original: str) -> str:
        """Record `original` under a numbered placeholder of `entity_type` that no one holds, and give it out.

        Returns:
            str: The placeholder.
        """
        placeholder = self._number(f"<{entity_type}>", original, 1)
        self.mapping[entity_type][placeholder] = original
        self._retire_given()
        return placeholder

    def _redacted_originals(self, entity_type: str) -> list[str]:
        # The ones beside the empty key.
        return list(self._redacted.get(entity_type, ()))

    def _record_redacted(self, entity_type: str, original: str) -> None:
        """Record `original` as replaced by an empty value, beside any recorded so before."""
        if not original:
            return
        if entity_type not in self.mapping:
            self.mapping[entity_type] = {}
        stored = self.mapping[entity_type]
        if "" not in stored:
            stored[""] = original
            return
        if original not in self._redacted.get(entity_type, ()):
            self._redacted.setdefault(entity_type, {})[original] = None
            self._journal.appended.append((entity_type, "", original))

    def update(self, new_mapping: MappingDataType) -> None:
        """Update the deanonymizer mapping with new values.

        Values already stored under an entity type, or stored earlier in this
        call, are skipped; unless `skip_format_duplicates` is set, placeholders
        in angle brackets are numbered per entity type and other keys lose any
        "<" and ">" and a final "_" and digits. A key that `deanonymize`
        would take for one holding another original, in any entity type and
        letter case, or that the record gave out before, is never stored: the
        next number is taken, past every number the record gave out before.
        Originals with an empty key are all kept, the first under that key,
        and are replaced in later texts.

        Args:
            new_mapping (MappingDataType): Entity type to {anonymized value:
                original value}.

        Raises:
            TypeError: If `new_mapping` is not of that shape; nothing is stored then.
        """
        _check_mapping(new_mapping)
        with self._guard():
            self._update(new_mapping)

    def _update(self, new_mapping: MappingDataType, redacted: Iterable[tuple[str, str]] = ()) -> None:
        """`update`, under the record's lock held by the caller.

        Args:
            new_mapping (MappingDataType): Entity type to {anonymized value:
                original value}.
            redacted (Iterable[tuple[str, str]]): Further (entity type,
                original) pairs of the same call replaced by an empty value,
                which a mapping cannot hold beside the first; recorded after
                `new_mapping`, skipped as its pairs are.
        """
        for entity_type, values in new_mapping.items():
            _EntityDict._check(entity_type, values)  # all or nothing
        seen_values: set[str] = set()
        batches = [(entity_type, values.items()) for entity_type, values in new_mapping.items()]
        batches += [(entity_type, (("", original),)) for entity_type, original in redacted]
        for entity_type, pairs in batches:
            # A mapping restored from plain dictionaries lacks the creation of
            # missing entity types on access.
            if entity_type not in self.mapping:
                self.mapping[entity_type] = {}
            stored = self.mapping[entity_type]
            count = len(stored) + 1
            for key, value in pairs:
                # An original in another letter case is recorded already: it is replaced by its value.
                if value in seen_values or self._recorded(entity_type, value):
                    continue
                seen_values.add(value)
                if not key:
                    # Nothing restores an empty value, but its original is kept.
                    count += "" not in stored
                    self._record_redacted(entity_type, value)
                    continue
                if not self.skip_format_duplicates and is_placeholder(key):
                    new_key = self._number(key, value, count)
                else:
                    # A kept original keeps its whole text as its value.
                    new_key = key if self.skip_format_duplicates or key == value else formatted(key, count)
                    if self._taken(new_key, value):
                        # Numbered once: a value this call numbered already is numbered again from its name.
                        new_key = self._number(new_key if key == value else unnumbered(new_key), value, 2)
                # Not recorded under this type in any letter case: no key holds it.
                stored._add_new(new_key, value)
                count += 1
        # Given out for good from here on, whatever a caller erases next.
        self._retire_given()


class _FoldedPairs:
    """The folded view of one entity type's pairs, which are stored through it.

    Folding compares as the replacers do, and can make two keys equal; the
    view then holds the value of the key inserted last, as a dictionary
    rebuilt from the pairs would.
    """

    def __init__(self, pairs: dict[str, str]) -> None:
        self.pairs = pairs
        self.last_key: dict[str, str] = {}
        self.values: Counter[str] = Counter()

    def has_value(self, folded: str) -> bool:
        return self.values[folded] > 0

    def store(self, key: str, value: str) -> None:
        folded_key = fold(key)
        if key in self.pairs:
            if self.last_key[folded_key] == key:
                self.values[fold(self.pairs[key])] -= 1
                self.values[fold(value)] += 1
        else:
            if folded_key in self.last_key:
                self.values[fold(self.pairs[self.last_key[folded_key]])] -= 1
            self.last_key[folded_key] = key
            self.values[fold(value)] += 1
        self.pairs[key] = value


def create_anonymizer_mapping(
    original_text: str,
    analyzer_results: list[RecognizerResult],
    anonymizer_results: EngineResult,
    is_reversed: bool = False,
    skip_format_duplicates: bool = False,
) -> MappingDataType:
    """Create or update the mapping used to anonymize and/or deanonymize a text.

    Both result lists are sorted by `start` in place and paired position by
    position; the rest of the longer list is ignored. In the de-anonymizer
    direction a key never takes a second original: a repeated anonymized
    value is numbered.

    Args:
        original_text (str): The text that was anonymized.
        analyzer_results (list[RecognizerResult]): The analyzer results of the
            replaced entities.
        anonymizer_results (EngineResult): The anonymizer engine's result.
        is_reversed (bool): True for anonymized value to original value,
            False (default) for original value to anonymized value.
        skip_format_duplicates (bool): Keep repeated anonymized values
            unnumbered where that loses no original. Default is False.

    Returns:
        MappingDataType: The mapping of this anonymization.
    """
    analyzer_results.sort(key=lambda result: result.start)
    anonymizer_results.items.sort(key=lambda item: item.start)

    mapping: MappingDataType = defaultdict(dict)
    folded_pairs: dict[str, _FoldedPairs] = {}
    count: Counter[str] = Counter()
    free_numbers: dict[tuple[str, str], int] = {}

    for analyzed, anonymized in zip(analyzer_results, anonymizer_results.items):
        original_value = original_text[analyzed.start : analyzed.end]
        # Letter case compares as the replacers compare it, so that a value
        # left out here is one they take for the recorded one.
        original_value_folded = fold(original_value)
        entity_type = anonymized.entity_type
        view = folded_pairs.get(entity_type)
        if view is None:
            view = folded_pairs[entity_type] = _FoldedPairs(mapping[entity_type])
        recorded = view.has_value(original_value_folded) if is_reversed else original_value_folded in view.last_key
        if recorded:
            continue

        anonymized_text_folded = fold(anonymized.text)
        is_duplicate_value = view.has_value(anonymized_text_folded)
        is_duplicate_key = anonymized_text_folded in view.last_key
        if (is_duplicate_value or is_duplicate_key) and not skip_format_duplicates:
            anonymized_value = formatted(anonymized.text, count[entity_type] + 2)
            count[entity_type] += 1
        else:
            anonymized_value = anonymized.text

        stored = view.pairs
        if is_reversed and anonymized_value and stored.get(anonymized_value, original_value) != original_value:
            anonymized_value = _free_key(stored, anonymized.text, 2, free_numbers, (entity_type, anonymized.text))

        if is_reversed:
            mapping_key, mapping_value = anonymized_value, original_value
        else:
            mapping_key, mapping_value = original_value, anonymized_value
        view.store(mapping_key, mapping_value)

    return mapping


def get_dict_diff(first_mapping: MappingDataType, second_mapping: MappingDataType) -> list[dict[str, Any]]:
    """Compare two dictionaries and generate the differences.

    Args:
        first_mapping (MappingDataType): The mapping to compare against.
        second_mapping (MappingDataType): The mapping whose pairs are visited.

    Returns:
        list[dict[str, Any]]: One record ("pii_type", "anonymized_value",
        "pii_value") per pair of `second_mapping` whose value differs in
        `first_mapping`.

    Raises:
        KeyError: If `first_mapping` lacks an entity type or an anonymized
            value of `second_mapping`.
    """
    diff_mappings: list[dict[str, Any]] = []
    for pii_type, anon_map in second_mapping.items():
        for anonymized_value, pii_value in anon_map.items():
            if first_mapping[pii_type][anonymized_value] != pii_value:
                diff_mappings.append(
                    {"pii_type": pii_type, "anonymized_value": anonymized_value, "pii_value": pii_value}
                )
    return diff_mappings
