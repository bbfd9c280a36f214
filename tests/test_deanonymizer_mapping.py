"""De-anonymizer mapping: numbering, merging and the mapping of one anonymization."""

from __future__ import annotations

import copy
import json
import pickle
import re

import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from presidio_analyzer import RecognizerResult
from presidio_anonymizer.entities import EngineResult, OperatorResult

from pelk_privacy.pii_detector.utils._value_forms import numbered
from pelk_privacy.pii_detector.utils.deanonymizer_mapping import (
    _SEARCHES_PER_SET,
    DeanonymizerMapping,
    _JoinedFolds,
    create_anonymizer_mapping,
    format_duplicated_operator,
    get_dict_diff,
)
from pelk_privacy.pii_detector.text_anonymizer import TextAnonymizer
from test_text_anonymizer import FixedAnalyzer
from test_word_replacer import fold


@pytest.mark.parametrize(
    ("name", "count", "expected"),
    [
        ("<PERSON>", 2, "<PERSON_2>"),
        ("<PERSON_1>", 3, "<PERSON_3>"),
        ("<PERSON_1_2>", 5, "<PERSON_1_5>"),
        ("<>", 1, "<_1>"),
        ("<PERSON", 2, "PERSON"),
        ("PERSON", 7, "PERSON"),
        ("Jalan Mawar_12", 2, "Jalan Mawar"),
        ("a<b>c", 4, "abc"),
    ],
)
def test_format_duplicated_operator(name, count, expected):
    assert format_duplicated_operator(name, count) == expected


def results_and_engine(text: str, found: list[tuple[str, str, str]]):
    """Analyzer results and an engine result for (entity type, original, replacement) in text order."""
    results, items, cursor = [], [], 0
    for entity_type, original, replacement in found:
        start = text.index(original, cursor)
        cursor = start + len(original)
        results.append(RecognizerResult(entity_type, start, cursor, 0.9))
        items.append(OperatorResult(start, start + len(replacement), entity_type, replacement, "replace"))
    # Presidio lists its items from the end of the text; the mapping must not care.
    return results, EngineResult(text="", items=items[::-1])


def test_worked_example_across_two_anonymizations():
    record = DeanonymizerMapping()
    text = "Bandung, Medan, bandung"
    results, engine = results_and_engine(
        text, [("LOCATION", "Bandung", "<LOCATION>"), ("LOCATION", "Medan", "<LOCATION>"), ("LOCATION", "bandung", "<LOCATION>")]
    )
    first = create_anonymizer_mapping(text, results, engine, is_reversed=True)
    assert first == {"LOCATION": {"<LOCATION>": "Bandung", "<LOCATION_2>": "Medan"}}
    record.update(first)
    assert record.data == {"LOCATION": {"<LOCATION_1>": "Bandung", "<LOCATION_2>": "Medan"}}

    text = "Medan dan Surabaya"
    results, engine = results_and_engine(text, [("LOCATION", "Medan", "<LOCATION>"), ("LOCATION", "Surabaya", "<LOCATION>")])
    second = create_anonymizer_mapping(text, results, engine, is_reversed=True)
    assert second == {"LOCATION": {"<LOCATION>": "Medan", "<LOCATION_2>": "Surabaya"}}
    record.update(second)
    assert record.data == {
        "LOCATION": {"<LOCATION_1>": "Bandung", "<LOCATION_2>": "Medan", "<LOCATION_3>": "Surabaya"}
    }


@pytest.mark.parametrize(
    ("is_reversed", "skip", "expected"),
    [
        (True, False, {"PERSON": {"<PERSON>": "Ani", "<PERSON_2>": "Budi", "<PERSON_3>": "Citra"}}),
        # Unnumbered placeholders stay unnumbered until a second original needs the key.
        (True, True, {"PERSON": {"<PERSON>": "Ani", "<PERSON_2>": "Budi", "<PERSON_3>": "Citra"}}),
        (False, True, {"PERSON": {"Ani": "<PERSON>", "Budi": "<PERSON>", "Citra": "<PERSON>"}}),
        (False, False, {"PERSON": {"Ani": "<PERSON>", "Budi": "<PERSON_2>", "Citra": "<PERSON_3>"}}),
    ],
)
def test_create_numbers_repeated_placeholders(is_reversed, skip, expected):
    text = "Ani, Budi, Citra"
    found = [("PERSON", name, "<PERSON>") for name in ("Ani", "Budi", "Citra")]
    results, engine = results_and_engine(text, found)
    assert create_anonymizer_mapping(text, results, engine, is_reversed, skip) == expected


