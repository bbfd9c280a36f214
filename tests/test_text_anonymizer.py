"""TextAnonymizer and the anonymizer component entry."""

from __future__ import annotations

import asyncio
import copy
import gc
import json
import os
import pickle
import pprint
import random
import re
import subprocess
import sys
import types
import weakref
from unittest import mock

import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from presidio_anonymizer import AnonymizerEngine, ConflictResolutionStrategy
from presidio_anonymizer.entities import OperatorConfig
from presidio_anonymizer.operators import Operator, OperatorType

from pelk_privacy.pii_detector.analyzer import BaseTextAnalyzer
from pelk_privacy.pii_detector import text_anonymizer
from pelk_privacy.pii_detector.anonymizer import BaseTextAnonymizer, Operation
from pelk_privacy.pii_detector.constants import RecognizerResult
from pelk_privacy.pii_detector.text_anonymizer import TextAnonymizer, _Ranks
from pelk_privacy.pii_detector.utils import _span_values
from pelk_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping
from _anonymizer_harness import draw_plan, first_failure, shrink
from test_anonymizer_conflicts import result_sets
from test_word_replacer import fold, sequential, terms


class StubAnalyzer(BaseTextAnalyzer):
    """Finds fixed values wherever they stand (case-sensitive, also inside words)."""

    def __init__(self, values: dict[str, str] | None = None) -> None:
        self.values = values or {}  # value -> entity type
        self.calls: list[dict] = []

    def analyze(self, text, language="id", entities=None, score_threshold=None, allow_list=None,
                allow_list_match="exact", regex_flags=None, **kwargs):
        self.calls.append(dict(text=text, language=language, entities=entities, score_threshold=score_threshold,
                               allow_list=allow_list, allow_list_match=allow_list_match,
                               regex_flags=regex_flags, **kwargs))
        return [
            RecognizerResult(entity_type, match.start(), match.end(), 0.9)
            for value, entity_type in self.values.items()
            if entities is None or entity_type in entities
            for match in re.finditer(re.escape(value), text)
        ]


def custom(value: str) -> OperatorConfig:
    return OperatorConfig("custom", {"lambda": lambda _: value})


def anonymizer_for(values: dict[str, str], **kwargs) -> TextAnonymizer:
    return TextAnonymizer(StubAnalyzer(values), **kwargs)


# --- anonymize / deanonymize ---------------------------------------------------


def test_numbering_across_calls_and_back():
    anonymizer = anonymizer_for({"Bandung": "LOCATION", "Medan": "LOCATION", "bandung": "LOCATION"})
    first = anonymizer.anonymize("Dari Bandung ke Medan, lalu bandung.")
    assert first == "Dari <LOCATION_1> ke <LOCATION_2>, lalu <LOCATION_1>."
    anonymizer._analyzer.values = {"Medan": "LOCATION", "Surabaya": "LOCATION"}
    second = anonymizer.anonymize("Medan, Surabaya dan BANDUNG.")
    assert second == "<LOCATION_2>, <LOCATION_3> dan <LOCATION_1>."
    assert anonymizer.deanonymizer_mapping == {
        "LOCATION": {"<LOCATION_1>": "Bandung", "<LOCATION_2>": "Medan", "<LOCATION_3>": "Surabaya"}
    }
    assert anonymizer.deanonymize(first + " " + second) == (
        "Dari Bandung ke Medan, lalu Bandung. Medan, Surabaya dan Bandung."
    )


ROUND_TRIP_TEXTS = [
    ("Nama saya Budi Santoso, tinggal di Bandung.", {"Budi Santoso": "PERSON", "Bandung": "LOCATION"}),
    ("Hubungi Budi di 081234567890 atau budi@contoh.co.id.",
     {"Budi": "PERSON", "081234567890": "PHONE_NUMBER", "budi@contoh.co.id": "EMAIL_ADDRESS"}),
    ("Siti Aminah dan Budi Santoso bekerja di PT Maju Jaya, Jakarta.",
     {"Siti Aminah": "PERSON", "Budi Santoso": "PERSON", "PT Maju Jaya": "ORGANIZATION", "Jakarta": "LOCATION"}),
    ("NIK 3201234567890001 milik Siti Aminah.", {"3201234567890001": "ID_KTP", "Siti Aminah": "PERSON"}),
]


@pytest.mark.parametrize("faker", [False, True], ids=["placeholders", "fake-data"])
def test_round_trip_over_calls_sharing_a_mapping(faker):
    anonymizer = TextAnonymizer(StubAnalyzer(), add_default_faker_operators=faker, faker_seed=7)
    anonymized = []
    for text, values in ROUND_TRIP_TEXTS:
        anonymizer._analyzer.values = values
        result = anonymizer.anonymize(text)
        for value in values:
            assert value not in result
        anonymized.append(result)
    for (text, _), result in zip(ROUND_TRIP_TEXTS, anonymized):
        assert anonymizer.deanonymize(result) == text
    # A value recorded in the first call keeps its anonymized form later on.
    person = anonymizer.anonymizer_mapping["PERSON"]
    assert person["Budi Santoso"] in anonymized[2]


def test_results_out_of_text_order_are_merged_and_recorded_as_found():
    # Analyzers list their results by score; here "Santoso" comes before "Budi".
    anonymizer = anonymizer_for({"Santoso": "PERSON", "Budi": "PERSON", "Medan": "LOCATION"})
    result = anonymizer.anonymize("Budi Santoso tinggal di Medan")
    assert result == "<PERSON_1> tinggal di <LOCATION_1>"
    assert anonymizer.deanonymizer_mapping == {
        "PERSON": {"<PERSON_1>": "Budi Santoso"},
        "LOCATION": {"<LOCATION_1>": "Medan"},
    }
    assert anonymizer.deanonymize(result) == "Budi Santoso tinggal di Medan"


def test_recorded_original_replaced_where_analysis_misses_it():
    anonymizer = anonymizer_for({"Budi": "PERSON"})
    anonymizer.anonymize("Budi datang.")
    # Left out by `entities`, and in other letter case: still replaced as a whole word only.
    result = anonymizer.anonymize("BUDI, budi dan Budiman.", entities=["LOCATION"])
    assert result == "<PERSON_1>, <PERSON_1> dan Budiman."


def test_longer_original_first_then_shorter_where_it_stands_alone():
    anonymizer = anonymizer_for({"Budi": "PERSON"})
    anonymizer.anonymize("Budi")
    anonymizer._analyzer.values = {"Budi Santoso": "PERSON"}
    assert anonymizer.anonymize("Budi Santoso dan Budi") == "<PERSON_2> dan <PERSON_1>"


def test_found_value_glued_to_word_characters_is_replaced():
    anonymizer = anonymizer_for({"081234567890": "PHONE_NUMBER", "Budi": "PERSON"})
    result = anonymizer.anonymize("Telp081234567890 Budi_Santoso")
    assert result == "Telp<PHONE_NUMBER_1> <PERSON_1>_Santoso"
    assert anonymizer.deanonymizer_mapping == {
        "PHONE_NUMBER": {"<PHONE_NUMBER_1>": "081234567890"},
        "PERSON": {"<PERSON_1>": "Budi"},
    }
    # Elsewhere only whole words are replaced.
    anonymizer._analyzer.values = {}
    assert anonymizer.anonymize("Budi dan Budiman") == "<PERSON_1> dan Budiman"


def test_glued_values_round_trip_in_placeholder_mode():
    anonymizer = anonymizer_for({"3174021906870001": "ID_KTP", "081234567890": "PHONE_NUMBER", "Budi": "PERSON"})
    text = "NIK3174021906870001, Telp081234567890/Budi_Santoso"
    result = anonymizer.anonymize(text)
    assert result == "NIK<ID_KTP_1>, Telp<PHONE_NUMBER_1>/<PERSON_1>_Santoso"
    assert anonymizer.deanonymize(result) == text
    # An anonymized value whose edges are word characters still never matches inside a word.
    fake = anonymizer_for({"Ani": "PERSON"}, operators={"PERSON": custom("Joko")})
    fake.anonymize("Ani")
    assert fake.deanonymize("Joko, Jokowi, xJoko") == "Ani, Jokowi, xJoko"


def test_inserted_fake_value_is_never_rewritten():
    operators = {"PERSON": custom("Budi Lestari")}
    anonymizer = anonymizer_for({"Ani": "PERSON"}, operators=operators)
    assert anonymizer.anonymize("Ani") == "Budi Lestari"
    # The fake value of this call contains the original recorded before.
    anonymizer.add_operators({"PERSON": custom("Pak Ani")})
    anonymizer._analyzer.values = {"Cahya": "PERSON"}
    result = anonymizer.anonymize("Cahya dan Ani")
    assert result == "Pak Ani dan Budi Lestari"
    assert anonymizer.deanonymize(result) == "Cahya dan Ani"


def test_empty_anonymized_value_is_not_searched_for():
    anonymizer = anonymizer_for({"Budi": "PERSON"}, operators={"PERSON": OperatorConfig("redact")})
    assert anonymizer.anonymize("Halo Budi, apa kabar?") == "Halo , apa kabar?"
    assert anonymizer.deanonymizer_mapping == {"PERSON": {"": "Budi"}}
    assert anonymizer.deanonymize("Halo, apa kabar?") == "Halo, apa kabar?"


def test_literal_values_and_unchanged_texts():
    anonymizer = anonymizer_for({"Budi": "PERSON"}, operators={"PERSON": custom(r"\g0\1")})
    assert anonymizer.deanonymize("tidak ada apa-apa") == "tidak ada apa-apa"
    anonymizer._analyzer.values = {}
    assert anonymizer.anonymize("tidak ada apa-apa") == "tidak ada apa-apa"
    anonymizer._analyzer.values = {"Budi": "PERSON"}
    assert anonymizer.anonymize("Budi") == r"\g0\1"
    assert anonymizer.deanonymize(r"x \g0\1 y") == "x Budi y"


def test_analyzer_receives_every_keyword():
    analyzer = StubAnalyzer()
    TextAnonymizer(analyzer).anonymize("teks", entities=["PERSON"], language="en", analyzer_score_threshold=0.3,
                                       allow_list=["teks"], allow_list_match="regex", regex_flags=0, extra=1)
    assert analyzer.calls == [dict(text="teks", entities=["PERSON"], language="en", score_threshold=0.3,
                                   allow_list=["teks"], allow_list_match="regex", regex_flags=0, extra=1)]
    analyzer.calls.clear()
    with pytest.raises(TypeError):
        TextAnonymizer(analyzer).anonymize("teks", score_threshold=0.1)
    assert analyzer.calls == []


def test_overlapping_entities_of_different_types_are_replaced_whole():
    anonymizer = anonymizer_for({"Budi Santoso": "PERSON", "Santoso Group": "ORGANIZATION"})
    text = "Rapat dengan Budi Santoso Group besok"
    result = anonymizer.anonymize(text)
    # The engine replaces "Budi " for the person, up to where the organisation starts.
    assert result == "Rapat dengan <PERSON_1><ORGANIZATION_1> besok"
    assert anonymizer.deanonymizer_mapping == {
        "ORGANIZATION": {"<ORGANIZATION_1>": "Santoso Group"},
        "PERSON": {"<PERSON_1>": "Budi "},
    }
    assert anonymizer.deanonymize(result) == text


class FixedAnalyzer(BaseTextAnalyzer):
    def __init__(self, spans):
        self.spans = spans

    def analyze(self, text, **kwargs):
        if callable(self.spans):  # the answer as a faulty analyzer gives it
            return self.spans()
        return [RecognizerResult(entity_type, start, end, 0.9) for entity_type, start, end in self.spans]


def test_result_that_a_merge_puts_inside_another_does_not_cut_it_short():
    # "Budi" and "Santoso Wijaya" merge across the space into one person, which
    # then holds the organisation that grew out of two overlapping findings.
    text = "Budi Santoso Wijaya hadir"
    anonymizer = TextAnonymizer(FixedAnalyzer([("PERSON", 0, 4), ("ORGANIZATION", 2, 8),
                                               ("PERSON", 5, 19), ("ORGANIZATION", 6, 12)]))
    result = anonymizer.anonymize(text)
    assert result == "<PERSON_1> hadir"
    assert anonymizer.deanonymize(result) == text


@pytest.mark.parametrize(
    ("spans", "method", "text", "message"),
    [
        (None, "anonymize", b"Budi datang", "anonymize() argument 'text' must be str, not bytes"),
        (None, "anonymize", None, "anonymize() argument 'text' must be str, not NoneType"),
        (None, "deanonymize", None, "deanonymize() argument 'text' must be str, not NoneType"),
        (None, "deanonymize", b"<PERSON_1>", "deanonymize() argument 'text' must be str, not bytes"),
        ([("PERSON", False, True)], "anonymize", "Budi datang", "result start must be int, not bool"),
        ([("PERSON", 0, True)], "anonymize", "Budi datang", "result end must be int, not bool"),
        ([(5, 0, 4)], "anonymize", "Budi datang", "result entity_type must be str, not int"),
        ([(None, 0, 4)], "anonymize", "Budi datang", "result entity_type must be str, not NoneType"),
        (lambda: [("PERSON", 0, 4, 0.9)], "anonymize", "Budi datang",
         "analyzer results must be RecognizerResult, not tuple"),
        (lambda: [{"entity_type": "PERSON", "start": 0, "end": 4}], "anonymize", "Budi datang",
         "analyzer results must be RecognizerResult, not dict"),
        (lambda: None, "anonymize", "Budi datang",
         "the analyzer must answer with a list of RecognizerResult, not NoneType"),
    ],
)
def test_a_bad_call_is_refused_before_anything_is_recorded(spans, method, text, message):
    anonymizer = TextAnonymizer(FixedAnalyzer([("PERSON", 0, 4)]))
    assert anonymizer.anonymize("Sari datang") == "<PERSON_1> datang"
    if spans is not None:
        anonymizer._analyzer.spans = spans
    with pytest.raises(TypeError, match=re.escape(message)):
        getattr(anonymizer, method)(text)
    assert anonymizer.deanonymizer_mapping == {"PERSON": {"<PERSON_1>": "Sari"}}
    anonymizer._analyzer.spans = [("PERSON", 0, 4)]
    assert anonymizer.anonymize("Budi datang") == "<PERSON_2> datang"
    assert anonymizer.deanonymize("<PERSON_1> dan <PERSON_2>") == "Sari dan Budi"


