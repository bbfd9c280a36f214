"""TextAnalyzer: assembly, end-to-end analysis through the offline pipeline, filtering, entries."""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import gc
import logging
import re
import threading
import weakref

import numpy
import pytest
from _forks import in_forked_child, needs_fork
from _servers import LocalServer, Recorded, Reply
from presidio_analyzer import AnalysisExplanation, EntityRecognizer, Pattern, PatternRecognizer, RecognizerResult
from presidio_analyzer.predefined_recognizers import EmailRecognizer, PhoneRecognizer, UrlRecognizer

from pelk_privacy.pii_detector import recognizer as recognizers
from pelk_privacy.pii_detector import text_analyzer
from pelk_privacy.pii_detector.constants import Entities
from pelk_privacy.pii_detector.recognizer._email_recognizer import LinearEmailRecognizer
from pelk_privacy.pii_detector.recognizer._url_recognizer import LinearUrlRecognizer
from pelk_privacy.pii_detector.text_analyzer import (
    DEFAULT_NLP_CONFIGURATION,
    MAX_PII_TEXT_LENGTH,
    TextAnalyzer,
    _SyncAwaitableEntityRecognizerProxy,
)
from pelk_privacy.pii_detector.text_anonymizer import TextAnonymizer

RULE_CLASSES = [
    recognizers.BankAccountNumberRecognizer,
    recognizers.BPJSNumberRecognizer,
    recognizers.IndonesianPhoneNumberRecognizer,
    recognizers.NorvaneEmployeeIdRecognizer,
    recognizers.FacebookAccountRecognizer,
    recognizers.FamilyCardNumberRecognizer,
    recognizers.KTPRecognizer,
    recognizers.LinkedinAccountRecognizer,
    recognizers.MoneyRecognizer,
    recognizers.NPWPRecognizer,
    recognizers.OrganizationNameRecognizer,
    recognizers.ProjectNameRecognizer,
    recognizers.CreditCardRecognizer,
]


def _found(text: str, results: list[RecognizerResult]) -> set[tuple[str, str, float]]:
    return {(r.entity_type, text[r.start : r.end], round(r.score, 2)) for r in results}


@pytest.fixture(scope="module")
def analyzer(offline_nlp_configuration) -> TextAnalyzer:
    return TextAnalyzer(nlp_configuration=offline_nlp_configuration)


# --- construction ------------------------------------------------------------


def test_registry_holds_predefined_then_rule_then_library_recognizers(analyzer):
    registered = analyzer._registry.recognizers
    added = registered[-28:]

    expected = [(cls, lang) for lang in ("en", "id") for cls in RULE_CLASSES]
    expected += [(LinearEmailRecognizer, "id"), (PhoneRecognizer, "id")]
    assert [(type(r), r.supported_language) for r in added] == expected
    # The library's predefined recognizers come first.
    assert len(registered) > 28
    assert analyzer._additional_recognizers == ()
    assert analyzer.analyzer.supported_languages == ["en", "id"]
    assert analyzer.analyzer.registry is analyzer._registry


class _StopBuilding(Exception):
    pass


@pytest.mark.parametrize(
    ("configuration", "ensured"),
    [
        # Each distinct pipeline is checked once, in order of first mention.
        (None, ["en_core_web_sm"]),
        ({}, []),
        (
            {"nlp_engine_name": "stanza", "models": [{"lang_code": "en"}, {"lang_code": "id", "model_name": "x"}]},
            ["en_core_web_sm", "x"],
        ),
        (
            {"models": [{"lang_code": "en", "model_name": "x"}, {"lang_code": "id"}, {"lang_code": "jv", "model_name": "x"}]},
            ["x", "en_core_web_sm"],
        ),
    ],
    ids=["default", "empty", "no-model-name", "shared"],
)
def test_models_are_ensured_before_the_provider_gets_the_configuration(monkeypatch, configuration, ensured):
    events = []
    monkeypatch.setattr(text_analyzer, "ensure_spacy_model", lambda **kw: events.append(("ensure", kw)))

    class Provider:
        def __init__(self, **kwargs):
            events.append(("provider", kwargs["nlp_configuration"]))

        def create_engine(self):
            raise _StopBuilding

    monkeypatch.setattr(text_analyzer, "NlpEngineProvider", Provider)
    with pytest.raises(_StopBuilding):
        TextAnalyzer(nlp_configuration=configuration)

    expected_config = DEFAULT_NLP_CONFIGURATION if configuration is None else configuration
    assert events[:-1] == [("ensure", {"model_name": name}) for name in ensured]
    assert events[-1][0] == "provider" and events[-1][1] is expected_config


def test_failed_model_installation_stops_construction(monkeypatch):
    def fail(**_):
        raise RuntimeError("spaCy model 'x' could not be loaded after installation.")

    monkeypatch.setattr(text_analyzer, "ensure_spacy_model", fail)
    monkeypatch.setattr(text_analyzer, "NlpEngineProvider", pytest.fail)
    with pytest.raises(RuntimeError, match="could not be loaded after installation"):
        TextAnalyzer(nlp_configuration={"models": [{"model_name": "x"}]})


