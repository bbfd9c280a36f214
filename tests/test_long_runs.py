"""Long runs of one short shape: analysis stays proportional to the text, findings stay as they are."""

from __future__ import annotations

import pickle
import random

import pytest
import spacy
from hypothesis import given
from hypothesis import strategies as st
from spacy.attrs import NORM, ORTH
from spacy.tokenizer import Tokenizer

from pelk_privacy.pii_detector import TextAnalyzer
from pelk_privacy.pii_detector.utils import _run_bounded_tokenizer
from pelk_privacy.pii_detector.utils._run_bounded_tokenizer import MAX_RUN, RunBoundedTokenizer, bound_tokenizer_runs

# Prose with findings on both sides of a run. The words at the run's side of
# each are no context words, and more than the context reach lies between the
# run and a finding, so the run takes no context from them nor gives any.
BEFORE = (
    "Nama: Budi Santoso, NIK 3171015508900001, telepon 0812-3456-7890. "
    "Terima kasih banyak atas perhatian dan kerja sama Bapak dan Ibu sekalian. "
)
AFTER = (
    " Salam hangat dari kami semua di kantor pusat Jakarta Selatan hari ini. "
    "Surel budi.santoso@contoh.co.id, gaji Rp 7.500.000 per bulan."
)


class SpyTokenizer(Tokenizer):
    """spaCy's tokenizer, noting the longest run without white space it was given."""

    longest_run = 0

    def __call__(self, text: str) -> spacy.tokens.Doc:
        self.longest_run = max(self.longest_run, max(map(len, text.split()), default=0))
        return super().__call__(text)


@pytest.fixture(scope="module")
def spied_analyzer(offline_nlp_configuration) -> TextAnalyzer:
    """An analyzer whose pipelines' spaCy tokenizers note what they are given."""
    load = spacy.load

    def load_spied(*args, **kwargs):
        nlp = load(*args, **kwargs)
        nlp.tokenizer = SpyTokenizer(*nlp.tokenizer.__reduce__()[1])
        return nlp

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(spacy, "load", load_spied)
        return TextAnalyzer(nlp_configuration=offline_nlp_configuration)


def _spy(analyzer: TextAnalyzer, language: str) -> SpyTokenizer:
    tokenizer = analyzer.analyzer.nlp_engine.nlp[language].tokenizer
    while not isinstance(tokenizer, SpyTokenizer):
        tokenizer = tokenizer.tokenizer
    return tokenizer


def _findings(results, shift: int = 0) -> list[tuple]:
    return sorted((r.entity_type, r.start + shift, r.end + shift, round(r.score, 6)) for r in results)


# One row per shape of run: (unit, characters). spaCy alone took time growing
# with the square of the run for each of them (its tokenizer splits a mark
# off and searches the whole rest of the run again; its web-address pattern
# backtracks over the whole run).
RUN_SHAPES = [
    pytest.param("😀", 3_000, id="emoji"),
    pytest.param(":", 3_000, id="colons"),
    pytest.param("(", 3_000, id="brackets"),
    pytest.param("!", 3_000, id="exclamation marks"),
    pytest.param("#", 3_000, id="hashes"),
    pytest.param("_", 3_000, id="underscores"),
    pytest.param("aa:", 3_000, id="aa:aa:"),
    pytest.param("fe80::1:", 3_000, id="fe80::1:"),
    pytest.param("1:", 3_000, id="1:1:"),
    pytest.param("http://", 3_000, id="http://http://"),
    # Runs of many candidates: the context search read a run's lemma again
    # for each candidate in or beside it.
    pytest.param("12/", 3_000, id="12/12/"),
    pytest.param("1.", 3_000, id="1.1."),
    pytest.param("1 ", 3_000, id="1 1 "),
    # Runs of local characters and dots: the library's e-mail pattern read the
    # rest of the run again from every position in it, until its regex time-out
    # dropped every address of the text.
    pytest.param("a.", 20_000, id="a.a. then an e-mail address"),
    pytest.param("1.", 20_000, id="1.1. then an e-mail address"),
]


@pytest.mark.parametrize("language", ["id", "en"])
@pytest.mark.parametrize(("unit", "size"), RUN_SHAPES)
def test_findings_beside_a_long_run_are_those_without_it(spied_analyzer, unit, size, language):
    run = (unit * size)[:size]
    spy = _spy(spied_analyzer, language)
    spy.longest_run = 0

    found = spied_analyzer.analyze(BEFORE + run + AFTER, language=language)

    assert spy.longest_run <= MAX_RUN
    run_end = len(BEFORE) + len(run)
    outside = [r for r in found if r.end <= len(BEFORE) or r.start >= run_end]
    expected = _findings(spied_analyzer.analyze(BEFORE, language=language)) + _findings(
        spied_analyzer.analyze(AFTER, language=language), shift=run_end
    )
    assert _findings(outside) == sorted(expected)
    assert {"ID_KTP", "EMAIL_ADDRESS"} <= {entity for entity, *_ in expected}