def test_an_answer_given_as_an_iterator_is_read_once_and_used_whole():
    anonymizer = TextAnonymizer(FixedAnalyzer(lambda: (RecognizerResult("PERSON", start, end, 0.9)
                                                       for start, end in [(0, 4), (9, 13)])))
    assert anonymizer.anonymize("Budi dan Sari") == "<PERSON_1> dan <PERSON_2>"


def test_chained_overlaps_of_three_types_round_trip():
    anonymizer = anonymizer_for({"Jalan Mawar": "LOCATION", "Mawar Sari": "PERSON", "Sari Group": "ORGANIZATION"})
    text = "Kantor di Jalan Mawar Sari Group"
    result = anonymizer.anonymize(text)
    assert not any(word in result for word in ("Jalan", "Mawar", "Sari", "Group"))
    assert anonymizer.deanonymize(result) == text


def _drawing(values):
    # An operator that hands out the given values in turn, as a fake-data generator might.
    draws = iter(values)
    return OperatorConfig("custom", {"lambda": lambda _: next(draws)})


def test_fake_value_taken_by_another_original_is_drawn_again():
    # Every value is drawn twice per call by the engine's operator (once to validate it).
    operators = {"EMAIL_ADDRESS": _drawing(["a@contoh.id"] * 4 + ["b@contoh.id"] * 2)}
    anonymizer = anonymizer_for({"ani@x.id": "EMAIL_ADDRESS", "budi@x.id": "EMAIL_ADDRESS"}, operators=operators)
    first = anonymizer.anonymize("Surel ani@x.id")
    second = anonymizer.anonymize("Surel budi@x.id")
    assert (first, second) == ("Surel a@contoh.id", "Surel b@contoh.id")
    assert anonymizer.deanonymize(first) == "Surel ani@x.id"
    assert anonymizer.deanonymize(second) == "Surel budi@x.id"


def test_thousands_of_fake_e_mails_each_restore_their_own_original():
    # Faker repeats some e-mail addresses among a few thousand.
    anonymizer = TextAnonymizer(StubAnalyzer(), add_default_faker_operators=True, faker_seed=3)
    emails = [f"pengguna{i}@contoh.co.id" for i in range(3000)]
    anonymizer._analyzer.values = dict.fromkeys(emails, "EMAIL_ADDRESS")
    text = " ; ".join(emails)
    anonymized = anonymizer.anonymize(text)
    stored = anonymizer.deanonymizer_mapping["EMAIL_ADDRESS"]
    assert len(stored) == 3000 and sorted(stored.values()) == sorted(emails)
    assert anonymizer.deanonymize(anonymized) == text


@pytest.mark.parametrize("skip", [False, True])
def test_constant_value_for_several_originals_is_numbered(skip):
    anonymizer = anonymizer_for({"Ani": "PERSON", "Budi": "PERSON"}, operators={"PERSON": custom("Joko")},
                                skip_format_duplicates=skip)
    texts = ["Ani dan Budi", "Budi lagi"]
    results = [anonymizer.anonymize(text) for text in texts]
    assert results == ["Joko dan Joko_2", "Joko_2 lagi"]
    assert [anonymizer.deanonymize(result) for result in results] == texts


@pytest.mark.parametrize("per_call", [False, True], ids=["one-call", "call-per-original"])
def test_a_constant_with_a_number_loses_it_and_is_numbered_anew(per_call):
    # Without the skip flag "Kode_12" gives "Kode" to its first original and
    # numbers the next ones, one of which gets the operator's own spelling.
    people = [f"Orang{letter}" for letter in "ABCDEFGHIJKL"]
    anonymizer = anonymizer_for(dict.fromkeys(people, "PERSON"), operators={"PERSON": custom("Kode_12")},
                                skip_format_duplicates=False)
    texts = people if per_call else [", ".join(people)]
    outputs = [anonymizer.anonymize(text) for text in texts]
    values = ", ".join(outputs).split(", ")
    assert values[0] == "Kode" and all(re.fullmatch(r"Kode_\d+", value) for value in values[1:])
    assert len(set(values)) == len(people) and "Kode_12" in values
    assert [anonymizer.deanonymize(output) for output in outputs] == texts


def test_caller_edits_reach_anonymize_and_deanonymize():
    record = DeanonymizerMapping()
    anonymizer = anonymizer_for({"Budi Santoso": "PERSON", "Siti Rahmawati": "PERSON"}, deanonymizer_mapping=record)
    assert anonymizer.anonymize("Budi Santoso bertemu Siti Rahmawati.") == "<PERSON_1> bertemu <PERSON_2>."
    record.mapping["PERSON"]["<PERSON_1>"] = "[DIHAPUS]"
    assert anonymizer.deanonymize("<PERSON_1> bertemu <PERSON_2>.") == "[DIHAPUS] bertemu Siti Rahmawati."
    assert anonymizer.anonymize("Budi Santoso datang lagi.") == "<PERSON_3> datang lagi."
    assert record.mapping["PERSON"]["<PERSON_3>"] == "Budi Santoso"


@pytest.mark.parametrize(
    "edit",
    [
        lambda m: m["PERSON"].__setitem__("<PERSON_1>", "Cahya"),
        lambda m: m["PERSON"].__setitem__("<BARU>", "Budi"),
        lambda m: m["PERSON"].__delitem__("<PERSON_1>"),
        lambda m: m["PERSON"].pop("<PERSON_2>"),
        lambda m: m["PERSON"].popitem(),
        lambda m: m["PERSON"].clear(),
        lambda m: m["PERSON"].setdefault("<BARU>", "Dewi"),
        lambda m: m["PERSON"].update({"<PERSON_1>": "Dewi"}),
        lambda m: m["PERSON"].__ior__({"<PERSON_2>": "Ani"}),
        lambda m: m.__setitem__("PERSON", {"<P>": "Budi"}),
        lambda m: m.__setitem__("LOCATION", {"<L>": "Ani"}),
        lambda m: m.__delitem__("PERSON"),
        lambda m: m.pop("PERSON"),
        lambda m: m.popitem(),
        lambda m: m.clear(),
        lambda m: m.setdefault("LOCATION", {"<L>": "Budi"}),
        lambda m: m.update({"PERSON": {"<Q>": "Ani"}}),
        lambda m: m.__ior__({"PERSON": {}}),
    ],
)
def test_every_caller_edit_is_seen_as_a_fresh_compile_sees_it(edit):
    record = DeanonymizerMapping()
    anonymizer = anonymizer_for({"Ani": "PERSON", "Budi": "PERSON"}, deanonymizer_mapping=record)
    anonymizer.anonymize("Ani dan Budi")
    anonymizer.deanonymize("<PERSON_1>")
    edit(record.mapping)
    fresh = TextAnonymizer(StubAnalyzer(), deanonymizer_mapping=copy.deepcopy(record))
    text = "Ani, Budi, Cahya, Dewi, <PERSON_1> <PERSON_2> <BARU> <P> <Q> <L>"
    anonymizer._analyzer.values = {}
    assert anonymizer.deanonymize(text) == fresh.deanonymize(text)
    assert anonymizer.anonymize(text) == fresh.anonymize(text)


# --- every value restores its own original -----------------------------------------


def test_every_redacted_original_stays_recorded():
    anonymizer = anonymizer_for({"Budi": "PERSON", "Ani": "PERSON"}, operators={"PERSON": OperatorConfig("redact")})
    assert anonymizer.anonymize("Budi dan Ani") == " dan "
    anonymizer._analyzer.values = {"Cahya": "PERSON"}
    assert anonymizer.anonymize("Cahya") == ""
    # The analysis misses them all now; they are still replaced, and nothing restores them.
    anonymizer._analyzer.values = {}
    assert anonymizer.anonymize("Budi, Ani dan Cahya bertemu") == ",  dan  bertemu"
    assert anonymizer.deanonymizer_mapping == {"PERSON": {"": "Budi"}}
    # Copies keep them.
    copied = TextAnonymizer(StubAnalyzer(), deanonymizer_mapping=copy.deepcopy(anonymizer._deanonymizer_mapping))
    assert copied.anonymize("Ani") == ""
    # Erasing the empty key erases the one it shows; the next takes its place.
    record = anonymizer._deanonymizer_mapping
    del record.mapping["PERSON"][""]
    assert anonymizer.anonymize("Budi, Ani dan Cahya") == "Budi,  dan "
    assert anonymizer.deanonymizer_mapping == {"PERSON": {"": "Ani"}}
    # An erased original found again is recorded again.
    anonymizer._analyzer.values = {"Budi": "PERSON"}
    assert anonymizer.anonymize("Budi") == ""
    anonymizer._analyzer.values = {}
    del record.mapping["PERSON"][""]
    assert record.mapping["PERSON"][""] == "Cahya"
    del record.mapping["PERSON"][""]
    assert anonymizer.anonymize("Budi, Ani dan Cahya") == ", Ani dan Cahya"
    # Emptying the entity type's dictionary erases them all.
    copied._deanonymizer_mapping.mapping["PERSON"].clear()
    assert copied.anonymize("Budi, Ani dan Cahya") == "Budi, Ani dan Cahya"


def test_an_original_recorded_before_keeps_its_value_when_redacted_later():
    record = DeanonymizerMapping()
    anonymizer_for({"Budi": "PERSON", "Ani": "PERSON"}, deanonymizer_mapping=record).anonymize("Budi dan Ani")
    redacting = anonymizer_for({"Budi": "PERSON", "Ani": "PERSON"}, operators={"PERSON": OperatorConfig("redact")},
                               deanonymizer_mapping=record)
    assert redacting.anonymize("Budi dan Ani") == "<PERSON_1> dan <PERSON_2>"
    assert record.data == {"PERSON": {"<PERSON_1>": "Budi", "<PERSON_2>": "Ani"}}
    # So within one call: found under another type first, it keeps that value.
    text = "Budi\nBudi\nBudi"
    analyzer = FixedAnalyzer([("PERSON", 0, 4), ("ID", 5, 9), ("ID", 10, 14)])
    anonymizer = TextAnonymizer(analyzer, operators={"ID": OperatorConfig("redact")})
    assert anonymizer.anonymize(text) == "<PERSON_1>\n<PERSON_1>\n<PERSON_1>"
    assert anonymizer.deanonymizer_mapping == {"PERSON": {"<PERSON_1>": "Budi"}, "ID": {}}


def replace_with(value: str) -> OperatorConfig:
    return OperatorConfig("replace", {"new_value": value})


MASK = OperatorConfig("mask", {"masking_char": "*", "chars_to_mask": 2, "from_end": False})


@pytest.mark.parametrize(
    ("values", "operators", "texts"),
    [
        # One constant for every type.
        ({"Budi": "PERSON", "Jakarta": "LOCATION"}, {"DEFAULT": replace_with("[DIHAPUS]")},
         ["Budi tinggal di Jakarta"]),
        # A value shaped like another type's placeholder.
        ({"Budi": "PERSON", "Medan": "NAMA"}, {"NAMA": custom("<PERSON>")}, ["Budi di Medan", "Medan dan Budi"]),
        # Entity types that differ in letter case, or by a "_2" ending.
        ({"Budi": "PERSON", "Ani": "person"}, None, ["Budi dan Ani"]),
        ({"0812": "PHONE", "0813": "PHONE_2"}, None, ["0812 atau 0813", "0813 lalu 0812"]),
        # Values that differ in letter case only, in one call and across calls.
        ({"Budi": "PERSON", "RUDI": "PERSON"}, {"PERSON": MASK}, ["Budi dan RUDI"]),
        ({"Ani": "PERSON", "Budi": "PERSON"},
         {"PERSON": OperatorConfig("custom", {"lambda": lambda found: "Joko" if found == "Ani" else "JOKO"})},
         ["Ani", "Budi", "Budi dan Ani"]),
    ],
)
def test_values_equal_to_deanonymize_are_never_shared(values, operators, texts):
    analyzer = StubAnalyzer(values)
    anonymizer = TextAnonymizer(analyzer, operators=operators)
    for text in texts:
        analyzer.values = {value: et for value, et in values.items() if value in text}
        assert anonymizer.deanonymize(anonymizer.anonymize(text)) == text
    keys = [key.lower() for pairs in anonymizer.deanonymizer_mapping.values() for key in pairs]
    assert len(keys) == len(set(keys))


@pytest.mark.parametrize("constant", ["[NAMA]", "***", "ANON.", "X"])
def test_constant_values_restore_each_original(constant):
    ktps = ["3171015508900001", "3171015508900002", "3171015508900003"]
    anonymizer = anonymizer_for(dict.fromkeys(ktps, "ID_KTP"), operators={"ID_KTP": replace_with(constant)})
    text = f"KTP {ktps[0]}, {ktps[1]} dan {ktps[2]}."
    assert anonymizer.deanonymize(anonymizer.anonymize(text)) == text
    later = f"Lagi: {ktps[2]} / {ktps[0]}"
    assert anonymizer.deanonymize(anonymizer.anonymize(later)) == later


def test_bracketed_values_are_numbered_inside_their_brackets():
    # Outside, "[NAMA]" would stand whole before the number and be restored glued to it.
    ktps = {"3171015508900001": "ID_KTP", "3171015508900002": "ID_KTP"}
    anonymizer = anonymizer_for(ktps, operators={"ID_KTP": replace_with("[NAMA]")})
    text = "NIK3171015508900001 dan NIK3171015508900002"
    result = anonymizer.anonymize(text)
    assert result == "NIK[NAMA] dan NIK[NAMA_2]"
    assert anonymizer.deanonymize(result) == text


@pytest.mark.parametrize(
    ("constant", "around"),
    [("-", "anak-anak"), ("***", "A***"), ("...", "dst..."),
     # Runs of the value's own characters, or a symbol that continues it.
     ("***", "A****"), ("***", "****"), ("-", "->"), ("-", "a -- b")],
)
def test_non_word_values_are_restored_where_they_stand_alone(constant, around):
    anonymizer = anonymizer_for({"Budi": "PERSON"}, operators={"PERSON": replace_with(constant)})
    text = f"{around} Budi"
    result = anonymizer.anonymize(text)
    assert result == f"{around} {constant}"
    assert anonymizer.deanonymize(result) == text


# The marks beside which a value of marks is read back, as the README lists them, and some that are not.
SETTING_APART = list(" \t\n,.;:!?()[]{}'\"\u00ab\u00bb\u2018\u2019\u201c\u201d/|-")
NOT_SETTING_APART = list("*`~_=+#@&%")


