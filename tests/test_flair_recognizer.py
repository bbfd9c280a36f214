"""FlairRecognizer on a real (tiny, hand-weighted) Flair tagger, loaded from a file."""

from __future__ import annotations

import concurrent.futures
import importlib
import logging
import re
import sys
import threading
from pathlib import Path

import pytest
from _forks import in_forked_child, needs_fork
from _tiny_flair import build_tiny_tagger
from flair.data import Sentence
from flair.models import SequenceTagger
from hypothesis import given
from hypothesis import strategies as st

from pelk_privacy.pii_detector import recognizer as recognizers
from pelk_privacy.pii_detector.constants import Entities
from pelk_privacy.pii_detector.recognizer import flair_recognizer
from pelk_privacy.pii_detector.recognizer.flair_recognizer import FlairRecognizer

MODULE = flair_recognizer.__name__
TEXT = "Budi Santoso tinggal di Medan, kerja di Pertamina sejak Lebaran; Siti pindah ke Jakarta."


@pytest.fixture(scope="session")
def tagger_file(tmp_path_factory) -> str:
    return str(build_tiny_tagger(tmp_path_factory.mktemp("flair") / "tiny-ner.pt"))


@pytest.fixture
def loads(monkeypatch, tagger_file):
    """Point both languages at the tiny tagger with an empty cache; returns the ids loaded."""
    loaded: list[str] = []
    real_load = SequenceTagger.load

    def counting_load(model_id):
        loaded.append(model_id)
        return real_load(model_id)

    monkeypatch.setattr(FlairRecognizer, "MODEL_LANGUAGES", {"en": tagger_file, "id": tagger_file})
    monkeypatch.setattr(FlairRecognizer, "MODEL_CACHE", {})
    monkeypatch.setattr(SequenceTagger, "load", counting_load)
    return loaded


@pytest.fixture(scope="module")
def tagger(tagger_file) -> SequenceTagger:
    return SequenceTagger.load(tagger_file)


@pytest.fixture(scope="module")
def recognizer(tagger) -> FlairRecognizer:
    return FlairRecognizer(model=tagger)


def found(text, results):
    return [(r.entity_type, text[r.start : r.end], r.score) for r in results]


def test_package_exports_the_class():
    assert recognizers.FlairRecognizer is FlairRecognizer
    assert recognizers.__all__[-1] == "FlairRecognizer"


# --- model loading -------------------------------------------------------------


def test_en_and_id_share_one_loaded_tagger(loads, tagger_file):
    english = FlairRecognizer()
    indonesian = FlairRecognizer(supported_language="id")

    assert loads == [tagger_file]
    assert english.model is indonesian.model
    assert FlairRecognizer.MODEL_CACHE == {tagger_file: english.model}
    assert english.supported_language == "en" and indonesian.supported_language == "id"
    persons = [("PERSON", "Budi Santoso", 0.93), ("PERSON", "Siti", 0.99)]
    assert found(TEXT, indonesian.analyze(TEXT, ["PERSON"])) == persons


def test_unsupported_language_without_model_raises_and_caches_nothing(loads, tagger):
    with pytest.raises(ValueError, match=r"^Unsupported language: fr$"):
        FlairRecognizer(supported_language="fr")
    assert loads == [] and FlairRecognizer.MODEL_CACHE == {}

    french = FlairRecognizer(supported_language="fr", model=tagger)
    assert french.model is tagger and french.supported_language == "fr"
    assert loads == [] and FlairRecognizer.MODEL_CACHE == {}


@pytest.mark.parametrize(
    "given",
    [lambda file: file, lambda file: Path(file), lambda file: "flair/ner-english-large", lambda file: {"en": file}],
    ids=["path", "path-object", "model-id", "dict"],
)
def test_a_model_that_is_no_loaded_tagger_is_refused_at_construction(loads, tagger_file, given):
    given = given(tagger_file)
    message = f"model must be a loaded Flair SequenceTagger, not {type(given).__name__}: pass SequenceTagger.load("
    with pytest.raises(TypeError, match=f"^{re.escape(message)}"):
        FlairRecognizer(model=given)
    assert loads == [] and FlairRecognizer.MODEL_CACHE == {}