# --- the tokenizer itself ----------------------------------------------------


@pytest.fixture(scope="module")
def nlp(offline_spacy_model):
    """The offline pipeline as spaCy loads it, with its own tokenizer."""
    return spacy.load(offline_spacy_model)


def _tokens(doc) -> list[tuple]:
    return [(token.idx, token.text, token.whitespace_, token.norm_) for token in doc]


def _run(unit: str, size: int) -> str:
    return (unit * size)[:size]


_CSV = ";".join(f"Budi{i},0812345678{i},budi{i}@contoh.co.id,Rp{i}.000,00" for i in range(60))
# A row of e-mail addresses, names and hyphenated phone numbers: spaCy cuts
# it at the hyphens alone.
_ROW = ";".join(
    f"{name.lower()}@x.org,{name},0812-5550-{i:04d}"
    for i, name in enumerate(["Budi", "Siti", "Andi", "Dewi", "O'Neil", "Ahmad"] * 3)
)


@pytest.mark.parametrize(
    "text",
    [
        # Runs up to the bound go to spaCy whole, whatever spaCy makes of them.
        *(f"don't {_run(unit, MAX_RUN)} can't" for unit in ("😀", ":", "aa:", "1:", "http://", "a.co/", "a-b-")),
        *(
            f"don't {_run(unit, 1_000)}\n\t{_run(unit, 700)}  can't"
            for unit in ("😀", ":", "(", "aa:", "fe80::1:", "a,b,", "😀a", "🙏🏽", "a-b-", "✌\ufe0f")
        ),
        f"Data: {_CSV} selesai",
        f"Data: {_ROW} selesai",
        # Quotes taken off both ends of a run meet in its middle; special
        # cases ("''", ":)") are matched over the tokens, also across the
        # white space beside a run.
        "x " + "'" * 257 + " y",
        "x " + "\u2019" * 257 + " y",
        "' " + "'" * 300 + " '",
        "'\n" + "'" * 300 + "\n\n'",
        ":) " + ":)" * 200 + " :)",
        "\u01f2~" * 130,
        "gaji" + "\u201cRp1.000,🙏🏽" * 24,
    ],
    ids=lambda text: repr(max(text.split(), key=len)[:12]),
)
def test_tokens_are_spacys_where_its_tokens_are_short(nlp, text):
    assert _tokens(RunBoundedTokenizer(nlp.tokenizer)(text)) == _tokens(nlp.tokenizer(text))


@pytest.mark.parametrize("text", ["x " + "'" * 700 + " y", ":) " + ":)" * 300 + " :)", "'" * 400 + ":)" * 200 + "''"])
def test_special_cases_are_matched_a_slice_at_a_time_as_over_the_whole(nlp, text, monkeypatch):
    monkeypatch.setattr(_run_bounded_tokenizer, "_MATCHED_TOKENS", 3)
    assert _tokens(RunBoundedTokenizer(nlp.tokenizer)(text)) == _tokens(nlp.tokenizer(text))


# Pieces of which random runs are made: marks and quotes that spaCy takes off
# either end, digits and letters it keeps together, emoji with skin tones,
# selectors and joiners, and units it splits inside.
_PIECES = [
    *"'\"\u2018\u2019\u201c\u201d\u00ab\u00bb()[]{}:;,.!?-/_#*&@~+=%$",
    *"aAz\u01f21059",
    "😀", "🙏🏽", "👍🏻", "❤\ufe0f", "✌\ufe0f", "🏽", "\ufe0f", "\u200d", "👩\u200d👩\u200d👧",
    "Rp1.000,", "don't", "''", "...", "http://", "a.co/", "a-b", ":)", "1:", "e\u0301",
]


def _random_texts(seed: int, count: int) -> list[str]:
    """Texts of a run of 257 to 1,200 characters of a few pieces, with marks or words beside it."""
    rng = random.Random(seed)
    texts = []
    for _ in range(count):
        pieces = rng.sample(_PIECES, rng.randint(1, 6))
        length = rng.randint(MAX_RUN + 1, 1_200)
        run = ""
        while len(run) < length:
            run += rng.choice(pieces) * rng.choice([1, 1, 1, 2, 3])
        before, after = rng.choice(["", "x ", "' ", "Budi ", "(", "\n"]), rng.choice(["", " y", " '", "\n", "  z"])
        texts.append(before + run[:length] + after)
    return texts