def test_create_sorts_its_inputs_and_pairs_only_as_far_as_the_shorter_list():
    text = "Ani, Budi, Citra"
    results, engine = results_and_engine(text, [("PERSON", n, f"<{n}>") for n in ("Ani", "Budi", "Citra")])
    results.reverse()
    engine.items = engine.items[1:]  # drop the item of "Citra"
    mapping = create_anonymizer_mapping(text, results, engine, is_reversed=True)
    assert mapping == {"PERSON": {"<Ani>": "Ani", "<Budi>": "Budi"}}
    assert [r.start for r in results] == sorted(r.start for r in results)
    assert create_anonymizer_mapping(text, [], EngineResult(text="", items=[])) == {}


@pytest.mark.parametrize("skip", [False, True])
def test_repeated_fake_value_never_takes_a_second_original(skip):
    text = "Ani, Budi, Citra"
    results, engine = results_and_engine(text, [("PERSON", n, "Joko") for n in ("Ani", "Budi", "Citra")])
    assert create_anonymizer_mapping(text, results, engine, is_reversed=True, skip_format_duplicates=skip) == {
        "PERSON": {"Joko": "Ani", "Joko_2": "Budi", "Joko_3": "Citra"}
    }


@pytest.mark.parametrize(
    ("start", "skip", "new", "expected"),
    [
        # Nothing to merge.
        ({}, False, {}, {}),
        # A letter-case variant is the recorded original, as the replacers compare.
        (
            {"LOCATION": {"<LOCATION_1>": "Bandung"}},
            False,
            {"LOCATION": {"<LOCATION>": "bandung", "<LOCATION_2>": "Medan"}},
            {"LOCATION": {"<LOCATION_1>": "Bandung", "<LOCATION_2>": "Medan"}},
        ),
        # A value stored earlier in the same call under another type is skipped,
        # and the type still shows, empty.
        (
            {},
            False,
            {"LOCATION": {"<LOCATION>": "Jakarta"}, "ORGANIZATION": {"<ORGANIZATION>": "Jakarta"}},
            {"LOCATION": {"<LOCATION_1>": "Jakarta"}, "ORGANIZATION": {}},
        ),
        # Skipping the numbering: a new placeholder equal to a stored key takes the next free number.
        (
            {"PERSON": {"<PERSON>": "Ani"}},
            True,
            {"PERSON": {"<PERSON>": "Budi"}},
            {"PERSON": {"<PERSON>": "Ani", "<PERSON_2>": "Budi"}},
        ),
        # Stored keys not numbered 1..n: a new number landing on a stored key moves on.
        (
            {"PERSON": {"<PERSON_2>": "Ani", "<PERSON_3>": "Cahya"}},
            False,
            {"PERSON": {"<PERSON>": "Budi", "<PERSON_9>": "Dewi"}},
            {"PERSON": {"<PERSON_2>": "Ani", "<PERSON_3>": "Cahya", "<PERSON_4>": "Budi", "<PERSON_5>": "Dewi"}},
        ),
        # A fake value stored before is not overwritten either; the empty value
        # keeps its first original (later ones are kept beside the mapping).
        (
            {"PERSON": {"Joko": "Ani", "": "Cahya"}},
            True,
            {"PERSON": {"Joko": "Budi", "": "Dewi"}},
            {"PERSON": {"Joko": "Ani", "": "Cahya", "Joko_2": "Budi"}},
        ),
        # Taken in another entity type or letter case: numbered past it.
        (
            {"PERSON": {"<PERSON_1>": "Ani", "[X]": "Budi"}},
            False,
            {"person": {"<person>": "Cahya"}, "LOCATION": {"[x]": "Dewi", "**di": "Eka"}, "ORG": {"**DI": "Fajar"}},
            {"PERSON": {"<PERSON_1>": "Ani", "[X]": "Budi"}, "person": {"<person_2>": "Cahya"},
             "LOCATION": {"[x_2]": "Dewi", "**di": "Eka"}, "ORG": {"**DI_2": "Fajar"}},
        ),
    ],
)
def test_update(start, skip, new, expected):
    record = DeanonymizerMapping(skip_format_duplicates=skip)
    for entity_type, values in start.items():
        record.mapping[entity_type].update(values)
    record.update(new)
    assert record.data == expected


def test_record_restored_from_plain_dictionaries_accepts_new_entity_types():
    saved = json.dumps(DeanonymizerMapping({"PERSON": {"<PERSON_1>": "Ani"}}).data)
    record = DeanonymizerMapping(json.loads(saved))
    record.update({"PERSON": {"<PERSON>": "Budi"}, "LOCATION": {"<LOCATION>": "Medan"}})
    assert record.data == {
        "PERSON": {"<PERSON_1>": "Ani", "<PERSON_2>": "Budi"},
        "LOCATION": {"<LOCATION_1>": "Medan"},
    }