@pytest.mark.parametrize(
    ("model_id", "cause"),
    [
        (lambda tmp: str(tmp / "absent" / "tagger.pt"), "it is neither a file here nor a model-hub id"),
        # The tests run offline: a model-hub id that is not in the cache cannot be fetched.
        (lambda tmp: "pelk-tests/no-such-tagger", "it is no file here and not in the local model-hub cache, and HF_HUB_OFFLINE is set (offline)"),
    ],
    ids=["missing-file", "offline-id"],
)
def test_a_model_that_cannot_be_fetched_is_named_with_the_cause_and_nothing_is_cached(loads, monkeypatch, tmp_path, model_id, cause):
    model_id = model_id(tmp_path)
    monkeypatch.setattr(FlairRecognizer, "MODEL_LANGUAGES", {"en": model_id})
    with pytest.raises(OSError, match=f"^Flair model {re.escape(repr(model_id))} cannot be loaded: {re.escape(cause)}$"):
        FlairRecognizer()
    assert loads == [model_id] and FlairRecognizer.MODEL_CACHE == {}


def test_any_other_failed_load_propagates_as_it_is(loads, monkeypatch, tmp_path):
    damaged = tmp_path / "damaged.pt"
    damaged.write_bytes(b"no tagger")
    monkeypatch.setattr(FlairRecognizer, "MODEL_LANGUAGES", {"en": str(damaged)})
    with pytest.raises(Exception) as raised:  # noqa: B017 - whatever Flair raises must reach the caller
        FlairRecognizer()
    assert not str(raised.value).startswith("Flair model")
    assert loads == [str(damaged)] and FlairRecognizer.MODEL_CACHE == {}


def test_a_tagger_built_without_its_weights_is_refused_and_not_kept(loads, monkeypatch, tagger_file):
    # What a tagger built while another thread's model build patched torch looks like.
    load = SequenceTagger.load
    monkeypatch.setattr(SequenceTagger, "load", lambda model_id: load(model_id).to("meta"))
    with pytest.raises(RuntimeError, match=f"^The PyTorch model of {re.escape(repr(tagger_file))} was built without its weights"):
        FlairRecognizer()
    assert FlairRecognizer.MODEL_CACHE == {}


def test_class_attributes_are_read_through_the_instance(loads, tagger, tagger_file):
    class Custom(FlairRecognizer):
        MODEL_LANGUAGES = {"jv": tagger_file}
        PRESIDIO_EQUIVALENCES = {"PER": "NAMA"}
        DEFAULT_EXPLANATION = "Label {}"

    custom = Custom(supported_language="jv")
    result = custom.analyze("Siti", ["PERSON"])[0]
    assert (result.entity_type, result.score) == ("NAMA", 0.99)
    assert result.analysis_explanation.recognizer == "Custom"
    assert result.analysis_explanation.textual_explanation == "Label PER"


@pytest.mark.parametrize("empty", [None, [], ()])
def test_falsy_arguments_fall_back_to_the_class_defaults(loads, empty):
    recognizer = FlairRecognizer(supported_entities=empty, check_label_groups=empty, model=empty)
    assert recognizer.check_label_groups is FlairRecognizer.DEFAULT_CHECK_LABEL_GROUPS
    assert recognizer.supported_entities == ["LOCATION", "PERSON", "ORGANIZATION"]
    assert recognizer.get_supported_entities() is recognizer.supported_entities
    assert recognizer.model is FlairRecognizer.MODEL_CACHE[FlairRecognizer.MODEL_LANGUAGES["en"]]
    assert recognizer.name == "Flair Recognizer"
    assert recognizer.load() is None


SLOW, QUICK = "slow-ner", "quick-ner"


@pytest.fixture
def held_load(monkeypatch, tagger_file):
    """Give "en" and "id" two models (copies of the tiny tagger) and hold the first load of "en"'s.

    That load waits until a second load of its model asks, or ``wait``
    seconds pass, and then fails if ``fail`` is set. Returns the model ids
    asked for, an event set once the held load is inside, the plan and a
    function that ends the wait at once.
    """
    real_load = SequenceTagger.load
    calls, first_inside, second_asked = [], threading.Event(), threading.Event()
    plan = {"wait": 0.3, "fail": False}

    def load(model_id):
        calls.append(model_id)
        if model_id == SLOW and calls.count(SLOW) == 1:
            first_inside.set()
            second_asked.wait(plan["wait"])
            if plan["fail"]:
                raise OSError("the disk went away")
        elif model_id == SLOW:
            second_asked.set()
        return real_load(tagger_file)

    monkeypatch.setattr(FlairRecognizer, "MODEL_LANGUAGES", {"en": SLOW, "id": QUICK})
    monkeypatch.setattr(FlairRecognizer, "MODEL_CACHE", {})
    monkeypatch.setattr(SequenceTagger, "load", load)
    return calls, first_inside, plan, second_asked.set