@pytest.fixture(scope="module", params=["offline", "id"])
def any_nlp(request, offline_spacy_model):
    """The offline pipeline both languages use, and spaCy's own Indonesian rules."""
    return spacy.load(offline_spacy_model) if request.param == "offline" else spacy.blank("id")


def test_tokens_of_random_runs_are_spacys_where_its_tokens_are_short(any_nlp):
    bounded = RunBoundedTokenizer(any_nlp.tokenizer)
    compared = 0
    for text in _random_texts(seed=53, count=200):
        expected = _tokens(any_nlp.tokenizer(text))
        if max(len(token[1]) for token in expected) > MAX_RUN:
            continue  # one web address spaCy takes whole
        assert _tokens(bounded(text)) == expected, text
        compared += 1
    assert compared > 100


def test_special_cases_are_read_again_when_they_change():
    nlp = spacy.blank("en")
    bounded = RunBoundedTokenizer(nlp.tokenizer)
    text = "x " + "😀" * 300 + " y"
    assert _tokens(bounded(text)) == _tokens(nlp.tokenizer(text))
    nlp.tokenizer.add_special_case("😀😀", [{ORTH: "😀😀", NORM: "pair"}])
    assert _tokens(bounded(text)) == _tokens(nlp.tokenizer(text))
    assert "pair" in {token.norm_ for token in bounded(text)}


@pytest.mark.parametrize(
    ("language", "text"),
    # spaCy alone lets "gaji" raise the first amount's score.
    [("id", "gaji" + "\u201cRp1.000,🙏🏽" * 24)],
)
def test_findings_and_scores_beside_a_long_run_are_spacys(spied_analyzer, language, text):
    nlp = spied_analyzer.analyzer.nlp_engine.nlp[language]
    found = _findings(spied_analyzer.analyze(text, language=language))
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(nlp, "tokenizer", _spy(spied_analyzer, language))
        assert found == _findings(spied_analyzer.analyze(text, language=language))
    assert found


_UNITS = ["a", "1", ":", "(", ")", "-", "/", ".", "😀", "🏽", "aa:", "1.", "http://", "don't", "Rp1.000,", "@b.co"]


@given(
    st.lists(
        st.tuples(st.sampled_from(_UNITS), st.integers(1, 300), st.sampled_from(["", "", " ", "  ", "\n", " \t ", "\u3000"])),
        min_size=1,
        max_size=8,
    ),
    st.sampled_from(["", " ", "\n "]),
)
def test_doc_holds_the_text_and_its_offsets(nlp, parts, lead):
    text = lead + "".join(unit * count + separator for unit, count, separator in parts)
    doc = RunBoundedTokenizer(nlp.tokenizer)(text)

    assert doc.text == text
    assert all(text[token.idx : token.idx + len(token)] == token.text for token in doc)
    if max(map(len, text.split()), default=0) <= MAX_RUN:
        assert _tokens(doc) == _tokens(nlp.tokenizer(text))


def test_pipeline_runs_through_the_bounded_tokenizer(offline_spacy_model):
    nlp = spacy.load(offline_spacy_model)
    bound_tokenizer_runs(nlp)
    bound_tokenizer_runs(nlp)
    assert isinstance(nlp.tokenizer, RunBoundedTokenizer) and isinstance(nlp.tokenizer.tokenizer, Tokenizer)

    text = "Salaries: " + ":" * 1_000 + " numbers"
    doc = nlp(text)
    assert doc.text == text and [doc[0].lemma_, doc[-1].lemma_] == ["salary", "number"]
    assert [_tokens(piped) for piped in nlp.pipe([text, "don't"])] == [_tokens(doc), _tokens(nlp("don't"))]
    # What the wrapped tokenizer offers beside tokenizing stays at hand.
    assert [step for step, _ in nlp.tokenizer.explain("(a)")] == ["PREFIX", "TOKEN", "SUFFIX"]
    restored = pickle.loads(pickle.dumps(nlp.tokenizer))
    assert _tokens(restored(text)) == _tokens(nlp.tokenizer(text))
    assert nlp.to_bytes(exclude=["vocab"]) == spacy.load(offline_spacy_model).to_bytes(exclude=["vocab"])


def test_a_tokenizer_of_another_kind_is_left_alone():
    nlp = spacy.blank("en")
    own = nlp.tokenizer = lambda text: spacy.tokens.Doc(nlp.vocab, words=text.split())
    bound_tokenizer_runs(nlp)
    assert nlp.tokenizer is own
