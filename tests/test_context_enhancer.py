"""Behaviour of the lemma context enhancer: context collection and scoring."""

from __future__ import annotations

import copy
import logging
import re
from types import SimpleNamespace

import pytest
from context_enhancer_helpers import (
    captured_enhancer_logs,
    make_artifacts,
    make_recognizer,
    make_result,
    outcome,
)
from presidio_analyzer import AnalyzerEngine, RecognizerRegistry
from presidio_analyzer.context_aware_enhancers import ContextAwareEnhancer
from presidio_analyzer.nlp_engine import NlpEngineProvider

from pelk_privacy.pii_detector import custom_lemma_context_aware_enhancer as enhancer_module
from pelk_privacy.pii_detector.utils._analysis_scope import our_analysis
from pelk_privacy.pii_detector.custom_lemma_context_aware_enhancer import (
    CustomLemmaContextAwareEnhancer,
    _score_results,
)

# "Nomor rekening bank saya: 123 terima kasih"; 'saya' and ':' are no keywords.
TEXT = "Nomor rekening bank saya: 123 terima kasih"
TOKENS = ["Nomor", "rekening", "bank", "saya", ":", "123", "terima", "kasih"]
STARTS = [0, 6, 15, 20, 24, 26, 30, 37]
KEYWORDS = ["nomor", "rekening", "bank", "123", "terima", "kasih"]
BEFORE_MATCH = {"bank", "rekening", "nomor", "nomor rekening", "rekening bank", "nomor rekening bank"}
ANALYZER_SETTINGS = {"context_similarity_factor": 0.45, "min_score_with_context_similarity": 0.46}


@pytest.fixture
def worked() -> object:
    return make_artifacts(TOKENS, KEYWORDS, starts=STARTS)


@pytest.fixture(params=["native", "python"])
def enhance(request: pytest.FixtureRequest):
    """The scoring pass through the native index or through the per-result Python methods."""

    def run(enhancer, text, raw_results, artifacts, recognizers, context=None):
        if request.param == "native":
            return enhancer.enhance_using_context(text, raw_results, artifacts, recognizers, context)
        return _score_results(enhancer, text, raw_results, artifacts, recognizers, context, use_kernel=False)

    return run


# --- context collection -------------------------------------------------------


def test_walks_and_phrases_of_the_worked_example(worked):
    enhancer = CustomLemmaContextAwareEnhancer()
    lemmas, keywords = worked.lemmas, worked.keywords
    assert enhancer._find_index_of_match_token("123", 26, worked.tokens, STARTS) == 5
    assert enhancer._add_n_words_backward(5, 5, lemmas, keywords) == ["123", "bank", "rekening", "nomor"]
    # The match token's own lemma fills the single forward place.
    assert enhancer._add_n_words_forward(5, 0, lemmas, keywords) == ["123"]
    assert enhancer._extract_phrases_backward(5, 5, lemmas, keywords) == [
        "nomor rekening",
        "rekening bank",
        "nomor rekening bank",
    ]
    assert enhancer._extract_phrases_forward(5, 0, lemmas, keywords) == []


@pytest.mark.parametrize(
    ("settings", "start", "keywords", "expected"),
    [
        pytest.param({}, 26, KEYWORDS, BEFORE_MATCH | {"123"}, id="defaults"),
        pytest.param({}, 25, KEYWORDS, BEFORE_MATCH | {"123"}, id="start-in-space-before-token"),
        pytest.param({}, 27, KEYWORDS, BEFORE_MATCH | {"123"}, id="start-inside-token"),
        pytest.param(
            {}, 26, [k for k in KEYWORDS if k != "123"], BEFORE_MATCH | {"terima"}, id="match-token-not-a-keyword"
        ),
        pytest.param(
            {"context_suffix_count": 2},
            26,
            KEYWORDS,
            BEFORE_MATCH | {"123", "terima", "kasih", "123 terima", "123 terima kasih", "terima kasih"},
            id="suffix-2-phrases-cut-by-text-end",
        ),
        pytest.param(
            {"context_suffix_count": 1},
            26,
            KEYWORDS,
            BEFORE_MATCH | {"123", "terima", "123 terima", "terima kasih"},
            id="suffix-1-two-word-phrases-only",
        ),
        pytest.param({"max_phrase_words": 1}, 26, KEYWORDS, {"123", "bank", "rekening", "nomor"}, id="no-phrases"),
        pytest.param({"context_prefix_count": 0}, 26, KEYWORDS, {"123"}, id="prefix-0"),
        pytest.param({}, 0, KEYWORDS, {"nomor"}, id="match-at-first-token"),
        pytest.param({}, 26, ["NOMOR", "123"], {"123"}, id="keywords-are-not-lowered"),
        pytest.param({}, 26, [], set(), id="no-keywords-gives-empty-list"),
    ],
)
def test_surrounding_words(worked, settings, start, keywords, expected):
    worked.keywords = keywords
    enhancer = CustomLemmaContextAwareEnhancer(**settings)
    context_list = enhancer._extract_surrounding_words(nlp_artifacts=worked, word="123", start=start)
    assert len(context_list) == len(set(context_list))
    assert set(context_list) == expected