# --- analysis through the offline pipeline -----------------------------------


@pytest.mark.parametrize(
    ("text", "kwargs", "expected"),
    [
        # A supportive context word lifts a bare 0.01 match above the threshold.
        ("nomor rekening 1234567890", {}, {("BANK_ACCOUNT", "1234567890", 0.46)}),
        ("1234567890", {}, set()),
        ("1234567890", {"score_threshold": 0.0, "entities": ["BANK_ACCOUNT"]}, {("BANK_ACCOUNT", "1234567890", 0.01)}),
        ("email saya budi@contoh.co.id", {}, {("EMAIL_ADDRESS", "budi@contoh.co.id", 1.0)}),
        ("Selamat pagi, apa kabar?", {}, set()),
        ("nomor rekening 1234567890", {"allow_list": ["1234567890"]}, set()),
        # Length filter: 138 characters are kept, 139 dropped.
        (f"surel {'b' * 125}@contoh.co.id", {}, {("EMAIL_ADDRESS", f"{'b' * 125}@contoh.co.id", 1.0)}),
        (f"surel {'b' * 126}@contoh.co.id", {}, set()),
    ],
    ids=["context", "no-context", "threshold-0", "email", "nothing", "allow-list", "length-138", "length-139"],
)
def test_indonesian_text_end_to_end(analyzer, text, kwargs, expected):
    assert _found(text, analyzer.analyze(text, **kwargs)) == expected


def test_english_analysis_uses_the_english_rule_recognizers(analyzer):
    text = "my bank 1234567890"
    results = analyzer.analyze(text, language="en", entities=["BANK_ACCOUNT"])
    assert _found(text, results) == {("BANK_ACCOUNT", "1234567890", 0.46)}


def test_analyze_hands_its_arguments_to_the_engine_and_filters_by_length(analyzer, monkeypatch):
    received = {}
    lengths = [0, 1, 2, 138, MAX_PII_TEXT_LENGTH, 140, -3, 5]
    engine_results = [RecognizerResult("X", 10, 10 + n, 0.9) for n in lengths]

    def engine_analyze(**kwargs):
        received.update(kwargs)
        return engine_results

    monkeypatch.setattr(analyzer.analyzer, "analyze", engine_analyze)
    results = analyzer.analyze("text", return_decision_process=True)

    assert [r.end - r.start for r in results] == [2, 138, 5]
    assert len(engine_results) == len(lengths)  # the engine's list is not changed
    assert received == {
        "text": "text",
        "entities": None,
        "language": "id",
        "score_threshold": 0.46,
        "allow_list": None,
        "allow_list_match": "exact",
        "regex_flags": re.DOTALL | re.MULTILINE | re.IGNORECASE,
        "return_decision_process": True,
    }


def test_execute_runs_the_analysis_and_validates_its_keys(analyzer):
    text = "nomor rekening 1234567890"
    results = asyncio.run(analyzer.execute(text=text, language="id"))
    assert _found(text, results) == {("BANK_ACCOUNT", "1234567890", 0.46)}
    assert _found(text, asyncio.run(analyzer._run(text=text, language="id", score_threshold=0.9))) == set()
    with pytest.raises(ValueError, match="non-empty `language` key"):
        asyncio.run(analyzer.execute(text=text, language="  "))


# --- bad input -------------------------------------------------------------------

KTP_TEXT = "NIK 3171015508900001, surel budi@contoh.co.id"

