"""The native context search agrees with the per-result Python methods.

Each generated case runs the scoring pass twice, through the native index
(`enhance_using_context`) and through the Python reference methods, and
compares scores, supportive words, explanations, log lines and errors.
"""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from context_enhancer_helpers import captured_enhancer_logs, make_artifacts, make_result, outcome
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from presidio_analyzer import RecognizerResult
from presidio_analyzer.nlp_engine import NlpEngineProvider

from pelk_privacy._native import ContextSearch
from pelk_privacy.pii_detector.custom_lemma_context_aware_enhancer import (
    CustomLemmaContextAwareEnhancer,
    _score_results,
)

# Stop-word and punctuation lemmas, case variants, characters whose lower case
# differs in length or context (dotted I, final sigma, ligature), combining
# marks, a lone surrogate, an empty lemma, and lemmas holding spaces or colons.
WORDS = [
    "nomor", "Nomor", "NOMOR", "rekening", "Rekening", "bank", "akun", "akunnya", "saya", "dan", "the", "a",
    ":", ",", "-", "123", "1234567890", "İstanbul", "ΣΟΦΙΑΣ", "straße", "STRASSE", "ﬃ", "é", "e\u0301",
    "\ud800x", "a:b", "", " ", "kartu tanda", "penduduk", "ktp", "no",
]  # fmt: skip
WORD = st.sampled_from(WORDS)
TERM = st.one_of(
    WORD,
    WORD.map(str.upper),
    st.lists(WORD, min_size=2, max_size=3).map(" ".join),
    st.tuples(WORD, st.integers(0, 3), st.integers(1, 4)).map(lambda t: t[0][t[1] : t[1] + t[2]]),
    st.sampled_from(["", " ", "\t", " nomor  rekening ", "REKENING\u00a0BANK", "nomor\x1crekening"]),
)
RESULT_KINDS = ["recognized", "recognized", "recognized", "no-metadata", "unknown-id", "boosted"]


def _recognizers(draw) -> list[SimpleNamespace]:
    contexts = draw(st.lists(st.one_of(st.none(), st.lists(TERM, max_size=6)), min_size=1, max_size=3))
    return [SimpleNamespace(id=f"r{i}", name=f"R{i}", context=context) for i, context in enumerate(contexts)]


def _results(draw, recognizers, text_length: int) -> list[RecognizerResult]:
    results = []
    for _ in range(draw(st.integers(0, 8))):
        recognizer = draw(st.sampled_from(recognizers))
        kind = draw(st.sampled_from(RESULT_KINDS))
        # Mostly inside the text, sometimes past its last token.
        start = draw(st.one_of(st.integers(0, max(text_length - 1, 0)), st.integers(-3, text_length + 3)))
        result = make_result(
            None if kind == "no-metadata" else recognizer,
            start,
            start + draw(st.integers(0, 6)),
            score=draw(st.sampled_from([0.0, 0.01, 0.1, 0.5, 0.7, 0.99])),
            boosted=kind == "boosted",
        )
        if kind == "unknown-id":
            result.recognition_metadata[RecognizerResult.RECOGNIZER_IDENTIFIER_KEY] = "missing"
        results.append(result)
    return results


def _enhancer(draw) -> CustomLemmaContextAwareEnhancer:
    return CustomLemmaContextAwareEnhancer(
        context_similarity_factor=draw(st.sampled_from([0.35, 0.45])),
        min_score_with_context_similarity=draw(st.sampled_from([0.4, 0.46])),
        context_prefix_count=draw(st.integers(-2, 9)),
        context_suffix_count=draw(st.integers(-2, 4)),
        max_phrase_words=draw(st.integers(-1, 5)),
    )


def _run(enhancer, text, raw, artifacts, recognizers, context, use_kernel: bool):
    with captured_enhancer_logs() as records:
        try:
            if use_kernel:
                results = enhancer.enhance_using_context(text, raw, artifacts, recognizers, context)
            else:
                results = _score_results(enhancer, text, raw, artifacts, recognizers, context, use_kernel=False)
            answer = outcome(results)
        except ValueError as error:
            answer = ("ValueError", str(error))
    return answer, [(record.levelno, record.getMessage()) for record in records]


def _assert_paths_agree(enhancer, text, raw, artifacts, recognizers, context) -> None:
    before = outcome(raw)
    native = _run(enhancer, text, raw, artifacts, recognizers, context, use_kernel=True)
    python = _run(enhancer, text, raw, artifacts, recognizers, context, use_kernel=False)
    assert native == python
    assert outcome(raw) == before


@st.composite
def generated_case(draw):
    tokens, lemmas, starts, offset = [], [], [], 0
    for _ in range(draw(st.integers(0, 24))):
        token = draw(st.one_of(WORD, st.just("")))
        offset += draw(st.integers(0, 2))
        tokens.append(token)
        starts.append(offset)
        offset += len(token)
        lemmas.append(draw(st.one_of(st.just(token), WORD, st.just(token.upper()))))
    if draw(st.integers(0, 9)) == 0:
        # Offsets out of order: the index must not assume sorted tokens.
        starts = draw(st.permutations(starts))
    text = "".join(f"{token:<{len(token) + 1}}" for token in tokens)
    keywords = draw(st.lists(st.one_of(WORD.map(str.lower), WORD), max_size=20))
    recognizers = _recognizers(draw)
    return (
        _enhancer(draw),
        text,
        _results(draw, recognizers, offset + 1),
        make_artifacts(tokens, keywords, lemmas=lemmas, starts=starts),
        recognizers,
        draw(st.one_of(st.none(), st.lists(TERM, max_size=3))),
    )


@settings(max_examples=400)
@given(generated_case())
def test_native_and_python_paths_agree_on_generated_artifacts(case):
    _assert_paths_agree(*case)


@pytest.fixture(scope="module")
def nlp_engine(offline_nlp_configuration):
    return NlpEngineProvider(nlp_configuration=offline_nlp_configuration).create_engine()


@settings(max_examples=60, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_native_and_python_paths_agree_on_pipeline_artifacts(nlp_engine, data):
    # spaCy cannot take lone surrogates, so the pipeline sees printable words only.
    words = data.draw(st.lists(st.sampled_from([w for w in WORDS if w.strip() and w.isprintable()]), min_size=0, max_size=30))
    text = " ".join(words)
    artifacts = nlp_engine.process_text(text, "id")
    recognizers = _recognizers(data.draw)
    raw = _results(data.draw, recognizers, len(text))
    context = data.draw(st.one_of(st.none(), st.lists(TERM, max_size=3)))
    _assert_paths_agree(_enhancer(data.draw), text, raw, artifacts, recognizers, context)


def test_kernel_rejects_unequal_token_lists():
    with pytest.raises(ValueError):
        ContextSearch([0, 2], [1], ["a", "b"], ["a"], 5, 0, 3, [])


def test_unequal_artifact_lists_are_left_to_the_python_methods():
    # One lemma short: the reference walks stop at the lemma list's end.
    artifacts = make_artifacts(["nomor", "rekening", "123"], ["nomor", "rekening"], lemmas=["nomor", "rekening"])
    recognizer = SimpleNamespace(id="r", name="R", context=["nomor"])
    raw = [make_result(recognizer, 0, 5)]
    _assert_paths_agree(CustomLemmaContextAwareEnhancer(), "nomor rekening 123", raw, artifacts, [recognizer], None)