def test_sparse_keywords_reach_far_back_but_phrases_do_not():
    # Keyword lemmas k0..k11, forty non-keywords between k0 and k1.
    tokens = ["k0"] + ["dan"] * 40 + [f"k{i}" for i in range(1, 12)]
    artifacts = make_artifacts(tokens, [f"k{i}" for i in range(12)])
    last = artifacts.tokens_indices[-1]

    far = CustomLemmaContextAwareEnhancer(context_prefix_count=11)
    assert "k0" in far._extract_surrounding_words(nlp_artifacts=artifacts, word="k11", start=last)

    context_list = CustomLemmaContextAwareEnhancer()._extract_surrounding_words(
        nlp_artifacts=artifacts, word="k11", start=last
    )
    phrases = {entry for entry in context_list if " " in entry}
    assert "k3 k4 k5" in phrases  # anchored 6 positions back, reaching 8 back
    assert not any(phrase.startswith(("k1 ", "k2 ")) for phrase in phrases)
    assert set(context_list) - phrases == {f"k{i}" for i in range(6, 12)}


@pytest.mark.parametrize(
    ("tokens", "starts", "start", "index"),
    [
        (["a", "", "b"], [0, 1, 1], 1, 1),  # an empty token starting at `start` wins
        (["ab", "cd"], [0, 3], 2, 1),  # the space before a token
        (["ab", "cd"], [0, 3], -5, 0),
    ],
)
def test_index_of_match_token(tokens, starts, start, index):
    assert CustomLemmaContextAwareEnhancer._find_index_of_match_token("w", start, tokens, starts) == index


@pytest.mark.parametrize("start", [42, 100])
def test_start_after_last_token_raises_naming_offsets_never_the_text(worked, enhance, start):
    # The matched text (a PIN, say) and the blanks around it are the caller's
    # data: errors give where the result lies and who reported it.
    with pytest.raises(ValueError) as raised:
        CustomLemmaContextAwareEnhancer()._extract_surrounding_words(nlp_artifacts=worked, word="1234", start=start)
    assert str(raised.value) == (
        f"Did not find a token that ends after offset {start} in the list of tokens although it is expected to be found"
    )

    recognizer = make_recognizer(["rekening"], name="PinRecognizer")
    raw = [make_result(recognizer, 26, 29), make_result(recognizer, start, start + 4)]
    before = outcome(raw)
    text = TEXT.ljust(start) + "1234"
    with pytest.raises(ValueError) as raised:
        enhance(CustomLemmaContextAwareEnhancer(), text, raw, worked, [recognizer])
    assert str(raised.value) == (
        f"Did not find a token for the result at offsets {start} to {start + 4} of recognizer 'PinRecognizer' "
        "in the list of tokens although it is expected to be found"
    )
    assert "1234" not in str(raised.value)
    assert outcome(raw) == before


def test_no_tokens_gives_one_empty_entry_whatever_the_start():
    empty = make_artifacts([], [])
    with captured_enhancer_logs() as records:
        assert CustomLemmaContextAwareEnhancer()._extract_surrounding_words(empty, "x", 500) == [""]
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.INFO, "Skipping context extraction due to lack of NLP artifacts")
    ]


# --- supportive-word search ---------------------------------------------------


