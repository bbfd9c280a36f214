"""TextAnalyzer: assembly, end-to-end analysis through the offline pipeline, filtering, entries."""

from __future__ import annotations

import asyncio
import concurrent.futures
import re
import threading

import pytest
from _servers import LocalServer, Recorded, Reply
from presidio_analyzer import AnalysisExplanation, EntityRecognizer, Pattern, PatternRecognizer, RecognizerResult
from presidio_analyzer.predefined_recognizers import EmailRecognizer, PhoneRecognizer

from pelk_privacy.pii_detector import recognizer as recognizers
from pelk_privacy.pii_detector import text_analyzer
from pelk_privacy.pii_detector.text_analyzer import (
    DEFAULT_NLP_CONFIGURATION,
    MAX_PII_TEXT_LENGTH,
    TextAnalyzer,
    _SyncAwaitableEntityRecognizerProxy,
)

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
    expected += [(EmailRecognizer, "id"), (PhoneRecognizer, "id")]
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
        (None, ["en_core_web_sm", "en_core_web_sm"]),
        ({}, []),
        (
            {"nlp_engine_name": "stanza", "models": [{"lang_code": "en"}, {"lang_code": "id", "model_name": "x"}]},
            ["en_core_web_sm", "x"],
        ),
    ],
    ids=["default", "empty", "no-model-name"],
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