def test_data_is_a_plain_copy_and_the_record_a_plain_dataclass():
    record = DeanonymizerMapping()
    assert record.data == {}
    record.update({"PERSON": {"<PERSON>": "Ani"}})
    copy = record.data
    copy["PERSON"]["<PERSON_1>"] = "changed"
    copy["LOCATION"] = {}
    assert record.data == {"PERSON": {"<PERSON_1>": "Ani"}}
    assert type(copy) is dict and type(copy["PERSON"]) is dict
    assert DeanonymizerMapping() == DeanonymizerMapping()
    assert DeanonymizerMapping().mapping is not DeanonymizerMapping().mapping
    assert repr(DeanonymizerMapping({}, True)) == "DeanonymizerMapping(mapping={}, skip_format_duplicates=True)"


@pytest.mark.parametrize(
    ("first", "second", "expected"),
    [
        ({"PERSON": {"<P1>": "Ani"}}, {"PERSON": {"<P1>": "Ani"}}, []),
        ({"PERSON": {"<P1>": "Ani"}}, {}, []),
        (
            {"PERSON": {"<P1>": "Ani", "<P2>": "Budi"}},
            {"PERSON": {"<P1>": "ani"}},
            [{"pii_type": "PERSON", "anonymized_value": "<P1>", "pii_value": "ani"}],
        ),
    ],
)
def test_get_dict_diff(first, second, expected):
    assert get_dict_diff(first, second) == expected


def test_get_dict_diff_missing_key():
    with pytest.raises(KeyError):
        get_dict_diff({"PERSON": {}}, {"PERSON": {"<P1>": "Ani"}})


class _ReferenceRecord:
    """The record's update spelt out: full scans of the stored pairs instead of kept indices."""

    def __init__(self, skip: bool) -> None:
        self.skip = skip
        self.mapping: dict = {}
        self.highest: dict[str, int] = {}
        self.redacted: dict[str, list[str]] = {}
        # Every key ever stored, folded: given out for good.
        self.retired: set[str] = set()

    @property
    def data(self) -> dict:
        return copy.deepcopy(self.mapping)

    def store(self, entity_type: str, key: str, value: str) -> None:
        self.mapping.setdefault(entity_type, {})[key] = value
        if key:
            self.retired.add(fold(key))

    def erase(self, entity_type: str, key: str) -> None:
        stored = self.mapping[entity_type]
        del stored[key]
        if not key and self.redacted.get(entity_type):
            stored[""] = self.redacted[entity_type].pop(0)

    def taken(self, key: str, original: str) -> bool:
        folded = fold(key)
        holders = [v for values in self.mapping.values() for k, v in values.items() if fold(k) == folded]
        return any(v != original for v in holders) if holders else folded in self.retired

    def number(self, name: str, original: str, first: int) -> str:
        for key in self.retired:
            if match := re.fullmatch(r"(.*)_([0-9]+)(\W*)", key, re.DOTALL):
                base = match[1] + match[3]
                self.highest[base] = max(self.highest.get(base, 0), int(match[2]))
        match = re.fullmatch(r"(.*)_([0-9]+)(\W*)", fold(numbered(name, first)), re.DOTALL)
        base = match[1] + match[3]
        number = max(first, self.highest.get(base, 0) + 1)
        while self.taken(numbered(name, number), original):
            number += 1
        self.highest[base] = number
        return numbered(name, number)

    def update(self, new_mapping: dict) -> None:
        seen: set[str] = set()
        for entity_type, values in new_mapping.items():
            stored = self.mapping.setdefault(entity_type, {})
            count = len(stored) + 1
            for key, value in values.items():
                # Letter case aside, as the record compares originals.
                known = [*stored.values(), *self.redacted.get(entity_type, ())]
                if value in seen or fold(value) in map(fold, known):
                    continue
                seen.add(value)
                if not key:
                    if "" in stored:
                        self.redacted.setdefault(entity_type, []).append(value)
                    else:
                        stored[""] = value
                        count += 1
                    continue
                if self.skip or key == value:
                    new_key = key
                elif key[:1] + key[-1:] == "<>":
                    new_key = self.number(key, value, count)
                else:
                    new_key = format_duplicated_operator(key, count) or key
                if self.taken(new_key, value):
                    # Numbered from its name, not once more.
                    match = re.fullmatch(r"(.*)_([1-9][0-9]*)(\W*)", new_key, re.DOTALL)
                    if key != value and match and numbered(match[1] + match[3], int(match[2])) == new_key:
                        new_key = match[1] + match[3]
                    new_key = self.number(new_key, value, 2)
                self.store(entity_type, new_key, value)
                count += 1