BAD_INPUT = [
    # A percentage for a fraction, just above the range, below it, and not a number at all.
    ({"score_threshold": 46}, ValueError, r"score_threshold must be a number from 0 to 1, got 46"),
    ({"score_threshold": 1.5}, ValueError, r"score_threshold .* got 1\.5"),
    ({"score_threshold": -0.01}, ValueError, r"score_threshold .* got -0\.01"),
    ({"score_threshold": float("nan")}, ValueError, r"score_threshold .* got nan"),
    ({"score_threshold": float("inf")}, ValueError, r"score_threshold .* got inf"),
    ({"score_threshold": "0.5"}, TypeError, r"score_threshold must be a number from 0 to 1, not str"),
    ({"score_threshold": True}, TypeError, r"score_threshold .* not bool"),
    # spaCy reads bytes as a serialized document and fails with an unrelated error.
    ({"text": KTP_TEXT.encode()}, TypeError, r"text must be a str, not bytes"),
    ({"text": None}, TypeError, r"text must be a str, not NoneType"),
    # A single type for a list matches no recognizer.
    ({"entities": "ID_KTP"}, TypeError, r"entities must be a list of entity types, not str"),
    ({"entities": b"ID_KTP"}, TypeError, r"entities must be a list of entity types, not bytes"),
    ({"entities": 5}, TypeError, r"entities must be a list of entity types, not int"),
    ({"entities": ["ID_KTP", 5]}, TypeError, r"entities must hold entity type names \(str\), not int"),
    # One string for a list would be a substring test: every finding inside it kept.
    ({"allow_list": "3171015508900001,budi@contoh.co.id"}, TypeError, r"allow_list must be a list of words, not str"),
    ({"allow_list": b"3171015508900001"}, TypeError, r"allow_list must be a list of words, not bytes"),
    ({"allow_list": 5}, TypeError, r"allow_list must be a list of words, not int"),
    ({"regex_flags": "x"}, TypeError, r"regex_flags must be an int of re flags or None, not str"),
    ({"regex_flags": True}, TypeError, r"regex_flags .* not bool"),
    ({"regex_flags": 2.0}, TypeError, r"regex_flags .* not float"),
    # spaCy cannot hash a lone surrogate and fails with a position of its own.
    ({"text": KTP_TEXT + " \ud800"}, ValueError, r"text holds a lone surrogate \(U\+D800\) at position 46"),
    ({"text": "\udfff" + KTP_TEXT}, ValueError, r"text holds a lone surrogate \(U\+DFFF\) at position 0"),
    # The engine's own refusal names neither the argument nor the value.
    ({"language": "fr"}, ValueError, r"language 'fr' has no recognizers; the analyzer supports 'en', 'id'"),
    ({"language": "ID"}, ValueError, r"language 'ID' has no recognizers"),
    ({"language": ""}, ValueError, r"language '' has no recognizers"),
    ({"language": None}, TypeError, r"language must be a str, not NoneType"),
    ({"language": 5}, TypeError, r"language must be a str, not int"),
    ({"entities": ["ID_KPT"]}, ValueError, r"entities \['ID_KPT'\] have no recognizer for language 'id'"),
    ({"entities": ["ID_KTP"], "language": "fr"}, ValueError, r"language 'fr' has no recognizers"),
]


@pytest.mark.parametrize(("kwargs", "error", "message"), BAD_INPUT)
def test_bad_input_is_refused_before_any_analysis(analyzer, monkeypatch, kwargs, error, message):
    called = []
    monkeypatch.setattr(analyzer.analyzer, "analyze", lambda **kw: called.append(kw) or [])
    arguments = {"text": KTP_TEXT, **kwargs}
    with pytest.raises(error, match=message) as raised:
        analyzer.analyze(**arguments)
    assert called == []
    assert "3171015508900001" not in str(raised.value)


class _OwnStr(str):
    """A str subclass whose own conversion says something else."""

    def __str__(self) -> str:
        return "something else"


STR_SUBCLASS_CASES = [
    {"text": numpy.str_(KTP_TEXT)},
    {"text": _OwnStr(KTP_TEXT)},
    {"language": numpy.str_("id")},
    {"entities": [Entities.KTP, numpy.str_("EMAIL_ADDRESS")]},
    {"allow_list": [numpy.str_("budi@contoh.co.id")]},
]


@pytest.mark.parametrize("kwargs", STR_SUBCLASS_CASES, ids=["numpy-text", "own-text", "language", "entities", "allow-list"])
def test_str_subclasses_are_analysed_as_the_equal_str(analyzer, monkeypatch, kwargs):
    plain = {name: [str.__str__(v) for v in value] if isinstance(value, list) else str.__str__(value)
             for name, value in kwargs.items()}
    expected = _found(KTP_TEXT, analyzer.analyze(**{"text": KTP_TEXT, **plain}))
    assert expected  # the case finds something

    received = []
    real = analyzer.analyzer.analyze
    monkeypatch.setattr(analyzer.analyzer, "analyze", lambda **kw: received.append(kw) or real(**kw))
    assert _found(KTP_TEXT, analyzer.analyze(**{"text": KTP_TEXT, **kwargs})) == expected
    for name in ("text", "language"):
        assert type(received[0][name]) is str
    for name in ("entities", "allow_list"):
        assert all(type(word) is str for word in received[0][name] or ())


def test_entities_with_some_unknown_types_are_still_analysed(analyzer):
    # The engine serves the known ones and logs the others; only a request it
    # cannot serve at all is refused.
    results = analyzer.analyze(KTP_TEXT, entities=["ID_KTP", "ID_KPT"])
    assert _found(KTP_TEXT, results) == {("ID_KTP", "3171015508900001", 0.95)}


@pytest.mark.parametrize("threshold", [0, 0.0, 1, 1.0, 0.46, None])
def test_thresholds_within_the_range_are_accepted(analyzer, threshold):
    results = analyzer.analyze(KTP_TEXT, entities=("ID_KTP",), score_threshold=threshold)
    assert [r.entity_type for r in results] == ([] if threshold in (1, 1.0) else ["ID_KTP"])


# --- additional recognizers --------------------------------------------------