@pytest.mark.parametrize("first_fails", [False, True])
def test_overlapping_first_loads_of_a_model_load_one_tagger(held_load, first_fails):
    calls, first_inside, plan, _ = held_load
    plan["fail"] = first_fails
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        first = pool.submit(FlairRecognizer)
        assert first_inside.wait(10)
        others = [pool.submit(FlairRecognizer) for _ in range(5)]
        # Waiters are not left hanging, whether the load they waited for failed or not.
        built = [future.result(timeout=60) for future in others]
        if first_fails:
            with pytest.raises(OSError, match="the disk went away"):
                first.result(timeout=60)
        else:
            built.append(first.result(timeout=60))
    # A failed load is not kept: the next construction loads the model again.
    assert calls == ([SLOW, SLOW] if first_fails else [SLOW])
    assert {id(recognizer.model) for recognizer in built} == {id(FlairRecognizer.MODEL_CACHE[SLOW])}
    persons = [("PERSON", "Budi Santoso", 0.93), ("PERSON", "Siti", 0.99)]
    assert found(TEXT, built[0].analyze(TEXT, ["PERSON"])) == persons


def test_a_first_load_in_progress_holds_up_no_model_loaded_already(held_load):
    # Another model's first load waits: taggers are built one at a time (see the PyTorch build lock).
    calls, first_inside, plan, release = held_load
    plan["wait"] = 60
    quick = FlairRecognizer(supported_language="id")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        slow = pool.submit(FlairRecognizer)
        try:
            assert first_inside.wait(10)
            again = pool.submit(FlairRecognizer, supported_language="id").result(timeout=30)
            assert again.model is quick.model and not slow.done()
        finally:
            release()
        assert slow.result(timeout=60).model is not quick.model
    assert calls == [QUICK, SLOW]
    assert FlairRecognizer.MODEL_CACHE == {QUICK: quick.model, SLOW: slow.result().model}


@needs_fork
def test_a_fork_waits_for_a_first_load_in_progress_and_the_child_shares_its_tagger(held_load):
    calls, first_inside, plan, _ = held_load
    plan["wait"] = 0.5
    loader = threading.Thread(target=FlairRecognizer)
    loader.start()
    assert first_inside.wait(10)

    def child_builds():
        # Building only: a PyTorch model that has run hangs in a forked child.
        recognizer = FlairRecognizer()
        return [calls, recognizer.model is FlairRecognizer.MODEL_CACHE[SLOW]]

    try:
        seen = in_forked_child(child_builds)
    finally:
        loader.join()
    assert seen == [[SLOW], True]
    assert calls == [SLOW] and list(FlairRecognizer.MODEL_CACHE) == [SLOW]


# --- analysis --------------------------------------------------------------------

PLACES = [(Entities.LOCATION, "Medan", 0.93), (Entities.LOCATION, "Jakarta", 0.88)]
PERSONS = [(Entities.PERSON, "Budi Santoso", 0.93), (Entities.PERSON, "Siti", 0.99)]
ORGANIZATIONS = [(Entities.ORGANIZATION_NAME, "Pertamina", 0.93)]
ALL_GROUPED = PLACES + PERSONS + ORGANIZATIONS


@pytest.mark.parametrize(
    ("entities", "expected"),
    [
        (None, ALL_GROUPED),
        ([], ALL_GROUPED),
        (["PERSON", "LOCATION", "ORGANIZATION", "LOCATION"], PERSONS + PLACES + ORGANIZATIONS + PLACES),
        (["ORGANIZATION"], [("ORGANIZATION", "Pertamina", 0.93)]),
        (["PERSON", "PERSON"], PERSONS * 2),
        (["EMAIL_ADDRESS", "MISC"], []),
    ],
)
@pytest.mark.parametrize("nlp_artifacts", [None, object()])
def test_results_grouped_by_requested_entity_in_text_order(recognizer, entities, expected, nlp_artifacts):
    results = recognizer.analyze(TEXT, entities, nlp_artifacts)
    assert found(TEXT, results) == expected
    assert all(type(r.entity_type) is Entities for r in results)


def test_explanation_carries_the_rounded_score_and_the_raw_label(recognizer):
    (result,) = recognizer.analyze("Siti", ["PERSON"])
    explanation = result.analysis_explanation
    assert result.score == explanation.original_score == 0.99  # the tagger gives 0.98765
    assert explanation.recognizer == "FlairRecognizer" != recognizer.name
    assert explanation.textual_explanation == "Identified as PER by Flair's Named Entity Recognition"