# Keys that fold alike across entity types, bracketed ones, only brackets, and the empty key of redaction.
_PAIRS = st.dictionaries(
    st.sampled_from(["<PERSON>", "<PERSON_1>", "<person_2>", "Budi", "x", "X", "[x]", "[X_2]", ">", ""]),
    st.sampled_from(["A", "B", "C", "Budi"]),
    max_size=3,
)
_RECORD_COPIES = [copy.copy, copy.deepcopy, lambda record: pickle.loads(pickle.dumps(record))]


@given(
    skip=st.booleans(),
    steps=st.lists(
        st.one_of(
            st.tuples(st.just("update"), st.dictionaries(st.sampled_from(["PERSON", "LOCATION"]), _PAIRS, max_size=2)),
            # Callers may also add pairs to the record directly between updates, erase them, and copy the record.
            st.tuples(st.just("write"), st.tuples(st.sampled_from(["PERSON", "LOCATION"]), st.sampled_from("ABC"))),
            st.tuples(st.just("erase"), st.tuples(st.sampled_from(["PERSON", "LOCATION"]), st.integers(0, 3))),
            st.tuples(st.just("copy"), st.sampled_from(_RECORD_COPIES)),
        ),
        max_size=10,
    ),
)
# An overwritten key drops its old value: that value may be recorded again later.
@example(skip=True, steps=[("update", {"PERSON": {"<PERSON>": v}}) for v in "ABA"])
def test_update_agrees_with_a_full_scan_of_stored_values(skip, steps):
    record = DeanonymizerMapping(skip_format_duplicates=skip)
    reference = _ReferenceRecord(skip)
    for step, (kind, payload) in enumerate(steps):
        if kind == "update":
            record.update(payload)
            reference.update(payload)
        elif kind == "write":
            entity_type, value = payload
            record.mapping[entity_type][f"<MANUAL_{step}>"] = value
            reference.store(entity_type, f"<MANUAL_{step}>", value)
        elif kind == "erase":
            entity_type, index = payload
            keys = list(reference.mapping.get(entity_type, ()))
            if keys:
                del record.mapping[entity_type][keys[index % len(keys)]]
                reference.erase(entity_type, keys[index % len(keys)])
        else:
            record = payload(record)
        assert record.data == {k: v for k, v in reference.mapping.items() if k in record.data}
        assert _indexed(record) == {(fold(key), key) for pairs in record.data.values() for key in pairs if key}


def _indexed(record: DeanonymizerMapping) -> set[tuple[str, str]]:
    """(fold, key) of every key in the record's index of keys, brought up to date."""
    record._sync_keys()
    return {(folded, key) for folded, held in record._keys.items() for key in ((held,) if type(held) is str else held)}


# Letters that fold alike ("s", "S", "ſ"; "İ" and "i\u0307"), NUL, which joins them, and white space.
_FOLDING = "aAsSſİi\u0307\0 "


@given(
    originals=st.lists(st.text(_FOLDING, max_size=3), max_size=8),
    # Past the searches a set costs, the set answers.
    # Adding a value, asking about one, or looking several up together first.
    steps=st.lists(
        st.tuples(st.sampled_from(["add", "ask", "learn"]), st.lists(st.text(_FOLDING, max_size=3), min_size=1, max_size=3)),
        max_size=2 * _SEARCHES_PER_SET,
    ),
)
def test_joined_folds_answer_as_a_set_of_the_folds(originals, steps):
    joined = _JoinedFolds(originals)
    reference = {fold(original) for original in originals} - {""}
    for step, values in steps:
        if step == "add":
            joined.add(values[0])
            reference = (reference | {fold(values[0])}) - {""}
        elif step == "learn":
            joined.learn(map(fold, values))
        else:
            assert (fold(values[0]) in joined) == (fold(values[0]) in reference)


# --- caller edits, restored records, copies -----------------------------------------


def test_update_sees_an_overwrite_at_equal_size():
    record = DeanonymizerMapping()
    record.update({"PERSON": {"<PERSON>": "Budi"}})
    record.mapping["PERSON"]["<PERSON_1>"] = "[DIHAPUS]"
    record.update({"PERSON": {"<PERSON>": "Budi"}})
    assert record.data == {"PERSON": {"<PERSON_1>": "[DIHAPUS]", "<PERSON_2>": "Budi"}}