class _VoucherRecognizer(EntityRecognizer):
    """Asynchronous recognizer that stamps its results with its own id."""

    def __init__(self):
        super().__init__(
            supported_entities=["VOUCHER"], name="voucher", supported_language="id", context=["voucher"]
        )

    def load(self) -> None:
        pass

    async def analyze(self, text, entities, nlp_artifacts=None):
        await asyncio.sleep(0)
        if "GAGAL" in text:
            raise ConnectionError("remote service unavailable")
        return [
            RecognizerResult(
                "VOUCHER",
                m.start(),
                m.end(),
                0.01,
                analysis_explanation=AnalysisExplanation(self.name, 0.01),
                recognition_metadata={
                    RecognizerResult.RECOGNIZER_IDENTIFIER_KEY: self.id,
                    RecognizerResult.RECOGNIZER_NAME_KEY: self.name,
                },
            )
            for m in re.finditer(r"ZX-\d{4}", text)
        ]


def _answer(request: Recorded) -> Reply:
    """The NER API (sync and async paths) and the Prosa API, on 127.0.0.1."""
    text = request.json()["text"]
    if request.path == "/prosa":
        start = text.find("Jakarta")
        return Reply(body={"entities": [{"begin_offset": start, "length": 7, "type": "LOC"}]} if start >= 0 else {})
    entity_type = "PERSON" if request.path == "/ner-async" else "OTHER_NAME"
    start = text.find("Budi Santoso")
    entities = [{"entity_type": entity_type, "start": start, "end": start + 12, "score": 0.9}]
    return Reply(body={"entities": entities if start >= 0 else []})


@pytest.fixture(scope="module")
def remote_url():
    with LocalServer() as server:
        server.responder = _answer
        yield server.url.rsplit("/", 1)[0]


@pytest.fixture(scope="module")
def extras(remote_url):
    code = PatternRecognizer(
        supported_entity="TEST_CODE", patterns=[Pattern("code", r"\bKODE-\d{4}\b", 0.9)], supported_language="id"
    )
    ner_async = recognizers.NorvaneNerApiRemoteRecognizerAsync(
        api_url=f"{remote_url}/ner-async", supported_language="id"
    )
    ner_sync = recognizers.NorvaneNerApiRemoteRecognizer(api_url=f"{remote_url}/ner-sync", supported_language="id")
    prosa = recognizers.ProsaRemoteRecognizer(prosa_api_url=f"{remote_url}/prosa", prosa_api_key="test-key")
    yield [code, _VoucherRecognizer(), ner_async, ner_sync, prosa]
    # The client lives on the background loop; close it there.
    TextAnalyzer._resolve_awaitable(ner_async.close())


@pytest.fixture(scope="module")
def extended_analyzer(offline_nlp_configuration, extras) -> TextAnalyzer:
    return TextAnalyzer(additional_recognizers=extras, nlp_configuration=offline_nlp_configuration)


def test_additional_recognizers_follow_the_builtin_ones(extended_analyzer, extras):
    prepared = extended_analyzer._additional_recognizers
    assert extended_analyzer._registry.recognizers[-len(extras) :] == list(prepared)
    wrapped = [isinstance(r, _SyncAwaitableEntityRecognizerProxy) for r in prepared]
    assert wrapped == [False, True, True, False, False]
    assert [r._recognizer if w else r for r, w in zip(prepared, wrapped)] == extras


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("kode voucher KODE-1234", {("TEST_CODE", "KODE-1234", 0.9)}),
        # The asynchronous result keeps its recognizer's id, so its context still counts.
        ("kode voucher ZX-1234", {("VOUCHER", "ZX-1234", 0.46)}),
        ("kode ZX-1234", set()),
        (
            "Budi Santoso tinggal di Jakarta",
            {
                ("PERSON", "Budi Santoso", 0.9),
                ("OTHER_NAME", "Budi Santoso", 0.9),
                ("LOCATION", "Jakarta", 0.5),
            },
        ),
    ],
    ids=["sync-pattern", "async-with-context", "async-without-context", "remote-services"],
)
def test_additional_recognizers_join_the_analysis(extended_analyzer, text, expected):
    assert _found(text, extended_analyzer.analyze(text)) == expected


def test_failure_of_an_asynchronous_recognizer_reaches_the_caller(extended_analyzer):
    with pytest.raises(ConnectionError, match="remote service unavailable"):
        extended_analyzer.analyze("GAGAL ZX-1234")


def test_analyses_from_several_threads_share_one_background_loop(extended_analyzer):
    text = "Budi Santoso dengan voucher ZX-1234"
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(lambda _: _found(text, extended_analyzer.analyze(text)), range(8)))
    assert all(o == outcomes[0] for o in outcomes)
    assert ("VOUCHER", "ZX-1234", 0.46) in outcomes[0]
    assert [t.name for t in threading.enumerate()].count("text-analyzer-async-runner") == 1



class _TrailingBlankRecognizer(EntityRecognizer):
    """A caller's recognizer whose span starts in the white space that ends the text."""

    def __init__(self):
        super().__init__(supported_entities=["PIN"], name="PinRecognizer", supported_language="id", context=["pin"])

    def load(self) -> None:
        pass

    def analyze(self, text, entities, nlp_artifacts=None):
        return [RecognizerResult("PIN", len(text) - 1, len(text), 0.3, AnalysisExplanation(self.name, 0.3))]