@pytest.mark.parametrize(("mark", "restored"), [(mark, True) for mark in SETTING_APART]
                         + [(mark, False) for mark in NOT_SETTING_APART] + [("a", False)])
def test_a_value_of_marks_is_read_back_beside_the_marks_listed_and_no_other(mark, restored):
    record = DeanonymizerMapping(mapping={"PERSON": {"^^^^": "Budi"}})
    anonymizer = TextAnonymizer(StubAnalyzer(), deanonymizer_mapping=record)
    for text in (f"{mark}^^^^", f"^^^^{mark}"):
        assert anonymizer.deanonymize(text) == (text.replace("^^^^", "Budi") if restored else text)


@pytest.mark.parametrize(
    ("text", "restored"),
    [(">^^^^", ">Budi"), ("^^^^<", "Budi<"), ("<^^^^>", "<Budi>"), ("^^^^>", "^^^^>"), ("<^^^^", "<^^^^")],
)
def test_a_value_of_marks_is_read_back_beside_a_placeholders_edges_and_inside_angle_brackets(text, restored):
    record = DeanonymizerMapping(mapping={"PERSON": {"^^^^": "Budi"}})
    assert TextAnonymizer(StubAnalyzer(), deanonymizer_mapping=record).deanonymize(text) == restored


@pytest.mark.parametrize("mark", ["-", "*", ">", "|"])
def test_a_constant_of_one_mark_restores_every_such_mark_of_an_answer(mark):
    anonymizer = anonymizer_for({"Budi": "PERSON"}, operators={"PERSON": replace_with(mark)})
    assert anonymizer.anonymize("Budi datang") == f"{mark} datang"
    # A Markdown bullet, quote sign or table pipe, or a spaced dash.
    answer = f"{mark} satu\na {mark} b"
    assert anonymizer.deanonymize(answer) == "Budi satu\na Budi b"
    # On the way in, a literal one is taken for the value given out.
    assert anonymizer.anonymize(f"{mark} daftar") == "<PERSON_1> daftar"


def test_a_partial_mask_shows_the_part_it_keeps_also_a_recorded_name():
    e_mail = "hendra.gunawan@sinarjaya.com"
    operators = {"EMAIL_ADDRESS": OperatorConfig("mask", {"masking_char": "*", "chars_to_mask": 4, "from_end": True}),
                 "PERSON": OperatorConfig("replace", {})}
    anonymizer = anonymizer_for({"Hendra": "PERSON", e_mail: "EMAIL_ADDRESS"}, operators=operators)
    assert anonymizer.anonymize("Hendra") == "<PERSON_1>"
    assert anonymizer.anonymize(f"Hendra: {e_mail}") == "<PERSON_1>: hendra.gunawan@sinarjaya****"


@pytest.mark.parametrize(
    "operator",
    [replace_with("XXX"), OperatorConfig("hash", {}), custom("Joko Susilo"), None],
    ids=["constant", "hash", "fake-name", "placeholder"],
)
def test_a_value_with_word_edges_is_restored_only_as_a_whole_word(operator):
    anonymizer = anonymizer_for({"Budi": "PERSON"}, operators=None if operator is None else {"PERSON": operator})
    value = anonymizer.anonymize("Budi")
    assert anonymizer.deanonymize(f"**{value}**") == "**Budi**"
    glued = [f"{value}nya", f"{value}s", f"_{value}_", value * 2]
    if operator is None:
        # A placeholder stands anywhere, but only in its angle brackets.
        assert [anonymizer.deanonymize(text) for text in glued] == ["Budinya", "Budis", "_Budi_", "BudiBudi"]
        glued = [value.strip("<>"), f"[{value.strip('<>')}]"]
    assert [anonymizer.deanonymize(text) for text in glued] == glued


def test_faker_seed_fixes_the_names_but_not_what_the_process_wide_random_draws():
    values = {"Budi": "PERSON", "3171015508900001": "ID_KTP"}
    drawn = []
    state = random.getstate()
    try:
        for process_seed in (1, 2):
            random.seed(process_seed)  # as two processes start
            anonymizer = anonymizer_for(values, add_default_faker_operators=True, faker_seed=42)
            anonymizer.anonymize("Budi 3171015508900001")
            drawn.append(anonymizer.anonymizer_mapping)
    finally:
        random.setstate(state)
    assert drawn[0]["PERSON"] == drawn[1]["PERSON"]
    assert drawn[0]["ID_KTP"] != drawn[1]["ID_KTP"]


def test_workers_with_copies_of_one_record_number_their_own_placeholders():
    # Each worker of a process pool holds a copy of the record it started with.
    record = DeanonymizerMapping()
    workers = [TextAnonymizer(StubAnalyzer({name: "PERSON"}), deanonymizer_mapping=pickle.loads(pickle.dumps(record)))
               for name in ("Budi", "Ani")]
    outputs = [worker.anonymize(name) for worker, name in zip(workers, ("Budi", "Ani"))]
    assert outputs == ["<PERSON_1>", "<PERSON_1>"]
    assert [worker.deanonymize(outputs[0]) for worker in workers] == ["Budi", "Ani"]


MASK_ALL = OperatorConfig("mask", {"masking_char": "*", "chars_to_mask": 20, "from_end": False})


@pytest.mark.parametrize(
    ("values", "operators", "text", "result"),
    [
        # An already redacted document.
        ({"Budi": "PERSON"}, {"DEFAULT": replace_with("[DIHAPUS]")},
         "Nama: [DIHAPUS], NIK: [DIHAPUS]. Saksi: Budi", "Nama: [DIHAPUS], NIK: [DIHAPUS]. Saksi: [DIHAPUS_2]"),
        ({"Budi": "PERSON"}, {"PERSON": MASK_ALL},
         "Kartu **** **** **** 1234 atas nama Budi", "Kartu **** **** **** 1234 atas nama ****_2"),
        ({"Budi": "PERSON"}, None,
         'Contoh: "<PERSON_1> menelepon". Penelepon: Budi', 'Contoh: "<PERSON_1> menelepon". Penelepon: <PERSON_2>'),
        ({"Budi": "PERSON"}, {"PERSON": replace_with("-")}, "Jakarta - Bandung, Budi", "Jakarta - Bandung, -_2"),
        # In other letter case, under an entity type in other letter case, numbered.
        ({"Dewi": "LOCATION"}, {"DEFAULT": replace_with("Joko")}, "Dewi, joko susilo", "Joko_2, joko susilo"),
        ({"Budi": "person"}, None, "<PERSON_1>, <person_2> Budi", "<PERSON_1>, <person_2> <person_3>"),
        ({"Budi": "PERSON"}, {"PERSON": replace_with("[NAMA]")}, "[NAMA]x[NAMA_2] Budi", "[NAMA]x[NAMA_2] [NAMA_3]"),
        # Where the text holds it only inside a found span, it is free.
        ({"<PERSON_1>": "PERSON"}, None, "<PERSON_1>", "<PERSON_1>"),
    ],
)
def test_a_value_standing_in_the_text_is_not_given_out(values, operators, text, result):
    anonymizer = anonymizer_for(values, operators=operators)
    assert anonymizer.anonymize(text) == result
    assert anonymizer.deanonymize(result) == text


@pytest.mark.parametrize(
    ("values", "operators", "text", "result", "restored"),
    [
        # A value inside a longer one put in, glued: each takes its placeholder, which restores anywhere.
        ({"Joko Susilo": "PHONE_NUMBER", "081234567890": "PERSON_2"},
         {"PHONE_NUMBER": OperatorConfig("keep"), "DEFAULT": replace_with("Joko")},
         "Joko Susilo081234567890", "<PHONE_NUMBER><PERSON_2>", "Joko Susilo081234567890"),
        # Two values side by side that would spell a third one.
        ({"i̇smail": "ID", "Dewi": "ID", "081234567890": "PERSON"}, {"ID": MASK_ALL, "PERSON": replace_with("***")},
         "i̇smail, Dewi, Dewi081234567890", "*******, <ID>, <ID><PERSON>", "i̇smail, Dewi, Dewi081234567890"),
    ],
)
def test_values_put_in_do_not_spell_another(values, operators, text, result, restored):
    anonymizer = anonymizer_for(values, operators=operators, skip_format_duplicates=True)
    assert anonymizer.anonymize(text) == result
    assert anonymizer.deanonymize(result) == restored


@pytest.mark.parametrize(
    ("calls", "result", "restored"),
    [
        # "Dewi" takes the value of the type that found it first, also at its
        # later finding under another type, beside a value that then spells another.
        ([("i̇smail, Dewi, Dewi081234567890", [("ID", 0, 7), ("ID", 9, 13), ("PERSON_2", 15, 19), ("PERSON", 19, 31)],
           {"ID": MASK_ALL, "PERSON": replace_with("***")})],
         "*******, ****, ****<PERSON>", "i̇smail, Dewi, Dewi081234567890"),
        # A value recorded by an earlier call, put in glued, holds a value of this call.
        ([("Budi081298765432", [("LOCATION", 4, 16)], {"LOCATION": replace_with("West Davidmouth")}),
          ("Rudi - Wati081298765432", [("LOCATION", 0, 4), ("PHONE_NUMBER", 7, 11), ("LOCATION", 11, 23)],
           {"LOCATION": OperatorConfig("custom", {"lambda": lambda found: "Davidmouth" if found == "Rudi" else "X"}),
            "PHONE_NUMBER": replace_with("555")})],
         "Davidmouth - 555<LOCATION>", "Rudi - Wati081298765432"),
        # Values an earlier call put side by side read as one there: a later
        # value spelt the same would make that output restore it.
        ([("Dewi081234567890", [("LOCATION", 0, 4), ("PHONE_NUMBER", 4, 16)],
           {"LOCATION": MASK_ALL, "PHONE_NUMBER": replace_with("***")}),
          ("Bambang", [("URL", 0, 7)], {"URL": MASK_ALL})],
         "*******", "Bambang"),
    ],
)
def test_values_put_in_are_judged_as_the_output_carries_them(calls, result, restored):
    anonymizer = TextAnonymizer(FixedAnalyzer([]), skip_format_duplicates=True)
    for text, spans, operators in calls:
        anonymizer._analyzer.spans = spans
        anonymizer.add_operators(operators)
        output = anonymizer.anonymize(text)
    assert output == result
    assert anonymizer.deanonymize(output) == restored


@pytest.mark.parametrize(
    ("operators", "calls", "later"),
    [
        # A partial mask keeps the rest of the name in clear: the later value
        # would be the earlier one with the word after it.
        ({"PERSON": MASK}, [("Kepada Budi Santoso", {"Budi": "PERSON"}),
                            ("Dari Hadi Santoso", {"Hadi Santoso": "PERSON"})], "Dari **di Santoso_2"),
        # Masked from the end, with the word before it.
        ({"PERSON": OperatorConfig("mask", {"masking_char": "*", "chars_to_mask": 2, "from_end": True})},
         [("Salam Pak Budi", {"Budi": "PERSON"}), ("Dari Pak Budi", {"Pak Budi": "PERSON"})], "Dari Pak Bu**_2"),
        # Two values with a space between, then one value spelt as both.
        ({"PERSON": custom("Widi"), "LOCATION": custom("Joko"), "NAMA": custom("Widi Joko")},
         [("Andi Bandung", {"Andi": "PERSON", "Bandung": "LOCATION"}), ("Citra", {"Citra": "NAMA"})], "Widi Joko_2"),
        # A value with a word on each side.
        ({"PERSON": custom("Widi"), "NAMA": custom("kepada Widi santoso")},
         [("Kepada Andi Santoso", {"Andi": "PERSON"}), ("Citra", {"Citra": "NAMA"})], "kepada Widi santoso_2"),
        # A constant beside a word.
        ({"PERSON": replace_with("XXX"), "NAMA": replace_with("XXX Santoso")},
         [("Budi Santoso", {"Budi": "PERSON"}), ("Hadi Santoso", {"Hadi Santoso": "NAMA"})], "XXX Santoso_2"),
        # The marks glued to the word after it: an initial, a title.
        ({"PERSON": MASK}, [("Kepada Budi S. di Bandung", {"Budi": "PERSON"}),
                            ("Hormat kami, Hadi S.", {"Hadi S.": "PERSON"})], "Hormat kami, **di S_2."),
        ({"PERSON": MASK}, [("Kepada Budi S.H. di Bandung", {"Budi": "PERSON"}),
                            ("Hormat kami, Hadi S.H.", {"Hadi S.H.": "PERSON"})], "Hormat kami, **di S.H_2."),
        # The marks glued to the value itself, after it and before it.
        ({"PERSON": custom("Q1"), "NAMA": custom("Q1.")},
         [("Salam Budi.", {"Budi": "PERSON"}), ("Citra", {"Citra": "NAMA"})], "Q1._2"),
        ({"PERSON": custom("Q1"), "NAMA": custom("(Q1")},
         [("Salam (Budi)", {"Budi": "PERSON"}), ("Citra", {"Citra": "NAMA"})], "(Q1_2"),
    ],
    ids=["mask-word-after", "mask-word-before", "two-values", "word-each-side", "constant",
         "initial", "title", "mark-after", "mark-before"],
)
def test_a_later_value_is_never_an_earlier_value_read_with_its_neighbour(operators, calls, later):
    anonymizer = TextAnonymizer(StubAnalyzer(), operators=operators)
    outputs = []
    for text, values in calls:
        anonymizer._analyzer.values = values
        outputs.append(anonymizer.anonymize(text))
    assert outputs[-1] == later
    assert [anonymizer.deanonymize(output) for output in outputs] == [text for text, _ in calls]


def _joined_by_tokens(output: str, spans: list[tuple[int, int]]) -> set[str]:
    # Every value and every run of word characters between values, in order;
    # a value joined to nothing, its glued marks, the token beside it or that
    # token with its glued marks on each side (marks stop at white space and
    # at a value), and runs of touching values.
    tokens, cursor = [], 0
    for start, end in [*spans, (len(output), len(output))]:
        runs = re.finditer(r"\w+", output[cursor:start])
        tokens += [(cursor + run.start(), cursor + run.end(), False) for run in runs]
        tokens += [(start, end, True)] if end > start else []
        cursor = end
    inside = {position for start, end in spans for position in range(start, end)}

    def glued(position: int, step: int) -> int:
        # From a token's edge, one character at a time, through what is neither white space nor a value.
        while 0 <= position + min(step, 0) < len(output):
            character = position + min(step, 0)
            if output[character].isspace() or character in inside:
                break
            position += step
        return position

    stretches = set()
    for index, (start, end, value) in enumerate(tokens):
        if value:
            before = tokens[index - 1][0] if index else start
            after = tokens[index + 1][1] if index + 1 < len(tokens) else end
            firsts = {start, glued(start, -1), before, glued(before, -1) if before != start else start}
            lasts = {end, glued(end, 1), after, glued(after, 1) if after != end else end}
            stretches |= {output[first:last] for first in firsts for last in lasts if (first, last) != (start, end)}
    run = []
    for start, end in [*spans, (-1, -1)]:
        if run and start != run[-1][1]:
            stretches |= {output[run[0][0] : run[-1][1]]} if len(run) > 1 else set()
            run = []
        run.append((start, end))
    return stretches