def test_the_tagger_sees_the_text_even_when_no_entity_is_asked_for(recognizer, monkeypatch):
    seen = []
    real_predict = recognizer.model.predict
    monkeypatch.setattr(recognizer.model, "predict", lambda s: seen.append(s) or real_predict(s))
    assert recognizer.analyze("Budi di Medan", ["EMAIL_ADDRESS"]) == []
    assert [s.to_original_text() for s in seen] == ["Budi di Medan"]


@pytest.mark.parametrize(
    ("groups", "entities", "expected"),
    [
        # A label unknown to PRESIDIO_EQUIVALENCES keeps the tag as its type.
        ([({"EVENT"}, {"MISC"})], ["EVENT"], [("MISC", "Lebaran", 0.93)]),
        # One label paired with two entities gives one result per entity.
        ([({"PERSON", "LOCATION"}, {"PER"})], None, [("PERSON", "Siti", 0.99), ("PERSON", "Siti", 0.99)]),
    ],
)
def test_custom_label_groups(tagger, groups, entities, expected):
    supported = ["PERSON", "LOCATION", "EVENT"]
    custom = FlairRecognizer(supported_entities=supported, check_label_groups=groups, model=tagger)
    assert found("Siti, Lebaran", custom.analyze("Siti, Lebaran", entities)) == expected


def test_check_label_stops_at_the_first_matching_pair():
    groups = [({"PERSON"}, {"PER"}), ("not a pair",)]
    assert FlairRecognizer._check_label("PERSON", "PER", groups)
    with pytest.raises(ValueError):
        FlairRecognizer._check_label("PERSON", "LOC", groups)
    assert not FlairRecognizer._check_label("PERSON", "PER", [])


def test_malformed_groups_fail_after_prediction(tagger):
    broken = FlairRecognizer(check_label_groups=[({"PERSON"}, {"PER"}, "extra")], model=tagger)
    with pytest.raises(ValueError):
        broken.analyze("Siti", None)
    assert broken.analyze("tidak ada", None) == []  # no span, no label check


# --- failures --------------------------------------------------------------------


def _fail_embedding(sentences):
    raise RuntimeError(f"cannot embed {sentences[0].to_original_text()!r}")


@pytest.mark.parametrize(
    ("text", "break_tagger", "kind"),
    [
        (None, False, "TypeError"),  # the sentence cannot be built
        ("Budi Santoso di Medan", True, "RuntimeError"),  # the tagger fails inside predict
    ],
)
def test_prediction_failure_is_logged_without_the_text(tagger_file, monkeypatch, caplog, text, break_tagger, kind):
    recognizer = FlairRecognizer(model=SequenceTagger.load(tagger_file))
    if break_tagger:
        monkeypatch.setattr(recognizer.model.embeddings, "_add_embeddings_internal", _fail_embedding)

    with caplog.at_level(logging.DEBUG, logger=MODULE):
        assert recognizer.analyze(text, None) == []
    records = [r for r in caplog.records if r.name == MODULE]
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.ERROR, f"Error during Flair model prediction: {kind}")
    ]
    assert records[0].exc_info is None

    monkeypatch.undo()
    assert found("Siti", recognizer.analyze("Siti", None)) == [("PERSON", "Siti", 0.99)]


# --- offsets into the caller's text ---------------------------------------------


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("Nama\u200b Budi di Medan", [("LOCATION", "Medan"), ("PERSON", "Budi")]),
        ("\u200bBudi\u200b di\u2028 Medan\u2029", [("LOCATION", "Medan"), ("PERSON", "Budi")]),
        ("\ufeff\u200c\u200b Budi Santoso\tdi   Medan", [("LOCATION", "Medan"), ("PERSON", "Budi Santoso")]),
        ("Budi\u200b \u200bSantoso", [("PERSON", "Budi\u200b \u200bSantoso")]),
        ("Bu\u200bdi di Me\u2028dan", [("LOCATION", "Me\u2028dan"), ("PERSON", "Bu\u200bdi")]),
        (" \t\n  Siti\n\n di Jakarta ", [("LOCATION", "Jakarta"), ("PERSON", "Siti")]),
        (
            "😀 Budi ❤️ Medan 👍🏽 Pertamina",
            [("LOCATION", "Medan"), ("PERSON", "Budi"), ("ORGANIZATION", "Pertamina")],
        ),
        # Undefined Windows-1252 codes are dropped, defined ones replaced one for one.
        ("\x81\x8d Siti \x93Medan\x94", [("LOCATION", "Medan"), ("PERSON", "Siti")]),
    ],
)
def test_offsets_point_into_the_original_text(recognizer, text, expected):
    results = recognizer.analyze(text, None)
    assert [(r.entity_type, text[r.start : r.end]) for r in results] == expected