class _KeepingRecognizer(EntityRecognizer):
    """Keeps its results per text and returns the same objects for it each time."""

    def __init__(self):
        super().__init__(supported_entities=["PERSON"], name="keeping", supported_language="id")
        self.kept: dict[str, list[RecognizerResult]] = {}
        self.made: dict[str, list[dict]] = {}

    def load(self) -> None:
        pass

    def analyze(self, text, entities, nlp_artifacts=None):
        if text not in self.kept:
            start = text.index("Budi Santoso")
            # The name, and a low-scored part of it that the engine drops.
            self.kept[text] = [
                RecognizerResult(
                    "PERSON",
                    start,
                    end,
                    score,
                    analysis_explanation=AnalysisExplanation(self.name, score),
                    recognition_metadata={
                        RecognizerResult.RECOGNIZER_IDENTIFIER_KEY: self.id,
                        RecognizerResult.RECOGNIZER_NAME_KEY: self.name,
                    },
                )
                for end, score in ((start + 12, 0.9), (start + 4, 0.01))
            ]
            self.made[text] = [_state(result) for result in self.kept[text]]
        return self.kept[text]


def _state(result: RecognizerResult) -> dict:
    explanation = result.analysis_explanation
    return {
        **vars(result),
        "recognition_metadata": dict(result.recognition_metadata),
        "analysis_explanation": None if explanation is None else dict(vars(explanation)),
    }


@pytest.fixture(scope="module")
def keeping(offline_nlp_configuration) -> tuple[TextAnalyzer, _KeepingRecognizer]:
    recognizer = _KeepingRecognizer()
    return TextAnalyzer(additional_recognizers=[recognizer], nlp_configuration=offline_nlp_configuration), recognizer


@pytest.mark.parametrize("decision_process", [False, True])
def test_results_are_the_callers_own_and_leave_the_recognizers_unchanged(keeping, decision_process):
    analyzer, recognizer = keeping
    text = f"Budi Santoso tinggal di Bandung ({decision_process})"
    first = analyzer.analyze(text, return_decision_process=decision_process)
    second = analyzer.analyze(text, return_decision_process=decision_process)

    assert [(text[r.start : r.end], r.score) for r in first if r.entity_type == "PERSON"] == [("Budi Santoso", 0.9)]
    assert not {id(r) for r in first} & {id(r) for r in second + recognizer.kept[text]}
    assert [r.analysis_explanation is not None for r in first] == [decision_process] * len(first)
    for result in first:
        result.score = 0.1
        if decision_process:
            result.analysis_explanation.score = 0.1
    assert "Budi Santoso" not in TextAnonymizer(analyzer).anonymize(text)
    assert [_state(r) for r in recognizer.kept[text]] == recognizer.made[text]


def test_a_span_after_the_last_token_is_refused_without_quoting_the_text(analyzer):
    text = "PIN 998877 rahasia "
    with pytest.raises(ValueError) as raised:
        analyzer.analyze(text, ad_hoc_recognizers=[_TrailingBlankRecognizer()])
    assert str(raised.value) == (
        "Did not find a token for the result at offsets 18 to 19 of recognizer 'PinRecognizer' "
        "in the list of tokens although it is expected to be found"
    )



# --- forks during first analyses ------------------------------------------------


def _library_locks() -> dict[str, object]:
    """The locks that libraries on the analysis path take around work of their own."""
    import regex
    from phonenumbers.phonemetadata import PhoneMetadata
    from thinc.api import Model, Shim

    return {
        "phone-number-metadata": PhoneMetadata._metadata_lock,
        "regex-pattern-cache": regex._main._cache_lock,
        "thinc-model-ids": Model.global_id_lock,
        "thinc-shim-ids": Shim.global_id_lock,
    }


@needs_fork
@pytest.mark.parametrize("name", sorted(_library_locks()))
def test_a_fork_waits_for_a_library_lock_another_thread_holds(name):
    lock = _library_locks()[name]
    taken, release = threading.Event(), threading.Event()

    def hold():
        with lock:
            taken.set()
            release.wait(60)

    # Collected now, not in the fork's own collection: the holder must still
    # hold the lock when the fork begins, and let go only a while after.
    gc.collect()
    holder = threading.Thread(target=hold)
    holder.start()
    taken.wait()
    threading.Timer(0.5, release.set).start()
    try:
        free_in_child = in_forked_child(lambda: lock.acquire(blocking=False))
    finally:
        release.set()
        holder.join()
    assert free_in_child is True