EDITS = [
    lambda m: m["PERSON"].__setitem__("<PERSON_1>", "x"),
    lambda m: m["PERSON"].__delitem__("<PERSON_1>"),
    lambda m: m["PERSON"].pop("<PERSON_1>"),
    lambda m: m["PERSON"].popitem(),
    lambda m: m["PERSON"].clear(),
    lambda m: m["PERSON"].update({"<PERSON_1>": "x"}),
    lambda m: m["PERSON"].__ior__({"<PERSON_1>": "x"}),
    lambda m: m.__setitem__("PERSON", {"<PERSON_1>": "x"}),
    lambda m: m.__delitem__("PERSON"),
    lambda m: m.pop("PERSON"),
    lambda m: m.popitem(),
    lambda m: m.clear(),
    lambda m: m.update({"PERSON": {}}),
    lambda m: m.__ior__({"PERSON": {}}),
]


@pytest.mark.parametrize("edit", EDITS)
def test_every_edit_reaches_the_next_update(edit):
    record, reference = DeanonymizerMapping(), _ReferenceRecord(skip=False)
    for target in (record, reference):
        target.update({"PERSON": {"<PERSON>": "Budi"}})
        edit(target.mapping)
        target.update({"PERSON": {"<PERSON>": "Budi", "<PERSON_2>": "Ani"}})
    assert record.data == reference.data


BAD_STORES = [
    lambda r: r.mapping["PERSON"].__setitem__("<PERSON_2>", None),
    lambda r: r.mapping["PERSON"].__setitem__(b"<PERSON_2>", "Ani"),
    lambda r: r.mapping["PERSON"].setdefault("<PERSON_2>"),
    lambda r: r.mapping["PERSON"].update({"<PERSON_2>": "Ani", "<PERSON_3>": 7}),
    lambda r: r.mapping.__setitem__("PERSON", {"<PERSON_1>": None}),
    lambda r: r.mapping.__setitem__("LOCATION", {"<LOCATION_1>": "Bandung", "<LOCATION_2>": None}),
    lambda r: r.mapping.__setitem__(5, {}),
    lambda r: r.mapping.update({"LOCATION": {"<LOCATION_1>": b"Bandung"}}),
    lambda r: setattr(r, "mapping", {"PERSON": {"<PERSON_1>": None}}),
    lambda r: r.update({"LOCATION": {"<LOCATION>": "Bandung"}, "PERSON": {"<PERSON>": None}}),
]


@pytest.mark.parametrize("store", BAD_STORES, ids=[
    "value-None", "key-bytes", "setdefault-None", "update-partly-bad", "replaced-entity", "new-entity-partly-bad",
    "entity-type-int", "mapping-update-bytes", "whole-mapping", "record-update",
])
def test_a_value_that_is_not_a_string_is_refused_and_nothing_is_stored(store):
    record = DeanonymizerMapping()
    record.update({"PERSON": {"<PERSON>": "Budi"}})
    anonymizer = TextAnonymizer(FixedAnalyzer([]), deanonymizer_mapping=record)
    assert anonymizer.deanonymize("<PERSON_1>") == "Budi"  # compiled before the bad store
    with pytest.raises(TypeError, match="must be str, not "):
        store(record)
    assert record.data == {"PERSON": {"<PERSON_1>": "Budi"}}
    assert anonymizer.deanonymize("<PERSON_1> dan <PERSON_2>") == "Budi dan <PERSON_2>"
    record.update({"PERSON": {"<PERSON>": "Ani"}})
    assert anonymizer.deanonymize("<PERSON_1> dan <PERSON_2>") == "Budi dan Ani"


MISSHAPEN_MAPPINGS = [
    pytest.param(lambda r: setattr(r, "mapping", {"version": 2, "mapping": {"PERSON": {"<PERSON_9>": "Ani"}}}),
                 "each entity type of a de-anonymizer mapping must map to a dict, not int", id="saved-form"),
    pytest.param(lambda r: setattr(r, "mapping", {"mapping": {"PERSON": {"<PERSON_9>": "Ani"}}}),
                 "de-anonymizer mapping values must be str, not dict", id="saved-form-mapping-only"),
    pytest.param(lambda r: setattr(r, "mapping", [("PERSON", "<PERSON_9>", "Ani")]),
                 "a de-anonymizer mapping must be a dict, not list", id="triples"),
    pytest.param(lambda r: setattr(r, "mapping", [("PERSON", {"<PERSON_9>": "Ani"})]),
                 "a de-anonymizer mapping must be a dict, not list", id="pairs"),
    pytest.param(lambda r: setattr(r, "mapping", None), "a de-anonymizer mapping must be a dict, not NoneType",
                 id="none"),
    pytest.param(lambda r: setattr(r, "mapping", {"PERSON": [("<PERSON_9>", "Ani")]}),
                 "each entity type of a de-anonymizer mapping must map to a dict, not list", id="entity-pairs"),
    pytest.param(lambda r: r.mapping.__setitem__("PERSON", ["<PERSON_9>", "Ani"]),
                 "must map to a dict, not list", id="replaced-entity"),
    pytest.param(lambda r: r.mapping.__setitem__("LOCATION", "Bandung"), "must map to a dict, not str",
                 id="new-entity"),
    pytest.param(lambda r: r.update([("PERSON", "<PERSON>", "Ani")]), "a de-anonymizer mapping must be a dict",
                 id="record-update"),
]