DROPPED = ["\u200b", "\u200c", "\u2028", "\u2029", "\ufeff", "\ufe0f", "\x81"]
ENTITY_WORDS = {
    "Medan": "LOCATION",
    "Jakarta": "LOCATION",
    "Siti": "PERSON",
    "Pertamina": "ORGANIZATION",
    "Garuda": "ORGANIZATION",
}


@st.composite
def word_with_dropped_characters(draw, words):
    word = draw(st.sampled_from(words))
    cuts = sorted(draw(st.lists(st.integers(0, len(word)), max_size=3)))
    pieces, last = [], 0
    for cut in cuts:
        pieces += [word[last:cut], draw(st.sampled_from(DROPPED))]
        last = cut
    return word, "".join(pieces) + word[last:]


# Whitespace keeps words apart: a dropped character alone would glue them.
separators = st.lists(
    st.sampled_from([" ", "  ", "\t", "\n", " 😀 ", " ❤️ ", *(f" {d}" for d in DROPPED)]), min_size=1, max_size=3
).map("".join)


@given(
    words=st.lists(
        st.tuples(word_with_dropped_characters([*ENTITY_WORDS, "di", "dan", "kota"]), separators), max_size=8
    ),
    lead=st.sampled_from(["", " ", "\u200b", "\t\u2028 ", "😀 "]),
)
def test_every_entity_word_is_found_at_its_place(recognizer, words, lead):
    text, expected = lead, []
    for (word, written), separator in words:
        first = next(i for i, ch in enumerate(written) if ch not in DROPPED)
        last = max(i for i, ch in enumerate(written) if ch not in DROPPED)
        if word in ENTITY_WORDS:
            expected.append((ENTITY_WORDS[word], len(text) + first, len(text) + last + 1))
        text += written + separator

    results = recognizer.analyze(text, None)
    assert sorted((r.entity_type, r.start, r.end) for r in results) == sorted(expected)


def test_concurrent_analyses_on_one_instance_agree(recognizer):
    texts = [TEXT, "😀 Budi\u200b di Medan", "Siti \u2028Garuda"] * 8
    expected = [found(t, recognizer.analyze(t, None)) for t in texts]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        assert list(pool.map(lambda t: found(t, recognizer.analyze(t, None)), texts)) == expected


def test_sentence_positions_really_shift_here():
    # Guards the premise of the offset mapping: if Flair ever stops dropping
    # characters, the mapping becomes a no-op and this tells us.
    sentence = Sentence("Nama\u200b Budi")
    assert [(t.text, t.start_position) for t in sentence] == [("Nama", 0), ("Budi", 5)]


# --- inside an analysis and an anonymization -------------------------------------


@pytest.fixture(scope="module")
def analyzer(offline_nlp_configuration, tagger):
    from pelk_privacy.pii_detector import TextAnalyzer

    flair_recognizers = [FlairRecognizer(model=tagger), FlairRecognizer(supported_language="id", model=tagger)]
    return TextAnalyzer(additional_recognizers=flair_recognizers, nlp_configuration=offline_nlp_configuration)


NOTE = "Budi Santoso\u200b tinggal di \u2028Medan, bekerja di Pertamina.\n\u200bSiti juga."


@pytest.mark.parametrize("language", ["en", "id"])
def test_analysis_and_anonymization_find_and_restore_the_entities(analyzer, language):
    from pelk_privacy.pii_detector import TextAnonymizer

    found_here = {(r.entity_type, NOTE[r.start : r.end]) for r in analyzer.analyze(NOTE, language=language)}
    names = {("PERSON", "Budi Santoso"), ("LOCATION", "Medan"), ("ORGANIZATION", "Pertamina"), ("PERSON", "Siti")}
    assert found_here == names

    anonymizer = TextAnonymizer(analyzer)
    masked = anonymizer.anonymize(NOTE, language=language)
    for name in ("Budi", "Santoso", "Medan", "Pertamina", "Siti"):
        assert name not in masked
    assert "\u200b" in masked and "\u2028" in masked
    assert anonymizer.deanonymize(masked) == NOTE


def test_missing_flair_is_reported_with_its_cause(monkeypatch):
    monkeypatch.delitem(sys.modules, MODULE)
    monkeypatch.setitem(sys.modules, "flair.models", None)
    message = r"^Flair is not installed, make sure to add extra dependencies for 'flair'$"
    with pytest.raises(ImportError, match=message) as raised:
        importlib.import_module(MODULE)
    assert isinstance(raised.value.__cause__, ImportError)