def test_a_library_lock_its_version_lacks_is_logged_and_the_others_still_held(monkeypatch, caplog):
    # A phone-number library that keeps its metadata lock elsewhere must not
    # stop the package importing, nor hide the gap.
    from phonenumbers.phonemetadata import PhoneMetadata

    from pelk_privacy.pii_detector import text_analyzer
    from pelk_privacy import _fork_locks

    others = {id(lock) for name, lock in _library_locks().items() if name != "phone-number-metadata"}
    monkeypatch.delattr(PhoneMetadata, "_metadata_lock")
    monkeypatch.setattr(_fork_locks, "_locks", weakref.WeakKeyDictionary())
    with caplog.at_level(logging.WARNING, logger=text_analyzer.__name__):
        text_analyzer._hold_library_locks_across_forks()
    assert {id(lock) for lock in _fork_locks._locks} == others
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == text_analyzer.__name__] == [
        (
            logging.WARNING,
            "phonenumbers.phonemetadata.PhoneMetadata._metadata_lock is no lock in this version: "
            "a child forked while another thread holds it may hang",
        )
    ]


_FORK_DURING_FIRST_ANALYSIS = """
import faulthandler, json, os, sys, threading, time, warnings

from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
TEXT = "Hubungi 081234567890 atau +62 812-3456-7890, kantor (021) 5551234."
analyzer = TextAnalyzer(nlp_configuration=json.loads(sys.argv[1]))
delays, child_limit = json.loads(sys.argv[2]), float(sys.argv[3])


def first_analysis_and_a_fork(delay):
    # Runs in a child forked before any analysis, so its analysis is a first one.
    worker = threading.Thread(target=analyzer.analyze, args=(TEXT,))
    worker.start()
    time.sleep(delay)
    pid = os.fork()
    if pid == 0:
        faulthandler.dump_traceback_later(child_limit, exit=True)  # a hang ends with status 1
        found = {(r.entity_type, TEXT[r.start:r.end]) for r in analyzer.analyze(TEXT)}
        os._exit(0 if ("PHONE_NUMBER", "081234567890") in found else 3)
    worker.join()
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


forks = {}
for delay in delays:
    pid = os.fork()
    if pid == 0:
        os._exit(first_analysis_and_a_fork(delay))
    forks[delay] = pid
print(json.dumps({str(delay): os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for delay, pid in forks.items()}))
"""