@pytest.mark.parametrize(("store", "message"), MISSHAPEN_MAPPINGS)
def test_a_misshapen_mapping_is_refused_with_the_shape_and_nothing_changes(store, message):
    record = DeanonymizerMapping({"PERSON": {"<PERSON_1>": "Budi"}})
    anonymizer = TextAnonymizer(FixedAnalyzer([]), deanonymizer_mapping=record)
    assert anonymizer.deanonymize("<PERSON_1>") == "Budi"  # compiled before the bad store
    with pytest.raises(TypeError, match=re.escape(message)) as refused:
        store(record)
    assert "entity type -> {anonymized value: original value}" in str(refused.value)
    assert record.data == {"PERSON": {"<PERSON_1>": "Budi"}}
    assert anonymizer.deanonymize("<PERSON_1> <PERSON_9>") == "Budi <PERSON_9>"
    with pytest.raises(TypeError, match=re.escape(message)):
        store(DeanonymizerMapping())


def test_record_restored_without_one_pair_takes_the_next_free_number():
    record = DeanonymizerMapping()
    record.update({"PERSON": {"<PERSON>": "Ani", "<PERSON_2>": "Budi", "<PERSON_3>": "Cahya"}})
    saved = record.data
    del saved["PERSON"]["<PERSON_1>"]  # an erasure request
    restored = DeanonymizerMapping(json.loads(json.dumps(saved)))
    restored.update({"PERSON": {"<PERSON>": "Dewi"}})
    assert restored.data == {"PERSON": {"<PERSON_2>": "Budi", "<PERSON_3>": "Cahya", "<PERSON_4>": "Dewi"}}


def test_retired_values_are_never_given_out_also_in_copies():
    # What an anonymizer retires (literals its texts hold) counts as given out.
    record = DeanonymizerMapping()
    record._retire(["[NAMA]", "<person_4>", ""])
    copies = (record, copy.copy(record), copy.deepcopy(record), pickle.loads(pickle.dumps(record)))
    for duplicate in copies:
        assert duplicate._is_retired("[nama]") and not duplicate._is_retired("[NAMA_2]")
        duplicate.update({"PERSON": {"[NAMA]": "Budi", "<PERSON>": "Ani"}})
        assert duplicate.data == {"PERSON": {"[NAMA_2]": "Budi", "<PERSON_5>": "Ani"}}
    # A JSON restore knows the keys it holds, and nothing else.
    restored = DeanonymizerMapping(json.loads(json.dumps(record.mapping)))
    assert restored._is_retired("<PERSON_5>") and not restored._is_retired("[NAMA]")


@pytest.mark.parametrize("apart", [1, 3, 4096], ids=["merged-each-time", "merged-now-and-then", "kept-apart"])
def test_readings_of_outputs_stay_taken_across_merges_copies_and_pickles(monkeypatch, apart):
    from pelk_privacy.pii_detector.utils import deanonymizer_mapping as module

    monkeypatch.setattr(module, "_READINGS_APART", apart)
    record = DeanonymizerMapping()
    readings = [f"**di Santoso {number}" for number in range(40)]
    for start in range(0, len(readings), 4):
        record._retire_readings(readings[start : start + 4] + [""])
    copies = (record, copy.copy(record), copy.deepcopy(record), pickle.loads(pickle.dumps(record)))
    for duplicate in copies:
        # In any letter case, as `deanonymize` compares values; only the readings.
        assert all(duplicate._taken(reading.upper(), "Hadi Santoso") for reading in readings)
        assert not duplicate._taken("**di Santoso 40", "Hadi Santoso") and not duplicate._taken("", "Hadi")
        duplicate._retire_readings(["Widi Joko"])
        assert duplicate._taken("widi joko", "Citra")
        duplicate.update({"PERSON": {"**di Santoso 7": "Hadi Santoso"}})
        assert duplicate.data == {"PERSON": {"**di Santoso 7_2": "Hadi Santoso"}}