@pytest.mark.parametrize(
    ("context_list", "recognizer_context", "expected"),
    [
        pytest.param(["akunnya", "rekening"], ["akun", "rekening"], "rekening", id="exact-beats-earlier-partial"),
        pytest.param(["Rekening"], ["REKENING"], "rekening", id="case-insensitive-returns-lowered-term"),
        pytest.param(["rekening nomor"], ["nomor rekening"], "nomor rekening", id="partial-any-order"),
        pytest.param(["nomorrekening"], ["nomor rekening"], "nomor rekening", id="partial-inside-word"),
        pytest.param(["nomor"], ["no"], "no", id="partial-substring"),
        pytest.param(["nomor", "rekening"], ["nomor rekening"], "", id="words-in-different-entries"),
        pytest.param(["xy"], ["", "x"], "", id="empty-term-matches-first-entry-partially"),
        pytest.param([""], ["", "x"], "", id="empty-term-matches-empty-entry-exactly"),
        pytest.param(["xy"], ["  ", "x"], "  ", id="blank-term-is-returned"),
        pytest.param([], [" "], "", id="empty-context-list"),
        pytest.param(None, ["x"], "", id="no-context-list"),
        pytest.param(["x"], None, "", id="no-recognizer-context"),
    ],
)
def test_find_supportive_word(context_list, recognizer_context, expected):
    original = copy.deepcopy((context_list, recognizer_context))
    with captured_enhancer_logs() as records:
        found = CustomLemmaContextAwareEnhancer._find_supportive_word_in_context(context_list, recognizer_context)
    assert found == expected
    assert (context_list, recognizer_context) == original
    if context_list is None or recognizer_context is None:
        assert records == []


# --- scoring pass ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("settings", "score", "expected"),
    [
        (ANALYZER_SETTINGS, 0.01, 0.46),
        (ANALYZER_SETTINGS, 0.0, 0.46),
        (ANALYZER_SETTINGS, 0.1, 0.55),
        (ANALYZER_SETTINGS, 0.5, 0.95),
        (ANALYZER_SETTINGS, 0.7, ContextAwareEnhancer.MAX_SCORE),
        (ANALYZER_SETTINGS, 0.8, ContextAwareEnhancer.MAX_SCORE),
        ({}, 0.01, 0.4),
    ],
)
def test_supported_score_is_raised_floored_and_capped(worked, enhance, settings, score, expected):
    recognizer = make_recognizer(["akun bank", "Rekening"])
    raw = [make_result(recognizer, 26, 29, score=score)]
    results = enhance(CustomLemmaContextAwareEnhancer(**settings), TEXT, raw, worked, [recognizer])

    assert results[0].score == pytest.approx(expected)
    assert results[0].analysis_explanation.supportive_context_word == "rekening"
    assert results[0].analysis_explanation.score == results[0].score
    assert raw[0].score == score and raw[0].analysis_explanation.supportive_context_word == ""
    assert results[0] is not raw[0]
    assert results[0].recognition_metadata == raw[0].recognition_metadata
    assert results[0].recognition_metadata is not raw[0].recognition_metadata


def test_within_our_analyses_only_the_raised_results_and_those_kept_are_copies(worked, enhance):
    recognizer, bare = make_recognizer(["rekening"]), make_recognizer(None, name="Bare")
    raised = make_result(recognizer, 26, 29)
    below, at, above = (make_result(bare, 26, 29, score=score) for score in (0.45, 0.46, 0.9))
    raw = [raised, below, raised, at, above]
    with our_analysis(0.46):
        results = enhance(CustomLemmaContextAwareEnhancer(), TEXT, raw, worked, [recognizer, bare])

    assert [r.score for r in results] == pytest.approx([0.4, 0.45, 0.4, 0.46, 0.9])
    # Only a result below the threshold is dropped unchanged by the engine.
    assert [r is given for r, given in zip(results, raw)] == [False, True, False, False, False]
    assert results[0] is not results[2]
    assert len({id(r.analysis_explanation) for r in results + raw}) == 8
    assert raw == [raised, below, raised, at, above] and raised.score == 0.01
    assert raised.analysis_explanation.supportive_context_word == ""


def test_pass_marks_nothing_so_a_second_pass_raises_again(worked, enhance):
    recognizer = make_recognizer(["rekening"])
    enhancer = CustomLemmaContextAwareEnhancer(**ANALYZER_SETTINGS)
    once = enhance(enhancer, TEXT, [make_result(recognizer, 26, 29)], worked, [recognizer])
    twice = enhance(enhancer, TEXT, once, worked, [recognizer])
    assert [r.score for r in once + twice] == pytest.approx([0.46, 0.91])


