"""The offline spaCy pipeline keeps the context words of the built-in recognizers."""

from __future__ import annotations

import json
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import pytest
import spacy
from context_enhancer_helpers import make_recognizer, make_result
from spacy.util import load_language_data, registry

from pelk_privacy.pii_detector.custom_lemma_context_aware_enhancer import CustomLemmaContextAwareEnhancer
from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

VALUE = "1234567890"
SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "build_offline_spacy_pipeline.py"


def _lifting(term: str, terms: list[str]) -> list[str]:
    """The terms that must lift a finding of ``term``: the term alone.

    A term longer than any phrase the enhancer builds counts through its
    recognizer's shorter ones ("nomor pokok wajib pajak" through "pajak").
    """
    return [term] if len(term.split()) <= CustomLemmaContextAwareEnhancer().max_phrase_words else terms


@pytest.fixture(scope="module")
def analyzer(offline_nlp_configuration) -> TextAnalyzer:
    return TextAnalyzer(nlp_configuration=offline_nlp_configuration)


@pytest.fixture(scope="module")
def built_in_terms(analyzer) -> dict[str, list[str]]:
    """Every context word and phrase of the recognizers the analyzer registered by itself, with its list."""
    return {term: r.context for r in analyzer.analyzer.registry.recognizers for term in r.context or ()}


@pytest.fixture(scope="module")
def supportive_word(analyzer):
    """The term of ``terms`` that lifts a value written right after ``written`` (offline pipeline), or ""."""
    engine = analyzer.analyzer

    def find(written: str, terms: list[str]) -> str:
        text = f"{written}: {VALUE}"
        recognizer = make_recognizer(terms)
        result = make_result(recognizer, len(text) - len(VALUE), len(text))
        artifacts = engine.nlp_engine.process_text(text, "id")
        [enhanced] = engine.context_aware_enhancer.enhance_using_context(text, [result], artifacts, [recognizer])
        if enhanced.score < 0.46:
            return ""
        return enhanced.analysis_explanation.supportive_context_word

    return find


CASE_FORMS = {
    "as-written": lambda term: term,
    "capitalised": lambda term: term[:1].upper() + term[1:],
    "title-case": str.title,
    "capitals": str.upper,
}


@pytest.mark.parametrize("form", CASE_FORMS)
def test_every_built_in_context_word_lifts_its_finding_in_any_letter_case(built_in_terms, supportive_word, form):
    # "number" came back as "numb", "Salaries" stayed "salaries", "id" was read
    # as "I'd", and the stop words "call" and "thru" were never keywords.
    written = {term: CASE_FORMS[form](term) for term in built_in_terms}
    missed = [
        written[term] for term, terms in built_in_terms.items() if not supportive_word(written[term], _lifting(term, terms))
    ]
    assert missed == []
    assert {"account number", "card number", "employee number", "id karyawan", "call", "valid thru"} <= {
        term.lower() for term in built_in_terms
    }


def test_inflected_forms_of_the_context_words_come_back_to_them(built_in_terms, supportive_word):
    # The forms that the lookup data brings back to a term's last word, as a
    # real English pipeline does ("Account numbers", "SALARIES").
    words = {word for term in built_in_terms for word in term.lower().split()}
    forms_of = defaultdict(list)
    for form, lemma in load_language_data(registry.lookups.get("en")["lemma_lookup"]).items():
        if form not in words:
            forms_of[lemma].append(form)
    checked, missed = set(), []
    for term, terms in built_in_terms.items():
        *head, last = term.lower().split()
        for form in forms_of[last]:
            phrase = " ".join([*head, form])
            checked.add(phrase)
            for written in (phrase, phrase.capitalize(), phrase.upper()):
                if not supportive_word(written, _lifting(term, terms)):
                    missed.append(written)
    assert missed == []
    assert {"account numbers", "salaries", "fees"} <= checked


@pytest.mark.parametrize(
    ("text", "entity_type"),
    [
        ("Account number: 1234567890", "BANK_ACCOUNT"),
        ("Salaries: 7500000", "MONEY"),
        ("SALARIES: 7500000", "MONEY"),
        ("VALID THRU 12/27 4111 1111 1111 1111", "CREDIT_CARD"),
    ],
)
def test_english_context_words_lift_findings_to_the_threshold(analyzer, text, entity_type):
    assert any(r.entity_type == entity_type and r.score >= 0.46 for r in analyzer.analyze(text))


def _lemma(folder, word: str) -> str:
    return spacy.load(folder)(word)[0].lemma_


def test_a_folder_of_an_older_recipe_is_built_again_and_a_current_one_kept(offline_pipeline_builder, tmp_path):
    target = tmp_path / "pelk_lookup_lemma"
    # What the first recipe left: spaCy's tables as they are.
    old = spacy.blank("en")
    old.add_pipe("lemmatizer", config={"mode": "lookup"})
    old.initialize()
    old.meta["name"] = "pelk_lookup_lemma"
    old.to_disk(target)
    assert _lemma(target, "number") == "numb"

    assert offline_pipeline_builder.build(target) == target
    assert _lemma(target, "number") == "number"
    assert _lemma(target, "Salaries") == "salary"
    built = (target / "meta.json").stat().st_mtime_ns
    offline_pipeline_builder.build(target)
    assert (target / "meta.json").stat().st_mtime_ns == built
    assert [path.name for path in tmp_path.iterdir()] == ["pelk_lookup_lemma"]


def test_a_folder_of_something_else_is_left_alone(offline_pipeline_builder, tmp_path):
    (tmp_path / "notes.txt").write_text("mine", encoding="utf-8")
    (tmp_path / "meta.json").write_text(json.dumps({"name": "core_web_sm"}), encoding="utf-8")
    with pytest.raises(FileExistsError, match="holds something else than a pelk_lookup_lemma pipeline"):
        offline_pipeline_builder.build(tmp_path)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["meta.json", "notes.txt"]


def test_a_built_folder_is_readable_as_any_folder_made_there(offline_pipeline_builder, tmp_path):
    # A service running under another account loads the folder a deployment built.
    target = offline_pipeline_builder.build(tmp_path / "pelk_lookup_lemma")
    (tmp_path / "made").mkdir()
    assert target.stat().st_mode == (tmp_path / "made").stat().st_mode


@pytest.mark.parametrize(("arguments", "code", "stream", "says"), [
    (["--help"], 0, "stdout", "usage: build_offline_spacy_pipeline.py [-h] TARGET_DIR\n"),
    (["-h"], 0, "stdout", "usage: build_offline_spacy_pipeline.py [-h] TARGET_DIR\n"),
    (["--force", "pipeline"], 2, "stderr", "unrecognized arguments: --force"),
    (["pipeline", "other"], 2, "stderr", "unrecognized arguments: other"),
    ([], 2, "stderr", "the following arguments are required: TARGET_DIR"),
], ids=["--help", "-h", "unknown option", "two folders", "no folder"])
def test_the_command_line_prints_its_usage_and_refuses_other_options_before_building(tmp_path, arguments, code, stream, says):
    completed = subprocess.run(
        [sys.executable, str(SCRIPT), *arguments], cwd=tmp_path, capture_output=True, text=True, timeout=60, check=False
    )
    assert completed.returncode == code
    assert says in getattr(completed, stream)
    assert list(tmp_path.iterdir()) == []