def _restored(state: dict) -> DeanonymizerMapping:
    record = DeanonymizerMapping.__new__(DeanonymizerMapping)
    record.__setstate__(state)
    return record


@pytest.mark.parametrize(
    "edit",
    [
        pytest.param(lambda state: None, id="as-kept"),
        pytest.param(lambda state: state.pop("retired"), id="older-without-retired"),
        pytest.param(lambda state: state.update(retired=[]), id="retired-emptied"),
    ],
)
def test_a_restored_state_keeps_its_keys_given_out(edit):
    # The keys of a restored mapping are not retired one by one, which would
    # cost a large record dearly; erased later, they still count as given out.
    record = DeanonymizerMapping()
    record.mapping["PERSON"]["Joko"] = "Budi"
    record.update({"PERSON": {"<PERSON>": "Ani"}})
    state = record.__getstate__()
    edit(state)
    restored = _restored(state)
    del restored.mapping["PERSON"]["Joko"]
    restored.update({"PERSON": {"Joko": "Siti"}})
    assert "Joko" not in restored.mapping["PERSON"] and restored._is_retired("JOKO")
    again = pickle.loads(pickle.dumps(restored))
    assert again._is_retired("joko") and again._is_retired("<person_2>")


@pytest.mark.parametrize(
    "writes",
    [
        [("PERSON", "<PERSON_1>"), ("LOCATION", "<LOCATION_1>")],
        # Keys that fold alike, in several types, stored in another order than the types stand.
        [("PERSON", "<PERSON_1>"), ("LOCATION", "x"), ("PERSON", "X")],
        [("PERSON", "Joko"), ("LOCATION", "JOKO"), ("LOCATION", "joko"), ("PERSON", "jOKO")],
    ],
)
@pytest.mark.parametrize("keep", _RECORD_COPIES, ids=["copy", "deepcopy", "pickle"])
def test_a_kept_record_reads_its_keys_back_as_a_record_rebuilt_from_its_pairs(writes, keep):
    record = DeanonymizerMapping()
    record.update({"PERSON": {"<PERSON>": "Ani"}, "LOCATION": {}})
    record._sync_keys()
    for number, (entity_type, key) in enumerate(writes):
        record.mapping[entity_type][key] = f"Orang{number}"
        record._sync_keys()
    kept = keep(record)
    rebuilt = DeanonymizerMapping(mapping=record.data)
    rebuilt._sync_keys()
    assert kept._keys == rebuilt._keys
    assert [kept._restored_as(key) for _, key in writes] == [rebuilt._restored_as(key) for _, key in writes]
    # Kept apart: a pair written into the copy does not reach the record's index.
    kept.mapping["PERSON"]["<PERSON_9>"] = "Baru"
    assert kept._restored_as("<PERSON_9>") == ("PERSON", "Baru") and record._restored_as("<PERSON_9>") is None


@pytest.mark.parametrize(
    ("keys", "kept_index"),
    [
        (["<PERSON_1>", "<PERSON_2>", ""], True),
        # Keys that fold alike: a copy ranks them as a rebuilt index does, by entity type.
        (["Joko", "JOKO"], False),
    ],
)
def test_a_loaded_record_reads_its_index_of_keys_rather_than_folding_every_key(monkeypatch, keys, kept_index):
    record = DeanonymizerMapping()
    for number, key in enumerate(keys):
        record.mapping["PERSON" if number % 2 else "LOCATION"][key] = f"Orang{number}"
    stored = pickle.dumps(record)
    rebuilt = DeanonymizerMapping(mapping=record.data)
    rebuilt._sync_keys()
    if kept_index:
        monkeypatch.setattr(DeanonymizerMapping, "_index_keys", lambda self: pytest.fail("the index was rebuilt"))
    loaded = pickle.loads(stored)
    assert loaded._keys == rebuilt._keys
    assert [loaded._restored_as(key.lower()) for key in keys] == [rebuilt._restored_as(key.lower()) for key in keys]
    # An index that does not hold the mapping's keys is not taken.
    state = record.__getstate__()
    state["index"] = dict(list(state["index"].items())[:-1]) if kept_index else {"x": "x"}
    monkeypatch.undo()
    assert _restored(state)._keys == rebuilt._keys