def _without_metadata(result):
    result.recognition_metadata = None
    return result


def _unknown_id(result):
    result.recognition_metadata = {"recognizer_identifier": "nobody"}
    return result


NOT_FOUND = "Recognizer name not found as part of the recognition_metadata dict in the RecognizerResult."


@pytest.mark.parametrize(
    ("make", "message"),
    [
        pytest.param(lambda rec, bare: _without_metadata(make_result(rec, 26, 29)), NOT_FOUND, id="metadata-none"),
        pytest.param(lambda rec, bare: make_result(None, 26, 29), NOT_FOUND, id="metadata-empty"),
        pytest.param(lambda rec, bare: make_result(None, 26, 29, boosted=True), NOT_FOUND, id="no-identifier"),
        pytest.param(lambda rec, bare: _unknown_id(make_result(rec, 26, 29)), NOT_FOUND, id="unknown-identifier"),
        pytest.param(
            lambda rec, bare: make_result(bare, 26, 29, boosted=True),
            "recognizer 'Bare' does not support context enhancement",
            id="no-context-checked-before-boost",
        ),
        pytest.param(
            lambda rec, bare: make_result(rec, 26, 29, boosted=True),
            "result score already boosted, skipping",
            id="already-boosted",
        ),
    ],
)
def test_results_that_cannot_be_enhanced_come_back_as_copied(worked, enhance, make, message):
    recognizer, bare = make_recognizer(["rekening"]), make_recognizer(None, name="Bare")
    raw = [make(recognizer, bare)]
    with captured_enhancer_logs() as records:
        results = enhance(CustomLemmaContextAwareEnhancer(), TEXT, raw, worked, [recognizer, bare])
    assert outcome(results) == outcome(raw)
    assert results[0] is not raw[0]
    assert [(r.levelno, r.getMessage()) for r in records] == [(logging.DEBUG, message)]


def test_empty_results_give_a_new_empty_list(worked, enhance):
    raw: list = []
    results = enhance(CustomLemmaContextAwareEnhancer(), TEXT, raw, None, [])
    assert results == [] and results is not raw


@pytest.mark.parametrize(
    ("recognizer_context", "caller_context", "keywords", "supportive"),
    [
        pytest.param(["Rekening"], None, KEYWORDS, "rekening", id="lemma-supports"),
        pytest.param(["Rekening"], ["REKENING"], ["123"], "rekening", id="caller-word-supports"),
        pytest.param(["Rekening"], [], ["123"], "", id="empty-caller-context-like-none"),
        pytest.param(["", "rekening"], None, KEYWORDS, "rekening", id="exact-pass-skips-empty-term"),
        pytest.param(["", "reken"], None, KEYWORDS, "", id="empty-term-ends-partial-pass"),
        pytest.param([" ", "zzz"], None, KEYWORDS, " ", id="blank-term-enhances"),
        pytest.param(["bank account", "account number"], None, KEYWORDS, "", id="unsupported"),
        pytest.param(["terima"], None, KEYWORDS, "", id="words-after-match-not-looked-at"),
        pytest.param(["nomor rekening bank"], None, KEYWORDS, "nomor rekening bank", id="phrase"),
    ],
)
def test_supportive_word_of_a_result(worked, enhance, recognizer_context, caller_context, keywords, supportive):
    worked.keywords = keywords
    recognizer = make_recognizer(recognizer_context)
    caller_before = copy.copy(caller_context)
    results = enhance(
        CustomLemmaContextAwareEnhancer(**ANALYZER_SETTINGS),
        TEXT,
        [make_result(recognizer, 26, 29)],
        worked,
        [recognizer],
        caller_context,
    )
    assert results[0].analysis_explanation.supportive_context_word == supportive
    assert results[0].score == pytest.approx(0.46 if supportive else 0.01)
    assert caller_context == caller_before


def test_caller_word_supports_when_there_are_no_tokens(enhance):
    recognizer = make_recognizer(["nomor rekening"])
    with captured_enhancer_logs() as records:
        results = enhance(
            CustomLemmaContextAwareEnhancer(),
            "1234567890",
            [make_result(recognizer, 0, 10)],
            make_artifacts([], []),
            [recognizer],
            ["Nomor Rekening"],
        )
    assert results[0].analysis_explanation.supportive_context_word == "nomor rekening"
    assert "Skipping context extraction due to lack of NLP artifacts" in [r.getMessage() for r in records]