@given(st.text(alphabet="ab_ *-<>.(\u0301\n", max_size=30), st.lists(st.integers(0, 30), max_size=8))
def test_joined_stretches_agree_with_a_reading_by_tokens(output, cuts):
    cuts = sorted({min(cut, len(output)) for cut in cuts})
    spans = [(start, end) for start, end in zip(cuts[::2], cuts[1::2]) if end > start]
    assert set(_span_values.joined_stretches(output, spans)) == _joined_by_tokens(output, spans)


@pytest.mark.parametrize("keep", ["copy", "pickle"])
def test_a_bracketed_literal_of_a_text_is_never_given_out_later(keep):
    record = DeanonymizerMapping()
    first_text = "Contoh <PERSON_1>, [NAMA] dan <Lokasi_1>"
    first = anonymizer_for({}, deanonymizer_mapping=record).anonymize(first_text)
    kept = copy.deepcopy(record) if keep == "copy" else pickle.loads(pickle.dumps(record))
    for shared in (record, kept):
        later = anonymizer_for({"Budi": "person", "Medan": "lokasi"}, deanonymizer_mapping=shared)
        assert later.anonymize("Budi di Medan") == "<person_2> di <lokasi_2>"
        constant = anonymizer_for({"Ani": "X"}, operators={"X": replace_with("[nama]")}, deanonymizer_mapping=shared)
        assert constant.anonymize("Ani") == "[nama_2]"
        assert constant.deanonymize(first) == first_text


@pytest.mark.parametrize(
    ("operators", "text", "expected"),
    [
        (None, "hubungi Budi081234567890", "hubungi <PERSON_1><PHONE_NUMBER_1>"),
        (None, "hubungi 081234567890Budi.", "hubungi <PHONE_NUMBER_1><PERSON_1>."),
        # A redacted original leaves nothing, nor does its neighbour.
        ({"PERSON": OperatorConfig("redact")}, "hubungi Budi081234567890", "hubungi <PHONE_NUMBER_1>"),
    ],
)
def test_recorded_original_glued_to_a_finding_is_replaced(operators, text, expected):
    anonymizer = anonymizer_for({"Budi": "PERSON"}, operators=operators)
    anonymizer.anonymize("Budi datang")
    anonymizer._analyzer.values = {"081234567890": "PHONE_NUMBER"}
    result = anonymizer.anonymize(text)
    assert result == expected
    if operators is None:
        assert anonymizer.deanonymize(result) == text


def test_fake_values_of_many_originals_restore_each_one():
    # Fake cities and URLs nest ("South Stevenland" holds "Stevenland"); the
    # longer value is restored first.
    analyzer = StubAnalyzer()
    anonymizer = TextAnonymizer(analyzer, add_default_faker_operators=True, faker_seed=0)
    originals = {f"Kota{i}": "LOCATION" for i in range(600)} | {f"situs{i}.id": "URL" for i in range(600)}
    analyzer.values = originals
    text = " ; ".join(originals)
    result = anonymizer.anonymize(text)
    assert anonymizer.deanonymize(result) == text


def test_per_request_instances_with_one_seed_draw_new_values():
    record = DeanonymizerMapping()
    texts, results = [], []
    for request in range(60):
        names = {f"Orang{request}x{i}": "PERSON" for i in range(3)}
        anonymizer = TextAnonymizer(StubAnalyzer(names), add_default_faker_operators=True, deanonymizer_mapping=record)
        texts.append(" dan ".join(names))
        results.append(anonymizer.anonymize(texts[-1]))
    restorer = TextAnonymizer(StubAnalyzer(), deanonymizer_mapping=record)
    assert [restorer.deanonymize(result) for result in results] == texts
    suffixed = [key for key in record.mapping["PERSON"] if re.search(r"_[0-9]+$", key)]
    assert len(suffixed) <= 2
    # A new instance on a new record still gives the seed's own values.
    first = TextAnonymizer(StubAnalyzer({"Budi": "PERSON"}), add_default_faker_operators=True)
    again = TextAnonymizer(StubAnalyzer({"Budi": "PERSON"}), add_default_faker_operators=True)
    assert first.anonymize("Budi") == again.anonymize("Budi")


def test_instances_sharing_a_record_compile_it_once(monkeypatch):
    # A service making one instance per request on a large shared record would
    # otherwise pay for the whole record at every request.
    from pelk_privacy.pii_detector import text_anonymizer

    built = []

    class Counted(text_anonymizer._CompiledMapping):
        def __init__(self, record):
            built.append(len(record.mapping))
            super().__init__(record)

    monkeypatch.setattr(text_anonymizer, "_CompiledMapping", Counted)
    record = DeanonymizerMapping()
    for request in range(6):
        if request == 3:
            del record.mapping["PERSON"]["<PERSON_1>"]  # a caller's edit is seen by the next instance
        text = f"Orang{request} datang"
        anonymizer = anonymizer_for({f"Orang{request}": "PERSON"}, deanonymizer_mapping=record)
        assert anonymizer.deanonymize(anonymizer.anonymize(text)) == text
    assert anonymizer.deanonymize("<PERSON_1> <PERSON_2>") == "<PERSON_1> Orang1"
    assert len(built) == 2
    # The record keeps its compiled form, yet a dropped record is freed at
    # once: a large one must not wait for the garbage collector.
    dropped = weakref.ref(record)
    gc.disable()
    try:
        del anonymizer, record
        assert dropped() is None
    finally:
        gc.enable()


def test_a_number_given_out_is_not_given_out_again():
    record = DeanonymizerMapping()
    anonymizer = anonymizer_for({"Budi": "PERSON"}, deanonymizer_mapping=record)
    before = anonymizer.anonymize("Budi datang")
    del record.mapping["PERSON"]["<PERSON_1>"]  # an erasure
    anonymizer._analyzer.values = {"Siti": "PERSON"}
    assert anonymizer.anonymize("Siti datang") == "<PERSON_2> datang"
    assert anonymizer.deanonymize(before) == before
    # A record restored from JSON goes on past the highest number present.
    restored = DeanonymizerMapping(json.loads(json.dumps({"PERSON": {"<PERSON_7>": "Ani"}})))
    assert anonymizer_for({"Eka": "PERSON"}, deanonymizer_mapping=restored).anonymize("Eka") == "<PERSON_8>"


DUPLICATES = {
    "same": lambda record: record,
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle": lambda record: pickle.loads(pickle.dumps(record)),
}
ERASURES = {
    "del": lambda pairs: [pairs.__delitem__(key) for key in list(pairs)],
    "del-last": lambda pairs: pairs.__delitem__(list(pairs)[-1]),
    "overwrite": lambda pairs: [pairs.__setitem__(key, "dihapus") for key in list(pairs)],
}


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({"operators": {"PERSON": replace_with("[DIHAPUS]")}}, id="constant"),
        pytest.param({"skip_format_duplicates": True}, id="unnumbered-placeholder"),
        pytest.param({}, id="numbered-placeholder"),
        pytest.param({"add_default_faker_operators": True}, id="fake-data"),
    ],
)
@pytest.mark.parametrize("erase", ERASURES)
@pytest.mark.parametrize("duplicate", DUPLICATES)
def test_an_erased_value_is_never_given_out_again(kwargs, erase, duplicate):
    # Each request gets its own instance; the record is all they share.
    record = DeanonymizerMapping(skip_format_duplicates=kwargs.get("skip_format_duplicates", False))
    first = anonymizer_for({"Budi": "PERSON", "Ani": "PERSON"}, deanonymizer_mapping=record, **kwargs)
    before = first.anonymize("Budi dan Ani")
    # At once, before anything looks at the record again.
    ERASURES[erase](record.mapping["PERSON"])
    expected = first.deanonymize(before)
    record = DUPLICATES[duplicate](record)
    later = anonymizer_for({"Siti": "PERSON", "Rudi": "PERSON"}, deanonymizer_mapping=record, **kwargs)
    after = later.anonymize("Siti dan Rudi")
    assert later.deanonymize(after) == "Siti dan Rudi"
    assert later.deanonymize(before) == expected


@pytest.mark.parametrize("erase", ERASURES)
@pytest.mark.parametrize("duplicate", DUPLICATES)
def test_a_value_erased_from_a_loaded_record_is_never_given_out_again(erase, duplicate):
    # A loaded record does not retire its keys one by one: erased, they must
    # still count as given out.
    record = DeanonymizerMapping()
    before = anonymizer_for({"Budi": "PERSON", "Ani": "PERSON"}, deanonymizer_mapping=record).anonymize("Budi dan Ani")
    record = DUPLICATES[duplicate](record)
    ERASURES[erase](record.mapping["PERSON"])
    for _ in range(2):  # and in a copy of the copy
        record = DUPLICATES[duplicate](record)
        later = anonymizer_for({"Siti": "PERSON", "Rudi": "PERSON"}, deanonymizer_mapping=record)
        after = later.anonymize("Siti dan Rudi")
        assert not set(after.split(" dan ")) & set(before.split(" dan "))
        assert later.deanonymize(after) == "Siti dan Rudi"


def counting_replacers(monkeypatch) -> list[int]:
    """Count the terms given to every native replacer made from here on."""
    given = [0]
    native = text_anonymizer.WordReplacer

    class Counting:
        def __init__(self, *args, **kwargs):
            self._replacer = native(*args, **kwargs)

        def add(self, term, value, priority):
            given[0] += 1
            self._replacer.add(term, value, priority)

        def extend(self, entries):
            given[0] += len(entries)
            self._replacer.extend(entries)

        def __getattr__(self, name):
            return getattr(self._replacer, name)

    # Replacers are made where the values of spans are decided.
    monkeypatch.setattr(_span_values, "WordReplacer", Counting)
    monkeypatch.setattr(text_anonymizer, "WordReplacer", Counting)
    return given


def large_record(size: int) -> DeanonymizerMapping:
    record = DeanonymizerMapping()
    for number in range(1, size + 1):
        record.mapping["PERSON"][f"<PERSON_{number}>"] = f"Orang{number} Warga"
    return record


def test_a_record_loaded_per_request_is_not_compiled_whole(monkeypatch):
    # A server keeping the record in a session store loads it for every
    # request: compiling all its pairs would cost far more than the request.
    given = counting_replacers(monkeypatch)
    stored = pickle.dumps(large_record(2_000))
    # The one found (longer than every recorded original) stands once more
    # in other letter case, which the analyzer misses.
    text = "Dari Orang7 Warga untuk Budi Santoso Wijaya dan ORANG1999 warga; BUDI SANTOSO WIJAYA."
    expected = "Dari <PERSON_7> untuk <PERSON_2001> dan <PERSON_1999>; <PERSON_2001>."
    record = pickle.loads(stored)
    anonymizer = anonymizer_for({"Budi Santoso Wijaya": "PERSON"}, deanonymizer_mapping=record)
    assert anonymizer.anonymize(text) == expected
    # Its output, restored as a service restores a model's answer.
    restored = "Dari Orang7 Warga untuk Budi Santoso Wijaya dan Orang1999 Warga; Budi Santoso Wijaya."
    assert anonymizer.deanonymize(expected) == restored
    assert 0 < given[0] < 50
    direction = record._compiled.direction(record, True)
    # The output is read back from the keys that could stand in it alone.
    assert direction._whole is None and False not in record._compiled._directions
    # A pair a caller adds, longer than every one before, is searched for too.
    again = "Dari Ani Kurniawati Sulistyowati."
    assert anonymizer.anonymize(again) == again
    record.mapping["PERSON"]["<PERSON_5000>"] = "Ani Kurniawati Sulistyowati"
    assert anonymizer.anonymize(again) == "Dari <PERSON_5000>."
    assert direction._whole is None and record._compiled.direction(record, True) is direction
    # Once searches cost as much as compiling, the whole record is compiled.
    anonymizer.anonymize(text * 40)
    assert direction._whole is not None
    assert anonymizer.anonymize(text) == expected
    assert anonymizer.deanonymize("<PERSON_2001> <PERSON_7>") == "Budi Santoso Wijaya Orang7 Warga"


def test_a_record_of_masks_loaded_per_request_is_not_compiled_whole(monkeypatch):
    # Masks of one length overlap in spelling ("************" and
    # "**********_7" in "************_7") though neither can stand where the
    # other goes on: their ranks need no look-up among every pair of the type.
    record = DeanonymizerMapping(skip_format_duplicates=True)
    for number in range(1, 2_001):
        original = f"Orang{number} Warga"
        record.update({"PERSON": {"*" * len(original): original}})
    stored = pickle.dumps(record)
    given = counting_replacers(monkeypatch)
    record = pickle.loads(stored)
    found = {"Orang7 Warga": "PERSON", "Orang1999 Warga": "PERSON", "Budi Santoso": "PERSON"}
    anonymizer = anonymizer_for(found, operators={"PERSON": MASK_ALL}, deanonymizer_mapping=record)
    output = anonymizer.anonymize("Surat dari Orang7 Warga untuk Orang1999 Warga dan Pak Budi Santoso.")
    seventh, last, new = re.fullmatch(r"Surat dari (\S+) untuk (\S+) dan Pak (\S+)\.", output).groups()
    assert (seventh, last) == ("************_7", "***************_1000") and new.startswith("*" * 12 + "_")
    # A model's answer: values in bold and quotes, the output quoted.
    reply = f'Ringkasan: **"{seventh}"** menulis ke "{last}", **"{new}"**. Kutipan: "{output}"'
    assert anonymizer.deanonymize(reply) == (
        'Ringkasan: **"Orang7 Warga"** menulis ke "Orang1999 Warga", **"Budi Santoso"**. Kutipan: '
        '"Surat dari Orang7 Warga untuk Orang1999 Warga dan Pak Budi Santoso."'
    )
    assert 0 < given[0] < 50
    assert record._compiled.direction(record, True)._whole is None and False not in record._compiled._directions