@pytest.mark.parametrize(
    "edit",
    [
        pytest.param(lambda state: state["mapping"]["PERSON"].__setitem__("<PERSON_2>", 7), id="pair"),
        pytest.param(lambda state: state.update(redacted={"PERSON": {3: None}}), id="redacted"),
        pytest.param(lambda state: state.update(retired=["<person_9>", None]), id="retired"),
        pytest.param(lambda state: state.update(highest={"<person>": "9"}), id="highest"),
        pytest.param(lambda state: state.update(index=["<person_1>"]), id="index"),
        pytest.param(lambda state: state.update(readings=b"1234"), id="readings-cut"),
        pytest.param(lambda state: state.update(readings=[1]), id="readings"),
    ],
)
def test_a_state_that_breaks_the_record_is_refused(edit):
    record = DeanonymizerMapping()
    record.update({"PERSON": {"<PERSON>": "Ani"}})
    state = copy.deepcopy(record.__getstate__())
    state["mapping"] = {"PERSON": dict(state["mapping"]["PERSON"])}
    edit(state)
    with pytest.raises(TypeError):
        _restored(state)


def test_mapping_stays_a_plain_looking_dictionary():
    record = DeanonymizerMapping()
    record.update({"PERSON": {"<PERSON>": "Ani"}})
    plain = {"PERSON": {"<PERSON_1>": "Ani"}}
    assert record.mapping == plain and isinstance(record.mapping, dict) and isinstance(record.mapping["PERSON"], dict)
    assert json.loads(json.dumps(record.mapping)) == plain
    assert repr(record.mapping) == repr(plain)
    for duplicate in (copy.copy(record), copy.deepcopy(record), pickle.loads(pickle.dumps(record))):
        assert duplicate == record
        duplicate.update({"PERSON": {"<PERSON>": "Budi"}})
        assert record.data == plain  # copies are independent
        assert duplicate.data == {"PERSON": {"<PERSON_1>": "Ani", "<PERSON_2>": "Budi"}}
    # Missing levels are created on access by default, not for plain dictionaries given in.
    assert record.mapping["LOCATION"] == {} and record.mapping["PERSON"]["<NONE>"] == ""
    for missing in (lambda: record.mapping["PERSON"].__delitem__("<LAIN>"), lambda: record.mapping.__delitem__("LAIN")):
        with pytest.raises(KeyError):
            missing()
    assert "<LAIN>" not in record.mapping["PERSON"] and "LAIN" not in record.mapping
    with pytest.raises(KeyError):
        DeanonymizerMapping({"PERSON": {}}).mapping["LOCATION"]


def _reference_create(original_text, analyzer_results, anonymizer_results, is_reversed, skip):
    # Rebuilds the folded copy at every pair: letter case compares as the replacers compare it.
    analyzer_results.sort(key=lambda result: result.start)
    anonymizer_results.items.sort(key=lambda item: item.start)
    mapping: dict = {}
    count: dict = {}
    for analyzed, anonymized in zip(analyzer_results, anonymizer_results.items):
        original = original_text[analyzed.start : analyzed.end]
        entity_type = anonymized.entity_type
        stored = mapping.setdefault(entity_type, {})
        folded = {fold(key): fold(value) for key, value in stored.items()}
        if fold(original) in (folded.values() if is_reversed else folded.keys()):
            continue
        text = anonymized.text
        if (fold(text) in folded.values() or fold(text) in folded) and not skip:
            count[entity_type] = count.get(entity_type, 0) + 1
            value = format_duplicated_operator(text, count[entity_type] + 1) or text
        else:
            value = text
        number = 2
        while is_reversed and value and stored.get(value, original) != original:
            value = format_duplicated_operator(text, number) if text[:1] + text[-1:] == "<>" else f"{text}_{number}"
            number += 1
        if is_reversed:
            stored[value] = original
        else:
            stored[original] = value
    return mapping


@given(
    found=st.lists(
        st.tuples(st.sampled_from(["PERSON", "LOCATION"]), st.sampled_from(["Ani", "ANI", "Budi", "<PERSON>", "İsmail", "i\u0307smail"]),
                  st.sampled_from(["<PERSON>", "Joko", "JOKO", "ani", "<PERSON_2>", ">", ""])),
        max_size=8,
    ),
    is_reversed=st.booleans(),
    skip=st.booleans(),
)
def test_create_agrees_with_rebuilding_the_folded_pairs(found, is_reversed, skip):
    text = " ".join(original for _, original, _ in found)
    results, engine = results_and_engine(text, found)
    expected = _reference_create(text, list(results), EngineResult(text="", items=list(engine.items)),
                                 is_reversed, skip)
    got = create_anonymizer_mapping(text, results, engine, is_reversed, skip)
    assert {k: v for k, v in got.items() if v} == {k: v for k, v in expected.items() if v}