def test_later_recognizer_with_the_same_id_is_used(worked, enhance):
    first = SimpleNamespace(id="same", name="First", context=["zzz"])
    second = SimpleNamespace(id="same", name="Second", context=["rekening"])
    results = enhance(CustomLemmaContextAwareEnhancer(), TEXT, [make_result(first, 26, 29)], worked, [first, second])
    assert results[0].analysis_explanation.supportive_context_word == "rekening"


@pytest.mark.parametrize(
    ("recognizer_context", "messages"),
    [
        (["akun", "rekening"], ["Context list is: 7", "Found exact context match 'rekening'"]),
        (["reken"], ["Context list is: 7", "Found partial context match 'reken'"]),
        (["zzz"], ["Context list is: 7"]),
    ],
)
def test_log_lines_carry_no_words_of_the_text(worked, enhance, recognizer_context, messages):
    recognizer = make_recognizer(recognizer_context)
    with captured_enhancer_logs() as records:
        enhance(CustomLemmaContextAwareEnhancer(), TEXT, [make_result(recognizer, 26, 29)], worked, [recognizer])
    assert [r.getMessage() for r in records] == messages
    assert all(r.levelno == logging.DEBUG for r in records)


# --- with the analyzer engine ----------------------------------------------------


@pytest.fixture(scope="module")
def bank_account_engine(offline_nlp_configuration):
    recognizer_module = pytest.importorskip("pelk_privacy.pii_detector.recognizer.bank_account_number_recognizer")
    registry = RecognizerRegistry(supported_languages=["id"])
    registry.add_recognizer(recognizer_module.BankAccountNumberRecognizer())
    return AnalyzerEngine(
        registry=registry,
        nlp_engine=NlpEngineProvider(nlp_configuration=offline_nlp_configuration).create_engine(),
        supported_languages=["id"],
        context_aware_enhancer=CustomLemmaContextAwareEnhancer(**ANALYZER_SETTINGS),
    )


@pytest.mark.parametrize(
    ("text", "scores"),
    [
        ("nomor rekening 1234567890", [0.46]),
        ("1234567890", [0.01]),
        ("Kirim ke Rekening 1234567890 atau 0987654321 ya", [0.46, 0.46]),
    ],
)
def test_engine_raises_bank_account_with_context(bank_account_engine, text, scores):
    results = bank_account_engine.analyze(text, language="id", score_threshold=0.0)
    assert [r.entity_type for r in results] == ["BANK_ACCOUNT"] * len(scores)
    assert [r.score for r in sorted(results, key=lambda r: r.start)] == pytest.approx(scores)


# A run without a space is one token; its results, and those of the marks
# after it, all hold it in their context window.
RUN = "12/" * 4_000


@pytest.mark.parametrize(
    ("text", "matches"),
    [
        pytest.param(f"Gaji rekening {RUN}", r"\d+", id="results-inside-the-run"),
        pytest.param(f"Gaji rekening {RUN}" + " ," * 4_000, r",", id="results-on-marks-after-the-run"),
    ],
)
def test_a_long_token_is_searched_once_however_many_results_stand_by_it(
    bank_account_engine, monkeypatch, text, matches
):
    kernels, real = [], enhancer_module.ContextSearch

    def recorded(*args, **kwargs):
        kernels.append(real(*args, **kwargs))
        return kernels[-1]

    monkeypatch.setattr(enhancer_module, "ContextSearch", recorded)
    artifacts = bank_account_engine.nlp_engine.process_text(text, "id")
    recognizer = make_recognizer(["nomor rekening", "rekening"])
    raw = [make_result(recognizer, match.start(), match.end()) for match in re.finditer(matches, text)]
    enhancer = CustomLemmaContextAwareEnhancer(**ANALYZER_SETTINGS)

    results = enhancer.enhance_using_context(text, raw, artifacts, [recognizer])

    assert len(raw) == 4_000
    assert {result.analysis_explanation.supportive_context_word for result in results} == {"rekening"}
    # Each result's outcome is its own: the slow reference checks a sample.
    sample = raw[::97]
    expected = _score_results(enhancer, text, sample, artifacts, [recognizer], None, use_kernel=False)
    assert outcome(results[::97]) == outcome(expected)
    # The run's lemma and the phrases that hold it, each read once.
    [kernel] = kernels
    assert kernel.bytes_searched < 4 * len(RUN)