def test_a_text_full_of_marks_on_a_loaded_record_weighs_fewer_occurrences_than_the_record_has_keys(monkeypatch):
    # Every run of marks holds each shorter mask at every place: weighing
    # them all for overlaps would cost more than compiling the record.
    record = DeanonymizerMapping(skip_format_duplicates=True)
    for number in range(1, 2_001):
        original = f"Orang{number} Warga"
        record.update({"PERSON": {"*" * len(original): original}})
    record = pickle.loads(pickle.dumps(record))
    weighed = []
    overlap_as_long = text_anonymizer._overlap_as_long

    class Judge:
        def __init__(self, replacer):
            self.replacer = replacer

        def stands(self, text, spans):
            weighed.append(len(spans))
            return self.replacer.stands(text, spans)

    monkeypatch.setattr(text_anonymizer, "_overlap_as_long", lambda judge, *args: overlap_as_long(Judge(judge), *args))
    text = " ".join(["*" * length for length in range(12, 17)] + ["*" * 40] * 20)
    anonymizer = anonymizer_for({}, deanonymizer_mapping=record)
    assert anonymizer.deanonymize(text) == text_anonymizer._Direction(record, False).whole().replace(text)
    assert sum(weighed) < len(record.mapping["PERSON"])


def test_a_key_holding_white_space_stored_after_a_read_is_read_back():
    # A record whose keys hold no space is read in the pieces between spaces;
    # a key stored later may hold one.
    record = pickle.loads(pickle.dumps(large_record(2_000)))
    anonymizer = anonymizer_for({}, deanonymizer_mapping=record)
    assert anonymizer.deanonymize("<PERSON_7> dan Nama Samaran.") == "Orang7 Warga dan Nama Samaran."
    record.mapping["PERSON"]["Nama Samaran"] = "Budi"
    assert anonymizer.deanonymize("<PERSON_7> dan Nama Samaran.") == "Orang7 Warga dan Budi."
    assert False not in record._compiled._directions


@pytest.mark.parametrize("whole", [False, True], ids=["served", "whole"])
def test_an_original_held_by_several_keys_takes_the_last_key_where_the_first_stands(whole):
    # A caller's edit can give one original two keys; "budi" folds as "Budi"
    # and stands between them, so the rank of "Budi" decides.
    pairs = {"<PERSON_1>": "Budi", "<PERSON_2>": "budi", "<PERSON_3>": "Budi"}
    pairs.update({f"<PERSON_{number}>": f"Orang{number}" for number in range(4, 500)})
    record = pickle.loads(pickle.dumps(DeanonymizerMapping({"PERSON": pairs})))
    anonymizer = anonymizer_for({}, deanonymizer_mapping=record)
    if whole:
        anonymizer._replacers().direction(record, True).whole()
    assert anonymizer.anonymize("BUDI dan Orang7") == "<PERSON_3> dan <PERSON_7>"
    assert (record._compiled.direction(record, True)._whole is None) is not whole
    assert anonymizer.anonymizer_mapping["PERSON"]["Budi"] == "<PERSON_3>"


# Few letters, so that originals nest, overlap, fold alike ("s", "S", "ſ")
# and meet word and non-word edges.
_LOAD_ALPHABET = "asSſ_- <>"
# Masks: runs of one mark, numbered or not, in quotes and bold.
_MASK_ALPHABET = '*_2 "a<>'


@st.composite
def records_and_texts(draw, alphabet=_LOAD_ALPHABET):
    originals = draw(st.lists(st.text(alphabet, min_size=1, max_size=4), min_size=1, max_size=12))
    record = DeanonymizerMapping()
    for number, original in enumerate(originals):
        entity_type = draw(st.sampled_from(["PERSON", "LOCATION"]))
        record.mapping[entity_type][f"<{entity_type}_{number}>"] = original
        if draw(st.booleans()):
            record._record_redacted(entity_type, original + "a")
    pieces = draw(st.lists(st.one_of(st.sampled_from(originals), st.text(alphabet, max_size=3)), max_size=10))
    text = "".join(pieces)
    cuts = sorted(draw(st.lists(st.integers(0, len(text)), max_size=6, unique=True)))
    spans = [(start, end) for start, end in zip(cuts[::2], cuts[1::2]) if start < end]
    values = draw(st.lists(st.sampled_from(["<X_1>", "-", "a", ""]), min_size=len(spans), max_size=len(spans)))
    return record, text, [(start, end, value) for (start, end), value in zip(spans, values)]


@given(case=records_and_texts())
def test_a_short_text_is_served_as_by_the_whole_record(case):
    record, text, found = case
    direction = text_anonymizer._Direction(record, True)
    direction._searched = -10**9  # a budget that never runs out
    served = direction.for_text(text, [(start, end) for start, end, _ in found])
    assert direction._whole is None
    whole = text_anonymizer._Direction(record, True).whole()
    assert served.replace(text, found) == whole.replace(text, found)
    assert served.chosen(text, found) == whole.chosen(text, found)
    for start, end, value in found:
        original = text[start:end]
        assert served.replace(original, [(0, len(original), value)]) == whole.replace(
            original, [(0, len(original), value)]
        )


def read_in_order(record: DeanonymizerMapping, text: str, descending: bool):
    """The reader of `text` made of the keys that could stand in it, found in sorted order, without a budget."""
    compiled = text_anonymizer._CompiledMapping(record)
    compiled._read = -10**9  # a budget that never runs out
    pieces = text_anonymizer._pieces
    with mock.patch.object(text_anonymizer, "_pieces", lambda *args: sorted(pieces(*args), reverse=descending)):
        served = compiled.reader(record, text)
    assert not compiled._directions
    return served


@pytest.mark.parametrize("alphabet", [_LOAD_ALPHABET, _MASK_ALPHABET], ids=["words", "masks"])
@given(data=st.data())
def test_a_short_text_is_read_back_as_by_the_whole_record(alphabet, data):
    # The output is checked with the keys that could stand in it: the
    # originals of the drawn record serve as keys of every shape, found in
    # either order, whatever their order in the record.
    drawn, text, _ = data.draw(records_and_texts(alphabet))
    descending = data.draw(st.booleans())
    record = DeanonymizerMapping()
    for entity_type, pairs in drawn.mapping.items():
        for key, value in pairs.items():
            record.mapping[entity_type][value] = key
    served = read_in_order(record, text, descending)
    whole = text_anonymizer._Direction(record, False).whole()
    assert served.chosen(text) == whole.chosen(text)
    assert served.replace(text) == whole.replace(text)


@pytest.mark.parametrize(
    ("keys", "text", "restored"),
    [
        # Two keys as long standing over one another: the first in the type wins.
        (["-a", "a-"], "x -a- y", "x A- y"),
        (["a-", "-a"], "x -a- y", "x -A y"),
        (["*a", "a*"], '"*a*"', '"A*"'),
        # Apart, or where one cannot stand, their ranks choose nothing.
        (["-a", "a-"], "-a a-", "A B"),
        (["****", "**_2"], '"****_2" "****"', '"****_2" "A"'),
    ],
)
@pytest.mark.parametrize("descending", [False, True], ids=["found-ascending", "found-descending"])
def test_keys_standing_over_one_another_are_ranked_as_in_the_record(keys, text, restored, descending):
    record = DeanonymizerMapping()
    for key, original in zip(keys, "AB"):
        record.mapping["PERSON"][key] = original
    served = read_in_order(record, text, descending)
    assert served.replace(text) == restored
    assert served.chosen(text) == text_anonymizer._Direction(record, False).whole().chosen(text)


@given(case=records_and_texts(), keys_of_every_shape=st.booleans())
def test_a_loaded_record_deanonymizes_a_short_text_as_the_whole_record(case, keys_of_every_shape):
    # As a service restores a model's answer: unpickled, a new instance, one
    # deanonymize. Both forms of the drawn record serve as keys; pairs that
    # cannot stand in the text make it large beside the text.
    drawn, text, _ = case
    record = DeanonymizerMapping()
    for entity_type, pairs in drawn.mapping.items():
        for key, value in pairs.items():
            record.mapping[entity_type].update({value: key} if keys_of_every_shape else {key: value})
    record.mapping["OTHER"].update({f"<OTHER_{number}>": f"Orang{number}" for number in range(1_000)})
    whole = text_anonymizer._Direction(record, False).whole()
    loaded = pickle.loads(pickle.dumps(record))
    assert TextAnonymizer(StubAnalyzer(), deanonymizer_mapping=loaded).deanonymize(text) == whole.replace(text)
    assert False not in loaded._compiled._directions


@pytest.mark.parametrize(
    ("values", "kwargs", "text"),
    [
        # Equal in str.lower(), not in the replacers' comparison.
        ({"İsmail": "PERSON", "i\u0307smail": "PERSON"}, {}, "İsmail dan i\u0307smail"),
        ({"İsmail": "PERSON", "i\u0307smail": "PERSON"}, {"add_default_faker_operators": True},
         "İsmail dan i\u0307smail"),
        # Values made only of angle brackets.
        ({"Budi": "PERSON", "Ani": "PERSON"}, {"operators": {"PERSON": replace_with(">")}}, "Budi dan Ani"),
        ({"Budi": "PERSON", "Ani": "PERSON"},
         {"operators": {"PERSON": OperatorConfig("mask", {"masking_char": "<", "chars_to_mask": 9, "from_end": False})}},
         "Budi dan Ani"),
    ],
)
def test_every_found_original_is_recorded_under_a_value_that_restores_it(values, kwargs, text):
    anonymizer = anonymizer_for(values, **kwargs)
    result = anonymizer.anonymize(text)
    assert anonymizer.deanonymize(result) == text
    pairs = anonymizer.deanonymizer_mapping["PERSON"]
    assert "" not in pairs and sorted(pairs.values()) == sorted(values)


def test_a_kept_value_is_kept_whole():
    anonymizer = anonymizer_for({"ref_1234": "CODE"}, operators={"CODE": OperatorConfig("keep")})
    assert anonymizer.anonymize("Kode ref_1234") == "Kode ref_1234"
    assert anonymizer.deanonymizer_mapping == {"CODE": {"ref_1234": "ref_1234"}}


LONG_NUMBER = "9" * 5000


@pytest.mark.parametrize(
    "kwargs",
    [
        lambda: {"operators": {"CODE": OperatorConfig("keep")}, "skip_format_duplicates": True},
        lambda: {"operators": {"CODE": custom(f"<PERSON_{LONG_NUMBER}>")}, "skip_format_duplicates": True},
        lambda: {"deanonymizer_mapping": DeanonymizerMapping(
            json.loads(json.dumps({"PERSON": {f"<PERSON_{LONG_NUMBER}>": "Ani"}})))},
    ],
    ids=["keep", "custom", "json"],
)
def test_a_number_of_thousands_of_digits_is_never_the_highest(kwargs):
    anonymizer = anonymizer_for({f"x_{LONG_NUMBER}": "CODE", "Budi": "PERSON"}, **kwargs())
    texts = [f"x_{LONG_NUMBER} dan Budi", "Siti"]
    results = []
    for text in texts:
        results.append(anonymizer.anonymize(text))
        anonymizer._analyzer.values = {"Siti": "PERSON"}
    assert [anonymizer.deanonymize(result) for result in results] == texts
    assert re.fullmatch(r"<PERSON(_[1-9])?>", results[1])


# --- construction, operators, mapping ownership --------------------------------------


@pytest.mark.parametrize(
    ("kwargs", "expected_skip"),
    [
        ({}, False),
        ({"skip_format_duplicates": True}, True),
        ({"skip_format_duplicates": None}, False),
        ({"skip_format_duplicates": None, "operators": {}}, True),
        ({"skip_format_duplicates": None, "add_default_faker_operators": True}, False),
    ],
)
def test_skip_flag_resolution(kwargs, expected_skip):
    anonymizer = TextAnonymizer(StubAnalyzer(), **kwargs)
    assert anonymizer.skip_format_duplicates is expected_skip
    assert anonymizer._deanonymizer_mapping.skip_format_duplicates is expected_skip


def test_faker_flag_replaces_given_operators():
    given = {"PERSON": custom("X")}
    anonymizer = anonymizer_for({"Budi": "PERSON", "Kota": "MY_TYPE"}, operators=given,
                                add_default_faker_operators=True, faker_seed=1)
    assert all(config.operator_name == "custom" for config in anonymizer.operators.values())
    assert anonymizer.operators["PERSON"] is not given["PERSON"]
    result = anonymizer.anonymize("Budi di Kota")
    assert "Budi" not in result and "X" not in result and "<MY_TYPE_1>" in result


def test_operators_are_held_and_changed_in_place():
    given = {"PERSON": custom("Joko")}
    anonymizer = anonymizer_for({"Budi": "PERSON"}, operators=given)
    anonymizer.remove_all_operators()
    assert anonymizer.operators == {} and anonymizer.operators is given and given == {}
    assert anonymizer.anonymize("Budi") == "<PERSON_1>"
    replacement = {"PERSON": custom("Joko")}
    anonymizer.add_operators(replacement)
    assert anonymizer.operators is replacement
    anonymizer.add_operators({"LOCATION": custom("Kota")})
    assert set(replacement) >= {"PERSON", "LOCATION"}
    none = TextAnonymizer(StubAnalyzer())
    none.remove_all_operators()
    assert none.operators is None


def mask(chars_to_mask, masking_char="*", **extra) -> OperatorConfig:
    return OperatorConfig("mask", {"masking_char": masking_char, "chars_to_mask": chars_to_mask, "from_end": False,
                                   **extra})