@needs_fork
def test_a_child_forked_while_first_analyses_run_analyzes(tmp_path, offline_nlp_configuration):
    import json
    import subprocess
    import sys

    # The phone-number library loads its metadata in the first few milliseconds
    # of a first analysis; each delay forks at another point of it.
    delays = [0.0, 0.002, 0.005, 0.01, 0.015, 0.02, 0.03, 0.05]
    script = tmp_path / "probe.py"
    script.write_text(_FORK_DURING_FIRST_ANALYSIS, encoding="utf-8")
    completed = subprocess.run(
        [sys.executable, str(script), json.dumps(offline_nlp_configuration), json.dumps(delays), "10"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert completed.returncode == 0, completed.stderr
    statuses = json.loads(completed.stdout.splitlines()[-1])
    assert statuses == {str(delay): 0 for delay in delays}, completed.stderr


# --- the library's own predefined recognizers, in every process ---------------

CARD_TEXT = "Card 4111111111111111 stored."


def _registry_rows(registry) -> list[tuple]:
    return [(type(r), r.supported_language, r.name, r.context) for r in registry.recognizers]


def _with_linear_matchers(rows: list[tuple]) -> list[tuple]:
    # The library's URL and e-mail recognizers are matched by linear ones of the same name and context.
    linear = {UrlRecognizer: LinearUrlRecognizer, EmailRecognizer: LinearEmailRecognizer}
    return [(linear.get(row[0], row[0]), *row[1:]) for row in rows]


def test_predefined_recognizers_stay_the_librarys_when_the_loader_picks_our_namesake(monkeypatch):
    from presidio_analyzer import RecognizerRegistry
    from presidio_analyzer.predefined_recognizers import CreditCardRecognizer as LibraryCreditCardRecognizer
    from presidio_analyzer.recognizer_registry.recognizers_loader_utils import RecognizerListLoader

    real_lookup = RecognizerListLoader.get_existing_recognizer_cls

    def lookup(preferred):
        # The loader scans an unordered set of subclasses; fix which namesake wins.
        def pick(recognizer_name):
            return preferred if recognizer_name == "CreditCardRecognizer" else real_lookup(recognizer_name)

        return staticmethod(pick)

    monkeypatch.setattr(RecognizerListLoader, "get_existing_recognizer_cls", lookup(LibraryCreditCardRecognizer))
    reference = RecognizerRegistry()
    reference.load_predefined_recognizers()

    monkeypatch.setattr(RecognizerListLoader, "get_existing_recognizer_cls", lookup(recognizers.CreditCardRecognizer))
    registry = TextAnalyzer._initialize_registry()

    assert _registry_rows(registry) == _with_linear_matchers(_registry_rows(reference))
    assert registry.supported_languages == ["en", "id"]
    card = next(r for r in registry.recognizers if isinstance(r, LibraryCreditCardRecognizer))
    assert type(card) is LibraryCreditCardRecognizer
    assert card.global_regex_flags == reference.global_regex_flags
    assert [(r.start, r.end, r.score) for r in card.analyze(CARD_TEXT, ["CREDIT_CARD"])] == [(5, 21, 1.0)]


_CARD_PROBE = """
import json
from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

registry = TextAnalyzer._initialize_registry()
cards = [r for r in registry.get_recognizers("en", ["CREDIT_CARD"])]
text = "Card 4111111111111111 stored."
scores = [res.score for r in cards for res in r.analyze(text, ["CREDIT_CARD"])]
print(json.dumps({"modules": [type(r).__module__ for r in cards], "best": max(scores)}))
"""


def test_english_card_is_scored_alike_in_fresh_processes(tmp_path):
    # Which namesake the library's loader picks depends on object addresses, so
    # only a handful of fresh processes shows a difference.
    import json
    import os
    import subprocess
    import sys

    script = tmp_path / "probe.py"
    script.write_text(_CARD_PROBE, encoding="utf-8")
    processes = [
        subprocess.Popen(
            [sys.executable, str(script)],
            env={**os.environ, "PYTHONHASHSEED": str(seed)},
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for seed in range(8)
    ]
    outcomes = []
    for process in processes:
        out, err = process.communicate(timeout=300)
        assert process.returncode == 0, err
        outcomes.append(json.loads(out.splitlines()[-1]))
    assert all(o["modules"] == ["presidio_analyzer.predefined_recognizers.generic.credit_card_recognizer"] for o in outcomes)
    assert {o["best"] for o in outcomes} == {1.0}


# --- e-mail domains validated without a network -------------------------------

_OFFLINE_EMAIL_PROBE = """
import json, socket, sys

attempts = []


def refuse(target):
    attempts.append(str(target))
    raise OSError("no network in this process")


socket.socket.connect = lambda self, address: refuse(address)
socket.socket.connect_ex = lambda self, address: refuse(address)
socket.getaddrinfo = lambda host, *args, **kwargs: refuse(host)
socket.gethostbyname = refuse

import tldextract.tldextract

default_extractor = tldextract.tldextract.TLD_EXTRACTOR
from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

analyzer = TextAnalyzer(nlp_configuration=json.loads(sys.argv[1]))
text = "Kirim ke budi@kantor.co.id atau ke x@y.tidakada sekarang."
found = {
    language: [(text[r.start:r.end], r.score) for r in analyzer.analyze(text, language=language, score_threshold=0.0)
               if r.entity_type == "EMAIL_ADDRESS"]
    for language in ("id", "en")
}
print(json.dumps({
    "found": found,
    "attempts": attempts,
    "default_kept": tldextract.tldextract.TLD_EXTRACTOR is default_extractor and default_extractor._extractor is None,
}))
"""


def test_email_domains_are_validated_offline_in_a_fresh_process(tmp_path, offline_nlp_configuration):
    import json
    import os
    import subprocess
    import sys

    script = tmp_path / "probe.py"
    script.write_text(_OFFLINE_EMAIL_PROBE, encoding="utf-8")
    env = {**os.environ, "TLDEXTRACT_CACHE": str(tmp_path / "empty-cache")}
    env.pop("TLDEXTRACT_PUBLIC_SUFFIX_LIST_URLS", None)
    completed = subprocess.run(
        [sys.executable, str(script), json.dumps(offline_nlp_configuration)],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert completed.returncode == 0, completed.stderr
    outcome = json.loads(completed.stdout.splitlines()[-1])
    assert outcome["attempts"] == []
    assert "Traceback" not in completed.stderr
    # Validated by the snapshot: the known suffix scores 1.0, the unknown one is dropped.
    assert outcome["found"] == {"id": [["budi@kantor.co.id", 1.0]], "en": [["budi@kantor.co.id", 1.0]]}
    assert outcome["default_kept"] is True


def test_email_validation_uses_a_cached_suffix_list_where_there_is_one(tmp_path, monkeypatch):
    import tldextract
    from tldextract.cache import DiskCache

    default = tldextract.TLDExtract()
    DiskCache(str(tmp_path)).set(
        namespace="publicsuffix.org-tlds",
        key={"urls": default.suffix_list_urls, "fallback_to_snapshot": default.fallback_to_snapshot},
        value=[["pelkbaru"], ["private.example"]],
    )
    monkeypatch.setenv("TLDEXTRACT_CACHE", str(tmp_path))
    # A fresh extractor for this test only, made from the cache above.
    fresh = functools.cache(text_analyzer._offline_suffix_extractor.__wrapped__)
    monkeypatch.setattr(text_analyzer, "_offline_suffix_extractor", fresh)

    check = text_analyzer._email_domain_has_public_suffix
    assert [check(t) for t in ("a@b.pelkbaru", "a@b.co.id", "a@b.tidakada", "a@private.example")] == [
        True,
        True,
        False,
        False,
    ]


def test_only_the_librarys_email_validation_is_replaced(analyzer):
    emails = [r for r in analyzer._registry.recognizers if isinstance(r, EmailRecognizer)]
    assert {r.supported_language for r in emails} == {"en", "id"}
    assert all(r.validate_result is text_analyzer._email_domain_has_public_suffix for r in emails)
    assert EmailRecognizer.validate_result is not text_analyzer._email_domain_has_public_suffix

    class OwnEmail(EmailRecognizer):
        def validate_result(self, pattern_text):
            return True

    own = OwnEmail(supported_language="id")
    text_analyzer._validate_email_domains_offline([own])
    assert own.validate_result.__func__ is OwnEmail.validate_result


# --- allow list ----------------------------------------------------------------


def test_long_exact_allow_list_keeps_its_meaning(analyzer, monkeypatch):
    text = "nomor rekening 1234567890 dan rekening 5555666677"
    allowed = [f"{n:010d}" for n in range(20_000)] + ["1234567890"]
    assert _found(text, analyzer.analyze(text, allow_list=allowed)) == {("BANK_ACCOUNT", "5555666677", 0.46)}
    assert len(allowed) == 20_001  # the caller's list is not changed

    received = []
    real = analyzer.analyzer.analyze
    monkeypatch.setattr(analyzer.analyzer, "analyze", lambda **kw: received.append(kw["allow_list"]) or real(**kw))
    odd = ["1234567890", 5]
    analyzer.analyze(text, allow_list=odd)
    regex = ["12.*"]
    analyzer.analyze(text, allow_list=regex, allow_list_match="regex")
    assert received == [odd, regex]


@pytest.mark.parametrize("match", ["exact", "regex"])
def test_allow_list_given_as_an_iterator_is_applied_whole(analyzer, match):
    # The engine tests each finding against the list: an iterator is read once, up front.
    text = "nomor rekening 1234567890, rekening 5555666677 dan rekening 7777888899"
    words = ["1234567890", "7777888899"]
    found = analyzer.analyze(text, allow_list=(word for word in words), allow_list_match=match)
    assert _found(text, found) == {("BANK_ACCOUNT", "5555666677", 0.46)}


_SEVEN = "satu dua tiga empat lima enam tujuh"


@pytest.mark.parametrize(
    ("text", "language", "expected"),
    [
        # Low-scored types need a context word of their recognizer before them.
        ("No. Rek. 1234567890", "id", []),
        ("Norek 1234567890", "id", []),
        ("No. JKN 1234567890123", "id", []),
        ("Harga 7.500.000", "id", []),
        ("Nomor rekening 1234567890", "id", [("BANK_ACCOUNT", "1234567890", 0.46)]),
        # Before the value only: over marks and English stop words with at most
        # four other words between, or over up to seven tokens when the words
        # right after it lead to within five tokens of the value.
        ("1234567890 rekening", "id", []),
        (f"rekening {_SEVEN} 1234567890", "id", [("BANK_ACCOUNT", "1234567890", 0.46)]),
        (f"rekening {_SEVEN} delapan 1234567890", "id", []),
        ("rekening the the the the the the the the 1234567890", "id", [("BANK_ACCOUNT", "1234567890", 0.46)]),
        ("Gaji " + ", " * 50 + "7.500.000", "id", [("MONEY", "7.500.000", 0.46)]),
        (f"Gaji the {_SEVEN} 7.500.000", "id", []),
        ("Gaji , satu dua tiga empat 7.500.000", "id", [("MONEY", "7.500.000", 0.46)]),
        ("Gaji , satu dua tiga empat lima 7.500.000", "id", []),
        ("Gaji satu , dua tiga empat lima 7.500.000", "id", [("MONEY", "7.500.000", 0.46)]),
        ("Gaji satu , dua tiga empat lima enam 7.500.000", "id", []),
        # Inside a longer word too.
        ("teknik 3171015508900001", "id", [("ID_KTP", "3171015508900001", 0.95)]),
        ("coffee 12345", "id", [("MONEY", "12345", 0.46)]),
        ("hotel 02155512345", "id", [("PHONE_NUMBER", "02155512345", 1.0)]),
        # Across a sentence end.
        ("Gaji bulan ini naik. Kode pos 12345", "id", [("MONEY", "12345", 0.46)]),
        # English labels make a 10-digit number a phone number.
        (
            "Account number 1234567890",
            "en",
            [("PHONE_NUMBER", "1234567890", 0.85), ("US_BANK_NUMBER", "1234567890", 0.5), ("BANK_ACCOUNT", "1234567890", 0.46)],
        ),
        ("My social security number is 1234567890", "id", [("PHONE_NUMBER", "1234567890", 0.85)]),
    ],
)
def test_context_words_as_the_readme_describes_them(analyzer, text, language, expected):
    found = [(str(r.entity_type), text[r.start : r.end], round(r.score, 2)) for r in analyzer.analyze(text, language=language)]
    assert sorted(found, key=lambda row: -row[2]) == expected