MISSHAPEN_OPERATORS = [
    pytest.param("replace", TypeError, "operators must be a dict of entity type to OperatorConfig, not str",
                 id="not-a-dict"),
    pytest.param({"PERSON": "replace"}, TypeError, "operators['PERSON'] must be an OperatorConfig, not str",
                 id="name-only"),
    pytest.param({"PERSON": {"type": "mask"}}, TypeError, "operators['PERSON'] must be an OperatorConfig, not dict",
                 id="json-form"),
    pytest.param({5: OperatorConfig("redact")}, TypeError, "keys must be entity types (str), not int", id="key-int"),
    pytest.param({"PERSON": OperatorConfig("replace", [("new_value", "X")])}, TypeError,
                 "operators['PERSON'] parameters must be a dict, not list", id="params-list"),
    pytest.param({"PERSON": mask(-4)}, ValueError, "chars_to_mask must be a positive int", id="mask-negative"),
    pytest.param({"PERSON": mask(0)}, ValueError, "chars_to_mask must be a positive int", id="mask-zero"),
    pytest.param({"PERSON": mask(True)}, ValueError, "chars_to_mask must be a positive int", id="mask-bool"),
    pytest.param({"PERSON": mask(4, "")}, ValueError, "masking_char must be one character", id="mask-empty-char"),
    pytest.param({"PERSON": mask(4, "**")}, ValueError, "operators['PERSON'] (mask): Invalid input, masking_char",
                 id="mask-two-chars"),
    pytest.param({"PERSON": OperatorConfig("mask", {"masking_char": "*", "chars_to_mask": 4})}, ValueError,
                 "Expected parameter from_end", id="mask-no-from-end"),
    pytest.param({"PERSON": OperatorConfig("masc")}, ValueError,
                 "operators['PERSON'] names no anonymize operator of the engine: 'masc'", id="unknown-name"),
    pytest.param({"PERSON": OperatorConfig("decrypt", {"key": "A" * 16})}, ValueError,
                 "names no anonymize operator", id="deanonymize-operator"),
    pytest.param({"PERSON": OperatorConfig("encrypt", {"key": "pendek"})}, ValueError,
                 "key must be of length 128, 192 or 256 bits", id="encrypt-short-key"),
    pytest.param({"PERSON": OperatorConfig("hash", {"hash_type": "md5"})}, ValueError, "hash_type",
                 id="hash-unknown-type"),
    pytest.param({"PERSON": OperatorConfig("custom", {"lambda": "Joko"})}, ValueError,
                 "operators['PERSON']: a custom operator's 'lambda' must be callable", id="custom-not-callable"),
    # A parameter the operator does not read would be ignored, and the spans
    # silently get another value; one per operator of the library.
    pytest.param({"PERSON": OperatorConfig("replace", {"new_val": "X"})}, ValueError,
                 "operators['PERSON'] (replace) takes no parameter 'new_val'", id="replace-misspelt"),
    pytest.param({"PERSON": mask(4, form_end=True)}, ValueError,
                 "operators['PERSON'] (mask) takes no parameter 'form_end'", id="mask-misspelt"),
    pytest.param({"PERSON": OperatorConfig("hash", {"hash_type": "sha512", "garam": "x" * 16})}, ValueError,
                 "operators['PERSON'] (hash) takes no parameter 'garam'", id="hash-misspelt"),
    pytest.param({"PERSON": OperatorConfig("encrypt", {"kunci": "A" * 16})}, ValueError,
                 "operators['PERSON'] (encrypt) takes no parameter 'kunci'", id="encrypt-misspelt"),
    pytest.param({"PERSON": OperatorConfig("custom", {"lambda": str.upper, "new_value": "X"})}, ValueError,
                 "operators['PERSON'] (custom) takes no parameter 'new_value'", id="custom-extra"),
    pytest.param({"PERSON": OperatorConfig("redact", {"new_value": "X"})}, ValueError,
                 "operators['PERSON'] (redact) takes no parameter 'new_value'", id="redact-extra"),
    pytest.param({"PERSON": OperatorConfig("keep", {"from_end": True})}, ValueError,
                 "operators['PERSON'] (keep) takes no parameter 'from_end'", id="keep-extra"),
    pytest.param({"PERSON": OperatorConfig("surrogate_ahds", {"endpont": "https://127.0.0.1"})}, ValueError,
                 "operators['PERSON'] (surrogate_ahds) takes no parameter 'endpont'", id="surrogate-misspelt"),
    pytest.param({"PERSON": OperatorConfig("replace", {1: "X"})}, ValueError,
                 "operators['PERSON'] (replace) takes no parameter of type int", id="parameter-not-str"),
    # The hash operator's algorithms are values of "hash_type", not parameters.
    pytest.param({"PERSON": OperatorConfig("hash", {"sha256": "garam-rahasia-kami"})}, ValueError,
                 "operators['PERSON'] (hash) takes no parameter 'sha256'", id="hash-algorithm-as-parameter"),
    pytest.param({"PERSON": OperatorConfig("hash", {"hash_type": "sha256", "sha512": True})}, ValueError,
                 "operators['PERSON'] (hash) takes no parameter 'sha512'", id="hash-algorithm-as-flag"),
    # The library would refuse these only at the first value, giving the salt's length.
    pytest.param({"PERSON": OperatorConfig("hash", {"salt": "garam-rahasia"})}, ValueError,
                 "operators['PERSON']: a hash's salt must be at least 16 bytes", id="hash-short-salt"),
    pytest.param({"PERSON": OperatorConfig("hash", {"hash_type": "sha512", "salt": b"garam-rahasia"})}, ValueError,
                 "operators['PERSON']: a hash's salt must be at least 16 bytes", id="hash-short-salt-bytes"),
    pytest.param({"PERSON": OperatorConfig("hash", {"salt": ""})}, ValueError,
                 "operators['PERSON']: a hash's salt must be at least 16 bytes", id="hash-empty-salt"),
    pytest.param({"PERSON": OperatorConfig("hash", {"salt": "garam-rahasia-\ud800kami"})}, ValueError,
                 "operators['PERSON']: a hash's salt must be encodable as UTF-8", id="hash-salt-surrogate"),
    pytest.param({"PERSON": OperatorConfig("hash", {"salt": None})}, TypeError,
                 "operators['PERSON']: a hash's salt must be str or bytes, not NoneType", id="hash-salt-none"),
]


@pytest.mark.parametrize(("operators", "error", "message"), MISSHAPEN_OPERATORS)
def test_misshapen_operators_are_refused_where_given(operators, error, message):
    with pytest.raises(error, match=re.escape(message)) as refused:
        anonymizer_for({"Budi": "PERSON"}, operators=operators)
    # Never a value: a salt or a key is a secret.
    values = [value.decode() if isinstance(value, bytes) else value
              for config in (operators.values() if isinstance(operators, dict) else ())
              if isinstance(config, OperatorConfig) and isinstance(config.params, dict)
              for value in config.params.values() if isinstance(value, (str, bytes)) and len(value) > 4]
    assert not [value for value in values if value in str(refused.value)]
    # Taken by add_operators as a whole or not at all.
    held = {"LOCATION": custom("Kota")}
    anonymizer = anonymizer_for({"Budi": "PERSON", "Medan": "LOCATION"}, operators=held)
    added = {"EMAIL_ADDRESS": custom("a@contoh.id"), **operators} if isinstance(operators, dict) else operators
    with pytest.raises(error, match=re.escape(message)):
        anonymizer.add_operators(added)
    assert list(held) == ["LOCATION"] and anonymizer.operators is held
    assert anonymizer.anonymize("Budi di Medan") == "<PERSON_1> di Kota"


class Initials(Operator):
    """An operator the caller registers with the engine."""

    def operate(self, text=None, params=None):
        return "".join(word[0] for word in text.split()) + "."

    def validate(self, params=None):
        pass

    def operator_name(self):
        return "initials"

    def operator_type(self):
        return OperatorType.Anonymize


def test_valid_operators_are_taken_without_running_them():
    engine = AnonymizerEngine()
    engine.add_anonymizer(Initials)
    calls = []

    def counting(found):
        calls.append(found)
        return "Joko"

    # An operator of another maker may read any parameter.
    operators = {"PERSON": OperatorConfig("initials", {"separator": "."}), "PHONE_NUMBER": mask(4, from_end=True)}
    anonymizer = anonymizer_for({"Budi Santoso": "PERSON", "081234567890": "PHONE_NUMBER", "Medan": "LOCATION"},
                                operators=operators, anonymizer_engine=engine)
    # A fake-data generator would draw a value for a check that runs the function.
    anonymizer.add_operators({"LOCATION": OperatorConfig("custom", {"lambda": counting})})
    assert calls == []
    assert anonymizer.anonymize("Budi Santoso, 081234567890, Medan") == "BS., 08123456****, Joko"


@pytest.mark.parametrize(
    "config",
    [
        OperatorConfig("replace", {"new_value": "[NAMA]", "entity_type": "PERSON"}),
        OperatorConfig("hash", {"hash_type": "sha512", "salt": "garam-enam-belas!"}),
        OperatorConfig("hash", {"salt": "é" * 8}),  # 16 bytes in UTF-8
        OperatorConfig("hash", {"salt": bytearray(16)}),
        OperatorConfig("encrypt", {"key": "A" * 16}),
        OperatorConfig("redact"),
        OperatorConfig("keep", {}),
    ],
    ids=lambda config: config.operator_name,
)
def test_every_parameter_a_library_operator_reads_is_taken(config):
    anonymizer = anonymizer_for({"Budi": "PERSON"}, operators={"PERSON": config})
    anonymizer.anonymize("Budi datang")
    assert list(anonymizer.deanonymizer_mapping["PERSON"].values()) == ["Budi"]


CHANGES_AFTER_GIVEN = [
    pytest.param(lambda operators: operators["PERSON"].params.update(chars_to_mask=-1), ValueError,
                 "chars_to_mask must be a positive int", id="mask-made-negative"),
    pytest.param(lambda operators: operators.update(PERSON="replace"), TypeError,
                 "operators['PERSON'] must be an OperatorConfig, not str", id="name-put-in"),
    pytest.param(lambda operators: operators.update(LOCATION=OperatorConfig("masc")), ValueError,
                 "names no anonymize operator", id="unknown-name-put-in"),
    pytest.param(lambda operators: operators["PERSON"].params.update(form_end=True), ValueError,
                 "operators['PERSON'] (mask) takes no parameter 'form_end'", id="mask-misspelt-added"),
    pytest.param(lambda operators: operators.update(PERSON=OperatorConfig("hash", {"salt": "garam-rahasia"})),
                 ValueError, "a hash's salt must be at least 16 bytes", id="hash-short-salt-put-in"),
]


@pytest.mark.parametrize(("change", "error", "message"), CHANGES_AFTER_GIVEN)
def test_operators_changed_after_they_were_given_are_checked_before_use(change, error, message):
    operators = {"PERSON": mask(20)}
    anonymizer = anonymizer_for({"Budi": "PERSON", "Ani": "PERSON"}, operators=operators)
    first = anonymizer.anonymize("Budi datang")
    change(operators)
    with pytest.raises(error, match=re.escape(message)):
        anonymizer.anonymize("Ani datang")
    assert anonymizer.deanonymizer_mapping == {"PERSON": {"****": "Budi"}}
    assert anonymizer.deanonymize(first) == "Budi datang"


def test_construction_refuses_a_plain_mapping_and_a_missing_analyzer():
    saved = json.loads(json.dumps({"PERSON": {"<PERSON_1>": "Budi"}}))
    for plain in (saved, {}):
        with pytest.raises(TypeError, match=re.escape("deanonymizer_mapping must be a DeanonymizerMapping or None, "
                                                      "not dict")) as refused:
            anonymizer_for({}, deanonymizer_mapping=plain)
    # The way the message shows works.
    assert "deanonymizer_mapping=DeanonymizerMapping(mapping=data)" in str(refused.value)
    anonymizer = anonymizer_for({}, deanonymizer_mapping=DeanonymizerMapping(mapping=saved))
    assert anonymizer.deanonymize("<PERSON_1> datang") == "Budi datang"
    with pytest.raises(TypeError, match=re.escape("text_analyzer must be a BaseTextAnalyzer (an object with an "
                                                  "analyze method), not NoneType")):
        TextAnonymizer(None)
    # A class has an `analyze` too, which would fail only at the first call.
    with pytest.raises(TypeError, match=re.escape("text_analyzer must be an analyzer instance, not the class "
                                                  "StubAnalyzer: pass StubAnalyzer(...)")):
        TextAnonymizer(StubAnalyzer)
    # Only `analyze` is used: any object with one serves.
    duck = TextAnonymizer(types.SimpleNamespace(analyze=lambda **kwargs: [RecognizerResult("PERSON", 0, 4, 0.9)]))
    assert duck.anonymize("Budi datang") == "<PERSON_1> datang"


def test_properties_are_fresh_copies():
    anonymizer = anonymizer_for({"Budi": "PERSON"})
    anonymizer.anonymize("Budi")
    first = anonymizer.deanonymizer_mapping
    first["PERSON"]["<PERSON_1>"] = "lain"
    inverse = anonymizer.anonymizer_mapping
    inverse["PERSON"].clear()
    assert anonymizer.deanonymizer_mapping == {"PERSON": {"<PERSON_1>": "Budi"}}
    assert anonymizer.anonymizer_mapping == {"PERSON": {"Budi": "<PERSON_1>"}}
    assert anonymizer.deanonymizer_mapping is not anonymizer.deanonymizer_mapping


def test_anonymizer_mapping_inverts_later_pair_first_position():
    record = DeanonymizerMapping({"PERSON": {"<A>": "Budi", "<B>": "Ani", "<C>": "Budi"}})
    anonymizer = TextAnonymizer(StubAnalyzer(), deanonymizer_mapping=record)
    assert list(anonymizer.anonymizer_mapping["PERSON"].items()) == [("Budi", "<C>"), ("Ani", "<B>")]
    assert anonymizer.anonymize("Budi dan Ani") == "<C> dan <B>"


def test_given_engine_and_mapping_are_held_and_reset_drops_the_mapping():
    engine = AnonymizerEngine()
    record = DeanonymizerMapping()
    anonymizer = anonymizer_for({"Budi": "PERSON"}, anonymizer_engine=engine, deanonymizer_mapping=record,
                                skip_format_duplicates=True)
    assert anonymizer.anonymizer is engine
    anonymizer.anonymize("Budi")
    assert record.data == {"PERSON": {"<PERSON_1>": "Budi"}}  # the record numbers: its own flag is False
    anonymizer.reset_deanonymizer_mapping()
    assert record.data == {"PERSON": {"<PERSON_1>": "Budi"}}
    assert anonymizer._deanonymizer_mapping.skip_format_duplicates is True
    assert anonymizer.deanonymize("<PERSON_1>") == "<PERSON_1>"
    anonymizer._analyzer.values = {"Ani": "PERSON"}
    assert anonymizer.anonymize("Budi dan Ani") == "Budi dan <PERSON>"


def test_mapping_shared_between_instances_and_changed_behind_their_back():
    record = DeanonymizerMapping(skip_format_duplicates=True)
    first = anonymizer_for({"Ani": "PERSON"}, deanonymizer_mapping=record)
    second = anonymizer_for({"Budi": "PERSON"}, deanonymizer_mapping=record)
    assert first.anonymize("Ani") == "<PERSON>"
    assert second.deanonymize("<PERSON>") == "Ani"
    # The shared placeholder keeps standing for Ani: Budi takes the next free number.
    assert second.anonymize("Budi") == "<PERSON_2>"
    first._analyzer.values = {}
    assert first.anonymize("Ani dan Budi") == "<PERSON> dan <PERSON_2>"
    assert first.deanonymize("<PERSON> <PERSON_2>") == "Ani Budi"
    record.mapping = {"LOCATION": {"<L>": "Medan"}}
    assert first.anonymize("Budi di Medan") == "Budi di <L>"
    record.mapping["LOCATION"]["<M>"] = "Bogor"
    assert first.deanonymize("<L> <M>") == "Medan Bogor"


def test_entity_type_created_empty_keeps_its_place_in_the_order():
    record = DeanonymizerMapping()
    anonymizer = TextAnonymizer(StubAnalyzer(), deanonymizer_mapping=record)
    record.update({"PERSON": {"<PERSON>": "Ani"}})
    assert anonymizer.anonymize("Ani") == "<PERSON_1>"
    # "Budi" is taken by PERSON, so LOCATION is created without a pair.
    record.update({"PERSON": {"<PERSON>": "Budi"}, "LOCATION": {"<LOCATION>": "Budi"}})
    record.update({"ORGANIZATION": {"<ORGANIZATION>": "Cahya"}})
    assert anonymizer.anonymize("Cahya") == "<ORGANIZATION_1>"
    record.update({"LOCATION": {"<LOCATION>": "cahya"}})
    # Equal lengths go by the mapping's order, where LOCATION stands before ORGANIZATION.
    assert anonymizer.anonymize("Cahya") == "<LOCATION_1>"


# --- component entry -------------------------------------------------------------


class RecordingAnonymizer(BaseTextAnonymizer):
    def __init__(self) -> None:
        self.calls: list[tuple[str, dict]] = []

    def anonymize(self, **kwargs):
        self.calls.append(("anonymize", kwargs))
        return "anonymized"

    def deanonymize(self, **kwargs):
        self.calls.append(("deanonymize", kwargs))
        return "deanonymized"


DEFAULTS = dict(entities=None, language="id", conflict_resolution=None, analyzer_score_threshold=0.46)


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({"text": " Budi "}, ("anonymize", dict(text=" Budi ", **DEFAULTS))),
        ({"text": "Budi", "operation": "anonymize", "language": None, "allow_list": ["x"], "regex_flags": 0},
         ("anonymize", dict(DEFAULTS, text="Budi", language=None))),
        ({"text": "Budi", "operation": Operation.ANONYMIZE, "entities": ["PERSON"], "analyzer_score_threshold": 0.1},
         ("anonymize", dict(DEFAULTS, text="Budi", entities=["PERSON"], analyzer_score_threshold=0.1))),
        ({"text": "<P>", "operation": "deanonymize", "entities": ["PERSON"]}, ("deanonymize", {"text": "<P>"})),
        ({"text": "<P>", "operation": Operation.DEANONYMIZE}, ("deanonymize", {"text": "<P>"})),
    ],
)
def test_execute_dispatch(kwargs, expected):
    component = RecordingAnonymizer()
    result = asyncio.run(component.execute(**kwargs))
    assert component.calls == [expected]
    assert result == expected[0] + "d"
    assert asyncio.run(component._run(**kwargs)) == result


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({}, "non-empty `text` key"),
        ({"text": ""}, "non-empty `text` key"),
        ({"text": " \n\t "}, "non-empty `text` key"),
        ({"text": 12}, "non-empty `text` key"),
        ({"text": None, "operation": "deanonymize"}, "non-empty `text` key"),
        ({"text": "Budi", "operation": "ANONYMIZE"}, "'anonymize', 'deanonymize'"),
        ({"text": "Budi", "operation": None}, "'anonymize', 'deanonymize'"),
        ({"text": "Budi", "operation": "anonymise"}, "'anonymize', 'deanonymize'"),
    ],
)
def test_execute_rejects_bad_input(kwargs, message):
    component = RecordingAnonymizer()
    for entry in (component.execute, component._run):
        with pytest.raises(ValueError, match=re.escape(message)):
            asyncio.run(entry(**kwargs))
    assert component.calls == []


def test_component_is_abstract():
    with pytest.raises(TypeError):
        BaseTextAnonymizer()


def test_execute_round_trip_on_text_anonymizer():
    anonymizer = anonymizer_for({"Budi": "PERSON"})
    anonymized = asyncio.run(anonymizer.execute(text="Halo Budi"))
    assert anonymized == "Halo <PERSON_1>"
    assert asyncio.run(anonymizer.execute(text=anonymized, operation="deanonymize")) == "Halo Budi"


# --- end to end -----------------------------------------------------------------


@pytest.fixture(scope="module")
def text_analyzer(request):
    from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

    return TextAnalyzer(nlp_configuration=request.getfixturevalue("offline_nlp_configuration"))


def test_end_to_end_with_text_analyzer(text_analyzer):
    anonymizer = TextAnonymizer(text_analyzer)
    text = "Hubungi saya di +62 812-3456-7890 atau kirim surel ke budi.santoso@contoh.co.id ya."
    anonymized = anonymizer.anonymize(text)
    assert "3456" not in anonymized and "budi.santoso" not in anonymized
    assert set(anonymizer.deanonymizer_mapping) >= {"PHONE_NUMBER", "EMAIL_ADDRESS"}
    assert anonymizer.deanonymize(anonymized) == text


ROUND_TRIP_AND_EXIT = """
import json, os, sys, threading
from pelk_privacy.pii_detector import TextAnalyzer, TextAnonymizer

analyzer = TextAnalyzer(nlp_configuration=json.loads(sys.argv[1]))
text = "Hubungi saya di +62 812-3456-7890 atau kirim surel ke budi.santoso@contoh.co.id ya."

def round_trip(anonymizer):
    assert anonymizer.deanonymize(anonymizer.anonymize(text)) == text

for faker in (False, True):
    round_trip(TextAnonymizer(analyzer, add_default_faker_operators=faker))

# A worker that still holds an anonymizer when the process ends, as worker
# threads waiting for more work do; a forked child leaves it behind too.
ready, stop = threading.Event(), threading.Event()
def worker():
    anonymizer = TextAnonymizer(analyzer, add_default_faker_operators=True)
    round_trip(anonymizer)
    ready.set()
    stop.wait()
threading.Thread(target=worker, daemon=True).start()
ready.wait()
pid = os.fork()
if pid == 0:
    round_trip(TextAnonymizer(analyzer))
    sys.exit(0)
assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
print("done")
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_process_that_used_the_anonymizer_exits_without_leak_reports(offline_nlp_configuration):
    completed = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", ROUND_TRIP_AND_EXIT,
         json.dumps(offline_nlp_configuration)],
        capture_output=True, text=True, timeout=300,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip() == "done"
    assert "leaked" not in completed.stderr


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"analyzer_score_threshold": 46}, ValueError, "score_threshold must be a number from 0 to 1, got 46"),
        ({"analyzer_score_threshold": 1.5}, ValueError, "got 1.5"),
        ({"analyzer_score_threshold": float("nan")}, ValueError, "got nan"),
        ({"text": "NIK 3171015508900001".encode()}, TypeError, "'text' must be str, not bytes"),
        ({"entities": "ID_KTP"}, TypeError, "entities must be a list of entity types, not str"),
        ({"allow_list": "3171015508900001"}, TypeError, "allow_list must be a list of words, not str"),
        ({"language": "fr"}, ValueError, "language 'fr' has no recognizers"),
        # An unknown strategy would silently run the default one.
        ({"conflict_resolution": "bogus"}, ValueError,
         "conflict_resolution must be one of 'merge_similar_or_contained', 'remove_intersections' or None, got 'bogus'"),
        ({"conflict_resolution": 5}, TypeError, "conflict_resolution must be a ConflictResolutionStrategy or None, not int"),
    ],
)
def test_anonymize_refuses_bad_input_before_recording_anything(text_analyzer, kwargs, error, message):
    anonymizer = TextAnonymizer(text_analyzer)
    text = "NIK 3171015508900001, surel budi.santoso@contoh.co.id"
    with pytest.raises(error, match=re.escape(message)):
        anonymizer.anonymize(**{"text": text, **kwargs})
    assert anonymizer.deanonymizer_mapping == {}
    assert "3171015508900001" not in anonymizer.anonymize(text)  # the instance stays usable


def test_allow_list_given_as_an_iterator_is_handed_on_as_a_list():
    # Any analyzer may test each finding against it, which would use an iterator up.
    analyzer = StubAnalyzer({"Budi": "PERSON"})
    TextAnonymizer(analyzer).anonymize("Budi", allow_list=(word for word in ["Budi", "Ani"]))
    assert analyzer.calls[0]["allow_list"] == ["Budi", "Ani"]


class _OwnStr(str):
    def __str__(self) -> str:
        return "something else"


@pytest.mark.parametrize(
    ("given", "strategy"),
    [
        (None, None),
        (ConflictResolutionStrategy.REMOVE_INTERSECTIONS, ConflictResolutionStrategy.REMOVE_INTERSECTIONS),
        ("remove_intersections", ConflictResolutionStrategy.REMOVE_INTERSECTIONS),
        (_OwnStr("merge_similar_or_contained"), ConflictResolutionStrategy.MERGE_SIMILAR_OR_CONTAINED),
    ],
)
def test_strategy_and_text_reach_the_steps_as_the_library_takes_them(monkeypatch, given, strategy):
    received = []
    real = text_anonymizer.remove_conflicts
    monkeypatch.setattr(
        text_anonymizer, "remove_conflicts", lambda engine, results, chosen: received.append(chosen) or real(engine, results, chosen)
    )
    analyzer = StubAnalyzer({"Budi": "PERSON"})
    anonymizer = TextAnonymizer(analyzer)
    anonymized = anonymizer.anonymize(_OwnStr("Budi datang"), conflict_resolution=given)
    assert (anonymized, type(anonymized)) == ("<PERSON_1> datang", str)
    assert received == [strategy] and type(analyzer.calls[0]["text"]) is str
    restored = anonymizer.deanonymize(_OwnStr(anonymized))
    assert (restored, type(restored)) == ("Budi datang", str)
    assert type(anonymizer.deanonymize(_OwnStr("tanpa nilai"))) is str


# --- against the sequential passes, as the mapping grows ---------------------------

ENTITY_TYPES = ["PERSON", "LOCATION", "ORGANIZATION"]
# Small pools, so that one original or one fake value lands under several
# entity types and in several letter cases, and originals overlap.
originals = st.one_of(st.sampled_from(["Ani", "ANI", "ani budi", "Budi", "ſusi", "SUSI", "Ani Budi"]), terms)
fake_values = st.sampled_from(["Joko", "JOKO", "Joko Widi", "Widi", "<X>"])
batches = st.lists(
    st.dictionaries(
        st.sampled_from(ENTITY_TYPES),
        st.lists(st.tuples(st.one_of(fake_values, st.none()), originals), min_size=1, max_size=3),
        min_size=1,
    ),
    min_size=1,
    max_size=4,
)
# The words of each batch's text: an index picks a key or an original of the
# record as it stands then, a string stands for itself.
texts = st.lists(st.lists(st.one_of(st.integers(0, 63), terms), max_size=6), min_size=4, max_size=4)


def reading_pairs(anonymizer: TextAnonymizer) -> list[tuple[str, str]]:
    """The record's (value, original) pairs in the order the sequential passes read them back: longest first."""
    return sorted(
        ((a, o) for values in anonymizer.deanonymizer_mapping.values() for a, o in values.items() if a),
        key=lambda pair: -len(pair[0]),
    )


@given(batches=batches, skip=st.booleans(), texts=texts)
@example(
    # "Joko Widi", the passes' answer, would read back as "Ani" (a LOCATION key).
    batches=[{"PERSON": [("Joko", "Ani"), ("Widi", "1")]}, {"LOCATION": [("Joko Widi", "Ani")]}],
    skip=False,
    texts=[[], ["Ani", "1"]],
)
def test_growing_mapping_agrees_with_sequential_passes(batches, skip, texts):
    record = DeanonymizerMapping(skip_format_duplicates=skip)
    anonymizer = TextAnonymizer(StubAnalyzer(), deanonymizer_mapping=record)
    for batch, words in zip(batches, texts):
        # Placeholders as one call's mapping numbers them; without the record's
        # numbering they collide with earlier calls and replace their originals.
        record.update(
            {
                et: {fake or f"<{et}_{i}>": original for i, (fake, original) in enumerate(pairs, 1)}
                for et, pairs in batch.items()
            }
        )
        pieces = [*(v for values in record.mapping.values() for v in values.values()),
                  *(k for values in record.mapping.values() for k in values)]
        text = " ".join(word if isinstance(word, str) else pieces[word % len(pieces)] for word in words)

        pairs = sorted(
            ((o, a) for values in anonymizer.anonymizer_mapping.values() for o, a in values.items() if o),
            key=lambda pair: -len(pair[0]),
        )
        expected, clean = sequential(text, pairs)
        # A value given out that stands in the text is recorded as an original of its own.
        holds_values = anonymizer.deanonymize(text) != text
        # Values put side by side can spell another key ("Joko" "Widi" beside a
        # key "Joko Widi"): where the passes' answer would not read back, the
        # anonymizer puts placeholders instead.
        reads_back = fold(sequential(expected, reading_pairs(anonymizer), glue_bracketed=True)[0]) == fold(text)
        result = anonymizer.anonymize(text)
        if clean and not holds_values and reads_back:
            assert result == expected
        assert fold(anonymizer.deanonymize(result)) == fold(text)

        expected, clean = sequential(text, reading_pairs(anonymizer), glue_bracketed=True)
        result = anonymizer.deanonymize(text)
        if clean:
            assert result == expected


# --- random sequences of calls and record edits, checked after every step ---------------

# A long local run: PELK_ANONYMIZER_CASES=50000, and PELK_ANONYMIZER_FIRST to start
# at another seed (to split a run over processes).
CASES = int(os.environ.get("PELK_ANONYMIZER_CASES", "400"))
FIRST = int(os.environ.get("PELK_ANONYMIZER_FIRST", "0"))


def test_random_sequences_keep_every_promise():
    for seed in range(FIRST, FIRST + CASES):
        plan = draw_plan(seed)
        failure = first_failure(plan)
        assert failure is None, f"case {seed}: {failure}\nsmallest plan: {pprint.pformat(shrink(plan, failure.kind))}"


# --- the operator step against the engine's own -------------------------------------


@given(results=result_sets, data=st.data())
def test_operator_step_agrees_with_the_engine(results, data):
    text = data.draw(st.text(alphabet="ab .", min_size=22, max_size=22))
    engine = AnonymizerEngine()
    resolved = engine._merge_entities_with_whitespace_between(
        text, engine._remove_conflicts_and_get_text_manipulation_data(results, None)
    )
    resolved = [result for result in resolved if result.start < result.end]
    expected = engine._operate(text, engine._copy_recognizer_results(resolved), {"DEFAULT": OperatorConfig("replace")},
                               OperatorType.Anonymize)
    anonymizer = TextAnonymizer(StubAnalyzer())
    covered, got = _span_values.operate(
        text, resolved, anonymizer._deanonymizer_mapping, anonymizer._replacers, engine, None
    )
    pieces, cursor = [], 0
    for part, item in zip(covered, got.items):
        pieces += [text[cursor : part.start], item.text]
        cursor = part.end
    assert "".join(pieces) + text[cursor:] == expected.text
    assert sorted((i.start, i.end, i.entity_type, i.text) for i in got.items) == sorted(
        (i.start, i.end, i.entity_type, i.text) for i in expected.items if i.start < i.end or i.text
    )


# --- every output restores exactly ------------------------------------------------------

PEOPLE = {"Siti": "PERSON", "Budi Santoso": "PERSON", "Budi": "PERSON", "Ani": "PERSON"}


@pytest.mark.parametrize(
    ("operators", "texts"),
    [
        # A mask given out earlier, in a later text as ordinary text.
        ({"PERSON": MASK_ALL}, ["Pasien: Siti.", "Kartu **** **** **** 8630 milik Budi Santoso diblokir.",
                                "Tanda tangan: ****"]),
        ({"PERSON": replace_with("[DIHAPUS]")}, ["Pasien: Budi.", "Data lama [DIHAPUS] sesuai kebijakan."]),
        (None, ["Budi dan Ani", "Data pelanggan: <PERSON_2> (sudah disamarkan).", "Lagi: <PERSON_2>, <PERSON_3>"]),
        # A value one call gave out, in another entity type's text, and as fake data.
        ({"PERSON": replace_with("Joko")}, ["Ani", "Budi", "Joko dan Joko_2 datang"]),
    ],
)
def test_a_value_given_out_earlier_restores_as_itself_in_a_later_text(operators, texts):
    anonymizer = anonymizer_for(PEOPLE, operators=operators)
    outputs = [anonymizer.anonymize(text) for text in texts]
    # Every output, the earlier ones too, and the literal's own round trip in a later call.
    outputs += [anonymizer.anonymize(texts[-1])]
    assert [anonymizer.deanonymize(output) for output in outputs] == texts + texts[-1:]


def test_a_glued_literal_that_is_a_redacted_original_goes_and_records_nothing():
    # "[DIHAPUS]" is given to Budi, then made a redacted original by overwriting
    # the empty key; glued to a word, `deanonymize` would still take it for Budi.
    record = DeanonymizerMapping()
    anonymizer = anonymizer_for({"Jakarta": "LOCATION", "Budi": "PERSON"}, deanonymizer_mapping=record,
                                operators={"PERSON": replace_with("[DIHAPUS]"), "LOCATION": OperatorConfig("redact")})
    anonymizer.anonymize("Jakarta Budi")
    record.mapping["LOCATION"][""] = "[DIHAPUS]"
    before = record.data
    output = anonymizer.anonymize("Catatan: [DIHAPUS]nya")
    assert (output, anonymizer.deanonymize(output)) == ("Catatan: nya", "Catatan: nya")
    # It takes its own recorded value: no placeholder is given out for it.
    assert record.data == before


@pytest.mark.parametrize(
    ("values", "operators", "text", "expected"),
    [
        # A full mask inside angle brackets, after "/" and beside "-" is restored there.
        ({"Andi": "PERSON", "andi@gmail.com": "EMAIL_ADDRESS"}, {"DEFAULT": MASK_ALL},
         "From: Andi <andi@gmail.com>", "From: **** <**************>"),
        ({"3171015508900001": "NIK"}, {"DEFAULT": MASK_ALL}, "NIK/3171015508900001", "NIK/****************"),
        ({"Budi": "PERSON", "Santoso": "PERSON"}, {"DEFAULT": MASK_ALL}, "Budi-Santoso | Ani", "****-******* | Ani"),
        # Where a value would not be restored (glued to a word), the type's placeholder goes instead.
        ({"Budi": "PERSON"}, {"DEFAULT": replace_with("Joko")}, "Pak BudiSantoso", "Pak <PERSON_1>Santoso"),
        ({"Budi": "PERSON"}, {"DEFAULT": MASK_ALL}, "Pak Budi2 dan A-Budi", "Pak <PERSON_1>2 dan A-<PERSON_1>"),
        ({"Budi": "PERSON", "0812": "PHONE"}, {"PERSON": replace_with("-"), "PHONE": replace_with("-")},
         "Budi0812 a->b", "<PERSON_1><PHONE_1> a->b"),
    ],
)
def test_a_value_is_put_only_where_deanonymize_takes_it(values, operators, text, expected):
    anonymizer = anonymizer_for(values, operators=operators)
    output = anonymizer.anonymize(text)
    assert output == expected
    assert anonymizer.deanonymize(output) == text


@pytest.mark.parametrize("fake", [False, True], ids=["placeholders", "fake-data"])
def test_a_letter_case_variant_of_a_recorded_original_takes_no_second_pair(fake):
    draws = []

    def draw(found: str) -> str:
        # The engine checks the operator with a call of its own on "PII".
        if found != "PII":
            draws.append(found)
        return f"Nama{len(draws)}"

    operators = {"PERSON": OperatorConfig("custom", {"lambda": draw})} if fake else None
    anonymizer = anonymizer_for({"BUDI SANTOSO": "PERSON", "Budi Santoso": "PERSON", "Ani Wijaya": "PERSON"},
                                operators=operators, skip_format_duplicates=False)
    first = anonymizer.anonymize("NAMA: BUDI SANTOSO")
    second = anonymizer.anonymize("Budi Santoso dan Ani Wijaya")
    if fake:
        assert (first, second, draws) == ("NAMA: Nama1", "Nama1 dan Nama2", ["BUDI SANTOSO", "Ani Wijaya"])
    else:
        assert (first, second) == ("NAMA: <PERSON_1>", "<PERSON_1> dan <PERSON_2>")
    assert len(anonymizer.deanonymizer_mapping["PERSON"]) == 2
    # Restored in the letter case recorded first.
    assert anonymizer.deanonymize(second) == "BUDI SANTOSO dan Ani Wijaya"


@pytest.mark.parametrize(("constant", "fourth", "fifth"), [("[DIHAPUS]", "[DIHAPUS_4]", "[DIHAPUS_5]"),
                                                           ("Joko", "Joko_4", "Joko_5")])
def test_a_constant_is_numbered_once(constant, fourth, fifth):
    anonymizer = anonymizer_for({name: "PERSON" for name in ("Budi", "Ani", "Cici", "Dodi", "Eka")},
                                operators={"PERSON": replace_with(constant)}, skip_format_duplicates=False)
    anonymizer.anonymize("Budi, Ani, Cici")
    assert anonymizer.anonymize("Dodi dan Eka") == f"{fourth} dan {fifth}"


@pytest.mark.parametrize(
    ("text", "spans", "expected"),
    [
        ("BudiBudiBudi/Budi", [(4, 8), (8, 12)], "/"),
        ("Budi/BudiBudiBudi", [(5, 9), (9, 13)], "/"),
        ("Budi AniSitiAni.", [(0, 4), (8, 12), (12, 15)], " ."),
    ],
)
def test_an_original_between_redacted_findings_is_replaced(text, spans, expected):
    anonymizer = TextAnonymizer(FixedAnalyzer([("PERSON", start, end) for start, end in spans]),
                                operators={"PERSON": OperatorConfig("redact")})
    assert anonymizer.anonymize(text) == expected


@pytest.mark.parametrize(
    ("spans", "operators", "texts", "last"),
    [
        # An original recorded with a mask, later glued to a digit: a placeholder there, and from then on.
        ([("Budi", "PERSON")], {"PERSON": MASK_ALL}, ["Budi", "Pak Budi2", "Budi"], "<PERSON_1>"),
        # A value given out, glued to a finding whose placeholder then sets it apart.
        ([("Wati", "LOCATION"), ("Wati", "person")], {"LOCATION": replace_with("Joko")}, ["Wati", "JokoWati"],
         "<LOCATION_2><LOCATION_1>"),
    ],
)
def test_a_value_that_would_not_restore_where_it_stands_gets_a_placeholder(spans, operators, texts, last):
    anonymizer = TextAnonymizer(FixedAnalyzer([]), operators=operators)
    outputs = []
    for text, (original, entity_type) in zip(texts, spans + spans[-1:] * len(texts)):
        start = text.index(original) if original in text else 0
        anonymizer._analyzer.spans = [(entity_type, start, start + len(original))] if original in text else []
        outputs.append(anonymizer.anonymize(text))
    assert outputs[-1] == last
    assert [anonymizer.deanonymize(output) for output in outputs] == texts


def _draws(generators: dict) -> list[str]:
    # The legal form of a company and the KTP digits come from the process-wide `random`.
    random.seed(7)
    return [generators[key](None) for key in generators for _ in range(3)]


def test_a_generator_put_back_draws_as_a_new_one_and_is_lent_only_once_nothing_holds_it(monkeypatch):
    from pelk_privacy.pii_detector.utils import pseudo_anonymizer_mapping as module

    monkeypatch.setattr(module, "_shelf", [])
    expected = _draws(module._fake_generators(module._seeded_faker(42)))

    first = TextAnonymizer(StubAnalyzer(), add_default_faker_operators=True, faker_seed=5)
    first_faker = first._unplaced_faker[0]._faker
    held = first.operators["PERSON"].params["lambda"]
    _draws({key: config.params["lambda"] for key, config in first.operators.items()})
    del first
    # Its operator is still held: the generator stays lent, and the next anonymizer gets another.
    second = TextAnonymizer(StubAnalyzer(), add_default_faker_operators=True, faker_seed=42)
    assert second._unplaced_faker[0]._faker is not first_faker
    del second
    before = held(None)
    del held
    assert module._shelf[-1] is first_faker
    # Reused once nothing holds it, it draws as a new generator of its seed would.
    third = TextAnonymizer(StubAnalyzer(), add_default_faker_operators=True, faker_seed=42)
    assert third._unplaced_faker[0]._faker is first_faker
    assert _draws({key: config.params["lambda"] for key, config in third.operators.items()}) == expected
    assert isinstance(before, str)
    # Copies never put one generator on the shelf twice.
    lent = third._unplaced_faker[0]
    assert copy.copy(lent) is lent
    copies = [copy.copy(third), copy.deepcopy(third)]
    del third, lent, copies
    assert len({id(faker) for faker in module._shelf}) == len(module._shelf)


def test_a_deep_copy_of_a_fake_data_anonymizer_draws_from_its_own_generator():
    names = {"Budi": "PERSON", "Siti": "PERSON", "Andi": "PERSON"}

    def made(**kwargs) -> TextAnonymizer:
        return anonymizer_for(names, add_default_faker_operators=True, faker_seed=42, **kwargs)

    fresh = made()
    expected = [fresh.anonymize(name) for name in names]
    original = made()
    copied = copy.deepcopy(original)
    assert original.anonymize("Budi") == expected[0]
    # Whatever the original drew, the copy draws as a fresh anonymizer of the seed.
    assert [copied.anonymize(name) for name in names] == expected
    # A copy taken midway goes on from there; the two draws interleaved, each draws alike on its own.
    later = copy.deepcopy(original)
    assert [(original.anonymize(name), later.anonymize(name)) for name in names] == list(zip(expected, expected))
    # An anonymizer on a record shared with earlier ones moves its draws; so does its copy, alike.
    record = DeanonymizerMapping()
    made(deanonymizer_mapping=record).anonymize("Budi")
    placed = made(deanonymizer_mapping=record)
    twin = copy.deepcopy(placed)
    assert placed.anonymize("Siti") == twin.anonymize("Siti") != expected[1]


@given(st.lists(st.tuples(st.sampled_from(["extend", "append", "delete"]), st.integers(0, 50), st.integers(0, 5))))
def test_ranks_read_as_the_list_of_priorities_they_stand_for(steps):
    ranks, reference = _Ranks(), []
    for step, number, count in steps:
        if step == "extend":
            ranks.extend(number, count)
            reference += range(number, number + count)
        elif step == "append":
            ranks.append(number)
            reference.append(number)
        elif reference:
            index = number % len(reference)
            del ranks[index]
            del reference[index]
        assert list(ranks) == reference and len(ranks) == len(reference)
        assert [ranks[index] for index in range(len(reference))] == reference


@pytest.mark.parametrize("key", ["**XX**", "X.Y", '"X"', "(X)", "X:1", "X, Y"])
def test_a_key_holding_a_mark_is_read_once_added_after_a_text_was_read_between_such_marks(key):
    # A text is read in the pieces between marks that no key holds; a key added later holds one.
    record = DeanonymizerMapping({"PERSON": {f"<PERSON_{number}>": f"Orang{number}" for number in range(2_000)}})
    anonymizer = TextAnonymizer(StubAnalyzer(), deanonymizer_mapping=pickle.loads(pickle.dumps(record)))
    assert anonymizer.deanonymize('Kata "<PERSON_7>": **<PERSON_8>**, (<PERSON_9>). ' * 3).startswith(
        'Kata "Orang7": **Orang8**, (Orang9). '
    )
    anonymizer._deanonymizer_mapping.mapping["PERSON"][key] = "Budi"
    ending = " dan " + "b" * 90
    assert anonymizer.deanonymize(f"Untuk {key}{ending}") == f"Untuk Budi{ending}"
    # Read in pieces, not by the replacer of the whole record.
    assert False not in anonymizer._replacers()._directions
